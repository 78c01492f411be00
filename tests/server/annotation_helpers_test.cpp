/*
 * Checks the helpers that build error answers, keep an annotation's activity list bounded, make
 * paths relative to the project root, and read, change and save a stored annotation. The Helpers
 * tests work in memory, with an AppState made from a hand-filled Project where append_activity
 * needs one. The Commit tests use a store in a temporary home, where SetUp must insert record a1
 * before modify_annotation can find it. They compare the answer, the stored record and the event
 * on the state's hub.
 */
#include "server/annotation_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "server/app_state.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace marlevon::server {
namespace {

using namespace std::chrono_literals;

// Numbers the entries from the oldest on, so that the front one tells how many were dropped. No
// entry has a role, so an assistant text appended later starts its own entry instead of merging
// with the last.
Annotation with_activity(std::size_t n) {
  Annotation a;
  a.activity.emplace();
  for (std::size_t i = 0; i < n; ++i) a.activity->push_back(Activity{"t", "old" + std::to_string(i), std::nullopt});
  return a;
}

TEST(Helpers, ErrorAnswer) {
  auto r = error(404, "Annotation not found");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"Annotation not found"})");
  EXPECT_EQ(*r.header("content-type"), "application/json");
}

TEST(Helpers, ActivityBound) {
  // An entry is dropped only when the list already holds 50: 49 grows to 50 and keeps old0, while
  // 50 stays at 50 and loses old0. A longer list is not cut back: 60 stays 60, one out for one in.
  struct Case {
    std::size_t before;
    std::size_t after;
    const char* first;
  } cases[] = {{0, 1, "new"}, {49, 50, "old0"}, {50, 50, "old1"}, {60, 60, "old1"}};
  Project p;
  p.id = "p";
  p.path = "/site";
  auto state = make_app_state(p);
  for (const auto& c : cases) {
    Annotation a = with_activity(c.before);
    push_activity(a, "new");
    ASSERT_EQ(a.activity->size(), c.after) << c.before;
    EXPECT_EQ(a.activity->front().text, c.first) << c.before;
    EXPECT_EQ(a.activity->back().text, "new");
    EXPECT_FALSE(a.activity->back().role);
    // Agent text is bound the same way.
    Annotation b = with_activity(c.before);
    append_activity(*state, b, "new");
    ASSERT_EQ(b.activity->size(), c.after) << c.before;
    EXPECT_EQ(b.activity->front().text, c.first) << c.before;
    EXPECT_EQ(b.activity->back().role, Role::Assistant);
  }
  // The list stays absent until there is a text to put in it; a stage without one does not create
  // it.
  Annotation none;
  set_stage(none, Status::Running, "Working", std::nullopt);
  EXPECT_EQ(none.status, Status::Running);
  EXPECT_EQ(none.stage, "Working");
  EXPECT_FALSE(none.activity);
  set_stage(none, Status::Failed, "Failed", "it broke");
  ASSERT_TRUE(none.activity);
  EXPECT_EQ(none.activity->back().text, "it broke");
}

TEST(Helpers, AppendActivityMergesAssistantTextAndRemovesTheRoot) {
  Project p;
  p.id = "p";
  p.path = "/Users/a/site/";
  auto state = make_app_state(p);
  Annotation a;
  // The last activity has no role and the last message is the user's, so the first assistant text
  // can merge into neither. The second one joins the first with a newline, which leaves two
  // entries in both lists.
  a.activity = std::vector<Activity>{{"t0", "note", std::nullopt}};
  a.messages = std::vector<Message>{{"t0", Role::User, "fix it"}};
  append_activity(*state, a, "Edited /Users/a/site/src/app.js and (/Users/a/site/README.md)");
  append_activity(*state, a, "world");
  ASSERT_EQ(a.activity->size(), 2u);
  EXPECT_EQ(a.activity->back().text, "Edited src/app.js and (README.md)\nworld");
  EXPECT_EQ(a.activity->back().role, Role::Assistant);
  ASSERT_EQ(a.messages->size(), 2u);
  EXPECT_EQ(a.messages->back().text, "Edited src/app.js and (README.md)\nworld");
  EXPECT_EQ(a.messages->back().ts, a.activity->back().ts);

  // A role-less note ends the activity entry; the assistant message goes on growing.
  set_stage(a, Status::Running, "Running", "note 2");
  append_activity(*state, a, "more");
  ASSERT_EQ(a.activity->size(), 4u);
  EXPECT_EQ(a.activity->back().text, "more");
  ASSERT_EQ(a.messages->size(), 2u);
  EXPECT_EQ(a.messages->back().text, "Edited src/app.js and (README.md)\nworld\nmore");
}

