#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/resource.h>

#include <mutex>
#include <thread>

#include "net/body.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace marlevon::net {
namespace {

using namespace std::chrono_literals;
using test::Connection;

constexpr std::size_t kLarge = 1u << 20;

// An event source fed by the test: pieces pushed from the test thread.
class TestSource : public EventSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (closed) co_return std::nullopt;
        if (!pieces.empty()) {
          std::string p = std::move(pieces.front());
          pieces.erase(pieces.begin());
          co_return p;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return std::string();
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
  void close() override {
    std::lock_guard lock(mutex);
    closed = true;
  }
  void push(std::string p) {
    std::lock_guard lock(mutex);
    pieces.push_back(std::move(p));
  }
  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  // True once the stream has taken every piece pushed (at most `limit` from now).
  bool taken_within(std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex);
        if (pieces.empty()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> pieces;
  bool closed = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = std::make_shared<App>();
    app->router.get("/hello", sync([](Request&) { return Response::text(200, "hello"); }));
    app->router.post("/echo", [](Request& req) -> boost::asio::awaitable<Response> {
      auto text = co_await read_json_text(req);
      if (!text) co_return std::move(text.error());
      co_return Response::text(200, *text);
    });
    app->router.post("/ignore", sync([](Request&) { return Response::text(401, "no"); }));
    app->router.post("/count", sync([this](Request&) {
      ++counted;
      return Response::text(200, "counted");
    }));
    app->router.get("/events", sync([this](Request&) { return Response::event_stream(source); }));
    // A second stream with its own source: pieces of one source go to one reader only.
    app->router.get("/events2", sync([this](Request&) { return Response::event_stream(source2); }));
    // Streams of their own, for tests that open many.
    app->router.get("/own-events", sync([](Request&) { return Response::event_stream(std::make_shared<TestSource>()); }));
    // An answer far larger than what the kernel buffers for a client that does not read.
    app->router.get("/big", sync([](Request&) { return Response::text(200, std::string(32u << 20, 'x')); }));
    app->router.get("/large", sync([](Request&) { return Response::text(200, std::string(kLarge, 'l')); }));
    // Routes that fail with an exception, of the standard kind and of another.
    app->router.get("/throw-std", sync([](Request&) -> Response { throw std::runtime_error("broken route"); }));
    app->router.get("/throw-other", sync([](Request&) -> Response { throw 7; }));
    app->router.get("/slow", [](Request&) -> boost::asio::awaitable<Response> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 300ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return Response::text(200, "slow");
    });
    this->app = app;
    ServerOptions opts;
    opts.keep_alive = 200ms;
    start(opts);
  }
  // (Re)starts the server with other options.
  void start(ServerOptions opts) {
    stop();
    source = std::make_shared<TestSource>();
    source2 = std::make_shared<TestSource>();
    auto l = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().message;
    port = (*l)->port();
    server = Server::start(*l, app, opts);
  }
  void stop() {
    if (server) {
      server->shutdown();
      source->close();
      source2->close();
      server->wait();
      server.reset();
    }
  }
  void TearDown() override { stop(); }
  // Limits short enough for a test to see them pass.
  static ServerOptions short_limits() {
    ServerOptions o;
    o.keep_alive = 200ms;
    o.head_timeout = 1s;
    o.body_timeout = 1s;
    o.idle_timeout = 1s;
    return o;
  }
  std::shared_ptr<App> app;
  std::atomic<int> counted{0};
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  std::shared_ptr<TestSource> source2 = std::make_shared<TestSource>();
  std::shared_ptr<Server> server;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, KeepAliveConnectionServesSeveralRequestsAndHead) {
  Connection c(port);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = c.read_response(10s, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header_or("content-length"), "5");
  // Nothing but the next answer follows the HEAD answer.
  ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto n = c.read_response();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->body, "");
}

