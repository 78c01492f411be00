// The window tells what went wrong, in the real window driven through WebKitWebDriver: a server
// start on a port another program holds, from the Start server sheet and from the New project
// sheet (its folder typed into the window's own folder dialog through the X server's test
// extension), a reply over the length limit and an approve with
// nothing to apply, a run of a fake agent that fails with its own error output, a task that waits
// for permission, an update check that cannot reach its feed, the settings tabs at the smallest
// window, a cancelled run, an action that ended with errors, and a toast that stays. Pictures of each are kept beside the build (artifacts/failures-*.png).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/updater_support.hpp"
#include "shell/window_support.hpp"
#include "support/fake_agents.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

// Last: Xlib defines macros (True, False, None, Status) that the headers above must not see.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::test::Driver;
using marlevon::test::free_loopback_port;
using namespace std::chrono_literals;

namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Another program's socket listening on 127.0.0.1 at `port`.
class PortTaken {
 public:
  explicit PortTaken(std::uint16_t port) : fd_(marlevon::test::listen_loopback(port, 4)) {}
  ~PortTaken() { if (fd_ >= 0) ::close(fd_); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Keys pressed on the display as a person presses them, for the window's own folder dialog, which
// the page's driver cannot reach.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() {
    if (x_) XCloseDisplay(x_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  bool ok() const { return x_ != nullptr; }

  // Gives the keyboard to the shown top-level window titled `title` (no window manager runs under
  // Xvfb to do it); false while there is none.
  bool focus(const std::string& title) {
    Window root = DefaultRootWindow(x_), parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(x_, root, &root, &parent, &children, &count)) {
      for (unsigned i = count; i-- > 0 && !found;) {
        XWindowAttributes attrs;
        char* name = nullptr;
        if (!XGetWindowAttributes(x_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (XFetchName(x_, children[i], &name) && name && title == name) {
          XRaiseWindow(x_, children[i]);
          XSetInputFocus(x_, children[i], RevertToParent, CurrentTime);
          found = true;
        }
        if (name) XFree(name);
      }
      if (children) XFree(children);
    }
    XSync(x_, False);
    return found;
  }
  // One key by its name ("Return").
  void press(const char* name) { key(XStringToKeysym(name)); }
  // Printable ASCII text, Shift held where the layout needs it.
  void type(const std::string& text) {
    for (char c : text) key(static_cast<KeySym>(static_cast<unsigned char>(c)));
  }

 private:
  void key(KeySym sym) {
    KeyCode code = XKeysymToKeycode(x_, sym);
    if (code == 0) return;
    const bool shift = XkbKeycodeToKeysym(x_, code, 0, 0) != sym;
    KeyCode shift_code = XKeysymToKeycode(x_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(x_, shift_code, True, 0);
    XTestFakeKeyEvent(x_, code, True, 0);
    XTestFakeKeyEvent(x_, code, False, 0);
    if (shift) XTestFakeKeyEvent(x_, shift_code, False, 0);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ::Display* x_;
};

class Failures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = marlevon::test::window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    display_ = std::make_unique<marlevon::test::Display>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    if (driver_ && !sid_.empty()) driver_->close_window(sid_);
  }

  fs::path data() const { return home_.path() / "Marlevon"; }

  // Opens `binary` past the setup flow, with `env` added to the window's environment.
  void open(const std::vector<std::string>& env = {}, const fs::path& binary = marlevon::test::binary_dir() / "marlevon") {
    driver_ = std::make_unique<Driver>(home_.path(), display_->name(), env);
    ASSERT_TRUE(driver_->running());
    sid_ = driver_->open_window(binary);
    ASSERT_FALSE(sid_.empty());
    script("localStorage.setItem('marlevon_onboarded', '1'); return null");
    ASSERT_TRUE(driver_->reload(sid_));
  }

  Json script(const std::string& body) { return driver_->script(sid_, body); }
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 15s) {
    return driver_->wait_for(sid_, condition, limit);
  }
  std::string text(const std::string& selector) {
    Json t = script("const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.textContent.trim() : null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  Json element(const std::string& finder) { return script("return " + finder); }
  // A real mouse click on the first element that `finder` returns; false when there is none.
  bool click(const std::string& finder) {
    Json el = element(finder);
    if (!el.is_object() || !el.contains(kElementKey)) return false;
    Json r = driver_->request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/click");
    return r.contains("value") && r["value"].is_null();
  }
  // Typed keys into the element, as a person types them.
  bool type(const std::string& finder, const std::string& keys) {
    Json el = element(finder);
    if (!el.is_object() || !el.contains(kElementKey)) return false;
    Json r = driver_->request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/value",
                              Json{{"text", keys}});
    return r.contains("value") && r["value"].is_null();
  }
  static std::string by_text(const std::string& selector, const std::string& label) {
    return "[...document.querySelectorAll(" + Json(selector).dump() + ")].find(e => e.textContent.trim() === " +
           Json(label).dump() + ")";
  }
  bool resize(int width, int height) {
    Json rect = driver_->request("POST", "/session/" + sid_ + "/window/rect", Json{{"width", width}, {"height", height}});
    return rect.contains("value") && wait_for("Math.abs(window.outerWidth - " + std::to_string(width) + ") <= 2", 5s);
  }
  // Pictures in light and dark of what is shown now.
  void pictures(const std::string& name) {
    for (const char* t : {"light", "dark"}) {
      script(std::string("document.documentElement.setAttribute('data-theme', '") + t + "'); return null");
      std::this_thread::sleep_for(300ms);
      driver_->save_screenshot(sid_, "failures-" + name + "-" + t + ".png");
    }
    script("document.documentElement.removeAttribute('data-theme'); return null");
  }

  // Starts a server for a project on `site` at `port`; the project as the command answers it.
  Json start_project(const fs::path& site, std::uint16_t port) {
    Json started = driver_->invoke(sid_, "start_server", Json{{"dir", site.string()}, {"port", port}, {"anyOrigin", false},
                                                               {"networkAccess", false}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    return started.value("ok", Json::object());
  }
  std::string row(const std::string& id) const { return "[data-project=\"" + id + "\"]"; }
  // Opens the project's tasks from the overview.
  void open_project(const std::string& id) {
    script("location.reload(); return null");
    ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " .name')", 20s));
    ASSERT_TRUE(click("document.querySelector('" + row(id) + " .name')"));
    ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'project'"));
  }

  marlevon::test::TempDir home_;
  marlevon::test::TempDir site_;
  std::unique_ptr<marlevon::test::Display> display_;
  std::unique_ptr<Driver> driver_;
  std::string sid_;
};

Json task(const std::string& id, const std::string& project, const std::string& status, const std::string& stage,
          const std::string& feedback = "Make the hero title larger on small screens") {
  const std::string ts = "2026-01-02T10:00:00.000Z";
  return Json{{"id", id},
              {"projectId", project},
              {"feedback", feedback},
              {"selector", "h1.hero-title"},
              {"url", "http://localhost:5173/pricing"},
              {"status", status},
              {"stage", stage},
              {"priority", "medium"},
              {"provider", "claude"},
              {"messages", Json::array({Json{{"ts", ts}, {"role", "user"}, {"text", "Make the hero title larger"}}})},
              {"activity", Json::array()},
              {"createdAt", ts},
              {"updatedAt", ts}};
}

}  // namespace

// A start on a port that another program holds is refused at once: the Start server sheet stays
// open with the command's reason, nothing reports success, and the project stays listed, stopped.
TEST_F(Failures, AStartOnATakenPortSaysWhyInTheStartServerSheet) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::uint16_t port = free_loopback_port();
  const std::string id = start_project(site_.path(), port).value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(driver_->invoke(sid_, "stop_server", Json{{"projectId", id}}).contains("ok"));
  PortTaken taken(port);
  ASSERT_TRUE(taken.ok());
  script("location.reload(); return null");
  ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"stopped\"]')", 20s));

  // The sheet proposes the project's last port, which is the one now taken.
  ASSERT_TRUE(click("document.querySelector('" + row(id) + " button[aria-label=\"Start server\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('.start-sheet')"));
  ASSERT_EQ(script("return document.querySelector('#start-server-port').value"), Json(std::to_string(port)));
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(click("document.querySelector('.start-sheet [data-action=\"start\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('.start-sheet [data-part=\"start-error\"]')", 10s))
      << "the sheet shows no reason: " << text(".start-sheet");
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
  EXPECT_NE(text(".start-sheet [data-part=\"start-error\"]").find("Address already in use"), std::string::npos)
      << text(".start-sheet [data-part=\"start-error\"]");
  EXPECT_FALSE(script("return !!document.querySelector('.toast')").get<bool>()) << text(".toast-text");
  EXPECT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"stopped\"]')", 5s));
  pictures("start-server-refused");
  ASSERT_TRUE(resize(660, 650));
  pictures("start-server-refused-660x650");

  // Another port from the same sheet starts the server.
  const std::string field = "document.querySelector('#start-server-port')";
  script(field + ".select(); return null");
  ASSERT_TRUE(type(field, std::to_string(free_loopback_port())));
  ASSERT_TRUE(click("document.querySelector('.start-sheet [data-action=\"start\"]')"));
  EXPECT_TRUE(wait_for("!document.querySelector('.start-sheet')", 10s));
  EXPECT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"running\"]')", 20s));
  Json listed = driver_->invoke(sid_, "list_projects");
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1) << listed.dump();
}

