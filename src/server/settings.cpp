/*
 * Reads the agent settings file into a Settings value and answers questions about it. Text goes
 * through a JSON tree, then through one reader for the top level and one for each agent's entry;
 * an error in either is passed up, and parse_settings turns it into a default Settings. The
 * readers check types only, while the methods of Settings apply the meaning: known ids, defaults
 * for absent values and blank paths.
 */
#include "server/settings.hpp"

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "server/store.hpp"

namespace marlevon::server {

using core::JsonMember;
using core::JsonNode;
using core::Result;

bool is_known_agent(std::string_view id) {
  for (auto k : kKnownAgents)
    if (k == id) return true;
  return false;
}

std::optional<std::string> Settings::preferred_agent() const {
  // An exact, case-sensitive match. The agent's `enabled` value is not looked at, so a disabled
  // agent can be returned.
  if (default_agent && is_known_agent(*default_agent)) return default_agent;
  return std::nullopt;
}

bool Settings::is_enabled(std::string_view id) const {
  if (!is_known_agent(id)) return false;
  auto it = agents.find(std::string(id));
  if (it == agents.end()) return true;
  // An entry that sets only a path leaves `enabled` empty, which counts as enabled.
  return it->second.enabled.value_or(true);
}

std::optional<std::string> Settings::custom_path(std::string_view id) const {
  auto it = agents.find(std::string(id));
  if (it == agents.end() || !it->second.custom_path) return std::nullopt;
  auto t = core::trim(*it->second.custom_path);
  // A path of spaces alone counts as none; otherwise the trimmed text is copied out.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

Result<AgentPref> read_pref(const JsonNode& node) {
  AgentPref p;
  auto r = core::for_each_member(node, "AgentPref", {"enabled", "customPath"},
                                 [&](int idx, const JsonMember& m) -> Result<void> {
                                   // Unknown keys are skipped rather than refused, and null means
                                   // the same as absent: {"enabled": null} leaves the agent
                                   // enabled.
                                   if (idx < 0 || m.value.is_null()) return {};
                                   if (idx == 0) {
                                     if (!m.value.is_bool()) return core::fail("`enabled` must be a boolean");
                                     p.enabled = m.value.boolean;
                                   } else {
                                     if (!m.value.is_string()) return core::fail("`customPath` must be a string");
                                     p.custom_path = m.value.text;
                                   }
                                   return {};
                                 });
  if (!r) return std::unexpected(r.error());
  return p;
}

Result<Settings> read_settings_node(const JsonNode& node) {
  Settings s;
  auto r = core::for_each_member(node, "Settings", {"defaultAgent", "agents"},
                                 [&](int idx, const JsonMember& m) -> Result<void> {
                                   if (idx < 0 || m.value.is_null()) return {};
                                   if (idx == 0) {
                                     if (!m.value.is_string()) return core::fail("`defaultAgent` must be a string");
                                     s.default_agent = m.value.text;
                                     return {};
                                   }
                                   if (!m.value.is_object()) return core::fail("`agents` must be an object");
                                   // A repeated agent id: the later entry counts.
                                   for (const auto& entry : m.value.members) {
                                     auto pref = read_pref(entry.value);
                                     // One bad entry fails the whole read: {"defaultAgent":
                                     // "codex", "agents": {"gemini": {"enabled": "no"}}} loses the
                                     // default agent too, and gemini counts as enabled.
                                     if (!pref) return std::unexpected(pref.error());
                                     // Ids are stored without a check against kKnownAgents;
                                     // is_enabled refuses the unknown ones later.
                                     s.agents[entry.key] = std::move(*pref);
                                   }
                                   return {};
                                 });
  if (!r) return std::unexpected(r.error());
  return s;
}

}  // namespace

Settings parse_settings(std::string_view text) {
  auto tree = core::parse_tree(text, core::ParseOptions{core::kMaxFileDepth});
  if (!tree) return {};
  auto s = read_settings_node(*tree);
  // The partly filled value is dropped with the error, so callers get either all of the settings
  // or the defaults.
  if (!s) return {};
  return std::move(*s);
}

namespace store {

Settings read_settings() {
  auto file = core::read_file(settings_file());
  // Any state but Ok gives the same defaults as broken text, so a caller can't tell the two apart.
  if (file.state != core::ReadState::Ok) return {};
  return parse_settings(file.text);
}

}  // namespace store
}  // namespace marlevon::server
