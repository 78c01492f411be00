#pragma once
// One line of agent output read as JSON, at the speed a chatty agent needs.
#include <string_view>

#include "core/json.hpp"

namespace marlevon::server {

// The value of `text` exactly as the JSON library's own parser reads it (the same values and
// number types; a key given twice keeps its first place and its last value; a NUL byte after the
// value ends the text; a leading byte order mark is skipped), or a discarded value where the
// library refuses the text. It reads in one pass and builds each string and container once.
// `text` must be well-formed UTF-8; nesting deeper than kMaxAgentJsonDepth is refused.
core::Json read_line_json(std::string_view text);

}  // namespace marlevon::server
