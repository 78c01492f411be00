#pragma once
// A tiny blocking HTTP/1.1 client over loopback and an /events subscriber, for the review route
// tests. One request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string_view>
#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "server/mod.hpp"
#include "server/store.hpp"
#include "server/types.hpp"

namespace marlevon::test {

// A status of 0 means that no complete head came back, be it a failed connection or a timeout.
struct HttpAnswer {
  unsigned status = 0;
  std::string head;
  std::string body;
};

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // kill the test process. send may take just part of the data, so the loop goes on with the
    // rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decodes a chunked body as far as it is complete.
inline std::string dechunk(std::string_view raw) {
  std::string out;
  while (true) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    // Size 0 is the closing chunk. A chunk whose bytes are not all there yet is left out, so the
    // reader thread can decode again when it has more.
    if (size == 0 || raw.size() < eol + 2 + size) break;
    out.append(raw.substr(eol + 2, size));
    // The line end after the chunk may still be missing. With 5\r\nhello in hand, 8 bytes, the
    // step would be 1 + 2 + 5 + 2 = 10, and remove_prefix past the end is undefined, so it is cut
    // to 8.
    raw.remove_prefix(std::min(raw.size(), eol + 2 + size + 2));
  }
  return out;
}

inline HttpAnswer http_request(std::uint16_t port, std::string method, std::string target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::optional<std::string> body = std::nullopt) {
  HttpAnswer answer;
  int fd = connect_loopback(port);
  if (fd < 0) return answer;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // Depends on whether a body is given, not on its length: an empty string sends Content-Length:
  // 0, nullopt sends no such header.
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  send_all(fd, req);
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;  // a hang ends the read rather than the test run
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.head = raw.substr(0, end);
  answer.status = static_cast<unsigned>(std::stoul(answer.head.substr(9, 3)));
  std::string rest = raw.substr(end + 4);
  // Header names ignore case, so the search runs on a lowered copy and head keeps its own
  // spelling.
  std::string lower = answer.head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.body = lower.find("transfer-encoding: chunked") != std::string::npos ? dechunk(rest) : rest;
  return answer;
}

// Subscribes to GET /events and keeps every event (name, data) that arrives.
class EventLog {
 public:
  EventLog(std::uint16_t port, const std::string& token) {
    fd_ = connect_loopback(port);
    send_all(fd_, "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Started in the constructor body because the mutex, the condition variable and the list that
    // the thread uses are declared after reader_ and must exist first.
    reader_ = std::thread([this] { read_loop(); });
  }
  ~EventLog() {
    // The order matters: shutdown wakes a recv that is blocking the thread, join waits for the
    // thread to leave, and the descriptor is closed last so that the thread cannot read from a
    // reused number.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  // Waits (at most 10 s) until `n` events named `name` have arrived; answers how many there are.
  std::size_t wait_for(const std::string& name, std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_locked(name) >= n; });
    // Counted again because the wait may have timed out; the result is then below n, and the
    // caller has to compare.
    return count_locked(name);
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return count_locked(name);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::size_t count_locked(const std::string& name) const {
    std::size_t n = 0;
    for (auto& e : events_) n += e.first == name;
    return n;
  }
  void read_loop() {
    std::string raw;
    char buf[65536];
    while (!stop_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // All that was received is decoded and parsed again from the start on each read, so an event
      // cut in two by one read is completed by a later one and none is added twice.
      std::string text = dechunk(std::string_view(raw).substr(end + 4));
      std::vector<std::pair<std::string, std::string>> parsed;
      std::size_t at = 0;
      while (true) {
        auto stop = text.find("\n\n", at);
        if (stop == std::string::npos) break;
        std::string block = text.substr(at, stop - at);
        at = stop + 2;
        std::string name, data;
        std::size_t line_at = 0;
        while (line_at <= block.size()) {
          auto nl = block.find('\n', line_at);
          std::string line = block.substr(line_at, nl == std::string::npos ? std::string::npos : nl - line_at);
          if (line.starts_with("event: ")) name = line.substr(7);
          if (line.starts_with("data: ")) data += line.substr(6);
          if (nl == std::string::npos) break;
          line_at = nl + 1;
        }
        // Blocks without an event line, such as comments, are dropped.
        if (!name.empty()) parsed.emplace_back(name, data);
      }
      std::lock_guard lock(mutex_);
      events_ = std::move(parsed);
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A project server for `dir`, started on an ephemeral port and stopped at the end.
class LiveServer {
 public:
  explicit LiveServer(const std::string& dir) {
    server::StartOptions options;
    options.dir = dir;
    // Port 0 lets the system pick a free port, so the real number is asked for after the start.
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
  // Just fills the struct; nothing is written to the store here.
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
  // With exceptions turned off, text that does not parse gives a discarded value, to be recognised
  // with is_discarded().
  return core::Json::parse(a.body, nullptr, false);
}

}  // namespace marlevon::test
