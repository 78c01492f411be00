#pragma once
// Finding outside programs the way the user's terminal finds them, and running small probe
// commands that can never hang the caller. Everything here blocks: call it off the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlevon::lib {

// What one timed child run printed and how it ended.
struct CapturedOutput {
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
  bool success = false;  // exited normally with status 0
};

// A prepared child: program path, its arguments (without argv[0]) and environment variables to set
// on top of the application's own environment.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The outside programs and fixed places the probes use; tests point them at fakes.
struct Platform {
  // Tried last, after $SHELL (or, where that is unset, the user's shell from the user database).
#ifdef __APPLE__
  std::string fallback_shell = "/bin/zsh";
#else
  std::string fallback_shell = "/bin/sh";
#endif
  // The command-line-tools probe that guards a stand-in /usr/bin/git (macOS only; none here).
  std::optional<std::string> cli_tools_probe;
  std::string os_release = "/etc/os-release";
  std::chrono::milliseconds probe_timeout{5000};
  std::uint16_t port_start = 4747;
  std::uint16_t port_end = 4799;
};

const Platform& default_platform();

inline constexpr std::string_view kPathMarker = "__MARLEVON_PATH__";

// The user's home folder: $HOME, else the password database; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Runs the child with stdin on /dev/null and both outputs captured, in a process group of its
// own. None when it cannot be started or watched, or has not exited by the deadline (then the
// whole group is killed and reaped).
std::optional<CapturedOutput> run_with_timeout(ChildCommand cmd, std::chrono::milliseconds timeout);

// The PATH of the user's login shell: $SHELL -ilc, then the fallback shell -lc.
std::optional<std::string> login_shell_path(const Platform& platform = default_platform());
// Same, with the SHELL value given (none = unset).
std::optional<std::string> login_shell_path_for(const std::optional<std::string>& shell_env,
                                                const Platform& platform);

// Ordered search folders: login PATH, application PATH, well-known folders, home folders.
std::vector<std::string> search_dirs(const std::optional<std::string>& login_path);
std::vector<std::string> search_dirs_from(const std::optional<std::string>& login_path,
                                          const std::optional<std::string>& app_path,
                                          const std::optional<std::filesystem::path>& home);

// Finds a program by absolute path or by name in the search folders.
std::optional<std::string> locate_bin(const std::string& name, const std::vector<std::string>& dirs);

// PATH value for children: the folders joined with ":"; none when a folder holds ":".
std::optional<std::string> join_path_value(const std::vector<std::string>& dirs);

// First non-blank line of `program --version` (stdout, else stderr); none on failure.
std::optional<std::string> bin_version(const std::string& program, const std::vector<std::string>& dirs,
                                       const Platform& platform = default_platform());

std::optional<std::string> first_line(std::string_view text);
std::optional<std::string> parse_version(std::string_view text);

// The path with the home folder written as "~/".
std::string display_path(const std::string& path);
std::string display_path_in(const std::string& path, const std::optional<std::filesystem::path>& home);

// True when both paths have the same components ("/usr/bin" equals "/usr/bin/").
bool same_components(std::string_view a, std::string_view b);

// Small text tools used by the desktop commands.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
std::string trim_unicode(std::string_view text);

}  // namespace marlevon::lib
