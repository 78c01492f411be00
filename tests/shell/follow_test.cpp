// The tasks view and the overview in the real window follow every change of a project's tasks
// within a poll or an event, though the window now asks only for what changed: a save by another
// program (this test, through the store), a file replaced by hand in place, and a live run of an
// agent through the project's server (its copies come on the window's lighter event stream).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "server/store/store.hpp"
#include "shell/window_support.hpp"
#include "support/fake_agents.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using namespace std::chrono_literals;
namespace test = marlevon::test;
namespace server = marlevon::server;
namespace store = marlevon::server::store;

namespace {

// Drives the real window through a WebDriver session on a virtual display and checks that the page
// catches up after a project's tasks change underneath it. The fixture creates the project first
// and each test calls open_window itself, so tasks inserted before that call belong to the first
// load. After a change, a JavaScript condition is awaited in the page until it holds or its time
// limit runs out. One test changes tasks through the store and by rewriting their file; the other
// starts a server from the window and posts a task that a scripted agent runs.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test::window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    display_ = std::make_unique<test::Display>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    fs::create_directories(site_);
    auto p = store::get_or_create_project(site_.string());
    ASSERT_TRUE(p) << p.error().message;
    project_ = p->id;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, so driver_ can still be null here, and
    // sid_ is empty when no window was opened.
    if (driver_ && !sid_.empty()) driver_->close_window(sid_);
  }

  // A failed ASSERT returns from this helper alone: the test is marked failed, but the caller
  // carries on with its next line.
  void open_window() {
    // PATH is read at this moment, so a change a test makes to it must come before this call to
    // reach the driver.
    driver_ = std::make_unique<test::Driver>(home_.path(), display_->name(),
                                             std::vector<std::string>{"PATH=" + std::string(::getenv("PATH"))});
    sid_ = driver_->open_window();
    ASSERT_FALSE(sid_.empty());
    // localStorage outlives a reload, so the page starts again with the flag already set; code
    // that runs at page start would not have seen it the first time.
    driver_->script(sid_, "localStorage.setItem('marlevon_onboarded', '1'); return null");
    ASSERT_TRUE(driver_->reload(sid_));
  }

  Json script(const std::string& body) { return driver_->script(sid_, body); }
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 20s) {
    return driver_->wait_for(sid_, condition, limit);
  }
  // The finder is a JavaScript expression giving an element. The click goes through WebDriver, as
  // a user's would, rather than through the element's own click(). A finder that matches nothing
  // gives false before any request is sent. WebDriver answers a successful click with a null value
  // and a failed one with an error object, hence the last test.
  bool click(const std::string& finder) {
    Json el = script("return " + finder);
    if (!el.is_object() || !el.contains(kElementKey)) return false;
    Json r = driver_->request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/click");
    return r.contains("value") && r["value"].is_null();
  }
  // An expression without a closing semicolon, so callers can append to it, as open_tasks does
  // with .querySelector('.name').
  std::string row() const { return "document.querySelector('[data-project=\"" + project_ + "\"]')"; }
  void open_tasks() {
    ASSERT_TRUE(wait_for(row()));
    ASSERT_TRUE(click(row() + ".querySelector('.name')"));
    ASSERT_TRUE(wait_for("document.querySelector('.task-list')"));
  }
  // The text must match whole after trimming: "Add a copy button" is not found in an entry reading
  // "Add a copy button to every command". dump() turns the feedback into a quoted and escaped
  // JavaScript string.
  static std::string entry_shows(const std::string& feedback) {
    return "[...document.querySelectorAll('.task-list .entry .feedback')].some(e => e.textContent.trim() === " +
           Json(feedback).dump() + ")";
  }
  // The empty object stands in for a missing pill, so the comparison is false instead of throwing.
  // reviews(2) waits for the exact text "2 review".
  static std::string reviews(int n) {
    return "(document.querySelector('.c-tasks .pill-review') || {}).textContent === '" + std::to_string(n) + " review'";
  }

  // The minute must be a single digit, because a zero is written before it: 2 gives 10:02.
  // Different minutes give the tasks of one test distinct creation times.
  server::Annotation task(const std::string& id, const std::string& feedback, int minute) {
    server::Annotation a;
    a.id = id;
    a.project_id = project_;
    a.feedback = feedback;
    a.selector = "h1";
    a.url = "http://localhost:5173/";
    a.status = server::Status::Completed;
    // One stored event per task, so that a listing without events can be told from one that has
    // them.
    a.events = std::vector<server::StoredEvent>{{"t", "assistant", Json{{"type", "assistant"}, {"text", "raw"}}}};
    a.created_at = "2026-01-02T10:0" + std::to_string(minute) + ":00.000Z";
    a.updated_at = a.created_at;
    return a;
  }

  // The order of these members matters: site_ is built from work_, and destruction runs backwards,
  // so driver_ goes before display_ and the two temporary folders go last.
  test::TempHome home_;
  test::TempDir work_;
  fs::path site_ = work_.path() / "site";
  std::string project_;
  std::unique_ptr<test::Display> display_;
  std::unique_ptr<test::Driver> driver_;
  std::string sid_;
};

