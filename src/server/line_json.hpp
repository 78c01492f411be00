#pragma once
// One line of agent output read as JSON.
#include <string_view>

#include "core/json.hpp"

namespace marlevon::server {

// The value of `text` by the one strict reader (a key given twice keeps its first place and its
// last value; a leading byte order mark is skipped), or a discarded value where it refuses the
// text: invalid UTF-8, a NUL byte, nesting deeper than kMaxAgentJsonDepth, anything after the value.
core::Json read_line_json(std::string_view text);

}  // namespace marlevon::server
