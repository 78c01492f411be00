/*
 * Turns JSON values and typed records into text, appended straight to the caller's string. A
 * writer keeps one flag per open container, telling whether it is still empty, and decides on
 * commas, line breaks and indentation from that. The calls that write a value or open a container
 * put out no separator, so inside a container the caller must first announce a member with key or
 * an element with item. A tree of values is written by a recursive walk that makes the same calls.
 * append_compact takes another route: it strips white space from pretty text without parsing it.
 */
#include "core/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json_read.hpp"
#include "core/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marlevon::core {

namespace {

// How the library writes a byte that it escapes ('"', '\\' and those below 0x20), into `out`.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 0, 0, 0, 0, 0};
  switch (c) {
    case '"': buf[1] = '"'; break;
    case '\\': buf[1] = '\\'; break;
    case '\b': buf[1] = 'b'; break;
    case '\f': buf[1] = 'f'; break;
    case '\n': buf[1] = 'n'; break;
    case '\r': buf[1] = 'r'; break;
    case '\t': buf[1] = 't'; break;
    default:
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 15];
      out.append(buf, 6);
      return;
  }
  out.append(buf, 2);
}

// The first quote or backslash at or after `p`.
const char* next_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    // The load needs no alignment, and the loop runs only while 16 bytes remain, so nothing past
    // `end` is read; the plain loop below takes the rest.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Bit i of the mask stands for byte i, so the number of trailing zeros is the offset of the
    // first hit.
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

// Spaces and line breaks are dropped outside strings only, so {"a b": 1} becomes {"a b":1}. Tabs
// and carriage returns would be kept, hence the input must be in this writer's own pretty form.
void append_compact(std::string& out, std::span<const std::string_view> pretty) {
  std::size_t total = 0;
  for (auto piece : pretty) total += piece.size();
  out.reserve(out.size() + total);
  bool in_string = false, escaped = false;  // carried from piece to piece
  for (auto piece : pretty) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    // The byte after a backslash is copied unexamined, so an escaped quote split between two
    // pieces does not end the string. An empty piece leaves the flag set for the next one.
    if (escaped && p != end) {
      out += *p++;
      escaped = false;
    }
    while (p != end) {
      if (in_string) {
        // Strings are copied whole; in this form they hold no raw line break.
        const char* stop = next_quote_or_backslash(p, end);
        out.append(p, static_cast<std::size_t>(stop - p));
        p = stop;
        if (p == end) break;
        out += *p++;
        if (p[-1] == '"') {
          in_string = false;
        } else if (p == end) {
          escaped = true;
        } else {
          out += *p++;
        }
        continue;
      }
      char c = *p++;
      if (c == ' ' || c == '\n') continue;
      out += c;
      if (c == '"') in_string = true;
    }
  }
}

// Any negative step selects the compact form, since the methods test only for `step_ >= 0`.
JsonWriter::JsonWriter(std::string& out, int step, unsigned indent) : out_(out), step_(step), indent_(indent) {}

// A value at the top level has no container around it and gets neither comma nor line break.
void JsonWriter::separate() {
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (step_ >= 0) {
    out_ += '\n';
    out_.append(indent_, ' ');
  }
}

void JsonWriter::begin_object() {
  out_ += '{';
  empty_.push_back(true);
  // Raised on opening, so that the first member is already indented one step deeper.
  if (step_ >= 0) indent_ += static_cast<unsigned>(step_);
}

void JsonWriter::begin_array() {
  out_ += '[';
  empty_.push_back(true);
  if (step_ >= 0) indent_ += static_cast<unsigned>(step_);
}

// Needs an open container, because back() on an empty vector is undefined. The indentation is
// lowered before the line break, so the bracket lines up with the line that opened it; an empty
// container stays on one line as {} or [].
void JsonWriter::close(char bracket) {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (step_ >= 0) {
    indent_ -= static_cast<unsigned>(step_);
    if (!was_empty) {
      out_ += '\n';
      out_.append(indent_, ' ');
    }
  }
  out_ += bracket;
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view k) {
  separate();
  string(k);
  out_ += step_ >= 0 ? ": " : ":";
}

void JsonWriter::item() { separate(); }

