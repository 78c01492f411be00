#pragma once
// The agent settings file `settings.json` in the data folder: the preferred agent and, per agent,
// whether it is enabled and a custom program path. The desktop side writes it
// (lib/agent_settings); both sides read it here, fresh on every call, with one set of rules: a
// key given twice counts with its last value, null counts as absent (except for `agents`), and
// any other value of the wrong type discards the whole file.
#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlevon::server {

// The agents the servers know, in the order of the default choice.
inline constexpr std::array<std::string_view, 4> kKnownAgents = {"claude", "codex", "gemini", "opencode"};
bool is_known_agent(std::string_view id);

struct AgentPref {
  bool enabled = true;
  std::optional<std::string> custom_path;  // as stored
  bool operator==(const AgentPref&) const = default;
};

struct Settings {
  std::optional<std::string> default_agent;  // as stored
  std::map<std::string, AgentPref> agents;   // every id as stored, sorted by id

  // `defaultAgent` when it is exactly one of the known ids.
  std::optional<std::string> preferred_agent() const;
  // Never for an unknown id; for a known one unless its entry's `enabled` is false.
  bool is_enabled(std::string_view id) const;
  // The entry's `customPath`, Unicode-trimmed; none when missing, empty or blank.
  std::optional<std::string> custom_path(std::string_view id) const;

  bool operator==(const Settings&) const = default;
};

// A value of the wrong JSON type met while reading Settings: the value and the name of what was
// expected ("struct AgentSettings", "struct AgentPref", "a map", "a string", "a boolean").
struct SettingsMismatch {
  core::Json value;
  std::string expected;
};

// Reads Settings from a JSON value with the file's rules (absent or null `defaultAgent`: none;
// absent `agents`: empty; absent or null `enabled`: true; absent or null `customPath`: none).
// Reads the file and the desktop's save command alike.
std::expected<Settings, SettingsMismatch> settings_from_json(const core::Json& value);
// {"defaultAgent": ..., "agents": {id: {"enabled": ..., "customPath"?: ...}}}
core::Json to_json(const Settings& settings);

// Reads settings text; any defect gives the default view.
Settings parse_settings(std::string_view text);

namespace store {
// `settings.json`'s top-level object in its key order; an empty object when the file is missing,
// unreadable, not JSON or not an object.
core::Json read_settings_value();
// `settings.json` in the data folder, read now. Never fails, takes no lock.
Settings read_settings();
}  // namespace store

}  // namespace marlevon::server
