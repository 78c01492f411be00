#pragma once
// Strict JSON reading. Text is parsed into a tree that keeps every member of an object in document
// order, repeated keys included, so a record reader can refuse a known key given twice, tell an
// absent key from `null`, and tell an integer from a number with a fraction or exponent.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace marlevon::core {

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int (negative integers, and "-0")
  std::uint64_t uint_value = 0;  // Kind::Uint (non-negative integers)
  double float_value = 0;        // Kind::Float (fraction or exponent, or too large for 64 bits)
  std::string text;              // Kind::String; Kind::Float and "-0": the text as written
  std::vector<JsonNode> items;   // Kind::Array
  std::vector<JsonMember> members;  // Kind::Object, document order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_integer() const { return kind == Kind::Int || kind == Kind::Uint; }
  bool is_number() const { return is_integer() || kind == Kind::Float; }
  // Any number as a double.
  double as_double() const;
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

struct ParseOptions {
  std::size_t max_depth = kMaxIntakeDepth;  // nesting of arrays and objects
};

// The one reader of JSON text. Parses one JSON value; surrounding white space and a leading byte
// order mark are allowed, anything else after it fails, and so do invalid UTF-8 and a NUL byte
// anywhere. Linear in the size of the text. The error text says what went wrong (the JSON
// library's words for a syntax fault, where it has some).
Result<JsonNode> parse_tree(std::string_view text, ParseOptions options = {});

// Parses a JSON array like parse_tree, but hands each element to `each` as soon as it is complete
// instead of building the whole tree: a long array costs one element's tree at a time. An error
// from `each` ends the parse with that error; text that is not an array fails with
// "expected an array, found ...".
Result<void> parse_array_elements(std::string_view text, const std::function<Result<void>(JsonNode&&)>& each,
                                  ParseOptions options = {});

// The same, handing each element with its text as it stands in `text` (from its first byte to
// just past its last).
using ElementWithText = std::function<Result<void>(JsonNode&&, std::string_view)>;
Result<void> parse_array_element_texts(std::string_view text, const ElementWithText& each,
                                       ParseOptions options = {});

// JSON's number grammar at `p`: true with `p` just past the number and `integer` telling whether
// it has neither fraction nor exponent; false (with `p` anywhere) when the text is not one.
bool scan_json_number(const char*& p, const char* end, bool& integer);

// The first byte at or after `p` that a JSON string does not hold as plain text: a quote, a
// backslash, a control byte or one above 0x7F (part of a multi-byte sequence); `end` when none.
// Sixteen bytes at a time where it can.
const char* next_special_byte(const char* p, const char* end);

// The character a one-letter escape stands for (`n` for "\n", `"`, `/`, ...), -1 for a letter
// that is none.
int short_escape(char letter);

// Converts a tree into a value; a key given more than once keeps the place of its first
// occurrence and the value of its last. Linear in the size of the tree. The second form moves
// the tree's texts into the value.
Json to_json(const JsonNode& node);
Json to_json(JsonNode&& node);

// Parses text straight into a value with "last value wins" for repeated keys.
Result<Json> parse_json_last_wins(std::string_view text, ParseOptions options = {});

// Parses text into a value, refusing any key given twice in one object.
Result<Json> parse_json_unique_keys(std::string_view text, ParseOptions options = {});

// How a record reader names a value in its errors: "null", "a boolean", "an integer",
// "a number", "a string", "an array", "an object".
std::string describe(const JsonNode& node);

// How a value is named when it has the wrong type or range, in the words commands answer with:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence",
// "map".
std::string unexpected_value(const Json& value);

// "invalid type: {unexpected_value}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// Helper for record readers: walks an object's members and refuses a known key given twice.
// `known` lists the keys the record reads; unknown keys are passed to the callback too, with
// `known_index` = -1, and may repeat.
//   for_each_member(node, "Project", {"id", ...}, [&](int idx, const JsonMember& m) -> Result<void> {...})
// A node that is not const hands its members over as such, so their texts can be moved out.
template <class Node, class F>
  requires std::same_as<std::remove_const_t<Node>, JsonNode>
Result<void> for_each_member(Node& node, std::string_view record, const std::vector<std::string_view>& known,
                             F&& f) {
  if (!node.is_object()) return fail(std::string(record) + ": expected an object, found " + describe(node));
  std::vector<bool> seen(known.size(), false);
  for (auto& m : node.members) {
    int idx = -1;
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i] == m.key) {
        idx = static_cast<int>(i);
        break;
      }
    }
    if (idx >= 0) {
      if (seen[static_cast<std::size_t>(idx)]) return fail(std::string(record) + ": duplicate field `" + m.key + "`");
      seen[static_cast<std::size_t>(idx)] = true;
    }
    auto r = f(idx, m);
    if (!r) return r;
  }
  return {};
}

}  // namespace marlevon::core
