#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

using marlevon::core::Json;

TEST(JsonDump, KeepsKeyOrderAndReplacesBadUtf8) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = std::string("x\xff");
  EXPECT_EQ(marlevon::core::dump_compact(j), "{\"b\":1,\"a\":\"x\xef\xbf\xbd\"}");
  EXPECT_EQ(marlevon::core::dump_pretty(Json::array()), "[]");
}

TEST(JsonDepth, ReaderCountsBracketsOutsideStrings) {
  struct Row {
    std::string text;
    std::size_t max;
    bool deeper;
  } rows[] = {
      {"{}", 1, false},
      {"[[1]]", 1, true},
      {R"({"a":[{"b":2}]})", 3, false},
      {R"({"a":[{"b":2}]})", 2, true},
      {R"({"s":"[[[[\"[[["})", 1, false},  // brackets and an escaped quote inside a string
      {std::string(600, '[') + std::string(600, ']'), 512, true},
  };
  for (const auto& r : rows) {
    auto parsed = marlevon::core::parse_tree(r.text, {.max_depth = r.max});
    EXPECT_EQ(!parsed, r.deeper) << r.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, "JSON nested deeper than " + std::to_string(r.max) + " levels");
    }
  }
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
    EXPECT_EQ(written, Json(t).dump(-1, ' ', false, Json::error_handler_t::replace)) << t;
  }
  // Appends to what the text already holds, also when the library takes over.
  std::string out = "[";
  JsonWriter(out).string("a\xff");
  EXPECT_EQ(out, "[\"a\xef\xbf\xbd\"");
}

// Numbers as the library has always written them, from the shortest digits that read back.
TEST(JsonWriterNumber, WritesTheShortestDigitsInTheLibrarysLayout) {
  const double values[] = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 3.25, 3000.0, 1e300, -1e300, 1e-300, 4.9e-324,
                           1.7976931348623157e308, 1e15, 1e16, 123456789012345.0, 1234567890123456.0, 1e-4, 1e-5,
                           0.00012345, 0.000012345, 2.5e10, 1e21, 1.0 / 3.0, 2.0 / 3.0, 100.0, 1e14, 9.5e-5};
  for (double v : values) {
    std::string ours;
    marlevon::core::JsonWriter(ours).number(v);
    EXPECT_EQ(ours, Json(v).dump()) << v;
  }
  for (double v : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    std::string ours;
    marlevon::core::JsonWriter(ours).number(v);
    EXPECT_EQ(ours, "null");
  }
  // Across random bit patterns: the text reads back as the same double, and is never longer than
  // the library's (whose digits are not always the shortest).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string ours;
    marlevon::core::JsonWriter(ours).number(v);
    std::string library = Json(v).dump();
    ASSERT_LE(ours.size(), library.size()) << library;
    ASSERT_EQ(std::strtod(ours.c_str(), nullptr), v) << ours;
    if (ours != library) {
      ASSERT_EQ(std::strtod(library.c_str(), nullptr), v) << library;
    }
  }
}