// The same from the New project sheet, its folder chosen in the window's own folder dialog: the
// sheet says why at once, with no "Project added", and another port then adds the project.
TEST_F(Failures, ANewProjectOnATakenPortSaysWhyInTheSheet) {
  // The dialog opens with its location field shown, where the folder's path is typed.
  const fs::path config = home_.path() / ".config";
  marlevon::test::write_file(config / "glib-2.0" / "settings" / "keyfile",
                             "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\nlocation-mode='filename-entry'\n");
  ASSERT_NO_FATAL_FAILURE(open({"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config.string()}));
  const fs::path folder = site_.path() / "shop";
  fs::create_directories(folder);
  const std::uint16_t port = free_loopback_port();
  PortTaken taken(port);
  ASSERT_TRUE(taken.ok());
  Keyboard keys(display_->name());
  ASSERT_TRUE(keys.ok());

  ASSERT_TRUE(click(by_text(".toolbar button", "Add project")));
  ASSERT_TRUE(wait_for("document.querySelector('#new-project-title')"));
  const std::string chosen = "(document.querySelector('[data-field=\"folder\"]') || {}).title === " + Json(folder.string()).dump();
  for (int i = 0; i < 50 && !keys.focus("Select project folder"); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  keys.type(folder.string());
  std::this_thread::sleep_for(500ms);
  keys.press("Return");
  ASSERT_TRUE(wait_for(chosen, 5s)) << "the folder dialog did not take the path";

  const std::string field = "document.querySelector('#new-project-port')";
  script(field + ".select(); return null");
  ASSERT_TRUE(type(field, std::to_string(port)));
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(click("document.querySelector('[role=\"dialog\"] [data-action=\"create\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('[role=\"dialog\"] [data-part=\"start-error\"]')", 10s))
      << "the sheet shows no reason: " << text("[role=\"dialog\"]");
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
  EXPECT_NE(text("[data-part=\"start-error\"]").find("Address already in use"), std::string::npos)
      << text("[data-part=\"start-error\"]");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(script("return !!document.querySelector('.toast')").get<bool>()) << text(".toast-text");
  EXPECT_EQ(text("[role=\"dialog\"] .sheet-note"), "Server starts right away");
  pictures("new-project-refused");
  Json listed = driver_->invoke(sid_, "list_projects");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  for (const Json& p : listed["ok"]) EXPECT_TRUE(p["runningPort"].is_null()) << p.dump();

  // Another port adds it.
  script(field + ".select(); return null");
  ASSERT_TRUE(type(field, std::to_string(free_loopback_port())));
  ASSERT_TRUE(click("document.querySelector('[role=\"dialog\"] [data-action=\"create\"]')"));
  EXPECT_TRUE(wait_for("(document.querySelector('.toast-text') || {}).textContent === 'Project added'", 20s))
      << text(".toast-text");
  EXPECT_TRUE(wait_for("!document.querySelector('#new-project-title')"));
  listed = driver_->invoke(sid_, "list_projects");
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1) << listed.dump();
  EXPECT_FALSE(listed["ok"][0]["runningPort"].is_null());
}

// A reply over the server's limit is refused, and the text comes back into the box with the
// server's reason; near the limit the box counts what is left. An approve with nothing to apply
// shows its reason too.
TEST_F(Failures, ARefusedReplyComesBackAndARefusedApproveSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string id = start_project(site_.path(), free_loopback_port()).value("id", "");
  ASSERT_FALSE(id.empty());
  marlevon::test::write_file(data() / "projects" / id / "annotations.json",
                             Json::array({task("t1", id, "review", "Review")}).dump());
  ASSERT_NO_FATAL_FAILURE(open_project(id));
  const std::string box = "document.querySelector('.reply-box')";
  ASSERT_TRUE(wait_for(box + " && !" + box + ".disabled", 20s));

  // Most of the text goes in as one paste (typing thousands of keys takes minutes), the rest typed.
  script(box + ".focus(); " + box + ".value = 'x'.repeat(4980); " + box +
         ".dispatchEvent(new Event('input', {bubbles: true})); return null");
  ASSERT_TRUE(type(box, std::string(10, 'x')));
  EXPECT_EQ(text("[data-part=\"length\"]"), "10 characters left");
  ASSERT_TRUE(type(box, std::string(11, 'y')));
  EXPECT_EQ(text("[data-part=\"length\"]"), "1 character over the limit");
  ASSERT_TRUE(type(box, "\xEE\x80\x87"));  // Enter
  ASSERT_TRUE(wait_for("document.querySelector('[data-part=\"action-error\"]')", 10s)) << "no reason shown";
  EXPECT_EQ(text("[data-part=\"action-error\"]"), "feedback must be 5000 characters or fewer");
  EXPECT_EQ(script("return " + box + ".value.length"), Json(5001));
  EXPECT_EQ(script("return document.querySelectorAll('.message').length"), Json(1));
  pictures("reply-refused");

  ASSERT_TRUE(click("document.querySelector('.approve')"));
  ASSERT_TRUE(wait_for("(document.querySelector('[data-part=\"action-error\"]') || {}).textContent === 'No proposed changes to apply'", 10s))
      << text("[data-part=\"action-error\"]");
  EXPECT_EQ(script("return " + box + ".value.length"), Json(5001));
  ASSERT_TRUE(resize(660, 650));
  pictures("approve-refused-660x650");
}

// A run whose agent fails shows the agent's own error output, and its failure entry carries no
// success mark; so does a failed task stored before the cause was kept with it. A task waiting for permission shows a waiting mark, not a spinner; activity text
// shows its code as code.
TEST_F(Failures, AFailedRunShowsItsCauseAndAWaitingTaskDoesNotSpin) {
  marlevon::test::FakeAgents agents("fake_agent.py", {"claude"});
  agents.scenario(Json::array({Json{{"err", "Error: Invalid API key \xC2\xB7 Please run /login\n"}}, Json{{"exit", 1}}}));
  ASSERT_NO_FATAL_FAILURE(open({"PATH=" + std::string(::getenv("PATH"))}));
  const std::uint16_t port = free_loopback_port();
  Json project = start_project(site_.path(), port);
  const std::string id = project.value("id", "");
  ASSERT_FALSE(id.empty());

  Json waiting = task("t-wait", id, "running", "Awaiting permission");
  waiting["feedback"] = "Waiting for an answer";
  waiting["activity"] = Json::array({Json{{"ts", "2026-01-02T10:00:01.000Z"}, {"text", "Searching for `<h1>`"}},
                                     Json{{"ts", "2026-01-02T10:00:02.000Z"}, {"text", "Permission requested: Edit"}}});
  Json stored = task("t-old", id, "failed", "Failed (exit 127)");
  stored["feedback"] = "Stored before";
  stored["activity"] = Json::array({Json{{"ts", "2026-01-02T10:00:01.000Z"}, {"text", "Run failed with exit code 127"}}});
  const std::string missing = "claude CLI not found. Install it or set its path in Settings \xE2\x80\xBA Agents.";
  stored["events"] = Json::array({Json{{"ts", "2026-01-02T10:00:01.000Z"}, {"type", "stderr"},
                                       {"data", {{"type", "stderr"}, {"text", missing}}}}});
  marlevon::test::write_file(data() / "projects" / id / "annotations.json", Json::array({waiting, stored}).dump());

  Json body{{"feedback", "Make it blue"}, {"selector", "#buy"}, {"url", "http://localhost:5173/"}, {"provider", "claude"}};
  auto answer = marlevon::test::http_request(
      port, "POST", "/annotations",
      {{"Authorization", "Bearer " + project.value("token", "")}, {"Content-Type", "application/json"}}, body.dump());
  ASSERT_EQ(answer.status, 201u) << answer.body;
  ASSERT_NO_FATAL_FAILURE(open_project(id));

  const std::string failed = by_text(".entry .feedback", "Make it blue");
  ASSERT_TRUE(wait_for(failed + " && " + failed + ".closest('.entry').querySelector('.status-failed')", 30s));
  ASSERT_TRUE(click(failed));
  ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title').textContent === 'Make it blue'"));
  // The cause the server kept stands under the failure, which has no success mark.
  ASSERT_TRUE(wait_for("document.querySelector('.timeline .step:last-child[data-mark=\"cause\"]')", 10s))
      << text(".task-detail");
  EXPECT_EQ(text(".timeline .step:last-child .step-text"), "Error: Invalid API key \xC2\xB7 Please run /login");
  EXPECT_EQ(script("return [...document.querySelectorAll('.timeline .step')].slice(-2)"
                   ".map(s => [s.dataset.mark, s.querySelector('.step-text').textContent])"),
            Json::array({Json::array({"failed", "Run failed with exit code 1"}),
                         Json::array({"cause", "Error: Invalid API key \xC2\xB7 Please run /login"})}));
  EXPECT_FALSE(script("return !!document.querySelector('[data-part=\"failure-cause\"]')").get<bool>());
  pictures("run-failed");

  // A task stored before the cause was kept as an entry shows it from its stored error output.
  ASSERT_TRUE(click(by_text(".entry .feedback", "Stored before")));
  ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title').textContent === 'Stored before'"));
  EXPECT_EQ(text("[data-part=\"failure-cause\"] pre"),
            "claude CLI not found. Install it or set its path in Settings \xE2\x80\xBA Agents.");
  EXPECT_EQ(script("return document.querySelector('.timeline .step:last-child').dataset.mark"), Json("failed"));
  pictures("run-failed-stored");

  ASSERT_TRUE(click(by_text(".entry .feedback", "Waiting for an answer")));
  ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title').textContent === 'Waiting for an answer'"));
  EXPECT_EQ(script("return document.querySelectorAll('.project-view .spin').length"), Json(0));
  EXPECT_EQ(script("return document.querySelector('.timeline .step:last-child').dataset.mark"), Json("waiting"));
  EXPECT_EQ(script("return [...document.querySelectorAll('.timeline .step-text code')].map(c => c.textContent)"),
            Json::array({"<h1>"}));
  EXPECT_EQ(text(".timeline .step:first-child .step-text"), "Searching for <h1>");
  pictures("awaiting-permission");
  ASSERT_TRUE(resize(660, 650));
  pictures("awaiting-permission-660x650");
}

// The Updates tab says "You are up to date." only after a check that reached the feed.
TEST_F(Failures, AnUpdateCheckThatCannotReachTheFeedSaysSo) {
  ASSERT_TRUE(fs::exists(marlevon::test::binary_dir() / "marlevon-testfeed"));
  marlevon::test::FeedServer feed;
  marlevon::test::TestKey key;
  feed.route("/latest.json", {503, "down for maintenance"});
  ASSERT_NO_FATAL_FAILURE(open({"MARLEVON_UPDATER_ENDPOINT=" + feed.url("/latest.json"),
                                "MARLEVON_UPDATER_PUBKEY=" + key.public_file()},
                               marlevon::test::binary_dir() / "marlevon-testfeed"));
  ASSERT_TRUE(click(by_text(".sidebar button, .sidebar a, .sb-item", "Settings")));
  ASSERT_TRUE(click(by_text("[aria-label=\"Settings sections\"] button", "Updates")));
  const std::string status = "(document.querySelector('.upd-status') || {}).textContent";
  ASSERT_TRUE(wait_for(status + " === 'The update check failed.'", 20s)) << text(".upd-status");
  EXPECT_EQ(text("[data-part=\"check-error\"]"), "Could not fetch the update feed: the server answered 503");
  pictures("update-check-failed");

  // The feed answers now, with nothing newer than the running version.
  feed.route("/latest.json", {200, marlevon::test::feed("0.8.5", Json::object()).dump()});
  ASSERT_TRUE(click("document.querySelector('[data-action=\"check\"]')"));
  EXPECT_TRUE(wait_for(status + " === 'Checked just now. You are up to date.'", 20s)) << text(".upd-status");
  EXPECT_FALSE(script("return !!document.querySelector('[data-part=\"check-error\"]')").get<bool>());
}

// At the smallest window the settings stay inside their cards: nothing scrolls sideways, no button
// is cut, and no control covers the text beside it.
TEST_F(Failures, SettingsFitTheSmallestWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(resize(660, 650));
  ASSERT_TRUE(click(by_text(".sidebar button, .sidebar a, .sb-item", "Settings")));
  const std::string measure = R"(
    const box = (e) => e.getBoundingClientRect();
    const overlaps = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
    const sideways = [...document.querySelectorAll('.settings-scroll, .settings-scroll *')]
      .filter(e => ['auto', 'scroll'].includes(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1
                   && !e.closest('.ob-cmd'))
      .map(e => e.className);
    const content = box(document.querySelector('.settings-scroll'));
    const cut = [...document.querySelectorAll('.settings-scroll button, .settings-scroll .segmented')]
      .filter(e => e.scrollWidth > e.clientWidth + 1 || box(e).right > content.right + 1)
      .map(e => e.textContent.trim() || e.getAttribute('aria-label'));
    // The words themselves, wherever they spill: a range over the text, not the text's own box.
    const words = (e) => { const r = document.createRange(); r.selectNodeContents(e); return r.getBoundingClientRect(); };
    const covered = [...document.querySelectorAll('.settings-row')].filter(row => {
      const text = row.querySelector('.settings-row-text');
      return [...row.children].filter(c => c !== text).some(c => overlaps(box(c), words(text)));
    }).map(row => row.querySelector('.settings-row-title').textContent);
    return {sideways, cut, covered, page: document.documentElement.scrollWidth - document.documentElement.clientWidth};
  )";
  for (std::string tab : {"General", "Agents", "Updates"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(click(by_text("[aria-label=\"Settings sections\"] button", tab)));
    if (tab == "Agents") {
      ASSERT_TRUE(wait_for("document.querySelectorAll('[data-action=\"custom-path\"]').length === 3", 30s));
    }
    std::this_thread::sleep_for(400ms);
    Json m = script(measure);
    EXPECT_EQ(m["sideways"], Json::array()) << m.dump();
    EXPECT_EQ(m["cut"], Json::array()) << m.dump();
    EXPECT_EQ(m["covered"], Json::array()) << m.dump();
    EXPECT_LE(m["page"].get<double>(), 0) << m.dump();
    pictures("settings-" + tab + "-660x650");
  }
  ASSERT_TRUE(resize(1200, 800));
  for (std::string tab : {"General", "Agents"}) {
    ASSERT_TRUE(click(by_text("[aria-label=\"Settings sections\"] button", tab)));
    std::this_thread::sleep_for(400ms);
    pictures("settings-" + tab + "-1200x800");
  }
}

namespace {

// The shown toast: its text, its role, its icon's drawing and that icon's colour; null when none.
constexpr const char* kToast = R"(
  const t = document.querySelector('.toast');
  if (!t) return null;
  const icon = t.querySelector('svg');
  return {text: t.querySelector('.toast-text').textContent.trim(), role: t.getAttribute('role'),
          icon: icon.innerHTML, color: getComputedStyle(icon).color};
)";

// A colour token of the style sheet as the page draws it.
std::string token_colour(const std::string& name) {
  return "(() => { const e = document.createElement('span'); e.style.color = 'var(" + name +
         ")'; document.body.append(e); const c = getComputedStyle(e).color; e.remove(); return c; })()";
}

}  // namespace

// A start that fails, from the row's Restart and from the toolbar's Start, is told as a failure:
// its own mark in the failure colour, announced as an alert, and kept until it is dismissed. A
// finished action still gets the success toast.
TEST_F(Failures, AFailedStartIsToldAsAFailureUntilDismissed) {
  ASSERT_NO_FATAL_FAILURE(open());
  const fs::path site = site_.path() / "site";
  fs::create_directories(site);
  const std::string id = start_project(site, free_loopback_port()).value("id", "");
  ASSERT_FALSE(id.empty());
  script("location.reload(); return null");
  ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"running\"]')", 20s));

  auto menu = [&](const std::string& item) {
    ASSERT_TRUE(click("document.querySelector('" + row(id) + " button[aria-label=\"More actions\"]')"));
    ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " .menu')"));
    ASSERT_TRUE(click(by_text(row(id) + " .menu-item", item)));
  };
  ASSERT_NO_FATAL_FAILURE(menu("Copy token"));
  ASSERT_TRUE(wait_for("document.querySelector('.toast')"));
  const Json ok = script(kToast);
  EXPECT_EQ(ok["text"], "Token copied to clipboard");
  EXPECT_EQ(ok["role"], "status");
  EXPECT_EQ(ok["color"], script("return " + token_colour("--ok")));
  ASSERT_TRUE(click("document.querySelector('.toast-close')"));

  fs::rename(site, site_.path() / "moved");
  const std::string reason = site.string() + " does not exist";
  auto told_as_failure = [&](const std::string& how) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(wait_for("(document.querySelector('.toast-text') || {}).textContent === " + Json(reason).dump(), 20s))
        << script(kToast).dump();
    const Json failed = script(kToast);
    EXPECT_EQ(failed["role"], "alert") << failed.dump();
    EXPECT_NE(failed["icon"], ok["icon"]) << "the success mark";
    EXPECT_EQ(failed["color"], script("return " + token_colour("--fail"))) << failed.dump();
    pictures("start-failed-" + how);
    // Longer than a success toast stays.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(script(kToast), failed) << "the failure went away unread";
    ASSERT_TRUE(click("document.querySelector('.toast-close')"));
    EXPECT_TRUE(wait_for("!document.querySelector('.toast')", 2s));
  };

  ASSERT_NO_FATAL_FAILURE(menu("Restart"));
  ASSERT_NO_FATAL_FAILURE(told_as_failure("restart"));
  EXPECT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"stopped\"]')", 5s));

  ASSERT_TRUE(click("document.querySelector('" + row(id) + " .name')"));
  ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'project'"));
  ASSERT_TRUE(click(by_text(".toolbar button", "Start")));
  ASSERT_NO_FATAL_FAILURE(told_as_failure("toolbar-start"));
  EXPECT_TRUE(wait_for("document.querySelector('.toolbar [data-pill=\"stopped\"]')", 5s));
  ASSERT_TRUE(resize(660, 650));
  ASSERT_TRUE(click(by_text(".toolbar button", "Start")));
  ASSERT_TRUE(wait_for("document.querySelector('.toast')", 20s));
  pictures("start-failed-660x650");
}

