// The real window under its own Xvfb, driven through WebKitWebDriver: the page calls commands
// through the bridge, start-up clears stale running ports, local storage survives a restart, the
// page reaches a started project server, and the interface itself comes up as a first or a later
// launch and starts a project from its toolbar.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/window_support.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::test::Display;
using marlevon::test::Driver;
using marlevon::test::free_loopback_port;
using marlevon::test::http_request;
using namespace std::chrono_literals;

namespace {

// Googletest builds a new fixture for each test, so a test gets its own home folder and its own
// display, and nothing stored by one test can be seen by another. Within a test the home stays the
// same, which is what lets a second launch find what the first one left behind.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running. That is why the bodies
    // can dereference display_ without a check, although it stays null when the tools are missing.
    if (auto missing = marlevon::test::window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    display_ = std::make_unique<Display>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }

  // A fatal ASSERT cannot be used in a function that returns a value, so a driver that is not
  // running is recorded as a failure and still returned. Callers therefore check the session id
  // from open_window before going on. Calling this twice in a test gives two drivers on the same
  // home folder.
  std::unique_ptr<Driver> driver() {
    auto d = std::make_unique<Driver>(home_.path(), display_->name());
    EXPECT_TRUE(d->running());
    return d;
  }

  // This only computes the path and creates nothing. Tests that need stored projects must write
  // the list here before they open the window, because start-up reads it.
  fs::path data() const { return home_.path() / "Marlevon"; }

  // Members are destroyed in reverse order, so the display goes before the home folder does.
  // Drivers are locals of the test bodies and are gone before either.
  marlevon::test::TempDir home_;
  std::unique_ptr<Display> display_;
};

// Builds one stored project as JSON text; callers join the texts with commas inside brackets to
// form the list file. For id "a" and path "/tmp/site-a" it gives the name "site-a", the token
// "tok-a" and a createdAt of 2024-01-01, while another id gets 2024-01-02. running_port is a Json
// so that it can be a number or null; "port" stays 4100 whatever it is.
std::string project_json(const std::string& id, const std::string& path, Json running_port) {
  Json p{{"id", id},
         {"path", path},
         {"name", fs::path(path).filename().string()},
         {"url", nullptr},
         {"token", "tok-" + id},
         {"runningPort", running_port},
         {"port", 4100},
         {"createdAt", "2024-01-0" + std::string(id == "a" ? "1" : "2") + "T00:00:00.000Z"},
         {"updatedAt", "2024-01-01T00:00:00.000Z"}};
  return p.dump();
}

}  // namespace

