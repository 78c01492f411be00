// Protocol session throughput: one turn of 50,000 (and 100,000) agent_message_chunk notifications
// from the fake protocol agent into a drained event channel; notifications per second and peak
// memory. The chunks end as one text event (text is flushed at the end of the turn), so time
// should roughly double with the count and memory grow only by the buffered text.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "server/runner.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using namespace marlevon::server;

namespace {

constexpr int kBaseChunks = 50000;
const std::string kChunk = "a short piece of agent text ";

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

void BM_ProtocolTurn(benchmark::State& state) {
  const int chunks = kBaseChunks * static_cast<int>(state.range(0));
  fs::path dir = fs::temp_directory_path() / ("marlevon-bench-acp-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "home");
  std::error_code ec;
  fs::create_symlink(fs::path(MARLEVON_SOURCE_DIR) / "tests/fake_agents/fake_acp_agent.py", dir / "bin/gemini", ec);
  {
    std::ofstream s(dir / "scenario.json");
    s << R"({"prompt":[{"chunks":)" << chunks << R"(,"text":")" << kChunk << R"("}]})";
  }
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("FAKE_ACP_SCENARIO", (dir / "scenario.json").c_str(), 1);
  ::unsetenv("FAKE_ACP_LOG");

  for (auto _ : state) {
    auto [runner, rx] = Runner::create(dir / "project");
    RunRequest r;
    r.project_id = "bench";
    r.annotation_id = "a";
    r.prompt = "go";
    r.provider = "gemini";
    auto start = std::chrono::steady_clock::now();
    runner->enqueue(r);
    std::size_t updates = 0, texts = 0, text_bytes = 0;
    for (;;) {
      auto item = rx.receive_blocking(std::chrono::seconds(120));
      if (!item) break;
      if (std::holds_alternative<RunUpdate>(item->second)) ++updates;
      if (auto* a = std::get_if<RunAgent>(&item->second)) {
        if (auto* t = std::get_if<AgentText>(&a->event)) {
          ++texts;
          text_bytes += t->text.size();
        }
      }
      if (std::holds_alternative<RunExit>(item->second)) break;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["notifications_per_s"] = chunks / secs;
    state.counters["update_events"] = static_cast<double>(updates);
    state.counters["text_events"] = static_cast<double>(texts);
    state.counters["text_MiB"] = text_bytes / 1048576.0;
    state.counters["peak_rss_MiB"] = max_rss_kib() / 1024.0;
    g_figures[static_cast<int>(state.range(0))] = {secs, max_rss_kib()};
  }
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_ProtocolTurn)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_figures.count(1) && g_figures.count(2)) {
    auto& a = g_figures[1];
    auto& b = g_figures[2];
    std::cout << "time ratio 100k/50k: " << b.seconds / a.seconds << " (about 2 expected)\n"
              << "peak memory ratio 100k/50k: " << static_cast<double>(b.rss_kib) / a.rss_kib
              << " (grows only with the buffered text)\n";
  }
  return 0;
}
