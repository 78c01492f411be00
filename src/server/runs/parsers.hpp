#pragma once
// Line parsers for agents that print one JSON object per output line: they pick out the agent's
// text, its tool calls and its session id. Stateless, never fail, any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "server/runs/run_types.hpp"

namespace marlevon::server {

using LineParser = std::vector<AgentEvent> (*)(const core::Json& line);

// Claude Code `stream-json` lines.
std::vector<AgentEvent> parse_claude(const core::Json& line);
// Codex `exec --json` lines, older and current shapes.
std::vector<AgentEvent> parse_codex(const core::Json& line);

// A member as text: none when missing, null or an empty string (or `value` is not an object);
// a non-empty string as is; any other value as its compact JSON text.
std::optional<std::string> str_of(const core::Json& value, std::string_view member);

}  // namespace marlevon::server
