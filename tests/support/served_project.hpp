#pragma once
// A project served on loopback with the fake agent standing in for every agent tool, for the tests
// that drive the routes which start runs (new annotations, replies): a small HTTP client, a reader
// of GET /events and the fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "server/app_state.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "support/fake_agents.hpp"
#include "support/loopback_http.hpp"
#include "support/run_waits.hpp"
#include "support/test_support.hpp"

namespace marlevon::server::served {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// ---- a small HTTP client and event-stream reader ------------------------------------------

struct Answer {
  unsigned status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string error() const {
    Json j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

inline Answer request(std::uint16_t port, const std::string& method, const std::string& target,
               const test::HeaderList& headers, const std::optional<std::string>& body) {
  test::HttpAnswer a = test::http_request(port, method, target, headers, body);
  return {a.status, std::move(a.body)};
}

// Every named event of GET /events, in arrival order.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& token) : stream_(port, "/events?token=" + token) {
    wait_until([](const auto& events) { return !events.empty(); });  // the greeting
  }
  using Events = std::vector<std::pair<std::string, Json>>;
  // Waits (at most 20 s) until `done(events)` holds; answers the events seen.
  template <class Pred>
  Events wait_until(Pred done) {
    return with_json(stream_.wait_until([&](const auto& events) { return done(with_json(events)); }, 20s));
  }
  Events wait_for(const std::string& name, const std::string& id, const std::string& member = "",
                  const std::string& value = "") {
    return wait_until([&](const Events& events) {
      for (const auto& [n, data] : events) {
        if (n != name || data.value("id", "") != id) continue;
        if (member.empty() || (data.contains(member) && data[member] == value)) return true;
      }
      return false;
    });
  }

 private:
  static Events with_json(const std::vector<test::SseEvent>& events) {
    Events out;
    for (const auto& e : events) out.emplace_back(e.name, Json::parse(e.data, nullptr, false));
    return out;
  }
  test::EventSubscriber stream_;
};

// ---- the fixture: a project served with the fake agent as every tool ------------------------

class ServedProject : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario(Json::array());

    StartOptions options;
    options.dir = project_dir_.str();
    auto p = start_server(options);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    project = *p;
    port = servers().port(project.id).value_or(0);
    state = servers().state(project.id);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (project.id.empty()) return;
    (void)stop_server(project.id);
    wait_until_ended(project.id, 10s);
  }

  void scenario(const Json& steps) { agents_.scenario(steps); }

  Answer post(const std::string& target, const std::optional<std::string>& body,
              const std::string& content_type = "application/json") {
    test::HeaderList headers = {{"Authorization", "Bearer " + *project.token}};
    if (body) headers.emplace_back("Content-Type", content_type);
    return request(port, "POST", target, headers, body);
  }
  Answer create(Json body) { return post("/annotations", body.dump()); }

  std::optional<Annotation> stored(const std::string& id) { return marlevon::test::stored_annotation(project.id, id); }

  Annotation wait_done(const std::string& id) { return test::wait_run_done(*state, project.id, id); }

  std::vector<Json> agent_log() { return agents_.logged(); }
  // Waits (at most 20 s) until `n` agents have logged their input. Each has read its scenario by
  // then, so the next run's can be set: one set sooner is what a slow-starting agent reads.
  bool agents_logged(std::size_t n) {
    for (int i = 0; i < 400 && agents_.logged_count() < n; ++i) std::this_thread::sleep_for(50ms);
    return agents_.logged_count() >= n;
  }

  fs::path project_path() const { return project_dir_.path(); }

  test::TempHome home_;
  test::FakeAgents agents_{"fake_agent.py", {"claude", "codex", "gemini", "opencode"}};
  test::TempDir project_dir_;
  Project project;
  std::uint16_t port = 0;
  std::shared_ptr<AppState> state;
};

inline Json minimal() { return Json{{"feedback", "Make it blue"}, {"selector", "#buy"}, {"url", "http://localhost:5173/"}}; }

inline std::string chars(std::size_t n, const std::string& unit = "a") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// `levels` objects inside one another: {"a":{"a":...1...}}.
inline std::string nested_objects(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(levels, '}');
  return s;
}

// Files set aside because they could not be read, anywhere in the data folder.
inline std::vector<std::string> set_aside_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(store::data_dir(), ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(it->path().string());
  return out;
}

// Every id that GET /annotations lists.
inline std::set<std::string> listed_ids(std::uint16_t port, const std::string& token) {
  Answer list = request(port, "GET", "/annotations", {{"Authorization", "Bearer " + token}}, std::nullopt);
  std::set<std::string> ids;
  Json j = list.json();
  if (j.is_array())
    for (const auto& a : j) ids.insert(a.value("id", ""));
  return ids;
}

}  // namespace marlevon::server::served
