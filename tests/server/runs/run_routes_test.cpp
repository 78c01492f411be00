// The run routes over a real project server on loopback, with the fake agent standing in for the
// agent tools: dispatch, the recorder's results on /events and in the store, reply, cancel and
// permission answers (intake is in review/new_annotation_test.cpp).
#include "server/runs/run_routes.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/ids.hpp"
#include "server/project_server.hpp"
#include "server/runs/prompt.hpp"
#include "server/runs/run_queue.hpp"
#include "server/runs/run_recorder.hpp"
#include "server/store/store.hpp"
#include "support/fake_agents.hpp"
#include "support/served_project.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

using namespace served;

class RunsTest : public ServedProject {};

// ---- end to end with the fake Claude Code ------------------------------------------------

Json claude_system(const std::string& session) {
  return Json{{"out", Json{{"type", "system"}, {"subtype", "init"}, {"session_id", session}}.dump()}};
}
Json claude_text(const std::string& text) {
  return Json{{"out", Json{{"type", "assistant"},
                           {"message", {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}}
                          .dump()}};
}
Json claude_tool(const std::string& name, const Json& input) {
  return Json{{"out", Json{{"type", "assistant"},
                           {"message", {{"content", Json::array({Json{{"type", "tool_use"}, {"id", "t1"},
                                                                      {"name", name}, {"input", input}}})}}}}
                          .dump()}};
}

TEST_F(RunsTest, ReviewRunEndsInReviewWithItsProposal) {
  EventStream events(port, *project.token);
  scenario(Json::array({claude_system("sess-1"), claude_text("I will change the colour."),
                        claude_text("```marlevon-changes\n[{\"type\":\"edit\",\"filePath\":\"src/a.css\","
                                    "\"oldString\":\"red\",\"newString\":\"blue\"}]\n```"),
                        Json{{"exit", 0}}}));
  Answer a = create(minimal());
  ASSERT_EQ(a.status, 201u);
  std::string id = a.json()["id"];
  Annotation done = wait_done(id);
  EXPECT_EQ(done.status, Status::Review);
  EXPECT_EQ(done.stage, "Review");
  ASSERT_TRUE(done.proposed_changes.has_value());
  ASSERT_EQ(done.proposed_changes->size(), 1u);
  EXPECT_EQ(done.proposed_changes->at(0).file_path, "src/a.css");
  EXPECT_EQ(done.session_id, "sess-1");
  EXPECT_EQ(done.estimated_minutes_saved, 10.0);
  EXPECT_EQ(done.messages->back().text, "I will change the colour.");

  // The agent got the review prompt of the stored annotation on its standard input.
  auto log = agent_log();
  ASSERT_EQ(log.size(), 1u);
  Annotation as_created = done;
  as_created.messages = std::vector<Message>{done.messages->front()};
  EXPECT_EQ(log[0]["stdin"], build_prompt(project, as_created, true));

  auto seen = events.wait_for("annotation:updated", id, "status", "review");
  std::vector<std::string> names;
  for (auto& [name, data] : seen)
    if (name != "connected" && data.value("id", "") == id && (names.empty() || names.back() != name)) names.push_back(name);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "annotation:created");
  EXPECT_EQ(names[1], "annotation:updated");  // started
  EXPECT_EQ(names[2], "annotation:run");
  EXPECT_EQ(names.back(), "annotation:updated");
}

TEST_F(RunsTest, AChattyRunStoresEveryLineInOrderAndItsOutcome) {
  // More output than the runner lets wait for the recorder: the agent is held back while the
  // recorder saves, and nothing is lost or reordered on the way.
  constexpr int kLines = 20000;
  scenario(Json::array({Json{{"lines", kLines}, {"text", "line"}, {"numbered", true}}, Json{{"exit", 0}}}));
  Answer a = create(minimal());
  ASSERT_EQ(a.status, 201u);
  Annotation done = wait_done(a.json()["id"]);
  EXPECT_EQ(done.status, Status::Completed);
  ASSERT_TRUE(done.events.has_value());
  int next = 0;
  for (const auto& e : *done.events) {
    if (e.type != "text") continue;
    ASSERT_EQ(e.data.value("text", ""), "line " + std::to_string(next)) << "stored text " << next;
    ++next;
  }
  EXPECT_EQ(next, kLines);
}

