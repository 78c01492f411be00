/*
 * Finds programs in an ordered list of folders, runs them briefly under a deadline and reads their
 * output. A login shell prints its PATH between markers, the folder list is built with that PATH
 * in front, and programs are then located in the list and asked for their version with the same
 * list as their own PATH. Child runs go through run_with_timeout, which gives nothing back on a
 * failed start or a timeout; callers then try the next shell or return none.
 */
#include "lib/tools.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace marlevon::lib {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- paths -----------------------------------------------------------------------------------

std::vector<std::string_view> components(std::string_view p) {
  // Empty parts and any "." after the first part are dropped, while ".." stays as it is:
  // "/usr//bin/./" gives "/", "usr", "bin". The views point into p, whose text must outlive them.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Empty pieces are kept: "a::b" gives "a", "", "b", and an empty text gives one empty piece.
  while (true) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_regular_file(const std::string& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (out) *out = st;
  return S_ISREG(st.st_mode);
}

}  // namespace

const Platform& default_platform() {
  static const Platform p;
  return p;
}

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // pw_dir points into buf, so the path is copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::filesystem::path(res->pw_dir);
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) { return core::to_utf8_lossy(bytes); }

bool is_valid_utf8(std::string_view s) { return core::is_valid_utf8(s); }

// core::trim is given a temporary text here; its result is copied into a string before that
// temporary ends.
std::string trim_unicode(std::string_view text) { return std::string(core::trim(core::to_utf8_lossy(text))); }

std::optional<CapturedOutput> run_with_timeout(ChildCommand cmd, std::chrono::milliseconds timeout) {
  core::SpawnOptions opts;
  opts.program = std::move(cmd.program);
  opts.args = std::move(cmd.args);
  opts.env_set = std::move(cmd.env);
  opts.pipe_stdin = false;  // the null device
  // A session of its own: a deadline kill also reaches what the probe started, and an interactive
  // login shell finds no terminal to stop itself on when the app was started from one.
  opts.new_session = true;
  core::CaptureOptions capture;
  capture.timeout = timeout;
  capture.kill_grace = 0ms;  // SIGKILL at the deadline
  // An output still held open by something the child started is waited for 300 ms, then counts
  // as empty.
  capture.drain = 300ms;
  auto run = core::run_capture(opts, capture);
  if (!run || run->timed_out || run->lost) return std::nullopt;
  CapturedOutput result;
  // An output that did not end in time is left empty, yet success still follows the exit status
  // alone.
  if (run->out_ended) result.stdout_text = core::to_utf8_lossy(run->out);
  if (run->err_ended) result.stderr_text = core::to_utf8_lossy(run->err);
  result.success = run->status.code == 0;
  return result;
}

std::optional<std::string> login_shell_path(const Platform& platform) {
  std::optional<std::string> shell;
  if (const char* s = std::getenv("SHELL")) shell = s;
  return login_shell_path_for(shell, platform);
}

std::optional<std::string> login_shell_path_for(const std::optional<std::string>& shell_env,
                                                const Platform& platform) {
  std::vector<std::pair<std::string, std::string>> shells;
  struct stat st {};
  // A SHELL that is empty, not valid UTF-8 or not on disk is skipped, which leaves the fallback
  // shell.
  if (shell_env && !shell_env->empty() && is_valid_utf8(*shell_env) && ::stat(shell_env->c_str(), &st) == 0)
    shells.emplace_back(*shell_env, "-ilc");
  shells.emplace_back(platform.fallback_shell, "-lc");

  const std::string marker(kPathMarker);
  for (const auto& [shell, flags] : shells) {
    // fish keeps PATH as a list, so it is joined with colons there; other shells expand it as one
    // string.
    bool fish = shell.size() >= 4 && shell.compare(shell.size() - 4, 4, "fish") == 0;
    std::string script = fish ? "printf '" + marker + "%s" + marker + "' (string join : $PATH)"
                              : "printf '" + marker + "%s" + marker + "' \"$PATH\"";
    auto run = run_with_timeout(ChildCommand{shell, {flags, script}, {}}, platform.probe_timeout);
    if (!run) continue;
    const std::string& text = run->stdout_text;
    // Startup files may print text of their own, so what lies between the two markers counts:
    // "hi", marker, "/usr/bin:/bin", marker gives "/usr/bin:/bin". The exit status is not looked
    // at, and output without both markers moves on to the next shell.
    std::size_t a = text.find(marker);
    if (a == std::string::npos) continue;
    a += marker.size();
    std::size_t b = text.find(marker, a);
    if (b == std::string::npos) continue;
    return text.substr(a, b - a);
  }
  return std::nullopt;
}

std::vector<std::string> search_dirs(const std::optional<std::string>& login_path) {
  std::optional<std::string> app;
  if (const char* p = std::getenv("PATH")) app = p;
  return search_dirs_from(login_path, app, home_dir());
}

