#include "server/runs/run_queue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/fake_agents.hpp"
#include "support/test_support.hpp"

using namespace marlevon;
using namespace marlevon::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;

namespace {

// One event as a short line, for whole-sequence comparisons.
std::string describe(const RunEvent& e) {
  struct V {
    std::string operator()(const RunStarted&) const { return "Started"; }
    std::string operator()(const RunUpdate& u) const { return "Update " + core::dump_compact(u.value); }
    std::string operator()(const RunAgent& a) const { return "Agent " + core::dump_compact(to_json(a.event)); }
    std::string operator()(const RunPermission& p) const { return "Permission " + p.permission_id; }
    std::string operator()(const RunExit& x) const { return "Exit " + (x.code ? std::to_string(*x.code) : "none"); }
    std::string operator()(const RunNotice& n) const { return "Notice " + n.text; }
  };
  return std::visit(V{}, e);
}

bool is_stderr_event(const RunEvent& e) {
  if (auto* u = std::get_if<RunUpdate>(&e)) return u->value.is_object() && u->value.value("type", "") == "stderr";
  if (auto* a = std::get_if<RunAgent>(&e)) return std::holds_alternative<AgentStderr>(a->event);
  return false;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "project";
    fs::create_directories(root);
    scenario(Json::array());
  }

  void scenario(const Json& steps) { agents.scenario(steps); }

  // Lets the files written so far become files that nobody touched just now: one changed less
  // than a second before an agent reports writing it gives no snapshot.
  static void let_files_rest() { std::this_thread::sleep_for(1100ms); }

  RunRequest request(std::string annotation, std::string provider = "claude", std::string prompt = "do it") {
    RunRequest r;
    r.project_id = "p1";
    r.annotation_id = std::move(annotation);
    r.prompt = std::move(prompt);
    r.provider = std::move(provider);
    return r;
  }

  // Every event until `exits` Exit events have arrived (at most 20 s), plus the error output
  // that follows shortly after.
  std::vector<RunEventItem> collect(RunEventReceiver& rx, int exits) {
    std::vector<RunEventItem> out;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (exits > 0 && std::chrono::steady_clock::now() < until) {
      auto item = rx.receive_blocking(100ms);
      if (!item) continue;
      if (std::holds_alternative<RunExit>(item->second)) --exits;
      out.push_back(std::move(*item));
    }
    EXPECT_EQ(exits, 0) << "runs did not end";
    while (auto item = rx.receive_blocking(200ms)) out.push_back(std::move(*item));
    return out;
  }

  // The worker's own events (error output left out), described.
  static std::vector<std::string> main_events(const std::vector<RunEventItem>& items) {
    std::vector<std::string> out;
    for (auto& [id, e] : items)
      if (!is_stderr_event(e)) out.push_back(describe(e));
    return out;
  }

  std::vector<Json> log_records() { return agents.logged(); }

  test::TempHome home;
  test::TempDir dir;
  test::FakeAgents agents{"fake_agent.py", {"claude", "codex", "gemini", "opencode"}};
  fs::path bin = agents.bin(), root;
};

Json out(const Json& line) { return {{"out", line.dump()}}; }

}  // namespace

