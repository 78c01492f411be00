/*
 * Runs a Runner against a scripted agent and checks both sides of the exchange: the events that
 * come out of the queue and the JSON-RPC messages the agent logged. A test sets a scenario,
 * enqueues a request, reads events as short strings up to the Exit, and then looks at the log. The
 * scenario has to be in place before the enqueue. Loops that reuse one Runner read up to Exit, and
 * remove the log where they compare it, so that cases don't mix. UpdateMapping and AcpPieces call
 * the mapping functions directly, without an agent run.
 */
#include "server/runs/acp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/ids.hpp"
#include "server/runs/run_queue.hpp"
#include "support/fake_agents.hpp"
#include "support/test_support.hpp"

using namespace marlevon;
using namespace marlevon::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;

namespace {

// Turns an event into one line of text, so that a whole run can be compared as a vector of strings
// and a mismatch prints readably.
std::string describe(const RunEvent& e) {
  struct V {
    std::string operator()(const RunStarted&) const { return "Started"; }
    std::string operator()(const RunUpdate& u) const { return "Update " + core::dump_compact(u.value); }
    std::string operator()(const RunAgent& a) const { return "Agent " + core::dump_compact(to_json(a.event)); }
    // The permission id is left out because it differs from run to run; tests that need it take
    // the RunPermission itself.
    std::string operator()(const RunPermission& p) const {
      Json o = Json::array();
      for (auto& opt : p.options) o.push_back(to_json(opt));
      return "Permission " + p.title + " " + o.dump();
    }
    // The code is optional: a cancelled run has none and gives "Exit none", which must stay
    // distinct from "Exit 0".
    std::string operator()(const RunExit& x) const { return "Exit " + (x.code ? std::to_string(*x.code) : "none"); }
    std::string operator()(const RunNotice& n) const { return "Notice " + n.text; }
  };
  // std::visit needs an overload for each alternative, so a new event type that none of these
  // accepts stops the build here.
  return std::visit(V{}, e);
}

// Wraps an update as one step of a scenario's "prompt" list; the fake agent plays the steps in
// order.
Json update_msg(Json u) { return {{"update", std::move(u)}}; }
Json text_chunk(const std::string& t) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", t}}}};
}
// The keys of `extra` are merged over the two fixed ones, so {"title": "t"} gives an update with
// sessionUpdate, toolCallId and title, and a repeated key would replace the fixed value.
Json tool_call(Json extra) {
  Json t = {{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}};
  t.update(extra);
  return t;
}
// Builds the agent's option list from id and kind pairs: {"no", "reject_once"} becomes optionId
// "no", name "Choose no", kind "reject_once".
Json options(std::initializer_list<std::pair<const char*, const char*>> list) {
  Json a = Json::array();
  for (auto& [id, kind] : list) a.push_back({{"optionId", id}, {"name", std::string("Choose ") + id}, {"kind", kind}});
  return a;
}