// What a task shows agrees with its status, also when an editor's agent sets the status over MCP
// and the stored stage was written for the status before.
TEST_F(Failures, ATaskSetOverMcpShowsItsNewStatus) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::uint16_t port = free_loopback_port();
  Json project = start_project(site_.path(), port);
  const std::string id = project.value("id", "");
  ASSERT_FALSE(id.empty());
  marlevon::test::write_file(data() / "projects" / id / "annotations.json",
                             Json::array({task("t-failed", id, "failed", "Failed (exit 1)", "Failed first"),
                                          task("t-done", id, "completed", "Completed", "Done first"),
                                          task("t-kept", id, "failed", "Failed (exit 2)", "Still failed")})
                                 .dump());

  auto set_status = [&](const std::string& task_id, const std::string& status) {
    Json call{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "update_annotation_status"}, {"arguments", {{"id", task_id}, {"status", status}}}}}};
    auto answer = marlevon::test::http_request(
        port, "POST", "/mcp",
        {{"Authorization", "Bearer " + project.value("token", "")}, {"Content-Type", "application/json"}}, call.dump());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    ASSERT_EQ(answer.body.find("isError"), std::string::npos) << answer.body;
  };
  ASSERT_NO_FATAL_FAILURE(set_status("t-failed", "completed"));
  ASSERT_NO_FATAL_FAILURE(set_status("t-done", "failed"));
  ASSERT_NO_FATAL_FAILURE(open_project(id));

  // Per task: the list's status text and class, then the detail's pill text and class.
  const std::string shown = R"(
    const entry = document.querySelector('.entry[data-id="' + arguments[0] + '"]');
    const pill = document.querySelector('.detail-pane .status-pill');
    return [entry.querySelector('.status-text').textContent.trim(), entry.querySelector('.status').className,
            pill.textContent.trim(), pill.className];
  )";
  struct Case {
    std::string id, feedback;
    Json expected;
  };
  for (const Case& c : {Case{"t-failed", "Failed first", Json::array({"Done", "status status-completed", "Done", "pill status-pill pill-ok"})},
                        Case{"t-done", "Done first", Json::array({"Failed", "status status-failed", "Failed", "pill status-pill pill-fail"})},
                        Case{"t-kept", "Still failed", Json::array({"Failed (exit 2)", "status status-failed", "Failed (exit 2)", "pill status-pill pill-fail"})}}) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(click(by_text(".entry .feedback", c.feedback)));
    ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title').textContent === " + Json(c.feedback).dump()));
    Json r = driver_->request("POST", "/session/" + sid_ + "/execute/sync", Json{{"script", shown}, {"args", {c.id}}});
    EXPECT_EQ(r["value"], c.expected);
  }
  ASSERT_TRUE(click(by_text(".entry .feedback", "Failed first")));
  ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title').textContent === 'Failed first'"));
  pictures("mcp-completed");
}

