#pragma once
// The agent settings file `settings.json` in the data folder, as the desktop side reads and
// writes it: the default agent and, per agent, whether it is enabled and a custom program path.
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace marlevon::lib {

using core::Json;

// The agents the desktop side detects and saves, in catalogue order.
inline constexpr std::array<std::string_view, 3> kAgentIds = {"claude", "codex", "gemini"};
bool is_agent_id(std::string_view id);

struct AgentPref {
  bool enabled = true;
  std::optional<std::string> custom_path;
  bool operator==(const AgentPref&) const = default;
};

struct AgentSettings {
  std::optional<std::string> default_agent;
  std::map<std::string, AgentPref> agents;  // sorted by id
  bool operator==(const AgentSettings&) const = default;
};

// A value of the wrong JSON type met while reading AgentSettings: the value and the name of what
// was expected ("struct AgentSettings", "struct AgentPref", "a map", "a string", "a boolean").
struct SettingsMismatch {
  Json value;
  std::string expected;
};

// Reads AgentSettings from a JSON value with the file's rules (absent or null `defaultAgent`:
// none; absent `agents`: empty; absent `enabled`: true; absent or null `customPath`: none).
std::expected<AgentSettings, SettingsMismatch> agent_settings_from_json(const Json& value);
// {"defaultAgent": ..., "agents": {id: {"enabled": ..., "customPath"?: ...}}}
Json to_json(const AgentSettings& settings);

// `settings.json` in the data folder; none when the home folder cannot be resolved.
std::optional<std::filesystem::path> agent_settings_file();

// The file's top-level object in its key order; an empty object when missing or broken.
Json read_settings_value();
// The file as AgentSettings; the default when any member read has the wrong type.
AgentSettings read_agent_settings();

// Trimmed; none when blank; "~/" expanded to the home folder.
std::optional<std::string> normalize_custom_path(std::string_view text);

// Only the three agent ids kept (entries and default), custom paths normalised.
AgentSettings normalize_agent_settings(const AgentSettings& settings);

// Normalises, merges into the file's object (other keys kept in place) and writes it. Answers the
// normalised settings. Errors: the folder creation's text, "Write error: …", "Rename error: …".
core::Result<AgentSettings> save_agent_settings(const AgentSettings& settings);

// Writes the object pretty-printed through `settings.json.tmp` and a rename.
core::Result<void> write_agent_settings(const Json& object);

}  // namespace marlevon::lib
