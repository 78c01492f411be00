// Prompt composition against the size of the captured site context: the cost should grow
// linearly with the input, so the time per byte stays flat from 128 KiB to 2 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "server/runs/prompt.hpp"
#include "server/store/types.hpp"
#include "support/test_support.hpp"

namespace {

using namespace marlevon;
using core::Json;

// A context of about `bytes` bytes spread over the blocks that dominate real captures.
Json make_context(std::size_t bytes) {
  Json ctx = Json::object();
  ctx["tagName"] = "button";
  ctx["text"] = "Buy now";
  Json styles = Json::object();
  Json rules = Json::array();
  Json ancestors = Json::array();
  Json outline = Json::array();
  Json console = Json::array();
  // This counts a nominal 300 bytes per round, not the real length: 128 KiB (131,072) takes 437
  // rounds. The true size is measured afterwards in make_fixture.
  std::size_t size = 0;
  for (std::size_t i = 0; size < bytes; ++i) {
    std::string n = std::to_string(i);
    styles["--custom-property-" + n] = "rgb(12, 34, 56) solid 1px #" + n;
    rules.push_back({{"sheet", "src/styles/app-" + n + ".css"},
                     {"selector", ".card:nth-child(" + n + ") > .title"},
                     {"cssText", "color: red; margin: 0 auto; padding: 4px 8px; font: 16px/1.4 system-ui;"}});
    ancestors.push_back("<div class=\"wrapper-" + n + "\" data-index=\"" + n + "\">");
    // Outline and console stop at 100 and 25 entries. Even the 437 rounds of the smallest context
    // fill both, so larger contexts grow through styles, rules and ancestors alone.
    if (outline.size() < 100) outline.push_back("  heading \"Section " + n + "\"");
    if (console.size() < 25) console.push_back({{"level", "error"}, {"message", "boom " + n + "\nat x.js:1"}});
    size += 300;
  }
  ctx["computedStyles"] = std::move(styles);
  ctx["matchedRules"] = std::move(rules);
  ctx["ancestorsHtml"] = std::move(ancestors);
  ctx["a11yOverview"] = std::move(outline);
  ctx["console"] = std::move(console);
  return ctx;
}

struct Fixture {
  server::Project project;
  server::Annotation annotation;
  std::size_t bytes = 0;
};

Fixture make_fixture(std::size_t bytes) {
  Fixture f;
  f.project.id = "bench";
  f.project.name = "shop";
  f.project.path = "/home/dev/shop";
  f.annotation.id = "a";
  f.annotation.project_id = "bench";
  f.annotation.feedback = "Make it blue";
  f.annotation.selector = "#buy";
  f.annotation.url = "http://localhost/";
  f.annotation.site_context = make_context(bytes);
  // The compact dump gives the context's real length, which both the throughput figure and the
  // per-byte ratio divide by. It is taken here so that no timed section pays for it.
  f.bytes = core::dump_compact(*f.annotation.site_context).size();
  return f;
}

void BM_BuildPrompt(benchmark::State& state) {
  // Static because the library may call this function several times per size while it settles on
  // an iteration count; those calls share one home.
  static test::TempHome home;
  Fixture f = make_fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(server::build_prompt(f.project, f.annotation, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_BuildPrompt)->Arg(128 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// Takes the minimum, since other load on the machine can only lengthen a repetition. With no
// repetitions it would return the starting 1e9.
double best_seconds(const Fixture& f, int reps) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = server::build_prompt(f.project, f.annotation, true);
    benchmark::DoNotOptimize(p);
    // The clock is read while p is still alive, so freeing the prompt is not part of the time.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  test::TempHome home;
  // Smallest first: the first size sets the base that the others are divided by, so its own ratio
  // prints as 1.00.
  std::vector<std::size_t> sizes = {128 << 10, 512 << 10, 2 << 20};
  std::printf("\nbuild_prompt scaling (time per byte relative to the smallest context):\n");
  double base = 0;
  for (std::size_t s : sizes) {
    Fixture f = make_fixture(s);
    double t = best_seconds(f, 15);
    double per_byte = t / static_cast<double>(f.bytes);
    if (base == 0) base = per_byte;
    std::printf("  context %8zu bytes: %8.3f ms, per-byte ratio %.2f\n", f.bytes, t * 1e3, per_byte / base);
  }
  return 0;
}
