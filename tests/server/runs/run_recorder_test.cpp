// The run recorder and the run outcome, fed with run events directly (no agent process).
#include "server/runs/run_recorder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"
#include "server/annotation_helpers.hpp"
#include "server/app_state.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace marlevon::server::runs {
namespace {

using core::Json;
using namespace std::chrono_literals;

// The path of project p1. Expected texts hold paths relative to it: /home/dev/shop/src/a.js is
// stored as src/a.js, while /home/dev/shop2/b.js keeps its full path because it only shares the
// leading characters.
constexpr const char* kRoot = "/home/dev/shop";

// Everything broadcast on a hub from the moment of subscribing, as (name, data) pairs.
class HubLog {
 public:
  // The opening text is a block without an event name, so take() skips it and a log without
  // broadcasts reads as empty.
  explicit HubLog(const Hub& hub) : source_(hub.subscribe(": start\n\n")) {}
  // Drains what has arrived since the last call: a coroutine collects pieces until next() yields
  // nothing or an empty piece, then the text is cut into blocks. What one call returned is gone
  // for the next, so a test that needs the events twice must keep the result.
  std::vector<std::pair<std::string, Json>> take() {
    std::promise<std::string> done;
    auto future = done.get_future();
    // The coroutine refers to `done` in this stack frame, and the wait on the future below holds
    // the frame until the value is set. The io context has to be run by another thread, or that
    // wait would not end.
    boost::asio::co_spawn(
        core::io(),
        [this, &done]() -> boost::asio::awaitable<void> {
          std::string all;
          while (auto piece = co_await source_->next(100ms)) {
            if (piece->empty()) break;
            all += *piece;
          }
          done.set_value(all);
        },
        boost::asio::detached);
    std::string text = future.get();
    std::vector<std::pair<std::string, Json>> out;
    std::size_t at = 0;
    while (true) {
      // A blank line ends a block. For "event: annotation:run\ndata: {}\n\n" the end is at 30 and
      // the next block starts at 32; the name is the 14 characters from 7 up to the line break at
      // 21, and the data starts 6 past "data: ", at 28. A last block without its blank line is
      // left out.
      std::size_t end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      std::string block = text.substr(at, end - at);
      at = end + 2;
      if (!block.starts_with("event: ")) continue;
      std::size_t nl = block.find('\n');
      std::string name = block.substr(7, nl - 7);
      std::string data = block.substr(block.find("data: ") + 6);
      out.emplace_back(name, Json::parse(data));
    }
    return out;
  }
  // Drains the log through take(), so the data of these events cannot be read afterwards.
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (auto& [name, data] : take()) n.push_back(name);
    return n;
  }

 private:
  std::shared_ptr<net::EventSource> source_;
};

// Annotation a1 of project p1, as the widget posted it.
Annotation feedback_annotation() {
  Annotation a;
  a.id = "a1";
  a.project_id = "p1";
  a.feedback = "Make it blue";
  a.selector = "#buy";
  a.url = "http://localhost/";
  a.created_at = a.updated_at = "2025-01-01T00:00:00.000Z";
  return a;
}

// Gives a test its own store and state with one queued annotation, a1. The helpers pass events
// straight to the recorder on the test's thread, so the file can be read as soon as a helper
// returns. Tests that call start_recording() have a recorder working in the background as well and
// must poll instead.
class RunRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Project p;
    p.id = "p1";
    p.path = kRoot;
    p.name = "shop";
    state = make_app_state(p);
    Annotation a = feedback_annotation();
    a.stage = "Queued";
    // The conversation starts with one user message, which is why tests expect a size of 1 where
    // an event must not enter it.
    a.messages = std::vector<Message>{{"2025-01-01T00:00:00.000Z", Role::User, "Make it blue"}};
    // Present but empty, not absent: tests dereference these lists even when no event has added to
    // them.
    a.activity = std::vector<Activity>{};
    a.events = std::vector<StoredEvent>{};
    ASSERT_TRUE(store::insert_annotation(a).has_value());
  }

  // Queues a run record for a1, as must happen before the run's events are fed. auto_approve
  // selects apply mode, otherwise the run is in review mode. Calling it twice queues two runs;
  // events are judged by the oldest record until an exit removes it.
  void dispatched(bool auto_approve, bool resume = false, std::string provider = "claude") {
    RunInfo info;
    info.label = run_label(provider);
    info.auto_approve = auto_approve;
    info.resume = resume;
    push_run(*state, "a1", std::move(info));
  }
  void feed(RunEvent e, const std::string& id = "a1") { handle_event(*state, id, std::move(e)); }
  void text(const std::string& t) { feed(RunAgent{AgentText{t}, std::nullopt}); }
  // The snapshot stands for the file's text before the tool ran; for a Write in apply mode it ends
  // up in the recorded change.
  void tool(const std::string& name, Json input, std::optional<std::string> snapshot = std::nullopt) {
    feed(RunAgent{AgentToolUse{name, std::move(input)}, std::move(snapshot)});
  }
  // An exit that is not marked as cancelled. Tests of cancelled runs build RunExit themselves with
  // its second member set to true.
  void exit_with(std::optional<std::int32_t> code) { feed(RunExit{code}); }
  // What the cancel route saves.
  void cancel_saved() {
    // Returning no response from the callback lets the change be saved, which gives status 200. A
    // failed ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_EQ(modify_annotation(*state, "a1", [](Annotation& a) -> std::optional<net::Response> {
                set_stage(a, Status::Failed, "Cancelled", kRunCancelled);
                return std::nullopt;
              }).status, 200u);
  }
  // Returns a copy of what is stored at this moment. A copy held by a test does not follow later
  // events, and the annotation has to exist, since the result is dereferenced unchecked.
  Annotation stored() { return *marlevon::test::stored_annotation("p1", "a1"); }
  std::vector<std::string> activity_texts() {
    std::vector<std::string> out;
    for (auto& e : stored().activity.value_or(std::vector<Activity>{})) out.push_back(e.text);
    return out;
  }

  // Declared before the state, so it is destroyed after the fixture's reference to the state is
  // dropped.
  test::TempHome home;
  std::shared_ptr<AppState> state;
};

// ---- started ------------------------------------------------------------------------------

struct StartedRow {
  // Becomes the suffix of the test's name, so GoogleTest needs it to be unique within the table
  // and made of letters, digits and underscores. The same holds for the name in the other row
  // types.
  const char* name;
  // Without a record the recorder knows neither provider nor mode and uses the neutral texts
  // "Running" and "Run started".
  bool has_record;
  // A resumed run gets "Continuing" and "Resuming session" in place of the texts that name the
  // provider.
  bool resume;
  const char* provider;
  const char* stage;
  const char* activity;
};

class StartedTexts : public RunRecorderTest, public ::testing::WithParamInterface<StartedRow> {};