TEST_F(Window, PageCallsCommandsThroughTheBridge) {
  // Stale running ports from an earlier run must be gone before the page's first call.
  marlevon::test::write_file(data() / "projects.json", "[" + project_json("a", "/tmp/site-a", 4100) + "," +
                                                             project_json("b", "/tmp/site-b", 4200) + "]");
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());

  Json projects = d->invoke(sid, "list_projects");
  ASSERT_TRUE(projects.contains("ok")) << projects.dump();
  ASSERT_TRUE(projects["ok"].is_array());
  ASSERT_EQ(projects["ok"].size(), 2u);
  // The file was written with 4100 and 4200, so a null in both entries shows that the clearing
  // covers the whole list and not just the first entry.
  for (const Json& p : projects["ok"]) EXPECT_TRUE(p["runningPort"].is_null()) << p.dump();

  struct Refusal {
    std::string name;
    Json args;
    std::string text;
  };
  // Four refusals with distinct wording: an unknown command, plugin commands outside the permitted
  // set, a required key left out, and a key of the wrong type, where the offending value 7 is
  // quoted back. The texts are compared whole, so a change of wording in the program must be made
  // here too.
  for (const Refusal& r :
       {Refusal{"nope", Json::object(), "Command nope not found"},
        Refusal{"plugin:process|exit", Json::object(), "Command plugin:process|exit not allowed by ACL"},
        Refusal{"plugin:shell|execute", Json::object(), "Command plugin:shell|execute not allowed by ACL"},
        Refusal{"delete_project", Json::object(),
                "invalid args `projectId` for command `delete_project`: command delete_project missing required key projectId"},
        Refusal{"list_annotations", Json{{"projectId", 7}},
                "invalid args `projectId` for command `list_annotations`: invalid type: integer `7`, expected a string"}}) {
    Json a = d->invoke(sid, r.name, r.args);
    // Checked as fatal before the reads below, because operator[] on a missing key of a non-const
    // Json would quietly insert a null.
    ASSERT_TRUE(a.contains("err")) << r.name << ": " << a.dump();
    EXPECT_EQ(a["err"], Json(r.text)) << r.name;
    EXPECT_EQ(a["type"], Json("string")) << r.name;  // a plain text, not an Error object
  }

  Json version = d->invoke(sid, "plugin:app|version");
  // The version is compared exactly, here and in the test with the unreadable project list, so a
  // new version number has to be changed in both places.
  EXPECT_EQ(version, Json({{"ok", "0.8.5"}}));
  // These ids would point outside a project's own folder if they were joined to a path. The call
  // has to succeed with null all the same, and the check after the loop shows that the project
  // list was not deleted along with them.
  for (const char* id : {"..", "/", ""}) {
    EXPECT_EQ(d->invoke(sid, "delete_project", Json{{"projectId", id}}), Json({{"ok", nullptr}})) << id;
  }
  EXPECT_TRUE(fs::exists(data() / "projects.json"));
  EXPECT_EQ(d->invoke(sid, "list_annotations", Json{{"projectId", "a"}}), Json({{"ok", Json::array()}}));

  // Many calls at once: each promise settles once, with its own answer.
  Json burst = d->await(sid, "Promise.all(Array.from({length: 40}, (_, i) => i % 2 ? invoke('list_projects')"
                             ".then(v => v.length) : invoke('missing_' + i).catch(e => e)))");
  ASSERT_TRUE(burst.contains("ok")) << burst.dump();
  // Promise.all keeps the order of its input, so index i holds the answer to call i: entry 3 is
  // the project count 2, and entry 4 is "Command missing_4 not found". The catch in the page turns
  // a rejection into a plain value; without it the first refusal would reject the whole batch.
  for (int i = 0; i < 40; ++i) {
    if (i % 2) EXPECT_EQ(burst["ok"][i], Json(2));
    else EXPECT_EQ(burst["ok"][i], Json("Command missing_" + std::to_string(i) + " not found"));
  }

  // Navigation away from the app's own pages is refused.
  Json nav = d->await(sid, "new Promise(r => { location.href = 'http://127.0.0.1:9/'; setTimeout(() => r(location.href), 700); })");
  // The address is read 700 ms after the attempt, which leaves a navigation time to take effect
  // and show up as a different address or a lost answer.
  EXPECT_EQ(nav, Json({{"ok", "marlevon://localhost/"}}));
  Json popup = d->script(sid, "return window.open('http://127.0.0.1:9/') === null");
  EXPECT_EQ(popup, Json(true));

  EXPECT_EQ(d->script(sid, "return document.title"), Json("Marlevon"));
  Json rect = d->request("GET", "/session/" + sid + "/window/rect");
  EXPECT_EQ(rect["value"]["width"], Json(1200)) << rect.dump();
  EXPECT_EQ(rect["value"]["height"], Json(800)) << rect.dump();

  // The screenshot is kept beside the build as an artifact.
  auto png = d->screenshot(sid);
  ASSERT_TRUE(png) << "no screenshot";
  // The hex escape ends after 89 because P is not a hex digit, so the text is the four bytes that
  // open a PNG file.
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  Driver::keep_artifact("window.png", *png);

  d->close_window(sid);
}

TEST_F(Window, ProjectListWithoutRunningPortsIsNotRewritten) {
  const std::string text = "[" + project_json("a", "/tmp/site-a", nullptr) + "]";
  marlevon::test::write_file(data() / "projects.json", text);
  const auto before = fs::last_write_time(data() / "projects.json");
  // Puts a gap between the recorded time and the launch, so that a rewrite during start-up would
  // get a visibly later time even where file times are coarse.
  std::this_thread::sleep_for(20ms);
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());
  Json projects = d->invoke(sid, "list_projects");
  ASSERT_TRUE(projects.contains("ok")) << projects.dump();
  EXPECT_EQ(projects["ok"].size(), 1u);
  // Read after list_projects has answered, when start-up is over. The text alone would miss a
  // rewrite with identical content, which is why the modification time is compared as well.
  EXPECT_EQ(marlevon::test::read_file(data() / "projects.json"), text);
  EXPECT_EQ(fs::last_write_time(data() / "projects.json"), before);
  d->close_window(sid);
}

