#pragma once
// A small blocking HTTP/1.1 client over loopback for tests and benchmarks: connecting to
// 127.0.0.1, sending, one request per connection read to the end (chunked bodies decoded), and a
// subscriber that collects the named events of an event stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace marlevon::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A connected socket to 127.0.0.1:`port`, or -1. With `timeout_seconds` > 0, reads and writes
// give up after that long (a hung server fails the test instead of hanging it).
inline int connect_loopback(std::uint16_t port, int timeout_seconds = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (timeout_seconds > 0) {
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// A loopback port that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on 127.0.0.1 at `port` (0: one the system picks), or -1; `port` gets the port.
inline int listen_loopback(std::uint16_t& port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Sends all of `data`; false when the peer stopped taking it (it may close early).
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, or until nothing arrives for `quiet` (a hang ends the read rather
// than the test run).
inline std::string read_to_close(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

// Decodes a chunked body as far as it is complete.
inline std::string dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0 || raw.size() < eol + 2 + size) break;
    out.append(raw.substr(eol + 2, size));
    raw.remove_prefix(std::min(raw.size(), eol + 2 + size + 2));
  }
  return out;
}

inline std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The header fields of a response head (status line first), values without leading spaces.
inline HeaderList header_fields(std::string_view head) {
  HeaderList fields;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = next;
  }
  return fields;
}

// The value of the field `name` (any case), if there is one.
inline std::optional<std::string> header_value(const HeaderList& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k.size() == name.size() && lowercase(k) == lowercase(name)) return v;
  return std::nullopt;
}

struct HttpAnswer {
  unsigned status = 0;  // 0 when no complete response head arrived
  std::string head;     // status line and header fields, without the blank line
  std::string body;     // chunked bodies decoded
};

// Splits a whole response into status, head and body; `decode` = false keeps the body as sent.
inline HttpAnswer parse_answer(const std::string& raw, bool decode = true) {
  HttpAnswer answer;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || end < 12) return answer;
  answer.head = raw.substr(0, end);
  answer.status = static_cast<unsigned>(std::stoul(answer.head.substr(9, 3)));
  std::string rest = raw.substr(end + 4);
  bool chunked = lowercase(answer.head).find("transfer-encoding: chunked") != std::string::npos;
  answer.body = decode && chunked ? dechunk(rest) : rest;
  return answer;
}

// The text of a request: request line, Host, Connection: close, `headers`, and Content-Length
// when there is a body; the body itself is not included.
inline std::string request_head(const std::string& method, const std::string& target, const HeaderList& headers,
                                std::optional<std::size_t> content_length,
                                const std::string& host = "127.0.0.1") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (content_length) req += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  req += "\r\n";
  return req;
}

// One request on a fresh connection, read to the end (or until nothing arrives for `quiet`).
inline HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                               const HeaderList& headers = {}, const std::optional<std::string>& body = std::nullopt,
                               std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string req = request_head(method, target, headers, body ? std::optional(body->size()) : std::nullopt);
  if (body) req += *body;
  send_all(fd, req);
  std::string raw = read_to_close(fd, quiet);
  ::close(fd);
  return parse_answer(raw);
}

struct SseEvent {
  std::string name;
  std::string data;  // the data lines joined
};

// The named events of a decoded event-stream body, complete blocks only.
inline std::vector<SseEvent> parse_events(std::string_view text) {
  std::vector<SseEvent> out;
  std::size_t at = 0;
  for (;;) {
    auto stop = text.find("\n\n", at);
    if (stop == std::string_view::npos) break;
    std::string_view block = text.substr(at, stop - at);
    at = stop + 2;
    SseEvent e;
    std::size_t line_at = 0;
    while (line_at <= block.size()) {
      auto nl = block.find('\n', line_at);
      std::string_view line =
          block.substr(line_at, nl == std::string_view::npos ? std::string_view::npos : nl - line_at);
      if (line.starts_with("event:")) {
        line.remove_prefix(6);
        if (line.starts_with(' ')) line.remove_prefix(1);
        e.name = line;
      } else if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        e.data += line;
      }
      if (nl == std::string_view::npos) break;
      line_at = nl + 1;
    }
    if (!e.name.empty()) out.push_back(std::move(e));
  }
  return out;
}

// Subscribes to GET `target` (an event stream) and keeps every named event that arrives.
class EventSubscriber {
 public:
  EventSubscriber(std::uint16_t port, const std::string& target, const HeaderList& headers = {}) {
    fd_ = connect_loopback(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    send_all(fd_, req + "\r\n");
    reader_ = std::thread([this] { read_loop(); });
  }
  ~EventSubscriber() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  EventSubscriber(const EventSubscriber&) = delete;
  EventSubscriber& operator=(const EventSubscriber&) = delete;

  std::vector<SseEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits (at most `timeout`) until `done(events)` holds; answers the events seen.
  template <class Pred>
  std::vector<SseEvent> wait_until(Pred done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return done(std::as_const(events_)); });
    return events_;
  }

 private:
  void read_loop() {
    std::string raw;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto parsed = parse_events(dechunk(std::string_view(raw).substr(end + 4)));
      std::lock_guard lock(mutex_);
      events_ = std::move(parsed);
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SseEvent> events_;
};

}  // namespace marlevon::test
