#include "lib/agent_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.hpp"
#include "lib/tools.hpp"
#include "core/json_read.hpp"

namespace marlevon::lib {

namespace {

std::unexpected<SettingsMismatch> mismatch(const Json& value, std::string expected) {
  return std::unexpected(SettingsMismatch{value, std::move(expected)});
}

std::expected<AgentPref, SettingsMismatch> pref_from_json(const Json& value) {
  if (!value.is_object()) return mismatch(value, "struct AgentPref");
  AgentPref pref;
  if (auto it = value.find("enabled"); it != value.end()) {
    if (!it->is_boolean()) return mismatch(*it, "a boolean");
    pref.enabled = it->get<bool>();
  }
  if (auto it = value.find("customPath"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return mismatch(*it, "a string");
    pref.custom_path = it->get<std::string>();
  }
  return pref;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

bool is_agent_id(std::string_view id) {
  return std::find(kAgentIds.begin(), kAgentIds.end(), id) != kAgentIds.end();
}

std::expected<AgentSettings, SettingsMismatch> agent_settings_from_json(const Json& value) {
  if (!value.is_object()) return mismatch(value, "struct AgentSettings");
  AgentSettings settings;
  if (auto it = value.find("defaultAgent"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return mismatch(*it, "a string");
    settings.default_agent = it->get<std::string>();
  }
  if (auto it = value.find("agents"); it != value.end()) {
    if (!it->is_object()) return mismatch(*it, "a map");
    for (const auto& [id, entry] : it->items()) {
      auto pref = pref_from_json(entry);
      if (!pref) return std::unexpected(pref.error());
      settings.agents[id] = *pref;
    }
  }
  return settings;
}

Json to_json(const AgentSettings& settings) {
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

std::optional<std::filesystem::path> agent_settings_file() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Marlevon" / "settings.json";
}

Json read_settings_value() {
  auto file = agent_settings_file();
  if (!file) return Json::object();
  auto read = core::read_file(*file);
  if (read.state != core::ReadState::Ok || !is_valid_utf8(read.text)) return Json::object();
  auto value = core::parse_json_last_wins(read.text, core::ParseOptions{core::kMaxFileDepth});
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

AgentSettings read_agent_settings() {
  auto settings = agent_settings_from_json(read_settings_value());
  if (!settings) return AgentSettings{};
  return *settings;
}

std::optional<std::string> normalize_custom_path(std::string_view text) {
  std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.rfind("~/", 0) == 0) {
    auto home = home_dir();
    if (!home) return trimmed;  // nothing to expand against: kept as typed, and never found
    std::string rest = trimmed.substr(2);
    if (!rest.empty() && rest.front() == '/') return rest;
    std::string h = utf8_lossy(home->string());
    if (!h.empty() && h.back() == '/') return h + rest;
    return h + "/" + rest;
  }
  return trimmed;
}

AgentSettings normalize_agent_settings(const AgentSettings& settings) {
  AgentSettings out;
  if (settings.default_agent && is_agent_id(*settings.default_agent)) out.default_agent = settings.default_agent;
  for (const auto& [id, pref] : settings.agents) {
    if (!is_agent_id(id)) continue;
    AgentPref p;
    p.enabled = pref.enabled;
    if (pref.custom_path) p.custom_path = normalize_custom_path(*pref.custom_path);
    out.agents[id] = p;
  }
  return out;
}

core::Result<void> write_agent_settings(const Json& object) {
  auto file = agent_settings_file();
  if (!file) return core::fail("could not resolve home dir");
  std::filesystem::path dir = file->parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    ec.clear();
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::fail(ec.message());
    ::chmod(dir.c_str(), 0700);
  }

  std::string text = core::dump_pretty(object);
  std::filesystem::path tmp = dir / "settings.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("Write error: " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail("Write error: " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::fail("Write error: " + errno_text(errno));
  if (::rename(tmp.c_str(), file->c_str()) != 0) return core::fail("Rename error: " + errno_text(errno));
  return {};
}

core::Result<AgentSettings> save_agent_settings(const AgentSettings& settings) {
  for (const auto& [id, pref] : settings.agents) {
    if (pref.custom_path && core::has_nul(*pref.custom_path))
      return core::fail("The custom path for " + id + " contains a NUL character");
  }
  AgentSettings normalized = normalize_agent_settings(settings);
  Json object = read_settings_value();
  Json fresh = to_json(normalized);
  object["defaultAgent"] = fresh["defaultAgent"];
  object["agents"] = fresh["agents"];
  if (auto written = write_agent_settings(object); !written) return std::unexpected(written.error());
  return normalized;
}

}  // namespace marlevon::lib
