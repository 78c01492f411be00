// The interface in the real window, driven with real mouse clicks through WebKitWebDriver: the
// overview's row menu, agent messages that try to leave the page or reach out, the task view's
// footer at the default and the smallest window size, and the words every screen uses on Linux.
// Pictures of what was checked are kept beside the build (artifacts/screens-*.png).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
using namespace std::chrono_literals;

namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Counts the connections made to a loopback port, without answering them.
class Listener {
 public:
  Listener() {
    fd_ = marlevon::test::listen_loopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

Json annotation(const std::string& project, const std::string& message) {
  return Json{{"id", "t1"},
              {"projectId", project},
              {"feedback", "Make the hero title larger on small screens"},
              {"selector", "h1.hero-title"},
              {"url", "http://localhost:5173/pricing"},
              {"status", "review"},
              {"priority", "medium"},
              {"provider", "claude"},
              {"messages", Json::array({Json{{"ts", "2026-01-02T10:00:00.000Z"}, {"role", "assistant"}, {"text", message}}})},
              {"createdAt", "2026-01-02T10:00:00.000Z"},
              {"updatedAt", "2026-01-02T10:00:00.000Z"}};
}

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = marlevon::test::window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    display_ = std::make_unique<Display>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    driver_ = std::make_unique<Driver>(home_.path(), display_->name());
    ASSERT_TRUE(driver_->running());
  }
  void TearDown() override {
    if (driver_ && !sid_.empty()) driver_->close_window(sid_);
  }

  fs::path data() const { return home_.path() / "Marlevon"; }

  // Opens the window past the setup flow; with `flow` the flow is left to show.
  void open(bool flow = false) {
    sid_ = driver_->open_window();
    ASSERT_FALSE(sid_.empty());
    if (flow) return;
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

  // A real mouse click (the driver moves the pointer and presses) on the first element that
  // `finder` returns; false when there is none.
  bool click(const std::string& finder) {
    Json el = script("return " + finder);
    if (!el.is_object() || !el.contains(kElementKey)) return false;
    Json r = driver_->request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/click");
    return r.contains("value") && r["value"].is_null();
  }
  static std::string by_text(const std::string& selector, const std::string& label) {
    return "[...document.querySelectorAll(" + Json(selector).dump() + ")].find(e => e.textContent.trim() === " +
           Json(label).dump() + ")";
  }

  // Sets the size of the page's window; true once the page has the new width.
  bool resize(int width, int height) {
    Json rect = driver_->request("POST", "/session/" + sid_ + "/window/rect", Json{{"width", width}, {"height", height}});
    return rect.contains("value") && wait_for("Math.abs(window.outerWidth - " + std::to_string(width) + ") <= 2", 5s);
  }

  void theme(const std::string& name) {
    script("document.documentElement.setAttribute('data-theme', '" + name + "'); return null");
    std::this_thread::sleep_for(300ms);  // lets the change paint before a picture
  }
  void picture(const std::string& name) { driver_->save_screenshot(sid_, "screens-" + name + ".png"); }

  // Starts a server for a new project on `site`; its project id.
  std::string start_project(const fs::path& site) {
    Json started = driver_->invoke(sid_, "start_server",
                                   Json{{"dir", site.string()}, {"port", free_loopback_port()}, {"anyOrigin", false},
                                        {"networkAccess", false}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    return started.contains("ok") ? started["ok"].value("id", "") : "";
  }

  // Opens the tasks of a running project whose one task in review holds `message` from the agent.
  void open_task(const std::string& message) {
    open();
    const std::string id = start_project(site_.path());
    ASSERT_FALSE(id.empty());
    marlevon::test::write_file(data() / "projects" / id / "annotations.json", Json::array({annotation(id, message)}).dump());
    script("location.reload(); return null");
    const std::string row = "[data-project=\"" + id + "\"]";
    ASSERT_TRUE(wait_for("document.querySelector('" + row + " [data-server=\"running\"]')", 20s));
    ASSERT_TRUE(click("document.querySelector('" + row + " .name')"));
    ASSERT_TRUE(wait_for("document.querySelector('.message-body') && !document.querySelector('.reply-box').disabled", 20s));
  }

  marlevon::test::TempDir home_;
  marlevon::test::TempDir site_;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Driver> driver_;
  std::string sid_;
};

}  // namespace

TEST_F(Screens, EachRowMenuItemDoesOnlyItsOwnAction) {
  open();
  const std::string id = start_project(site_.path());
  ASSERT_FALSE(id.empty());
  script("location.reload(); return null");
  const std::string row = "[data-project=\"" + id + "\"]";
  ASSERT_TRUE(wait_for("document.querySelector('" + row + " [data-server=\"running\"]')", 20s));
  // At the default size the name and the folder get room before the figure columns do.
  EXPECT_GE(script("return document.querySelector('" + row + " .c-project').getBoundingClientRect().width").get<double>(), 240);
  picture("overview");

  const std::string in_list = "document.querySelector('.app-shell').dataset.view === 'list'";
  struct Case {
    std::string item, toast;
  };
  for (const Case& c : {Case{"Copy token", "Token copied to clipboard"}, Case{"Open folder", "Opening the folder"},
                        Case{"Remove", "Project removed"}}) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(click("document.querySelector('" + row + " button[aria-label=\"More actions\"]')"));
    ASSERT_TRUE(wait_for("document.querySelector('" + row + " .menu')"));
    ASSERT_TRUE(click(by_text(row + " .menu-item", c.item)));
    EXPECT_TRUE(wait_for("(document.querySelector('.toast-text') || {}).textContent === " + Json(c.toast).dump()))
        << text(".toast-text");
    EXPECT_EQ(script("return " + std::string(in_list)), Json(true)) << "the project was opened";
    EXPECT_FALSE(script("return !!document.querySelector('.menu')").get<bool>());
  }
  EXPECT_TRUE(wait_for("!document.querySelector('" + row + "')"));
  Json listed = driver_->invoke(sid_, "list_projects");
  EXPECT_EQ(listed, Json({{"ok", Json::array()}}));
}

TEST_F(Screens, LinksWithoutASchemeKeepTheTaskAndTheReply) {
  ASSERT_NO_FATAL_FAILURE(open_task("Changed [Hero.vue](src/components/Hero.vue) and [this]."));
  const std::string box = "document.querySelector('.reply-box')";
  ASSERT_TRUE(click(box));
  Json el = script("return " + box);
  driver_->request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/value",
                   Json{{"text", "keep the outline"}});
  ASSERT_EQ(script("return " + box + ".value"), Json("keep the outline"));
  script("window.__same_page = true; return null");

