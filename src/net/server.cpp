#include "net/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <set>

#include "core/runtime.hpp"

namespace marlevon::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The system takes only this much of an answer beyond what is on its way to the client. Else a
// client that never reads has it copy megabytes into kernel memory that are never sent; hundreds
// of them crowd out every other connection (a reader is not slowed: it is refilled as it takes).
constexpr int kUnsentLimit = 128 * 1024;

void limit_unsent(int fd) {
  int limit = kUnsentLimit;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}
}  // namespace

void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  });
}

// ---- Listener -------------------------------------------------------------------------------

struct Listener::Impl {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(core::io())};
  tcp::acceptor acceptor{strand};
  std::uint16_t port = 0;
};

Listener::~Listener() = default;

std::uint16_t Listener::port() const { return impl->port; }

core::Result<std::shared_ptr<Listener>> Listener::bind(const std::string& address, std::uint16_t port) {
  raise_descriptor_limit();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return core::fail(ec.message());
  auto l = std::make_shared<Listener>();
  l->impl = std::make_unique<Impl>();
  auto& a = l->impl->acceptor;
  tcp::endpoint ep(addr, port);
  a.open(ep.protocol(), ec);
  if (ec) return core::fail(ec.message());
  set_cloexec(a.native_handle());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(true), ec);
  a.bind(ep, ec);
  if (ec) return core::fail(ec.message());
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail(ec.message());
  auto local = a.local_endpoint(ec);
  if (ec) return core::fail(ec.message());
  l->impl->port = local.port();
  return l;
}

// ---- Server ---------------------------------------------------------------------------------

namespace {
struct Connection;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<const App> app;
  ServerOptions options;

  mutable std::mutex mutex;
  bool stopping = false;
  bool accept_done = false;
  bool finished = false;
  core::Result<void> result;
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t streams = 0;
  std::size_t held = 0;  // bytes of the answers being built or written
  std::vector<std::function<void(core::Result<void>)>> waiters;

  // Counts the answer of `size` that `c` is about to write, in place of what it held, and closes
  // stalled writers while the answers held pass the budget. `release` when it is written.
  void hold(Connection* c, std::size_t size);
  void release(Connection* c);
  // Room in the budget for an answer of about `size` that `c` is about to build, counted for `c`
  // in place of what it held until its answer is held; false while there is none (stalled
  // writers are closed to make it).
  bool reserve(Connection* c, std::size_t size);
  // Closes stalled writers other than `c` while the answers held pass the budget.
  void trim(Connection* c);
  // Closes writers other than `c` whose clients are stalled, the longest stalled first, until
  // `total` fits the budget; answers what they held. Mutex held.
  std::size_t evict_stalled(Connection* c, std::size_t total);
  // Clients that have taken nothing since this instant are stalled.
  std::chrono::steady_clock::rep stalled_cutoff() const;

  // A place for one more event stream. At the cap a stalled stream makes way, the one stalled
  // longest; else none.
  bool begin_stream();
  void end_stream();

  asio::awaitable<void> accept_loop();
  // At the cap: closes the connection idle, incomplete or stuck writing the longest, else the one
  // answering a GET or HEAD the longest; false when none may go.
  bool make_room();
  void serve(tcp::socket sock);
  void connection_ended(const std::shared_ptr<Connection>& c);
  void maybe_finish(std::unique_lock<std::mutex>& lock);
  void close_listener();
};

