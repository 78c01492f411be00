// Cost of the MCP tools on a real project server, relative to GET /status on the same server:
// list_annotations over a growing store (each annotation with 50 activity entries) and
// get_element_context with a 2 MiB screenshot (in a small and a large store, since every call
// reads the store anew). Prints requests per second and the ratios.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

using marlevon::core::Json;
namespace server = marlevon::server;
namespace test = marlevon::test;

namespace {

// One keep-alive connection; answers are read by their content length.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { open(); }
  ~Client() { ::close(fd_); }

  // The status of one request, its body in `body`.
  int request(const std::string& method, const std::string& target, const std::string& token,
              const std::string& payload, std::string& body) {
    // Builds the whole request as one string. An empty token or payload leaves out its header
    // fields, which is how the GET requests go out without a content type or length.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!payload.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    req += "\r\n" + payload;
    // Any transport failure returns 0, which no HTTP answer uses, and leaves the caller's body as
    // it was.
    if (!send_all(req)) return 0;
    std::size_t end;
    // One receive may bring part of the head or the head with some of the body, so reading goes on
    // until the blank line is in the buffer.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    // Drops the head and the four bytes of the blank line; body bytes that came along stay at the
    // front of the buffer.
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the three
    // digits start at index 9.
    int status = std::stoi(head.substr(9, 3));
    auto length_field = test::header_value(test::header_fields(head), "content-length");
    // An answer without the field is taken to have an empty body.
    std::size_t length = length_field ? std::stoul(*length_field) : 0;
    while (buf_.size() < length)
      if (!fill()) return 0;
    body = buf_.substr(0, length);
    // Removes exactly this body, so that the next request on the connection starts parsing at its
    // own status line.
    buf_.erase(0, length);
    return status;
  }

 private:
  void open() { fd_ = test::connect_loopback(port_, 10); }
  bool send_all(std::string_view data) { return test::send_all(fd_, data); }
  // Blocks for one receive and appends up to 64 KiB. False means that the peer closed or the
  // receive failed.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

std::uint16_t free_port() { return test::free_loopback_port(); }

// A running server with a store of `count` annotations, started once per store size.
struct Fixture {
  // The temporary home comes first, so it is in place before the server starts and is removed only
  // after the destructor body has stopped the server.
  test::TempHome home;
  test::TempDir dir;
  server::Project project;
  std::uint16_t port = 0;
  std::string token;

  // Starts the server first, because the file paths below need the project id it returns, then
  // writes the store directly in one go instead of inserting each annotation.
  explicit Fixture(int count) {
    server::StartOptions opts;
    opts.dir = dir.str();
    opts.port = free_port();
    auto p = server::start_server(opts);
    if (!p) {
      std::fprintf(stderr, "server did not start: %s\n", p.error().message.c_str());
      std::abort();
    }
    project = *p;
    port = opts.port;
    token = project.token.value_or("");
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      char stamp[32];
      // Spreads the index over the time of day, one second per annotation: i = 999 gives 00:16:39.
      // The stamps stay distinct and valid below 86,400 annotations.
      std::snprintf(stamp, sizeof stamp, "2025-03-01T%02d:%02d:%02d.000Z", i / 3600, (i / 60) % 60, i % 60);
      Json a = Json::object();
      a["id"] = "a" + std::to_string(i);
      a["projectId"] = project.id;
      a["feedback"] = "Make the heading on the pricing page larger and bolder, number " + std::to_string(i);
      a["selector"] = "main > section:nth-child(2) h2";
      a["url"] = "http://localhost:5173/pricing";
      a["status"] = "completed";
      a["stage"] = "Completed";
      Json activity = Json::array();
      for (int k = 0; k < 50; ++k)
        activity.push_back(Json{{"ts", stamp}, {"text", "Edited src/pages/Pricing.vue: line " + std::to_string(k)}});
      a["activity"] = activity;
      a["createdAt"] = stamp;
      a["updatedAt"] = stamp;
      list.push_back(a);
    }
    test::write_file(server::store::annotations_file(project.id), marlevon::core::dump_pretty(list));
    auto shots = server::store::screenshots_dir(project.id);
    std::string png(2 * 1024 * 1024, '\0');
    // Fills the image with varied but repeatable bytes: i = 1 gives 324027 after the shift, whose
    // low eight bits are 187.
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The file name matches annotation a0, the one the element context case asks for.
    if (shots) test::write_file(*shots / "a0.png", png);
  }
  ~Fixture() {
    (void)server::stop_server(project.id);
    // Waits for the server to end, for up to 10 s, before the members are destroyed and its
    // directories go away.
    server::wait_until_ended(project.id, std::chrono::seconds(10));
  }
};