// The label of a busy server says what is being done: starting servers read "Starting" though
// the list already shows them running, and only a stop reads "Stopping", in the rows and in the
// toolbar.
TEST_F(Failures, ABusyServerSaysWhetherItStartsOrStops) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<std::string> ids;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    const fs::path site = site_.path() / name;
    fs::create_directories(site);
    ids.push_back(start_project(site, free_loopback_port()).value("id", ""));
    ASSERT_FALSE(ids.back().empty());
    ASSERT_TRUE(driver_->invoke(sid_, "stop_server", Json{{"projectId", ids.back()}}).contains("ok"));
  }
  script("location.reload(); return null");
  for (const std::string& id : ids)
    ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"stopped\"]')", 20s));

  // Every busy label drawn from now on, with its row ("toolbar" for the toolbar's).
  script(R"(
    window.__busy = [];
    const note = () => {
      for (const e of document.querySelectorAll('[data-server="busy"], [data-pill="busy"]')) {
        const r = e.closest('[data-project]');
        const seen = (r ? r.dataset.project : 'toolbar') + ' ' + e.textContent.trim();
        if (!window.__busy.includes(seen)) window.__busy.push(seen);
      }
    };
    new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
    return null;
  )");
  // One after the other, each while the ones before are still busy; the sidebar's Projects reads
  // the list again meanwhile, as the window's own polls do.
  for (const std::string& id : ids) {
    ASSERT_TRUE(click("document.querySelector('" + row(id) + " button[aria-label=\"Start server\"]')"));
    ASSERT_TRUE(wait_for("document.querySelector('.start-sheet')"));
    ASSERT_TRUE(click("document.querySelector('.start-sheet [data-action=\"start\"]')"));
    ASSERT_TRUE(wait_for("!document.querySelector('.start-sheet')", 10s));
    ASSERT_TRUE(click(by_text(".sb-item-label", "Projects")));
  }
  for (const std::string& id : ids)
    ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"running\"]')", 20s));
  Json seen = script("return window.__busy");
  for (const std::string& id : ids) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json(id + " Starting")), seen.end()) << seen.dump();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), Json(id + " Stopping")), seen.end()) << seen.dump();
  }

  ASSERT_TRUE(click("document.querySelector('" + row(ids[0]) + " button[aria-label=\"Stop server\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('" + row(ids[0]) + " [data-server=\"stopped\"]')", 20s));
  seen = script("return window.__busy");
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json(ids[0] + " Stopping")), seen.end()) << seen.dump();

  // The toolbar: Start waits for the server to answer, with the list already showing it running.
  script("window.__busy = []; return null");
  ASSERT_TRUE(click("document.querySelector('" + row(ids[0]) + " .name')"));
  ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'project'"));
  ASSERT_TRUE(click(by_text(".toolbar button", "Start")));
  ASSERT_TRUE(wait_for("document.querySelector('.toolbar [data-pill=\"running\"]')", 20s));
  EXPECT_EQ(script("return window.__busy"), Json::array({"toolbar Starting"}));
  script("window.__busy = []; return null");
  ASSERT_TRUE(click(by_text(".toolbar button", "Stop")));
  ASSERT_TRUE(wait_for("document.querySelector('.toolbar [data-pill=\"stopped\"]')", 20s));
  EXPECT_EQ(script("return window.__busy"), Json::array({"toolbar Stopping"}));
}