namespace {

// What a connection is doing; a newcomer at the cap may evict one that is waiting for its client
// (Idle, Head, Body, Writing an answer that its client has stalled on), else one answering a
// request that changes nothing (GET, HEAD), never one answering another request or streaming.
enum class Phase { Idle, Head, Body, Answering, Writing, Streaming };

using Clock = std::chrono::steady_clock;
Clock::rep now_rep() { return Clock::now().time_since_epoch().count(); }

// The room a first answer of a pipelining client takes in the write budget until it is built.
constexpr std::size_t kFirstAnswerGuess = 256 * 1024;
// Answers at least this large give their memory back to the system once written.
constexpr std::size_t kGiveBackFrom = 1u << 20;
// How often an answer waiting for room in the budget asks again.
constexpr auto kRoomPoll = std::chrono::milliseconds(50);

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  beast::flat_buffer buffer;
  std::weak_ptr<Server::Impl> server;
  std::shared_ptr<const App> app;
  ServerOptions options;
  // Written on the connection's strand, read by the accept loop when it looks for room.
  std::atomic<Phase> phase{Phase::Idle};
  std::atomic<bool> safe_request{false};  // the request being answered changes nothing
  std::atomic<std::size_t> holding{0};    // bytes of the answer being built or written
  std::atomic<bool> evicting{false};
  std::atomic<Clock::rep> waiting_since{now_rep()};
  // When the client last took something of what was written (or had nothing waiting), and
  // whether something waited for it then: as of the last look, which comes with every write and
  // every little while as long as one waits for the client. Read by the budget and the caps.
  std::atomic<Clock::rep> taken_at{0};
  std::atomic<bool> waiting_for_client{false};
  // Touched only on the connection's strand.
  bool closing = false;
  bool unread_body = false;
  std::uint64_t armed = 0;
  bool expired = false;  // the last wait ran out of time
  std::uint64_t written = 0;  // bytes handed to the system
  std::size_t last_answer = 0;  // the body size of the last answer written
  std::uint64_t taken = 0;    // of those, what the client has taken
  bool client_left = false;   // the stream's pending read ended
  bool writing = false;       // a piece of a write is under way
  // How often the watch cancelled a piece of a write to try it again at once: that piece, and a
  // stream's pending read cancelled with it, go on.
  std::uint64_t kicks = 0;

  void enter(Phase p, bool restart_clock) {
    phase = p;
    if (restart_clock) waiting_since = now_rep();
  }
  // Its client has had bytes waiting and taken none of them since `cutoff`.
  bool stalled(Clock::rep cutoff) const { return waiting_for_client.load() && taken_at.load() <= cutoff; }
  bool evictable(Clock::rep stalled_cutoff) const {
    auto p = phase.load();
    if (p == Phase::Writing) return stalled(stalled_cutoff);
    return p == Phase::Idle || p == Phase::Head || p == Phase::Body;
  }
  // Since when it has waited for its client.
  Clock::rep waiting_for_client_since() const {
    return phase.load() == Phase::Writing ? taken_at.load() : waiting_since.load();
  }
  // The last resort at the cap: its answer is lost, but nothing it would have done.
  bool evictable_answering() const { return phase.load() == Phase::Answering && safe_request.load(); }

  // The client has until `limit` from now for what we wait for; then the pending read is
  // cancelled.
  void arm(std::chrono::milliseconds limit) {
    expired = false;
    deadline.expires_after(limit);
    // A wait that expired just before it was re-armed still completes without error: the
    // generation tells it apart.
    deadline.async_wait([self = shared_from_this(), gen = ++armed](boost::system::error_code e) {
      if (e || gen != self->armed) return;
      self->expired = true;
      boost::system::error_code ignore;
      self->socket.cancel(ignore);
      // Reading a head takes several reads, and the cancel finds nothing when it falls between
      // two of them; ending the receiving side ends the next one too. No answer follows there.
      auto p = self->phase.load();
      if (p == Phase::Idle || p == Phase::Head) self->socket.shutdown(tcp::socket::shutdown_receive, ignore);
    });
  }
  void disarm() {
    ++armed;
    deadline.cancel();
  }
  // While we write: looks at the client every little while (the budget reads what it saw) and
  // resets the connection once its client has taken nothing for `limit`.
  void watch(std::chrono::milliseconds limit) {
    look_at_client();
    expired = false;
    tick(limit, ++armed);
  }
  void tick(std::chrono::milliseconds limit, std::uint64_t gen);
  // Before a piece of a write: the kicks so far.
  std::uint64_t piece_begins() {
    writing = true;
    return kicks;
  }
  // After it: whether the write goes on (one the watch cancelled does).
  bool piece_written(const boost::system::error_code& ec, std::size_t n, std::uint64_t kicks_before) {
    writing = false;
    written += n;
    look_at_client();
    return !ec || (ec == asio::error::operation_aborted && kicks != kicks_before && socket.is_open());
  }
  std::chrono::milliseconds look_every() const {
    return std::clamp<std::chrono::milliseconds>(options.stall_limit / 8, std::chrono::milliseconds(1),
                                                 std::chrono::seconds(1));
  }
  // Gives up on a client that takes nothing: resets the connection, so that neither system keeps
  // an answer for it that will never be read, and the client learns at once that it has ended.
  void abandon() {
    if (!socket.is_open()) return;
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }
  void close_socket() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  asio::awaitable<void> run();
  // Write whole, or fail once the client has taken nothing for the write limit (or left).
  template <class Buffers>
  asio::awaitable<bool> write_all(const Buffers& buffers);
  template <class Message>
  asio::awaitable<bool> write_message(Message& message);
  // Waits until the budget has room for an answer of about `size`; meanwhile a client that takes
  // nothing of what it was sent before is reset at the write limit. False once the connection
  // is closing.
  asio::awaitable<bool> wait_for_room(std::size_t size);
  asio::awaitable<bool> write_response(Response& res, bool head, bool keep_alive, unsigned version);
  asio::awaitable<void> stream(Response& res, unsigned version);
  asio::awaitable<void> write_simple(unsigned status, unsigned version);
  asio::awaitable<void> drain();

