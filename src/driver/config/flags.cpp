/*
 * Parses long command-line options against a list of flag specs and builds the texts printed when
 * parsing fails or help is asked for. ParseFlags starts each value at its default and stops at the
 * first problem, setting help for -h or --help. FlagFailure combines that result with FlagUsage's
 * sorted listing.
 */
#include "driver/config/flags.h"

#include <algorithm>

namespace camdrv::driver {

const std::vector<FlagSpec>& ProcessFlags() {
  static const std::vector<FlagSpec> flags = {
      {"project", "default", "项目id"},
      {"serviceId", "", "服务id"},
      {"groupId", "", "组id"},
      {"config", "./etc/", "配置文件"},
  };
  return flags;
}

const FlagParse::Value* FlagParse::Find(std::string_view name) const {
  for (const Value& v : values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

namespace {

// The first UTF-8 character of s, so that an error names a whole character.
std::string_view FirstChar(std::string_view s) {
  if (s.empty()) return s;
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte gives the UTF-8 length: 110xxxxx two, 1110xxxx three, 11110xxx four, anything
  // else one. A missing or malformed continuation byte returns just the first byte.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  n = std::min(n, s.size());
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return s.substr(0, 1);
  }
  return s.substr(0, n);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

FlagParse ParseFlags(const std::vector<FlagSpec>& flags, const std::vector<std::string>& args) {
  FlagParse out;
  // Each declared flag gets an entry up front, so values keeps declaration order and holds
  // defaults for flags not given.
  for (const FlagSpec& f : flags) out.values.push_back({f.name, f.value, false});
  // Returns a copy of out with the error set, so parsing ends at the first problem.
  auto fail = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') continue;  // not an option: ignored wherever it stands
    if (s[1] != '-') {
      // No flag has a one-letter form; "-h" is the one short option understood.
      std::string_view shorthands = std::string_view(s).substr(1);
      // Any short option starting with h counts as help, such as "-hx"; "-vq" fails as "unknown
      // shorthand flag: 'v' in -vq".
      if (shorthands[0] == 'h') {
        out.help = true;
        return fail(std::string(kHelpRequested));
      }
      return fail("unknown shorthand flag: '" + std::string(FirstChar(shorthands)) + "' in -" +
                  std::string(shorthands));
    }
    if (s.size() == 2) break;  // "--" ends the options; the rest are plain arguments
    std::string_view body = std::string_view(s).substr(2);
    if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + s);
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    FlagParse::Value* target = nullptr;
    // No break, so if names repeat in flags the last spec matches; a flag given twice keeps its
    // later value.
    for (FlagParse::Value& v : out.values) {
      if (v.name == name) target = &v;
    }
    if (target == nullptr) {
      if (name == "help") {
        out.help = true;
        return fail(std::string(kHelpRequested));
      }
      return fail("unknown flag: --" + std::string(name));
    }
    // "--config=" sets an empty value that still counts as given.
    if (eq != std::string_view::npos) {
      target->value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      target->value = args[++i];  // the next argument is the value, whatever it looks like
    } else {
      return fail("flag needs an argument: " + s);
    }
    target->given = true;
  }
  return out;
}

std::string FlagUsage(std::string_view program, const std::vector<FlagSpec>& flags) {
  std::vector<const FlagSpec*> sorted;
  for (const FlagSpec& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  size_t width = 0;
  // Each head is six spaces, "--", the name and " string", and the padding leaves three spaces
  // after the longest head. Heads of 21 and 24 characters get 6 and 3 spaces.
  for (const FlagSpec* f : sorted) width = std::max(width, 6 + 2 + f->name.size() + 7);
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagSpec* f : sorted) {
    std::string head = "      --" + f->name + " string";
    out += head;
    out.append(width - head.size() + 3, ' ');
    out += f->usage;
    if (!f->value.empty()) out += " (default " + Quote(f->value) + ")";
    out += '\n';
  }
  return out;
}

FlagFailureOutput FlagFailure(std::string_view program, const std::vector<FlagSpec>& flags,
                              const FlagParse& parse) {
  FlagFailureOutput out;
  // For help, standard error gets only the usage; standard output gets the error text in both
  // cases.
  if (!parse.help) out.stderr_text = parse.error + "\n";
  out.stderr_text += FlagUsage(program, flags);
  out.stdout_text = parse.error + "\n";
  return out;
}

}  // namespace camdrv::driver