// Replaces the file's bytes in place (same inode), as an editor that writes over it does.
void overwrite_in_place(const fs::path& file, const std::string& text) {
  std::this_thread::sleep_for(20ms);  // a later modification time than the last write
  // Opening with trunc empties the existing file and keeps it under the same inode. The stream is
  // flushed and closed when the function returns, so callers can count on the whole text being
  // there.
  std::ofstream out(file, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
  out << text;
}

}  // namespace

TEST_F(Follow, TasksViewAndOverviewFollowSavesOfAnotherProgramAndHandEdits) {
  ASSERT_TRUE(store::insert_annotation(task("a", "Make the title blue", 1)));
  open_window();

  // The overview: a record saved by another program, then another added.
  ASSERT_TRUE(wait_for(row()));
  // Waits for the first state to be drawn, so that the counts below come from following a change
  // and not from the first load.
  EXPECT_TRUE(wait_for("document.querySelector('.c-tasks .tasks-text')"));
  // Built again with the same id, so the replacement hits the stored record; only the status
  // differs, which takes the review count from 0 to 1.
  auto a = task("a", "Make the title blue", 1);
  a.status = server::Status::Review;
  ASSERT_TRUE(marlevon::test::replace_annotation(a));
  EXPECT_TRUE(wait_for(reviews(1)));
  auto b = task("b", "Tighten the footer", 2);
  b.status = server::Status::Review;
  ASSERT_TRUE(store::insert_annotation(b));
  EXPECT_TRUE(wait_for(reviews(2)));
  // The file replaced by hand, in place.
  const fs::path file = store::annotations_file(project_);
  std::string text = test::read_file(file);
  std::string edited = text;
  // With their quotes both words are 8 characters long, so the file keeps its size and a check of
  // size alone would miss the edit. The search can restart at the same position because the
  // replaced text no longer matches.
  for (std::size_t at = 0; (at = edited.find("\"review\"", at)) != std::string::npos;) edited.replace(at, 8, "\"failed\"");
  ASSERT_EQ(edited.size(), text.size());
  overwrite_in_place(file, edited);
  EXPECT_TRUE(wait_for("!document.querySelector('.c-tasks .pill-review')"));

  // The tasks view.
  open_tasks();
  // Both entries must be in the list before the third is added, so the next wait tests an update
  // to a list already drawn.
  EXPECT_TRUE(wait_for(entry_shows("Tighten the footer") + " && " + entry_shows("Make the title blue")));
  auto c = task("c", "Add a copy button", 3);
  ASSERT_TRUE(store::insert_annotation(c));
  EXPECT_TRUE(wait_for(entry_shows("Add a copy button")));
  c.feedback = "Add a copy button to every command";
  ASSERT_TRUE(marlevon::test::replace_annotation(c));
  EXPECT_TRUE(wait_for(entry_shows("Add a copy button to every command")));
  text = test::read_file(file);
  edited = text;
  // Both phrases are 18 characters long, so the size stays the same again. If the old phrase were
  // absent, find would give npos and replace would throw.
  edited.replace(edited.find("Tighten the footer"), 18, "Tighten the header");
  overwrite_in_place(file, edited);
  EXPECT_TRUE(wait_for(entry_shows("Tighten the header")));
  // A file put in place by rename, in another form than the store writes.
  Json values = Json::parse(test::read_file(file));
  values[0]["feedback"] = "Written by another tool";
  test::write_file(work_.path() / "replacement.json", values.dump());
  // Unlike the writes in place above, this puts a different inode under the same path. It needs
  // both paths on one filesystem, otherwise rename throws.
  fs::rename(work_.path() / "replacement.json", file);
  EXPECT_TRUE(wait_for(entry_shows("Written by another tool")));
}