  // Called on the strand when the server shuts down.
  void shutdown() {
    closing = true;
    auto p = phase.load();
    if (p == Phase::Idle || p == Phase::Head) close_socket();
  }

  // Called on the strand when a newcomer or the budget needs the place.
  void evict(Clock::rep stalled_cutoff) {
    if (phase.load() == Phase::Writing && stalled(stalled_cutoff)) {
      abandon();
    } else if (evictable(stalled_cutoff) || evictable_answering()) {
      close_socket();
    } else {
      evicting = false;  // it moved on meanwhile: it may be chosen another time
    }
  }
  // The same for a newcomer at the stream cap.
  void evict_stream() {
    if (phase.load() == Phase::Streaming) abandon();
  }

  // What the client has taken: what was handed to the system less what still waits in its send
  // queue. The system's buffers accept a client's share whether or not it reads, and a write
  // completes when they do; only this tells whether the client reads.
  void look_at_client() {
    int queued = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return;
    const std::uint64_t now_taken = written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(queued));
    if (queued == 0 || now_taken > taken) {
      taken = now_taken;
      taken_at = now_rep();
    }
    waiting_for_client = queued > 0;
  }
  // How long the client has had bytes waiting and taken none of them, as of the last look.
  std::chrono::milliseconds idle_for() const {
    if (!waiting_for_client.load()) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                 Clock::time_point(Clock::duration(taken_at.load())));
  }
  // How much longer the stream's client may take nothing.
  std::chrono::milliseconds stream_time_left() const {
    return std::max(options.write_timeout - idle_for(), std::chrono::milliseconds(0));
  }
};

