/*
 * Checks the UTF-8 helpers with literal bytes: validity, counting and cutting by character,
 * trimming of Unicode white space, and replacement of broken sequences. The inputs are spelled as
 * hex escapes, so each case shows exactly which bytes are meant.
 */
#include <gtest/gtest.h>

#include "core/utf8.hpp"

using namespace marlevon::core;

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"a\x80", false},             // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, CountsAndTakesCharactersNotBytes) {
  // One byte for h, two for é, three for llo and four for the emoji: 10 bytes but 6 characters.
  // Taking 2 characters of the next text therefore gives 3 bytes.
  EXPECT_EQ(count_chars("h\xc3\xa9llo\xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(take_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"  My Site  ", "My Site", "My Site  ", "  My Site"},
      {"\xc2\xa0name\xe3\x80\x80", "name", "name\xe3\x80\x80", "\xc2\xa0name"},  // U+00A0, U+3000
      {"\t\n\r x \xe2\x80\xa8", "x", "x \xe2\x80\xa8", "\t\n\r x"},                // U+2028
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // U+200B is no white space
      {"   ", "", "", ""},
      {"a b", "a b", "a b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(is_blank("\xe3\x80\x80 \xc2\xa0"));
}

TEST(Utf8, LossyConversionReplacesInvalidSequences) {
  EXPECT_EQ(to_utf8_lossy("ok"), "ok");
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");  // one replacement for a cut sequence
  EXPECT_TRUE(is_valid_utf8(to_utf8_lossy("\xc0\xaf\xed\xa0\x80")));
}
