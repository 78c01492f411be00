// The whole update in the real window, under its own Xvfb through WebKitWebDriver: the automatic
// check shows the pill, progress reaches the page through the bridge's channel, and "Restart to
// update" installs the package over a copy of the program and starts the installed program; a
// restart that cannot start it fails instead.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/updater.hpp"
#include "shell/updater_support.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace marlevon;
using namespace marlevon::test;
using namespace std::chrono_literals;
using core::Json;

namespace {

// A child in its own process group, ended with the object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int pass_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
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
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(20ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, WNOHANG);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool installed(const char* program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const std::string& x : extra) replaced |= v.starts_with(x.substr(0, x.find('=') + 1));
    if (!replaced && !v.starts_with("WAYLAND_DISPLAY=")) env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Json driver_call(std::uint16_t port, const std::string& method, const std::string& path, const Json& body) {
  auto answer = http_request(port, method, path, {{"Content-Type", "application/json"}},
                             method == "GET" ? std::nullopt : std::optional(core::dump_compact(body)));
  Json j = Json::parse(answer.body, nullptr, false);
  return j.is_discarded() ? Json{{"raw", answer.body}} : j.value("value", Json{{"driver", j}});
}

}  // namespace

TEST(UpdateWindow, RestartToUpdateInstallsAndStartsTheNewProgram) {
  if (!installed("Xvfb") || !installed("WebKitWebDriver")) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  if (!fs::exists(binary_dir() / "marlevon")) GTEST_SKIP() << "the window program is not built";

  TempDir dir;
  const fs::path app = dir.path() / "app" / "marlevon", home = dir.path() / "home";
  fs::create_directories(app.parent_path());
  fs::create_directories(home / ".runtime");
  ::chmod((home / ".runtime").c_str(), 0700);
  fs::copy_file(binary_dir() / "marlevon", app);
  // The "new version": a program that leaves a mark with the arguments it was started with.
  const std::string package = "#!/bin/sh\necho \"started $*\" > \"$HOME/started\"\n";

  FeedServer server;
  TestKey key;
  server.route("/marlevon", {200, package});
  server.route("/latest.json",
               {200, feed("0.9.0", {{shell::updater::platform_key(),
                                     {{"url", server.url("/marlevon")}, {"signature", sign(key, package)}}}})
                         .dump()});

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, environment_with({}),
             fds[1]);
  ::close(fds[1]);
  std::string display;
  for (pollfd p{fds[0], POLLIN, 0}; display.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0;) {
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    display += c;
  }
  ::close(fds[0]);
  ASSERT_NE(display.find('\n'), std::string::npos) << "Xvfb did not start";
  display = ":" + display.substr(0, display.find('\n'));

  const std::uint16_t port = free_loopback_port();
  Child driver({"WebKitWebDriver", "--port=" + std::to_string(port)},
               environment_with({"HOME=" + home.string(), "DISPLAY=" + display,
                                 "XDG_RUNTIME_DIR=" + (home / ".runtime").string(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                 "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                 "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                 "MARLEVON_UPDATER_ENDPOINT=" + server.url("/latest.json"),
                                 "MARLEVON_UPDATER_PUBKEY=" + key.public_file()}));
  ASSERT_TRUE(driver.running());
  for (int i = 0; i < 150 && http_request(port, "GET", "/status").status != 200; ++i) std::this_thread::sleep_for(100ms);

  Json session = driver_call(
      port, "POST", "/session",
      Json{{"capabilities",
            {{"alwaysMatch",
              {{"webkitgtk:browserOptions", {{"binary", app.string()}, {"args", {"--automation"}}}}}}}}});
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();
  const std::string sid = session["sessionId"];
  auto script = [&](const std::string& body) {
    return driver_call(port, "POST", "/session/" + sid + "/execute/sync", Json{{"script", body}, {"args", Json::array()}});
  };
  auto wait_for = [&](const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
      if (script("return !!(" + condition + ")") == Json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  // The check that runs after the first load offers the update in the sidebar.
  ASSERT_TRUE(wait_for("document.querySelector('.update-pill')")) << "no update pill";
  EXPECT_EQ(script("return document.querySelector('.update-pill').textContent"), Json("Update ready0.9.0"));

  // Progress reaches a function handed to the bridge (download alone installs nothing).
  Json events = driver_call(
      port, "POST", "/session/" + sid + "/execute/async",
      Json{{"script", "const done = arguments[arguments.length - 1]; const seen = [];"
                      "invoke('plugin:updater|check').then((h) => invoke('plugin:updater|download',"
                      " { rid: h.rid, onEvent: (m) => seen.push(m) })).then(() => done(seen), (e) => done(String(e)));"},
           {"args", Json::array()}});
  ASSERT_TRUE(events.is_array()) << events.dump();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  EXPECT_NE(read_file(app), package);

  // A restart that cannot start the program says so instead of answering success.
  fs::rename(app, app.string() + ".away");
  Json refused = driver_call(port, "POST", "/session/" + sid + "/execute/async",
                             Json{{"script", "const done = arguments[arguments.length - 1];"
                                             "invoke('plugin:process|restart').then(() => done('restarted'), done);"},
                                  {"args", Json::array()}});
  EXPECT_EQ(refused, Json("Could not restart " + app.string() + ": No such file or directory"));
  fs::rename(app.string() + ".away", app);

  script("document.querySelector('.update-pill').click(); return null");
  ASSERT_TRUE(wait_for("document.querySelector('.update-sheet [data-action=\"install\"]')")) << "no update sheet";
  script("document.querySelector('.update-sheet [data-action=\"install\"]').click(); return null");

  const fs::path mark = home / "started";
  for (int i = 0; i < 200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(mark)) << "the installed program was not started";
  EXPECT_EQ(read_file(mark), "started --automation\n");
  EXPECT_EQ(read_file(app), package);
  struct stat st{};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}