// Reads the body of the current request, once, on demand.
struct ConnectionBody : BodySource {
  Connection* conn = nullptr;
  bhttp::request_parser<bhttp::empty_body>* parser = nullptr;
  bool valid = true;
  bool consumed = false;
  bool failed = false;

  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
    if (!valid || consumed) co_return std::unexpected(BodyError{BodyError::Kind::Io, "body no longer available"});
    consumed = true;
    if (parser->is_done()) co_return std::string();
    auto len = parser->content_length();
    if (len && *len > limit) {
      failed = true;
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    const auto& h = parser->get();
    auto expect = h.find(bhttp::field::expect);
    if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await conn->write_all(asio::buffer(kContinue))) {
        failed = true;
        co_return std::unexpected(BodyError{BodyError::Kind::Io, "could not answer 100-continue"});
      }
    }
    bhttp::request_parser<bhttp::string_body> p2{std::move(*parser)};
    p2.body_limit(limit);
    conn->enter(Phase::Body, false);
    // Each pause has its limit, and the whole body one more, so a trickle cannot hold on for ever.
    const auto whole_by = std::chrono::steady_clock::now() + conn->options.body_total_timeout;
    boost::system::error_code ec;
    while (!ec && !p2.is_done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(whole_by - std::chrono::steady_clock::now());
      conn->arm(std::max(std::chrono::milliseconds(0), std::min(conn->options.body_timeout, left)));
      auto [e, n] = co_await bhttp::async_read_some(conn->socket, conn->buffer, p2, kTuple);
      (void)n;
      ec = e;
    }
    conn->disarm();
    conn->enter(Phase::Answering, false);
    if (ec) {
      failed = true;
      if (ec == bhttp::error::body_limit) co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
      co_return std::unexpected(BodyError{BodyError::Kind::Io, conn->expired ? "timed out" : ec.message()});
    }
    co_return std::move(p2.get().body());
  }

  asio::awaitable<void> room_for(std::size_t size) override {
    if (valid) (void)co_await conn->wait_for_room(size);
  }
};

bool is_header_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// A transfer coding list must end in "chunked": with any other last coding the length of the
// body is unknown, and guessing it lets one request hide another.
bool framing_ok(const bhttp::request_parser<bhttp::empty_body>::value_type& h) {
  std::string_view last;
  bool any = false;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = f.value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return !any || beast::iequals(last, "chunked");
}

}  // namespace

