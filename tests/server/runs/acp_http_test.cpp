// A protocol-mode agent over the whole project server: a review-mode run asks for permission, the
// request shows on /events, the answer posted to the permission route reaches the agent, and the
// run ends. Real loopback HTTP, the real run recorder and the fake protocol agent as the tool.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/project_server.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"
#include "support/fake_agents.hpp"
#include "support/loopback_http.hpp"
#include "support/run_waits.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

Json options_json() {
  return Json::array({{{"optionId", "once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                      {{"optionId", "never"}, {"name", "Reject"}, {"kind", "reject_once"}}});
}

// wait tells the fake agent whether to stay for the answer: true in the test that answers, false
// in the one where the run ends with the request still open.
Json permission_step(bool wait) {
  Json params = {{"sessionId", "sess-new"},
                 {"toolCall", {{"toolCallId", "c1"}, {"title", "Edit index.html"}}},
                 {"options", options_json()}};
  return {{"permission", params}, {"wait", wait}};
}

class AcpOverHttp : public ::testing::Test {
 protected:
  // Stops the server while the temporary home, the fake agent and the project folder still exist,
  // since members are destroyed after TearDown. An empty id means that start did not get a server
  // up.
  void TearDown() override {
    if (project_.id.empty()) return;
    (void)stop_server(project_.id);
    wait_until_ended(project_.id, 10s);
  }

  void start(const Json& scenario) {
    agents_.scenario(scenario);
    StartOptions options;
    options.dir = project_dir_.str();
    options.provider = "gemini";
    auto p = start_server(options);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    project_ = *p;
    // A missing port becomes 0, which the check below turns into a failure.
    port_ = servers().port(project_.id).value_or(0);
    state_ = servers().state(project_.id);
    ASSERT_NE(port_, 0);
  }

  test::HttpAnswer post(const std::string& target, const std::string& body) {
    return test::http_request(port_, "POST", target,
                              {{"Authorization", "Bearer " + *project_.token}, {"Content-Type", "application/json"}},
                              body);
  }

  // A review-mode annotation (no automatic approval); answers its id.
  std::string create() {
    auto a = post("/annotations", R"({"feedback":"Make it blue","selector":"#buy","url":"http://localhost:5173/"})");
    EXPECT_EQ(a.status, 201u) << a.body;
    return Json::parse(a.body).value("id", "");
  }

  Annotation wait_done(const std::string& id) { return test::wait_run_done(*state_, project_.id, id); }

  // Our answers to the agent's requests: the logged messages without a method.
  std::vector<Json> answers() const {
    std::vector<Json> out;
    for (auto& m : agents_.logged())
      if (!m.contains("method")) out.push_back(m);
    return out;
  }

  // Gives the first match as a pointer into the caller's list, so that list must be kept in a
  // variable as long as the pointer is used.
  static const test::SseEvent* find(const std::vector<test::SseEvent>& events, const std::string& name) {
    for (const auto& e : events)
      if (e.name == name) return &e;
    return nullptr;
  }

  test::TempHome home_;
  test::FakeAgents agents_{"fake_acp_agent.py", {"gemini"}};
  test::TempDir project_dir_;
  Project project_;
  std::uint16_t port_ = 0;
  std::shared_ptr<AppState> state_;
};

TEST_F(AcpOverHttp, ReviewRunAsksOnEventsAndTheAnswerReachesTheAgent) {
  start({{"prompt", Json::array({{{"update", {{"sessionUpdate", "agent_message_chunk"},
                                              {"content", {{"type", "text"}, {"text", "asking"}}}}}},
                                 permission_step(true)})}});
  // Subscribed before the annotation exists, so the request cannot pass by unseen.
  test::EventSubscriber events(port_, "/events?token=" + *project_.token);
  std::string id = create();

  auto seen = events.wait_until([](const auto& ev) { return find(ev, "annotation:permission") != nullptr; }, 20s);
  const test::SseEvent* asked = find(seen, "annotation:permission");
  ASSERT_NE(asked, nullptr) << "no permission request on /events";
  Json payload = Json::parse(asked->data);
  EXPECT_EQ(payload["id"], id);
  EXPECT_EQ(payload["title"], "Edit index.html");
  // Compared as text: the options must arrive in the agent's order with their members unchanged.
  EXPECT_EQ(payload["options"].dump(),
            R"([{"optionId":"once","name":"Allow once","kind":"allow_once"},{"optionId":"never","name":"Reject","kind":"reject_once"}])");
  std::string permission_id = payload["permissionId"];
  std::string answer = Json{{"permissionId", permission_id}, {"optionId", "once"}}.dump();

  // The right permission id under another annotation is a 404 and must not use up the request, as
  // the next post still has to succeed.
  EXPECT_EQ(post("/annotations/someone-else/permission", answer).status, 404u);
  auto ok = post("/annotations/" + id + "/permission", answer);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(post("/annotations/" + id + "/permission", answer).status, 404u);  // answered already

  Annotation done = wait_done(id);
  EXPECT_NE(done.status, Status::Failed);
  auto resolved = events.wait_until([](const auto& ev) { return find(ev, "annotation:permission-resolved"); }, 20s);
  EXPECT_EQ(find(resolved, "annotation:permission-resolved")->data,
            Json({{"id", id}, {"permissionId", permission_id}, {"optionId", "once"}}).dump());
  auto sent = answers();
  // One answer although three posts were made: the two that got a 404 sent nothing to the agent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"once"}})");
}

TEST_F(AcpOverHttp, RequestPendingWhenTheRunEndsIsResolvedAsCancelled) {
  start({{"prompt", Json::array({permission_step(false)})}});
  test::EventSubscriber events(port_, "/events?token=" + *project_.token);
  std::string id = create();

  // Nobody answers here, so the end of the run has to settle the request. The wait is for the
  // later of the two events, and the list then holds both.
  auto seen = events.wait_until([](const auto& ev) { return find(ev, "annotation:permission-resolved"); }, 20s);
  const test::SseEvent* asked = find(seen, "annotation:permission");
  const test::SseEvent* resolved = find(seen, "annotation:permission-resolved");
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(resolved, nullptr);
  std::string permission_id = Json::parse(asked->data)["permissionId"];
  // A null optionId marks a request that was closed without a choice.
  EXPECT_EQ(resolved->data, Json({{"id", id}, {"permissionId", permission_id}, {"optionId", nullptr}}).dump());
  wait_done(id);
  EXPECT_EQ(post("/annotations/" + id + "/permission",
                 Json{{"permissionId", permission_id}, {"optionId", "once"}}.dump()).status, 404u);
  EXPECT_TRUE(answers().empty());  // nothing more was sent to the agent
}

// Running (not a zombie waiting to be reaped).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // A process that is gone has no stat file, so the read fails.
  if (!std::getline(in, stat)) return false;
  // The line reads like 42 (name) S 1, with the state two places after the closing bracket. The
  // name can hold brackets itself, so the last one is searched for: in 42 (a) b) Z the first would
  // give b as the state.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(AcpOverHttp, CancelEndsTheHangingSessionsWholeProcessGroup) {
  fs::path pids = project_dir_.path() / "pids";
  // The first step has the agent leave its own process id and its child's in the file; the second
  // keeps the session from ending by itself.
  start({{"prompt", Json::array({{{"pids", pids.string()}}, {{"hang", true}}})}});
  std::string id = create();
  // Polls for up to 400 times 50 ms, which is 20 seconds.
  for (int i = 0; i < 400 && !fs::exists(pids); ++i) std::this_thread::sleep_for(50ms);
  pid_t agent = 0, child = 0;
  std::ifstream(pids) >> agent >> child;
  // Both ids start at 0, so a file that is missing or lacks a number fails here.
  ASSERT_TRUE(agent > 0 && child > 0) << "the agent did not start";
  // Without this, the check after the cancel would also pass for a child that was already gone.
  ASSERT_TRUE(alive(child));

  auto cancelled = post("/annotations/" + id + "/cancel", "");
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  // Waits up to 200 times 50 ms, 10 seconds, for both to go. A zombie counts as gone, so the
  // result does not depend on when it is reaped.
  for (int i = 0; i < 200 && (alive(agent) || alive(child)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(agent));
  EXPECT_FALSE(alive(child)) << "the agent's own child outlived the cancel";
  EXPECT_EQ(wait_done(id).status, Status::Failed);
}

}  // namespace
}  // namespace marlevon::server