TEST_F(RunnerTest, LineModeSequences) {
  const Json system = {{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}};
  const Json assistant = {{"type", "assistant"},
                          {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Done"}},
                                                                 {{"type", "tool_use"}, {"name", "Read"},
                                                                  {"input", {{"file_path", "a.txt"}}}}})}}}};
  struct Case {
    const char* name;
    Json steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"system then plain text",
       Json::array({out(system), {{"out", "hello there"}}}),
       {"Started", "Update " + system.dump(), R"(Agent {"type":"system","sessionId":"s-1"})",
        R"(Update {"type":"raw","line":"hello there"})", R"(Agent {"type":"raw","text":"hello there"})", "Exit 0"}},
      {"assistant text and tool use in order",
       Json::array({out(assistant)}),
       {"Started", "Update " + assistant.dump(), R"(Agent {"type":"text","text":"Done"})",
        R"(Agent {"type":"tool_use","toolName":"Read","toolInput":{"file_path":"a.txt"}})", "Exit 0"}},
      {"blank, spaces and CRLF lines; JSON with spaces around",
       Json::array({{{"out", ""}}, {{"out", "    "}}, {{"out", "  " + system.dump() + "  \r"}}, {{"out", "\r"}}}),
       {"Started", "Update " + system.dump(), R"(Agent {"type":"system","sessionId":"s-1"})", "Exit 0"}},
      {"invalid UTF-8 is replaced and reading goes on",
       Json::array({{{"out_bytes", "6869ff0a"}}, {{"out", "after"}}}),
       {"Started", "Update {\"type\":\"raw\",\"line\":\"hi\xEF\xBF\xBD\"}", "Agent {\"type\":\"raw\",\"text\":\"hi\xEF\xBF\xBD\"}",
        R"(Update {"type":"raw","line":"after"})", R"(Agent {"type":"raw","text":"after"})", "Exit 0"}},
      {"a last line without line feed still counts",
       Json::array({{{"out_bytes", "656e64"}}}),
       {"Started", R"(Update {"type":"raw","line":"end"})", R"(Agent {"type":"raw","text":"end"})", "Exit 0"}},
      {"exit status", Json::array({{{"exit", 3}}}), {"Started", "Exit 3"}},
      {"killed by a signal", Json::array({{{"signal", SIGKILL}}}), {"Started", "Exit none"}},
  };
  auto [runner, rx] = Runner::create(root);
  for (auto& c : cases) {
    scenario(c.steps);
    runner->enqueue(request("a1"));
    auto items = collect(rx, 1);
    EXPECT_EQ(main_events(items), c.expected) << c.name;
    for (auto& [id, e] : items) EXPECT_EQ(id, "a1");
  }
}