TEST_F(Follow, TasksViewFollowsARunToItsLastLine) {
  test::FakeAgents agents("fake_agent.py", {"claude"});
  Json steps = Json::array({Json{{"stdin", "read"}}});
  // Sixty lines with a pause after each keep the run going long enough to be watched midway. "Step
  // 0 " and its filler make 307 characters, so the whole text passes 18,000 and is long enough to
  // be split into pieces.
  for (int i = 0; i < 60; ++i) {
    Json line{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Step " + std::to_string(i) + " " + std::string(300, 'w')}}})}}}};
    steps.push_back(Json{{"out", line.dump()}});
    steps.push_back(Json{{"sleep", 0.02}});
  }
  steps.push_back(Json{{"out", Json{{"type", "assistant"},
                                    {"message", {{"content", Json::array({{{"type", "text"}, {"text", "All done here"}}})}}}}
                                   .dump()}});
  steps.push_back(Json{{"exit", 0}});
  agents.scenario(steps);
  ASSERT_TRUE(store::insert_annotation(task("old", "An older task", 1)));
  open_window();
  std::uint16_t port = test::free_loopback_port();
  Json started = driver_->invoke(sid_, "start_server",
                                 Json{{"dir", site_.string()}, {"port", port}, {"anyOrigin", false}, {"networkAccess", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // The server was started by a direct call and not through the page's controls, so the page is
  // loaded afresh to show it as running.
  script("location.reload(); return null");
  ASSERT_TRUE(wait_for("document.querySelector('[data-server=\"running\"]')"));
  open_tasks();
  // The older entry proves the list has loaded, so the posted task must arrive as a change.
  ASSERT_TRUE(wait_for(entry_shows("An older task")));

  auto posted = test::http_request(port, "POST", "/annotations",
                                   {{"Authorization", "Bearer " + started["ok"]["token"].get<std::string>()},
                                    {"Content-Type", "application/json"}},
                                   Json{{"feedback", "Make the logo bigger"}, {"selector", "img"},
                                        {"url", "http://localhost:5173/"}, {"autoApprove", true}}
                                       .dump());
  ASSERT_EQ(posted.status, 201u) << posted.body;
  ASSERT_TRUE(wait_for(entry_shows("Make the logo bigger")));
  ASSERT_TRUE(click("[...document.querySelectorAll('.task-list .entry')].find(e => e.textContent.includes('Make the logo bigger'))"));
  // The run's copies arrive while it runs; the last one holds its last line and its outcome.
  EXPECT_TRUE(wait_for("[...document.querySelectorAll('.message-body')].some(m => m.textContent.includes('Step 3'))"));
  // Only the last scripted line holds this text, so finding it shows that the end of the run was
  // followed too.
  EXPECT_TRUE(wait_for("[...document.querySelectorAll('.message-body')].some(m => m.textContent.includes('All done here'))"));
  EXPECT_TRUE(wait_for("(document.querySelector('.status-pill') || {}).textContent.trim() === 'Completed'"));
  // The long message and activity entry stand in pieces; they read as one text, at both sizes.
  EXPECT_GT(script("return document.querySelectorAll('.message-body .piece').length").get<int>(), 1);
  EXPECT_GT(script("return document.querySelectorAll('.step-text .piece').length").get<int>(), 1);
  // Selected again, the detail goes to its very end, though the pieces out of sight were never drawn.
  ASSERT_TRUE(click("[...document.querySelectorAll('.task-list .entry')].find(e => e.textContent.includes('An older task'))"));
  // Waits until the other task is really shown; otherwise the next click could land while the
  // first one is still selected and would not test a new selection.
  ASSERT_TRUE(wait_for("(document.querySelector('.task-detail .title') || {}).textContent === 'An older task'"));
  ASSERT_TRUE(click("[...document.querySelectorAll('.task-list .entry')].find(e => e.textContent.includes('Make the logo bigger'))"));
  for (auto [width, height] : {std::pair{1200, 800}, std::pair{660, 650}}) {
    driver_->request("POST", "/session/" + sid_ + "/window/rect", Json{{"width", width}, {"height", height}});
    EXPECT_TRUE(wait_for("Math.abs(window.outerWidth - " + std::to_string(width) + ") <= 2", 5s));
    // At the first size the detail must reach its end by itself. After the window shrinks, the
    // test scrolls, and the browser cuts the huge value down to the largest possible offset.
    if (width != 1200) script("document.querySelector('.detail-scroll').scrollTop = 1e9; return null");
    EXPECT_TRUE(wait_for("(e => e.scrollHeight - e.clientHeight - e.scrollTop <= 2)(document.querySelector('.detail-scroll'))", 10s))
        << script("const e = document.querySelector('.detail-scroll'); return [e.scrollHeight, e.clientHeight, e.scrollTop]").dump();
    // Counts elements whose content is wider than their box, which would mean sideways scrolling.
    // The spare pixel allows for both widths being rounded to whole numbers.
    EXPECT_EQ(script("return [...document.querySelectorAll('.detail-scroll, .task-detail, .message-body')]"
                     ".filter(e => e.scrollWidth > e.clientWidth + 1).length"),
              Json(0));
    // Nothing is asserted about the pictures; they are saved for viewing, one per size and theme,
    // such as follow-run-660x650-dark.png.
    for (const char* theme : {"light", "dark"}) {
      script(std::string("document.documentElement.setAttribute('data-theme', '") + theme + "'); return null");
      std::this_thread::sleep_for(300ms);
      driver_->save_screenshot(sid_, "follow-run-" + std::to_string(width) + "x" + std::to_string(height) + "-" + theme + ".png");
    }
  }
  // What the window was given carries no raw agent events.
  Json listed = driver_->invoke(sid_, "list_annotations", Json{{"projectId", project_}, {"events", false}, {"since", nullptr}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  for (const Json& t : listed["ok"]["annotations"]) EXPECT_FALSE(t.contains("events"));
  // Asked without events and since, the command answers with a plain array of tasks instead of an
  // object holding annotations. Finding events here shows that they are stored, so their absence
  // above comes from the request.
  Json whole = driver_->invoke(sid_, "list_annotations", Json{{"projectId", project_}});
  ASSERT_TRUE(whole.contains("ok"));
  EXPECT_TRUE(whole["ok"][0].contains("events"));
}
