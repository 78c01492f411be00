#pragma once
// Ordered JSON values (key order is kept) and the two ways the program writes them.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace marlevon::core {

using Json = nlohmann::ordered_json;

// The wire form: compact, invalid UTF-8 replaced.
inline std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The file form: two-space indentation, no final newline.
inline std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// One nesting rule from intake to file. Every intake of a value that may be stored (request
// bodies, agent output lines, a tool's arguments text) refuses nesting deeper than
// kMaxIntakeDepth; data files are read up to kMaxFileDepth. A stored value sits a few levels
// deeper in its file than in the text it came in (a tool input: list, record, events, event,
// data), so whatever was accepted reads back. The writers and copies recurse once per level at
// a few hundred bytes of stack each: this stays far below any thread's stack.
inline constexpr std::size_t kMaxIntakeDepth = 256;
inline constexpr std::size_t kStoredDepthMargin = 8;
inline constexpr std::size_t kMaxFileDepth = kMaxIntakeDepth + kStoredDepthMargin;

// True when the text's brackets nest deeper than `max_depth` (strings skipped). Writing such a
// value back out recurses once per level, so agent output that deep is not parsed.
inline bool nested_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace marlevon::core
