// Requests per second of GET /status over keep-alive connections, against a bare Beast "hello"
// server in this same binary (ratio printed), with 0 and 100 open event streams; and events
// delivered to 1, 10, 99 and 100 streams as counted by each reader, then to 99 reading streams
// beside one stalled client (ratio to the same 99 alone printed); and /status beside 64 and 512
// clients that never read their answers, with the memory they cost us and the kernel.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/net/http_client.hpp"
#include "bench_support.hpp"
#include "core/runtime.hpp"
#include "net/server.hpp"
#include "server/events.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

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
    // The fan-out cases open 100 event streams, past the default cap.
    net::ServerOptions options;
    options.max_streams = 128;
    x.server = net::Server::start(*l, server::make_app(x.state, false, true), options);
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
      std::string req = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
    c->send("GET /events?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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

// One event stream read to its end marker, counting the events that actually arrived. Chunk
// boundaries never cut an event (each is written whole), and a carry of the last bytes finds a
// marker split between two reads.
struct StreamCount {
  std::atomic<long> events{0};
  bool ended = false;
  void read(test::Connection& c, std::chrono::milliseconds timeout) {
    static constexpr std::string_view kEvent = "event: e\n", kEnd = "data: \"last\"";
    std::string window;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended && !c.eof() && std::chrono::steady_clock::now() < deadline) {
      std::string chunk = c.read_some(100ms);
      if (chunk.empty()) continue;
      window += chunk;
      long found = 0;
      for (std::size_t at = 0; (at = window.find(kEvent, at)) != std::string::npos; at += kEvent.size()) ++found;
      ended = window.find(kEnd) != std::string::npos;
      events.fetch_add(found);
      window.erase(0, window.size() - std::min(window.size(), kEnd.size() - 1));
    }
  }
};

struct FanOut {
  double seconds = 0;
  double delivered = 0;  // share of the broadcasts that the reading streams received, on average
};
std::map<std::pair<int, bool>, FanOut> g_fan_out;

// `kEvents` broadcasts to `streams` event streams, of which the first never reads when `stalled`.
// The sender stays within half the hub's ring of the slowest reading stream, so every reader gets
// every event and the rate is one of deliveries; the stalled stream falls behind and skips.
void BM_EventFanOut(benchmark::State& st) {
  int streams = static_cast<int>(st.range(0));
  bool stalled = st.range(1) != 0;
  auto open = open_event_streams(streams);
  std::string payload(2000, 'x');
  constexpr long kEvents = 10000, kWindow = static_cast<long>(server::kHubCapacity / 2);
  const int first = stalled ? 1 : 0;
  for (auto _ : st) {
    std::vector<StreamCount> counts(static_cast<std::size_t>(streams));
    std::vector<std::thread> readers;
    for (int i = first; i < streams; ++i) readers.emplace_back([&, i] { counts[i].read(*open[i], 60s); });
    auto slowest = [&] {
      long m = kEvents;
      for (int i = first; i < streams; ++i) m = std::min(m, counts[i].events.load());
      return m;
    };
    auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < kEvents; ++n) {
      while (n - slowest() >= kWindow) std::this_thread::sleep_for(20us);
      ours().state->events.broadcast("e", core::Json(payload));
    }
    ours().state->events.broadcast("e", core::Json("last"));
    for (auto& t : readers) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double got = 0;
    for (int i = first; i < streams; ++i) got += static_cast<double>(counts[i].events.load() - 1);  // less "last"
    FanOut f{secs, got / kEvents / (streams - first)};
    g_fan_out[{streams, stalled}] = f;
    st.counters["deliveries_per_s"] = got / secs;
    st.counters["events_to_all_per_s"] = kEvents / secs;
    st.counters["delivered_per_reader"] = f.delivered;
  }
}
BENCHMARK(BM_EventFanOut)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({99, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Pages of kernel memory that TCP holds now, the whole machine's ("TCP: ... mem N").
long kernel_tcp_pages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("TCP:")) continue;
    auto at = line.find(" mem ");
    return at == std::string::npos ? 0 : std::stol(line.substr(at + 5));
  }
  return 0;
}

// Clients that ask for about 1 MB of annotations eight times over, pipelined, and never read;
// meanwhile a fresh connection asks for /status every 250 ms. Counted: probes answered within 1 s
// (of all), the slowest probe, how far resident memory grew above where it started, and how far
// the kernel's TCP memory did (what the system holds of answers that are never taken).
void BM_NonReadingClients(benchmark::State& st) {
  static test::TempHome home;  // the store of project "bench" lives there
  static bool seeded = [] {
    for (int i = 0; i < 200; ++i) {
      auto a = bench::sample_annotation("big-" + std::to_string(i), server::Status::Completed, "Completed");
      a.feedback = std::string(3000, 'f');
      (void)server::store::insert_annotation(a);
    }
    return true;
  }();
  (void)seeded;
  const int clients = static_cast<int>(st.range(0));
  auto probe = test::request(ours().port, "GET", "/annotations?token=T&limit=200");
  const double answer_mb = probe ? static_cast<double>(probe->body.size()) / (1 << 20) : 0;
  for (auto _ : st) {
    const long rss_before = bench::status_kib("VmRSS");
    long rss_most = rss_before;
    const long tcp_before = kernel_tcp_pages();
    long tcp_most = tcp_before;
    std::vector<std::unique_ptr<test::Connection>> stuck;
    std::string pipelined;
    for (int i = 0; i < 8; ++i) pipelined += "GET /annotations?token=T&limit=200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
      auto c = std::make_unique<test::Connection>(ours().port);
      if (c->ok() && c->send(pipelined)) stuck.push_back(std::move(c));
    }
    int probes = 0, in_time = 0;
    double slowest_ms = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto t0 = std::chrono::steady_clock::now();
      test::Connection c(ours().port);
      bool ok = c.ok() && c.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && c.read_response(5s);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++probes;
      if (ok && ms <= 1000) ++in_time;
      slowest_ms = std::max(slowest_ms, ok ? ms : 5000.0);
      rss_most = std::max(rss_most, bench::status_kib("VmRSS"));
      tcp_most = std::max(tcp_most, kernel_tcp_pages());
      std::this_thread::sleep_for(250ms);
    }
    st.counters["clients_connected"] = static_cast<double>(stuck.size());
    st.counters["answer_MB"] = answer_mb;
    st.counters["probes"] = probes;
    st.counters["probes_within_1s"] = in_time;
    st.counters["slowest_probe_ms"] = slowest_ms;
    st.counters["rss_growth_MB"] = static_cast<double>(rss_most - rss_before) / 1024.0;
    st.counters["kernel_tcp_growth_MB"] = static_cast<double>(tcp_most - tcp_before) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
    stuck.clear();
    // Let the server see them go before the next size.
    for (auto t = std::chrono::steady_clock::now() + 30s;
         ours().server->open_connections() > 0 && std::chrono::steady_clock::now() < t;)
      std::this_thread::sleep_for(50ms);
  }
}
BENCHMARK(BM_NonReadingClients)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto a = g_fan_out.find({99, false}), b = g_fan_out.find({100, true});
  if (a != g_fan_out.end() && b != g_fan_out.end()) {
    std::printf("fan-out to 99 reading streams: %.0f ms alone, %.0f ms beside one stalled stream, ratio %.2f\n",
                a->second.seconds * 1e3, b->second.seconds * 1e3, b->second.seconds / a->second.seconds);
    std::printf("share of events delivered per reading stream: %.3f alone, %.3f beside the stalled one\n",
                a->second.delivered, b->second.delivered);
  }
  return 0;
}
