#pragma once
// Where the agent tools are, which agents are enabled, which one is the default, and how a run
// starts (program, arguments, environment, output parser). Nothing is cached: every call reads
// PATH, HOME and the file system anew.
#include <array>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "server/runs/parsers.hpp"
#include "server/runs/run_types.hpp"
#include "server/store/settings.hpp"

namespace marlevon::net {
class Router;  // net/router.hpp: only the route group below needs it, and it brings Asio
}

namespace marlevon::server {

struct ProviderInfo {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<ProviderInfo, 4> kProviders = {{
    {"claude", "Claude Code"},
    {"codex", "Codex"},
    {"gemini", "Gemini CLI"},
    {"opencode", "OpenCode"},
}};

// How to start one run.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  std::optional<LineParser> parser;  // none: the Agent Client Protocol
  bool prompt_on_stdin = false;
};

// PATH entries as given (empty ones and repeats kept), then the fixed extra folders not yet
// present: /opt/homebrew/bin, /usr/local/bin, and ~/.local/bin, ~/.bun/bin, ~/.npm-global/bin,
// ~/.cargo/bin (left out when HOME is unset or empty).
std::vector<std::filesystem::path> search_path();
// The folders joined with ":"; the empty text when a folder name holds ":".
std::string joined_search_path(const std::vector<std::filesystem::path>& folders);

// A regular file (links followed) with an execute bit; false on any error.
bool is_executable(const std::filesystem::path& path);
std::optional<std::filesystem::path> which(std::string_view name);
std::optional<std::string> custom_path(const Settings& settings, std::string_view id);
std::optional<std::filesystem::path> locate(const Settings& settings, std::string_view id);
std::optional<std::filesystem::path> codex_acp(const Settings& settings);
std::optional<std::filesystem::path> locate_provider(const Settings& settings, std::string_view id);
bool is_provider_enabled(const Settings& settings, std::string_view id);
std::string default_provider_name(const Settings& settings, std::string_view preferred);

// The first of: `defaultAgent` (when a known id), `preferred`, the catalogue ids, for which
// `passes(id)` holds and the id is known; otherwise `defaultAgent` when known, else `preferred`.
template <class Passes>
std::string pick_default(const Settings& settings, std::string_view preferred, Passes passes) {
  std::vector<std::string> candidates;
  if (auto d = settings.preferred_agent()) candidates.push_back(*d);
  candidates.emplace_back(preferred);
  for (auto& p : kProviders) candidates.emplace_back(p.id);
  for (auto& c : candidates)
    if (is_known_agent(c) && passes(c)) return c;
  if (auto d = settings.preferred_agent()) return *d;
  return std::string(preferred);
}

// The launch of a run, or the message to report ("Unknown provider …", "… CLI not found. …").
core::Result<Launch> launch(const Settings& settings, const RunRequest& request,
                            const std::filesystem::path& root,
                            const std::optional<std::filesystem::path>& screenshots);

// ---- agent availability (GET /providers) ---------------------------------------------------

struct ProviderStatus {
  std::string name;
  std::string label;
  bool available = false;
  bool enabled = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> custom_path;
  bool is_default = false;
};
// All eight keys, in order, null for an absent text.
core::Json to_json(const ProviderStatus& status);

// The first version-like token of a probe's output ("tool 2.1.0 (build 7)" gives "2.1.0").
std::optional<std::string> semver(std::string_view text);

// The four agents with their versions (probed at the same time, 3 s each) and the default marked.
// Probes read /dev/null, run in their own process group and are killed whole at the limit;
// callers asking at the same time share one round of probes.
std::vector<ProviderStatus> detect_providers(const Settings& settings, std::string_view preferred);

struct AppState;
// GET /providers: the available and enabled agents.
net::Router providers_router(const std::shared_ptr<AppState>& state);

}  // namespace marlevon::server