void Connection::tick(std::chrono::milliseconds limit, std::uint64_t gen) {
  const auto left = limit - idle_for();
  if (left.count() <= 0) {
    expired = true;
    abandon();
    return;
  }
  deadline.expires_after(std::min(left, look_every()));
  deadline.async_wait([self = shared_from_this(), limit, gen](boost::system::error_code e) {
    if (e || gen != self->armed) return;
    self->look_at_client();
    if (auto srv = self->server.lock(); srv && self->holding.load() > 0) srv->trim(self.get());
    // A write still waiting while the system has sent all it held would wait for a wake-up that
    // has been missed; it tries again at once.
    int unsent = 0;
    if (self->writing && ::ioctl(self->socket.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent == 0) {
      ++self->kicks;
      boost::system::error_code ignore;
      self->socket.cancel(ignore);
    }
    self->tick(limit, gen);
  });
}

template <class Buffers>
asio::awaitable<bool> Connection::write_all(const Buffers& buffers) {
  // A stream stays a stream while it writes: streams have a cap of their own, and one whose
  // client takes nothing goes at the write limit, counted from when it last took something.
  auto before = phase.load();
  enter(before == Phase::Streaming ? Phase::Streaming : Phase::Writing, true);
  watch(options.write_timeout);
  beast::buffers_suffix<Buffers> rest(buffers);
  bool ok = true;
  while (ok && beast::buffer_bytes(rest) > 0) {
    const auto kicks_before = piece_begins();
    auto [ec, n] = co_await socket.async_write_some(rest, kTuple);
    rest.consume(n);
    ok = piece_written(ec, n, kicks_before);
  }
  disarm();
  enter(before, false);
  co_return ok;
}

template <class Message>
asio::awaitable<bool> Connection::write_message(Message& message) {
  auto before = phase.load();
  bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> sr{message};
  enter(Phase::Writing, true);
  watch(options.write_timeout);
  bool ok = true;
  while (ok && !sr.is_done()) {
    const auto kicks_before = piece_begins();
    auto [ec, n] = co_await bhttp::async_write_some(socket, sr, kTuple);
    ok = piece_written(ec, n, kicks_before);
  }
  disarm();
  enter(before, false);
  co_return ok;
}

asio::awaitable<bool> Connection::wait_for_room(std::size_t size) {
  auto srv = server.lock();
  if (!srv || size <= holding.load()) co_return true;
  asio::steady_timer later(socket.get_executor());
  while (!closing && socket.is_open() && !srv->reserve(this, size)) {
    look_at_client();
    if (idle_for() >= options.write_timeout) {
      abandon();
      break;
    }
    later.expires_after(kRoomPoll);
    co_await later.async_wait(kTuple);
  }
  co_return !closing && socket.is_open();
}

asio::awaitable<void> Connection::write_simple(unsigned status, unsigned version) {
  bhttp::response<bhttp::empty_body> r{static_cast<bhttp::status>(status), version};
  r.content_length(0);
  r.keep_alive(false);
  co_await write_message(r);
}

asio::awaitable<bool> Connection::write_response(Response& res, bool head, bool keep_alive, unsigned version) {
  if (head) {
    bhttp::response<bhttp::empty_body> r{static_cast<bhttp::status>(res.status), version};
    for (auto& h : res.headers) r.insert(h.name, h.value);
    if (res.status >= 200 && res.status != 204 && res.status != 304) r.content_length(res.body.size());
    r.keep_alive(keep_alive);
    co_return co_await write_message(r);
  }
  // Written from where it lies (`res` outlives the write): the body is not copied.
  const std::string_view text = res.body;
  bhttp::response<bhttp::span_body<const char>> r{static_cast<bhttp::status>(res.status), version};
  for (auto& h : res.headers) r.insert(h.name, h.value);
  r.body() = {text.data(), text.size()};
  r.prepare_payload();
  r.keep_alive(keep_alive);
  auto srv = server.lock();
  if (srv) srv->hold(this, text.size());
  bool ok = co_await write_message(r);
  last_answer = text.size();
  res.body = std::string();  // written: its memory goes before the budget lets it go
  if (srv) srv->release(this);
  co_return ok;
}

asio::awaitable<void> Connection::stream(Response& res, unsigned version) {
  auto source = res.stream;
  bhttp::response<bhttp::empty_body> r{static_cast<bhttp::status>(res.status), version};
  for (auto& h : res.headers) r.insert(h.name, h.value);
  r.chunked(true);
  r.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> sr{r};
  watch(options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(socket, sr, kTuple);
  written += n;
  disarm();
  if (ec) {
    source->close();
    co_return;
  }
  // A pending read notices a client that left.
  auto self = shared_from_this();
  asio::co_spawn(
      socket.get_executor(),
      [self, source]() -> asio::awaitable<void> {
        char buf[512];
        for (std::uint64_t kicks = self->kicks;;) {
          auto [e, got] = co_await self->socket.async_read_some(asio::buffer(buf), kTuple);
          (void)got;
          if (e == asio::error::operation_aborted && self->kicks != kicks && self->socket.is_open()) {
            kicks = self->kicks;
            continue;
          }
          if (e) break;
        }
        self->client_left = true;
        source->close();
      },
      core::ReportFailure{"event stream"});
  // The stream wakes at least this often to see whether its client takes what it is sent.
  const auto wake_every = std::clamp<std::chrono::milliseconds>(options.write_timeout / 4, std::chrono::milliseconds(1),
                                                                std::chrono::seconds(1));
  look_at_client();
  auto last_write = std::chrono::steady_clock::now();
  bool broken = false;  // the client takes nothing, or a write failed: nothing more is written
  for (;;) {
    auto keep_alive_in = options.keep_alive - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - last_write);
    auto piece = co_await source->next(std::clamp(keep_alive_in, std::chrono::milliseconds(0), wake_every));
    if (!piece) break;
    look_at_client();
    if (stream_time_left().count() == 0) {
      broken = true;
      break;
    }
    static const std::string kKeepAlive = ":\n\n";
    if (piece->empty() && std::chrono::steady_clock::now() - last_write < options.keep_alive) continue;
    const std::string& data = piece->empty() ? kKeepAlive : *piece;
    if (!co_await write_all(bhttp::make_chunk(asio::buffer(data)))) {
      broken = true;
      break;
    }
    last_write = std::chrono::steady_clock::now();
  }
  source->close();
  // After a failed write the system may never report the socket writable again: a last write
  // would wait out the whole limit, holding the stream's place.
  if (!broken && !client_left) (void)co_await write_all(bhttp::make_chunk_last());
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    if (closing) break;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);
    // Waiting for the next request: the idle limit runs until its first byte, the head limit
    // from there.
    enter(Phase::Idle, true);
    const bool sent_early = buffer.size() > 0;  // before the client took the last answer
    if (buffer.size() == 0) {
      arm(options.idle_timeout);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    enter(Phase::Head, true);
    arm(options.head_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
    (void)n;
    disarm();
    enter(Phase::Answering, false);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_simple(431, 11);
        unread_body = true;
      } else if (ec != bhttp::error::end_of_stream && is_header_error(ec) && ec != bhttp::error::partial_message) {
        co_await write_simple(400, 11);
        unread_body = true;
      }
      break;
    }
    const auto& h = parser.get();
    if (!framing_ok(h)) {
      co_await write_simple(400, 11);
      unread_body = true;
      break;
    }
    Request req;
    req.method_text = std::string(h.method_string());
    req.method = parse_method(req.method_text);
    req.target = std::string(h.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    if (req.path.empty()) req.path = "/";
    for (const auto& f : h) req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    unsigned version = h.version();
    bool client_keep_alive = h.keep_alive();
    bool head = req.method == Method::Head;
    safe_request = req.method == Method::Get || head;

    // A client that sends requests before taking the answers may take none of them: the answer to
    // such a GET is built only while the budget has room for one like the connection's last (a
    // first one is guessed small). A client that waits for each answer waits here only for what
    // its route expects (Request::room_for).
    if (safe_request && (sent_early || buffer.size() > 0) &&
        !co_await wait_for_room(std::max(last_answer, kFirstAnswerGuess)))
      break;

    auto body = std::make_shared<ConnectionBody>();
    body->conn = this;
    body->parser = &parser;
    req.body_source = body;
    bool had_body = !parser.is_done();

    Response res;
    try {
      res = co_await app->handle(req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[server] %s %s: %s\n", req.method_text.c_str(), req.path.c_str(), e.what());
      res = Response::empty(500);
    } catch (...) {
      std::fprintf(stderr, "[server] %s %s: an exception of unknown type\n", req.method_text.c_str(), req.path.c_str());
      res = Response::empty(500);
    }

    if (res.stream && !head) {
      auto srv = server.lock();
      if (srv) srv->release(this);
      if (srv && srv->begin_stream()) {
        body->valid = false;
        enter(Phase::Streaming, false);
        co_await stream(res, version);
        srv->end_stream();
        break;
      }
      res.stream->close();
      res = Response::text(503, "Too many event streams");
    }
    // A body the route left unread is read and dropped, so the next request on the connection
    // is found where it starts; one over the limit ends the connection after the answer.
    if (had_body && !body->consumed) (void)co_await body->read(kBodyLimit);
    body->valid = false;
    bool body_done = !had_body || !body->failed;

    bool keep_alive = client_keep_alive && body_done && !closing;
    bool ok = co_await write_response(res, head, keep_alive, version);
    if (auto srv = server.lock(); srv && head) srv->release(this);
    if (ok && !body_done) {
      unread_body = true;
      break;
    }
    if (!ok || !keep_alive) break;
  }
  if (auto srv = server.lock()) srv->release(this);
  disarm();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unread_body) co_await drain();
  socket.close(ec);
}

