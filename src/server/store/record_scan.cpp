#include "server/store/record_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace marlevon::server {
namespace {

// The keys of one object so far, to refuse one given twice: the first few are compared in place
// (most objects have no more, and then nothing is allocated), the rest go to a hash set.
class KeySet {
 public:
  bool insert(std::string_view name) {
    if (count_ < kInline) {
      for (std::size_t i = 0; i < count_; ++i)
        if (first_[i] == name) return false;
      first_[count_++] = name;
      if (count_ == kInline) many_.insert(first_.begin(), first_.end());
      return true;
    }
    return many_.insert(name).second;
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<std::string_view, kInline> first_;
  std::size_t count_ = 0;
  std::unordered_set<std::string_view> many_;
};

// Which fields the writer always writes: those of a type that is not optional.
template <class R>
constexpr std::array<bool, kFieldCount<R>> always_written() {
  std::array<bool, kFieldCount<R>> out{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
    out[i++] = !kIsOptional<M>;
  });
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : start_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // A whole file: each record's place, and with `records` the record itself.
  std::optional<std::vector<RecordSpan>> file(std::vector<Annotation>* records = nullptr) {
    std::vector<RecordSpan> out;
    if (!at('[')) return std::nullopt;
    bool ok = items(0, 0, ']', [&] {
      RecordSpan span;
      span.begin = static_cast<std::size_t>(p_ - start_);
      events_ = {};
      if (!annotation(span.id, records ? &records->emplace_back() : nullptr)) return false;
      span.end = static_cast<std::size_t>(p_ - start_);
      span.events_begin = events_.first;
      span.events_end = events_.second;
      out.push_back(span);
      return true;
    });
    if (!ok || p_ != end_) return std::nullopt;
    return out;
  }

 private:
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // A line break and `indent` spaces.
  bool line(unsigned indent) {
    if (static_cast<std::size_t>(end_ - p_) < indent + 1u || *p_ != '\n') return false;
    for (unsigned i = 1; i <= indent; ++i)
      if (p_[i] != ' ') return false;
    p_ += indent + 1;
    return true;
  }

