// Run worker throughput: a fake agent prints many short assistant lines and ten 1 MiB lines;
// lines per second into a drained event channel and peak memory, at 1x and 2x the line count.
// Time should roughly double and memory stay flat.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <sys/resource.h>

#include "server/runner.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using namespace marlevon::server;

namespace {

constexpr int kBaseLines = 200000;

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figures {
  double seconds = 0;
  long rss_kib = 0;
};
std::map<int, Figures> g_figures;

void BM_LineModeRun(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  fs::path dir = fs::temp_directory_path() / ("marlevon-bench-runner-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "home");
  fs::path agent = fs::path(MARLEVON_SOURCE_DIR) / "tests/fake_agents/fake_agent.py";
  std::error_code ec;
  fs::create_symlink(agent, dir / "bin/claude", ec);
  {
    std::ofstream s(dir / "scenario.json");
    s << "[{\"lines\":" << kBaseLines * scale << ",\"text\":\"short line of agent text\"}";
    for (int i = 0; i < 10; ++i) s << ",{\"big_line\":1048576}";
    s << "]";
  }
  std::string path = (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("FAKE_AGENT_SCENARIO", (dir / "scenario.json").c_str(), 1);
  ::unsetenv("FAKE_AGENT_LOG");

  for (auto _ : state) {
    auto [runner, rx] = Runner::create(dir / "project");
    RunRequest r;
    r.project_id = "bench";
    r.annotation_id = "a";
    r.prompt = "go";
    r.provider = "claude";
    auto start = std::chrono::steady_clock::now();
    runner->enqueue(r);
    std::size_t events = 0;
    for (;;) {
      auto item = rx.receive_blocking(std::chrono::seconds(120));
      if (!item) break;
      ++events;
      if (std::holds_alternative<RunExit>(item->second)) break;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    double lines = kBaseLines * scale + 10;
    state.counters["lines_per_s"] = lines / secs;
    state.counters["events"] = static_cast<double>(events);
    state.counters["peak_rss_MiB"] = max_rss_kib() / 1024.0;
    g_figures[scale] = {secs, max_rss_kib()};
  }
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_LineModeRun)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_figures.count(1) && g_figures.count(2)) {
    auto& a = g_figures[1];
    auto& b = g_figures[2];
    std::cout << "time ratio 2x/1x: " << b.seconds / a.seconds << " (about 2 expected)\n"
              << "peak memory ratio 2x/1x: " << static_cast<double>(b.rss_kib) / a.rss_kib
              << " (about 1 expected)\n";
  }
  return 0;
}