// The read fails because of the folder, yet the failure must not stop the launch: the list comes
// back empty and other commands still answer.
TEST_F(Window, OpensWhenTheProjectListCannotBeRead) {
  fs::create_directories(data() / "projects.json");  // a folder where the file belongs
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(d->invoke(sid, "list_projects"), Json({{"ok", Json::array()}}));
  EXPECT_EQ(d->invoke(sid, "plugin:app|version"), Json({{"ok", "0.8.5"}}));
  d->close_window(sid);
}

// A second launch on the same data folder neither opens a window nor runs the start-up hook: the
// first window's recorded running ports stay. Without a session bus it says why and ends with 1;
// with one it hands over to the first window and ends with 0.
TEST_F(Window, SecondLaunchLeavesTheFirstWindowAlone) {
  for (bool with_bus : {false, true}) {
    SCOPED_TRACE(with_bus ? "session bus" : "no session bus");
    // Declared before the driver and the second process, so it is destroyed after both and a bus
    // in use outlives its users. In the first round it is created but its address is not handed to
    // either launch.
    marlevon::test::SessionBus bus;
    std::vector<std::string> bus_env;
    if (with_bus) {
      // GTEST_SKIP returns from the whole test, so by this point the round without a bus has
      // already run and its checks still count.
      if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
      bus_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    }
    // Both rounds share the home folder, so the list left by the first round has to go before the
    // next window starts.
    fs::remove_all(data());
    auto d = std::make_unique<Driver>(home_.path(), display_->name(), bus_env);
    std::string sid = d->open_window();
    ASSERT_FALSE(sid.empty());
    const std::string running = "[" + project_json("a", "/tmp/site-a", 4100) + "]";
    // Written after the first window is open, and the order matters: that window's own start-up
    // would have cleared port 4100. From here on, a cleared port can only point to the second
    // launch.
    marlevon::test::write_file(data() / "projects.json", running);

    // HOME and DISPLAY are those of the first window, so that both launches meet on the same data
    // folder and screen.
    std::vector<std::string> env = {"HOME=" + home_.path().string(), "DISPLAY=" + display_->name(),
                                    "XDG_RUNTIME_DIR=" + (home_.path() / ".runtime").string(), "NO_AT_BRIDGE=1",
                                    "GDK_BACKEND=x11"};
    env.insert(env.end(), bus_env.begin(), bus_env.end());
    const fs::path err = home_.path() / "second.err";
    // The program path and the error file are passed to the shell as $0 and $1, not pasted into
    // the script, so spaces in them do no harm. With exec the program takes the shell's place, and
    // the exit status read below is its own.
    marlevon::test::Child second(
        {"sh", "-c", "exec \"$0\" 2>\"$1\"", (marlevon::test::binary_dir() / "marlevon").string(), err.string()},
        marlevon::test::environment_with(
            env, {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}));
    auto status = second.wait_exit(60s);
    ASSERT_TRUE(status) << "the second launch did not end";
    if (with_bus) {
      EXPECT_EQ(*status, 0);
    } else {
      EXPECT_EQ(*status, 1);
      EXPECT_NE(marlevon::test::read_file(err).find("is already running"), std::string::npos)
          << marlevon::test::read_file(err);
    }
    // Looks at both sides: the file must be unchanged byte for byte, and the first window must
    // still report port 4100 when asked.
    EXPECT_EQ(marlevon::test::read_file(data() / "projects.json"), running);
    Json projects = d->invoke(sid, "list_projects");
    ASSERT_TRUE(projects.contains("ok")) << projects.dump();
    ASSERT_EQ(projects["ok"].size(), 1u);
    EXPECT_EQ(projects["ok"][0]["runningPort"], Json(4100));
    d->close_window(sid);
  }
}

TEST_F(Window, LocalStorageSurvivesARestart) {
  {
    auto d = driver();
    std::string sid = d->open_window();
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(d->script(sid, "localStorage.setItem('marlevon_theme', 'dark'); return localStorage.getItem('marlevon_theme')"),
              Json("dark"));
    // The web view writes local storage to disk on a timer of about a second: give it time to
    // do so before the window (and with it the process) goes.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    d->close_window(sid);
  }
  // The first driver was destroyed at the end of the block above, so this is a new process on the
  // same home folder and the theme can only come from disk.
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(d->script(sid, "return localStorage.getItem('marlevon_theme')"), Json("dark"));
  d->close_window(sid);
}