// A run that the user cancels says so once its agent is gone: the exit that the cancel brings
// leaves it "Cancelled", in the list and in the detail, with the cancel's entry last and no
// failure after it. The project runs one task at a time, so a second task done proves the first
// one's end recorded.
TEST_F(Failures, ACancelledRunSaysCancelledAfterItsAgentEnds) {
  marlevon::test::FakeAgents agents("fake_agent.py", {"claude"});
  agents.scenario(Json::array({Json{{"sleep", 60}}}));
  ASSERT_NO_FATAL_FAILURE(open({"PATH=" + std::string(::getenv("PATH"))}));
  const std::uint16_t port = free_loopback_port();
  Json project = start_project(site_.path(), port);
  const std::string id = project.value("id", "");
  ASSERT_FALSE(id.empty());
  const marlevon::test::HeaderList auth{{"Authorization", "Bearer " + project.value("token", "")},
                                     {"Content-Type", "application/json"}};
  Json body{{"feedback", "Make it blue"}, {"selector", "#buy"}, {"url", "http://localhost:5173/"}, {"provider", "claude"}};
  auto created = marlevon::test::http_request(port, "POST", "/annotations", auth, body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string task_id = Json::parse(created.body).value("id", "");
  ASSERT_NO_FATAL_FAILURE(open_project(id));
  const std::string entry = ".entry[data-id=\"" + task_id + "\"]";
  ASSERT_TRUE(wait_for("document.querySelector('" + entry + " .status-running')", 30s)) << text(".task-list");
  // The agent has read its scenario once it has logged its input: the next task's can be set.
  for (int i = 0; i < 300 && agents.logged().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(agents.logged().empty());
  agents.scenario(Json::array({Json{{"exit", 0}}}));

  auto cancelled = marlevon::test::http_request(port, "POST", "/annotations/" + task_id + "/cancel", auth, std::nullopt);
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  body["feedback"] = "Then make it green";
  auto next = marlevon::test::http_request(port, "POST", "/annotations", auth, body.dump());
  ASSERT_EQ(next.status, 201u) << next.body;
  const std::string next_id = Json::parse(next.body).value("id", "");
  ASSERT_TRUE(wait_for("document.querySelector('.entry[data-id=\"" + next_id + "\"] .status-completed')", 30s))
      << text(".task-list");
  ASSERT_TRUE(click("document.querySelector('" + entry + " .feedback')"));
  ASSERT_TRUE(wait_for("document.querySelector('.entry.selected') && document.querySelector('.entry.selected').dataset.id === '" +
                       task_id + "' && document.querySelector('.timeline .step:last-child .step-text')"));
  EXPECT_EQ(text(".timeline .step:last-child .step-text"), "Run cancelled by user") << text(".task-detail");
  // The list follows the stream, paced: the entry's word comes in its own time.
  EXPECT_TRUE(wait_for("document.querySelector('" + entry + " .status-text').textContent.trim() === 'Cancelled'", 10s))
      << text(entry + " .status-text");
  EXPECT_EQ(script("return document.querySelector('" + entry + " .status').className"), Json("status status-failed"));
  EXPECT_EQ(text(".detail-pane .status-pill"), "Cancelled");
  EXPECT_EQ(script("return document.querySelector('.detail-pane .status-pill').className"),
            Json("pill status-pill pill-fail"));
  pictures("cancelled");
  ASSERT_TRUE(resize(660, 650));
  pictures("cancelled-660x650");
}

// An approve or a revert that left files as they were is not drawn as a success: a stage ending
// in "(with errors)" gets the warning mark and colour in the list and the detail, whatever its
// status; a revert without errors keeps the success mark.
TEST_F(Failures, AnActionWithErrorsIsMarkedAsAWarning) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string id = start_project(site_.path(), free_loopback_port()).value("id", "");
  ASSERT_FALSE(id.empty());
  Json reverted = task("t-reverted", id, "completed", "Reverted (with errors)", "Reverted with errors");
  reverted["activity"] = Json::array({Json{{"ts", "2026-01-02T10:00:01.000Z"},
                                           {"text", "Reverted with 1 failure(s): src/a.css: the file changed since"}}});
  Json applied = task("t-applied", id, "review", "Applied (with errors)", "Applied with errors");
  applied["proposedChanges"] = Json::array({Json{{"type", "edit"}, {"filePath", "src/a.css"}, {"oldString", "red"},
                                                 {"newString", "blue"}}});
  Json clean = task("t-clean", id, "completed", "Reverted", "Reverted cleanly");
  marlevon::test::write_file(data() / "projects" / id / "annotations.json",
                             Json::array({reverted, applied, clean}).dump());
  ASSERT_NO_FATAL_FAILURE(open_project(id));

  // Per task: the list's status text, its colour and its icon's drawing; the detail pill's text,
  // colour and icon.
  const std::string shown = R"(
    const entry = document.querySelector('.entry[data-id="' + arguments[0] + '"] .status');
    const pill = document.querySelector('.detail-pane .status-pill');
    return {list: [entry.textContent.trim(), getComputedStyle(entry).color, entry.querySelector('svg').innerHTML],
            pill: [pill.textContent.trim(), getComputedStyle(pill).color, pill.querySelector('svg').innerHTML]};
  )";
  const Json warn = script("return " + token_colour("--warn"));
  const Json ok = script("return " + token_colour("--ok"));
  ASSERT_NE(warn, ok);
  std::map<std::string, Json> seen;
  for (const char* task_id : {"t-reverted", "t-applied", "t-clean"}) {
    ASSERT_TRUE(click("document.querySelector('.entry[data-id=\"" + std::string(task_id) + "\"] .feedback')"));
    ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title') && document.querySelector('.entry.selected').dataset.id === '" +
                         std::string(task_id) + "'"));
    seen[task_id] = driver_->request("POST", "/session/" + sid_ + "/execute/sync",
                                     Json{{"script", shown}, {"args", {task_id}}})["value"];
    if (std::string(task_id) == "t-reverted") pictures("with-errors");
  }
  const std::string check = seen["t-clean"]["list"][2];
  EXPECT_EQ(seen["t-clean"]["list"][1], ok) << seen["t-clean"].dump();
  struct Case {
    const char* id;
    const char* stage;
  };
  for (const Case& c : {Case{"t-reverted", "Reverted (with errors)"}, Case{"t-applied", "Applied (with errors)"}}) {
    SCOPED_TRACE(c.id);
    const Json& s = seen[c.id];
    for (const char* where : {"list", "pill"}) {
      SCOPED_TRACE(where);
      EXPECT_EQ(s[where][0], c.stage);
      EXPECT_EQ(s[where][1], warn) << s.dump();
      EXPECT_NE(s[where][2], check) << "the success mark";
    }
    EXPECT_EQ(s["list"][2], s["pill"][2]) << "the same mark in the list and the detail";
  }
  ASSERT_TRUE(resize(660, 650));
  ASSERT_TRUE(click("document.querySelector('.entry[data-id=\"t-reverted\"] .feedback')"));
  pictures("with-errors-660x650");
}

