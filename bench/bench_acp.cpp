// Protocol session throughput: one turn of 50,000 (and 100,000) agent_message_chunk notifications
// from the fake protocol agent into a drained event channel; notifications per second and peak
// memory. The chunks end as one text event (text is flushed at the end of the turn), so time
// should roughly double with the count and memory grow only by the buffered text.
#include "bench_support.hpp"
#include "server/runs/run_queue.hpp"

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
  sandbox.scenario("FAKE_ACP_", R"({"prompt":[{"chunks":)" + std::to_string(chunks) + R"(,"text":")" + kChunk + R"("}]})");

  for (auto _ : state) {
    std::size_t updates = 0, texts = 0, text_bytes = 0;
    double secs = sandbox.run("gemini", [&](const RunEvent& e) {
      if (std::holds_alternative<RunUpdate>(e)) ++updates;
      if (auto* a = std::get_if<RunAgent>(&e)) {
        if (auto* t = std::get_if<AgentText>(&a->event)) {
          ++texts;
          text_bytes += t->text.size();
        }
      }
    });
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