TEST_F(Window, PageReachesAStartedProjectServer) {
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());
  marlevon::test::TempDir site;
  const int port = free_loopback_port();
  Json started = d->invoke(sid, "start_server",
                           Json{{"dir", site.str()}, {"port", port}, {"anyOrigin", false}, {"networkAccess", false}});
  // Just this exact refusal leads to a skip; a different error falls through and fails at the next
  // check. The window is closed first because GTEST_SKIP leaves the test at once.
  if (started.contains("err") && started["err"] == Json("Command start_server not found")) {
    d->close_window(sid);
    GTEST_SKIP() << "start_server is not in the command table yet";
  }
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string token = started["ok"]["token"];
  const std::string base = "http://localhost:" + std::to_string(port);

  // The page's origin passes the server's origin rule: fetch and an event stream both work.
  Json status = d->await(sid, "fetch('" + base + "/status').then(r => r.json())");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["status"], Json("ok"));
  // The promise settles in one of three ways: the connected event resolves it with the parsed
  // data, a stream error rejects it, or 8 seconds pass. Whichever comes first counts, since a
  // settled promise ignores later calls. The stream is closed on error because an EventSource
  // would otherwise try to reconnect by itself.
  Json events = d->await(sid, "new Promise((resolve, reject) => {"
                              "const es = new EventSource('" + base + "/events?token=" + token + "');"
                              "es.addEventListener('connected', e => { es.close(); resolve(JSON.parse(e.data)); });"
                              "es.onerror = () => { es.close(); reject('event stream failed'); };"
                              "setTimeout(() => reject('no connected event'), 8000); })");
  EXPECT_EQ(events, Json({{"ok", {{"message", "Connected to Marlevon"}}}})) << events.dump();

  Json listed = d->invoke(sid, "list_projects");
  ASSERT_TRUE(listed.contains("ok"));
  // The home folder started out empty, so the single project listed here was added by start_server
  // itself, and its running port is the one that was asked for.
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["runningPort"], Json(port));
  d->close_window(sid);
}

namespace {

// The setup flow covers the page; its own markup may still be the placeholder's.
constexpr const char* kSetupFlowShown =
    "document.querySelector('[data-screen=\"OnboardingFlow\"], [class^=\"ob-\"], [class*=\" ob-\"]')";

// Returns JavaScript source, not a result. A missing element gives undefined instead of an
// exception, but callers that append .trim() do need the element to be there. The selector is
// placed inside single quotes and so must not contain any.
std::string text_of(const std::string& selector) {
  return "(document.querySelector('" + selector + "') || {}).textContent";
}

// Clicks the button inside `scope` whose text is exactly `label`; false when there is none.
std::string click_button(const std::string& scope, const std::string& label) {
  // The label is written as a JSON string, which is also a valid JavaScript literal, so quotes in
  // it are escaped; the scope is inserted as it is. A disabled button also gives false, so a true
  // result means that a click was really sent.
  return "(() => { const b = [...document.querySelectorAll('" + scope + " button')]"
         ".find(x => x.textContent.trim() === " + Json(label).dump() + ");"
         " if (!b || b.disabled) return false; b.click(); return true; })()";
}

}  // namespace

TEST_F(Window, FirstLaunchShowsTheSetupFlowOverAnEmptyOverview) {
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(d->wait_for(sid, "document.querySelector('.app-shell[data-view=\"list\"]')")) << "the overview never showed";
  // The double negation turns the found element or null into a plain boolean, which can be
  // compared as JSON.
  EXPECT_EQ(d->script(sid, std::string("return !!") + kSetupFlowShown), Json(true));
  EXPECT_EQ(d->script(sid, "return " + text_of(".sb-empty") + ".trim()"), Json("None yet. Each project gets its own port."));
  EXPECT_EQ(d->script(sid, "return " + text_of(".sb-servers-head .sb-count") + ".trim()"), Json("0 up"));
  // Nothing stored yet: the theme follows the system and the flow has not been marked done.
  EXPECT_EQ(d->script(sid, "return document.documentElement.hasAttribute('data-theme')"), Json(false));
  EXPECT_EQ(d->script(sid, "return localStorage.getItem('marlevon_onboarded')"), Json(nullptr));
  d->close_window(sid);
}

