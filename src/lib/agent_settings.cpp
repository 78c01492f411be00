/*
 * Cleans agent settings and saves them into the shared settings file. `save_agent_settings`
 * refuses NUL characters, normalizes, merges the result into the stored JSON object and hands that
 * to `write_agent_settings`, which replaces the file through a temporary one. Each failure comes
 * back as an error result, and on success the caller gets the normalized settings, which may
 * differ from those passed in.
 */
#include "lib/agent_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/files.hpp"
#include "lib/tools.hpp"
#include "server/store/store.hpp"

namespace marlevon::lib {

bool is_agent_id(std::string_view id) {
  return std::find(kAgentIds.begin(), kAgentIds.end(), id) != kAgentIds.end();
}

// Blank text means no custom path. With a home of /home/u, "~/bin/x" becomes "/home/u/bin/x"; a
// lone "~" or "~name/x" is left unexpanded.
std::optional<std::string> normalize_custom_path(std::string_view text) {
  std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.rfind("~/", 0) == 0) {
    auto home = home_dir();
    if (!home) return trimmed;  // nothing to expand against: kept as typed, and never found
    std::string rest = trimmed.substr(2);
    // "~//opt/x" leaves "/opt/x", which is already absolute and is returned without the home
    // directory.
    if (!rest.empty() && rest.front() == '/') return rest;
    std::string h = utf8_lossy(home->string());
    // Avoids a doubled slash when the home directory ends in one, as "/" does.
    if (!h.empty() && h.back() == '/') return h + rest;
    return h + "/" + rest;
  }
  return trimmed;
}

server::Settings normalize_agent_settings(const server::Settings& settings) {
  server::Settings out;
  if (settings.default_agent && is_agent_id(*settings.default_agent)) out.default_agent = settings.default_agent;
  for (const auto& [id, pref] : settings.agents) {
    // Entries for unknown agents are dropped, as is an unknown default above, so they do not reach
    // the saved file.
    if (!is_agent_id(id)) continue;
    server::AgentPref p;
    p.enabled = pref.enabled;
    if (pref.custom_path) p.custom_path = normalize_custom_path(*pref.custom_path);
    out.agents[id] = p;
  }
  return out;
}

core::Result<void> write_agent_settings(const Json& object) {
  const std::filesystem::path file_path = server::store::settings_file();
  std::filesystem::path dir = file_path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // The directory test may have left an error here for a missing path; only a failure to create
    // it should be reported.
    ec.clear();
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::fail(ec.message());
    ::chmod(dir.c_str(), 0700);
  }

  const std::string text = core::dump_pretty(object);
  const std::string_view bytes = text;
  const std::filesystem::path tmp = dir / "settings.json.tmp";
  // Only the window's program writes this file, so whatever stands at the temporary name is a save
  // cut short: it goes (a link included), and the new one is made afresh, never through a link.
  ::unlink(tmp.c_str());
  // The temporary file stands in the target's own directory, so the rename stays within one
  // directory.
  auto file = core::TempFile::create(tmp, 0600);
  if (!file) return core::fail("Write error: " + file.error().message);
  if (auto w = file->write({&bytes, 1}); !w) return core::fail("Write error: " + w.error().message);
  // Synced before the rename, so that the settings name is not given to data still waiting to be
  // written out.
  if (auto synced = file->sync(); !synced) return core::fail("Write error: " + synced.error().message);
  if (auto r = file->rename_over(file_path, true); !r) return core::fail("Rename error: " + r.error().message);
  return {};
}

core::Result<server::Settings> save_agent_settings(const server::Settings& settings) {
  for (const auto& [id, pref] : settings.agents) {
    // Checked on the text as given and before anything is written, so one bad path refuses the
    // whole save.
    if (pref.custom_path && core::has_nul(*pref.custom_path))
      return core::fail("The custom path for " + id + " contains a NUL character");
  }
  server::Settings normalized = normalize_agent_settings(settings);
  // Starts from the stored object and replaces just the two agent keys, so other settings in the
  // file are carried over.
  Json object = server::store::read_settings_value();
  Json fresh = to_json(normalized);
  object["defaultAgent"] = fresh["defaultAgent"];
  object["agents"] = fresh["agents"];
  if (auto written = write_agent_settings(object); !written) return std::unexpected(written.error());
  return normalized;
}

}  // namespace marlevon::lib
