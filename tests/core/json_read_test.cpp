/*
 * Checks the JSON reader at two levels: parse_tree, whose nodes keep repeated keys, document order
 * and the text of some numbers, and the readers that build Json values under a rule for repeated
 * keys. For the broad grammar tests the library behind Json is the yardstick: both read the same
 * text and must agree on acceptance and values, and in one test on the error wording too. Texts
 * holding a NUL byte are the exception and must be refused. Hand-written texts come first, then
 * random edits of agent lines, both compared through expect_as_library. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "support/same_json.hpp"

using marlevon::core::Json;
using marlevon::core::JsonNode;
using marlevon::core::parse_json_last_wins;
using marlevon::core::parse_json_unique_keys;
using marlevon::core::parse_array_elements;
using marlevon::core::parse_tree;
using marlevon::core::to_json;

TEST(JsonTree, KeepsRepeatedKeysInDocumentOrder) {
  auto t = parse_tree(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->members.size(), 3u);
  EXPECT_EQ(t->members[0].key, "a");
  EXPECT_EQ(t->members[2].key, "a");
  EXPECT_EQ(t->members[2].value.uint_value, 3u);
}

// A number whose value would not give back its text as written keeps that text.
TEST(JsonTree, TellsIntegersFromNumbersWithFractionOrExponent) {
  using K = JsonNode::Kind;
  struct Case {
    const char* text;
    K kind;
    // Empty means the parsed value alone gives the text back. "-0" is kept although it is an
    // integer, since integer zero would print as "0". 18446744073709551616 is 2^64, one more than
    // an unsigned 64-bit integer can hold, so it becomes a Float with its text.
    const char* kept;
  } cases[] = {
      {"3000", K::Uint, ""},
      {"-1", K::Int, ""},
      {"-0", K::Int, "-0"},
      {"3000.0", K::Float, "3000.0"},
      {"3e3", K::Float, "3e3"},
      {"1E+2", K::Float, "1E+2"},
      {"18446744073709551616", K::Float, "18446744073709551616"},  // beyond 64 bits
      {"0.1000000000000000055511151231257827", K::Float, "0.1000000000000000055511151231257827"},
  };
  for (const auto& c : cases) {
    auto t = parse_tree(std::string(" ") + c.text + " ");
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->kind, c.kind) << c.text;
    EXPECT_EQ(t->text, c.kept);
    // The same number is read again as a member followed by a space and a comma, so the kept text
    // must end with the number's last character wherever the number stands.
    auto in_object = parse_tree(std::string(R"({"n" : )") + c.text + R"( ,"s":"x"})");
    ASSERT_TRUE(in_object) << c.text;
    EXPECT_EQ(in_object->members[0].value.text, c.kept);
  }
}

TEST(JsonTree, RefusesWhatIsNotOneJsonValue) {
  // The last text is a string holding the byte 0xFF, which can never occur in UTF-8.
  const char* bad[] = {"", "not json", "[1,]", "{\"a\":1} x", "[1] [2]", "{'a':1}", "[1, /*c*/ 2]", "\"\xff\""};
  for (const char* text : bad) EXPECT_FALSE(parse_tree(text)) << text;
  EXPECT_TRUE(parse_tree(" \n\t[1]\r\n "));  // surrounding white space is fine
}

TEST(JsonTree, CapsNestingDepth) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(parse_tree(deep));
  // The same text passes once the cap is raised, so the refusal above comes from depth alone and
  // not from the brackets.
  EXPECT_TRUE(parse_tree(deep, {.max_depth = 400}));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_tree(ok));
}

TEST(JsonTree, ConvertsWithFirstPlaceAndLastValue) {
  auto j = parse_json_last_wins(R"({"x":1,"y":{"k":1,"k":2},"x":[true,null],"z":"s"})");
  ASSERT_TRUE(j);
  // The key x stays in front, where it first appeared, but carries the array given last. The
  // nested k follows the same rule, so the conversion applies it at inner levels too.
  EXPECT_EQ(marlevon::core::dump_compact(*j), R"({"x":[true,null],"y":{"k":2},"z":"s"})");
}

TEST(JsonTree, LastValueWinsAlsoInHugeObjects) {
  // Large objects take the indexed path; the rule must be the same.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a trailing comma, and this member both completes the text and repeats k5: 1001
  // members with 1000 different keys.
  text += "\"k5\":\"last\"}";
  auto j = parse_json_last_wins(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 1000u);
  EXPECT_EQ((*j)["k5"], "last");
  EXPECT_EQ(j->begin().key(), "k0");
  // Overwriting k5 must not move it to the end: it stays sixth, behind k0 to k4. This relies on
  // Json iterating in insertion order.
  EXPECT_EQ(std::next(j->begin(), 5).key(), "k5");
}

