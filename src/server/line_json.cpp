#include "server/line_json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <locale.h>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "server/run_types.hpp"

namespace marlevon::server {

namespace {

using core::Json;

// Members and elements of the containers being read, shared by every nesting level: each
// container is built once, at its end, with its exact size.
struct Scratch {
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;
  // A line with a huge container leaves no huge buffers behind.
  void release_if_large() {
    constexpr std::size_t kKeep = 4096;
    if (members.capacity() > kKeep) std::vector<std::pair<std::string, Json>>().swap(members);
    if (items.capacity() > kKeep) std::vector<Json>().swap(items);
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number text as the library reads it: strtod in the "C" locale, whatever the program's.
double read_double(std::string_view token) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string text(token);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

class Reader {
 public:
  Reader(std::string_view text, Scratch& scratch) : p_(text.data()), end_(text.data() + text.size()), s_(scratch) {}

  bool document(Json& out) {
    if (end_ - p_ >= 3 && p_[0] == '\xEF' && p_[1] == '\xBB' && p_[2] == '\xBF') p_ += 3;
    space();
    if (!value(out, 0)) return false;
    space();
    return p_ == end_ || *p_ == '\0';  // the library stops at a NUL byte
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default: return number(out);
    }
  }

  // The members of an object or the elements of an array, each read by `element`, up to `close`.
  template <class Element>
  bool sequence(char close, const Element& element) {
    ++p_;
    space();
    if (eat(close)) return true;
    for (;;) {
      if (!element()) return false;
      space();
      if (eat(close)) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxAgentJsonDepth) return false;
    const std::size_t base = s_.members.size();
    auto member = [&] {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      space();
      if (!eat(':')) return false;
      space();
      Json item;
      if (!value(item, depth)) return false;
      put(base, std::move(key), std::move(item));
      return true;
    };
    if (!sequence('}', member)) return false;
    out = Json(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(s_.members.size() - base);
    for (std::size_t i = base; i < s_.members.size(); ++i) {
      members.emplace_back(std::move(s_.members[i].first), std::move(s_.members[i].second));
    }
    s_.members.resize(base);
    return true;
  }

  // A key given twice keeps its first place and takes the later value, as the library does.
  void put(std::size_t base, std::string key, Json item) {
    for (std::size_t i = base; i < s_.members.size(); ++i) {
      if (s_.members[i].first == key) {
        s_.members[i].second = std::move(item);
        return;
      }
    }
    s_.members.emplace_back(std::move(key), std::move(item));
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxAgentJsonDepth) return false;
    const std::size_t base = s_.items.size();
    auto element = [&] {
      Json item;
      if (!value(item, depth)) return false;
      s_.items.push_back(std::move(item));
      return true;
    };
    if (!sequence(']', element)) return false;
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(s_.items.size() - base);
    for (std::size_t i = base; i < s_.items.size(); ++i) items.push_back(std::move(s_.items[i]));
    s_.items.resize(base);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // At the opening quote. Runs without escapes are copied whole.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      ++p_;
      if (p_ == end_) return false;
      const char letter = *p_++;
      if (int e = core::short_escape(letter); e >= 0) {
        out.push_back(static_cast<char>(e));
        run = p_;
        continue;
      }
      switch (letter) {
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          core::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      run = p_;
    }
    return false;  // unterminated
  }

  // Integers as the library types them: negative ones signed, others unsigned, and either one
  // that does not fit in 64 bits as a double; a double that overflows is refused.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    bool integer = true;
    if (!core::scan_json_number(p_, end_, integer)) return false;
    if (integer) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      }
    }
    double d = read_double(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  Scratch& s_;
};

}  // namespace

core::Json read_line_json(std::string_view text) {
  thread_local Scratch scratch;
  Json out;
  Reader reader(text, scratch);
  const bool ok = reader.document(out);
  scratch.members.clear();
  scratch.items.clear();
  scratch.release_if_large();
  if (!ok) return Json(Json::value_t::discarded);
  return out;
}

}  // namespace marlevon::server