std::vector<std::string> search_dirs_from(const std::optional<std::string>& login_path,
                                          const std::optional<std::string>& app_path,
                                          const std::optional<std::filesystem::path>& home) {
  std::vector<std::string> dirs;
  // The first spelling of a folder wins and later equal ones are dropped, so "/usr/bin/" after
  // "/usr/bin" adds nothing. Order matters because locate_bin takes the first match.
  auto add = [&](const std::string& d) {
    if (d.empty()) return;
    for (const auto& have : dirs)
      if (same_components(have, d)) return;
    dirs.push_back(d);
  };
  if (login_path)
    for (auto& d : split(*login_path, ':')) add(d);
  if (app_path)
    for (auto& d : split(*app_path, ':')) add(d);
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) add(d);
  if (home)
    for (const char* d : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".opencode/bin", ".claude/local"})
      add((*home / d).string());
  return dirs;
}

std::optional<std::string> locate_bin(const std::string& name, const std::vector<std::string>& dirs) {
  // A NUL would cut the path short in the C calls below.
  if (core::has_nul(name)) return std::nullopt;
  if (!name.empty() && name.front() == '/') {
    // An absolute name is taken as it stands, without the execute-bit test used for the folders.
    if (is_regular_file(name)) return name;
    return std::nullopt;
  }
  for (const auto& dir : dirs) {
    std::string candidate = join_path(dir, name);
    struct stat st {};
    if (is_regular_file(candidate, &st) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> join_path_value(const std::vector<std::string>& dirs) {
  std::string value;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // A colon cannot be escaped in PATH, so such a folder would be read as two.
    if (dirs[i].find(':') != std::string::npos) return std::nullopt;
    if (i) value += ':';
    value += dirs[i];
  }
  return value;
}

std::optional<std::string> bin_version(const std::string& program, const std::vector<std::string>& dirs,
                                       const Platform& platform) {
  ChildCommand cmd{program, {"--version"}, {}};
  // The tool may be a script whose interpreter is found through PATH, so it gets the folders it
  // was searched in. If they cannot be joined, it keeps the application's PATH.
  if (auto path = join_path_value(dirs)) cmd.env.emplace_back("PATH", *path);
  auto run = run_with_timeout(std::move(cmd), platform.probe_timeout);
  if (!run || !run->success) return std::nullopt;
  if (auto line = first_line(run->stdout_text)) return line;
  return first_line(run->stderr_text);
}

std::optional<std::string> first_line(std::string_view text) {
  std::string valid = core::to_utf8_lossy(text);
  for (auto& raw : split(valid, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = core::trim(line);
    if (!trimmed.empty()) return std::string(core::take_chars(trimmed, 120));
  }
  return std::nullopt;
}

// Returns the first token that looks like a version, without any leading "v": "git version 2.43.0"
// gives "2.43.0" and "v20.11.1 (x)" gives "20.11.1".
std::optional<std::string> parse_version(std::string_view raw) {
  std::string text = core::to_utf8_lossy(raw);
  auto match = [](std::string_view token) -> std::optional<std::string> {
    while (token.starts_with('v')) token.remove_prefix(1);
    std::size_t dot = token.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    for (std::size_t i = 0; i < dot; ++i)
      if (token[i] < '0' || token[i] > '9') return std::nullopt;
    // Just the part before the first dot and one digit after it are checked, so "1.2.3-beta" is
    // returned whole, while "1.x" and ".5" are refused.
    if (dot + 1 >= token.size() || token[dot + 1] < '0' || token[dot + 1] > '9') return std::nullopt;
    return std::string(token);
  };
  auto is_separator = [](std::string_view at) {
    return at[0] == ',' || at[0] == '(' || at[0] == ')' || core::trim_start(at).size() != at.size();
  };
  // Tokens end at white space, ",", "(" or ")"; a run of separators only makes empty tokens,
  // which never match, so it is skipped whole.
  std::string_view rest = text;
  while (true) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest.substr(end))) end += core::take_chars(rest.substr(end), 1).size();
    if (auto token = match(rest.substr(0, end))) return token;
    rest.remove_prefix(end);
    while (!rest.empty() && is_separator(rest)) {
      std::string_view after = core::trim_start(rest);
      // Each pass removes at least one byte, so the loop ends.
      rest = after.size() != rest.size() ? after : rest.substr(1);
    }
    if (rest.empty()) return std::nullopt;
  }
}

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::string display_path(const std::string& path) { return display_path_in(path, home_dir()); }

std::string display_path_in(const std::string& path, const std::optional<std::filesystem::path>& home) {
  if (!home) return path;
  std::string home_text = home->string();
  auto h = components(home_text);
  auto p = components(path);
  // Comparing whole components keeps "/home/user2" from passing as a child of "/home/user".
  if (h.empty() || p.size() < h.size() || !std::equal(h.begin(), h.end(), p.begin())) return path;
  std::string rest;
  for (std::size_t i = h.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  // For the home folder itself rest is empty and the result is "~/".
  return "~/" + rest;
}

}  // namespace marlevon::lib