void JsonWriter::string(std::string_view s) {
  // Remembered so that a text that proves to be invalid UTF-8 can be cut off again, opening quote
  // included.
  const std::size_t start = out_.size();
  out_.reserve(start + s.size() + 2);
  out_ += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* special = next_special_byte(p, end);
    out_.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    auto c = static_cast<unsigned char>(*special);
    if (c >= 0x80) {
      // A run of such bytes is whole UTF-8 sequences exactly when the text is valid there.
      const char* run_end = special;
      while (run_end != end && static_cast<unsigned char>(*run_end) >= 0x80) ++run_end;
      std::string_view run(special, static_cast<std::size_t>(run_end - special));
      if (!is_valid_utf8(run)) {
        // Each broken sequence becomes U+FFFD, the whole text written again so.
        out_.resize(start);
        // This goes one level deep as long as the replacement text is valid UTF-8, for then the
        // check above passes.
        string(to_utf8_lossy(s));
        return;
      }
      out_.append(run);
      p = run_end;
      continue;
    }
    append_escape(out_, c);
    p = special + 1;
  }
  out_ += '"';
}

void JsonWriter::boolean(bool b) { out_ += b ? "true" : "false"; }
void JsonWriter::null() { out_ += "null"; }
// The shortest digits that read back exactly, laid out as the interface and the files have
// always had them: plain decimals up to 15 integer digits, a whole number with ".0", otherwise
// d.ddde+XX (at least two exponent digits); not finite as null.
void JsonWriter::number(double v) {
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  if (v == 0) {
    out_ += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[32];
  // The shortest form has at most 17 digits, so sign, point and an exponent such as e-308 fit in
  // the buffer.
  const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out_ += *p++;
  const char* const e_at = std::find(p, end, 'e');
  char digits[24];
  std::size_t k = 0;
  for (; p != e_at; ++p)
    if (*p != '.') digits[k++] = *p;
  int exponent = 0;
  // from_chars accepts no leading plus sign, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(e_at[1] == '+' ? e_at + 2 : e_at + 1, end, exponent);
  const std::string_view d(digits, k);
  const int n = exponent + 1;  // where the decimal point goes, counted from the first digit
  const int len = static_cast<int>(k);
  // 1500 arrives as 1.5e+03: digits 15, `n` 4 and `len` 2, so two zeros and ".0" follow, giving
  // 1500.0.
  if (len <= n && n <= 15) {
    out_ += d;
    out_.append(static_cast<std::size_t>(n - len), '0');
    out_ += ".0";
  } else if (0 < n && n <= 15) {
    // 12.5 has digits 125 and `n` 2, so the point goes after 12.
    out_ += d.substr(0, static_cast<std::size_t>(n));
    out_ += '.';
    out_ += d.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    // 0.00123 has digits 123 and `n` -2, so two zeros stand between point and digits. The smallest
    // case here is `n` -3, as in 0.0001.
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-n), '0');
    out_ += d;
  } else {
    // 1e15 has `n` 16 and gives 1e+15; 0.00001 has `n` -4 and gives 1e-05.
    out_ += d[0];
    if (len > 1) {
      out_ += '.';
      out_ += d.substr(1);
    }
    const int e = n - 1;
    out_ += e < 0 ? "e-" : "e+";
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out_ += '0';
    out_ += std::to_string(magnitude);
  }
}
void JsonWriter::number(std::uint64_t v) { out_ += std::to_string(v); }

// Each level of nesting takes one more call on the stack, so the depth of the value decides the
// stack used.
void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, member] : v.items()) {
        key(k);
        value(member);
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& element : v) {
        item();
        value(element);
      }
      end_array();
      return;
    case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: boolean(v.get<bool>()); return;
    case Json::value_t::null: null(); return;
    case Json::value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
    // number is overloaded for double and std::uint64_t only, and a signed argument would be
    // ambiguous between them.
    case Json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_float: number(v.get<double>()); return;
    default: null(); return;  // a discarded or binary value has no JSON form
  }
}

std::string dump_compact(const Json& j) {
  std::string out;
  JsonWriter(out, JsonWriter::kCompact).value(j);
  return out;
}

std::string dump_pretty(const Json& j) {
  std::string out;
  JsonWriter(out, JsonWriter::kPretty).value(j);
  return out;
}

}  // namespace marlevon::core
