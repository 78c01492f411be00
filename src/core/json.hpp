#pragma once
// Ordered JSON values (key order is kept), the two forms the program writes them in, and the
// nesting rule.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace marlevon::core {

using Json = nlohmann::ordered_json;

// The wire form: compact; invalid UTF-8 replaced by U+FFFD (json_write.cpp).
std::string dump_compact(const Json& j);

// The file form: two-space indentation, no final newline.
std::string dump_pretty(const Json& j);

// One nesting rule from intake to file. Every intake of a value that may be stored (request
// bodies, agent output lines, a tool's arguments text) refuses nesting deeper than
// kMaxIntakeDepth; data files are read up to kMaxFileDepth. A stored value sits a few levels
// deeper in its file than in the text it came in (a tool input: list, record, events, event,
// data), so whatever was accepted reads back. The writers and copies recurse once per level at
// a few hundred bytes of stack each: this stays far below any thread's stack.
inline constexpr std::size_t kMaxIntakeDepth = 256;
inline constexpr std::size_t kStoredDepthMargin = 8;
inline constexpr std::size_t kMaxFileDepth = kMaxIntakeDepth + kStoredDepthMargin;

}  // namespace marlevon::core