TEST(JsonTree, UniqueKeysReadingRefusesAnyRepeat) {
  // The repeat sits in an inner object, so a check of the top level alone would miss it. The next
  // text uses a and b again in separate objects, which is no repeat.
  EXPECT_FALSE(parse_json_unique_keys(R"({"a":{"b":1,"b":1}})"));
  auto ok = parse_json_unique_keys(R"({"a":{"b":1},"b":[{"a":1}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(marlevon::core::dump_compact(*ok), R"({"a":{"b":1},"b":[{"a":1}]})");
}

TEST(JsonTree, NamesUnexpectedValuesLikeTheCommandReader) {
  // 3000.0 must not be named as an integer, so the fraction has to survive parsing and printing.
  // The string case shows that quotes inside the value are escaped again.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"3000.0", "floating point `3000.0`"},
      {"1.5", "floating point `1.5`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(marlevon::core::unexpected_value(Json::parse(c.json)), c.want) << c.json;
}

TEST(JsonTree, MemberWalkerRefusesAKnownKeyTwiceButNotAnUnknownOne) {
  auto walk = [](const char* text) {
    // The result is dereferenced unchecked, so walk may only be given text that parses. The
    // callback accepts each member, which means a failure can only come from the walker itself.
    auto t = parse_tree(text);
    return marlevon::core::for_each_member(*t, "R", {"a"}, [](int, const marlevon::core::JsonMember&)
                                                               -> marlevon::core::Result<void> { return {}; });
  };
  EXPECT_FALSE(walk(R"({"a":1,"a":1})"));
  // x is not in the list of known keys, so its repeat passes; a is known and appears once.
  EXPECT_TRUE(walk(R"({"x":1,"x":2,"a":1})"));
  EXPECT_FALSE(walk("[1]"));
}

// The tree reader against the library's own parser on texts that exercise every part of the
// grammar: the same values where the library accepts, the same error text where it refuses.
TEST(JsonTree, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
  const std::vector<std::string> accepted = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      " \t\r\n[ 1 , 2 ]\n ",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\u0000", "é€😀", "\u00E9"])",
      R"([0, -0, 1, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
      R"([18446744073709551616, -9223372036854775809, 123456789012345678901234567890])",
      R"([1.5, -0.0, 1e3, 1E-3, 2.5e+10, 0.1, 1e308, 4.9e-324, 123456789.123456789])",
      R"({"k":1,"k":2,"x":{"k":[],"k":{}}})",
      R"([[[[[[[[[[]]]]]]]]]])",
      R"("just a string")",
      "[]",
      "{}",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    auto tree = parse_tree(text);
    ASSERT_TRUE(tree) << tree.error().message;
    Json expected = Json::parse(text);
    Json got = to_json(*tree);
    EXPECT_EQ(got.dump(), expected.dump());
    // Each element's number type is compared as well: 1e3 must stay a float, and
    // 18446744073709551616 must turn into one. The array check on both sides keeps the indexing
    // valid when the dumps already differ.
    if (expected.is_array() && got.is_array()) {
      for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i].is_number_float(), expected[i].is_number_float()) << i;
    }
  }
  const std::vector<std::string> refused = {
      "", "[", "[1,]", "{\"a\":}", "{\"a\" 1}", "{'a':1}", "[01]", "[1.]", "[.5]", "[1e]", "[+1]", "[-]",
      "[\"\\x\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\u12g4\"]", "[\"a\nb\"]",
      "[tru]", "[nul]", "[1] [2]", "[1]x", "{\"a\":1,}", "\"unterminated", "[1e400]"};
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    // Stays empty when the library accepts the text; otherwise it holds the exception's message,
    // and so serves as both flag and expected wording.
    std::string library;
    try {
      [[maybe_unused]] Json parsed = Json::parse(text);
    } catch (const std::exception& e) {
      library = e.what();
    }
    auto tree = parse_tree(text);
    if (library.empty()) {
      EXPECT_TRUE(tree);  // the library takes it: so must we
    } else {
      ASSERT_FALSE(tree);
      // The whole message has to match, so a library release that words its errors differently can
      // fail this test with the reader unchanged.
      EXPECT_EQ(tree.error().message, library);
    }
  }
}

// Elements already handed over when a fault shows up later are not handed over twice.
TEST(JsonTree, ElementReaderHandsEachElementOnceAndStopsAtAFault) {
  std::vector<std::string> seen;
  auto collect = [&](JsonNode&& n) -> marlevon::core::Result<void> {
    seen.push_back(to_json(n).dump());
    return {};
  };
  EXPECT_FALSE(parse_array_elements(R"([{"a":1},[2],"three", oops])", collect));
  // The fault at oops comes after three complete elements, which have been delivered by then. A
  // caller must therefore expect a failed result after its callback has already run.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", "[2]", R"("three")"}));
  seen.clear();
  EXPECT_TRUE(parse_array_elements(R"([1, {"b":[true]}, "\u00e9"])", collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"({"b":[true]})", "\"é\""}));
}

