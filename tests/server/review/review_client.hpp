#pragma once
// A live project server, an /events log and small helpers for the review route tests, over the
// loopback HTTP client of support/loopback_http.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "server/store/types.hpp"
#include "support/loopback_http.hpp"

namespace marlevon::test {

// Subscribes to GET /events and keeps every event (name, data) that arrives.
class EventLog {
 public:
  EventLog(std::uint16_t port, const std::string& token) : stream_(port, "/events?token=" + token) {}

  // Waits (at most 10 s) until `n` events named `name` have arrived; answers how many there are.
  std::size_t wait_for(const std::string& name, std::size_t n) {
    return count_in(stream_.wait_until([&](const auto& events) { return count_in(events, name) >= n; },
                                       std::chrono::seconds(10)),
                    name);
  }
  std::size_t count(const std::string& name) { return count_in(stream_.events(), name); }
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : stream_.events()) out.emplace_back(std::move(e.name), std::move(e.data));
    return out;
  }

 private:
  static std::size_t count_in(const std::vector<SseEvent>& events, const std::string& name) {
    std::size_t n = 0;
    for (auto& e : events) n += e.name == name;
    return n;
  }

  EventSubscriber stream_;
};

// A project server for `dir`, started on an ephemeral port and stopped at the end.
class LiveServer {
 public:
  explicit LiveServer(const std::string& dir) {
    server::StartOptions options;
    options.dir = dir;
    options.port = 0;
    auto p = server::start_server(options);
    if (!p) throw std::runtime_error("start_server: " + p.error().message);
    project = *p;
    auto port_now = server::servers().port(project.id);
    if (!port_now) throw std::runtime_error("server not registered");
    port = *port_now;
  }
  ~LiveServer() {
    (void)server::stop_server(project.id);
    server::wait_until_ended(project.id, std::chrono::seconds(10));
  }

  HttpAnswer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  std::string content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + *project.token}};
    if (body) headers.emplace_back("Content-Type", content_type);
    return http_request(port, std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  server::Project project;
  std::uint16_t port = 0;
};

// A stored annotation with the required fields filled in.
inline server::Annotation make_annotation(const std::string& project_id, const std::string& id,
                                          server::Status status, std::string created_at = "2026-01-01T00:00:00.000Z") {
  server::Annotation a;
  a.id = id;
  a.project_id = project_id;
  a.feedback = "Make the header blue";
  a.selector = "h1";
  a.url = "http://localhost:5173/";
  a.status = status;
  a.created_at = created_at;
  a.updated_at = created_at;
  return a;
}

// Body of an answer as JSON (null when it does not parse).
inline core::Json body_json(const HttpAnswer& a) {
  return core::Json::parse(a.body, nullptr, false);
}

}  // namespace marlevon::test