TEST_F(RunsTest, ApplyRunRecordsWriteAndEditAndCompletes) {
  std::string root = project_path().string();
  test::write_file(project_path() / "index.html", "<h1>old</h1>\n");
  // Untouched for a while: a file changed just before the agent reports its write gives no snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  scenario(Json::array({claude_system("sess-2"),
                        claude_tool("Write", Json{{"file_path", root + "/index.html"}, {"content", "<h1>new</h1>\n"}}),
                        claude_tool("Edit", Json{{"file_path", root + "/src/app.css"},
                                                 {"old_string", "red"},
                                                 {"new_string", "blue"}}),
                        claude_text("Done."), Json{{"exit", 0}}}));
  Json body = minimal();
  body["autoApprove"] = true;
  Answer a = create(body);
  ASSERT_EQ(a.status, 201u);
  Annotation done = wait_done(a.json()["id"]);
  EXPECT_EQ(done.status, Status::Completed);
  EXPECT_EQ(done.stage, "Completed");
  ASSERT_TRUE(done.changes.has_value());
  ASSERT_EQ(done.changes->size(), 2u);
  EXPECT_EQ(done.changes->at(0).type, ChangeType::Write);
  EXPECT_EQ(done.changes->at(0).file_path, "index.html");
  EXPECT_EQ(done.changes->at(0).pre_write_snapshot, "<h1>old</h1>\n");
  EXPECT_EQ(done.changes->at(1).file_path, "src/app.css");
  EXPECT_EQ(done.changes->at(1).new_string, "blue");
  // Stored events never carry the project folder.
  EXPECT_EQ(core::dump_compact(to_json(done)).find(root + "/"), std::string::npos);
  auto log = agent_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0]["stdin"].get<std::string>().find("Task: find the relevant source file and apply only"),
            std::string::npos);
}

// A tool input nested past the limit of an agent line: the line is kept raw, the run ends, and
// the annotations file still reads.
TEST_F(RunsTest, DeepToolInputsLeaveTheFileReadable) {
  struct Case {
    const char* provider;
    std::size_t levels;
  } cases[] = {{"claude", 300}, {"claude", 5000}, {"codex", 300}, {"codex", 5000}};
  std::set<std::string> created;
  for (const auto& c : cases) {
    std::string input = nested_objects(c.levels);
    std::string line =
        std::string(c.provider) == "claude"
            ? R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":)" + input +
                  "}]}}"
            : R"({"type":"item.completed","item":{"type":"function_call","name":"shell","arguments":)" +
                  Json(input).dump() + "}}";
    scenario(Json::array({Json{{"out", line}}, claude_text("Done."), Json{{"exit", 0}}}));
    Json body = minimal();
    body["provider"] = c.provider;
    Answer a = create(body);
    ASSERT_EQ(a.status, 201u);
    std::string id = a.json()["id"];
    created.insert(id);
    Annotation done = wait_done(id);
    EXPECT_EQ(done.status, Status::Completed) << c.provider << " " << c.levels;
    EXPECT_EQ(store::list_annotations(project.id).size(), created.size()) << c.provider << " " << c.levels;
  }
  EXPECT_EQ(listed_ids(port, *project.token), created);
  EXPECT_EQ(set_aside_files(), std::vector<std::string>{});
}

// ---- reply --------------------------------------------------------------------------------

