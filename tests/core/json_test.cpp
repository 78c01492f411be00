#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_write.hpp"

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

TEST(JsonWriterString, WritesWhatTheLibraryWrites) {
  using marlevon::core::JsonWriter;
  std::vector<std::string> texts = {"", "plain", "tab\there", "quote\" and \\ slash", "\x7f del", "é ü € 𝄞",
                                    "cut \xe2\x82", "\xff\xfe lone", "over\xc0\xaf long", "\xed\xa0\x80 surrogate"};
  // Every byte below 0x80, at each place around the sixteen-byte steps of the fast scan.
  for (int c = 0; c < 0x80; ++c) {
    for (std::size_t at : {0, 1, 15, 16, 17, 31, 40}) {
      std::string t(41, 'a');
      t[at] = static_cast<char>(c);
      texts.push_back(t);
    }
  }
  // A broken sequence after a long valid stretch, and a valid one after a long ASCII stretch.
  texts.push_back(std::string(100, 'x') + "ü" + std::string(50, 'y') + "\x80");
  texts.push_back(std::string(100, 'x') + "ü€" + std::string(3, 'y'));
  for (const auto& t : texts) {
    std::string written;
    JsonWriter(written).string(t);
    EXPECT_EQ(written, marlevon::core::dump_compact(Json(t))) << t;
  }
  // Appends to what the text already holds, also when the library takes over.
  std::string out = "[";
  JsonWriter(out).string("a\xff");
  EXPECT_EQ(out, "[\"a\xef\xbf\xbd\"");
}
