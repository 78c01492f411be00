/*
 * Parses with the agent nesting limit and turns a refusal into a discarded value, which callers
 * must test for.
 */
#include "server/line_json.hpp"

#include "core/json_read.hpp"
#include "server/run_types.hpp"

namespace marlevon::server {

core::Json read_line_json(std::string_view text) {
  auto value = core::parse_json_last_wins(text, core::ParseOptions{static_cast<std::size_t>(kMaxAgentJsonDepth)});
  if (!value) return core::Json(core::Json::value_t::discarded);
  return std::move(*value);
}

}  // namespace marlevon::server
