/*
 * Holds read_line_json to the JSON library's behaviour: both parse the same text, and they must
 * either both refuse it or both accept it with equal values. A fixed table covers the known edge
 * cases, and mutated agent lines then search for others. The nesting limit is the reader's own
 * rule, so it is tested without the library.
 */
#include "server/line_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/run_types.hpp"
#include "support/same_json.hpp"

using marlevon::core::Json;
using marlevon::server::read_line_json;

namespace {

using marlevon::test::same_json;

// Our reading of `text` against the library's, which stops at a NUL byte: a text holding one is
// refused.
void expect_as_library(const std::string& text) {
  // With exceptions off, the library reports bad input as a discarded value, the same signal our
  // reader gives.
  Json library = text.find('\0') == std::string::npos ? Json::parse(text, nullptr, false)
                                                       : Json(Json::value_t::discarded);
  Json ours = read_line_json(text);
  // A fatal failure returns from this helper only; callers that want to stop must check for it
  // themselves.
  ASSERT_EQ(ours.is_discarded(), library.is_discarded()) << "text: " << text;
  if (!library.is_discarded()) {
    EXPECT_TRUE(same_json(ours, library)) << "text: " << text << "\nours: " << ours.dump();
  }
}

}  // namespace

TEST(LineJson, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
  // The accepted and refused labels are only notes, as the test asserts agreement, not a fixed
  // outcome. Texts with a NUL need an explicit length: without the 28, the string would end at
  // {"a":1} and be accepted. Numbers sit on both sides of the limits: 18446744073709551615 is the
  // largest unsigned 64-bit value and one more becomes floating point, while 1e-400 underflows and
  // is accepted but 1e400 is refused.
  const std::vector<std::string> texts = {
      // accepted
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done"}]}})",
      R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "spaced"}]}})",
      " \t\r\n[ 1 , 2 ]\n ",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\u0000", "é€😀", "\u00E9", ""])",
      R"([0, -0, 1, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
      R"([18446744073709551616, -9223372036854775809, 123456789012345678901234567890])",
      R"([1.5, -0.0, 1e3, 1E-3, 2.5e+10, 0.1, 1e308, 4.9e-324, 1e-400, 123456789.123456789, 0e0, -0.5E-2])",
      R"({"k":1,"k":2,"x":{"k":[],"k":{}},"k":[3]})",
      R"({"a":{"b":1},"a":"flat"})",
      R"([[[[[[[[[[]]]]]]]]]])",
      R"("just a string")",
      "true", "false", "null", "42", "-7", "[]", "{}", "[{}, [], \"\", 0]",
      "\xEF\xBB\xBF{\"bom\":true}",
      // refused
      std::string("{\"a\":1}\0trailing after a NUL", 28),
      std::string("[1,2] \0", 7),
      "", " ", "[", "[1,]", "{\"a\":}", "{\"a\" 1}", "{'a':1}", "[01]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]",
      "[-]", "-", "[\"\\x\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\ud800\\\"]", "[\"\\u12g4\"]",
      "[\"\\u12\"]", "[\"a\nb\"]", "[\"tab\there\"]", "[tru]", "[nul]", "[truex]", "[1] [2]", "[1]x", "{\"a\":1,}",
      "\"unterminated", "[1e400]", "[-1e400]", "{\"a\":1 \"b\":2}", "{1:2}", "[1 2]", "//c\n1", "[1]//c", "NaN",
      "Infinity", "\xEF\xBB{}", "{\"a\":[1,{\"b\":}]}", std::string("\0{}", 3), std::string("[\"a\0\"]", 6),
      "\xC2\xA0{}", "{}\xC2\xA0", "[1,\xE2\x80\xA8 2]",
  };
  for (const auto& text : texts) expect_as_library(text);
}

TEST(LineJson, MutatedLinesReadAsTheLibraryReadsThem) {
  // Agent lines cut, doubled and sprinkled with JSON's own characters: whatever comes out,
  // accepted or refused, must match the library.
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi \"there\" \u00e9"},{"type":"tool_use","name":"Edit","input":{"file_path":"a.js","old_string":"x","n":[1,-2,3.5e1,true,null]}}]}})",
      R"({"type":"system","subtype":"init","session_id":"s-1","tools":["Read","Write"],"cwd":"/p"})",
      R"({"type":"item.completed","item":{"type":"function_call","name":"shell","arguments":"{\"cmd\":[\"ls\"]}"}})",
  };
  // The last two bytes are the two halves of é. Case 1 below leaves them out by picking from
  // size() - 2, so it never inserts half a character.
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\t\nu\xC3\xA9";
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(1234);
  // Gives 0 to n - 1. n must not be 0, or n - 1 wraps around; callers pass size() + 1 where the
  // text may be empty.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // May equal text.size(), which erase and insert both accept as the end.
      std::size_t at = pick(text.size() + 1);
      switch (pick(4)) {
        case 0: text.erase(at, 1 + pick(4)); break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size() - 2)]); break;
        case 2: text.insert(at, "\xC3\xA9"); break;
        // Joins a head to a tail cut at an unrelated place. For "abcdef" with the head ending at 4
        // and the tail starting at 2, the result is "abcdcdef"; a tail starting after the head
        // drops text instead.
        default: text = text.substr(0, at) + text.substr(pick(text.size() + 1)); break;
      }
    }
    // Only well-formed UTF-8 reaches the reader (the runner mends the rest first).
    bool valid = true;
    // The seeds are plain ASCII and the edits add only é, so C3 A9 is the one valid multi-byte
    // sequence possible. A lone C3 or A9, left when an edit splits the pair, marks the text
    // invalid.
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) continue;
      if (c == 0xC3 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA9) {
        ++i;
        continue;
      }
      valid = false;
    }
    if (!valid) continue;
    expect_as_library(text);
    // Ends at the first accept-or-refuse mismatch; differing values are non-fatal and let the
    // rounds go on.
    if (HasFatalFailure()) return;
  }
}

TEST(LineJson, NestingDeeperThanTheIntakeLimitIsRefused) {
  const int limit = marlevon::server::kMaxAgentJsonDepth;
  // nested(3) gives [[[]]]. The limit itself is still accepted and one level more is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(read_line_json(nested(limit)).is_discarded());
  EXPECT_TRUE(read_line_json(nested(limit + 1)).is_discarded());
}
