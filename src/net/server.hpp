#pragma once
// Listening and serving. A Listener is a bound socket; a Server serves an App on one listener until
// shutdown(): it then stops accepting and closes the listener at once, closes idle connections and
// lets answers in progress (event streams included) finish; it ends with its last connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/router.hpp"

namespace marlevon::net {

struct ServerOptions {
  std::chrono::milliseconds keep_alive{15'000};  // event-stream keep-alive comment interval
  std::size_t header_limit = 64 * 1024;           // request head beyond this: 431
  // A request head must be complete this long after its first byte; a body must keep arriving,
  // with no pause longer than body_timeout, and be whole within body_total_timeout (2 MiB at
  // about 8 KB/s); a connection waiting for its next request is closed after idle_timeout. An
  // event stream is exempt from these once its head is answered.
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds body_total_timeout{300'000};
  std::chrono::milliseconds idle_timeout{120'000};
  // A client is judged by what it takes of what we wrote (the socket's unsent count falling),
  // never by when our own writes complete. One that has had bytes waiting and taken none of them
  // for `stall_limit` is stalled; for `write_timeout`, its connection is reset (event streams
  // included). A client on this machine that reads at about 100 KB/s takes something every 1.3 s
  // or so: its system reopens its window in steps of about 128 KB.
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds stall_limit{2'000};
  // Answers held for clients, all connections together: each one at its size once built, and,
  // before it is built, as large as its route expects (Request::room_for) or, for a GET or HEAD
  // from a client that pipelines, as its connection's last answer. While they pass this, stalled
  // clients' answers are closed, the longest stalled first; an answer counted before it is built
  // waits until it fits beside the others' (or nothing else is held).
  std::size_t write_budget = 16u << 20;
  // At the cap a newcomer closes the connection that has been idle, incomplete or stalled
  // the longest, else the one answering a GET or HEAD the longest; when every connection is
  // answering another request or streaming, the newcomer is closed instead. Event streams have a
  // cap of their own, well below, so ordinary requests find a place: a stream over it is
  // answered 503 "Too many event streams".
  std::size_t max_connections = 512;
  std::size_t max_streams = 64;
};

// Raises the soft limit on open descriptors to the hard limit (once; Listener::bind calls it).
void raise_descriptor_limit();

class Listener {
 public:
  // Binds and listens on `address` ("127.0.0.1", "0.0.0.0", "::1") and `port` (0: any free port),
  // with local address reuse. The error is the system's text ("Address already in use").
  static core::Result<std::shared_ptr<Listener>> bind(const std::string& address, std::uint16_t port);
  ~Listener();
  std::uint16_t port() const;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

class Server {
 public:
  // Starts serving on the runtime (core::io()).
  static std::shared_ptr<Server> start(std::shared_ptr<Listener> listener, std::shared_ptr<const App> app,
                                       ServerOptions options = {});
  ~Server();

  // Graceful shutdown (any thread, idempotent).
  void shutdown();

  // Runs `done` once the server has ended (at once when it already has): success, or the I/O error
  // that ended its accept loop.
  void on_finished(std::function<void(core::Result<void>)> done);

  // Waits until the server has ended.
  boost::asio::awaitable<core::Result<void>> finished();

  // Blocks the calling thread (never a runtime thread) until the server has ended.
  core::Result<void> wait();

  std::size_t open_connections() const;

  // Serves one connected stream socket (a socket pair in tests and fuzzing) like an accepted
  // connection; the server owns `fd` from here.
  void adopt(int fd);

  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace marlevon::net
