#include <gtest/gtest.h>

#include "core/json.hpp"

using marlevon::core::Json;

TEST(JsonDump, KeepsKeyOrderAndReplacesBadUtf8) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = std::string("x\xff");
  EXPECT_EQ(marlevon::core::dump_compact(j), "{\"b\":1,\"a\":\"x\xef\xbf\xbd\"}");
  EXPECT_EQ(marlevon::core::dump_pretty(Json::array()), "[]");
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
  using marlevon::core::nested_deeper_than;
  struct Row {
    std::string text;
    int max;
    bool deeper;
  } rows[] = {
      {"{}", 1, false},
      {"[[1]]", 1, true},
      {R"({"a":[{"b":2}]})", 3, false},
      {R"({"a":[{"b":2}]})", 2, true},
      {R"({"s":"[[[[\"[[["})", 1, false},  // brackets and an escaped quote inside a string
      {std::string(600, '[') + std::string(600, ']'), 512, true},
      {"not json", 0, false},
  };
  for (const auto& r : rows) EXPECT_EQ(nested_deeper_than(r.text, r.max), r.deeper) << r.text;
}