  // The links the agent wrote, and a same-origin link planted beside them for the window's own
  // rule, all leave the page as it was.
  const std::string planted = "(() => { const a = document.createElement('a'); a.href = 'src/App.vue';"
                              " a.textContent = 'planted'; document.querySelector('.message-body').append(' ', a);"
                              " return a; })()";
  for (const std::string& link : {by_text(".message-body a", "Hero.vue"), by_text(".message-body a", "this"), planted}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(click(link));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(script("return window.__same_page === true && location.href"), Json("marlevon://localhost/"));
    EXPECT_EQ(script("return (" + box + " || {}).value"), Json("keep the outline"));
    EXPECT_EQ(text(".detail-pane .title"), "Make the hero title larger on small screens");
  }
}

TEST_F(Screens, AgentImagesReachNoListener) {
  Listener listener;
  const std::string pixel = "http://127.0.0.1:" + std::to_string(listener.port()) + "/pixel.png";
  ASSERT_NO_FATAL_FAILURE(open_task("Before and after:\n\n![pixel](" + pixel + ")\n\n```js\nconst up = a => a >= 1\n```"));
  // The image stands as a link with its alt text, and nothing asked the listener for it.
  EXPECT_EQ(script("return document.querySelectorAll('.message-body img').length"), Json(0));
  EXPECT_EQ(script("return (" + by_text(".message-body a", "pixel") + " || {}).href || null"), Json(pixel));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(listener.accepted(), 0);

  // Code keeps its characters as typed.
  EXPECT_EQ(script("return getComputedStyle(document.querySelector('.message-body pre code')).fontVariantLigatures"),
            Json("none"));
  picture("agent-message");
}

