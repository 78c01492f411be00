#pragma once
// Saving the agent settings file `settings.json` from the desktop side: which agents it keeps,
// how a typed program path is normalised, and the merge into the file. The file's record and its
// one reader are server/settings.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "server/store/settings.hpp"

namespace marlevon::lib {

using core::Json;

// The agents the desktop side detects and saves, in catalogue order.
inline constexpr std::array<std::string_view, 3> kAgentIds = {"claude", "codex", "gemini"};
bool is_agent_id(std::string_view id);

// Trimmed; none when blank; "~/" expanded to the home folder.
std::optional<std::string> normalize_custom_path(std::string_view text);

// Only the three agent ids kept (entries and default), custom paths normalised.
server::Settings normalize_agent_settings(const server::Settings& settings);

// Normalises, merges into the file's object (other keys kept in place) and writes it. Answers the
// normalised settings. Errors: the folder creation's text, "Write error: …", "Rename error: …".
core::Result<server::Settings> save_agent_settings(const server::Settings& settings);

// Writes the object pretty-printed through `settings.json.tmp` and a rename.
core::Result<void> write_agent_settings(const Json& object);

}  // namespace marlevon::lib