TEST_P(StartedTexts, SetRunningWithTheRecordsTexts) {
  const auto& row = GetParam();
  if (row.has_record) dispatched(false, row.resume, row.provider);
  feed(RunStarted{});
  Annotation a = stored();
  EXPECT_EQ(a.status, Status::Running);
  EXPECT_EQ(a.stage, row.stage);
  EXPECT_EQ(activity_texts(), std::vector<std::string>{row.activity});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartedTexts,
    ::testing::Values(StartedRow{"Fresh", true, false, "claude", "Claude started", "Started Claude session"},
                      StartedRow{"Opencode", true, false, "opencode", "Opencode started", "Started Opencode session"},
                      StartedRow{"Resume", true, true, "claude", "Continuing", "Resuming session"},
                      StartedRow{"NoRecord", false, false, "", "Running", "Run started"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- updates, stored events ---------------------------------------------------------------

TEST_F(RunRecorderTest, UpdateIsBroadcastWithoutTouchingTheStore) {
  // Subscribed before the event is fed, because the log holds nothing from before its
  // construction.
  HubLog log(state->events);
  std::string before = test::read_file(store::annotations_file("p1"));
  // The id is not in the store, yet the update still reaches the hub: progress is passed on
  // without needing the annotation.
  feed(RunUpdate{Json{{"type", "assistant"}, {"n", 1}}}, "not-stored");
  auto events = log.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "annotation:run");
  EXPECT_EQ(core::dump_compact(events[0].second), R"({"id":"not-stored","event":{"type":"assistant","n":1}})");
  EXPECT_EQ(test::read_file(store::annotations_file("p1")), before);
}

TEST_F(RunRecorderTest, EventsOfAnUnknownAnnotationAreDropped) {
  HubLog log(state->events);
  feed(RunStarted{}, "gone");
  feed(RunPermission{"perm-1", "Edit?", {}}, "gone");
  EXPECT_TRUE(log.take().empty());
  // A request kept for a missing annotation would have no record to show it on, so it must not be
  // left in the map either.
  EXPECT_TRUE(state->permissions.empty());
}

TEST_F(RunRecorderTest, StoredEventsLoseTheProjectRootByWholeComponents) {
  dispatched(false);
  // The second path has the root as a text prefix but not as whole folders: "shop" is not "shop2".
  // A plain prefix cut would turn it into "2/b.js".
  tool("Read", Json{{"file_path", std::string(kRoot) + "/src/a.js"}, {"other", std::string(kRoot) + "2/b.js"}});
  text("See " + std::string(kRoot) + "/src/a.js\n" + std::string(kRoot) + "/README.md");
  Annotation a = stored();
  ASSERT_EQ(a.events->size(), 2u);
  EXPECT_EQ((*a.events)[0].type, "tool_use");
  EXPECT_EQ(core::dump_compact((*a.events)[0].data),
            R"({"type":"tool_use","toolName":"Read","toolInput":{"file_path":"src/a.js","other":"/home/dev/shop2/b.js"}})");
  EXPECT_EQ((*a.events)[1].data["text"], "See src/a.js\nREADME.md");
  // The tool's summary and the text that follows it are joined by a line break into one message,
  // with the root removed from both.
  EXPECT_EQ(a.messages->back().text, "Reading src/a.js\nSee src/a.js\nREADME.md");
}

TEST_F(RunRecorderTest, RootWithAQuoteIsRemovedAndTheEventStaysValid) {
  // In serialized JSON the quotes of this root are escaped, so replacing the plain path in dumped
  // text would miss it or damage the event. The checks below read the parsed event back to rule
  // out both.
  state->project.path = "/home/dev/my \"shop\"";
  dispatched(false);
  text("Edited /home/dev/my \"shop\"/index.html");
  Annotation a = stored();
  EXPECT_EQ(a.events->back().type, "text");
  EXPECT_EQ(a.events->back().data["text"], "Edited index.html");
}

TEST_F(RunRecorderTest, SessionIdIsKeptFromTheFirstSystemEvent) {
  // No run record is pushed here: keeping the session id depends on the annotation alone.
  feed(RunAgent{AgentSystem{"s-1"}, std::nullopt});
  feed(RunAgent{AgentSystem{"s-2"}, std::nullopt});
  EXPECT_EQ(stored().session_id, "s-1");
}

TEST_F(RunRecorderTest, ErrorOutputAfterExitIsStillStored) {
  dispatched(true);
  // The exit removes the run's record, so the error output after it arrives with no run to belong
  // to. It must still be stored, and must not change the finished status.
  exit_with(0);
  feed(RunAgent{AgentStderr{"late warning"}, std::nullopt});
  Annotation a = stored();
  EXPECT_EQ(a.status, Status::Completed);
  // One event, the late output. The exit itself changes status and activity but leaves no stored
  // event.
  ASSERT_EQ(a.events->size(), 1u);
  EXPECT_EQ(a.events->back().type, "stderr");
  EXPECT_EQ(a.events->back().data["text"], "late warning");
}

TEST_F(RunRecorderTest, BlankTextOnlyAddsTheStoredEvent) {
  dispatched(false);
  // Stored as an event like other text, but there is nothing to show: no activity entry, and the
  // conversation stays at its one user message.
  text(" \n\t ");
  Annotation a = stored();
  EXPECT_EQ(a.events->size(), 1u);
  EXPECT_TRUE(a.activity->empty());
  EXPECT_EQ(a.messages->size(), 1u);
}

// ---- agent text, the changes block and the outcome ------------------------------------------

const std::string kBlock =
    "```marlevon-changes\n[{\"type\":\"edit\",\"filePath\":\"src/a.css\",\"oldString\":\"red\",\"newString\":\"blue\"}]\n```";

struct OutcomeRow {
  const char* name;
  bool auto_approve;
  // Fed as separate agent texts, in order. Visible ones that follow each other grow a single
  // activity entry, joined by line breaks, as in "Looking.\nNot hidden.\nAfter."
  std::vector<std::string> chunks;
  // No value means the process ended without an exit code, shown as "unknown" and treated as a
  // failure.
  std::optional<std::int32_t> code;
  Status status;
  std::string stage;
  std::vector<std::string> activity;  // texts, in order
  std::size_t proposed;               // number of proposed changes afterwards
};

class Outcomes : public RunRecorderTest, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(Outcomes, EndAsTheRowSays) {
  const auto& row = GetParam();
  dispatched(row.auto_approve);
  // The texts have to come before the exit, since the exit judges what the run has said up to
  // then.
  for (const auto& c : row.chunks) text(c);
  exit_with(row.code);
  Annotation a = stored();
  EXPECT_EQ(a.status, row.status);
  EXPECT_EQ(a.stage, row.stage);
  EXPECT_EQ(activity_texts(), row.activity);
  EXPECT_EQ(a.proposed_changes.value_or(std::vector<Change>{}).size(), row.proposed);
  // A review leaves the record with its list of applied changes, empty when it had none.
  if (row.status == Status::Review) {
    EXPECT_EQ(a.changes, std::optional<std::vector<Change>>(std::vector<Change>{}));
  }
  // A record left here would be taken for the next run's, with its mode and text.
  EXPECT_FALSE(oldest_run(*state, "a1").has_value()) << "the run's record is removed at its end";
}

// A proposal comes out of a run that is in review mode, exits with 0 and has a closed block that
// parses to a non-empty array of known change types. A block that fails one of the format
// conditions does not fail the run: it completes with nothing proposed. Text saying the element
// was not found beats a good block, and in apply mode a block is ordinary text that stays visible.
std::vector<OutcomeRow> outcome_rows() {
  // The tag is cut in the middle, so neither chunk holds it whole and both stay visible in the
  // activity, where a line break separates them. For the block to be found at exit the chunks must
  // be joined without that line break, which would split "marlevon-" from "changes".
  const std::string split_a = "Plan:\n```marlevon-";
  const std::string split_b = "changes\n[{\"type\":\"write\",\"filePath\":\"n.txt\",\"content\":\"x\"}]\n```";
  return {
      {"WholeBlockInOneChunkHidesOnlyTheBlock", false, {"Looking.", kBlock, "Not hidden.", "After."}, 0,
       Status::Review, "Review", {"Looking.\nNot hidden.\nAfter.", "Changes ready for review"}, 1},
      {"ReasonAndBlockInOneText", false, {"Blue matches the brand.\n\n" + kBlock + "\n\nApprove to apply."}, 0,
       Status::Review, "Review", {"Blue matches the brand.\n\nApprove to apply.", "Changes ready for review"}, 1},
      {"BlockOpensInOneChunkAndClosesInALaterOne", false,
       {"Blue matches.\n```marlevon-changes\n[{\"type\":\"write\",\"filePath\":\"n.txt\"}]", "\n``` Approve?"}, 0,
       Status::Review, "Review", {"Blue matches.\nApprove?", "Changes ready for review"}, 1},
      {"TagSplitAcrossChunksIsStillFoundAtExit", false, {split_a, split_b}, 0, Status::Review, "Review",
       {split_a + "\n" + split_b, "Changes ready for review"}, 1},
      {"BlockOverSeveralChunks", false,
       {"```marlevon-changes\n", "[{\"type\":\"write\",\"filePath\":\"n.txt\"}]\n", "```", "Done."}, 0, Status::Review,
       "Review", {"Done.", "Changes ready for review"}, 1},
      {"EmptyArrayCompletes", false, {"```marlevon-changes\n[]\n```"}, 0, Status::Completed, "Completed", {}, 0},
      {"MissingClosingFenceCompletes", false, {"```marlevon-changes\n[]"}, 0, Status::Completed, "Completed", {}, 0},
      {"BadJsonCompletes", false, {"```marlevon-changes\n[{\"type\":\"edit\",}]\n```"}, 0, Status::Completed,
       "Completed", {}, 0},
      {"FenceInsideAStringEndsTheJsonEarly", false,
       {"```marlevon-changes\n[{\"type\":\"write\",\"filePath\":\"a.md\",\"content\":\"```js\"}]\n```"}, 0,
       Status::Completed, "Completed", {}, 0},
      {"UnknownChangeTypeCompletes", false,
       {"```marlevon-changes\n[{\"type\":\"move\",\"filePath\":\"a\"}]\n```"}, 0, Status::Completed, "Completed", {},
       0},
      {"ApplyModeShowsTheBlockAndFinishes", true, {kBlock}, 0, Status::Completed, "Completed",
       {kBlock, "Run finished"}, 0},
      {"NotFoundWinsOverABlock", false,
       {"I can't find this element in the shop project. The widget embed may belong to a different project.", kBlock},
       0, Status::Failed, "Element not found",
       {"I can't find this element in the shop project. The widget embed may belong to a different project.",
        "Element not found in this project. The widget embed may belong to a different project."},
       0},
      {"NotFoundInApplyMode", true, {"I can't find this element in the shop project."}, 0, Status::Failed,
       "Element not found",
       {"I can't find this element in the shop project.",
        "Element not found in this project. The widget embed may belong to a different project."},
       0},
      {"ExitThree", false, {}, 3, Status::Failed, "Failed (exit 3)", {"Run failed with exit code 3"}, 0},
      {"ExitMinusOne", true, {}, -1, Status::Failed, "Failed (exit -1)", {"Run failed with exit code -1"}, 0},
      {"ExitWithoutCode", false, {kBlock}, std::nullopt, Status::Failed, "Failed (exit unknown)",
       {"Run failed with exit code unknown"}, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, Outcomes, ::testing::ValuesIn(outcome_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancelled run ends "Cancelled" with the cancel's entry last: the agent's answer to the signal
// (no code or one of its own, error output or not) adds nothing. The cancel's save and the run's
// start are not ordered (the cancel reaches a run once it is under way, before its start may be
// saved), and the cancel's save may fail.
struct AfterCancelRow {
  const char* name;
  // Whatever the agent's own code is, 0 included, it must not turn a cancelled run into a
  // completed one or into "Failed (exit 143)".
  std::optional<std::int32_t> code;
  // Empty means that no error output event is fed at all.
  std::string error_output;
  bool started_after_cancel = false;
  // False leaves out the cancel's save, so the mark on the exit event alone has to bring about the
  // cancelled stage and entry.
  bool cancel_is_saved = true;
};

class AfterCancel : public RunRecorderTest, public ::testing::WithParamInterface<AfterCancelRow> {};

TEST_P(AfterCancel, EndsAsCancelledWithItsEntryLast) {
  dispatched(false);
  // A row feeds the start once, either here or after the cancel. The late one must not leave the
  // annotation shown as running.
  if (!GetParam().started_after_cancel) feed(RunStarted{});
  if (GetParam().cancel_is_saved) cancel_saved();
  if (GetParam().started_after_cancel) feed(RunStarted{});
  if (!GetParam().error_output.empty()) feed(RunAgent{AgentStderr{GetParam().error_output}, std::nullopt});
  // The second member marks the exit as that of a cancelled run.
  feed(RunExit{GetParam().code, true});
  Annotation a = stored();
  EXPECT_EQ(a.status, Status::Failed);
  EXPECT_EQ(a.stage, "Cancelled");
  std::vector<std::string> texts = activity_texts();
  // Checked before back() is used, which needs a non-empty list. The entries in front of the last
  // differ from row to row, so just the last one is compared.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), kRunCancelled) << ::testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(Rows, AfterCancel,
                         ::testing::Values(AfterCancelRow{"WithoutACode", std::nullopt, ""},
                                           AfterCancelRow{"WithItsOwnCode", 143, ""},
                                           AfterCancelRow{"WithItsOwnCodeZero", 0, ""},
                                           AfterCancelRow{"WithErrorOutput", std::nullopt,
                                                          "Traceback (most recent call last):\nKeyboardInterrupt"},
                                           AfterCancelRow{"StartSavedAfterTheCancel", std::nullopt, "", true},
                                           AfterCancelRow{"CancelNotSaved", std::nullopt, "", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The run after a cancelled one is judged on its own: one that cannot start is a failure even
// though the record still shows the cancel.
TEST_F(RunRecorderTest, ARunAfterACancelledOneFailsOnItsOwn) {
  // Two runs are queued up front. The cancelled exit removes the first record, which leaves the
  // second to be judged by the exit with 127.
  dispatched(true);
  dispatched(true);
  feed(RunStarted{});
  cancel_saved();
  feed(RunExit{std::nullopt, true});
  // The second run reports no start: it goes straight to its error output and exit.
  feed(RunAgent{AgentStderr{"Project folder does not exist"}, std::nullopt});
  feed(RunExit{127});
  Annotation a = stored();
  EXPECT_EQ(a.status, Status::Failed);
  EXPECT_EQ(a.stage, "Failed (exit 127)");
  std::vector<std::string> texts = activity_texts();
  ASSERT_GE(texts.size(), 2u);
  // The failure comes first and its cause after it, although the error output was received before
  // the exit. Entries of the cancelled run may precede these two.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{"Run failed with exit code 127", "Project folder does not exist"}));
}

TEST_F(RunRecorderTest, ActivityTextIsTrimmedAndCutTo400Characters) {
  dispatched(true);
  std::string long_text;
  // One "ü" takes two bytes in UTF-8, so this is 500 characters in 1000 bytes. A cut by bytes
  // would leave 200 characters instead of 400.
  for (int i = 0; i < 500; ++i) long_text += "ü";
  // The blanks go before the cut is made; otherwise the two leading ones would use up places and
  // 398 letters would remain.
  text("  " + long_text + "  ");
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += "ü";
  EXPECT_EQ(activity_texts(), std::vector<std::string>{expected});
}

TEST_F(RunRecorderTest, ReviewWithEmptyBlockKeepsEarlierProposals) {
  Annotation a = stored();
  // The members are given by position: type, path, old string, new string, content, then the
  // snapshot taken before a write. Empty braces leave a member absent.
  a.proposed_changes = std::vector<Change>{Change{ChangeType::Write, "old.txt", {}, {}, "x", {}, {}}};
  ASSERT_TRUE(marlevon::test::replace_annotation(a).has_value());
  dispatched(false);
  // An empty array proposes nothing, so there is nothing to replace the earlier proposal with.
  // Storing the empty list would lose it.
  text("```marlevon-changes\n[]\n```");
  exit_with(0);
  ASSERT_TRUE(stored().proposed_changes.has_value());
  EXPECT_EQ(stored().proposed_changes->at(0).file_path, "old.txt");
}

// Edits applied earlier stay on the record through a later proposal: revert must still find them.
TEST_F(RunRecorderTest, ReviewOutcomeReplacesProposalsAndKeepsAppliedChanges) {
  Annotation a = stored();
  a.changes = std::vector<Change>{Change{ChangeType::Write, "made.txt", {}, {}, "x", {}, {}},
                                  Change{ChangeType::Write, "other.txt", {}, {}, "y", {}, {}}};
  ASSERT_TRUE(marlevon::test::replace_annotation(a).has_value());
  dispatched(false);
  text(kBlock);
  exit_with(0);
  // Read again after the exit, because `a` still holds the annotation as it was before the run.
  a = stored();
  ASSERT_EQ(a.proposed_changes->size(), 1u);
  EXPECT_EQ(a.proposed_changes->at(0).new_string, "blue");
  ASSERT_EQ(a.changes.value_or(std::vector<Change>{}).size(), 2u);
  EXPECT_EQ(a.changes->at(0).file_path, "made.txt");
  EXPECT_EQ(a.estimated_minutes_saved, 10.0) << "the proposal's 1 line in 1 file, not the 2 files made before";
}

// A save that fails at the end of a run still ends the run: a record left behind would be taken
// for the next run's (its mode, its text). What could not be saved is kept and saved first once
// the store takes it again.
TEST_F(RunRecorderTest, AnEndThatCannotBeSavedEndsTheRunAndIsSavedLater) {
  dispatched(true);
  // Saved while the store still works, so the failure below concerns just the run's end.
  text("Applied.");
  // The store writes through `<file>.tmp`; a folder in its place makes the write fail.
  std::filesystem::create_directories(store::annotations_file("p1").string() + ".tmp");
  // Subscribed after the text was saved and announced, so that whatever the log holds would come
  // from the exit.
  HubLog log(state->events);
  testing::internal::CaptureStderr();
  exit_with(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[server] run events for a1 not saved, kept to save again: "), std::string::npos) << err;
  EXPECT_TRUE(log.take().empty()) << "nothing is announced when the outcome is not saved";
  // The file is as the last good save left it. The status is still the initial one because this
  // run was fed no start.
  EXPECT_EQ(stored().status, Status::Queued);
  EXPECT_FALSE(oldest_run(*state, "a1").has_value());

  // The next run, in review mode, is judged by its own record, after the first run's end.
  std::filesystem::remove(store::annotations_file("p1").string() + ".tmp");
  dispatched(false);
  // The first event after the store works again. The end kept from the first run has to be saved
  // ahead of it, which the order of the activity below shows: "Run finished" stands before the
  // second run's entry.
  text(kBlock);
  exit_with(0);
  EXPECT_EQ(stored().status, Status::Review);
  EXPECT_EQ(stored().proposed_changes.value_or(std::vector<Change>{}).size(), 1u);
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Applied.", "Run finished", "Changes ready for review"}));
  EXPECT_FALSE(oldest_run(*state, "a1").has_value());
}

// A disk that fills up during a run: its events wait until there is room again, and the recorder
// saves them then without waiting for anything new.
TEST(RunRecorderFullDisk, TheRunIsSavedOnceTheDiskHasRoomAgain) {
  test::TempHome home;
  // Mounted before anything is stored, so the annotations file lies on the small disk. Being
  // declared after the home, it is also destroyed before the folder it sits on.
  test::SmallDisk disk(home.path(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  Project p;
  p.id = "p1";
  p.path = kRoot;
  auto state = make_app_state(p);
  ASSERT_TRUE(store::insert_annotation(feedback_annotation()).has_value());
  RunInfo run;
  run.label = "Claude";
  run.auto_approve = true;
  push_run(*state, "a1", std::move(run));
  // The queue is bounded by the weight of its events, not by their number. The receiver goes to
  // the recorder and the test keeps the sender.
  auto [events, receiver] = core::make_queue<RunEventItem>(kRunBacklog, run_event_weight);
  start_recording(state, std::move(receiver));

  // Polls every 20 ms for up to 20 s and returns what a last call of the condition says, so
  // success right at the deadline still counts. Polling is needed because the recorder works in
  // the background here.
  auto until = [](auto done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    return done();
  };
  auto status = [] { return marlevon::test::stored_annotation("p1", "a1")->status; };
  events.send({"a1", RunStarted{}});
  // The start must be in the file before the disk is filled, or it would fail to be saved too and
  // the check for the running status below would not hold.
  ASSERT_TRUE(until([&] { return status() == Status::Running; }));

  disk.fill();
  testing::internal::CaptureStderr();
  // In one batch: once a save has failed the recorder takes nothing new until one succeeds.
  RunEventReceiver::Batch batch;
  batch.push_back({"a1", RunAgent{AgentText{"Made it blue."}, std::nullopt}});
  batch.push_back({"a1", RunExit{0}});
  events.send_many(std::move(batch));
  // The record's removal is the sign that the exit was handled; the file cannot show it while
  // saves fail.
  EXPECT_TRUE(until([&] { return !oldest_run(*state, "a1").has_value(); })) << "the run's end was not handled";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_EQ(status(), Status::Running) << "nothing more could be saved";

  disk.free();
  // No event is sent after the space is freed, so the change of status can come from nothing but
  // the recorder's own retry.
  EXPECT_TRUE(until([&] { return status() == Status::Completed; }));
  Annotation saved = *marlevon::test::stored_annotation("p1", "a1");
  std::vector<std::string> activity;
  for (const auto& e : saved.activity.value_or(std::vector<Activity>{})) activity.push_back(e.text);
  EXPECT_EQ(activity, (std::vector<std::string>{"Started Claude session", "Made it blue.", "Run finished"}));
  // The start and the exit are shown in the activity but are no stored events, which leaves the
  // one text.
  EXPECT_EQ(saved.events.value_or(std::vector<StoredEvent>{}).size(), 1u);
}

// While the annotations file cannot be read (a folder at its name), the events are not counted as
// saved, and a permission request is not given up as if the annotation were gone: both are saved,
// and the request recorded and announced, once the file can be read again.
TEST_F(RunRecorderTest, AFileThatCannotBeReadDuringARunLosesNoEventAndNoRequest) {
  dispatched(false);
  text("one");
  const std::filesystem::path file = store::annotations_file("p1");
  const std::filesystem::path away = file.string() + ".away";
  // Moved away, not deleted, so that the same annotations come back later.
  std::filesystem::rename(file, away);
  // A folder here makes reading fail, which differs from finding no file at all: a missing file
  // could pass for a store without annotations.
  std::filesystem::create_directories(file / "x");
  testing::internal::CaptureStderr();
  feed(RunPermission{"perm-1", "Run npm test", {PermissionOption{"allow", "Allow", "allow_once"}}});
  text("two");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not saved, kept to save again"), std::string::npos) << err;

  std::filesystem::remove_all(file);
  std::filesystem::rename(away, file);
  // Subscribed after the request was fed, so its announcement can reach this log only if it is
  // made when the kept events are saved.
  HubLog log(state->events);
  // This event makes the recorder save again. The two kept ones must come out first, in the order
  // they were fed.
  text("three");
  std::vector<std::string> texts;
  for (const auto& e : stored().events.value_or(std::vector<StoredEvent>{})) texts.push_back(e.data.value("text", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  // The texts that follow a request do not replace its stage.
  EXPECT_EQ(stored().stage, "Awaiting permission");
  {
    std::lock_guard lock(state->permissions_mutex);
    EXPECT_EQ(state->permissions.count("perm-1"), 1u) << "the request was given up";
  }
  auto names = log.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "annotation:permission"), names.end());
}

namespace {

// A line of output as an agent's session sends it: only once the run-event queue has room.
class HeldBackAgent {
 public:
  // Takes over the sender. As long as the agent holds it the queue has a sender, so destroying the
  // agent is how a test ends the run of events.
  explicit HeldBackAgent(RunEventSender events) : events_(std::move(events)) {}
  // Joins the thread first: destroying a std::thread that is still joinable would terminate the
  // program.
  ~HeldBackAgent() { stop(); }
  void start(int lines, std::size_t bytes) {
    thread_ = std::thread([this, lines, bytes] {
      for (int i = 0; i < lines && !stopping_; ++i) {
        // Runs the coroutine on the io context and blocks this thread until the queue has room,
        // which is the holding back that the test measures.
        boost::asio::co_spawn(core::io(), events_.wait_for_room(), boost::asio::use_future).get();
        // Checked again because stop() may have been called during the wait.
        if (stopping_) break;
        std::string line = "line " + std::to_string(i) + " ";
        // Pads the line with x to exactly `bytes` characters. The number at its front lets the
        // test check the order afterwards.
        line.resize(bytes, 'x');
        events_.send({"a1", RunAgent{AgentText{std::move(line)}, std::nullopt}});
        // Counted after the send, so a line still waiting for room is not included.
        ++sent_;
      }
    });
  }
  int sent() const { return sent_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The flag does not interrupt a wait for room. If the queue is full, the join lasts until the
  // recorder takes something out.
  void stop() {
    stopping_ = true;
    join();
  }
 private:
  RunEventSender events_;
  std::thread thread_;
  // Atomic, like the counter, because the test's thread and the agent's thread use both at the
  // same time.
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
};

// Polls like the helper above with a limit of 30 s, and returns the condition's final answer so
// that callers can assert on it.
bool eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !done() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  return done();
}

// Gives 0 for a missing annotation or an absent list, so it can be polled before the first save.
std::size_t stored_event_count() {
  auto a = test::stored_annotation("p1", "a1");
  return a && a->events ? a->events->size() : 0;
}

}  // namespace

// While events wait to be saved again the recorder takes nothing new: the queue stays at its
// bound, so a chatty agent is held back instead of the program's memory growing. Once saves work
// again everything is saved, in order.
TEST_F(RunRecorderTest, WhileSavesFailTheAgentIsHeldBackAtTheQueuesBound) {
  dispatched(true);
  constexpr std::size_t kLine = std::size_t{1} << 20;
  constexpr int kLines = 40;  // 40 MiB, five times the bound
  auto [events, receiver] = core::make_queue<RunEventItem>(kRunBacklog, run_event_weight);
  start_recording(state, std::move(receiver));
  const std::string tmp = store::annotations_file("p1").string() + ".tmp";
  std::filesystem::create_directories(tmp);  // every save fails
  testing::internal::CaptureStderr();
  // Held in an optional so that the test can destroy it, and with it the last sender, before its
  // own scope ends.
  std::optional<HeldBackAgent> agent(std::in_place, std::move(events));
  agent->start(kLines, kLine);
  // Several retries fail meanwhile; at most the bound's worth waits in the queue, with what the
  // recorder took before its first failed save.
  std::this_thread::sleep_for(3500ms);
  // With the bound a fifth of 40 MiB this is 8 lines, so at most 18 of the 40 may have been sent:
  // one bound taken by the recorder before its first failed save, one waiting in the queue, and
  // two lines of leeway.
  const int bound_lines = static_cast<int>(kRunBacklog / kLine);
  EXPECT_LE(agent->sent(), 2 * bound_lines + 2) << "the agent was not held back";
  EXPECT_EQ(stored_event_count(), 0u);

  std::filesystem::remove(tmp);
  // Returns after the agent has sent its last line. That needs the recorder to take from the queue
  // again, so a recorder that stayed stuck would hang the test here.
  agent->join();
  EXPECT_TRUE(eventually([] { return stored_event_count() == std::size_t(kLines); }));
  testing::internal::GetCapturedStderr();
  auto a = stored();
  ASSERT_EQ(a.events->size(), std::size_t(kLines));
  for (int i = 0; i < kLines; ++i)
    EXPECT_TRUE(a.events->at(i).data.value("text", "").starts_with("line " + std::to_string(i) + " ")) << i;
  agent.reset();  // the server stops
  // The recorder holds the state while it works. Once the test's own reference is dropped, an
  // expired weak pointer proves that the recorder has let go too.
  std::weak_ptr<AppState> stopped = state;
  state.reset();
  EXPECT_TRUE(eventually([&] { return stopped.expired(); }));
}

// A stopped server's recorder that still holds unsaved events saves them before the next server's
// recorder saves anything of the project, and ends once they are saved.
TEST_F(RunRecorderTest, AStoppedServersRetryIsSavedFirstAndEnds) {
  dispatched(false);
  auto [events, receiver] = core::make_queue<RunEventItem>(kRunBacklog, run_event_weight);
  start_recording(state, std::move(receiver));
  const std::string tmp = store::annotations_file("p1").string() + ".tmp";
  std::filesystem::create_directories(tmp);
  testing::internal::CaptureStderr();
  // In one batch: once a save has failed the recorder takes nothing new until one succeeds.
  RunEventReceiver::Batch batch;
  batch.push_back({"a1", RunAgent{AgentText{"old"}, std::nullopt}});
  batch.push_back({"a1", RunExit{0}});
  events.send_many(std::move(batch));
  // Waits until the exit was handled and its save has failed. Stopping earlier would not give the
  // recorder unsaved events to hold.
  ASSERT_TRUE(eventually([&] { return !oldest_run(*state, "a1").has_value(); }));
  { auto gone = std::move(events); }  // the server stops, its events unsaved

  Project p = state->project;
  // A second state for the same project and the same file, as after a restart. It has no run
  // record for a1, which recording a text does not need.
  auto next = make_app_state(p);
  // From here on saves work again, so either the old recorder's retry or the new state's save may
  // come first. In both cases "old" has to be stored before "new".
  std::filesystem::remove(tmp);
  handle_event(*next, "a1", RunAgent{AgentText{"new"}, std::nullopt});
  testing::internal::GetCapturedStderr();
  std::vector<std::string> texts;
  for (const auto& e : stored().events.value_or(std::vector<StoredEvent>{})) texts.push_back(e.data.value("text", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"old", "new"}));
  // The old run's exit with 0 in review mode, without a changes block, completes it. The later
  // text leaves that status alone.
  EXPECT_EQ(stored().status, Status::Completed);
  // The stopped server's recorder lets go of its state once it ends.
  std::weak_ptr<AppState> stopped = state;
  state.reset();
  EXPECT_TRUE(eventually([&] { return stopped.expired(); })) << "the stopped server's recorder goes on";
}

// ---- the cause of a failure ---------------------------------------------------------------

struct CauseRow {
  const char* name;
  // Joined without a separator, so "Err" and "or: Invalid API key" become one line. Blank lines at
  // the end are skipped when the cause is chosen.
  std::vector<std::string> error_output;  // chunks, in order
  std::optional<std::int32_t> code;
  std::optional<std::string> cause;  // the "system" entry after the failure; none: no entry
};

class Causes : public RunRecorderTest, public ::testing::WithParamInterface<CauseRow> {};

TEST_P(Causes, FollowTheFailureAsTheRowSays) {
  const auto& row = GetParam();
  dispatched(false);
  for (const auto& chunk : row.error_output) feed(RunAgent{AgentStderr{chunk}, std::nullopt});
  exit_with(row.code);
  Annotation a = stored();
  std::vector<Activity> entries = a.activity.value_or(std::vector<Activity>{});
  // Without error output, or after a success, no system entry may appear anywhere, not merely at
  // the end.
  if (!row.cause) {
    for (const auto& e : entries) EXPECT_NE(e.role, Role::System) << e.text;
    return;
  }
  ASSERT_GE(entries.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the code itself open.
  EXPECT_EQ(entries[entries.size() - 2].text.rfind("Run failed with exit code ", 0), 0u);
  EXPECT_EQ(entries.back().text, *row.cause);
  EXPECT_EQ(entries.back().role, Role::System);
}

std::vector<CauseRow> cause_rows() {
  // A last line beyond the limit is cut at its end: the first 400 of these 450 characters are
  // shown, and the "Traceback" line before it is left out.
  std::string long_line(450, 'x');
  std::string many_lines;
  for (int i = 0; i < 100; ++i) many_lines += "line " + std::to_string(i) + "\n";
  std::string last_lines;
  for (int i = 100 - 50; i < 100; ++i) last_lines += "line " + std::to_string(i) + "\n";
  while (last_lines.size() > 400) last_lines.erase(0, last_lines.find('\n') + 1);
  last_lines.pop_back();
  return {
      {"StartError", {"claude CLI not found. Install it or set its path in Settings \u203a Agents."}, 127,
       "claude CLI not found. Install it or set its path in Settings \u203a Agents."},
      {"LastErrorOutputInChunks", {"Err", "or: Invalid API key\n", "  \n"}, 1, "Error: Invalid API key"},
      {"LastLinesUpTo400Characters", {many_lines}, 2, last_lines},
      {"OneLongLineShowsItsStart", {"Traceback\n" + long_line}, 1, std::string(400, 'x')},
      {"RootRemoved", {std::string("Failed to start ") + kRoot + "/node_modules/.bin/claude: Permission denied"}, 127,
       "Failed to start node_modules/.bin/claude: Permission denied"},
      {"NoErrorOutput", {}, 1, std::nullopt},
      {"BlankErrorOutput", {" \n\t"}, 1, std::nullopt},
      {"ASuccessSaysNothing", {"a warning"}, 0, std::nullopt},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, Causes, ::testing::ValuesIn(cause_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- tool uses ----------------------------------------------------------------------------

TEST_F(RunRecorderTest, ApplyModeRecordsEditsAndWritesWithTheirSnapshot) {
  dispatched(true);
  std::string root = kRoot;
  tool("Edit", Json{{"file_path", root + "/src/a.css"}, {"old_string", "red"}, {"new_string", "blue"}});
  // A MultiEdit gives one change for each entry of its list. The second entry has a number as its
  // old string and no new string, and both are recorded as empty text.
  tool("MultiEdit", Json{{"file_path", root + "/src/b.css"},
                         {"edits", Json::array({Json{{"old_string", "1"}, {"new_string", "2"}},
                                                Json{{"old_string", 3}}})}});
  tool("Write", Json{{"file_path", root + "/new.txt"}, {"content", "hello"}}, "before");
  // Marks the stage and the activity like other edit tools but adds no change, which is why the
  // expected list ends with the Write.
  tool("NotebookEdit", Json{{"notebook_path", root + "/n.ipynb"}, {"file_path", root + "/n.ipynb"}});
  Annotation a = stored();
  ASSERT_TRUE(a.changes.has_value());
  std::vector<Change> expected = {
      Change{ChangeType::Edit, "src/a.css", "red", "blue", {}, {}, {}},
      Change{ChangeType::Edit, "src/b.css", "1", "2", {}, {}, {}},
      Change{ChangeType::Edit, "src/b.css", "", "", {}, {}, {}},
      Change{ChangeType::Write, "new.txt", {}, {}, "hello", "before", {}},
  };
  EXPECT_EQ(*a.changes, expected);
  EXPECT_EQ(a.status, Status::Applying);
  // The stage names the file of the latest edit tool, here shown without the root.
  EXPECT_EQ(a.stage, "Editing n.ipynb");
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{"Editing src/a.css", "Editing src/b.css", "Writing new.txt", "Editing n.ipynb"}));
  // Stage notes carry no role and do not enter the conversation.
  EXPECT_EQ(a.messages->size(), 1u);
}

// An edit inside a .git folder is no change to keep (revert and commit never touch one there):
// the run's activity says it was not recorded.
TEST_F(RunRecorderTest, ApplyModeRecordsNoChangeInsideGit) {
  dispatched(true);
  std::string root = kRoot;
  // An absolute path into .git. The two uses after it try a relative path and a nested folder
  // written .GIT, so the check has to see through the root, the depth and the case.
  tool("Write", Json{{"file_path", root + "/.git/config"}, {"content", "[core]"}}, "before");
  tool("Edit", Json{{"file_path", ".git/hooks/pre-commit"}, {"old_string", "a"}, {"new_string", "b"}});
  tool("MultiEdit", Json{{"file_path", root + "/vendor/.GIT/config"},
                         {"edits", Json::array({Json{{"old_string", "1"}, {"new_string", "2"}}})}});
  // Begins with the same letters, but .gitignore is a name of its own and not inside a .git
  // folder, so this edit is recorded.
  tool("Edit", Json{{"file_path", root + "/.gitignore"}, {"old_string", "a"}, {"new_string", "b"}});
  Annotation a = stored();
  EXPECT_EQ(a.changes, (std::vector<Change>{Change{ChangeType::Edit, ".gitignore", "a", "b", {}, {}, {}}}));
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{
                                  "Writing .git/config", ".git/config: Path inside a .git folder, not recorded",
                                  "Editing .git/hooks/pre-commit",
                                  ".git/hooks/pre-commit: Path inside a .git folder, not recorded",
                                  "Editing vendor/.GIT/config", "vendor/.GIT/config: Path inside a .git folder, not recorded",
                                  "Editing .gitignore"}));
}

TEST_F(RunRecorderTest, EditToolWithoutPathStillMarksApplying) {
  dispatched(true);
  // A path that is not a string counts as missing: no change and no activity entry come from this
  // use.
  tool("Write", Json{{"file_path", 42}, {"content", "x"}});
  tool("MultiEdit", Json{{"file_path", "a.txt"}});
  Annotation a = stored();
  EXPECT_EQ(a.status, Status::Applying);
  EXPECT_EQ(a.stage, "Editing a.txt");
  ASSERT_TRUE(a.changes.has_value()) << "MultiEdit makes the list even without edits";
  EXPECT_TRUE(a.changes->empty());
  EXPECT_EQ(activity_texts(), std::vector<std::string>{"Editing a.txt"});
}

TEST_F(RunRecorderTest, WriteWithoutPathGivesTheApplyingChangesStage) {
  dispatched(true);
  tool("Write", Json{{"content", "x"}});
  Annotation a = stored();
  EXPECT_EQ(a.stage, "Applying changes");
  // Stays absent, unlike after a MultiEdit without edits, which creates an empty list.
  EXPECT_FALSE(a.changes.has_value());
  EXPECT_TRUE(a.activity->empty());
}

TEST_F(RunRecorderTest, ReviewModeRecordsNoEdits) {
  dispatched(false);
  // In review mode an edit tool leaves its stored event but no change and no activity entry, so
  // the activity below names the Bash command alone.
  tool("Edit", Json{{"file_path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}});
  tool("Bash", Json{{"command", "ls"}});
  Annotation a = stored();
  EXPECT_FALSE(a.changes.has_value());
  // No start was fed, and without apply mode an edit tool does not move the status to Applying.
  EXPECT_EQ(a.status, Status::Queued);
  EXPECT_EQ(a.events->size(), 2u);
  EXPECT_EQ(activity_texts(), std::vector<std::string>{"Running `ls`"});
  EXPECT_EQ(a.messages->back().role, Role::Assistant);
}

struct SummaryRow {
  const char* name;
  std::string tool;
  // Need not be an object: the summary has to cope with a plain string or a member of the wrong
  // type by giving none.
  Json input;
  std::optional<std::string> summary;
};

// Needs no store or state, since the summary is made from the root, the tool's name and its input.
class Summaries : public ::testing::TestWithParam<SummaryRow> {};

TEST_P(Summaries, Summarize) {
  const auto& row = GetParam();
  EXPECT_EQ(summarize_tool("/p/app", row.tool, row.input), row.summary);
}

// Makes inputs longer than what a summary shows: of 70 characters of a search pattern 60 remain,
// of 100 characters of a command 80.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Summaries,
    ::testing::Values(
        SummaryRow{"Read", "Read", Json{{"file_path", "/p/app/src/x.js"}}, "Reading src/x.js"},
        SummaryRow{"ReadOutsideRoot", "Read", Json{{"file_path", "/p/app2/x.js"}}, "Reading /p/app2/x.js"},
        SummaryRow{"Write", "Write", Json{{"file_path", "a.txt"}}, "Writing a.txt"},
        SummaryRow{"Edit", "Edit", Json{{"file_path", "/p/app/a"}}, "Editing a"},
        SummaryRow{"NotebookEdit", "NotebookEdit", Json{{"notebook_path", "/p/app/n.ipynb"}}, "Editing n.ipynb"},
        SummaryRow{"Grep", "Grep", Json{{"pattern", repeat('g', 70)}}, "Searching for `" + repeat('g', 60) + "`"},
        SummaryRow{"Glob", "Glob", Json{{"pattern", "**/*.vue"}}, "Finding files `**/*.vue`"},
        SummaryRow{"Bash100", "Bash", Json{{"command", repeat('b', 100)}}, "Running `" + repeat('b', 80) + "`"},
        SummaryRow{"Task", "Task", Json{{"description", "Find it"}}, "Task: Find it"},
        SummaryRow{"WebFetch", "WebFetch", Json{{"url", "https://x.dev"}}, "Fetching https://x.dev"},
        SummaryRow{"WebSearch", "WebSearch", Json{{"query", "vue slots"}}, "Searching web: vue slots"},
        SummaryRow{"MissingMember", "Read", Json{{"path", "a"}}, std::nullopt},
        SummaryRow{"NonStringMember", "Bash", Json{{"command", 5}}, std::nullopt},
        SummaryRow{"InputNotObject", "Grep", Json("x"), std::nullopt},
        SummaryRow{"OtherTool", "Skill", Json::object(), "Using Skill"},
        SummaryRow{"CaseMatters", "read", Json{{"file_path", "a"}}, "Using read"},
        SummaryRow{"EmptyName", "", Json::object(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunRecorderTest, EmptyToolNameAddsNoActivity) {
  dispatched(false);
  tool("", Json::object());
  EXPECT_TRUE(activity_texts().empty());
}

// ---- minutes saved ------------------------------------------------------------------------

TEST(EstimateMinutes, WriteOfTwelveLinesPlusOneEditOfTheSameFile) {
  // Eleven line breaks and no final one make twelve lines. The edit adds one new line to the same
  // file, so a single file is involved.
  Annotation a;
  a.changes = std::vector<Change>{
      Change{ChangeType::Write, "a.txt", {}, {}, std::string("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"), {}, {}},
      Change{ChangeType::Edit, "a.txt", "x", "y", {}, {}, {}},
  };
  EXPECT_EQ(estimate_minutes(a), 12.0);
}

TEST(EstimateMinutes, BoundsAndFallbacks) {
  Annotation a;
  // With neither applied nor proposed changes the estimate is 5.
  EXPECT_EQ(estimate_minutes(a), 5.0);
  a.changes = std::vector<Change>{};
  a.proposed_changes = std::vector<Change>{Change{ChangeType::Edit, "a", {}, {}, {}, {}, {}}};
  EXPECT_EQ(estimate_minutes(a), 10.0) << "empty changes fall back to the proposals; absent text counts 0 lines";
  std::vector<Change> many;
  for (int i = 0; i < 30; ++i) many.push_back(Change{ChangeType::Edit, "f" + std::to_string(i), {}, "x", {}, {}, {}});
  // The applied changes are no longer empty, so they are counted in place of the proposal that is
  // still there.
  a.changes = many;
  EXPECT_EQ(estimate_minutes(a), 180.0);
}

TEST_F(RunRecorderTest, ApplyRunStoresTheEstimate) {
  dispatched(true);
  // The same two changes as in the estimate's own test, this time recorded from tool uses and
  // counted when the run ends.
  tool("Write", Json{{"file_path", "a.txt"}, {"content", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"}});
  tool("Edit", Json{{"file_path", "a.txt"}, {"old_string", "1"}, {"new_string", "one"}});
  exit_with(0);
  EXPECT_EQ(stored().estimated_minutes_saved, 12.0);
}

TEST_F(RunRecorderTest, FailedRunKeepsTheEarlierEstimate) {
  Annotation a = stored();
  // The annotation has no changes, so a fresh estimate would be 5; a stored 42 shows that a failed
  // run does not estimate again.
  a.estimated_minutes_saved = 42;
  ASSERT_TRUE(marlevon::test::replace_annotation(a).has_value());
  dispatched(true);
  exit_with(1);
  EXPECT_EQ(stored().estimated_minutes_saved, 42.0);
}

// ---- permissions --------------------------------------------------------------------------

TEST_F(RunRecorderTest, PermissionIsRecordedAnnouncedBeforeTheUpdateAndKeepsTheStatus) {
  Annotation a = stored();
  // Set to something other than the running status, to show that a request changes the stage and
  // leaves the status as it was.
  a.status = Status::Applying;
  ASSERT_TRUE(marlevon::test::replace_annotation(a).has_value());
  HubLog log(state->events);
  feed(RunPermission{"perm-1", "Write file?", {PermissionOption{"allow", "Allow", "allow_once"}}});
  feed(RunPermission{"perm-2", "Run ls?", {}});
  a = stored();
  EXPECT_EQ(a.status, Status::Applying);
  EXPECT_EQ(a.stage, "Awaiting permission");
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Permission requested: Write file?", "Permission requested: Run ls?"}));
  auto events = log.take();
  // Each request, handled as a single event, is followed by its own update, which makes two pairs.
  // The request goes first so that a client knows of it when the changed annotation arrives.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "annotation:permission");
  EXPECT_EQ(core::dump_compact(events[0].second),
            R"({"id":"a1","permissionId":"perm-1","title":"Write file?","options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})");
  EXPECT_EQ(events[1].first, "annotation:updated");
  EXPECT_EQ(state->permissions.size(), 2u);

  // An answer without an option is announced with a null optionId and takes the request off the
  // map, so the second answer finds nothing and announces nothing.
  resolve_permission(*state, "perm-1", std::nullopt);
  resolve_permission(*state, "perm-1", "allow");  // already resolved: nothing
  events = log.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_compact(events[0].second), R"({"id":"a1","permissionId":"perm-1","optionId":null})");
  EXPECT_EQ(state->permissions.count("perm-2"), 1u);
}

TEST_F(RunRecorderTest, ExitGivesUpPendingRequestsOfItsAnnotationOnly) {
  dispatched(false);
  feed(RunPermission{"perm-1", "A?", {}});
  {
    std::lock_guard lock(state->permissions_mutex);
    // The map leads from a request's id to its annotation's id. This entry belongs to a2, so the
    // exit of a1's run must leave it alone.
    state->permissions["other"] = "a2";
  }
  HubLog log(state->events);
  exit_with(0);
  auto events = log.take();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "annotation:permission-resolved");
  EXPECT_EQ(events[0].second["permissionId"], "perm-1");
  EXPECT_EQ(events[1].first, "annotation:updated");
  EXPECT_EQ(state->permissions.size(), 1u);
  EXPECT_EQ(state->permissions.count("other"), 1u);
}

// ---- one annotation, several runs ----------------------------------------------------------

TEST_F(RunRecorderTest, FollowUpQueuedBehindALiveRunKeepsItsOwnRecord) {
  dispatched(true);                    // the first run applies
  dispatched(false, true, "claude");   // a reply queued while it runs: review, resumed
  feed(RunStarted{});
  // Two records are queued by now. Judged by the newest, which is in review mode, this edit would
  // not be recorded.
  tool("Write", Json{{"file_path", "a.txt"}, {"content", "x"}});
  exit_with(0);
  Annotation a = stored();
  EXPECT_EQ(a.status, Status::Completed);
  ASSERT_EQ(a.changes->size(), 1u) << "the first run's edit is recorded in apply mode";
  ASSERT_TRUE(newest_run(*state, "a1").has_value());
  // What remains after the first exit is the follow-up's record, still with its own mode.
  EXPECT_FALSE(newest_run(*state, "a1")->auto_approve);

  feed(RunStarted{});
  // The stage of a resumed run, taken from the follow-up's record and not from the first run's.
  EXPECT_EQ(stored().stage, "Continuing");
  text(kBlock);
  exit_with(0);
  EXPECT_EQ(stored().status, Status::Review);
  EXPECT_FALSE(oldest_run(*state, "a1").has_value());
}

// ---- concurrency --------------------------------------------------------------------------

TEST_F(RunRecorderTest, ARouteSavingWhileTheRecorderWorksLosesNothing) {
  dispatched(true);
  constexpr int kRounds = 60;
  // Stands for a request handler that changes the annotation while events are recorded. If
  // reading, changing and saving were not one step for both sides, one could write back a stale
  // copy and lose the other's change.
  std::thread route([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)modify_annotation(*state, "a1", [i](Annotation& a) -> std::optional<net::Response> {
        a.reply = "reply " + std::to_string(i);
        return std::nullopt;
      });
    }
  });
  for (int i = 0; i < kRounds; ++i) text("chunk " + std::to_string(i));
  route.join();
  Annotation a = stored();
  EXPECT_EQ(a.reply, "reply " + std::to_string(kRounds - 1));
  // None of the recorder's texts was overwritten, just as the last reply above survived the
  // recorder's saves.
  EXPECT_EQ(a.events->size(), static_cast<std::size_t>(kRounds));
}


// ---- batches --------------------------------------------------------------------------------

// Events as two runs of one annotation and a run of another report them, interleaved the way the
// worker's channel delivers them: progress, text with a changes block, tool uses in both modes,
// a session, a permission request, error output after an exit, a follow-up run behind a live one
// and an event for an annotation that is not stored.
std::vector<RunEventItem> recorded_events() {
  auto text = [](std::string t) { return RunEvent(RunAgent{AgentText{std::move(t)}, std::nullopt}); };
  auto tool = [](std::string name, Json input, std::optional<std::string> snapshot = std::nullopt) {
    return RunEvent(RunAgent{AgentToolUse{std::move(name), std::move(input)}, std::move(snapshot)});
  };
  std::vector<RunEventItem> e;
  e.emplace_back("a1", RunStarted{});
  // Goes to the hub and not into the store. The session id is stored by the agent event after it.
  e.emplace_back("a1", RunUpdate{Json{{"type", "system"}, {"session_id", "s-1"}}});
  e.emplace_back("a1", RunAgent{AgentSystem{"s-1"}, std::nullopt});
  e.emplace_back("a1", text("Looking at " + std::string(kRoot) + "/src/App.vue"));
  e.emplace_back("a2", RunStarted{});
  e.emplace_back("a1", tool("Read", Json{{"file_path", std::string(kRoot) + "/src/App.vue"}}));
  e.emplace_back("a2", tool("Write", Json{{"file_path", std::string(kRoot) + "/src/x.css"}, {"content", "a\nb"}},
                            "old"));
  e.emplace_back("a1", text("   "));
  // The block spans three texts here, with the tag whole in the first, so the recorder must carry
  // its open state over from one event to the next, across events of a2 as well.
  e.emplace_back("a1", text("Here:\n```marlevon-changes\n"));
  e.emplace_back("a1", text("[{\"type\":\"edit\",\"filePath\":\"src/App.vue\",\"oldString\":\"a\",\"newString\":\"b\"}]"));
  e.emplace_back("a1", text("```"));
  e.emplace_back("a2", RunPermission{"perm-1", "Run npm test", {PermissionOption{"allow", "Allow", "allow_once"}}});
  e.emplace_back("gone", text("for an annotation that is not stored"));
  e.emplace_back("a2", tool("Edit", Json{{"file_path", "src/x.css"}, {"old_string", "a"}, {"new_string", "c"}}));
  e.emplace_back("a1", text("Done."));
  e.emplace_back("a1", RunExit{0});
  // Arrives between the end of a1's first run and the start of its second, when the follow-up's
  // record is already the oldest.
  e.emplace_back("a1", RunAgent{AgentStderr{"warning after the end"}, std::nullopt});
  e.emplace_back("a1", RunStarted{});
  e.emplace_back("a1", text("Continuing the work"));
  e.emplace_back("a2", RunExit{0});
  e.emplace_back("a1", RunAgent{AgentRaw{"not json"}, std::nullopt});
  e.emplace_back("a1", RunExit{std::nullopt});
  return e;
}

// Time stamps are clock readings, the one thing two replays cannot share.
std::string without_stamps(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_replace(text, stamp, "<stamp>");
}

TEST(RecorderBatches, StoreTheSameFileAsOneEventAtATime) {
  // Builds a new home and state on each call, so both replays start from equal files. The file has
  // to be read in here, as the home is gone once the call returns.
  auto replay = [](bool batched) {
    test::TempHome home;
    Project p;
    p.id = "p1";
    p.path = kRoot;
    auto state = make_app_state(p);
    for (const char* id : {"a1", "a2"}) {
      Annotation a;
      a.id = id;
      a.project_id = "p1";
      a.feedback = "Make it blue";
      a.selector = "#buy";
      a.url = "http://localhost/";
      a.created_at = a.updated_at = "2025-01-01T00:00:00.000Z";
      // An ASSERT cannot be used in a lambda that returns a value, because it expands to a plain
      // return.
      EXPECT_TRUE(store::insert_annotation(a).has_value());
    }
    auto record = [](const char* label, bool auto_approve, bool resume) {
      RunInfo info;
      info.label = label;
      info.auto_approve = auto_approve;
      info.resume = resume;
      return info;
    };
    // The order matters for a1: the first record is for the run that proposes changes, the second
    // for the resumed run behind it.
    push_run(*state, "a1", record("Claude", false, false));
    push_run(*state, "a1", record("Claude", false, true));
    push_run(*state, "a2", record("Codex", true, false));
    auto events = recorded_events();
    if (batched) {
      handle_events(*state, std::move(events));
    } else {
      for (auto& [id, event] : events) handle_event(*state, id, std::move(event));
    }
    // Held while the result is built, because the run records are shared state. The file's text is
    // returned with its time stamps replaced, next to the number of entries left.
    std::lock_guard lock(state->runs_mutex);
    return std::pair(without_stamps(test::read_file(store::annotations_file("p1"))), state->runs.size());
  };
  auto [one_at_a_time, runs_left_one] = replay(false);
  auto [batched, runs_left_batch] = replay(true);
  // Grouping events may save work but must not change the outcome, so the two files have to agree
  // in everything except their time stamps.
  EXPECT_EQ(batched, one_at_a_time);
  EXPECT_EQ(runs_left_batch, runs_left_one);
  // The replay reached what it should have: the review run's proposal, the follow-up's failure,
  // the apply run's changes; only the record made by the text for the missing annotation is left.
  EXPECT_EQ(runs_left_batch, 1u);
  for (const char* part : {"\"proposedChanges\"", "\"stage\": \"Failed (exit unknown)\"", "\"preWriteSnapshot\": \"old\""})
    EXPECT_NE(batched.find(part), std::string::npos) << part;
}

TEST_F(RunRecorderTest, ABatchAnnouncesEachChangedAnnotationOnceInItsFinalState) {
  dispatched(false);
  HubLog log(state->events);
  std::vector<RunEventItem> batch;
  batch.emplace_back("a1", RunStarted{});
  batch.emplace_back("a1", RunUpdate{Json{{"step", 1}}});
  batch.emplace_back("a1", RunPermission{"perm-1", "Edit files", {}});
  // Together with the start and the request these make five changes to one annotation, handled in
  // one call.
  for (int i = 0; i < 3; ++i) batch.emplace_back("a1", RunAgent{AgentText{"chunk " + std::to_string(i)}, std::nullopt});
  handle_events(*state, std::move(batch));
  std::vector<std::string> names;
  Json last;
  for (auto& [name, data] : log.take()) {
    names.push_back(name);
    if (name == "annotation:updated") last = data;
  }
  // A single update stands for all the changes of the batch. It comes last, after the progress and
  // the request.
  EXPECT_EQ(names, (std::vector<std::string>{"annotation:run", "annotation:permission", "annotation:updated"}));
  // The announced annotation already holds all three texts, so a client that sees just this update
  // misses nothing.
  EXPECT_EQ(last["events"].size(), 3u);
  EXPECT_EQ(last["stage"], "Awaiting permission");
  std::lock_guard lock(state->permissions_mutex);
  EXPECT_EQ(state->permissions.count("perm-1"), 1u);
}

}  // namespace
}  // namespace marlevon::server::runs