// One server (and one HOME) at a time; dropped before the program ends.
std::map<int, std::unique_ptr<Fixture>> g_fixtures;

// The library may call a benchmark several times while it settles the iteration count, and those
// calls share one server. A different count replaces it, which invalidates references returned
// earlier.
Fixture& fixture(int count) {
  if (!g_fixtures.contains(count)) {
    // The old server must be stopped before the new one is built, since both would depend on the
    // same HOME variable.
    g_fixtures.clear();
    g_fixtures[count] = std::make_unique<Fixture>(count);
  }
  return *g_fixtures[count];
}

void run(benchmark::State& state, const std::string& method, const std::string& target, const std::string& payload,
         int count) {
  // Server start, seeding and connecting happen before the loop, so they stay out of the time per
  // request.
  Fixture& f = fixture(count);
  Client client(f.port);
  std::string body;
  std::size_t bytes = 0;
  for (auto _ : state) {
    int status = client.request(method, target, f.token, payload, body);
    if (status != 200) {
      // Status 0 lands here too, and the text then shows the body of the previous answer, if there
      // was one. The message is cut to 200 characters to keep a large answer off the console.
      state.SkipWithError(("status " + std::to_string(status) + ": " + body.substr(0, 200)).c_str());
      break;
    }
    bytes += body.size();
  }
  // kIsRate divides the iteration count by the elapsed time, which is wall time for these cases.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Status(benchmark::State& state) { run(state, "GET", "/status", "", static_cast<int>(state.range(0))); }

void BM_ListAnnotations(benchmark::State& state) {
  run(state, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_annotations"}})",
      static_cast<int>(state.range(0)));
}

void BM_ElementContext2MiB(benchmark::State& state) {
  run(state, "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_element_context","arguments":{"id":"a0"}}})",
      static_cast<int>(state.range(0)));
}

// The client mostly waits for the server, so wall time is what counts. UseRealTime also adds
// "/real_time" to the names, and print_ratios looks them up in that form.
BENCHMARK(BM_Status)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ListAnnotations)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ElementContext2MiB)->Arg(10)->Arg(1000)->UseRealTime();

// Keeps each run's time per request for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Failed runs are left out, so they print no ratio. A repeated name keeps its last time.
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void print_ratios() const {
    auto get = [&](const std::string& name) {
      auto it = seconds_.find(name);
      return it == seconds_.end() ? 0.0 : it->second;
    };
    // Everything is relative to this time, so nothing is printed when the status case was filtered
    // out or failed.
    const double status = get("BM_Status/1000/real_time");
    if (status <= 0) return;
    std::printf("\nCost per request relative to GET /status (same server, keep-alive connection):\n");
    for (const char* name : {"BM_ListAnnotations/10/real_time", "BM_ListAnnotations/100/real_time",
                             "BM_ListAnnotations/1000/real_time", "BM_ElementContext2MiB/10/real_time",
                             "BM_ElementContext2MiB/1000/real_time"}) {
      const double t = get(name);
      // Times are in nanoseconds, the library's default unit, hence the 1e9: 2,000,000 ns per
      // request is 500 req/s.
      if (t > 0) std::printf("  %-40s %8.1fx  (%.0f req/s vs %.0f req/s)\n", name, t / status, 1e9 / t, 1e9 / status);
    }
    const double l10 = get("BM_ListAnnotations/10/real_time"), l1000 = get("BM_ListAnnotations/1000/real_time");
    if (l10 > 0 && l1000 > 0)
      std::printf("  list_annotations cost at 1000 vs 10 stored annotations: %.1fx\n", l1000 / l10);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Stops the last server here, while the program's other static objects still exist, rather than
  // during static destruction.
  g_fixtures.clear();
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
