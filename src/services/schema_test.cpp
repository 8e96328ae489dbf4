/*
 * Checks the two schema documents as text (parentheses, the validation message, counts of
 * "commands" and "tags", top-level key order, settings keys), then parses each as JSON once AsJSON
 * replaces the validation function with null. A second test checks that CameraDriver::Schema
 * returns the Chinese document for an empty locale or one starting with "zh" in any case, and the
 * English one otherwise.
 */
#include "services/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "services/camera_driver.h"
#include "support/null_app.h"

namespace camdrv::services {
namespace {

// The document as JSON: without its parentheses, the validation function as null.
std::string AsJSON(const std::string& doc) {
  // Drops the first and last characters, the enclosing parentheses.
  std::string s = doc.substr(1, doc.size() - 2);
  size_t from = s.find("(v, vs) =>");
  // The function body ends at a newline, 16 spaces and a brace. The +18 below skips exactly those
  // characters, so the text resumes right after the function.
  size_t to = s.find("\n                }", from);
  // Not JSON, so Unmarshal fails and the assertion prints this marker.
  if (from == std::string::npos || to == std::string::npos) return "<no validation function>";
  return s.substr(0, from) + "null" + s.substr(to + 18);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Each search restarts one past the last match, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

TEST(SchemaTest, BothDocumentsAreFormsWithOneValidationRule) {
  struct Case {
    const std::string& doc;
    const char* title;
    const char* message;
    size_t commands;
  };
  for (const Case& c : {Case{SchemaZh(), "监控用于配置摄像头", "'需大于采集周期'", 2},
                        Case{SchemaEn(), "Configure camera playback address", "'Need to be greater than the collection period'", 0}}) {
    EXPECT_EQ(c.doc.substr(0, 2), "({");
    EXPECT_EQ(c.doc.substr(c.doc.size() - 2), "})");
    EXPECT_NE(c.doc.find(c.message), std::string::npos) << c.title;
    EXPECT_NE(c.doc.find("vs && vs.settings && vs.settings.interval"), std::string::npos);
    EXPECT_EQ(count(c.doc, "\"commands\""), c.commands) << c.title;
    EXPECT_EQ(count(c.doc, "\"tags\""), 3u) << c.title;

    base::Value v;
    std::string json = AsJSON(c.doc);
    ASSERT_FALSE(base::json::Unmarshal(json, &v)) << json;
    ASSERT_EQ(v.kind(), base::Kind::Map);
    const base::Map& top = v.AsMap();
    ASSERT_EQ(top.size(), 5u);
    EXPECT_EQ(top.at("title").AsString(), c.title);
    EXPECT_EQ(top.at("key").AsString(), "orvisto");
    // The top-level members in their order.
    std::vector<size_t> at;
    // The newline and two-space indent match only top-level keys, not deeper nested ones of the
    // same name.
    for (const char* k : {"\n  \"title\"", "\n  \"key\"", "\n  \"driver\"", "\n  \"model\"", "\n  \"device\""}) {
      at.push_back(c.doc.find(k));
      EXPECT_NE(at.back(), std::string::npos) << k;
    }
    // Ascending positions mean the keys appear in this order.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << c.title;
    // The settings keys are the start configuration's.
    for (const char* k : {"\"interval\"", "\"timeout\"", "\"protocol\"", "\"rtspUrl\"", "\"rtspUrlSub\"", "\"hlsUrl\""}) {
      EXPECT_NE(c.doc.find(k), std::string::npos) << k;
    }
  }
}

TEST(SchemaTest, TheLocaleChoosesTheDocument) {
  CameraDriver d;
  driver::NullApp app;
  for (const char* zh : {"", "zh", "zh-CN", "ZH-tw", "zh_HK", "Zh"}) {
    auto r = d.Schema(base::Context::Background(), app, zh);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, SchemaZh()) << zh;
  }
  // "z" and "xzh" show that "zh" must begin the locale.
  for (const char* en : {"en", "en-US", "fr", "fr-FR", "z", "xzh"}) {
    EXPECT_EQ(d.Schema(base::Context::Background(), app, en).value, SchemaEn()) << en;
  }
}

}  // namespace
}  // namespace camdrv::services
