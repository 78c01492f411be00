#pragma once
// The project servers' read-only view of the agent settings file `settings.json`. Read fresh on
// every call; any defect in the file gives the default view (nothing preferred, all enabled).
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marlevon::server {

// The agents the servers know, in the order of the default choice.
inline constexpr std::array<std::string_view, 4> kKnownAgents = {"claude", "codex", "gemini", "opencode"};
bool is_known_agent(std::string_view id);

struct AgentPref {
  std::optional<bool> enabled;
  std::optional<std::string> custom_path;
  bool operator==(const AgentPref&) const = default;
};

struct Settings {
  std::optional<std::string> default_agent;
  std::map<std::string, AgentPref> agents;

  // `defaultAgent` when it is exactly one of the known ids.
  std::optional<std::string> preferred_agent() const;
  // Never for an unknown id; for a known one unless its entry's `enabled` is false.
  bool is_enabled(std::string_view id) const;
  // The entry's `customPath`, Unicode-trimmed; none when missing, empty or blank.
  std::optional<std::string> custom_path(std::string_view id) const;

  bool operator==(const Settings&) const = default;
};

// Reads settings text; any defect gives the default view.
Settings parse_settings(std::string_view text);

namespace store {
// `settings.json` in the data folder, read now. Never fails, takes no lock.
Settings read_settings();
}  // namespace store

}  // namespace marlevon::server
