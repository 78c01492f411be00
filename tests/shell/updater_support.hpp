/*
 * Plays the update server and the publisher for a test: a background thread answers HTTP requests
 * with prepared bodies, and libsodium produces keys and signature files in minisign's format. The
 * test's thread stores answers by path and the server thread looks them up under the same mutex,
 * so an answer can be replaced between requests. Key material flows from TestKey into sign(),
 * whose Base64 result goes into the platform entries that feed() wraps as JSON. A TestKey has to
 * exist before anything is signed, because its constructor also initialises libsodium.
 */
#pragma once
// For the updater's tests: a loopback HTTP server that serves fixed answers, and minisign keys and
// signatures made with libsodium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "support/loopback_http.hpp"

namespace marlevon::test {

using core::Json;

// ---- a loopback HTTP server ------------------------------------------------------------------

struct Route {
  int status = 200;
  std::string body;
  std::size_t cut_after = std::string::npos;  // close after this many body bytes (the head claims all)
};

class FeedServer {
 public:
  FeedServer() {
    // The socket listens and port_ is filled in before the thread starts, so serve() and url() can
    // read both without a lock.
    fd_ = listen_loopback(port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FeedServer() {
    stop_ = true;
    // Joining before the close keeps the thread from polling a closed descriptor; an idle serve()
    // sees stop_ within its 50 ms poll.
    thread_.join();
    ::close(fd_);
  }

  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so this takes 12 characters from
    // 4: "/latest.json".
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(path);
      // Copying the route lets the answer go out without the mutex held, so route() is not blocked
      // by a slow client.
      r = it == routes_.end() ? Route{404, "not here"} : it->second;
    }
    // The length is that of the whole body even when cut_after shortens what follows: 100 bytes
    // cut after 20 leave the client waiting for 80 that never come.
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + r.body.substr(0, r.cut_after);
    send_all(c, out);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

// ---- minisign keys and signatures --------------------------------------------------------------

struct TestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    // sodium_init() returns 1 when already initialised, so a second TestKey passes too.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  std::string bytes(const void* p, std::size_t n) const { return std::string(static_cast<const char*>(p), n); }

  // Base64 of the public-key file, as the configuration holds it.
  std::string public_file() const {
    std::string line = core::base64_encode("Ed" + bytes(id.data(), id.size()) + bytes(pk.data(), pk.size()));
    return core::base64_encode("untrusted comment: minisign public key: test\n" + line + "\n");
  }
};

inline constexpr std::string_view kTrusted = "timestamp:1767225600\tfile:marlevon";

// Base64 of a minisign signature file for `data`; `claimed_comment` replaces the signed trusted
// comment in the file.
inline std::string sign(const TestKey& key, std::string_view data, bool prehashed = true, std::string claimed_comment = "") {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  std::string message(data);
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    // The prehashed form signs the 64-byte BLAKE2b digest, the legacy form the data itself.
    message = key.bytes(digest.data(), digest.size());
  }
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.sk.data());
  // The second signature covers the first one and the trusted comment together. It is made over
  // kTrusted even when claimed_comment is given, so such a file fails on its comment alone.
  std::string signed_comment = key.bytes(sig.data(), sig.size()) + std::string(kTrusted);
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), key.sk.data());
  std::string text = "untrusted comment: signature from a test key\n" +
                     core::base64_encode(std::string(prehashed ? "ED" : "Ed") + key.bytes(key.id.data(), 8) +
                                         key.bytes(sig.data(), sig.size())) +
                     "\ntrusted comment: " + (claimed_comment.empty() ? std::string(kTrusted) : claimed_comment) + "\n" +
                     core::base64_encode(key.bytes(global.data(), global.size())) + "\n";
  return core::base64_encode(text);
}

inline Json feed(const std::string& version, const Json& platforms) {
  return Json{{"version", version},
              {"notes", R"({"title":"Faster","summary":"S.","items":[]})"},
              {"pub_date", "2026-11-02T10:00:00Z"},
              {"platforms", platforms}};
}

}  // namespace marlevon::test
