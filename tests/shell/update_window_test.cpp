// The whole update in the real window (the test build, which takes the loopback feed and the test
// key from the environment), under its own Xvfb through WebKitWebDriver: the automatic
// check shows the pill, progress reaches the page through the bridge's channel, and "Restart to
// update" installs the package over a copy of the program and starts the installed program; a
// restart that cannot start it fails instead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "shell/updater.hpp"
#include "shell/updater_support.hpp"
#include "shell/window_support.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using namespace marlevon::test;
using namespace std::chrono_literals;
using core::Json;

TEST(UpdateWindow, RestartToUpdateInstallsAndStartsTheNewProgram) {
  if (auto missing = window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;

  TempDir dir;
  const fs::path app = dir.path() / "app" / "marlevon", home = dir.path() / "home";
  fs::create_directories(app.parent_path());
  ASSERT_TRUE(fs::exists(binary_dir() / "marlevon-testfeed"));
  fs::copy_file(binary_dir() / "marlevon-testfeed", app);
  // The "new version": a program that leaves a mark with the arguments it was started with.
  const std::string package = "#!/bin/sh\necho \"started $*\" > \"$HOME/started\"\n";

  FeedServer server;
  TestKey key;
  server.route("/marlevon", {200, package});
  server.route("/latest.json",
               {200, feed("0.9.0", {{shell::updater::platform_key(),
                                     {{"url", server.url("/marlevon")}, {"signature", sign(key, package)}}}})
                         .dump()});

  Display display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Driver driver(home, display.name(),
                {"MARLEVON_UPDATER_ENDPOINT=" + server.url("/latest.json"), "MARLEVON_UPDATER_PUBKEY=" + key.public_file()});
  ASSERT_TRUE(driver.running());
  const std::string sid = driver.open_window(app);
  ASSERT_FALSE(sid.empty());
  auto script = [&](const std::string& body) { return driver.script(sid, body); };

  // The check that runs after the first load offers the update in the sidebar.
  ASSERT_TRUE(driver.wait_for(sid, "document.querySelector('.update-pill')", 20s)) << "no update pill";
  EXPECT_EQ(script("return document.querySelector('.update-pill').textContent"), Json("Update ready0.9.0"));

  // Progress reaches a function handed to the bridge (download alone installs nothing).
  Json downloaded = driver.await(sid, "(() => { const seen = []; return invoke('plugin:updater|check')"
                                     ".then((h) => invoke('plugin:updater|download', { rid: h.rid, onEvent: (m) => seen.push(m) }))"
                                     ".then(() => seen); })()");
  ASSERT_TRUE(downloaded.contains("ok") && downloaded["ok"].is_array()) << downloaded.dump();
  const Json& events = downloaded["ok"];
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  EXPECT_NE(read_file(app), package);

  // A restart that cannot start the program says so instead of answering success.
  fs::rename(app, app.string() + ".away");
  Json refused = driver.invoke(sid, "plugin:process|restart");
  EXPECT_EQ(refused["err"], Json("Could not restart " + app.string() + ": No such file or directory")) << refused.dump();
  EXPECT_EQ(refused["type"], Json("string"));
  fs::rename(app.string() + ".away", app);

  script("document.querySelector('.update-pill').click(); return null");
  ASSERT_TRUE(driver.wait_for(sid, "document.querySelector('.update-sheet [data-action=\"install\"]')", 20s)) << "no update sheet";
  script("document.querySelector('.update-sheet [data-action=\"install\"]').click(); return null");

  // The shell creates the mark before echo writes to it: wait for the whole line.
  const fs::path mark = home / "started";
  auto mark_written = [&] { return fs::exists(mark) && read_file(mark).ends_with("\n"); };
  for (int i = 0; i < 200 && !mark_written(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(mark)) << "the installed program was not started";
  EXPECT_EQ(read_file(mark), "started --automation\n");
  EXPECT_EQ(read_file(app), package);
  struct stat st{};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}
