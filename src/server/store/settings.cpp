/*
 * Turns settings text into a Settings value and back, and answers questions about agents from that
 * value. Text goes through object_of, which yields an empty object on failure, then
 * settings_from_json, which gives a complete Settings or the first mismatch. settings_or_default
 * swaps a mismatch for the defaults, while a direct caller of settings_from_json can still report
 * the offending value.
 */
#include "server/store/settings.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "server/store/store.hpp"

namespace marlevon::server {

using core::Json;

bool is_known_agent(std::string_view id) {
  return std::find(kKnownAgents.begin(), kKnownAgents.end(), id) != kKnownAgents.end();
}

// The comparison is exact, so a stored " codex" gives none; default_agent itself keeps the stored
// text.
std::optional<std::string> Settings::preferred_agent() const {
  if (default_agent && is_known_agent(*default_agent)) return default_agent;
  return std::nullopt;
}

bool Settings::is_enabled(std::string_view id) const {
  // Must come first: `agents` may hold unknown ids, and an id without an entry counts as enabled
  // below.
  if (!is_known_agent(id)) return false;
  auto it = agents.find(std::string(id));
  return it == agents.end() || it->second.enabled;
}

// Unlike is_enabled, this does not ask whether the id is known: an unknown id with an entry gives
// its path.
std::optional<std::string> Settings::custom_path(std::string_view id) const {
  auto it = agents.find(std::string(id));
  if (it == agents.end() || !it->second.custom_path) return std::nullopt;
  auto t = core::trim(*it->second.custom_path);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

std::unexpected<SettingsMismatch> mismatch(const Json& value, std::string expected) {
  return std::unexpected(SettingsMismatch{value, std::move(expected)});
}

// The member `key` unless it is absent or null.
const Json* member(const Json& object, const char* key) {
  // The pointer leads into `object`, so it is good only while that value lives unchanged.
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::expected<AgentPref, SettingsMismatch> pref_from_json(const Json& value) {
  if (!value.is_object()) return mismatch(value, "struct AgentPref");
  AgentPref pref;
  if (const Json* enabled = member(value, "enabled")) {
    if (!enabled->is_boolean()) return mismatch(*enabled, "a boolean");
    pref.enabled = enabled->get<bool>();
  }
  if (const Json* path = member(value, "customPath")) {
    if (!path->is_string()) return mismatch(*path, "a string");
    pref.custom_path = path->get<std::string>();
  }
  return pref;
}

Json object_of(std::string_view text) {
  auto value = core::parse_json_last_wins(text, core::ParseOptions{core::kMaxFileDepth});
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

Settings settings_or_default(const Json& object) {
  // One bad entry costs the good ones too:
  // {"defaultAgent":"codex","agents":{"claude":{"enabled":1}}} gives no default agent and no
  // entries.
  auto settings = settings_from_json(object);
  if (!settings) return {};
  return std::move(*settings);
}

}  // namespace

std::expected<Settings, SettingsMismatch> settings_from_json(const Json& value) {
  if (!value.is_object()) return mismatch(value, "struct AgentSettings");
  Settings settings;
  if (const Json* id = member(value, "defaultAgent")) {
    if (!id->is_string()) return mismatch(*id, "a string");
    settings.default_agent = id->get<std::string>();
  }
  // Looked up without member(), so that a null reaches the type check and is refused.
  if (auto it = value.find("agents"); it != value.end()) {
    if (!it->is_object()) return mismatch(*it, "a map");
    for (const auto& [id, entry] : it->items()) {
      auto pref = pref_from_json(entry);
      if (!pref) return std::unexpected(pref.error());
      settings.agents[id] = std::move(*pref);
    }
  }
  return settings;
}

// Writes only what Settings holds, so other keys of a file read earlier are not carried over.
Json to_json(const Settings& settings) {
  Json agents = Json::object();
  for (const auto& [id, pref] : settings.agents) {
    Json entry = Json::object();
    entry["enabled"] = pref.enabled;
    if (pref.custom_path) entry["customPath"] = *pref.custom_path;
    agents[id] = std::move(entry);
  }
  Json out = Json::object();
  out["defaultAgent"] = settings.default_agent ? Json(*settings.default_agent) : Json(nullptr);
  out["agents"] = std::move(agents);
  return out;
}

Settings parse_settings(std::string_view text) { return settings_or_default(object_of(text)); }

namespace store {

// The object comes before any type check, so it still shows members that make read_settings fall
// back to defaults.
Json read_settings_value() {
  auto file = core::read_file(settings_file());
  if (file.state != core::ReadState::Ok) return Json::object();
  return object_of(file.text);
}

Settings read_settings() { return settings_or_default(read_settings_value()); }

}  // namespace store
}  // namespace marlevon::server