TEST_F(Screens, ReplyBoxHoldsALineAtTheDefaultAndTheSmallestSize) {
  ASSERT_NO_FATAL_FAILURE(open_task("Done. The title now scales with the viewport."));
  ASSERT_EQ(script("return document.querySelector('.reply-box').placeholder"),
            Json("Reply to Claude Code, e.g. “keep the outline on hover”"));
  const std::string measure = R"(
    const box = document.querySelector('.reply-box');
    const line = parseFloat(getComputedStyle(box).lineHeight);
    const sideways = [...document.querySelectorAll('.project-view, .list-pane, .detail-pane, .detail-scroll, .task-detail, .footer')]
      .filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.className);
    const pane = document.querySelector('.list-pane').getBoundingClientRect();
    const cut = [...document.querySelectorAll('.list-pane [role="tab"], .list-pane button')]
      .filter(e => e.getBoundingClientRect().right > pane.right + 1).map(e => e.textContent.trim());
    const detail = document.querySelector('.detail-pane').getBoundingClientRect();
    const opened = document.querySelector('.opened').getBoundingClientRect();
    return {box: box.clientHeight, line, inner: box.scrollHeight - box.clientHeight, sideways, cut,
            openedShown: opened.right <= detail.right + 1 && opened.width > 0};
  )";
  struct Size {
    int width, height;
  };
  for (Size s : {Size{1200, 800}, Size{660, 650}}) {
    const std::string name = std::to_string(s.width) + "x" + std::to_string(s.height);
    SCOPED_TRACE(name);
    ASSERT_TRUE(resize(s.width, s.height)) << script("return [window.outerWidth, window.outerHeight]").dump();
    std::this_thread::sleep_for(300ms);
    Json m = script(measure);
    EXPECT_GE(m["box"].get<double>(), m["line"].get<double>()) << m.dump();
    EXPECT_LE(m["inner"].get<double>(), 0) << m.dump();
    EXPECT_EQ(m["sideways"], Json::array()) << m.dump();
    EXPECT_EQ(m["cut"], Json::array()) << m.dump();
    EXPECT_EQ(m["openedShown"], Json(true)) << m.dump();
    for (const char* t : {"light", "dark"}) {
      theme(t);
      picture("task-" + name + "-" + t);
    }
  }
}

TEST_F(Screens, NoScreenUsesMacWordsOnLinux) {
  open(true);
  const std::string id = start_project(site_.path());
  ASSERT_FALSE(id.empty());

  // Every text a screen shows, its tooltips, labels and placeholders included; each place that
  // names the Mac's tools or keys.
  const std::string mac_words = R"(
    const texts = [document.body.innerText];
    for (const e of document.querySelectorAll('[title], [aria-label], [placeholder]'))
      texts.push(e.getAttribute('title') || '', e.getAttribute('aria-label') || '', e.getAttribute('placeholder') || '');
    return texts.join('\n').split('\n').filter(t => /Finder|⌘|\bMac\b|macOS/.test(t));
  )";
  auto check = [&](const std::string& screen) {
    SCOPED_TRACE(screen);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(script(mac_words), Json::array()) << screen;
    for (const char* t : {"light", "dark"}) {
      theme(t);
      picture("linux-" + screen + "-" + t);
    }
  };

  // The setup flow, step by step as far as this machine gets (no coding agent is installed).
  ASSERT_TRUE(wait_for("document.querySelector('.ob-flow')"));
  check("setup-welcome");
  ASSERT_TRUE(click("document.querySelector('.ob-flow .btn-primary')"));
  ASSERT_TRUE(wait_for("document.querySelector('[data-row=\"git\"]')", 30s));
  check("setup-system");
  ASSERT_TRUE(wait_for("!document.querySelector('.ob-flow .btn-primary').disabled", 30s));
  ASSERT_TRUE(click("document.querySelector('.ob-flow .btn-primary')"));
  ASSERT_TRUE(wait_for("document.querySelector('.ob-flow [class*=\"agent\"], .ob-flow .ob-card')", 30s));
  check("setup-agents");
  script("localStorage.setItem('marlevon_onboarded', '1'); return null");
  ASSERT_TRUE(driver_->reload(sid_));

  // The overview with its menu open, the Start server sheet and the new project sheet.
  const std::string row = "[data-project=\"" + id + "\"]";
  ASSERT_TRUE(wait_for("document.querySelector('" + row + "')", 20s));
  ASSERT_TRUE(click("document.querySelector('" + row + " button[aria-label=\"More actions\"]')"));
  check("overview");
  ASSERT_TRUE(click("document.querySelector('" + row + " button[aria-label=\"Stop server\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('" + row + " button[aria-label=\"Start server\"]:not([disabled])')", 20s));
  ASSERT_TRUE(click("document.querySelector('" + row + " button[aria-label=\"Start server\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('.start-sheet')"));
  check("start-server");
  ASSERT_TRUE(click("document.querySelector('.start-sheet [data-action=\"cancel\"]')"));
  ASSERT_TRUE(click(by_text(".toolbar button", "Add project")));
  ASSERT_TRUE(wait_for("document.querySelector('[role=\"dialog\"]')"));
  check("new-project");
  ASSERT_TRUE(click("document.querySelector('[role=\"dialog\"] [data-action=\"close\"]')"));

  // A project's tasks and its widget page.
  ASSERT_TRUE(click("document.querySelector('" + row + " .name')"));
  ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'project'"));
  check("project");

  // Settings, tab by tab.
  for (std::string tab : {"General", "Agents", "Updates"}) {
    if (tab == "General") {
      ASSERT_TRUE(click(by_text(".sidebar button, .sidebar a, .sb-item", "Settings")));
    }
    ASSERT_TRUE(click(by_text("[aria-label=\"Settings sections\"] button", tab)));
    ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'settings'"));
    check("settings-" + tab);
  }

  // The overview and its Start server sheet at the smallest window.
  ASSERT_TRUE(resize(660, 650));
  ASSERT_TRUE(click(by_text(".sb-item-label", "Projects")));
  ASSERT_TRUE(wait_for("document.querySelector('" + row + "')"));
  check("overview-660x650");
  ASSERT_TRUE(click("document.querySelector('" + row + " button[aria-label=\"Start server\"]')"));
  ASSERT_TRUE(wait_for("document.querySelector('.start-sheet')"));
  check("start-server-660x650");
}