// Gives each test its own home, project folder, fake agents and Runner. Nothing runs until the
// test enqueues a request, so it can still replace the empty scenario set here.
class AcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "project";
    fs::create_directories(root);
    scenario(Json::object());
    auto [r, rx] = Runner::create(root);
    runner = std::move(r);
    // The receiver exists only once Runner::create has returned, hence the optional that is filled
    // here and dereferenced by next().
    events.emplace(std::move(rx));
  }
  void scenario(const Json& s) { agents.scenario(s); }

  // The defaults give a new session in review mode. With auto_approve the session answers
  // permission requests itself, and with a resume id it sends session/load in place of
  // session/new.
  RunRequest request(bool auto_approve = false, std::optional<std::string> resume = std::nullopt) {
    RunRequest r;
    r.project_id = "p1";
    r.annotation_id = "a1";
    // Quotes and a line break in the prompt make the test notice if the text is not escaped
    // properly on its way to the agent.
    r.prompt = "Fix the \"header\"\nplease";
    r.provider = "gemini";
    r.auto_approve = auto_approve;
    r.resume_session_id = std::move(resume);
    return r;
  }

  // The next event (at most 20 s); a failed expectation and nothing after that.
  std::optional<RunEvent> next() {
    // The time limit turns a stuck session into a failed expectation; the empty result then ends
    // the loops in until_exit and wait_permission.
    auto item = events->receive_blocking(20s);
    EXPECT_TRUE(item) << "no event within 20 s";
    if (!item) return std::nullopt;
    // Queue items are pairs of annotation id and event, and every request in this fixture uses
    // "a1".
    EXPECT_EQ(item->first, "a1");
    return std::move(item->second);
  }

  // Events until the run's Exit, described; Update events left out unless `updates`.
  std::vector<std::string> until_exit(bool updates = false, std::vector<RunPermission>* permissions = nullptr) {
    std::vector<std::string> out;
    while (auto e = next()) {
      // Copies the permission, since describe() still needs the event and its text form lacks the
      // id that answer_permission takes.
      if (auto* p = std::get_if<RunPermission>(&*e); p && permissions) permissions->push_back(*p);
      if (updates || !std::holds_alternative<RunUpdate>(*e)) out.push_back(describe(*e));
      // Stopping right at Exit leaves the events of a following run in the queue for the next
      // call.
      if (std::holds_alternative<RunExit>(*e)) break;
    }
    return out;
  }

  // Drops the events before the permission, so a later until_exit() starts after it and its list
  // has no Started or system event. If the run ends first, the test fails and an empty permission
  // is returned.
  RunPermission wait_permission() {
    while (auto e = next()) {
      if (auto* p = std::get_if<RunPermission>(&*e)) return *p;
      if (std::holds_alternative<RunExit>(*e)) break;
    }
    ADD_FAILURE() << "no permission request";
    return {};
  }

  std::vector<Json> received() { return agents.logged(); }
  // Our answers to the agent's requests (messages without a method).
  std::vector<Json> answers() {
    // In JSON-RPC, requests and notifications carry a method and responses don't, so its absence
    // picks out our responses from the logged messages.
    std::vector<Json> out;
    for (auto& m : received())
      if (!m.contains("method")) out.push_back(m);
    return out;
  }

  test::TempHome home;
  test::TempDir dir;
  // Stands in for both provider names with one script; request() uses "gemini".
  test::FakeAgents agents{"fake_acp_agent.py", {"gemini", "opencode"}};
  // `log` is initialised from `agents`, so it must stay declared after it. Destruction runs the
  // other way: the receiver and this Runner pointer go before the agents and the temporary
  // folders.
  fs::path root, log = agents.log();
  std::shared_ptr<Runner> runner;
  std::optional<RunEventReceiver> events;
};

const std::string kStarted = "Started";
// Goes through the same dump_compact as describe(), so the expected and actual strings have the
// same JSON form.
std::string system_event(const std::string& id) { return "Agent " + core::dump_compact(Json{{"type", "system"}, {"sessionId", id}}); }
std::string stderr_event(const std::string& text) {
  return "Agent " + core::dump_compact(Json{{"type", "stderr"}, {"text", text}});
}

}  // namespace

// Pins down the three messages of a fresh run, in order: initialize, session/new, session/prompt.
TEST_F(AcpTest, NewSessionMessagesAreExact) {
  runner->enqueue(request());
  EXPECT_EQ(until_exit(), (std::vector<std::string>{kStarted, system_event("sess-new"), "Exit 0"}));
  auto msgs = received();
  ASSERT_EQ(msgs.size(), 3u);
  // Parsing the expected text first removes its layout, so the comparison is about keys, their
  // order and their values.
  EXPECT_EQ(msgs[0].dump(), Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})").dump());
  EXPECT_EQ(msgs[1]["method"], "session/new");
  const Json& p = msgs[1]["params"];
  // Collects the keys as they come; the expected order is not alphabetical, so Json has to keep
  // insertion order for this to pass.
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "mcpServers", "additionalDirectories"}));
  EXPECT_EQ(p["cwd"], root.string());
  EXPECT_EQ(p["mcpServers"], Json::array());
  ASSERT_EQ(p["additionalDirectories"].size(), 1u);  // the project's screenshots folder
  EXPECT_TRUE(fs::is_directory(p["additionalDirectories"][0].get<std::string>()));
  // The id is copied from the message itself, so its number is left open. The prompt must arrive
  // as one text block with its quotes and line break intact.
  EXPECT_EQ(msgs[2].dump(), (Json{{"jsonrpc", "2.0"}, {"id", msgs[2]["id"]}, {"method", "session/prompt"},
                                  {"params", {{"sessionId", "sess-new"},
                                              {"prompt", Json::array({{{"type", "text"}, {"text", "Fix the \"header\"\nplease"}}})}}}})
                                .dump());
}

