#pragma once
// Self-update: the static release feed, minisign verification of the package and the atomic
// replacement of the installed executable. The feed and the key are compiled in
// (config/updater.json) and nothing at run time changes them: whoever could swap them could make
// the program install a package signed by their own key. Only the test build of this file
// (MARLEVON_UPDATER_TEST_FEED, never set for the shipped program) also takes a loopback feed and
// a test key from the environment.
//
// On Linux a package is the new executable itself, signed with minisign; it replaces the running
// program's file, whose path is taken at start-up (before an update can rename over it).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/bridge.hpp"

namespace marlevon::shell::updater {

using core::Json;

struct Config {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey;                  // Base64 of a minisign public-key file
};

// The compiled-in configuration.
Config builtin_config();

// The configuration the plug-ins use: the compiled-in one. The test build puts
// MARLEVON_UPDATER_ENDPOINT and MARLEVON_UPDATER_PUBKEY (when set) in place of its endpoint and
// key. Fails when the result is not usable.
core::Result<Config> active_config();

// Fails unless there is at least one endpoint, every endpoint passes `check_url` and the key
// parses.
core::Result<void> validate(const Config& config);

// HTTPS only. The test build also accepts plain HTTP to a loopback host (127.0.0.0/8, ::1,
// localhost).
core::Result<void> check_url(std::string_view url);

// ---- versions ----------------------------------------------------------------------------

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "1.2.3", "v1.2.3", "1.2.3-beta.2+build.5"; none for anything else.
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive.
int compare(const Version& a, const Version& b);

// ---- signatures --------------------------------------------------------------------------

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key as the configuration holds it: Base64 of the key file (untrusted comment line and key
// line), or the key file's text, or the key line alone.
core::Result<PublicKey> parse_public_key(std::string_view text);

// Checks `data` against a minisign signature (Base64 of the signature file, or its text):
// prehashed ("ED", BLAKE2b-512 of the data) or legacy ("Ed"), made by `key`, with a valid
// signature over the trusted comment.
core::Result<void> verify(std::string_view data, std::string_view signature, const PublicKey& key);

// ---- the feed ------------------------------------------------------------------------------

// This platform's key in the feed's `platforms`: "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

struct Release {
  std::string version;          // as the feed gives it
  std::optional<std::string> date;  // `pub_date`
  std::string body;             // `notes`
  std::string current_version;
  std::string url;              // this platform's package
  std::string signature;
  Json raw;                     // the whole feed
};

// Reads one feed text: none when its version is not newer than `current`.
core::Result<std::optional<Release>> read_feed(std::string_view text, std::string_view current);

// Asks the endpoints in turn; the first that answers decides.
core::Result<std::optional<Release>> check(const Config& config, std::string_view current);

// ---- download and install ------------------------------------------------------------------

// {"event": "Started", "data": {"contentLength": n | null}}, then {"event": "Progress", "data":
// {"chunkLength": n}} per received piece, then {"event": "Finished"}.
using Progress = std::function<void(const Json& event)>;

// Downloads the package and verifies it under the configured key; the verified bytes.
core::Result<std::string> download(const Release& release, const Config& config, const Progress& progress);

// Writes `package` beside `target` and renames it over `target` with mode 0755.
core::Result<void> install(std::string_view package, const std::filesystem::path& target);

core::Result<void> download_and_install(const Release& release, const Config& config,
                                        const std::filesystem::path& target, const Progress& progress);

// ---- the installed program -----------------------------------------------------------------

// Takes the running executable's path; call once at start-up.
void remember_executable();

// The path taken by remember_executable (empty before).
const std::filesystem::path& installed_executable();

// ---- plug-in -------------------------------------------------------------------------------

// Delivers one message to the page's progress channel `id`; called from any thread.
using ChannelSink = std::function<void(std::int64_t id, Json message)>;

// `updater|check`, `updater|download`, `updater|install`, `updater|download_and_install`. The
// configuration is read here, once (active_config); the work runs on the blocking pool;
// `target` is where packages are installed.
void add_plugins(PluginTable& table, ChannelSink sink, std::filesystem::path target);

}  // namespace marlevon::shell::updater