// Each task keeps its own reply draft: another task shows its own (empty when never typed into),
// with its own length note, and a sent reply clears only its own task's draft.
TEST_F(Screens, EachTaskKeepsItsOwnReplyDraft) {
  open();
  const std::string id = start_project(site_.path());
  ASSERT_FALSE(id.empty());
  Json first = annotation(id, "Done with the title.");
  first["feedback"] = "Task A";
  Json second = annotation(id, "Done with the footer.");
  second["id"] = "t2";
  second["feedback"] = "Task B";
  Json third = annotation(id, "Done with the header.");
  third["id"] = "t3";
  third["feedback"] = "Task C";
  marlevon::test::write_file(data() / "projects" / id / "annotations.json", Json::array({first, second, third}).dump());
  script("location.reload(); return null");
  const std::string row = "[data-project=\"" + id + "\"]";
  ASSERT_TRUE(wait_for("document.querySelector('" + row + " [data-server=\"running\"]')", 20s));
  ASSERT_TRUE(click("document.querySelector('" + row + " .name')"));
  const std::string box = "document.querySelector('.reply-box')";
  ASSERT_TRUE(wait_for(box + " && !" + box + ".disabled", 20s));

  auto select = [&](const std::string& feedback) {
    ASSERT_TRUE(click(by_text(".entry .feedback", feedback)));
    ASSERT_TRUE(wait_for("document.querySelector('.detail-pane .title').textContent === " + Json(feedback).dump()));
  };
  auto type = [&](const std::string& keys) {
    Json el = script("return " + box);
    ASSERT_TRUE(el.is_object() && el.contains(kElementKey));
    driver_->request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/value",
                     Json{{"text", keys}});
  };
  // The box's text, or its length when it is long.
  auto draft = [&] { return script("const v = " + box + ".value; return v.length > 100 ? v.length : v"); };

  ASSERT_NO_FATAL_FAILURE(select("Task A"));
  // Over the limit, as a refused reply leaves it: most of it as one paste, the rest typed.
  script(box + ".focus(); " + box + ".value = 'a'.repeat(5000); " + box +
         ".dispatchEvent(new Event('input', {bubbles: true})); return null");
  ASSERT_NO_FATAL_FAILURE(type("aa"));
  EXPECT_EQ(text("[data-part=\"length\"]"), "2 characters over the limit");
  ASSERT_NO_FATAL_FAILURE(select("Task B"));
  EXPECT_EQ(draft(), Json(""));
  EXPECT_FALSE(script("return !!document.querySelector('[data-part=\"length\"]')").get<bool>());
  ASSERT_NO_FATAL_FAILURE(type("make the footer sticky"));
  ASSERT_NO_FATAL_FAILURE(select("Task C"));
  EXPECT_EQ(draft(), Json(""));
  ASSERT_NO_FATAL_FAILURE(select("Task A"));
  EXPECT_EQ(draft(), Json(5002));
  EXPECT_EQ(text("[data-part=\"length\"]"), "2 characters over the limit");

  // B's reply goes to B and clears B's draft alone.
  ASSERT_NO_FATAL_FAILURE(select("Task B"));
  EXPECT_EQ(draft(), Json("make the footer sticky"));
  ASSERT_NO_FATAL_FAILURE(type("\xEE\x80\x87"));  // Enter
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.message')].some(m => m.textContent.includes('make the footer sticky'))", 10s));
  EXPECT_EQ(draft(), Json(""));
  ASSERT_NO_FATAL_FAILURE(select("Task A"));
  EXPECT_EQ(draft(), Json(5002));
  EXPECT_EQ(script("return [...document.querySelectorAll('.message')].some(m => m.textContent.includes('make the footer sticky'))"),
            Json(false));
  Json listed = driver_->invoke(sid_, "list_annotations", Json{{"projectId", id}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  for (const Json& t : listed["ok"]) {
    const bool replied = t["messages"].dump().find("make the footer sticky") != std::string::npos;
    EXPECT_EQ(replied, t["id"] == "t2") << t["id"];
  }
}

// At the smallest window short names stand whole in the toolbar, the overview's rows and the
// sidebar's server list (beside a five-digit port), the search field's placeholder is not covered
// by its key hint, and a task's page address breaks only between its path's segments.
TEST_F(Screens, ShortNamesStandWholeAtTheSmallestWindow) {
  open();
  std::vector<std::string> ids;
  for (const char* name : {"site", "Checkout preview"}) {
    const fs::path folder = site_.path() / name;
    fs::create_directories(folder);
    ids.push_back(start_project(folder));
    ASSERT_FALSE(ids.back().empty());
  }
  Json long_url = annotation(ids[0], "Done.");
  long_url["url"] = "http://localhost:5173/pricing/plans/enterprise-annual/compare?tab=2";
  marlevon::test::write_file(data() / "projects" / ids[0] / "annotations.json", Json::array({long_url}).dump());
  script("location.reload(); return null");
  for (const std::string& id : ids)
    ASSERT_TRUE(wait_for("document.querySelector('[data-project=\"" + id + "\"] [data-server=\"running\"]')", 20s));

  // Elements whose text is cut, by their text.
  const std::string cut = "return [...document.querySelectorAll(arguments[0])]"
                          ".filter(e => e.scrollWidth > e.clientWidth).map(e => e.textContent.trim())";
  auto cut_in = [&](const std::string& selector) {
    return driver_->request("POST", "/session/" + sid_ + "/execute/sync",
                            Json{{"script", cut}, {"args", {selector}}})["value"];
  };
  // The placeholder's width as drawn, the room the field gives it, and whether the key hint
  // starts after the field.
  const std::string search = R"(
    const input = document.querySelector('.search input');
    const style = getComputedStyle(input);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const hint = document.querySelector('.search .kbd').getBoundingClientRect();
    return {text: ctx.measureText(input.placeholder).width, room,
            clear: hint.left >= input.getBoundingClientRect().right - 1};
  )";
  // The characters after which the address goes on a new line.
  const std::string breaks = R"(
    const chip = document.querySelector('.chip-url');
    const walker = document.createTreeWalker(chip, NodeFilter.SHOW_TEXT);
    const chars = [];
    for (let n; (n = walker.nextNode());)
      for (let i = 0; i < n.length; ++i) {
        const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);
        const box = r.getClientRects()[0];
        if (box) chars.push([n.data[i], box.top]);
      }
    const after = [];
    for (let i = 1; i < chars.length; ++i) if (chars[i][1] > chars[i - 1][1] + 2) after.push(chars[i - 1][0]);
    return {after, text: chars.map(c => c[0]).join('')};
  )";

  ASSERT_TRUE(resize(660, 650));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cut_in(".row .name"), Json::array());
  EXPECT_EQ(cut_in(".sb-server-name"), Json::array());
  Json s = script(search);
  EXPECT_LE(s["text"].get<double>(), s["room"].get<double>()) << s.dump();
  EXPECT_EQ(s["clear"], Json(true)) << s.dump();
  for (const char* t : {"light", "dark"}) {
    theme(t);
    picture("short-names-overview-660x650-" + std::string(t));
  }

  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(click("document.querySelector('[data-project=\"" + id + "\"] .name')"));
    ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'project' && document.querySelector('.toolbar [data-pill=\"running\"]')"));
    EXPECT_EQ(cut_in(".toolbar .tb-title"), Json::array());
    EXPECT_EQ(script("return document.querySelector('.toolbar').scrollWidth <= document.querySelector('.toolbar').clientWidth"),
              Json(true));
    if (id == ids[0]) {
      ASSERT_TRUE(wait_for("document.querySelector('.chip-url')"));
      Json b = script(breaks);
      EXPECT_EQ(b["text"], long_url["url"]) << b.dump();
      EXPECT_FALSE(b["after"].empty()) << "the address fits one line: " << b.dump();
      for (const Json& c : b["after"]) EXPECT_EQ(c, "/") << b.dump();
      for (const char* t : {"light", "dark"}) {
        theme(t);
        picture("short-names-task-660x650-" + std::string(t));
      }
    }
    ASSERT_TRUE(click("document.querySelector('.toolbar button[aria-label=\"Back to projects\"]')"));
    ASSERT_TRUE(wait_for("document.querySelector('.app-shell').dataset.view === 'list'"));
  }
}