// A toast that stays until it is dismissed covers no action: not the task footer's Approve and
// Reject, not the toolbar, the task list or the overview's rows, at the default and at the
// smallest window.
TEST_F(Failures, AnErrorToastCoversNoAction) {
  ASSERT_NO_FATAL_FAILURE(open());
  const fs::path site = site_.path() / "site";
  fs::create_directories(site);
  const std::string id = start_project(site, free_loopback_port()).value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(driver_->invoke(sid_, "stop_server", Json{{"projectId", id}}).contains("ok"));
  Json review = task("t-review", id, "review", "Review");
  review["proposedChanges"] = Json::array({Json{{"type", "edit"}, {"filePath", "src/a.css"}, {"oldString", "red"},
                                                {"newString", "blue"}}});
  Json tasks = Json::array({review});
  for (int i = 0; i < 8; ++i) tasks.push_back(task("t-" + std::to_string(i), id, "completed", "Completed", "Task " + std::to_string(i)));
  marlevon::test::write_file(data() / "projects" / id / "annotations.json", tasks.dump());
  fs::rename(site, site_.path() / "moved");
  ASSERT_TRUE(resize(1200, 800));
  ASSERT_NO_FATAL_FAILURE(open_project(id));
  ASSERT_TRUE(wait_for("document.querySelector('.approve') && document.querySelector('.reject')", 20s));

  // The actions that the shown toast overlaps, by their text or label.
  const std::string covered = R"(
    const toast = document.querySelector('.toast');
    if (!toast) return null;
    const t = toast.getBoundingClientRect();
    return [...document.querySelectorAll('button, a[href], input, textarea, select, [role="tab"], [tabindex]')]
      .filter(e => !toast.contains(e))
      .filter(e => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
      })
      .map(e => (e.getAttribute('aria-label') || e.textContent).trim().slice(0, 40));
  )";
  ASSERT_TRUE(click(by_text(".toolbar button", "Start")));
  const std::string reason = site.string() + " does not exist";
  ASSERT_TRUE(wait_for("(document.querySelector('.toast-text') || {}).textContent === " + Json(reason).dump(), 20s))
      << script(kToast).dump();
  struct Size {
    int width, height;
  };
  for (const Size& s : {Size{1200, 800}, Size{660, 650}}) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(resize(s.width, s.height));
    ASSERT_TRUE(click("document.querySelector('.entry[data-id=\"t-review\"] .feedback')"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(script(covered), Json::array()) << "in the tasks view";
    pictures("toast-tasks-" + size);
  }
  ASSERT_TRUE(click("document.querySelector('.toolbar button[aria-label=\"Back to projects\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'list' && document.querySelector('" + row(id) + "')"));
  for (const Size& s : {Size{660, 650}, Size{1200, 800}}) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(resize(s.width, s.height));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(script(covered), Json::array()) << "in the overview";
    pictures("toast-overview-" + size);
  }
  EXPECT_EQ(text(".toast-text"), reason) << "the failure went away unread";
}

