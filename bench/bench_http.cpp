// Requests per second of GET /status over keep-alive connections, against a bare Beast "hello"
// server in this same binary (ratio printed), with 0 and 100 open event streams; and the time for
// events to reach 1, 10 and 100 streams, with one stalled client among 10.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/net/http_client.hpp"
#include "core/runtime.hpp"
#include "net/server.hpp"
#include "server/mod.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace marlevon;
using namespace std::chrono_literals;

namespace {

// The reference: a bare Beast keep-alive server answering "hello".
std::uint16_t start_bare_server() {
  static asio::ip::tcp::acceptor acceptor(core::io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      core::io(),
      []() -> asio::awaitable<void> {
        for (;;) {
          auto sock = co_await acceptor.async_accept(asio::make_strand(core::io()), asio::use_awaitable);
          auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
          asio::co_spawn(
              s->get_executor(),
              [s]() -> asio::awaitable<void> {
                boost::beast::flat_buffer buf;
                for (;;) {
                  bhttp::request<bhttp::empty_body> req;
                  auto [ec, n] = co_await bhttp::async_read(*s, buf, req, asio::as_tuple(asio::use_awaitable));
                  if (ec) co_return;
                  bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
                  res.set(bhttp::field::content_type, "text/plain");
                  res.body() = "hello";
                  res.prepare_payload();
                  auto [e2, m] = co_await bhttp::async_write(*s, res, asio::as_tuple(asio::use_awaitable));
                  if (e2) co_return;
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  return acceptor.local_endpoint().port();
}

struct Ours {
  std::shared_ptr<server::AppState> state;
  std::shared_ptr<net::Server> server;
  std::uint16_t port = 0;
};

Ours& ours() {
  static Ours o = [] {
    Ours x;
    server::Project p;
    p.id = "bench";
    p.path = "/tmp";
    p.token = "T";
    auto l = net::Listener::bind("127.0.0.1", 0);
    x.port = (*l)->port();
    x.state = server::make_app_state(p, x.port);
    x.server = net::Server::start(*l, server::make_app(x.state, false));
    return x;
  }();
  return o;
}

// Requests per second over `conns` keep-alive connections for `seconds`.
double rps(std::uint16_t port, const char* target, int conns, std::chrono::milliseconds span) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      test::Connection c(port);
      std::string req = std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
      while (!stop) {
        if (!c.send(req)) return;
        if (!c.read_response(5s)) return;
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / (static_cast<double>(span.count()) / 1000.0);
}

// `count` event streams on our server, each past its "connected" greeting.
std::vector<std::unique_ptr<test::Connection>> open_event_streams(int count) {
  std::vector<std::unique_ptr<test::Connection>> open;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<test::Connection>(ours().port);
    c->send("GET /events?token=T HTTP/1.1\r\nHost: x\r\n\r\n");
    c->read_until("connected", 5s);
    open.push_back(std::move(c));
  }
  return open;
}

void BM_StatusVersusBareBeast(benchmark::State& st) {
  static std::uint16_t bare = start_bare_server();
  int streams = static_cast<int>(st.range(0));
  auto open = open_event_streams(streams);
  for (auto _ : st) {
    double base = rps(bare, "/", 4, 500ms);
    double mine = rps(ours().port, "/status", 4, 500ms);
    st.counters["bare_rps"] = base;
    st.counters["status_rps"] = mine;
    st.counters["ratio"] = base > 0 ? mine / base : 0;
  }
}
BENCHMARK(BM_StatusVersusBareBeast)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EventFanOut(benchmark::State& st) {
  int streams = static_cast<int>(st.range(0));
  bool stalled = st.range(1) != 0;
  auto open = open_event_streams(streams);
  std::string payload(2000, 'x');
  constexpr int kEvents = 10000;
  for (auto _ : st) {
    std::vector<std::thread> readers;
    for (int i = stalled ? 1 : 0; i < streams; ++i) {
      readers.emplace_back([&, i] { open[i]->read_until("\"last\"", 60s); });
    }
    for (int n = 0; n < kEvents; ++n) ours().state->events.broadcast("e", core::Json(payload));
    ours().state->events.broadcast("e", core::Json("last"));
    for (auto& t : readers) t.join();
  }
  st.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EventFanOut)->Args({1, 0})->Args({10, 0})->Args({100, 0})->Args({10, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
