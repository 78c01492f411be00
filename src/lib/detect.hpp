#pragma once
// Which coding-agent programs are installed, their versions and where they were found, and the
// check of a program path the user typed for an agent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "lib/agent_settings.hpp"
#include "lib/tools.hpp"

namespace marlevon::lib {

struct AgentCheck {
  std::string id;
  std::string bin;  // what was searched: the custom path when one is saved, else the id
  bool found = false;
  std::optional<std::string> version;
  std::optional<std::string> path;  // display form
  bool operator==(const AgentCheck&) const = default;
};

Json to_json(const AgentCheck& check);
Json to_json(const std::vector<AgentCheck>& checks);

// "Claude Code", "Codex", "Gemini CLI".
std::string_view agent_label(std::string_view id);

// One agent with the given settings and search folders.
AgentCheck check_agent(std::string_view id, const server::Settings& settings, const std::vector<std::string>& dirs,
                       const Platform& platform = default_platform());

// Every catalogue agent, one thread each; a fault in one gives its not-found record.
std::vector<AgentCheck> collect_agents(const Platform& platform = default_platform());

// One catalogue agent, with the login shell's folders and the saved settings.
AgentCheck detect_agent(std::string_view id, const Platform& platform = default_platform());

// Checks a typed program path for an agent: the version it reports, or one of the three messages.
core::Result<std::string> validate_agent_path(std::string_view id, std::string_view path,
                                              const Platform& platform = default_platform());

}  // namespace marlevon::lib