TEST_F(RunsTest, ReplyResumesTheSessionInReviewModeAfterAnApplyRunEnded) {
  scenario(Json::array({claude_system("sess-9"), claude_text("Done."), Json{{"exit", 0}}}));
  Json body = minimal();
  body["autoApprove"] = true;
  std::string id = create(body).json()["id"];
  Annotation first = wait_done(id);
  ASSERT_EQ(first.session_id, "sess-9");

  // In review mode the follow-up's write is not recorded as a made change.
  scenario(Json::array({claude_tool("Write", Json{{"file_path", project_path().string() + "/a.txt"}, {"content", "x"}}),
                        claude_text("Darker now."), Json{{"exit", 0}}}));
  Answer r = post("/annotations/" + id + "/reply", R"({"feedback":"  Darker, please \n"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["stage"], "Queued");
  EXPECT_EQ(j["messages"].back()["role"], "user");
  EXPECT_EQ(j["messages"].back()["text"], "Darker, please");

  Annotation done = wait_done(id);
  EXPECT_EQ(done.stage, "Completed");
  auto log = agent_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["stdin"], build_reply_prompt(project, first, "Darker, please"));
  auto argv = log[1]["argv"].dump();
  EXPECT_NE(argv.find("\"sess-9\""), std::string::npos) << argv;
  EXPECT_FALSE(done.changes.has_value());
  EXPECT_EQ(done.activity->front().text, "Started Claude session");
  bool continuing = false;
  for (auto& e : *done.activity) continuing |= e.text == "Resuming session";
  EXPECT_TRUE(continuing);
}

TEST_F(RunsTest, ReplyWhileAnApplyRunIsLiveKeepsApplyMode) {
  EventStream events(port, *project.token);
  scenario(Json::array({Json{{"sleep", 30}}}));
  Json body = minimal();
  body["autoApprove"] = true;
  std::string id = create(body).json()["id"];
  events.wait_for("annotation:updated", id, "status", "running");
  ASSERT_EQ(post("/annotations/" + id + "/reply", R"({"feedback":"more"})").status, 200u);
  auto newest = runs::newest_run(*state, id);
  ASSERT_TRUE(newest.has_value());
  EXPECT_TRUE(newest->auto_approve);
  EXPECT_TRUE(runs::oldest_run(*state, id)->auto_approve);
  // Set before the first agent read its own, the follow-up's scenario ends that one at once, and
  // the cancel finds no run or stops the follow-up.
  ASSERT_TRUE(agents_logged(1));
  scenario(Json::array({Json{{"exit", 0}}}));
  ASSERT_EQ(post("/annotations/" + id + "/cancel", std::nullopt).status, 200u);
  Annotation done = wait_done(id);
  EXPECT_EQ(done.stage, "Completed") << "the follow-up ran after the cancelled run, in apply mode";
  EXPECT_EQ(done.activity->back().text, "Run finished");
}