namespace {

// Where the controls that must stay put stand: the overview's rows and their buttons, the tasks
// view's filters, entries and footer controls (none inside the notice), each as [left, top, width,
// height] by what it is.
constexpr const char* kBoxes = R"(
  const out = {};
  const put = (name, e) => {
    if (e.closest('.toast')) return;
    const r = e.getBoundingClientRect();
    out[name] = [r.left, r.top, r.width, r.height].map(v => Math.round(v * 2) / 2);
  };
  for (const row of document.querySelectorAll('.row')) {
    put('row ' + row.dataset.project, row);
    row.querySelectorAll('.c-actions button').forEach((b, i) => put('row ' + row.dataset.project + ' button ' + i, b));
  }
  document.querySelectorAll('.list-pane [role="tab"]').forEach((t, i) => put('filter ' + i, t));
  for (const e of document.querySelectorAll('.entry')) put('entry ' + e.dataset.id, e);
  document.querySelectorAll('.footer button, .footer textarea').forEach((b, i) => put('footer ' + i, b));
  return out;
)";

// The toolbar and footer controls whose middle point does not reach them, with what it reaches;
// and whether a notice showed meanwhile.
constexpr const char* kMissed = R"(
  const missed = [];
  let checked = 0;
  for (const e of document.querySelectorAll('.toolbar button, .toolbar input, .footer button, .footer textarea')) {
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    ++checked;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!e.contains(hit))
      missed.push((e.getAttribute('aria-label') || e.getAttribute('title') || e.textContent).trim() + ' -> ' +
                  (hit ? hit.tagName + '.' + hit.getAttribute('class') : 'nothing'));
  }
  return {missed, checked, notice: !!document.querySelector('.toast')};
)";

}  // namespace