// The updates sent while session/load is pending are history. "old answer" and "old tool" appear
// as raw Updates before the system event and give no Agent events, while "new answer" appears
// twice: raw at once, then as Agent text at the end.
TEST_F(AcpTest, ResumeLoadsTheStoredSessionAndReplayGivesRawUpdatesOnly) {
  Json replayed = text_chunk("old answer");
  scenario({{"load_updates", Json::array({replayed, tool_call({{"title", "old tool"}})})},
            {"prompt", Json::array({update_msg(text_chunk("new answer"))})}});
  runner->enqueue(request(false, "old-1"));
  auto got = until_exit(true);
  std::vector<std::string> want = {
      kStarted,
      "Update " + Json{{"type", "acp"}, {"update", replayed}}.dump(),
      "Update " + Json{{"type", "acp"}, {"update", tool_call({{"title", "old tool"}})}}.dump(),
      system_event("old-1"),
      "Update " + Json{{"type", "acp"}, {"update", text_chunk("new answer")}}.dump(),
      R"(Agent {"type":"text","text":"new answer"})",
      "Exit 0"};
  EXPECT_EQ(got, want);
  auto msgs = received();
  ASSERT_EQ(msgs.size(), 3u);
  // A stored session is loaded, with sessionId put before the parameters that session/new also
  // has, and the prompt then goes to that same id.
  EXPECT_EQ(msgs[1]["method"], "session/load");
  std::vector<std::string> keys;
  for (auto& [k, v] : msgs[1]["params"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "cwd", "mcpServers", "additionalDirectories"}));
  EXPECT_EQ(msgs[1]["params"]["sessionId"], "old-1");
  EXPECT_EQ(msgs[2]["params"]["sessionId"], "old-1");
}

