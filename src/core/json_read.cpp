/*
 * Turns JSON text into values in two steps: a recursive parser moves one cursor through the text
 * and builds a tree of nodes, then convert makes a Json of the tree and settles repeated keys. The
 * text has to pass the UTF-8 check first, because the parser copies string bytes above 0x7F
 * unexamined. The elements of a top-level array can instead go to a callback one by one, without a
 * tree of the whole. When the parser refuses a text and has no words of its own, the library reads
 * it again just to phrase the error. The last functions word type mismatches for values already
 * converted.
 */
#include "core/json_read.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <locale.h>

#include "core/utf8.hpp"

namespace marlevon::core {
namespace {

// Whether Node is const decides if a string is copied or moved out. A number's kept text is not
// carried over, so "-0" becomes the integer 0. Arrays and objects would come out empty here;
// convert handles both before it gets this far.
template <class Node>
Json leaf_to_json(Node& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return Json(nullptr);
    case JsonNode::Kind::Bool: return Json(n.boolean);
    case JsonNode::Kind::Int: return Json(n.int_value);
    case JsonNode::Kind::Uint: return Json(n.uint_value);
    case JsonNode::Kind::Float: return Json(n.float_value);
    case JsonNode::Kind::String:
      if constexpr (std::is_const_v<Node>) return Json(n.text);
      else return Json(std::move(n.text));
    case JsonNode::Kind::Array: return Json::array();
    case JsonNode::Kind::Object: return Json::object();
  }
  return Json(nullptr);
}

// Recursion depth is bounded by the parse depth cap. A tree that is not const is emptied of its
// texts on the way.
template <class Node>
Json convert(Node& n, bool& duplicate, bool refuse_duplicates) {
  if (n.kind == JsonNode::Kind::Array) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(n.items.size());
    for (auto& item : n.items) {
      arr.push_back(convert(item, duplicate, refuse_duplicates));
      // Once set, the flag ends the loops at every level above. The value returned is then
      // incomplete, and parse_json_unique_keys, which asked for the refusal, drops it.
      if (duplicate) return out;
    }
    return out;
  }
  if (n.kind == JsonNode::Kind::Object) {
    Json out = Json::object();
    auto& obj = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    // At most one entry is added per member, so the vector does not grow past this. Growing would
    // move the keys, and a short key's bytes lie inside its string object: the views in the index
    // would dangle.
    obj.reserve(n.members.size());
    // ordered_map looks keys up linearly; index them here so huge objects stay linear. The
    // index points into the value's own keys, which stay put once reserved.
    std::unordered_map<std::string_view, std::size_t> index;
    // Up to 8 members are searched by a plain scan and the index stays empty; from 9 on the index
    // is used. The lookup and the insertion below must keep the same limit, or the lookup would
    // miss keys that were never entered.
    if (n.members.size() > 8) index.reserve(n.members.size());
    for (auto& m : n.members) {
      Json v = convert(m.value, duplicate, refuse_duplicates);
      if (duplicate) return out;
      std::size_t found = obj.size();
      if (n.members.size() > 8) {
        auto it = index.find(m.key);
        if (it != index.end()) found = it->second;
      } else {
        for (std::size_t i = 0; i < obj.size(); ++i) {
          if (obj[i].first == m.key) {
            found = i;
            break;
          }
        }
      }
      if (found < obj.size()) {
        if (refuse_duplicates) {
          duplicate = true;
          return out;
        }
        // The last value wins, but the key keeps its first place: {"a":1,"b":2,"a":3} becomes
        // {"a":3,"b":2}.
        obj[found].second = std::move(v);
      } else {
        if constexpr (std::is_const_v<Node>) obj.emplace_back(m.key, std::move(v));
        else obj.emplace_back(std::move(m.key), std::move(v));
        // The view is taken from the stored key, since m.key may have been moved from by now.
        if (n.members.size() > 8) index.emplace(obj.back().first, obj.size() - 1);
      }
    }
    return out;
  }
  return leaf_to_json(n);
}

}  // namespace