TEST_F(ServerTest, BodyLimitIsExact) {
  std::string ok(kBodyLimit, ' ');
  ok[0] = '1';
  auto r1 = test::request(port, "POST", "/echo", {"Content-Type: application/json"}, ok);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body.size(), kBodyLimit);
  std::string big(kBodyLimit + 1, ' ');
  auto r2 = test::request(port, "POST", "/echo", {"Content-Type: application/json"}, big);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 413);
  EXPECT_EQ(r2->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  Connection c(port);
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  std::string chunk(1 << 20, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 3; ++i) {
    if (!c.send(std::string(size) + chunk + "\r\n")) break;
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Connection c(port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  auto interim = c.read_response(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("true"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "true");
}

TEST_F(ServerTest, UnreadBodyIsDroppedAndThePipelinedRequestAnswered) {
  struct Case {
    const char* name;
    std::string first;
  };
  std::string chunk(1000, 'x');
  const Case cases[] = {
      {"length", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"chunked", "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + chunk + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Connection conn(port);
    ASSERT_TRUE(conn.send(c.first + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 401) << c.name;
    EXPECT_EQ(r->header_or("connection"), "<none>") << c.name;
    auto next = conn.read_response();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->status, 200) << c.name;
    EXPECT_EQ(next->body, "hello") << c.name;
  }
}

TEST_F(ServerTest, UnreadBodyOverTheLimitIsAnsweredThenClosed) {
  Connection c(port);
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
                     "\r\n\r\n0123456789"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header_or("connection"), "close");
  EXPECT_TRUE(c.closed_within(10s));
}

// A transfer coding whose last step is not "chunked" leaves the body's end unknown: 400, and
// nothing after it on the connection runs. The refusals of conflicting lengths hold as well.
TEST_F(ServerTest, AmbiguousFramingIs400AndNothingBehindItRuns) {
  const std::string behind = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const char* heads[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: -1\r\n",
      "Content-Length: 99999999999999999999999\r\n",
  };
  for (const char* h : heads) {
    Connection c(port);
    ASSERT_TRUE(c.send(std::string("POST /count HTTP/1.1\r\nHost: x\r\n") + h + "\r\n" + behind));
    auto r = c.read_response();
    ASSERT_TRUE(r) << h;
    EXPECT_EQ(r->status, 400) << h;
    EXPECT_TRUE(c.closed_within(10s)) << h;
  }
  // A bad chunk size ends the body read of a route that reads it, and the connection with it.
  Connection c(port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + behind));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closed_within(10s));
  EXPECT_EQ(counted.load(), 0);
  // The same route with a plain chunked body runs.
  auto ok = test::request(port, "POST", "/count", {}, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(counted.load(), 1);
}

// Lifts this process's descriptor limit for tests that hold thousands of connections; false when
// the hard limit does not allow `needed`.
bool descriptors_for(rlim_t needed) {
  raise_descriptor_limit();
  rlimit lim{};
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= needed;
}

TEST_F(ServerTest, TricklingClientsDoNotShutOutAWellBehavedOne) {
  if (!descriptors_for(4500)) GTEST_SKIP() << "needs 4500 open descriptors";
  // Long limits: only the connection cap can make room here.
  ServerOptions opts;
  opts.head_timeout = 120s;
  start(opts);
  std::vector<std::unique_ptr<Connection>> trickling;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_unique<Connection>(port);
    if (c->ok() && c->send("GET /hello HTTP/1.1\r\nHo")) trickling.push_back(std::move(c));
  }
  EXPECT_GT(trickling.size(), 1900u);
  for (auto& c : trickling) c->send("s");
  auto r = test::request(port, "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(server->open_connections(), opts.max_connections + 8);
  // The oldest made room: the first trickler is gone, the last one still held.
  EXPECT_TRUE(trickling.front()->closed_within(10s));
  EXPECT_FALSE(trickling.back()->closed_within(100ms));
}

TEST_F(ServerTest, TimeLimitsCloseSlowHeadsCutBodiesAndIdleConnections) {
  auto opts = short_limits();
  opts.max_connections = 4096;
  start(opts);
  // Heads that trickle in, one byte at a time, are closed once the head limit passes.
  std::vector<std::unique_ptr<Connection>> trickling;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Connection>(port);
    ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHo"));
    trickling.push_back(std::move(c));
  }
  std::size_t closed = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       closed < trickling.size() && std::chrono::steady_clock::now() < deadline;) {
    closed = 0;
    for (auto& c : trickling) {
      c->send("s");
      c->read_some(0ms);
      if (c->eof()) ++closed;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(closed, trickling.size());

  // A body cut short is answered once it stops arriving.
  Connection cut(port);
  ASSERT_TRUE(cut.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: 1000\r\n\r\n{\"tok"));
  auto r = cut.read_response(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to buffer the request body: timed out");
  EXPECT_TRUE(cut.closed_within(30s));

  // A kept-alive connection with nothing more to ask is closed after the idle limit; one that
  // never sent anything too.
  Connection kept(port);
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.read_response());
  EXPECT_TRUE(kept.closed_within(30s));
  Connection silent(port);
  EXPECT_TRUE(silent.closed_within(30s));
}

TEST_F(ServerTest, EventStreamsOutliveTheLimitsAndAreNeverEvicted) {
  auto opts = short_limits();
  opts.max_connections = 2;
  start(opts);
  Connection stream(port);
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.read_until("\r\n\r\n", 10s));
  Connection idle(port);
  ASSERT_TRUE(idle.ok());
  // The cap is reached: the newcomer takes the idle connection's place, never the stream's.
  auto r = test::request(port, "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle.closed_within(10s));
  // Past every limit the stream still carries events.
  std::this_thread::sleep_for(2500ms);
  source->push("event: late\ndata: 1\n\n");
  EXPECT_TRUE(stream.read_until("event: late", 10s));
  // With only streams left to close, a newcomer gets no place.
  Connection stream2(port);
  ASSERT_TRUE(stream2.send("GET /events2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream2.read_until("\r\n\r\n", 10s));
  Connection refused(port);
  EXPECT_TRUE(refused.closed_within(10s));
  source->push("event: still\ndata: 2\n\n");
  EXPECT_TRUE(stream.read_until("event: still", 10s));
}

// Waits until the server holds at most `n` connections.
bool connections_drop_to(Server& server, std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.open_connections() > n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads the answer to a request sent on `c` at about `rate` bytes a second, 16 KB at a time, as a
// slow client would: the bytes of its body that arrived before the connection ended (all of them
// when it was served whole) or `limit` passed.
std::size_t read_at(Connection& c, std::size_t rate, std::chrono::milliseconds limit) {
  auto head = c.read_until("\r\n\r\n", limit);
  if (!head) return 0;
  auto at = head->find("Content-Length: ");
  if (at == std::string::npos) return 0;
  const std::size_t length = std::stoul(head->substr(at + 16));
  std::size_t got = c.pending().size();
  c.pending().clear();
  const auto start = std::chrono::steady_clock::now();
  while (got < length && std::chrono::steady_clock::now() < start + limit) {
    auto piece = c.read_some(1s, 16 * 1024);
    if (piece.empty() && c.eof()) break;
    got += piece.size();
    std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1'000'000 / rate));
  }
  return got;
}

// Clients that keep taking their answers are never closed, however slowly their system reports
// it and whatever other clients ask meanwhile, though each answer alone is past the write budget.
TEST_F(ServerTest, ClientsThatKeepReadingAreServedWhole) {
  ServerOptions opts;
  opts.write_budget = 64 * 1024;
  start(opts);
  struct Case {
    const char* name;
    int readers;
    std::size_t rate;
    bool others_ask;
  };
  const Case cases[] = {
      {"one reader at 100 KB/s while another client asks", 1, 100'000, true},
      {"two readers of one answer at 1 MB/s", 2, 1'000'000, false},
  };
  for (const Case& c : cases) {
    std::atomic<bool> read{false};
    std::thread other([&] {
      while (c.others_ask && !read) {
        EXPECT_TRUE(test::request(port, "GET", "/hello")) << c.name;
        std::this_thread::sleep_for(100ms);
      }
    });
    std::vector<std::size_t> got(c.readers);
    std::vector<std::thread> readers;
    for (int i = 0; i < c.readers; ++i) {
      readers.emplace_back([&, i] {
        Connection conn(port);
        if (conn.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n")) got[i] = read_at(conn, c.rate, 60s);
      });
    }
    for (auto& r : readers) r.join();
    read = true;
    other.join();
    for (std::size_t bytes : got) EXPECT_EQ(bytes, kLarge) << c.name;
  }
}

// Clients that pipeline requests for answers far larger than their receive buffers and never
// read: the server ends every connection (none is left with nothing under way), and a client that
// reads after all finds the end of its connection, or its answers whole, at once.
TEST_F(ServerTest, PipeliningClientsThatDoNotReadAllEnd) {
  auto opts = short_limits();
  opts.write_timeout = 2s;
  opts.stall_limit = 200ms;
  opts.write_budget = 4 * kLarge;
  start(opts);
  std::string pipelined;
  for (int i = 0; i < 8; ++i) pipelined += "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<Connection>(port, "127.0.0.1", 4096);
    ASSERT_TRUE(c->ok() && c->send(pipelined));
    clients.push_back(std::move(c));
  }
  EXPECT_TRUE(connections_drop_to(*server, 0, 60s)) << server->open_connections() << " open";
  for (auto& c : clients) {
    std::size_t got = 0;
    while (!c->eof() && got < 8 * kLarge) {
      auto piece = c->read_some(5s);
      if (piece.empty() && !c->eof()) break;  // nothing for 5 s, and no end either
      got += piece.size();
    }
    EXPECT_TRUE(c->eof() || got >= 8 * kLarge) << "got " << got << " bytes and then nothing";
  }
}

// A client that asks and never reads: its answer cannot be written. It is closed once the write
// makes no progress for the write limit, and before that it makes room for a newcomer at the cap.
TEST_F(ServerTest, ClientsThatDoNotReadAreClosedAndEvictable) {
  auto opts = short_limits();
  opts.write_timeout = 1s;
  start(opts);
  {
    Connection stuck(port);
    std::string pipelined;
    for (int i = 0; i < 8; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(stuck.send(pipelined));
    EXPECT_TRUE(connections_drop_to(*server, 0, 20s)) << server->open_connections() << " open";
    // A stream whose client does not read goes the same way.
    Connection stream(port);
    ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(stream.read_until("\r\n\r\n", 10s));
    for (int i = 0; i < 64; ++i) source->push("data: " + std::string(1u << 20, 'e') + "\n\n");
    EXPECT_TRUE(connections_drop_to(*server, 0, 20s)) << server->open_connections() << " open";
  }

  // A long write limit: only the cap can free the place here, once the client has stalled.
  opts = ServerOptions{};
  opts.max_connections = 1;
  opts.stall_limit = 100ms;
  start(opts);
  Connection stuck(port);
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer is under way once the first bytes arrive; the rest stays unread.
  ASSERT_TRUE(stuck.read_until("\r\n\r\n", 10s));
  std::optional<test::HttpResponse> r;
  for (auto until = std::chrono::steady_clock::now() + 10s; !r && std::chrono::steady_clock::now() < until;)
    r = test::request(port, "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Answers held for clients share a budget: past it, the answer of a client that has stalled
// makes way for one that waits for room, and a client that reads is left alone.
TEST_F(ServerTest, StalledAnswersPastTheWriteBudgetAreClosed) {
  ServerOptions opts;
  opts.write_budget = 1u << 20;
  opts.stall_limit = 200ms;
  start(opts);
  Connection first(port);
  ASSERT_TRUE(first.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(first.read_until("\r\n\r\n", 10s));
  // The second client pipelines: its second answer waits for room, which the first one's makes.
  Connection second(port);
  ASSERT_TRUE(second.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto whole = second.read_response(30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 32u << 20);
  }
  EXPECT_TRUE(first.closed_within(10s));
}

// A body that trickles in, each pause within the pause limit, is cut at the limit for the whole.
TEST_F(ServerTest, ABodyThatTricklesInIsCutAtItsTotalLimit) {
  auto opts = short_limits();
  opts.body_timeout = 2s;
  opts.body_total_timeout = 3s;
  start(opts);
  Connection c(port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n\""));
  // One byte every 400 ms: 15 s of that is not yet the whole body.
  std::optional<test::HttpResponse> r;
  for (auto until = std::chrono::steady_clock::now() + 15s; !r && std::chrono::steady_clock::now() < until;) {
    if (!c.send("a")) break;
    r = c.read_response(400ms);
  }
  if (!r) r = c.read_response(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to buffer the request body: timed out");
}

// Event streams have their own cap below the connection cap: a stream over it is told so, and
// ordinary requests still find a place when many streams are asked for.
TEST_F(ServerTest, EventStreamsHaveACapOfTheirOwn) {
  auto opts = short_limits();
  opts.max_connections = 4;
  opts.max_streams = 2;
  start(opts);
  std::vector<std::unique_ptr<Connection>> streams;
  int answered = 0, refused = 0;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<Connection>(port);
    ASSERT_TRUE(c->send("GET /own-events HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c->read_until("\r\n\r\n", 10s);
    if (head && head->starts_with("HTTP/1.1 200")) ++answered;
    if (head && head->starts_with("HTTP/1.1 503")) {
      ++refused;
      EXPECT_TRUE(c->read_until("Too many event streams", 10s));
    }
    streams.push_back(std::move(c));
  }
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(refused, 4);
  for (int i = 0; i < 3; ++i) {
    auto r = test::request(port, "GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // A stream that ends frees its place.
  streams.front()->close();
  std::optional<std::string> head;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    Connection c(port);
    ASSERT_TRUE(c.send("GET /own-events HTTP/1.1\r\nHost: x\r\n\r\n"));
    head = c.read_until("\r\n\r\n", 10s);
    if (head && head->starts_with("HTTP/1.1 200")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
}

// Asks for a stream on `path` until it is answered 200 (at most `limit`); answers the connection.
std::unique_ptr<Connection> stream_admitted(std::uint16_t port, const char* path, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    auto c = std::make_unique<Connection>(port);
    if (!c->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return nullptr;
    auto head = c->read_until("\r\n\r\n", 10s);
    if (head && head->starts_with("HTTP/1.1 200")) return c;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// A stream client that stops reading with part of an event still on its way: the system takes
// a keep-alive now and then, but the client takes nothing.
std::unique_ptr<Connection> stuck_stream(std::uint16_t port, const char* path, TestSource& source) {
  auto c = std::make_unique<Connection>(port, "127.0.0.1", 4096);
  if (!c->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return nullptr;
  source.push("data: " + std::string(12 * 1024, 'e') + "\n\n");
  if (!source.taken_within(10s)) return nullptr;
  return c;
}

// Keeps `reader` reading (it takes every keep-alive) until the server holds `n` connections.
bool read_while_connections_drop_to(Connection& reader, Server& server, std::size_t n, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (server.open_connections() <= n) return true;
    (void)reader.read_some(50ms);
    reader.pending().clear();
  }
  return server.open_connections() <= n;
}

TEST_F(ServerTest, AStreamWhoseClientTakesNothingIsClosedAtTheWriteLimit) {
  auto opts = short_limits();
  opts.write_timeout = 1s;
  start(opts);
  auto reader = stream_admitted(port, "/events2", 10s);
  ASSERT_TRUE(reader);
  auto stuck = stuck_stream(port, "/events", *source);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(read_while_connections_drop_to(*reader, *server, 1, 20s)) << server->open_connections() << " open";
  // The client that reads keeps its stream.
  source2->push("event: still\ndata: 1\n\n");
  EXPECT_TRUE(reader->read_until("event: still", 10s));
}

// At the stream cap a newcomer takes the place of the stream that has taken nothing the longest;
// streams whose clients read (or have nothing waiting) keep theirs.
TEST_F(ServerTest, AtTheStreamCapANewcomerTakesTheStuckStreamsPlace) {
  auto opts = short_limits();
  opts.max_streams = 2;
  start(opts);  // the write limit is long: only the cap can free the place
  auto reader = stream_admitted(port, "/events2", 10s);
  ASSERT_TRUE(reader);
  auto stuck = stuck_stream(port, "/events", *source);
  ASSERT_TRUE(stuck);
  auto newcomer = stream_admitted(port, "/own-events", 20s);
  EXPECT_TRUE(newcomer) << "refused while a stream took nothing";
  EXPECT_TRUE(read_while_connections_drop_to(*reader, *server, 2, 10s)) << server->open_connections() << " open";
  // Nobody is stuck now: the next one is refused.
  Connection refused(port);
  ASSERT_TRUE(refused.send("GET /own-events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = refused.read_until("\r\n\r\n", 10s);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 503")) << *head;
  source2->push("event: still\ndata: 1\n\n");
  EXPECT_TRUE(reader->read_until("event: still", 10s));
}

// A client that leaves while its stream waits to write frees the place at once, not at the write
// limit.
TEST_F(ServerTest, AClientThatLeavesAStuckStreamFreesItsPlace) {
  ServerOptions opts;
  opts.keep_alive = 200ms;
  opts.max_streams = 1;
  start(opts);
  {
    Connection stuck(port);
    ASSERT_TRUE(stuck.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(stuck.read_until("\r\n\r\n", 10s));
    for (int i = 0; i < 16; ++i) source->push("data: " + std::string(1u << 20, 'e') + "\n\n");
    std::this_thread::sleep_for(300ms);  // the stream now waits for room to write
  }
  EXPECT_TRUE(stream_admitted(port, "/events2", 10s)) << "the place stayed taken";
}

TEST_F(ServerTest, AnExceptionOfAnyKindEndsOnlyItsOwnConnection) {
  testing::internal::CaptureStderr();
  for (const char* target : {"/throw-std", "/throw-other"}) {
    auto r = test::request(port, "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[server] GET /throw-std: broken route"), std::string::npos) << err;
  EXPECT_NE(err.find("[server] GET /throw-other: "), std::string::npos) << err;
  auto r = test::request(port, "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Every connection has ended, so the server's shutdown can finish.
  bool ended = connections_drop_to(*server, 0, 10s);
  EXPECT_TRUE(ended) << server->open_connections() << " open";
  if (!ended) server.reset();  // its shutdown would never finish
}

TEST_F(ServerTest, OversizedHeadIs431AndMalformedIs400) {
  {
    Connection c(port);
    std::string big = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    c.send(big);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closed_within(5s));
  }
  {
    Connection c(port);
    std::string fine = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
    c.send(fine);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n",
                          "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}) {
    Connection c(port);
    c.send(bad);
    auto r = c.read_response();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(c.closed_within(5s)) << bad;
  }
}

TEST_F(ServerTest, EventStreamIsChunkedWithKeepAliveAndNoticesAClientThatLeft) {
  Connection c(port);
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_until("\r\n\r\n", 5s);
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos) << *head;
  source->push("event: a\ndata: 1\n\n");
  ASSERT_TRUE(c.read_until("event: a\ndata: 1\n\n", 5s));
  // Nothing published: the keep-alive comment comes after the (shortened) interval.
  ASSERT_TRUE(c.read_until(":\n\n", 5s));
  c.close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!source->is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(source->is_closed());
}

TEST_F(ServerTest, GracefulShutdownFinishesAnswersAndStreamsThenEnds) {
  Connection idle(port);
  ASSERT_TRUE(idle.ok());
  Connection stream(port);
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.read_until("\r\n\r\n", 5s));
  Connection slow(port);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);

  server->shutdown();
  // The listener is closed at once: the port can be bound again.
  auto again = Listener::bind("127.0.0.1", port);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message);
  EXPECT_TRUE(idle.closed_within(5s));
  auto r = slow.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->header_or("connection"), "close");

  // The open stream still carries events.
  source->push("event: late\ndata: 2\n\n");
  EXPECT_TRUE(stream.read_until("event: late", 5s));
  std::atomic<bool> ended{false};
  server->on_finished([&](core::Result<void>) { ended = true; });
  EXPECT_FALSE(ended.load());
  stream.close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(server->wait().has_value());
}

TEST(Listener, PortInUseFailsWithTheSystemText) {
  auto a = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(a);
  auto b = Listener::bind("127.0.0.1", (*a)->port());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "Address already in use");
}

}  // namespace
}  // namespace marlevon::net
