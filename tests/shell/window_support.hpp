#pragma once
// For the tests that drive the real window: child processes in their own process group, Xvfb on a
// free display, and a WebKitWebDriver whose browser is the window program, with a small client for
// its sessions.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace marlevon::test {

inline bool on_path(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Why the window cannot be driven here, or "" when it can.
inline std::string window_tools_missing() {
  if (!on_path("Xvfb") || !on_path("WebKitWebDriver")) return "Xvfb or WebKitWebDriver missing";
  if (!std::filesystem::exists(binary_dir() / "marlevon")) return "the window program is not built";
  return "";
}

// This process's environment without the variables named in `drop` or set in `set`, then `set`.
inline std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                                 const std::vector<std::string_view>& drop = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool dropped = false;
    for (std::string_view name : drop) dropped |= v.starts_with(name) && v.substr(name.size()).starts_with('=');
    for (const std::string& x : set) dropped |= v.starts_with(x.substr(0, x.find('=') + 1));
    if (!dropped) env.emplace_back(v);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// A child process in its own process group; the group is ended with the object. `pass_fd`, when
// given, becomes the child's descriptor 3.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int pass_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  bool running() const { return pid_ > 0; }
  // Waits up to `limit` for the process to end: its exit status (128 + signal when killed), or
  // none when it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // whatever of the group is left
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void stop() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // whatever of the group is left
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with a pipe as its descriptor 3 and reads the first line it writes there (without
// the line feed), or "" when none came within 15 s. The process lives on in `proc`.
inline std::string first_line_on_fd3(Child& proc, const std::vector<std::string>& argv) {
  using namespace std::chrono_literals;
  int fds[2];
  if (::pipe(fds) != 0) return "";
  proc = Child(argv, environment_with({}), fds[1]);
  ::close(fds[1]);
  std::string text;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && text.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      text += c;
    }
  }
  ::close(fds[0]);
  return text.find('\n') == std::string::npos ? "" : text.substr(0, text.find('\n'));
}

// Xvfb on a free display; the display number comes back on a pipe.
class Display {
 public:
  Display() {
    std::string number = first_line_on_fd3(
        proc_, {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
    if (!number.empty()) name_ = ":" + number;
  }
  // ":<number>", or "" when Xvfb did not start.
  const std::string& name() const { return name_; }

 private:
  Child proc_;
  std::string name_;
};

// A session bus of its own; its address comes back on a pipe.
class SessionBus {
 public:
  SessionBus() {
    if (on_path("dbus-daemon"))
      address_ = first_line_on_fd3(proc_, {"dbus-daemon", "--session", "--nofork", "--print-address=3"});
  }
  // The bus address, or "" when dbus-daemon did not start.
  const std::string& address() const { return address_; }

 private:
  Child proc_;
  std::string address_;
};

// One WebKitWebDriver whose browser is our window, with HOME and the display given; `extra_env`
// ("NAME=value") is added to what the window sees.
class Driver {
 public:
  using Json = core::Json;

  Driver(const std::filesystem::path& home, const std::string& display, const std::vector<std::string>& extra_env = {})
      : port_(free_loopback_port()) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(home / ".runtime");
    ::chmod((home / ".runtime").c_str(), 0700);
    std::vector<std::string> set = {"HOME=" + home.string(), "DISPLAY=" + display,
                                    "XDG_RUNTIME_DIR=" + (home / ".runtime").string(), "NO_AT_BRIDGE=1",
                                    "GDK_BACKEND=x11"};
    set.insert(set.end(), extra_env.begin(), extra_env.end());
    proc_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)},
                  environment_with(set, {"WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}));
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (http_request(port_, "GET", "/status").status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  // One WebDriver call; the whole answer, or {"transport": ...} / {"raw": ...} when there is none.
  Json request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    // Starting the window on a busy machine can keep the answer waiting a while.
    auto a = http_request(port_, method, path, {{"Content-Type", "application/json; charset=utf-8"}},
                          method == "GET" ? std::nullopt : std::optional(core::dump_compact(body)),
                          std::chrono::seconds(60));
    if (a.status == 0) return Json{{"transport", "no answer"}};
    Json j = Json::parse(a.body, nullptr, false);
    return j.is_discarded() ? Json{{"raw", a.body}} : j;
  }

  // Starts the window program `binary` with --automation and waits until its page has loaded
  // with the bridge in place; the session id, or "" when no session came up.
  std::string open_window(const std::filesystem::path& binary = binary_dir() / "marlevon") {
    using namespace std::chrono_literals;
    Json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", {"--automation"}}}}}}}}};
    Json r = request("POST", "/session", caps);
    if (!r.contains("value") || !r["value"].contains("sessionId")) {
      ADD_FAILURE() << "no session: " << r.dump();
      return "";
    }
    std::string sid = r["value"]["sessionId"];
    if (!wait_for(sid, "document.readyState === 'complete' && typeof window.invoke === 'function'", 20s)) {
      ADD_FAILURE() << "the page did not load";
    }
    return sid;
  }

  Json script(const std::string& sid, const std::string& body) {
    Json r = request("POST", "/session/" + sid + "/execute/sync", Json{{"script", body}, {"args", Json::array()}});
    return r.value("value", Json{{"driver", r}});
  }

  // Evaluates a promise expression in the page: {"ok": value} or {"err": reason, "type": typeof reason}.
  Json await(const std::string& sid, const std::string& promise) {
    std::string body = "const done = arguments[arguments.length - 1];"
                       "Promise.resolve().then(() => " + promise + ")"
                       ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e, type: typeof e}));";
    Json r = request("POST", "/session/" + sid + "/execute/async", Json{{"script", body}, {"args", Json::array()}});
    return r.value("value", Json{{"driver", r}});
  }

  Json invoke(const std::string& sid, const std::string& name, const Json& args = Json::object()) {
    return await(sid, "invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }

  // Polls a script's expression until it is true; false when the time ran out.
  bool wait_for(const std::string& sid, const std::string& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (script(sid, "return !!(" + condition + ")") == Json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Loads the page again (after local storage was changed) and waits for the new page.
  bool reload(const std::string& sid) {
    script(sid, "window.__before_reload = true; location.reload(); return null");
    return wait_for(sid, "!window.__before_reload && document.readyState === 'complete' && typeof window.invoke === 'function'");
  }

  // The window's picture as PNG bytes, if the driver gave one.
  std::optional<std::string> screenshot(const std::string& sid) {
    Json shot = request("GET", "/session/" + sid + "/screenshot");
    if (!shot.contains("value") || !shot["value"].is_string()) return std::nullopt;
    return core::base64_decode(shot["value"].get<std::string>());
  }

  // Keeps a screenshot beside the build as an artifact.
  void save_screenshot(const std::string& sid, const std::string& name) {
    if (auto png = screenshot(sid)) keep_artifact(name, *png);
  }

  static void keep_artifact(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(binary_dir() / "artifacts");
    write_file(binary_dir() / "artifacts" / name, bytes);
  }

  void close_window(const std::string& sid) { request("DELETE", "/session/" + sid); }

  bool running() const { return proc_.running(); }

 private:
  std::uint16_t port_;
  Child proc_;
};

}  // namespace marlevon::test