// Feeds updates straight into on_update and checks two outputs: one raw Update per input, and the
// Agent events derived from them. Chunks "Hel", "lo " and "world" join into one text; a tool call
// cuts the text; " a " keeps its outer spaces, but a piece of nothing but white space is dropped.
TEST_F(AcpTest, UpdateMapping) {
  struct Case {
    const char* name;
    std::vector<std::pair<Json, bool>> updates;  // update, replay flag
    std::vector<std::string> agent_events;       // after a final flush
  } cases[] = {
      {"text only: one event at the end", {{text_chunk("Hel"), false}, {text_chunk("lo "), false}, {text_chunk("world"), false}},
       {R"({"type":"text","text":"Hello world"})"}},
      {"text, tool, text",
       {{text_chunk(" a "), false}, {tool_call({{"title", "Read a.txt"}, {"rawInput", {{"path", "a.txt"}}}}), false},
        {text_chunk("b"), false}},
       {R"({"type":"text","text":" a "})", R"({"type":"tool_use","toolName":"Read a.txt","toolInput":{"path":"a.txt"}})",
        R"({"type":"text","text":"b"})"}},
      {"white space only before a tool is dropped",
       {{text_chunk("  \n"), false}, {tool_call({{"title", "t"}}), false}, {text_chunk("\t"), false}},
       {R"({"type":"tool_use","toolName":"t","toolInput":{}})"}},
      {"name wins over title; no raw input gives {}",
       {{tool_call({{"name", "Edit"}, {"title", "Editing a.txt"}}), false}},
       {R"({"type":"tool_use","toolName":"Edit","toolInput":{}})"}},
      {"non-text content adds nothing",
       {{{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", "AA=="}}}}, false}},
       {}},
      {"other kinds add nothing",
       {{{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hmm"}}}}, false},
        {{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"}}, false},
        {{{"sessionUpdate", "plan"}, {"entries", Json::array()}}, false},
        {{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "me"}}}}, false}},
       {}},
      {"replay gives raw updates only", {{text_chunk("old"), true}, {tool_call({{"title", "old"}}), true}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = core::make_queue<RunEventItem>();
    Emitter emitter{"a1", tx};
    // A fresh buffer per case, since on_update keeps unfinished text in it from one call to the
    // next.
    AcpTextBuffer text;
    for (auto& [u, replay] : c.updates) on_update(u, replay, text, emitter);
    // Text waits in the buffer for a tool call or a flush; without this call "Hello world" would
    // not be emitted.
    flush_text(text, emitter);
    std::vector<std::string> agent;
    std::size_t raw = 0;
    // Everything was sent on this thread before the loop, so an empty queue means the end and
    // there is no need to block.
    while (auto item = rx.try_receive()) {
      if (auto* up = std::get_if<RunUpdate>(&item->second)) {
        // Stops before the index below could run past the list if more raw updates came out than
        // went in.
        ASSERT_LT(raw, c.updates.size());
        // Raw updates must come out unchanged and in input order, also for kinds that give no
        // Agent event and for replayed ones.
        EXPECT_EQ(up->value.dump(), (Json{{"type", "acp"}, {"update", c.updates[raw].first}}).dump());
        ++raw;
      } else if (auto* a = std::get_if<RunAgent>(&item->second)) {
        agent.push_back(core::dump_compact(to_json(a->event)));
      }
    }
    EXPECT_EQ(raw, c.updates.size());
    EXPECT_EQ(agent, c.agent_events);
  }
}

// Between the tool call and "second" the agent prints a line that isn't JSON and a stray response
// with id 999. Both must be skipped without an event and without ending the run.
TEST_F(AcpTest, TextIsCutAtToolCallsInEventOrder) {
  scenario({{"prompt", Json::array({update_msg(text_chunk("first")), update_msg(tool_call({{"title", "Run ls"}})),
                                    {{"raw", "not json at all"}}, {{"raw", R"({"jsonrpc":"2.0","id":999,"result":{}})"}},
                                    update_msg(text_chunk("second"))})}});
  runner->enqueue(request());
  EXPECT_EQ(until_exit(), (std::vector<std::string>{kStarted, system_event("sess-new"),
                                                    R"(Agent {"type":"text","text":"first"})",
                                                    R"(Agent {"type":"tool_use","toolName":"Run ls","toolInput":{}})",
                                                    R"(Agent {"type":"text","text":"second"})", "Exit 0"}));
}

// Checks how far each failing run gets and what it reports. Error data is appended to the message
// as JSON, so message "bad" with data "x" reads bad: "x" with the quotes kept; with neither
// message nor data the code is shown. Text already received is flushed before the stderr event. An
// agent that exits with 0 in mid-prompt still gives Exit 1. The overlong line is followed by a
// hang, so the length bound has to end that run, not a closed connection.
TEST_F(AcpTest, FailuresEndWithOneStderrEventAndExit1) {
  struct Case {
    const char* name;
    Json scenario;
    std::optional<std::string> resume;
    std::vector<std::string> want;  // after Started
    // Shows the stage reached: a refused load must stop after session/load and not fall back to
    // session/new.
    std::vector<std::string> methods;  // what the agent received
  } cases[] = {
      {"error with data",
       {{"prompt", Json::array({update_msg(text_chunk("partial")),
                                {{"error", {{"code", -32000}, {"message", "Authentication required"}, {"data", {{"reason", "no key"}}}}}}})}},
       std::nullopt,
       {system_event("sess-new"), R"(Agent {"type":"text","text":"partial"})",
        stderr_event(R"(Authentication required: {"reason":"no key"})"), "Exit 1"},
       {"initialize", "session/new", "session/prompt"}},
      {"error with only a code", {{"new_error", {{"code", -32603}}}}, std::nullopt,
       {stderr_event("-32603"), "Exit 1"}, {"initialize", "session/new"}},
      {"error during initialize", {{"initialize_error", {{"code", 1}, {"message", "bad"}, {"data", "x"}}}}, std::nullopt,
       {stderr_event("bad: \"x\""), "Exit 1"}, {"initialize"}},
      {"exit in mid-prompt", {{"prompt", Json::array({{{"exit", 0}}})}}, std::nullopt,
       {system_event("sess-new"), stderr_event("The agent closed the connection"), "Exit 1"},
       {"initialize", "session/new", "session/prompt"}},
      {"closed output", {{"prompt", Json::array({{{"close", true}}})}}, std::nullopt,
       {system_event("sess-new"), stderr_event("The agent closed the connection"), "Exit 1"},
       {"initialize", "session/new", "session/prompt"}},
      {"refused load opens no new session", {{"load_error", {{"code", -32002}, {"message", "Session not found"}}}}, "old-1",
       {stderr_event("Session not found"), "Exit 1"}, {"initialize", "session/load"}},
      {"a line without end past the bound", {{"prompt", Json::array({{{"unbroken", kMaxAgentLine + 1}}, {{"hang", true}}})}},
       std::nullopt, {system_event("sess-new"), stderr_event("The agent printed a line longer than 64 MiB; it was cut off"), "Exit 1"},
       {"initialize", "session/new", "session/prompt"}},
      {"stop reason refusal", {{"stop_reason", "refusal"}}, std::nullopt,
       {system_event("sess-new"), stderr_event("The agent refused the prompt (stop reason \"refusal\")"), "Exit 1"},
       {"initialize", "session/new", "session/prompt"}},
  };
  // One Runner serves all the cases, so this also shows that a failed run leaves it able to take
  // the next request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the log would still hold the messages of the case before, and the method list
    // would be too long.
    fs::remove(log);
    scenario(c.scenario);
    runner->enqueue(request(false, c.resume));
    auto got = until_exit();
    std::vector<std::string> want{kStarted};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
    std::vector<std::string> methods;
    // A message without a method would add an empty string here, so an unexpected response from us
    // also fails the comparison.
    for (auto& m : received()) methods.push_back(m.value("method", ""));
    EXPECT_EQ(methods, c.methods);
  }
}

// Far more output than the run-event queue holds: with nobody taking events the session stops
// reading, so the agent waits rather than the backlog growing; every chunk arrives later, in order.
TEST_F(AcpTest, AChattyAgentWaitsForRoomInTheRunEventQueue) {
  // 60000 chunks of 200 characters make 12,000,000 characters of text in as many Update events.
  constexpr int kChunks = 60000;
  const std::string chunk(200, 'y');
  scenario({{"prompt", Json::array({{{"chunks", kChunks}, {"text", chunk}}})}});
  runner->enqueue(request());
  bool waited = false;
  // Polls for up to 20 s and takes nothing from the queue meanwhile, because receiving would make
  // room and hide the wait.
  for (auto t = std::chrono::steady_clock::now() + 20s; !waited && std::chrono::steady_clock::now() < t;) {
    std::this_thread::sleep_for(20ms);
    waited = events->sender_waits_for_room();
  }
  EXPECT_TRUE(waited) << "the session never waited for room";
  // Counts instead of collecting strings. Each chunk must give one Update, while the joined text
  // may arrive in any number of Agent events, so for that the lengths are summed.
  int updates = 0;
  std::size_t text = 0;
  std::optional<RunExit> exit;
  while (auto e = next()) {
    if (std::holds_alternative<RunUpdate>(*e)) ++updates;
    if (auto* a = std::get_if<RunAgent>(&*e)) {
      if (auto* t = std::get_if<AgentText>(&a->event)) text += t->text.size();
    }
    if (auto* x = std::get_if<RunExit>(&*e)) {
      exit = *x;
      break;
    }
  }
  // Must be an ASSERT, since the next line reads through the optional.
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(updates, kChunks);
  EXPECT_EQ(text, kChunks * chunk.size());
}

// Unlike a refusal, these stop reasons count as a completed run, even when the agent says
// "cancelled".
TEST_F(AcpTest, OtherStopReasonsComplete) {
  for (const char* reason : {"end_turn", "max_tokens", "cancelled"}) {
    SCOPED_TRACE(reason);
    scenario({{"stop_reason", reason}});
    runner->enqueue(request());
    EXPECT_EQ(until_exit().back(), "Exit 0");
  }
}

// Our initialize message declares readTextFile as false. An agent that asks for a file anyway gets
// an error response, and the run goes on to Exit 0.
TEST_F(AcpTest, AgentRequestsWeDoNotServeGetMethodNotFound) {
  scenario({{"prompt", Json::array({{{"request", "fs/read_text_file"}, {"params", {{"path", "/etc/hostname"}}}}})}});
  runner->enqueue(request());
  EXPECT_EQ(until_exit().back(), "Exit 0");
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  // The response has to repeat the id of the agent's request, 1001 here, or the agent could not
  // match the two.
  EXPECT_EQ(a[0].dump(), (Json{{"jsonrpc", "2.0"}, {"id", 1001}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}).dump());
}

// With auto_approve the choice goes by kind, not by position: allow_once wins although
// allow_always is listed before it. With rejections alone the outcome is "cancelled"; no reject
// option is selected.
TEST_F(AcpTest, ApplyModeAnswersAtOnce) {
  struct Case {
    const char* name;
    Json options;
    Json outcome;
  } cases[] = {
      {"allow_once preferred over an earlier allow_always",
       options({{"no", "reject_once"}, {"always", "allow_always"}, {"once", "allow_once"}}),
       {{"outcome", "selected"}, {"optionId", "once"}}},
      {"allow_always when it is the only grant", options({{"never", "reject_always"}, {"always", "allow_always"}}),
       {{"outcome", "selected"}, {"optionId", "always"}}},
      {"only rejections: cancelled", options({{"no", "reject_once"}, {"never", "reject_always"}}), {{"outcome", "cancelled"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    scenario({{"prompt", Json::array({{{"permission", {{"sessionId", "sess-new"}, {"toolCall", {{"toolCallId", "c1"}, {"title", "rm"}}},
                                                       {"options", c.options}}}}})}});
    runner->enqueue(request(true));
    auto got = until_exit();
    EXPECT_EQ(got, (std::vector<std::string>{kStarted, system_event("sess-new"), "Exit 0"}));  // no Permission event
    auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].dump(), (Json{{"jsonrpc", "2.0"}, {"id", 1001}, {"result", {{"outcome", c.outcome}}}}).dump());
  }
}

// In review mode the run waits for answer_permission. An empty option id counts as no choice, like
// nullopt. An empty title is passed on as it is, while a request without a toolCall gets the title
// "tool".
TEST_F(AcpTest, ReviewModeAsksAndSendsTheAnswer) {
  struct Case {
    const char* name;
    Json tool_call;  // null: none
    std::optional<std::string> answer;
    std::string title;
    Json outcome;
  } cases[] = {
      {"selected option", {{"toolCallId", "c1"}, {"title", "Edit index.html"}}, "always", "Edit index.html",
       {{"outcome", "selected"}, {"optionId", "always"}}},
      {"no option: cancelled", {{"toolCallId", "c1"}, {"title", ""}}, std::nullopt, "", {{"outcome", "cancelled"}}},
      {"empty option: cancelled; no title: tool", nullptr, "", "tool", {{"outcome", "cancelled"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    // "maybe" is not a known kind; the option must still be offered, with an empty kind.
    Json params = {{"sessionId", "sess-new"}, {"options", options({{"once", "allow_once"}, {"always", "allow_always"}, {"odd", "maybe"}})}};
    if (!c.tool_call.is_null()) params["toolCall"] = c.tool_call;
    scenario({{"prompt", Json::array({update_msg(text_chunk("asking")), {{"permission", params}}})}});
    runner->enqueue(request(false));
    auto p = wait_permission();
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.options, (std::vector<PermissionOption>{{"once", "Choose once", "allow_once"},
                                                        {"always", "Choose always", "allow_always"},
                                                        {"odd", "Choose odd", ""}}));
    // Index 14 of a UUID's text is its version digit, so this asks for a version 4 id.
    EXPECT_TRUE(core::is_uuid(p.permission_id) && p.permission_id[14] == '4');
    EXPECT_TRUE(runner->answer_permission(p.permission_id, c.answer));
    EXPECT_FALSE(runner->answer_permission(p.permission_id, c.answer));  // answered already
    // The "asking" chunk came before the permission request but shows up after it: a permission
    // request does not flush the text buffer.
    auto rest = until_exit();
    EXPECT_EQ(rest, (std::vector<std::string>{R"(Agent {"type":"text","text":"asking"})", "Exit 0"}));
    auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].dump(), (Json{{"jsonrpc", "2.0"}, {"id", 1001}, {"result", {{"outcome", c.outcome}}}}).dump());
  }
}

// With "wait" false the agent finishes its turn without our answer. The end of the run must then
// retire the request, so a late answer is refused and nothing is sent.
TEST_F(AcpTest, RequestStillPendingAtTheEndGetsNothingMore) {
  Json params = {{"sessionId", "sess-new"}, {"options", options({{"once", "allow_once"}})}};
  scenario({{"prompt", Json::array({{{"permission", params}, {"wait", false}}})}});
  runner->enqueue(request(false));
  std::vector<RunPermission> perms;
  auto got = until_exit(false, &perms);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(got.back(), "Exit 0");
  EXPECT_FALSE(runner->answer_permission(perms[0].permission_id, "once"));
  {
    // The map is guarded by this mutex; the inner block releases it before the test goes on.
    std::lock_guard lock(runner->shared()->permission_mutex);
    EXPECT_TRUE(runner->shared()->permissions.empty());
  }
  EXPECT_TRUE(answers().empty());
}

// Cancelling must end the run although the agent hangs with a permission open. The buffered
// "working" still comes out, then an Exit without a code, and the open permission can no longer be
// answered.
TEST_F(AcpTest, CancelAbandonsAHangingSession) {
  Json params = {{"sessionId", "sess-new"}, {"options", options({{"once", "allow_once"}})}};
  scenario({{"prompt", Json::array({update_msg(text_chunk("working")), {{"permission", params}, {"wait", false}}, {{"hang", true}}})}});
  runner->enqueue(request(false));
  auto p = wait_permission();
  EXPECT_TRUE(runner->cancel("a1"));
  EXPECT_EQ(until_exit(), (std::vector<std::string>{R"(Agent {"type":"text","text":"working"})", "Exit none"}));
  EXPECT_FALSE(runner->answer_permission(p.permission_id, "once"));
  EXPECT_TRUE(answers().empty());
  // The worker goes on with the next request.
  scenario(Json::object());
  // Proves that the hanging agent does not block the queue: the same Runner completes a normal run
  // afterwards.
  runner->enqueue(request());
  EXPECT_EQ(until_exit().back(), "Exit 0");
}

// Covers the pieces without the fixture. Kinds are matched exactly, so "Allow_once" gives an empty
// name, and so does a value that isn't a string.
TEST(AcpPieces, PermissionResponseAndKindNames) {
  EXPECT_EQ(permission_response("x").dump(), R"({"outcome":{"outcome":"selected","optionId":"x"}})");
  EXPECT_EQ(permission_response(std::nullopt).dump(), R"({"outcome":{"outcome":"cancelled"}})");
  for (const char* k : {"allow_once", "allow_always", "reject_once", "reject_always"}) EXPECT_EQ(kind_name(k), k);
  EXPECT_EQ(kind_name("Allow_once"), "");
  EXPECT_EQ(kind_name(3), "");
}
