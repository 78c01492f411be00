#pragma once
// The one JSON writer: values (dump_compact, dump_pretty) and typed records, written straight to
// text without building values first.
//
//   JsonWriter w(out, JsonWriter::kPretty);
//   w.begin_object(); w.key("id"); w.string(id); w.end_object();
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace marlevon::core {

class JsonWriter {
 public:
  static constexpr int kCompact = -1;
  static constexpr int kPretty = 2;

  // Appends to `out`; `indent` is where the first value starts (pretty form only).
  explicit JsonWriter(std::string& out, int step = kPretty, unsigned indent = 0);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Before each member of an object.
  void key(std::string_view k);
  // Before each element of an array.
  void item();

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void number(double v);
  void number(std::uint64_t v);
  // Any value, at the present depth.
  void value(const Json& v);

  // The length of the text so far.
  std::size_t size() const { return out_.size(); }

 private:
  void separate();
  void close(char bracket);

  std::string& out_;
  int step_;
  unsigned indent_;            // of the members of the innermost open container
  std::vector<bool> empty_;    // per open container: nothing written in it yet
};

// Appends the compact form of JSON text in the pretty form written above, given in pieces: the
// same text without its line breaks, its indentation and the space after each colon (what
// `dump_compact` gives for the value of what `dump_pretty` gave).
void append_compact(std::string& out, std::span<const std::string_view> pretty);

}  // namespace marlevon::core