TEST_F(Window, LaterLaunchShowsTheProjectsWithTheStoredTheme) {
  // One project carries a stale running port and the other has none; both must show as off further
  // down.
  marlevon::test::write_file(data() / "projects.json", "[" + project_json("a", "/tmp/site-a", 4100) + "," +
                                                             project_json("b", "/tmp/site-b", nullptr) + "]");
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());

  struct Case {
    std::string theme;
    std::string background;  // the page background of that theme's set
  };
  for (const Case& c : {Case{"dark", "rgb(20, 22, 21)"}, Case{"light", "rgb(246, 246, 243)"}}) {
    SCOPED_TRACE(c.theme);
    d->script(sid, "localStorage.setItem('marlevon_onboarded', '1'); localStorage.setItem('marlevon_theme', '" + c.theme +
                       "'); return null");
    // The stored values are set from the running page and then picked up by loading it again,
    // which stands for a later launch without restarting the program.
    ASSERT_TRUE(d->reload(sid));
    ASSERT_TRUE(d->wait_for(sid, "document.querySelectorAll('.sb-server').length === 2 && "
                                 "document.querySelector('.app-shell').dataset.view === 'list'"))
        << "no overview with two server rows";
    EXPECT_EQ(d->script(sid, "return document.documentElement.getAttribute('data-theme')"), Json(c.theme));
    EXPECT_EQ(d->script(sid, "return getComputedStyle(document.body).backgroundColor"), Json(c.background));
    EXPECT_EQ(d->script(sid, std::string("return !!") + kSetupFlowShown), Json(false));
    EXPECT_EQ(d->script(sid, "return " + text_of(".toolbar .tb-title")), Json("Projects"));
  }

  // Start-up cleared the stale port: every project is off until the user starts it.
  EXPECT_EQ(d->script(sid, "return [...document.querySelectorAll('.sb-server-port')].map(e => e.textContent)"),
            Json({"off", "off"}));
  EXPECT_EQ(d->script(sid, "return " + text_of(".sb-servers-head .sb-count") + ".trim()"), Json("0 up"));
  // At the opening width of 1200 the sidebar has its wide size; the resize loop at the end checks
  // where it switches to 200.
  EXPECT_EQ(d->script(sid, "return document.querySelector('.sidebar').getBoundingClientRect().width"), Json(236));

  // Both embedded fonts are served and load.
  Json fonts = d->await(sid, "Promise.all([document.fonts.load('500 13px Inter'), document.fonts.load('12px \"JetBrains Mono\"')])"
                             ".then(r => r.map(faces => faces.length))");
  // fonts.load resolves with the faces that matched, so one face per font is expected; an unknown
  // font would give an empty list and a count of 0.
  EXPECT_EQ(fonts, Json({{"ok", {1, 1}}})) << fonts.dump();
  d->save_screenshot(sid, "projects.png");

  // Without a chosen theme the system's appearance decides; a chosen "light" wins over it.
  d->script(sid, "document.documentElement.removeAttribute('data-theme'); return null");
  EXPECT_EQ(d->invoke(sid, "plugin:window|set_theme", Json{{"value", "dark"}}), Json({{"ok", nullptr}}));
  // Polled, since the page may take a moment to follow the window's new appearance. The colour is
  // the same as for the stored dark theme above.
  EXPECT_TRUE(d->wait_for(sid, "getComputedStyle(document.body).backgroundColor === 'rgb(20, 22, 21)'"))
      << d->script(sid, "return getComputedStyle(document.body).backgroundColor").dump();
  d->script(sid, "document.documentElement.setAttribute('data-theme', 'light'); return null");
  // The window's appearance is still dark at this point, so a light background shows that the
  // attribute takes precedence.
  EXPECT_EQ(d->script(sid, "return getComputedStyle(document.body).backgroundColor"), Json("rgb(246, 246, 243)"));
  d->invoke(sid, "plugin:window|set_theme", Json{{"value", nullptr}});

  // The narrow layout starts at a page width of 1000.
  const int frame = d->request("GET", "/session/" + sid + "/window/rect")["value"].value("width", 0) -
                    d->script(sid, "return window.innerWidth").get<int>();
  // The limit belongs to the narrow layout: 1000 gives a sidebar of 200 and 1001 already gives
  // 236. The frame is the window's width less the page's, so if the window were 1200 and the page
  // 1190, a page of 1000 would need a window of 1010.
  for (auto [width, sidebar] : {std::pair{1000, 200}, std::pair{1001, 236}}) {
    SCOPED_TRACE(width);
    d->request("POST", "/session/" + sid + "/window/rect", Json{{"width", width + frame}, {"height", 800}});
    // The sidebar is measured only once the page has the requested width; measured earlier, it
    // could still have the size of the previous layout.
    ASSERT_TRUE(d->wait_for(sid, "window.innerWidth === " + std::to_string(width), 5s))
        << d->script(sid, "return window.innerWidth").dump();
    EXPECT_EQ(d->script(sid, "return document.querySelector('.sidebar').getBoundingClientRect().width"), Json(sidebar));
  }
  d->close_window(sid);
}