// A notice takes no room: the overview's rows and their buttons, and the tasks view's filters,
// entries and footer stand where they stood before it came, while it shows and after it has gone,
// for a finished action (which goes by itself) and for a failure (dismissed), at the default and
// the smallest window. While it shows, a click at the middle of any toolbar or footer control
// reaches that control.
TEST_F(Failures, ANoticeMovesNothingAndLeavesTheFixedActionsFree) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(resize(1200, 800));
  // "site" runs and keeps its folder (its token is copied); "gone-0" and "gone-1" run from folders
  // that have since gone, so a Restart of either fails.
  std::vector<std::string> ids;
  std::vector<std::string> reasons;
  for (const char* name : {"site", "gone-0", "gone-1"}) {
    const fs::path folder = site_.path() / name;
    fs::create_directories(folder);
    ids.push_back(start_project(folder, free_loopback_port()).value("id", ""));
    ASSERT_FALSE(ids.back().empty());
    reasons.push_back(folder.string() + " does not exist");
  }
  Json review = task("t-review", ids[1], "review", "Review");
  review["proposedChanges"] = Json::array({Json{{"type", "edit"}, {"filePath", "src/a.css"}, {"oldString", "red"},
                                                {"newString", "blue"}}});
  Json tasks = Json::array({review});
  for (int i = 0; i < 12; ++i)
    tasks.push_back(task("t-" + std::to_string(i), ids[1], "completed", "Completed", "Task " + std::to_string(i)));
  marlevon::test::write_file(data() / "projects" / ids[1] / "annotations.json", tasks.dump());
  for (const char* name : {"gone-0", "gone-1"}) fs::rename(site_.path() / name, site_.path() / (std::string(name) + "-moved"));
  script("location.reload(); return null");
  for (const std::string& id : ids)
    ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " [data-server=\"running\"]')", 20s));

  auto boxes = [&] { return script(kBoxes); };
  // The notice `message` that the action just taken brings, once `settled` holds: the boxes are
  // `before` while it shows, the toolbar's and the footer's controls are within reach, and the
  // boxes are `before` again once it went by itself (a finished action) or was dismissed (a failure).
  auto moves_nothing = [&](const Json& before, const std::string& message, const std::string& settled,
                           const std::string& picture) {
    const bool failure = !settled.empty();
    SCOPED_TRACE(failure ? "a failure" : "a finished action");
    ASSERT_TRUE(wait_for("(document.querySelector('.toast-text') || {}).textContent === " + Json(message).dump(), 20s))
        << text(".toast-text");
    if (failure) ASSERT_TRUE(wait_for(settled, 10s));
    EXPECT_EQ(boxes(), before) << "while the notice shows";
    const Json m = script(kMissed);
    EXPECT_EQ(m["missed"], Json::array()) << m.dump();
    EXPECT_GT(m["checked"].get<int>(), 0) << m.dump();
    EXPECT_EQ(m["notice"], Json(true)) << "the notice went before it was checked";
    pictures(picture);
    if (failure) ASSERT_TRUE(click("document.querySelector('.toast-close')"));
    ASSERT_TRUE(wait_for("!document.querySelector('.toast')", 10s));
    EXPECT_EQ(boxes(), before) << "after the notice went";
  };
  auto menu = [&](const std::string& id, const std::string& item) {
    ASSERT_TRUE(click("document.querySelector('" + row(id) + " button[aria-label=\"More actions\"]')"));
    ASSERT_TRUE(wait_for("document.querySelector('" + row(id) + " .menu')"));
    ASSERT_TRUE(click(by_text(row(id) + " .menu-item", item)));
  };
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1200, 800}, {660, 650}};
  // Sets the window's size and answers the boxes there.
  auto sized = [&](const Size& s) {
    EXPECT_TRUE(resize(s.width, s.height));
    std::this_thread::sleep_for(400ms);
    return boxes();
  };

  for (int i = 0; i < 2; ++i) {
    const std::string size = std::to_string(sizes[i].width) + "x" + std::to_string(sizes[i].height);
    SCOPED_TRACE("overview " + size);
    const Json before = sized(sizes[i]);
    ASSERT_GE(before.size(), 9u) << before.dump();
    ASSERT_NO_FATAL_FAILURE(menu(ids[0], "Copy token"));
    ASSERT_NO_FATAL_FAILURE(moves_nothing(before, "Token copied to clipboard", "", "notice-overview-ok-" + size));
    ASSERT_NO_FATAL_FAILURE(menu(ids[1 + i], "Restart"));
    ASSERT_NO_FATAL_FAILURE(moves_nothing(before, reasons[1 + i],
                                          "document.querySelector('" + row(ids[1 + i]) + " [data-server=\"stopped\"]')",
                                          "notice-overview-error-" + size));
  }

  // The tasks of "gone-0", stopped now: its Start fails, and its folder can still be asked for.
  ASSERT_TRUE(click("document.querySelector('" + row(ids[1]) + " .name')"));
  ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'project' && document.querySelector('.approve')", 20s));
  const std::string reveal = "[...document.querySelectorAll('.toolbar .tb-actions button[title=\"Open folder\"]')]"
                             ".find(b => b.getClientRects().length)";
  for (int i = 0; i < 2; ++i) {
    const std::string size = std::to_string(sizes[i].width) + "x" + std::to_string(sizes[i].height);
    SCOPED_TRACE("tasks " + size);
    const Json before = sized(sizes[i]);
    ASSERT_GE(before.size(), 15u) << before.dump();
    // In a narrow window the project's actions are in the toolbar's menu.
    if (!click(reveal)) {
      ASSERT_TRUE(click("document.querySelector('.toolbar .tb-more button[aria-label=\"More actions\"]')"));
      ASSERT_TRUE(click(by_text(".toolbar .menu-item", "Open folder")));
    }
    ASSERT_NO_FATAL_FAILURE(moves_nothing(before, "Opening the folder", "", "notice-tasks-ok-" + size));
    ASSERT_TRUE(click(by_text(".toolbar button", "Start")));
    ASSERT_NO_FATAL_FAILURE(moves_nothing(before, reasons[1], "document.querySelector('.toolbar [data-pill=\"stopped\"]')",
                                          "notice-tasks-error-" + size));
  }

  // A notice that outlives the tasks view floats at the window's corner again, at its own width.
  ASSERT_TRUE(click(by_text(".toolbar button", "Start")));
  ASSERT_TRUE(wait_for("(document.querySelector('.toast-text') || {}).textContent === " + Json(reasons[1]).dump(), 20s))
      << text(".toast-text");
  ASSERT_TRUE(wait_for("document.querySelector('.toolbar [data-pill=\"stopped\"]')", 10s));
  ASSERT_TRUE(click("document.querySelector('.toolbar button[aria-label=\"Back to projects\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'list'"));
  EXPECT_EQ(script("const t = document.querySelector('.toast'), s = getComputedStyle(t);"
                   "return [s.right, s.bottom, t.offsetWidth]"),
            Json::array({"16px", "16px", 340}));
}
