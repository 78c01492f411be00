/*
 * Checks, counts, cuts, trims and repairs UTF-8 held in byte strings. Nearly everything rests on
 * `decode`, which reads one sequence and answers 0 for a bad one; each caller then decides what
 * that means: validation fails, counting and cutting step one byte, trimming stops, and the lossy
 * copy writes a replacement. The functions that return views point into the caller's text, so that
 * text must outlive them.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace marlevon::core {
namespace {

// Decodes one well-formed sequence at `i`; answers its length, or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF; these and
  // stray continuation bytes fall through to the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the check keeps the loop below from
  // reading past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 is an overlong zero and ED A0 80 is the
  // surrogate 0xD800. Two-byte forms need no such test, as C2 already starts at 0x80.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  out = cp;
  return len;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (at least one byte).
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // Replace the longest prefix of a would-be sequence that is still plausible, like common decoders.
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t want = 0;
  if (c >= 0xC2 && c <= 0xDF) want = 2;
  else if (c >= 0xE0 && c <= 0xEF) want = 3;
  else if (c >= 0xF0 && c <= 0xF4) want = 4;
  if (want == 0) return 1;
  std::size_t k = 1;
  while (k < want && i + k < s.size()) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) break;
    // These four lead bytes allow a narrower second byte, matching the range checks in `decode`.
    // ED A0 80 therefore stops at 1 and becomes three replacements, while E2 82 before an ASCII
    // letter gives 2 and becomes one.
    if (k == 1) {
      if (c == 0xE0 && t < 0xA0) break;
      if (c == 0xED && t > 0x9F) break;
      if (c == 0xF0 && t < 0x90) break;
      if (c == 0xF4 && t > 0x8F) break;
    }
    ++k;
  }
  return k;
}

}  // namespace

// Does not validate `cp`: a surrogate would be encoded as three bytes that `decode` refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast path over ASCII, eight bytes at a time.
    std::uint64_t word;
    while (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    if (i >= text.size()) break;
    // Reached with fewer than eight bytes left or a non-ASCII byte among the next eight, so ASCII
    // ahead of it is passed singly.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    // Stepping one byte keeps the loop moving on bad input. The count can exceed that of the
    // `to_utf8_lossy` copy: a cut-off E2 82 counts as two here but becomes one U+FFFD there.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < text.size()) {
    char32_t cp;
    std::size_t k = decode(text, i, cp);
    i += k ? k : 1;
    --n;
  }
  return text.substr(0, i);
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    // An invalid byte counts as content, so trimming stops there and leaves it in place.
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t n = decode(text, start, cp);
    // The sequence must fill the whole span stepped over. For "a" followed by a stray 80, the step
    // back lands on "a", whose length 1 differs from the span of 2, so nothing is trimmed.
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a first guess at the size: a single bad byte grows to the three bytes of U+FFFD, so the
  // string may still reallocate.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      append_utf8(out, 0xFFFD);
      i += invalid_run(text, i);
    }
  }
  return out;
}

}  // namespace marlevon::core
