#pragma once
// UTF-8 and Unicode helpers: validity, counting characters (code points), trimming white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace marlevon::core {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of code points; limits count characters, not bytes. For invalid input each invalid
// byte counts as one.
std::size_t count_chars(std::string_view text);

// The first `n` code points of `text` (all of it when shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends / the start / the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when `text` is empty after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace marlevon::core