// A NUL byte outside a string is no JSON: the text must be refused, never read up to the NUL.
// Inside a string it is a raw control character, refused as well.
TEST(JsonTree, RefusesANulByteAnywhere) {
  using namespace std::string_literals;
  // The s suffix is needed: it takes the length from the literal, while building a string from a
  // plain char pointer would stop at the first NUL and drop what is being tested.
  const std::vector<std::string> texts = {
      "[1]\0"s,        "{\"a\":1}\0 junk"s, "[1,\0 2]"s,      "\0[1]"s,         " [1] \0 "s,
      "[\"a\"\0]"s,    "{\"a\"\0:1}"s,      "[\"a\0b\"]"s,    "\xEF\xBB\xBF\0[]"s, "[{\"id\":\"r0\"}]\0,{\"id\":\"r1\"}]"s,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_tree(text));
    EXPECT_FALSE(parse_json_last_wins(text));
    EXPECT_FALSE(parse_json_unique_keys(text));
    // In the last text a complete array stands before the NUL. Even if its element was handed
    // over, the call must still end in an error with a message.
    auto r = parse_array_elements(text, [](JsonNode&&) -> marlevon::core::Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_TRUE(parse_tree("\xEF\xBB\xBF[1]"));  // a leading byte order mark is still skipped
}

namespace {

using marlevon::test::same_json;

// Our reading of `text` (as an agent's line is read: the intake depth, a key given twice keeps its
// last value) against the library's, which stops at a NUL byte: a text holding one is refused.
void expect_as_library(const std::string& text) {
  // The false turns exceptions off, so a refused text gives a discarded value. Our own failure is
  // mapped to the same value below, which lets both outcomes be compared directly.
  Json library = text.find('\0') == std::string::npos ? Json::parse(text, nullptr, false)
                                                       : Json(Json::value_t::discarded);
  auto read = parse_json_last_wins(text);
  Json ours = read ? std::move(*read) : Json(Json::value_t::discarded);
  // A fatal failure only leaves this helper, not the test that called it; a caller in a loop has
  // to check for it.
  ASSERT_EQ(ours.is_discarded(), library.is_discarded()) << "text: " << text;
  if (!library.is_discarded()) {
    EXPECT_TRUE(same_json(ours, library)) << "text: " << text << "\nours: " << ours.dump();
  }
}

}  // namespace

TEST(JsonLastWins, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
  // The two headings only sort the texts; the library decides what is expected. 1e-400 underflows
  // to zero and is accepted, while 1e400 overflows and is refused. Strings with a NUL are given an
  // explicit length, which must be updated with the text: {"a":1} is 7 bytes, the NUL 1 and the
  // tail 20, hence 28.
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

TEST(JsonLastWins, MutatedAgentLinesReadAsTheLibraryReadsThem) {
  // Agent lines cut, doubled and sprinkled with JSON's own characters: whatever comes out,
  // accepted or refused, must match the library.
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi \"there\" \u00e9"},{"type":"tool_use","name":"Edit","input":{"file_path":"a.js","old_string":"x","n":[1,-2,3.5e1,true,null]}}]}})",
      R"({"type":"system","subtype":"init","session_id":"s-1","tools":["Read","Write"],"cwd":"/p"})",
      R"({"type":"item.completed","item":{"type":"function_call","name":"shell","arguments":"{\"cmd\":[\"ls\"]}"}})",
  };
  // The last two bytes are the two halves of é. The single-character insert leaves them out
  // through size() - 2, and the pair is inserted whole by a case of its own.
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\t\nu\xC3\xA9";
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(1234);
  // Returns 0 to n - 1. n must be at least 1, since 0 - 1 wraps round to the largest size; the
  // calls on text.size() add 1 and so stay valid when the text has become empty.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      std::size_t at = pick(text.size() + 1);
      switch (pick(4)) {
        case 0: text.erase(at, 1 + pick(4)); break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size() - 2)]); break;
        case 2: text.insert(at, "\xC3\xA9"); break;
        // Joins a prefix to a suffix that starts at an unrelated place, which cuts or doubles the
        // middle: for "abcdefg", a prefix of 5 and a suffix from 2 give "abcdecdefg".
        default: text = text.substr(0, at) + text.substr(pick(text.size() + 1)); break;
      }
    }
    // Only well-formed UTF-8 reaches the reader (the runner mends the rest first).
    bool valid = true;
    // Looking for this one pair is enough, because the seeds are plain ASCII and é is the only
    // other character the edits insert. An erase or a join can still split it, and such a text is
    // skipped.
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
    // Stops at the first disagreement on acceptance, which would otherwise be reported again and
    // again over 20000 rounds.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonLastWins, NestingDeeperThanTheIntakeLimitIsRefusedByDefault) {
  const int limit = static_cast<int>(marlevon::core::kMaxIntakeDepth);
  // Opening and closing brackets are equal in number, so depth is the only ground for refusal:
  // exactly the limit is read, one level more is not.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_last_wins(nested(limit)));
  EXPECT_FALSE(parse_json_last_wins(nested(limit + 1)));
}
