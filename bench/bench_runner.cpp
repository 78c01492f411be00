// Run worker throughput: a fake agent prints many short assistant lines and ten 1 MiB lines;
// lines per second into a drained event channel and peak memory, at 1x and 2x the line count.
// Lines per second count from the first output event to the exit: the agent interpreter's own
// start-up (over a second on a busy machine) is not the worker's. Time should roughly double and
// memory stay flat. The memory compared is each run's own peak above the resident size it started
// from: the process's peak (peak_rss_MiB) also holds what earlier runs left to the allocator.
#include "bench_support.hpp"
#include "server/runs/run_queue.hpp"

using namespace marlevon;
using namespace marlevon::server;
using marlevon::bench::Figures;

namespace {

constexpr int kBaseLines = 200000;

std::map<int, Figures> g_figures;

std::string scenario(int lines, int big_lines) {
  std::string steps = "[{\"lines\":" + std::to_string(lines) + ",\"text\":\"short line of agent text\"}";
  for (int i = 0; i < big_lines; ++i) steps += ",{\"big_line\":1048576}";
  return steps + "]";
}

// One small unmeasured run first: the runtime's threads and their allocators start up there, not
// in the first measured run.
void warm_up() {
  marlevon::bench::AgentSandbox sandbox("runner-warm-up", "fake_agent.py", "claude");
  sandbox.scenario("FAKE_AGENT_", scenario(kBaseLines / 10, 10));
  sandbox.run("claude", [](const RunEvent&) {});
}

void BM_LineModeRun(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  marlevon::bench::AgentSandbox sandbox("runner", "fake_agent.py", "claude");
  sandbox.scenario("FAKE_AGENT_", scenario(kBaseLines * scale, 10));

  for (auto _ : state) {
    marlevon::bench::reset_peak_rss();
    const long rss_before = marlevon::bench::status_kib("VmRSS");
    std::size_t events = 0;
    std::chrono::steady_clock::time_point first, exit;
    double whole = sandbox.run("claude", [&](const RunEvent& e) {
      if (events++ == 1) first = std::chrono::steady_clock::now();  // the one after Started
      if (std::holds_alternative<RunExit>(e)) exit = std::chrono::steady_clock::now();
    });
    double secs = std::chrono::duration<double>(exit - first).count();
    state.SetIterationTime(secs);
    double lines = kBaseLines * scale + 10;
    state.counters["lines_per_s"] = lines / secs;
    state.counters["with_start_s"] = whole;
    state.counters["events"] = static_cast<double>(events);
    const long growth = marlevon::bench::status_kib("VmHWM") - rss_before;
    state.counters["peak_rss_MiB"] = marlevon::bench::max_rss_kib() / 1024.0;
    state.counters["run_peak_growth_MiB"] = growth / 1024.0;
    g_figures[scale] = {secs, growth};
  }
}

BENCHMARK(BM_LineModeRun)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  warm_up();
  return marlevon::bench::run_and_compare(argc, argv, g_figures, "2x/1x", "about 1 expected");
}
