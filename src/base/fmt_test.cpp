/*
 * Tests Sprintf, Sprint, Sprintln and Errorf by comparing formatted output with literal expected
 * strings. Small record types declare a static fields tuple of Field entries, which the formatter
 * walks for %v and %+v, so each record test depends on these declarations. The error tests also
 * check that %w keeps causes reachable through Is and Unwrap.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace camdrv::base {
namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  // The order of the Field entries is the order in which %v and %+v print the members.
  static constexpr auto fields = std::make_tuple(Field("Name", &Inner::Name), Field("N", &Inner::N));
};

struct Outer {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  Inner In;
  std::vector<std::string> Tags;
  // kTypeName is what %T prints for Outer, as the Records test expects.
  static constexpr std::string_view kTypeName = "Outer";
  // The kSecret option on Password makes the formatter print the value as ****** instead of its
  // text.
  static constexpr auto fields = std::make_tuple(
      Field("Host", &Outer::Host), Field("Port", &Outer::Port),
      Field("Password", &Outer::Password, "password", kSecret), Field("In", &Outer::In),
      Field("Tags", &Outer::Tags));
};

// A type with a String() method is printed through that method for %v and %s.
struct Stringer {
  std::string String() const { return "I am a stringer"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Map output is key-sorted even for unordered_map. An empty optional container prints as an
  // empty container, while an empty optional<int> prints <nil>.
  const Case cases[] = {
      {Sprintf("%v|%d|%s", 42, int64_t{-7}, std::string("txt")), "42|-7|txt"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
      {Sprintf("%x|%X|%#x|%o|%b", 255, 255, 255, 8, 5), "ff|FF|0xff|10|101"},
      {Sprintf("%x|% x|%X", std::string("hi!"), std::string("ab"), Bytes{0xab, 0x01}), "686921|61 62|AB01"},
      {Sprintf("%f|%.2f|%.0f|%8.3f|%-8.1f|", 3.14159, 2.345, 2.5, 3.14159, 1.0), "3.141590|2.35|2|   3.142|1.0     |"},
      {Sprintf("%e|%E|%.2e", 123456.789, 0.000123, 1.0), "1.234568e+05|1.230000E-04|1.00e+00"},
      {Sprintf("%v|%v|%v|%v|%v", 1.0, 0.1, 1e6, 123456.0, 1e-5), "1|0.1|1e+06|123456|1e-05"},
      {Sprintf("%v|%v", 0.1f, 16777216.0f), "0.1|1.6777216e+07"},
      {Sprintf("%v|%f|%v", std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()), "NaN|+Inf|-Inf"},
      {Sprintf("%g|%.3g|%G", 100000.0, 3.14159, 1e-10), "100000|3.14|1E-10"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%q|%q|%#q", std::string("a\"b\n"), std::string("中\x01\xff"), std::string("raw")), "\"a\\\"b\\n\"|\"中\\x01\\xff\"|`raw`"},
      {Sprintf("%q|%c|%U", 'x' + 0, 0x4e2d, 0x4e2d), "'x'|中|U+4E2D"},
      {Sprintf("%s|%v", Bytes{'h', 'i'}, Bytes{1, 2, 3}), "hi|[1 2 3]"},
      {Sprintf("%.2s|%5s|%-5s|%5.1s", std::string("中文字"), std::string("ab"), std::string("ab"), std::string("xyz")), "中文|   ab|ab   |    x"},
      {Sprintf("%%|%d%%", 5), "%|5%"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 7, 1, 2.25), "   7|7  |2.2"},
      {Sprintf("%v %v", std::vector<int>{1, 2}, std::vector<std::string>{"a", "b"}), "[1 2] [a b]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::unordered_map<std::string, int>{{"z", 1}, {"m", 2}, {"a", 3}}), "map[a:3 m:2 z:1]"},
      {Sprintf("%v|%d|%s", nullptr, nullptr, nullptr), "<nil>|%!d(<nil>)|%!s(<nil>)"},
      {Sprintf("%v|%v", std::optional<int>(), std::optional<int>(3)), "<nil>|3"},
      {Sprintf("%v|%v|%v", std::optional<std::vector<int>>(), std::optional<std::map<std::string, int>>(),
               std::optional<Bytes>()),
       "[]|map[]|[]"},
      {Sprintf("%v|%s|%+v", 60 * kSecond, 1500 * kMillisecond, 100 * kMicrosecond), "1m0s|1.5s|100µs"},
      {Sprintf("%d", Duration(5)), "5"},
      {Sprintf("%v|%s", Stringer{}, Stringer{}), "I am a stringer|I am a stringer"},
      {Sprintf("%T|%T|%T|%T", 1, int64_t{1}, std::string(), 1.5f), "int|int64|string|float32"},
  };
  // A failure shows both strings but not the index of the failing case.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, WrongMissingAndExtraArguments) {
  EXPECT_EQ(Sprintf("%d", std::string("hi")), "%!d(string=hi)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%d", 1.5), "%!d(float64=1.5)");
  EXPECT_EQ(Sprintf("%z", true), "%!z(bool=true)");
  // Each verb with no argument left becomes %!<verb>(MISSING), and the literal text around it is
  // kept.
  EXPECT_EQ(Sprintf("a %d %s"), "a %!d(MISSING) %!s(MISSING)");
  // Arguments left over after the format are appended as type=value pairs inside %!(EXTRA ...).
  EXPECT_EQ(Sprintf("a %d", 1, std::string("x"), 2), "a 1%!(EXTRA string=x, int=2)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  // Outside Errorf, %w counts as a bad verb and prints the error's type name.
  EXPECT_EQ(Sprintf("%w", New("boom")), "%!w(*errors.errorString=boom)");
}

TEST(Sprintf, Records) {
  Outer o{"localhost", 1883, "secret", {"n", 3}, {"a", "b"}};
  // Nested records print in braces, vectors in brackets, and %v shows values without names.
  EXPECT_EQ(Sprintf("%v", o), "{localhost 1883 ****** {n 3} [a b]}");
  EXPECT_EQ(Sprintf("%+v", o), "{Host:localhost Port:1883 Password:****** In:{Name:n N:3} Tags:[a b]}");
  // A pointer to a record gets a leading & and is otherwise printed like the record.
  EXPECT_EQ(Sprintf("%+v", &o), "&{Host:localhost Port:1883 Password:****** In:{Name:n N:3} Tags:[a b]}");
  EXPECT_EQ(Sprintf("%T", o), "Outer");
  // A null record pointer prints <nil> instead of being dereferenced.
  const Outer* none = nullptr;
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
}

TEST(Sprintf, Values) {
  Value list(List{Value(1), Value("x"), Value(), Value(2.5f)});
  EXPECT_EQ(Sprintf("%v", list), "[1 x <nil> 2.5]");
  Value m(Map{{"b", Value(true)}, {"a", Value(Bytes{1})}});
  EXPECT_EQ(Sprintf("%v", m), "map[a:[1] b:true]");
  // A named value prints as its inner value, so the name MyInt does not appear.
  EXPECT_EQ(Sprintf("%v|%v", Value::Named("MyInt", Value(7)), Value::Uint(9)), "7|9");
  EXPECT_EQ(Sprintf("%v", Value::Pointer(nullptr)), "<nil>");
  EXPECT_EQ(Sprintf("%v", Value::PointerTo(Value(List{Value(1)}))), "&[1]");
  EXPECT_EQ(Sprintf("%d", Value("s")), "%!d(string=s)");
  EXPECT_EQ(Sprintf("%v", Value(New("bad"))), "bad");
}

TEST(Sprintf, Errors) {
  Error plain = New("plain");
  Error stacked = NewWithStack("with stack");
  EXPECT_EQ(Sprintf("%v|%s|%q", plain, plain, plain), "plain|plain|\"plain\"");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", stacked), "with stack");
  // For an error created with a stack, %+v prints the message, a newline, and then the frames.
  std::string detailed = Sprintf("%+v", stacked);
  ASSERT_GT(detailed.size(), std::string("with stack").size());
  EXPECT_EQ(detailed.rfind("with stack\n", 0), 0u);
  // The frame of this test function is in the stack, with its file.
  EXPECT_NE(detailed.find("fmt_test.cpp"), std::string::npos) << detailed;
  // A plain error has no stack, so %+v prints only its message.
  EXPECT_EQ(Sprintf("%+v", plain), "plain");
}

TEST(Errorf, WrapKeepsTheCauseReachable) {
  Error root = New("root");
  Error mid = Errorf("mid: %w", root);
  Error top = Errorf("top %d: %w", 1, mid);
  EXPECT_EQ(top.Message(), "top 1: mid: root");
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  // Is compares error identity, not message text, so a fresh error with the same text does not
  // match.
  EXPECT_FALSE(Is(top, New("root")));
  EXPECT_EQ(top.Unwrap(), mid);
  // Formatting with %v copies only the message, so the result has no cause and Unwrap is empty.
  Error flat = Errorf("flat: %v", root);
  EXPECT_FALSE(Is(flat, root));
  EXPECT_FALSE(flat.Unwrap());
  // When a format has two %w verbs, Is finds both causes.
  Error two = Errorf("%w and %w", root, flat);
  EXPECT_TRUE(Is(two, root));
  EXPECT_TRUE(Is(two, flat));
  // A null error passed to %w is written as <nil>.
  EXPECT_EQ(Errorf("nil: %w", Error()).Message(), "nil: <nil>");
}

TEST(Sprint, Blanks) {
  EXPECT_EQ(Sprintln(std::string("a"), std::string("b"), 1, 2), "a b 1 2");
  // Sprint adds a blank only between two operands when neither is text, which gives "ab1 2".
  // Sprintln puts a blank between every pair, and these tests show no trailing newline.
  EXPECT_EQ(Sprint(std::string("a"), std::string("b"), 1, 2), "ab1 2");
  EXPECT_EQ(Sprint(1, std::string("x"), 2), "1x2");
  EXPECT_EQ(Sprintln(New("e")), "e");
  EXPECT_EQ(Sprintln(), "");
}

}  // namespace
}  // namespace camdrv::base