// Closing with unread request bytes would reset the connection and could destroy the answer
// before the client reads it: read and drop what still comes, for a short while.
asio::awaitable<void> Connection::drain() {
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(2));
  auto self = shared_from_this();
  timer.async_wait([self](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignore;
      self->socket.cancel(ignore);
    }
  });
  std::size_t total = 0;
  char buf[16384];
  while (total < 16u * 1024 * 1024) {
    auto [e, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (e) break;
    total += n;
  }
  timer.cancel();
}

// ---- the accept loop and shutdown -------------------------------------------------------------

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  auto& acceptor = listener->impl->acceptor;
  core::Result<void> outcome;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(core::io()), kTuple);
    if (ec) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        // Out of descriptors or a client that left early: try again shortly.
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      outcome = core::fail(ec.message());
      break;
    }
    set_cloexec(sock.native_handle());
    boost::system::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    limit_unsent(sock.native_handle());
    serve(std::move(sock));
  }
  boost::system::error_code ignore;
  acceptor.close(ignore);
  std::unique_lock lock(mutex);
  accept_done = true;
  result = outcome;
  maybe_finish(lock);
}

Clock::rep Server::Impl::stalled_cutoff() const {
  return (Clock::now() - options.stall_limit).time_since_epoch().count();
}

bool Server::Impl::begin_stream() {
  std::lock_guard lock(mutex);
  if (streams >= options.max_streams) {
    auto since = stalled_cutoff();
    std::shared_ptr<Connection> stuck;
    for (const auto& c : connections) {
      if (c->evicting || c->phase.load() != Phase::Streaming || !c->stalled(since)) continue;
      since = c->taken_at.load();
      stuck = c;
    }
    if (!stuck) return false;
    // Its place is the newcomer's; it gives the count back when it ends, which is soon.
    stuck->evicting = true;
    asio::dispatch(stuck->socket.get_executor(), [stuck] { stuck->evict_stream(); });
  }
  ++streams;
  return true;
}