TEST_F(RunnerTest, ErrorOutputIsForwardedAsUpdateAndAgentEvents) {
  scenario(Json::array({{{"err_bytes", "7761726ec3"}}, {{"sleep", 0.2}}, {{"exit", 0}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  auto items = collect(rx, 1);
  std::vector<std::string> err;
  for (auto& [id, e] : items)
    if (is_stderr_event(e)) err.push_back(describe(e));
  // The lone lead byte of a split character becomes U+FFFD.
  EXPECT_EQ(err, (std::vector<std::string>{"Update {\"type\":\"stderr\",\"data\":\"warn\xEF\xBF\xBD\"}",
                                          "Agent {\"type\":\"stderr\",\"text\":\"warn\xEF\xBF\xBD\"}"}));
}

TEST_F(RunnerTest, LaunchAndStartFailuresThenTheNextRequestRuns) {
  // A file with an execute bit that is not a program: the start fails.
  auto broken = dir.path() / "broken-agent";
  test::write_file(broken, std::string("\x7f\x45\x4c\x46garbage", 11));
  fs::permissions(broken, fs::perms::owner_all);
  test::write_file(home.data_dir() / "settings.json",
                   Json{{"agents", {{"codex", {{"customPath", broken.string()}}}}}}.dump());

  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1", "gemini "));
  runner->enqueue(request("a2", "codex"));
  runner->enqueue(request("a3", "claude"));
  auto items = collect(rx, 3);
  std::vector<std::string> seen;
  for (auto& [id, e] : items) seen.push_back(id + " " + describe(e));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(a1 Agent {"type":"stderr","text":"Unknown provider \"gemini \". Available: claude, codex, gemini, opencode"})",
                      "a1 Exit 127",
                      "a2 Agent {\"type\":\"stderr\",\"text\":\"Failed to start " + broken.string() + ": Exec format error\"}",
                      "a2 Exit 127",
                      "a3 Started",
                      "a3 Exit 0",
                  }));
}

// What an agent says on its way out comes before its run's end, so the end can tell the cause.
TEST_F(RunnerTest, ErrorOutputWrittenJustBeforeTheExitComesBeforeIt) {
  std::string last;
  for (int i = 0; i < 2000; ++i) last += "error line " + std::to_string(i) + "\n";
  scenario(Json::array({{{"err", last}}, {{"exit", 1}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  auto items = collect(rx, 1);
  std::string before_exit;
  bool exited = false;
  for (auto& [id, e] : items) {
    if (std::holds_alternative<RunExit>(e)) exited = true;
    if (auto* a = std::get_if<RunAgent>(&e); a && !exited)
      if (auto* err = std::get_if<AgentStderr>(&a->event)) before_exit += err->text;
  }
  EXPECT_TRUE(exited);
  EXPECT_EQ(before_exit, last);
}

// A project folder that is gone is named as the cause; the next run goes ahead.
TEST_F(RunnerTest, AMissingProjectFolderIsNamed) {
  auto gone = dir.path() / "gone";
  auto [runner, rx] = Runner::create(gone);
  runner->enqueue(request("a1"));
  auto items = collect(rx, 1);
  std::vector<std::string> seen;
  for (auto& [id, e] : items) seen.push_back(describe(e));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Agent {\"type\":\"stderr\",\"text\":\"Project folder " + gone.string() + " does not exist\"}",
                      "Exit 127"}));
  fs::create_directories(gone);
  runner->enqueue(request("a2"));
  items = collect(rx, 1);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(describe(items.front().second), "Started");
}

TEST_F(RunnerTest, NotFoundAndProtocolAgentThatHangsUp) {
  fs::remove(bin / "opencode");
  scenario(Json::array({{{"stdin", "close"}}}));  // a protocol agent that leaves at once
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1", "opencode"));
  runner->enqueue(request("a2", "gemini"));
  auto items = collect(rx, 2);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(describe(items[0].second),
            "Agent {\"type\":\"stderr\",\"text\":\"opencode CLI not found. Install it or set its path in Settings \u203A Agents.\"}");
  EXPECT_EQ(describe(items[1].second), "Exit 127");
  EXPECT_EQ(describe(items[2].second), "Started");
  EXPECT_EQ(describe(items[3].second), "Agent {\"type\":\"stderr\",\"text\":\"The agent closed the connection\"}");
  EXPECT_EQ(describe(items[4].second), "Exit 1");
}

TEST_F(RunnerTest, ClaudeGetsPromptOnStdinAndCleanEnvironment) {
  ::setenv("ANTHROPIC_API_KEY", "secret-key", 1);
  ::setenv("ANTHROPIC_AUTH_TOKEN", "secret-token", 1);
  auto [runner, rx] = Runner::create(root);
  std::string prompt = "Fix the button \xE2\x9C\x93\nline two";
  auto req = request("a1", "claude", prompt);
  req.auto_approve = true;
  req.resume_session_id = "sess-9";
  runner->enqueue(req);
  collect(rx, 1);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  auto& r = records[0];
  EXPECT_EQ(r["stdin"], prompt);
  EXPECT_EQ(r["cwd"], fs::canonical(root).string());
  EXPECT_FALSE(r["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(r["env"].contains("ANTHROPIC_AUTH_TOKEN"));
  std::string path = r["env"]["PATH"];
  EXPECT_EQ(path.rfind(bin.string() + ":", 0), 0u) << path;
  EXPECT_NE(path.find(home.path().string() + "/.local/bin"), std::string::npos) << path;
  auto shots = (home.data_dir() / "p1" / "screenshots").string();
  EXPECT_EQ(r["argv"], (Json{(bin / "claude").string(), "-p", "--output-format", "stream-json", "--verbose",
                             "--add-dir", root.string(), "--add-dir", shots, "--dangerously-skip-permissions",
                             "--resume", "sess-9"}));
}

// Far beyond the 128 KiB limit of one argument, and starting with "-" like an option.
TEST_F(RunnerTest, CodexLineModeReadsAPromptOfAnySizeFromStdin) {
  std::string prompt = "--not-an-option " + std::string(300 * 1024, 'p') + " end";
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1", "codex", prompt));
  RunRequest resumed = request("a2", "codex", prompt);
  resumed.resume_session_id = "sess-3";
  runner->enqueue(std::move(resumed));
  collect(rx, 2);
  auto records = log_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["stdin"], prompt);
  EXPECT_EQ(records[0]["argv"], (Json{(bin / "codex").string(), "exec", "--json", "-"}));
  EXPECT_EQ(records[1]["stdin"], prompt);
  EXPECT_EQ(records[1]["argv"], (Json{(bin / "codex").string(), "exec", "--json", "resume", "sess-3", "-"}));
}

TEST_F(RunnerTest, AgentThatIgnoresALargePromptDoesNotHang) {
  scenario(Json::array({{{"stdin", "skip"}}, {{"out", "x"}}, {{"exit", 0}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1", "claude", std::string(200 * 1024, 'p')));
  auto items = collect(rx, 1);
  EXPECT_EQ(main_events(items).back(), "Exit 0");
}

TEST_F(RunnerTest, RunsOneAtATimeAndCancelReachesOnlyTheRunningOne) {
  auto pidfile = dir.path() / "grandchild.pid";
  scenario(Json::array({{{"grandchild", pidfile.string()}}, {{"out", "working"}}, {{"sleep", 30}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  runner->enqueue(request("a2"));
  EXPECT_FALSE(runner->cancel("a2"));  // queued: not cancellable, still runs later
  // Wait for a1's first output line.
  std::vector<RunEventItem> items;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto item = rx.receive_blocking(100ms);
    if (!item) continue;
    bool line = std::holds_alternative<RunAgent>(item->second);
    items.push_back(std::move(*item));
    if (line) break;
  }
  pid_t grandchild = std::atoi(test::read_file(pidfile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(runner->cancel("a1"));
  EXPECT_FALSE(runner->cancel("a1"));
  // Let a2 end quickly.
  scenario(Json::array({{{"exit", 0}}}));
  auto rest = collect(rx, 2);
  items.insert(items.end(), rest.begin(), rest.end());

  std::vector<std::string> seen;
  for (auto& [id, e] : items)
    if (!std::holds_alternative<RunUpdate>(e) && !std::holds_alternative<RunAgent>(e)) seen.push_back(id + " " + describe(e));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1 Started", "a1 Exit none", "a2 Started", "a2 Exit 0"}));

  bool gone = false;
  for (auto t = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < t;) {
    if (::kill(grandchild, 0) != 0) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the agent's own child outlived the cancel";
  EXPECT_FALSE(runner->answer_permission("nobody-waits", "allow"));
}

TEST_F(RunnerTest, CancelReachesAnAgentThatNeverStopsPrinting) {
  // The reader keeps finding output waiting and seldom has to wait for it; the cancel must still
  // end the run long before the agent would stop (a missed one lets lines flow up to the cap).
  constexpr std::size_t kCap = 2000000;
  scenario(Json::array({{{"lines", 1000000000}, {"text", "busy"}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  std::size_t lines = 0;
  bool cancelled = false;
  std::optional<RunExit> exit;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!exit && lines < kCap && std::chrono::steady_clock::now() < until) {
    for (auto& [id, e] : rx.receive_many_blocking(100ms)) {
      if (std::holds_alternative<RunUpdate>(e)) ++lines;
      if (auto* x = std::get_if<RunExit>(&e)) exit = *x;
    }
    if (lines > 0 && !cancelled) {
      EXPECT_TRUE(runner->cancel("a1"));
      cancelled = true;
    }
  }
  ASSERT_TRUE(exit) << "no Exit after " << lines << " lines";
  EXPECT_EQ(exit->code, std::nullopt);
}

TEST_F(RunnerTest, WriteToolCallCarriesTheFileBeforeTheWrite) {
  test::write_file(root / "a.txt", "old text");
  test::write_file(root / "same.txt", "new");
  test::write_file(dir.path() / "outside.txt", "secret");
  test::write_file(root / "empty.txt", "");
  let_files_rest();
  auto write = [](std::string path, std::string content) {
    Json input = {{"file_path", path}, {"content", content}};
    return out({{"type", "assistant"},
                {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "Write"}, {"input", input}}})}}}});
  };
  scenario(Json::array({write("a.txt", "new"), write((root / "a.txt").string(), "new"), write("same.txt", "new"),
                        write((dir.path() / "outside.txt").string(), "x"), write("../outside.txt", "x"),
                        write("missing.txt", "x"), write("empty.txt", "x")}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  auto items = collect(rx, 1);
  std::vector<std::optional<std::string>> snapshots;
  for (auto& [id, e] : items)
    if (auto* a = std::get_if<RunAgent>(&e); a && std::holds_alternative<AgentToolUse>(a->event))
      snapshots.push_back(a->pre_write_snapshot);
  EXPECT_EQ(snapshots, (std::vector<std::optional<std::string>>{"old text", "old text", std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt, std::nullopt}));
}

// A line without end past the bound is cut off: it is left out, with a word about it, and the
// run goes on with the next line.
TEST_F(RunnerTest, ALineLongerThanTheBoundIsCutOffAndTheRunGoesOn) {
  const Json system = {{"type", "system"}, {"session_id", "s-1"}};
  scenario(Json::array({{{"unbroken", kMaxAgentLine + 1}}, {{"out", ""}}, out(system), {{"exit", 0}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  std::vector<std::string> got;
  std::size_t heaviest = 0;
  for (auto& item : collect(rx, 1)) {
    heaviest = std::max(heaviest, run_event_weight(item));
    if (!is_stderr_event(item.second)) got.push_back(describe(item.second).substr(0, 200));
  }
  EXPECT_LT(heaviest, std::size_t{1} << 20) << "the line was kept";
  EXPECT_EQ(got, (std::vector<std::string>{"Started", "Notice The agent printed a line longer than 64 MiB; it was cut off",
                                           "Update " + system.dump(), R"(Agent {"type":"system","sessionId":"s-1"})",
                                           "Exit 0"}));
}

// An agent that starts writing the file as soon as it has reported the write: what the file
// holds then (nothing, or a part) is no text to restore, and is never kept as one. Only the text
// it had before, or no snapshot, may come with the call.
TEST_F(RunnerTest, ASnapshotReadWhileTheAgentWritesIsNotKept) {
  auto write_line = [](const std::string& name) {
    const Json input = {{"file_path", name}, {"content", "new text"}};
    return Json{{"type", "assistant"},
                {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "Write"}, {"input", input}}})}}}};
  };
  constexpr int kRuns = 15;
  const double pauses[] = {0.0, 0.02};
  for (double pause : pauses)
    for (int i = 0; i < kRuns; ++i) test::write_file(root / (std::to_string(pause) + "-" + std::to_string(i)), "old text");
  let_files_rest();
  auto [runner, rx] = Runner::create(root);
  std::map<std::pair<double, std::string>, int> seen;  // (pause, snapshot) -> calls
  for (double pause : pauses) {
    for (int i = 0; i < kRuns; ++i) {
      const std::string name = std::to_string(pause) + "-" + std::to_string(i);
      scenario(Json::array({{{"out", core::dump_compact(write_line(name))}},
                            {{"write_file", (root / name).string()}, {"text", "new text"}, {"pause", pause}},
                            {{"exit", 0}}}));
      runner->enqueue(request("a" + std::to_string(i)));
      for (auto& [id, e] : collect(rx, 1))
        if (auto* a = std::get_if<RunAgent>(&e); a && std::holds_alternative<AgentToolUse>(a->event))
          ++seen[{pause, a->pre_write_snapshot ? "\"" + *a->pre_write_snapshot + "\"" : "none"}];
    }
  }
  for (const auto& [key, count] : seen) {
    const auto& [pause, snapshot] = key;
    std::printf("[ snapshots ] written %g ms after emptying: %d of %d calls carried %s\n", pause * 1000, count, kRuns,
                snapshot.c_str());
    EXPECT_TRUE(snapshot == "none" || snapshot == "\"old text\"")
        << count << " of " << kRuns << " calls written after " << pause * 1000 << " ms carried " << snapshot;
  }
}

// A runner that is behind (here: its consumer does not take events for a while) reads the call
// long after the agent printed it, when the agent may be in the middle of its write. However late
// the call is read, a file that changed after the call was printed gives no snapshot.
TEST_F(RunnerTest, ACallReadLateGivesNoSnapshotOfAWriteUnderWay) {
  test::write_file(root / "a.txt", "old text");
  let_files_rest();
  const Json input = {{"file_path", "a.txt"}, {"content", "new text"}};
  const Json write_line = {
      {"type", "assistant"},
      {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "Write"}, {"input", input}}})}}}};
  // More output than the event channel holds, then a line longer than one read and shorter than
  // the pipe holds: the runner stops reading before the call, which the agent prints at once.
  Json steps = Json::array({{{"pipe_size", 1 << 20}}});
  for (std::size_t weight = 0; weight < kRunBacklog; weight += 1 << 20) steps.push_back({{"big_line", 1 << 20}});
  steps.push_back({{"big_line", 200 << 10}});
  steps.push_back({{"out", core::dump_compact(write_line)}});
  steps.push_back({{"write_file", (root / "a.txt").string()}, {"text", "new text"}, {"pause", 3}});
  steps.push_back({{"exit", 0}});
  scenario(steps);
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  std::this_thread::sleep_for(1500ms);  // the agent has emptied the file by now, and waits
  std::vector<std::optional<std::string>> snapshots;
  for (auto& [id, e] : collect(rx, 1))
    if (auto* a = std::get_if<RunAgent>(&e); a && std::holds_alternative<AgentToolUse>(a->event))
      snapshots.push_back(a->pre_write_snapshot);
  EXPECT_EQ(snapshots, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(RunnerTest, ClosedEventChannelAndDroppedRunnerStillFinishQueuedRuns) {
  auto [runner, rx] = Runner::create(root);
  { auto drop = std::move(rx); }
  runner->enqueue(request("a1"));
  runner.reset();  // the queued request is still run
  auto until = std::chrono::steady_clock::now() + 20s;
  while (log_records().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_records().size(), 1u);
}

TEST_F(RunnerTest, AChattyAgentWaitsForItsSlowConsumerAndEveryLineArrivesInOrder) {
  // Far more output than the bound: a consumer that looks only now and then must find at most
  // the bound waiting (plus what one read brought), and every line, in order, and the exit.
  // Another project's runner goes on meanwhile.
  constexpr int kLines = 60000;
  constexpr std::size_t kSlack = kRunBacklog / 4;  // one read of output is far less
  scenario(Json::array({{{"lines", kLines}, {"text", "line"}, {"numbered", true}}, {{"exit", 0}}}));
  auto other_root = dir.path() / "other";
  fs::create_directories(other_root);
  auto [slow, slow_rx] = Runner::create(root);
  auto [fast, fast_rx] = Runner::create(other_root);
  slow->enqueue(request("slow"));
  fast->enqueue(request("fast"));

  auto texts_in_order = [](const std::vector<std::string>& texts) {
    for (int i = 0; i < static_cast<int>(texts.size()); ++i)
      if (texts[i] != "line " + std::to_string(i)) return false;
    return static_cast<int>(texts.size()) == kLines;
  };
  auto text_of = [](const RunEvent& e) -> const std::string* {
    auto* a = std::get_if<RunAgent>(&e);
    auto* t = a ? std::get_if<AgentText>(&a->event) : nullptr;
    return t ? &t->text : nullptr;
  };

  std::vector<std::string> fast_texts;
  for (auto& [id, e] : collect(fast_rx, 1))
    if (auto* t = text_of(e)) fast_texts.push_back(*t);
  EXPECT_TRUE(texts_in_order(fast_texts)) << fast_texts.size() << " lines";

  std::vector<std::string> texts;
  std::optional<RunExit> exit;
  std::size_t total = 0, most_waiting = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!exit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    std::size_t waiting = 0;
    for (auto& item : slow_rx.receive_many_blocking(1s)) {
      waiting += run_event_weight(item);
      if (auto* t = text_of(item.second)) texts.push_back(*t);
      if (auto* x = std::get_if<RunExit>(&item.second)) exit = *x;
    }
    total += waiting;
    most_waiting = std::max(most_waiting, waiting);
  }
  ASSERT_TRUE(exit) << texts.size() << " lines before giving up";
  EXPECT_EQ(exit->code, 0);
  EXPECT_TRUE(texts_in_order(texts)) << texts.size() << " lines";
  EXPECT_GT(total, 4 * kRunBacklog);
  EXPECT_LE(most_waiting, kRunBacklog + kSlack);
}

TEST_F(RunnerTest, CancelReachesARunWhoseConsumerIsBehind) {
  // The reader waits for room rather than for output; the cancel must still end the run.
  scenario(Json::array({{{"lines", 1000000000}, {"text", "busy"}}}));
  auto [runner, rx] = Runner::create(root);
  runner->enqueue(request("a1"));
  std::size_t waiting = 0;
  for (auto t = std::chrono::steady_clock::now() + 20s; waiting < kRunBacklog && std::chrono::steady_clock::now() < t;) {
    std::this_thread::sleep_for(50ms);
    waiting = 0;
    for (auto& item : rx.try_receive_many()) waiting += run_event_weight(item);
  }
  // Nothing taken now: the backlog fills up to the bound and the reader waits.
  for (auto t = std::chrono::steady_clock::now() + 20s; !rx.sender_waits_for_room() && std::chrono::steady_clock::now() < t;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rx.sender_waits_for_room());
  EXPECT_TRUE(runner->cancel("a1"));
  std::optional<RunExit> exit;
  for (auto t = std::chrono::steady_clock::now() + 20s; !exit && std::chrono::steady_clock::now() < t;) {
    for (auto& [id, e] : rx.receive_many_blocking(100ms))
      if (auto* x = std::get_if<RunExit>(&e)) exit = *x;
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, std::nullopt);
}
