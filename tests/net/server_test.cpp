#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "net/body.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace marlevon::net {
namespace {

using namespace std::chrono_literals;
using test::Connection;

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
    app->router.get("/events", sync([this](Request&) { return Response::event_stream(source); }));
    app->router.get("/slow", [](Request&) -> boost::asio::awaitable<Response> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 300ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return Response::text(200, "slow");
    });
    auto l = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().message;
    port = (*l)->port();
    ServerOptions opts;
    opts.keep_alive = 200ms;
    server = Server::start(*l, app, opts);
  }
  void TearDown() override {
    if (server) {
      server->shutdown();
      source->close();
      server->wait();
    }
  }
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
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

TEST_F(ServerTest, EarlyAnswerWithUnreadBodyClosesTheConnection) {
  Connection c(port);
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header_or("connection"), "close");
  EXPECT_TRUE(c.closed_within(5s));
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