void Server::Impl::end_stream() {
  std::lock_guard lock(mutex);
  --streams;
}

std::size_t Server::Impl::evict_stalled(Connection* c, std::size_t total) {
  std::size_t freeing = 0;
  // A client that takes something is left alone, however slowly it does.
  const auto cutoff = stalled_cutoff();
  while (total - std::min(total, freeing) > options.write_budget) {
    std::shared_ptr<Connection> oldest;
    auto since = cutoff;
    for (const auto& o : connections) {
      if (o.get() == c || o->evicting || o->phase.load() != Phase::Writing || o->holding.load() == 0 ||
          !o->stalled(since))
        continue;
      since = o->taken_at.load();
      oldest = o;
    }
    if (!oldest) break;
    oldest->evicting = true;
    freeing += oldest->holding.load();
    asio::dispatch(oldest->socket.get_executor(), [oldest, cutoff] { oldest->evict(cutoff); });
  }
  return freeing;
}

bool Server::Impl::reserve(Connection* c, std::size_t size) {
  std::lock_guard lock(mutex);
  // What others hold counts until they have let it go: the memory is in use until then.
  const std::size_t others = held - c->holding.load();
  evict_stalled(c, others + size);
  if (others > 0 && others + size > options.write_budget) return false;
  held = others + size;
  c->holding = size;
  return true;
}

void Server::Impl::hold(Connection* c, std::size_t size) {
  std::lock_guard lock(mutex);
  held = held - c->holding.exchange(size) + size;
  evict_stalled(c, held);
}

void Server::Impl::trim(Connection* c) {
  std::lock_guard lock(mutex);
  if (held > options.write_budget) evict_stalled(c, held);
}

void Server::Impl::release(Connection* c) {
  std::size_t was = 0;
  {
    std::lock_guard lock(mutex);
    was = c->holding.exchange(0);
    held -= was;
  }
  // The memory of a large answer (and of what it was built from) goes back to the system: the
  // allocator would keep it in the arena of each pool thread that built one, and the program
  // would grow far past what the budget holds (with 10 MB answers, 212 MB for 40 MB in use).
  if (was >= kGiveBackFrom) ::malloc_trim(0);
}

bool Server::Impl::make_room() {
  std::shared_ptr<Connection> oldest;
  const auto cutoff = stalled_cutoff();
  auto pick = [&](auto&& may_go) {
    auto since = std::numeric_limits<Clock::rep>::max();
    for (const auto& c : connections) {
      if (c->evicting || !may_go(*c)) continue;
      auto t = c->waiting_for_client_since();
      if (t < since) {
        since = t;
        oldest = c;
      }
    }
  };
  pick([cutoff](const Connection& c) { return c.evictable(cutoff); });
  if (!oldest) pick([](const Connection& c) { return c.evictable_answering(); });
  if (!oldest) return false;
  // It stays counted until its coroutine ends, which is soon; the next newcomer looks elsewhere.
  oldest->evicting = true;
  asio::dispatch(oldest->socket.get_executor(), [oldest, cutoff] { oldest->evict(cutoff); });
  return true;
}

