// Protocol session throughput: one turn of 50,000 (and 100,000) agent_message_chunk notifications
// from the fake protocol agent into a drained event channel; notifications per second and peak
// memory. The chunks end as one text event (text is flushed at the end of the turn), so time
// should roughly double with the count and memory grow only by the buffered text.
#include <fstream>

#include "bench_support.hpp"
#include "server/runner.hpp"

using namespace marlevon;
using namespace marlevon::server;
using marlevon::bench::Figures;

namespace {

constexpr int kBaseChunks = 50000;
const std::string kChunk = "a short piece of agent text ";

std::map<int, Figures> g_figures;

void BM_ProtocolTurn(benchmark::State& state) {
  const int chunks = kBaseChunks * static_cast<int>(state.range(0));
  marlevon::bench::AgentSandbox sandbox("acp", "fake_acp_agent.py", "gemini");
  {
    std::ofstream s(sandbox.dir() / "scenario.json");
    s << R"({"prompt":[{"chunks":)" << chunks << R"(,"text":")" << kChunk << R"("}]})";
  }
  ::setenv("FAKE_ACP_SCENARIO", (sandbox.dir() / "scenario.json").c_str(), 1);
  ::unsetenv("FAKE_ACP_LOG");

  for (auto _ : state) {
    auto [runner, rx] = Runner::create(sandbox.project());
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
    state.counters["peak_rss_MiB"] = marlevon::bench::max_rss_kib() / 1024.0;
    g_figures[static_cast<int>(state.range(0))] = {secs, marlevon::bench::max_rss_kib()};
  }
}

BENCHMARK(BM_ProtocolTurn)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return marlevon::bench::run_and_compare(argc, argv, g_figures, "100k/50k", "grows only with the buffered text");
}