  // At an opening bracket of a container at `depth` whose first line is indented `indent`: each
  // element on its own line two spaces further in, then the closing bracket back at `indent`;
  // an empty container is the two brackets.
  template <class Element>
  bool items(unsigned indent, std::size_t depth, char close, Element&& element) {
    if (depth >= core::kMaxFileDepth) return false;
    ++p_;
    if (at(close)) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!line(indent + 2) || !element()) return false;
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!line(indent) || !at(close)) return false;
      ++p_;
      return true;
    }
  }

  // A string as the writer gives it, decoded into `out` when given.
  bool string_into(std::string* out) {
    std::string_view content;
    if (!string(&content)) return false;
    if (out) decode(content, *out);
    return true;
  }

  // The text between the quotes of a string in the writer's form, unescaped.
  static void decode(std::string_view content, std::string& out) {
    std::size_t slash = content.find('\\');
    if (slash == std::string_view::npos) {
      out.assign(content);
      return;
    }
    out.clear();
    out.reserve(content.size());
    std::size_t from = 0;
    while (slash != std::string_view::npos) {
      out.append(content.substr(from, slash - from));
      char c = content[slash + 1];
      std::size_t next = slash + 2;
      if (c == 'u') {
        auto hex = [](char h) { return h <= '9' ? h - '0' : h - 'a' + 10; };
        out += static_cast<char>(hex(content[slash + 4]) * 16 + hex(content[slash + 5]));
        next = slash + 6;
      } else {
        out += static_cast<char>(core::short_escape(c));
      }
      from = next;
      slash = content.find('\\', from);
    }
    out.append(content.substr(from));
  }

  // A string as the writer gives it: valid UTF-8, only the escapes it writes. `content` is the
  // text between the quotes.
  bool string(std::string_view* content = nullptr) {
    if (!at('"')) return false;
    const char* first = ++p_;
    for (;;) {
      p_ = core::next_special_byte(p_, end_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (content) *content = std::string_view(first, static_cast<std::size_t>(p_ - first));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Multi-byte sequences are made of such bytes alone: check the whole run at once.
        const char* run = p_;
        while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80) ++p_;
        if (!core::is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) return false;
        continue;
      }
      if (!escape()) return false;
    }
  }

  // At a backslash: one of the escapes the writer uses.
  bool escape() {
    if (end_ - p_ < 2) return false;
    char c = p_[1];
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      p_ += 2;
      return true;
    }
    // \u00XX, lower-case, for the control characters without a short escape.
    if (c != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
    char d = p_[5];
    unsigned low;
    if (d >= '0' && d <= '9') low = static_cast<unsigned>(d - '0');
    else if (d >= 'a' && d <= 'f') low = static_cast<unsigned>(d - 'a' + 10);
    else return false;
    unsigned code = (p_[4] == '1' ? 16u : 0u) + low;
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    p_ += 6;
    return true;
  }

  // A number token by the JSON grammar; `integer` tells whether it has no fraction or exponent.
  bool number_token(std::string_view& token, bool& integer) {
    const char* start = p_;
    if (!core::scan_json_number(p_, end_, integer)) return false;
    token = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // A double as the writer writes it.
  static bool written_double(std::string_view token, double* out = nullptr) {
    double v = 0;
    auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || rest != token.data() + token.size()) return false;
    std::string again;
    core::JsonWriter(again).number(v);
    if (out) *out = v;
    return again == token;
  }

  // A number of a free value: integers that fit 64 bits are written back digit for digit (but
  // "-0" reads as 0), the others as the double they read as.
  bool any_number(core::Json* out) {
    std::string_view token;
    bool integer = false;
    if (!number_token(token, integer)) return false;
    if (!integer) {
      double v = 0;
      if (!written_double(token, &v)) return false;
      if (out) *out = v;
      return true;
    }
    bool negative = token[0] == '-';
    std::string_view digits = negative ? token.substr(1) : token;
    if (negative && digits == "0") return false;
    std::uint64_t magnitude = 0;
    auto [rest, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || rest != digits.data() + digits.size()) return false;
    if (negative && magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    if (out) {
      if (!negative) *out = magnitude;
      else *out = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                         : -static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  // A free value, built into `out` when given.
  bool any(unsigned indent, std::size_t depth, core::Json* out = nullptr) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return any_object(indent, depth, out);
      case '[': {
        core::Json::array_t* list = out ? &(*out = core::Json::array()).get_ref<core::Json::array_t&>() : nullptr;
        return items(indent, depth, ']', [&] {
          return any(indent + 2, depth + 1, list ? &list->emplace_back() : nullptr);
        });
      }
      case '"': {
        if (!out) return string();
        std::string text;
        if (!string_into(&text)) return false;
        *out = std::move(text);
        return true;
      }
      case 't':
        if (out) *out = true;
        return literal("true");
      case 'f':
        if (out) *out = false;
        return literal("false");
      case 'n':
        if (out) *out = nullptr;
        return literal("null");
      default: return any_number(out);
    }
  }

  // An object's key and the ": " after it.
  bool key(std::string_view& name) { return string(&name) && literal(": "); }

  // A free object: keys once each (reading keeps one of a repeated key).
  bool any_object(unsigned indent, std::size_t depth, core::Json* out = nullptr) {
    KeySet keys;
    core::Json::object_t::Container* members = nullptr;
    if (out) {
      *out = core::Json::object();
      members = &static_cast<core::Json::object_t::Container&>(out->get_ref<core::Json::object_t&>());
    }
    return items(indent, depth, '}', [&] {
      std::string_view name;
      if (!key(name)) return false;
      if (!keys.insert(name)) return false;
      if (!members) return any(indent + 2, depth + 1);
      std::string k;
      decode(name, k);
      auto& member = members->emplace_back(std::move(k), core::Json());
      return any(indent + 2, depth + 1, &member.second);
    });
  }

  // With `out`, each part read is also decoded into it; without, the text is only checked.

  bool strings(unsigned indent, std::size_t depth, std::vector<std::string>* out) {
    if (!at('[')) return false;
    return items(indent, depth, ']', [&] {
      if (!out) return string();
      return string_into(&out->emplace_back());
    });
  }

  template <class T>
  bool list_of(unsigned indent, std::size_t depth, std::optional<std::vector<T>>* out) {
    if (!at('[')) return false;
    std::vector<T>* list = out ? &out->emplace() : nullptr;
    return items(indent, depth, ']', [&] { return record_of(indent + 2, depth + 1, list ? &list->emplace_back() : nullptr); });
  }

  // A name of the enumeration E, into `out` when given.
  template <class E>
  bool enum_into(E* out) {
    std::string_view name;
    if (!string(&name)) return false;
    auto value = parse_name(name, static_cast<const E*>(nullptr));  // names hold no escapes
    if (!value) return false;
    if (out) *out = *value;
    return true;
  }

  // One member's value as the writer writes it for the member's type, into `out` when given.
  template <class T>
  bool value_into(unsigned indent, std::size_t depth, T* out) {
    if constexpr (std::is_same_v<T, std::string>) {
      return string_into(out);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return string_into(out ? &out->emplace() : nullptr);
    } else if constexpr (std::is_enum_v<T>) {
      return enum_into(out);
    } else if constexpr (std::is_same_v<T, std::optional<Role>>) {
      return enum_into(out ? &out->emplace() : nullptr);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
      std::string_view token;
      bool integer = false;
      return number_token(token, integer) && written_double(token, out ? &out->emplace() : nullptr);
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
      bool v = at('t');
      if (!literal(v ? "true" : "false")) return false;
      if (out) *out = v;
      return true;
    } else if constexpr (std::is_same_v<T, core::Json>) {
      return any(indent, depth, out);
    } else if constexpr (std::is_same_v<T, std::optional<core::Json>>) {
      return at('{') && any(indent, depth, out ? &out->emplace() : nullptr);
    } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
      return strings(indent, depth, out ? &out->emplace() : nullptr);
    } else if constexpr (std::is_same_v<T, std::optional<std::vector<StoredEvent>>>) {
      const char* value = p_;
      if (skip_events_) {
        // Left as it stands: the scan of the whole file has checked it.
        if (value != start_ + skip_events_->first) return false;
        p_ = start_ + skip_events_->second;
        if (out) out->emplace();
      } else if (!list_of(indent, depth, out)) {
        return false;
      }
      events_ = {static_cast<std::size_t>(value - start_), static_cast<std::size_t>(p_ - start_)};
      return true;
    } else {
      return list_of(indent, depth, out);
    }
  }

  // A record: its fields in the writer's order, those it always writes present; an annotation
  // then keys of none of its fields, once each, with any values.
  template <class T>
  bool record_of(unsigned indent, std::size_t depth, T* out, std::string_view* id = nullptr) {
    static constexpr auto keys = keys_of<T>();
    static constexpr auto always = always_written<T>();
    constexpr std::size_t count = keys.size();
    constexpr bool extra = std::is_same_v<T, Annotation>;
    std::size_t next = 0;  // the first field that may still come
    KeySet extra_keys;
    if (!at('{')) return false;
    bool ok = items(indent, depth, '}', [&] {
      std::string_view name;
      if (!key(name)) return false;
      if (next <= count) {
        std::size_t i = next;
        while (i < count && keys[i] != name && !always[i]) ++i;
        if (i < count && keys[i] == name) {
          const char* value = p_;
          bool read = visit_field<T>(i, [&](const auto& f) {
            return value_into(indent + 2, depth + 1, out ? &(out->*(f.member)) : nullptr);
          });
          if (!read) return false;
          if (i == 0 && id) *id = std::string_view(value + 1, static_cast<std::size_t>(p_ - value - 2));
          next = i + 1;
          return true;
        }
        // Only after the last field, and never one of the fields' own names.
        if (!extra || next != count) return false;
      }
      if constexpr (extra) {
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) return false;
        if (!extra_keys.insert(name)) return false;
        next = count + 1;
        if (!out) return any(indent + 2, depth + 1);
        core::Json value;
        if (!any(indent + 2, depth + 1, &value)) return false;
        std::string k;
        decode(name, k);
        static_cast<core::Json::object_t::Container&>(out->extra.template get_ref<core::Json::object_t&>())
            .emplace_back(std::move(k), std::move(value));
        return true;
      } else {
        return false;
      }
    });
    if (!ok) return false;
    // Every field written always must have come.
    for (std::size_t i = next; i < count; ++i)
      if (always[i]) return false;
    return true;
  }

 public:
  bool annotation(std::string_view& id, Annotation* out = nullptr) { return record_of(2, 1, out, &id); }

  // One record of such a file, from its opening brace to its closing one; with `skip_events`
  // (offsets in the record), its `events` value is passed over unread.
  std::optional<Annotation> read_record(std::optional<std::pair<std::size_t, std::size_t>> skip_events = {}) {
    skip_events_ = skip_events;
    Annotation a;
    std::string_view id;
    if (!annotation(id, &a) || p_ != end_) return std::nullopt;
    return a;
  }

 private:
  const char* start_;
  const char* p_;
  const char* end_;
  std::pair<std::size_t, std::size_t> events_;  // of the record scanned last, from start_
  std::optional<std::pair<std::size_t, std::size_t>> skip_events_;
};

}  // namespace

std::optional<std::vector<RecordSpan>> scan_annotation_records(std::string_view text) {
  return Scanner(text).file();
}

std::optional<std::vector<Annotation>> read_written_annotations(std::string_view text) {
  std::vector<Annotation> records;
  if (!Scanner(text).file(&records)) return std::nullopt;
  return records;
}

std::optional<Annotation> read_written_annotation(std::string_view record) { return Scanner(record).read_record(); }

std::optional<Annotation> read_written_annotation_without_events(std::string_view file, const RecordSpan& span) {
  std::string_view record = file.substr(span.begin, span.end - span.begin);
  if (span.events_end == 0) return Scanner(record).read_record();
  return Scanner(record).read_record(std::pair(span.events_begin - span.begin, span.events_end - span.begin));
}

std::string written_string(std::string_view value) {
  std::string out;
  core::JsonWriter(out).string(value);
  return out.substr(1, out.size() - 2);
}

}  // namespace marlevon::server