void Server::Impl::serve(tcp::socket sock) {
  auto self = shared_from_this();
  auto conn = std::make_shared<Connection>(std::move(sock));
  conn->server = self;
  conn->app = app;
  conn->options = options;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (connections.size() >= options.max_connections && !make_room()) return;
    connections.insert(conn);
  }
  asio::co_spawn(
      conn->socket.get_executor(),
      [conn, self]() -> asio::awaitable<void> {
        try {
          co_await conn->run();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[server] connection: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[server] connection: an exception of unknown type\n");
        }
        self->connection_ended(conn);
      },
      asio::detached);
}

void Server::Impl::connection_ended(const std::shared_ptr<Connection>& c) {
  std::unique_lock lock(mutex);
  connections.erase(c);
  maybe_finish(lock);
}

void Server::Impl::maybe_finish(std::unique_lock<std::mutex>& lock) {
  if (finished || !accept_done || !connections.empty()) return;
  finished = true;
  auto w = std::move(waiters);
  waiters.clear();
  auto r = result;
  lock.unlock();
  for (auto& f : w) f(r);
}

void Server::Impl::close_listener() {
  auto ex = listener->impl->strand;
  auto do_close = [self = shared_from_this()] {
    boost::system::error_code ec;
    self->listener->impl->acceptor.close(ec);
  };
  if (ex.running_in_this_thread()) {
    do_close();
    return;
  }
  // Close on the acceptor's strand and wait, so the port is free when shutdown() returns.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(ex, [do_close, done] {
    do_close();
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

std::shared_ptr<Server> Server::start(std::shared_ptr<Listener> listener, std::shared_ptr<const App> app,
                                      ServerOptions options) {
  auto s = std::make_shared<Server>();
  s->impl = std::make_shared<Impl>();
  s->impl->listener = std::move(listener);
  s->impl->app = std::move(app);
  s->impl->options = options;
  auto impl = s->impl;
  // Should the loop fail, the server still ends with its last connection.
  asio::co_spawn(impl->listener->impl->acceptor.get_executor(), impl->accept_loop(), [impl](std::exception_ptr e) {
    if (!e) return;
    core::ReportFailure{"accepting connections"}(e);
    boost::system::error_code ignore;
    impl->listener->impl->acceptor.close(ignore);
    std::unique_lock lock(impl->mutex);
    impl->accept_done = true;
    impl->result = core::fail("accepting connections failed");
    impl->maybe_finish(lock);
  });
  return s;
}

Server::~Server() = default;

void Server::shutdown() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) return;
    impl->stopping = true;
    conns.assign(impl->connections.begin(), impl->connections.end());
  }
  impl->close_listener();
  for (auto& c : conns) {
    asio::dispatch(c->socket.get_executor(), [c] { c->shutdown(); });
  }
}

void Server::on_finished(std::function<void(core::Result<void>)> done) {
  std::unique_lock lock(impl->mutex);
  if (impl->finished) {
    auto r = impl->result;
    lock.unlock();
    done(r);
    return;
  }
  impl->waiters.push_back(std::move(done));
}

asio::awaitable<core::Result<void>> Server::finished() {
  auto impl_ = impl;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such lambdas twice.
  auto init = [impl_](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        Server tmp;
        tmp.impl = impl_;
        tmp.on_finished([h](core::Result<void> r) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r]() mutable { std::move (*h)(r); });
        });
      };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(core::Result<void>)>(
      std::move(init), asio::use_awaitable);
}

core::Result<void> Server::wait() {
  auto p = std::make_shared<std::promise<core::Result<void>>>();
  auto f = p->get_future();
  on_finished([p](core::Result<void> r) { p->set_value(r); });
  return f.get();
}

void Server::adopt(int fd) {
  tcp::socket sock(asio::make_strand(core::io()));
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  impl->serve(std::move(sock));
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl->mutex);
  return impl->connections.size();
}

}  // namespace marlevon::net
