// Reading one agent line that is one object with many distinct keys (a hostile or broken agent):
// time per line at 1k, 8k and 64k keys, then the ratio against 1k keys (linear = 8 and 64). The
// library's own parse into ordered values is shown for comparison: it looks keys up linearly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/json_read.hpp"

using namespace marlevon;

namespace {

std::string line_with_keys(long keys) {
  std::string text = "{";
  for (long i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::map<std::pair<int, long>, double> g_seconds;

template <int Which>
void read_keys(benchmark::State& st) {
  const std::string text = line_with_keys(st.range(0));
  for (auto _ : st) {
    if constexpr (Which == 0) benchmark::DoNotOptimize(core::parse_json_last_wins(text));
    else if constexpr (Which == 1) benchmark::DoNotOptimize(core::parse_tree(text));
    else benchmark::DoNotOptimize(core::Json::parse(text, nullptr, false));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      int which = name.find("<0>") != std::string::npos ? 0 : name.find("<1>") != std::string::npos ? 1 : 2;
      g_seconds[{which, std::stol(r.run_name.args)}] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

}  // namespace

BENCHMARK(read_keys<0>)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_keys<1>)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_keys<2>)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const char* names[] = {"parse_json_last_wins", "parse_tree", "library parse"};
  std::printf("\nCost at N keys / cost at 1k keys (linear = 8 and 64):\n%21s %10s %10s\n", "reader", "8k", "64k");
  for (int which = 0; which < 3; ++which) {
    double base = g_seconds[{which, 1000}];
    if (base <= 0) continue;
    std::printf("%21s %10.1f %10.1f\n", names[which], g_seconds[{which, 8000}] / base,
                g_seconds[{which, 64000}] / base);
  }
  benchmark::Shutdown();
  return 0;
}