// Waits (at most 20 s) until `done()` holds; answers whether it did.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A run whose end could not be saved is over all the same: a reply to its task proposes only.
TEST_F(RunsTest, AReplyAfterARunWhoseEndWasNotSavedOnlyProposes) {
  const fs::path go = project_path() / "go";
  scenario(Json::array({Json{{"wait_for", go.string()}}, Json{{"exit", 0}}}));
  Json body = minimal();
  body["autoApprove"] = true;
  std::string id;
  {
    EventStream events(port, *project.token);
    id = create(body).json()["id"];
    events.wait_for("annotation:updated", id, "status", "running");
  }
  // From here on the project's file cannot be written: the run's end is not saved.
  const fs::path blocked = store::annotations_file(project.id).string() + ".tmp";
  fs::create_directories(blocked);
  test::write_file(go, "");
  EXPECT_TRUE(eventually([&] { return !run_is_live(id) && !runs::oldest_run(*state, id); }))
      << "the ended run left its record behind";

  // A reply that cannot be saved starts no run; once the file can be written again, it does.
  scenario(Json::array({Json{{"exit", 0}}}));
  Answer refused = post("/annotations/" + id + "/reply", R"({"feedback":"And the footer"})");
  EXPECT_EQ(refused.status, 500u) << refused.body;
  fs::remove(blocked);
  Answer r = post("/annotations/" + id + "/reply", R"({"feedback":"And the footer"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(eventually([&] { return agent_log().size() == 2; }));
  const std::string argv = agent_log()[1]["argv"].dump();
  EXPECT_EQ(argv.find("--dangerously-skip-permissions"), std::string::npos) << argv;
  EXPECT_TRUE(eventually([&] { return !run_is_live(id) && !runs::oldest_run(*state, id); }));
}

// An agent line without end past the bound: the task says it was cut off, and the run goes on.
TEST_F(RunsTest, ALineCutOffIsNamedInTheActivityAndTheRunGoesOn) {
  scenario(Json::array({{{"unbroken", kMaxAgentLine + 1}}, {{"out", ""}}, claude_text("Done."), {{"exit", 0}}}));
  Json body = minimal();
  body["autoApprove"] = true;
  std::string id = create(body).json()["id"];
  Annotation done = wait_done(id);
  EXPECT_EQ(done.status, Status::Completed);
  std::vector<std::string> activity;
  for (const auto& e : done.activity.value_or(std::vector<Activity>{})) activity.push_back(e.text);
  EXPECT_EQ(activity, (std::vector<std::string>{"Started Claude session",
                                                "The agent printed a line longer than 64 MiB; it was cut off", "Done.",
                                                "Run finished"}));
}

// Approving, replying and approving again: every applied edit stays on the task until it is
// reverted, and revert undoes them all, newest first.
TEST_F(RunsTest, AppliedEditsOutliveLaterProposalsAndRevertTogether) {
  const fs::path css = project_path() / "src" / "a.css";
  const std::string original = "color: red;\nborder: thin;\n";
  test::write_file(css, original);
  auto proposal = [](const std::string& from, const std::string& to) {
    return claude_text("```marlevon-changes\n" +
                       Json::array({Json{{"type", "edit"}, {"filePath", "src/a.css"}, {"oldString", from},
                                         {"newString", to}}})
                           .dump() +
                       "\n```");
  };
  scenario(Json::array({claude_system("sess-5"), proposal("red", "blue"), Json{{"exit", 0}}}));
  std::string id = create(minimal()).json()["id"];
  ASSERT_EQ(wait_done(id).status, Status::Review);
  ASSERT_EQ(post("/annotations/" + id + "/approve", std::nullopt).status, 200u);

  scenario(Json::array({proposal("thin", "thick"), Json{{"exit", 0}}}));
  ASSERT_EQ(post("/annotations/" + id + "/reply", R"({"feedback":"And a thicker border"})").status, 200u);
  Annotation second = wait_done(id);
  ASSERT_EQ(second.status, Status::Review);
  ASSERT_TRUE(second.changes.has_value());
  ASSERT_EQ(second.changes->size(), 1u) << "the first approved edit is still on the record";
  EXPECT_EQ(second.changes->at(0).new_string, "blue");
  ASSERT_EQ(second.proposed_changes.value_or(std::vector<Change>{}).size(), 1u);

  ASSERT_EQ(post("/annotations/" + id + "/approve", std::nullopt).status, 200u);
  EXPECT_EQ(test::read_file(css), "color: blue;\nborder: thick;\n");
  EXPECT_EQ(stored(id)->changes.value_or(std::vector<Change>{}).size(), 2u);
  Answer reverted = post("/annotations/" + id + "/revert", std::nullopt);
  ASSERT_EQ(reverted.status, 200u) << reverted.body;
  EXPECT_EQ(reverted.json()["stage"], "Reverted");
  EXPECT_EQ(test::read_file(css), original);
}

// An agent's final message holds its reason and the block in one text: only the block is hidden.
TEST_F(RunsTest, ReviewRunKeepsTheReasonAroundItsHiddenBlock) {
  const std::string reason = "The buy button should match the brand, so it turns blue.";
  const std::string after = "Approve to apply it.";
  scenario(Json::array({claude_text(reason + "\n\n```marlevon-changes\n[{\"type\":\"edit\",\"filePath\":\"src/a.css\","
                                             "\"oldString\":\"red\",\"newString\":\"blue\"}]\n```\n\n" + after),
                        Json{{"exit", 0}}}));
  std::string id = create(minimal()).json()["id"];
  Annotation done = wait_done(id);
  EXPECT_EQ(done.status, Status::Review);
  EXPECT_EQ(done.proposed_changes.value_or(std::vector<Change>{}).size(), 1u);
  ASSERT_EQ(done.messages->size(), 2u);
  EXPECT_EQ(done.messages->back().role, Role::Assistant);
  EXPECT_EQ(done.messages->back().text, reason + "\n\n" + after);
  std::vector<std::string> activity;
  for (const auto& e : *done.activity) activity.push_back(e.text);
  EXPECT_EQ(activity, (std::vector<std::string>{"Started Claude session", reason + "\n\n" + after,
                                                "Changes ready for review"}));
}

// A failed run says why: its start error or the agent's last error output, as a "system" entry
// right after the failure.
TEST_F(RunsTest, AFailedRunRecordsItsCause) {
  scenario(Json::array({Json{{"err", "Warming up\nError: Invalid API key \u00b7 Please run /login\n"}}, Json{{"exit", 1}}}));
  std::string id = create(minimal()).json()["id"];
  Annotation failed = wait_done(id);
  EXPECT_EQ(failed.stage, "Failed (exit 1)");
  ASSERT_GE(failed.activity->size(), 2u);
  EXPECT_EQ(failed.activity->at(failed.activity->size() - 2).text, "Run failed with exit code 1");
  EXPECT_EQ(failed.activity->back().text, "Warming up\nError: Invalid API key \u00b7 Please run /login");
  EXPECT_EQ(failed.activity->back().role, Role::System);

  // The project folder is gone: the cause names it, not the agent program.
  const std::string folder = project_path().string();
  fs::remove_all(project_path());
  std::string gone = create(minimal()).json()["id"];
  Annotation lost = wait_done(gone);
  EXPECT_EQ(lost.stage, "Failed (exit 127)");
  ASSERT_FALSE(lost.activity->empty());
  EXPECT_EQ(lost.activity->back().text, "Project folder " + folder + " does not exist");
  EXPECT_EQ(lost.activity->back().role, Role::System);
  fs::create_directories(project_path());
}

// A cancelled run stays "Cancelled" once its agent is gone, and its end adds nothing after the
// cancel's own entry. The project runs one task at a time, so a second task done proves the first
// one's end recorded.
TEST_F(RunsTest, ACancelledRunEndsWithTheCancelsEntryLast) {
  EventStream events(port, *project.token);
  scenario(Json::array({Json{{"sleep", 30}}}));
  std::string id = create(minimal()).json()["id"];
  events.wait_for("annotation:updated", id, "status", "running");
  ASSERT_TRUE(agents_logged(1));
  scenario(Json::array({Json{{"exit", 0}}}));
  ASSERT_EQ(post("/annotations/" + id + "/cancel", std::nullopt).status, 200u);
  std::string next = create(minimal()).json()["id"];
  wait_done(next);
  Annotation ended = *stored(id);
  EXPECT_EQ(ended.status, Status::Failed);
  EXPECT_EQ(ended.stage, "Cancelled");
  ASSERT_TRUE(ended.activity && !ended.activity->empty());
  std::vector<std::string> texts;
  for (auto& e : *ended.activity) texts.push_back(e.text);
  EXPECT_EQ(texts.back(), "Run cancelled by user") << ::testing::PrintToString(texts);
}

struct ReplyRow {
  const char* name;
  std::string target_id;  // "" = the stored annotation
  std::string body;
  unsigned status;
  std::string error;
};

class Replies : public RunsTest, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(Replies, RefuseAsTheRowSays) {
  const auto& row = GetParam();
  std::string id = create(minimal()).json()["id"];
  wait_done(id);
  std::string before = to_json(*stored(id)).dump();
  Answer r = post("/annotations/" + (row.target_id.empty() ? id : row.target_id) + "/reply", row.body);
  EXPECT_EQ(r.status, row.status) << r.body;
  if (!row.error.empty()) {
    EXPECT_EQ(r.error(), row.error);
  }
  EXPECT_EQ(to_json(*stored(id)).dump(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Replies,
    ::testing::Values(ReplyRow{"Blank", "", R"({"feedback":" \t "})", 400, "feedback is required"},
                      ReplyRow{"Missing", "", "{}", 400, "feedback is required"},
                      ReplyRow{"TooLong", "", R"({"feedback":")" + chars(5001) + R"("})", 400,
                               "feedback must be 5000 characters or fewer"},
                      ReplyRow{"UnknownIdBeforeFeedback", "nope", R"({"feedback":""})", 404, "Annotation not found"},
                      ReplyRow{"NullFeedback", "", R"({"feedback":null})", 422, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunsTest, ReplyOf5000CharactersBetweenBlanksPasses) {
  std::string id = create(minimal()).json()["id"];
  wait_done(id);
  Answer r = post("/annotations/" + id + "/reply", R"({"feedback":"  )" + chars(5000, "ß") + R"(  "})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.json()["messages"].back()["text"], chars(5000, "ß"));
  wait_done(id);
}

// ---- permission answers -------------------------------------------------------------------

TEST_F(RunsTest, PermissionAnswersOnlyTheirOwnAnnotationOnce) {
  EventStream events(port, *project.token);
  std::string id = create(minimal()).json()["id"];
  wait_done(id);
  runs::handle_event(*state, id, RunPermission{"perm-1", "Write file?", {PermissionOption{"ok", "Allow", "allow_once"}}});
  runs::handle_event(*state, id, RunPermission{"perm-2", "Run?", {}});
  events.wait_for("annotation:permission", id, "permissionId", "perm-2");
  EXPECT_EQ(stored(id)->stage, "Awaiting permission");

  Answer wrong = post("/annotations/other/permission", R"({"permissionId":"perm-1","optionId":"ok"})");
  EXPECT_EQ(wrong.status, 404u);
  EXPECT_EQ(wrong.error(), "Permission request not found");
  Answer right = post("/annotations/" + id + "/permission", R"({"permissionId":"perm-1","optionId":"ok"})");
  EXPECT_EQ(right.status, 200u);
  EXPECT_EQ(right.body, R"({"ok":true})");
  EXPECT_EQ(post("/annotations/" + id + "/permission", R"({"permissionId":"perm-1","optionId":"ok"})").status, 404u);
  EXPECT_EQ(post("/annotations/" + id + "/permission", R"({"permissionId":"perm-2","optionId":""})").status, 200u);

  auto seen = events.wait_for("annotation:permission-resolved", id, "permissionId", "perm-2");
  std::vector<std::string> resolved;
  for (auto& [name, data] : seen)
    if (name == "annotation:permission-resolved") resolved.push_back(core::dump_compact(data));
  std::vector<std::string> expected = {
      Json{{"id", id}, {"permissionId", "perm-1"}, {"optionId", "ok"}}.dump(),
      Json{{"id", id}, {"permissionId", "perm-2"}, {"optionId", nullptr}}.dump(),
  };
  EXPECT_EQ(resolved, expected);
  EXPECT_TRUE(state->permissions.empty());
}

// Tasks stored in progress whose run is gone (the application ended during it) read as failed once
// the server starts again; a run still live in this process, and finished tasks, are left alone.
TEST_F(RunsTest, StartingAgainFailsRunsThatNoLongerExist) {
  scenario(Json::array({Json{{"sleep", 30}}}));
  std::string live;
  {
    EventStream events(port, *project.token);
    live = create(minimal()).json()["id"];
    events.wait_for("annotation:updated", live, "status", "running");
  }

  struct Case {
    Status stored;
    Status after;
  };
  const Case cases[] = {{Status::Queued, Status::Failed},    {Status::Running, Status::Failed},
                        {Status::Applying, Status::Failed},  {Status::Completed, Status::Completed},
                        {Status::Review, Status::Review},    {Status::Closed, Status::Closed}};
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Annotation a = *stored(live);
    a.id = core::new_uuid();
    a.status = c.stored;
    ASSERT_TRUE(store::insert_annotation(a));
    ids.push_back(a.id);
  }

  ASSERT_TRUE(stop_server(project.id));
  wait_until_ended(project.id, 10s);
  StartOptions options;
  options.dir = project_dir_.str();
  ASSERT_TRUE(start_server(options));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto a = stored(ids[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, cases[i].after) << to_string(cases[i].stored);
    if (cases[i].after == Status::Failed) {
      EXPECT_EQ(a->stage, "Interrupted");
      EXPECT_EQ(a->activity->back().text, "The application ended before the agent finished");
    }
  }
  EXPECT_EQ(stored(live)->status, Status::Running);  // its run goes on in the stopped server's worker
  scenario(Json::array({Json{{"exit", 0}}}));
  state->runner->cancel(live);
}

}  // namespace
}  // namespace marlevon::server