TEST(Helpers, StripRootByWholeComponents) {
  // /p/app2 only shares its first letters with the root, and in /q/p/app the match would begin
  // inside a longer path, so both stay. A root of "/" or "" changes nothing; otherwise absolute
  // paths would lose their leading slash.
  struct Case {
    const char* root;
    const char* text;
    const char* out;
  } cases[] = {
      {"/p/app", "see /p/app/x.js", "see x.js"},
      {"/p/app/", "/p/app/x.js", "x.js"},
      {"/p/app", "/p/app2/x.js", "/p/app2/x.js"},
      {"/p/app", "/q/p/app/x.js", "/q/p/app/x.js"},
      {"/p/app", "`/p/app/a` and \"/p/app/b\"", "`a` and \"b\""},
      {"/", "/etc/passwd and /x", "/etc/passwd and /x"},
      {"", "/a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_root(c.root, c.text), c.out) << c.root << " | " << c.text;
}

TEST(Helpers, RelPathByWholeComponents) {
  // Here the whole text is one path. The root itself gives an empty string, a doubled slash after
  // the root goes with it, and a path outside the root or already relative comes back unchanged.
  struct Case {
    const char* root;
    const char* path;
    const char* out;
  } cases[] = {
      {"/p/app", "/p/app/src/x.js", "src/x.js"},
      {"/p/app/", "/p/app/src/x.js", "src/x.js"},
      {"/p/app", "/p/app//src/x.js", "src/x.js"},
      {"/p/app", "/p/app2/x.js", "/p/app2/x.js"},
      {"/p/app", "src/x.js", "src/x.js"},
      {"/p/app", "/p/app", ""},
      {"/", "/etc/x", "/etc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rel_path(c.root, c.path), c.out) << c.root << " | " << c.path;
}

// The member home is declared first, so it is built before the state and destroyed after it.
class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = store::get_or_create_project((home.path() / "site").string());
    ASSERT_TRUE(p);
    state = make_app_state(*p);
    a.id = "a1";
    a.project_id = p->id;
    a.feedback = "f";
    // An old fixed time, so that any save shows as a changed updated_at.
    a.created_at = a.updated_at = "2020-01-01T00:00:00.000Z";
    ASSERT_TRUE(store::insert_annotation(a));
  }
  // Blocks the test on a wait that runs on the runtime. An empty string means that 200 ms passed
  // without an event, nullopt that the subscription was closed.
  std::optional<std::string> next_event(net::EventSource& s) {
    return boost::asio::co_spawn(core::io(), s.next(200ms), boost::asio::use_future).get();
  }
  test::TempHome home;
  std::shared_ptr<AppState> state;
  Annotation a;
};

TEST_F(Commit, SavesBroadcastsAndAnswersTheStoredRecord) {
  auto sub = state->events.subscribe("");
  // Takes the empty greeting off first; left in place, it would look like a timeout.
  next_event(*sub);
  auto r = modify_annotation(*state, "a1", [](Annotation& x) -> std::optional<net::Response> {
    x.stage = "Done";
    return std::nullopt;
  });
  EXPECT_EQ(r.status, 200u);
  auto saved = marlevon::test::stored_annotation(state->project.id, "a1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->stage, "Done");
  EXPECT_NE(saved->updated_at, "2020-01-01T00:00:00.000Z");
  // updated_at is renewed by the save, so a body made from the record before that would differ
  // here.
  EXPECT_EQ(r.body, core::dump_compact(to_json(*saved)));
  EXPECT_EQ(next_event(*sub), Hub::encode("annotation:updated", r.body));
}

// A file that cannot be read or written is a 500 with its reason, never "Annotation not found",
// and nothing is announced.
TEST_F(Commit, AFileThatCannotBeReadOrWrittenIs500AndSendsNothing) {
  const auto file = store::annotations_file(state->project.id);
  // A save goes through the .tmp file, so a folder at that path blocks the write, and one at the
  // store file's own path blocks the read.
  struct Case {
    const char* what;
    std::filesystem::path folder;  // put where a file should be
    const char* reason;
  } cases[] = {
      {"cannot be written", file.string() + ".tmp", "annotations.json.tmp"},
      {"cannot be read", file, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sub = state->events.subscribe("");
    next_event(*sub);
    // The insert needs a store that can still be written, so it comes before the folder is put in
    // the way.
    std::filesystem::remove_all(file);
    ASSERT_TRUE(store::insert_annotation(a));
    if (c.folder == file) std::filesystem::remove(file);
    std::filesystem::create_directories(c.folder);
    bool called = false;
    auto r = modify_annotation(*state, "a1", [&](Annotation& x) -> std::optional<net::Response> {
      called = true;
      x.stage = "Done";
      return std::nullopt;
    });
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    // The change runs once the read has succeeded, so only the blocked write gets as far as
    // calling it.
    EXPECT_EQ(called, c.folder != file);
    EXPECT_EQ(next_event(*sub), "");
    std::filesystem::remove_all(c.folder);
  }
}

TEST_F(Commit, ModifyAnnotationReadsChangesAndCommits) {
  auto missing = modify_annotation(*state, "nope", [](Annotation&) { return std::nullopt; });
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Annotation not found"})");
  // An early answer saves nothing, whatever the change did before it: the file is not written.
  struct stat before{};
  // A save puts a new file in place of the old one, which would show as another inode number.
  // Equal numbers before and after therefore mean that nothing was written.
  ASSERT_EQ(::stat(store::annotations_file(state->project.id).c_str(), &before), 0);
  auto refused = modify_annotation(*state, "a1", [](Annotation& x) -> std::optional<net::Response> {
    x.stage = "never saved";
    return error(400, "no");
  });
  EXPECT_EQ(refused.status, 400u);
  struct stat after{};
  ASSERT_EQ(::stat(store::annotations_file(state->project.id).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
  EXPECT_FALSE(marlevon::test::stored_annotation(state->project.id, "a1")->stage);
  auto ok = modify_annotation(*state, "a1", [](Annotation& x) -> std::optional<net::Response> {
    set_stage(x, Status::Completed, "Completed");
    return std::nullopt;
  });
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(marlevon::test::stored_annotation(state->project.id, "a1")->stage, "Completed");
}

}  // namespace
}  // namespace marlevon::server
