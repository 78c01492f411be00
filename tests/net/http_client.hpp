#pragma once
// A small blocking HTTP/1.1 client over POSIX sockets for tests: raw requests, responses read by
// content length, chunked encoding or close, and incremental reads for event streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlevon::test {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size()) {
        bool eq = true;
        for (std::size_t i = 0; i < k.size(); ++i) {
          if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
            eq = false;
            break;
          }
        }
        if (eq) return &v;
      }
    }
    return nullptr;
  }
  std::string header_or(std::string_view name, std::string fallback = "<none>") const {
    const std::string* h = header(name);
    return h ? *h : fallback;
  }
};

class Connection {
 public:
  // `receive_buffer` (bytes, 0: the system's) is set before connecting: a small one makes the
  // server's answers wait in its own buffers as soon as this client stops reading.
  explicit Connection(std::uint16_t port, const char* address = "127.0.0.1", int receive_buffer = 0) {
    bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &sa.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &sa.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `timeout` (at least one byte unless the time runs out or the peer
  // closes), at most `most` bytes. Empty: nothing came; sets `eof` when the peer closed or reset.
  std::string read_some(std::chrono::milliseconds timeout, std::size_t most = 65536) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, std::min(most, sizeof buf), 0);
    if (n <= 0) {
      eof_ = true;
      return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

  bool eof() const { return eof_; }

  // True when something (or the end) has arrived within `timeout`, nothing of it taken.
  bool readable_within(std::chrono::milliseconds timeout) {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Waits until `needle` has arrived in the pending input; the input up to and including it is
  // returned and removed.
  std::optional<std::string> read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto at = pending_.find(needle);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      pending_ += read_some(left);
    }
  }

  // True when the peer closes the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pending_ += read_some(left);
    }
    return true;
  }

  // Reads one response. `head`: the request was HEAD (no body follows).
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                            bool head = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    auto headpart = read_until("\r\n\r\n", left());
    if (!headpart) return std::nullopt;
    HttpResponse r;
    std::string_view h = *headpart;
    auto line_end = h.find("\r\n");
    std::string_view status_line = h.substr(0, line_end);
    auto sp = status_line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(sp + 1, 3)));
    std::size_t pos = line_end + 2;
    while (pos < h.size()) {
      auto e = h.find("\r\n", pos);
      if (e == pos || e == std::string_view::npos) break;
      std::string_view line = h.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(name, std::string(value));
      pos = e + 2;
    }
    if (r.status == 100) return r;
    if (head) return r;
    if (const std::string* te = r.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
      r.chunked = true;
      for (;;) {
        auto size_line = read_until("\r\n", left());
        if (!size_line) return std::nullopt;
        std::size_t n = std::stoul(*size_line, nullptr, 16);
        if (n == 0) {
          read_until("\r\n", left());
          break;
        }
        while (pending_.size() < n + 2) {
          if (left().count() <= 0 || eof_) return std::nullopt;
          pending_ += read_some(left());
        }
        r.body += pending_.substr(0, n);
        pending_.erase(0, n + 2);
      }
      return r;
    }
    if (const std::string* cl = r.header("content-length")) {
      std::size_t n = std::stoul(*cl);
      while (pending_.size() < n) {
        if (left().count() <= 0 || eof_) return std::nullopt;
        pending_ += read_some(left());
      }
      r.body = pending_.substr(0, n);
      pending_.erase(0, n);
      return r;
    }
    while (!eof_ && left().count() > 0) pending_ += read_some(left());
    r.body = std::move(pending_);
    pending_.clear();
    return r;
  }

  std::string& pending() { return pending_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// One request on a fresh connection. `headers` are full lines without CRLF ("Origin: x").
inline std::optional<HttpResponse> request(std::uint16_t port, std::string_view method, std::string_view target,
                                           const std::vector<std::string>& headers = {},
                                           std::optional<std::string_view> body = std::nullopt) {
  Connection c(port);
  if (!c.ok()) return std::nullopt;
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  if (!c.send(req)) return std::nullopt;
  return c.read_response(std::chrono::seconds(10), method == "HEAD");
}

}  // namespace marlevon::test