// Moves `p` past one number of the JSON grammar. What follows is left to the caller: of "01" just
// the "0" is taken, and the "1" is then refused as a stray character. On failure `p` stays where
// the scan stopped. `integer` tells how the number is written, not its value: "1e2" gives false.
bool scan_json_number(const char*& p, const char* end, bool& integer) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p != end && *p == '-') ++p;
  if (p == end || !digit(*p)) return false;
  if (*p == '0') ++p;
  else
    while (p != end && digit(*p)) ++p;
  integer = true;
  if (p != end && *p == '.') {
    integer = false;
    ++p;
    if (p == end || !digit(*p)) return false;
    while (p != end && digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return false;
    while (p != end && digit(*p)) ++p;
  }
  return true;
}

const char* next_special_byte(const char* p, const char* end) {
#if defined(__SSE2__)
  // 0x7F is not special here: as a signed byte it is 127, not below 0x20, and the byte loop below
  // lets it pass as well.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The signed compare catches both the control bytes and those above 0x7F.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: a quote at
    // offset 5 with nothing before it gives p + 5.
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // Takes the last bytes, fewer than 16, or the whole range where SSE2 is not there.
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

// -1 cannot be mistaken for a result, as the characters returned are all ASCII. 'u' gives -1 too,
// because its four digits are read by the string parser.
int short_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992. A node that is no
// number gives 0, which a caller can tell from a real 0 just by the kind.
double JsonNode::as_double() const {
  switch (kind) {
    case Kind::Int: return static_cast<double>(int_value);
    case Kind::Uint: return static_cast<double>(uint_value);
    case Kind::Float: return float_value;
    default: return 0;
  }
}

namespace {

// The library's text for a fault, from its reader run without building anything; empty when it
// takes the text (it stops at a NUL byte, which this reader refuses). Only the words come from
// there: what is accepted is this reader's alone.
struct LibraryFault {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  // The callbacks for values answer true to keep the library reading; it stops at the first fault,
  // whose text parse_error keeps.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    text = ex.what();
    return false;
  }
  std::string text;
};

std::string library_fault_text(std::string_view text) {
  LibraryFault fault;
  try {
    // The final `true` makes the library refuse anything after the value, so trailing characters
    // get their wording too.
    Json::sax_parse(text.begin(), text.end(), &fault, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return e.what();
  }
  return fault.text;
}

// The one reader of JSON text, for text already known to be valid UTF-8. Strings are copied
// once from the text; a NUL byte is no JSON anywhere; nesting is capped.
class Parser {
 public:
  using Each = ElementWithText;

  // `text` and `each` are borrowed and must outlive the parser. A null `each` means one value of
  // any kind is read into `root`; otherwise the text must be an array.
  Parser(std::string_view text, std::size_t max_depth, const Each* each)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), each_(each) {}

  // The fault's text when the text is refused.
  Result<void> parse(JsonNode& root) {
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;  // a byte order mark
    skip_space();
    // A value that is no array is still parsed so that the error can name it: `12` gives "expected
    // an array, found an integer". An object is named by its brace alone. If the value is itself
    // malformed, control falls through to the fault wording below.
    if (each_ && (p_ == end_ || *p_ != '[')) {
      if (p_ != end_ && *p_ == '{') return fail("expected an array, found an object");
      if (value(root, 0)) return fail("expected an array, found " + describe(root));
    } else if (each_ ? elements() : value(root, 0)) {
      skip_space();
      // Nothing but whitespace may follow the value: with `1 2` the cursor stops at the 2 and the
      // text is refused.
      if (p_ == end_) return {};
    }
    // This comes before the library's rerun, which knows neither the depth cap nor what the
    // callback answered.
    if (fault_) return std::unexpected(*fault_);
    std::string text = library_fault_text(text_);
    if (text.empty()) text = "invalid JSON at byte " + std::to_string(p_ - text_.data());
    return fail(std::move(text));
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // After an opening bracket: `element()` for each element, up to the closing bracket.
  template <class Element>
  bool sequence(char close, Element&& element) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      skip_space();
      if (p_ == end_) return false;
      // After a comma another element must come: in `[1,]` the loop goes back to element(), which
      // finds ']' where a value should start and fails.
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  // The top-level array of parse_array_elements, each element handed over when complete.
  bool elements() {
    // The view given along covers the element's own bytes without the spaces around it: in `[1,
    // {"a":2} ]` the second is `{"a":2}`. Elements are handed over before the rest of the text has
    // been read, so the callback may have taken several when a later fault refuses the whole.
    return sequence(']', [&] {
      JsonNode item;
      const char* first = p_;
      // Depth 1, as the enclosing array counts as one open level.
      if (!value(item, 1)) return false;
      auto r = (*each_)(std::move(item), std::string_view(first, static_cast<std::size_t>(p_ - first)));
      // Keeping the callback's error makes it the result of parse; returning false ends the
      // reading at this element.
      if (!r) fault_ = r.error();
      return r.has_value();
    });
  }

  // `depth`: containers already open around this value.
  bool value(JsonNode& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        out.kind = JsonNode::Kind::String;
        return string(out.text);
      case 't':
        out.kind = JsonNode::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonNode::Kind::Bool;
        return literal("false");
      case 'n': return literal("null");
      // Any other character ends up here, a stray bracket or comma included, and is refused for
      // not starting a number.
      default: return number(out);
    }
  }

  // Asked just for containers, before they are opened. With a cap of 2, `[[1]]` asks at depths 0
  // and 1 and passes; the innermost array of `[[[1]]]` asks at depth 2 and is refused.
  bool too_deep(std::size_t depth) {
    if (depth < max_depth_) return false;
    fault_ = Error{"JSON nested deeper than " + std::to_string(max_depth_) + " levels"};
    return true;
  }

  bool array(JsonNode& out, std::size_t depth) {
    if (too_deep(depth)) return false;
    out.kind = JsonNode::Kind::Array;
    return sequence(']', [&] {
      // The element is parsed in its place in the vector. The reference stays good meanwhile,
      // since the nested call adds to the element's own children and not to this list. The member
      // in object() relies on the same.
      out.items.emplace_back();
      return value(out.items.back(), depth + 1);
    });
  }

  bool object(JsonNode& out, std::size_t depth) {
    if (too_deep(depth)) return false;
    out.kind = JsonNode::Kind::Object;
    return sequence('}', [&] {
      if (p_ == end_ || *p_ != '"') return false;
      // Repeated keys are all kept here, in the order of the text; convert decides about them.
      out.members.emplace_back();
      JsonMember& m = out.members.back();
      if (!string(m.key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      return value(m.value, depth + 1);
    });
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Needs exactly four digits in either case, and moves the cursor only when all four are good.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Splits the code point into groups of six bits behind a lead byte: U+00E9 becomes C3 A9, U+20AC
  // becomes E2 82 AC. The caller has ruled out lone surrogates, which would make invalid UTF-8 in
  // the three-byte branch.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote. The text is valid UTF-8, so only quotes, escapes and control
  // characters need a look.
  bool string(std::string& out) {
    ++p_;
    // `run` marks the first byte not yet copied. A plain stretch is appended in one piece when a
    // quote or a backslash ends it, and `run` must be set anew after each escape, or the escape's
    // own characters would be copied as text.
    const char* run = p_;
    for (;;) {
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      out.append(run, p_);
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      char c = *p_++;
      if (int e = short_escape(c); e >= 0) {
        out += static_cast<char>(e);
        run = p_;
        continue;
      }
      switch (c) {
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate with no high one before it names no character; a high one must be
          // followed at once by an escaped low one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }


  // Integers that fit 64 bits are exact (negative ones signed, the rest unsigned); anything
  // else is a double, as the library reads it, and keeps its text.
  bool number(JsonNode& out) {
    // There is a character to look at: value() has already checked for the end of the text.
    const char* start = p_;
    bool negative = *p_ == '-';
    bool integer = true;
    if (!scan_json_number(p_, end_, integer)) return false;
    std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integer) {
      std::string_view digits = negative ? token.substr(1) : token;
      std::uint64_t magnitude = 0;
      // The largest 64-bit value has 20 digits, and the scan allows no leading zeros, so anything
      // longer cannot fit.
      bool fits = digits.size() <= 20;
      for (char c : digits) {
        if (!fits) break;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a 5 still fits and gives the largest value; for a 6 the bound is one lower and the
        // number goes on to be a double.
        if (magnitude > (UINT64_MAX - d) / 10) fits = false;
        else magnitude = magnitude * 10 + d;
      }
      if (fits && !negative) {
        out.kind = JsonNode::Kind::Uint;
        out.uint_value = magnitude;
        return true;
      }
      // The negative side reaches one further than the positive, to 2^63. That magnitude has no
      // positive signed form to negate, so INT64_MIN is written outright. One more,
      // -9223372036854775809, becomes a double.
      if (fits && negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = JsonNode::Kind::Int;  // "-0" too: a signed 0, which keeps its text
        if (magnitude == 0) out.text = token;
        out.int_value = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                            ? INT64_MIN
                            : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    // Correctly rounded whatever the program's locale. A number too small for a double reads as
    // 0 (strtod's answer); one too large is refused.
    double v = 0;
    auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // The same code comes back for too large and too small, so strtod is asked which it is: 1e999
    // gives infinity and is refused, 1e-400 gives 0 and is kept.
    if (ec == std::errc::result_out_of_range) {
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
      // The token is a view into the text with no NUL behind it, so strtod gets a copy that ends
      // where the number does.
      v = ::strtod_l(std::string(token).c_str(), nullptr, c_locale);
      if (!std::isfinite(v)) return false;
    } else if (ec != std::errc() || rest != token.data() + token.size()) {
      return false;
    }
    out.kind = JsonNode::Kind::Float;
    out.float_value = v;
    out.text = token;
    return true;
  }

  // Kept from the very start, byte order mark included, for the library's second reading and for
  // the byte offset in errors.
  std::string_view text_;
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  const Each* each_;
  std::optional<Error> fault_;  // a fault with words of its own: nesting, or an error of `each`
};

}  // namespace

Result<JsonNode> parse_tree(std::string_view text, ParseOptions options) {
  if (!is_valid_utf8(text)) return fail("text is not valid UTF-8");
  JsonNode root;
  auto parsed = Parser(text, options.max_depth, nullptr).parse(root);
  if (!parsed) return std::unexpected(parsed.error());
  return root;
}

Result<void> parse_array_element_texts(std::string_view text, const ElementWithText& each, ParseOptions options) {
  if (!is_valid_utf8(text)) return fail("text is not valid UTF-8");
  // Needed by parse just to name a value that turns out not to be an array; the elements go to
  // `each`.
  JsonNode unused;
  return Parser(text, options.max_depth, &each).parse(unused);
}

Result<void> parse_array_elements(std::string_view text, const std::function<Result<void>(JsonNode&&)>& each,
                                  ParseOptions options) {
  return parse_array_element_texts(
      text, [&](JsonNode&& node, std::string_view) { return each(std::move(node)); }, options);
}

Json to_json(const JsonNode& node) {
  bool duplicate = false;
  return convert(node, duplicate, false);
}

// Inside, `node` is an lvalue that is not const, so convert moves the strings and keys out; the
// caller's tree keeps its shape but should not be read for its texts again.
Json to_json(JsonNode&& node) {
  bool duplicate = false;
  return convert(node, duplicate, false);
}

Result<Json> parse_json_last_wins(std::string_view text, ParseOptions options) {
  auto tree = parse_tree(text, options);
  if (!tree) return std::unexpected(tree.error());
  return to_json(*tree);
}

Result<Json> parse_json_unique_keys(std::string_view text, ParseOptions options) {
  auto tree = parse_tree(text, options);
  if (!tree) return std::unexpected(tree.error());
  bool duplicate = false;
  Json out = convert(*tree, duplicate, true);
  if (duplicate) return fail("duplicate key in object");
  return out;
}

// The kind follows how a number was read, so `1e2` is "a number" and not "an integer", as is an
// integer too large for 64 bits.
std::string describe(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return "a boolean";
    case JsonNode::Kind::Int:
    case JsonNode::Kind::Uint: return "an integer";
    case JsonNode::Kind::Float: return "a number";
    case JsonNode::Kind::String: return "a string";
    case JsonNode::Kind::Array: return "an array";
    case JsonNode::Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace marlevon::core

namespace marlevon::core {
namespace {

// Below 1e16 a whole number has at most 16 digits, which fits the buffer with sign and ".0".
// Fractions and larger values take the library's form.
std::string float_text(double v) {
  // Whole numbers keep a decimal point ("3000.0"), as the readers of the interface print them.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  return dump_compact(Json(v));
}

// A string in double quotes with the escapes of a debug print.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of a multi-byte character count as 0x80 and above and pass
  // unchanged; as negative chars they would be taken for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// Scalars are shown with their value, while arrays and objects give just their kind, so the
// message does not grow with their contents.
std::string unexpected_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// A value of 3.0 where "a string" is expected reads: invalid type: floating point `3.0`, expected
// a string.
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected_value(value) + ", expected " + std::string(expected);
}

}  // namespace marlevon::core