TEST_F(Window, StartFromTheToolbarReachesTheProjectServer) {
  marlevon::test::TempDir site;
  const int port = free_loopback_port();
  // Written out here because project_json fixes the port at 4100 and takes the name from the
  // folder, while this test needs a free port, a real folder and a name of its own to find in the
  // toolbar.
  Json p{{"id", "p1"},          {"path", site.str()}, {"name", "shop"},
         {"url", nullptr},      {"token", "tok-p1"},  {"runningPort", nullptr},
         {"port", port},        {"createdAt", "2024-01-01T00:00:00.000Z"},
         {"updatedAt", "2024-01-01T00:00:00.000Z"}};
  marlevon::test::write_file(data() / "projects.json", "[" + p.dump() + "]");
  auto d = driver();
  std::string sid = d->open_window();
  ASSERT_FALSE(sid.empty());
  d->script(sid, "localStorage.setItem('marlevon_onboarded', '1'); return null");
  ASSERT_TRUE(d->reload(sid));
  ASSERT_TRUE(d->wait_for(sid, "document.querySelector('.sb-server')"));

  d->script(sid, "document.querySelector('.sb-server').click(); return null");
  ASSERT_TRUE(d->wait_for(sid, "document.querySelector('.app-shell').dataset.view === 'project'"));
  EXPECT_EQ(d->script(sid, "return " + text_of(".toolbar .tb-title")), Json("shop"));
  EXPECT_EQ(d->script(sid, "return " + text_of(".toolbar .pill") + ".trim()"), Json("Stopped"));

  ASSERT_EQ(d->script(sid, "return " + click_button(".toolbar", "Start")), Json(true));
  const std::string running = "Running :" + std::to_string(port);
  // Runs of white space are collapsed before comparing, so line breaks or gaps between the word
  // and the port in the markup do not matter; port 4100 would read "Running :4100".
  ASSERT_TRUE(d->wait_for(sid, text_of(".toolbar .pill") + ".replace(/\\s+/g, ' ').trim() === " + Json(running).dump(), 20s))
      << d->script(sid, "return " + text_of(".toolbar .pill")).dump();
  // This request comes from the test process and not from the page, so it shows that the server is
  // reachable outside the web view as well.
  auto status = http_request(port, "GET", "/status");
  ASSERT_EQ(status.status, 200u);
  EXPECT_EQ(Json::parse(status.body, nullptr, false).value("status", ""), "ok");
  EXPECT_EQ(d->script(sid, "return " + text_of(".sb-server-port")), Json(":" + std::to_string(port)));
  std::this_thread::sleep_for(300ms);  // lets the last change paint before the picture
  d->save_screenshot(sid, "project-running.png");

  ASSERT_EQ(d->script(sid, "return " + click_button(".toolbar", "Stop")), Json(true));
  ASSERT_TRUE(d->wait_for(sid, text_of(".toolbar .pill") + ".trim() === 'Stopped'"));
  bool closed = false;
  // The label may change before the port is closed, so the server is asked up to 50 times with
  // pauses of 100 ms, about 5 seconds plus the time of the requests. A status of 0 is taken to
  // mean that nothing answered.
  for (int i = 0; i < 50 && !closed; ++i) {
    closed = http_request(port, "GET", "/status").status == 0;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << "the server still answers after Stop";
  d->close_window(sid);
}
