#include "lib/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/utf8.hpp"

extern char** environ;

namespace marlevon::lib {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- UTF-8 -----------------------------------------------------------------------------------

// Decodes one code point at `i`; gives its length, or 0 with `bad` = length of the invalid prefix.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  return len;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) {
      cps.push_back(0xFFFD);
      i += bad;
    } else {
      cps.push_back(cp);
      i += n;
    }
  }
  return cps;
}

std::string to_utf8(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) encode(cps[i], out);
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// ---- paths -----------------------------------------------------------------------------------

std::vector<std::string_view> components(std::string_view p) {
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

// ---- child runs ------------------------------------------------------------------------------

struct Stream {
  int fd = -1;
  std::string bytes;
  bool eof = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads whatever the open streams hold, waiting at most `wait` for something to arrive.
void pump(Stream* streams, std::size_t n, std::chrono::milliseconds wait) {
  pollfd fds[2];
  Stream* which[2];
  nfds_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (streams[i].eof) continue;
    fds[count] = pollfd{streams[i].fd, POLLIN, 0};
    which[count++] = &streams[i];
  }
  if (count == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  int r = ::poll(fds, count, static_cast<int>(wait.count()));
  if (r <= 0) return;
  char buf[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    Stream& s = *which[i];
    ssize_t got = ::read(s.fd, buf, sizeof buf);
    if (got > 0) {
      s.bytes.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      s.eof = true;  // a read error ends the reading and keeps what was read
      close_fd(s.fd);
    }
  }
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

const Platform& default_platform() {
  static const Platform p;
  return p;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::filesystem::path(res->pw_dir);
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  auto cps = code_points(bytes);
  return to_utf8(cps, 0, cps.size());
}

bool is_valid_utf8(std::string_view s) { return core::is_valid_utf8(s); }

std::string trim_unicode(std::string_view text) {
  auto cps = code_points(text);
  std::size_t a = 0, b = cps.size();
  while (a < b && is_space(cps[a])) ++a;
  while (b > a && is_space(cps[b - 1])) --b;
  return to_utf8(cps, a, b);
}

std::optional<CapturedOutput> run_with_timeout(ChildCommand cmd, std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }

  // The environment: ours with the command's variables set on top.
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : cmd.env)
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(cmd.program);
  for (auto& a : cmd.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session (and so a process group) of its own: a deadline kill also reaches what the probe
  // started, and an interactive login shell finds no terminal to stop itself on when the app was
  // started from one. Signals reset, since this process ignores SIGPIPE.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  Stream streams[2] = {{out[0], {}, false}, {err[0], {}, false}};
  auto close_all = [&] {
    close_fd(streams[0].fd);
    close_fd(streams[1].fd);
  };
  if (rc != 0) {
    close_all();
    return std::nullopt;
  }
  for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);

  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      close_all();
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      close_all();
      return std::nullopt;
    }
    pump(streams, 2, 20ms);
  }

  // The child is gone; its outputs may still be held open by something it started, so each is
  // waited for at most 300 ms, and one that does not end in time counts as empty.
  for (auto& s : streams) {
    auto until = Clock::now() + 300ms;
    while (!s.eof) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) break;
      pump(streams, 2, std::min(left, std::chrono::milliseconds(20)));
    }
  }
  CapturedOutput result;
  if (streams[0].eof) result.stdout_text = utf8_lossy(streams[0].bytes);
  if (streams[1].eof) result.stderr_text = utf8_lossy(streams[1].bytes);
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  close_all();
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
  if (shell_env && !shell_env->empty() && is_valid_utf8(*shell_env) && ::stat(shell_env->c_str(), &st) == 0)
    shells.emplace_back(*shell_env, "-ilc");
  shells.emplace_back(platform.fallback_shell, "-lc");

  const std::string marker(kPathMarker);
  for (const auto& [shell, flags] : shells) {
    bool fish = shell.size() >= 4 && shell.compare(shell.size() - 4, 4, "fish") == 0;
    std::string script = fish ? "printf '" + marker + "%s" + marker + "' (string join : $PATH)"
                              : "printf '" + marker + "%s" + marker + "' \"$PATH\"";
    auto run = run_with_timeout(ChildCommand{shell, {flags, script}, {}}, platform.probe_timeout);
    if (!run) continue;
    const std::string& text = run->stdout_text;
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
  if (!name.empty() && name.front() == '/') {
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
    if (dirs[i].find(':') != std::string::npos) return std::nullopt;
    if (i) value += ':';
    value += dirs[i];
  }
  return value;
}

std::optional<std::string> bin_version(const std::string& program, const std::vector<std::string>& dirs,
                                       const Platform& platform) {
  ChildCommand cmd{program, {"--version"}, {}};
  if (auto path = join_path_value(dirs)) cmd.env.emplace_back("PATH", *path);
  auto run = run_with_timeout(std::move(cmd), platform.probe_timeout);
  if (!run || !run->success) return std::nullopt;
  if (auto line = first_line(run->stdout_text)) return line;
  return first_line(run->stderr_text);
}

std::optional<std::string> first_line(std::string_view text) {
  for (auto& raw : split(text, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = trim_unicode(line);
    if (trimmed.empty()) continue;
    auto cps = code_points(trimmed);
    if (cps.size() > 120) return to_utf8(cps, 0, 120);
    return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> parse_version(std::string_view text) {
  auto cps = code_points(text);
  std::size_t start = 0;
  auto check = [&](std::size_t from, std::size_t to) -> std::optional<std::string> {
    std::string token = to_utf8(cps, from, to);
    std::size_t v = 0;
    while (v < token.size() && token[v] == 'v') ++v;
    token.erase(0, v);
    std::size_t dot = token.find('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    for (std::size_t i = 0; i < dot; ++i)
      if (token[i] < '0' || token[i] > '9') return std::nullopt;
    if (dot + 1 >= token.size() || token[dot + 1] < '0' || token[dot + 1] > '9') return std::nullopt;
    return token;
  };
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    bool sep = i == cps.size() || is_space(cps[i]) || cps[i] == U',' || cps[i] == U'(' || cps[i] == U')';
    if (!sep) continue;
    if (auto t = check(start, i)) return t;
    start = i + 1;
  }
  return std::nullopt;
}

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::string display_path(const std::string& path) { return display_path_in(path, home_dir()); }

std::string display_path_in(const std::string& path, const std::optional<std::filesystem::path>& home) {
  if (!home) return path;
  std::string home_text = home->string();
  auto h = components(home_text);
  auto p = components(path);
  if (h.empty() || p.size() < h.size() || !std::equal(h.begin(), h.end(), p.begin())) return path;
  std::string rest;
  for (std::size_t i = h.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return "~/" + rest;
}

}  // namespace marlevon::lib
