// Cost of one consumed run event against what the annotations file already holds. Every event
// reads the annotation and rewrites the project's whole file, so the time per event grows with
// the stored events of the annotation and with the other annotations of the project.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "server/consumer.hpp"
#include "server/mod.hpp"
#include "server/runs.hpp"
#include "server/store.hpp"
#include "support/test_support.hpp"

namespace {

using namespace marlevon;
using namespace marlevon::server;
using core::Json;

// A project whose file holds the measured annotation with `events` stored events of about 1 KiB
// each, and `others` further small annotations.
struct Setup {
  test::TempHome home;
  std::shared_ptr<AppState> state;
  std::size_t file_bytes = 0;

  Setup(std::size_t events, std::size_t others) {
    Project p;
    p.id = "bench";
    p.path = "/home/dev/shop";
    p.name = "shop";
    state = make_app_state(p);
    auto make = [](std::string id) {
      Annotation a;
      a.id = std::move(id);
      a.project_id = "bench";
      a.feedback = "Make the header blue";
      a.selector = "h1";
      a.url = "http://localhost/";
      a.messages = std::vector<Message>{{"2025-01-01T00:00:00.000Z", Role::User, "Make the header blue"}};
      a.activity = std::vector<Activity>{};
      a.events = std::vector<StoredEvent>{};
      a.created_at = a.updated_at = "2025-01-01T00:00:00.000Z";
      return a;
    };
    Annotation target = make("target");
    std::string chunk(960, 'x');
    for (std::size_t i = 0; i < events; ++i) {
      target.events->push_back(
          StoredEvent{"2025-01-01T00:00:00.000Z", "text", Json{{"type", "text"}, {"text", chunk}}});
    }
    (void)store::insert_annotation(target);
    // Append the others in one write rather than one insert each.
    Json file = store::read_annotation_values("bench");
    for (std::size_t i = 0; i < others; ++i) file.push_back(to_json(make("other-" + std::to_string(i))));
    test::write_file(store::annotations_file("bench"), core::dump_pretty(file));
    file_bytes = core::dump_pretty(file).size();
    RunInfo info;
    info.label = "Claude";
    runs::push_run(*state, "target", info);
  }

  void one_event() {
    runs::handle_event(*state, "target", RunAgent{AgentStderr{"warning: something"}, std::nullopt});
  }
};

void BM_ConsumeEvent(benchmark::State& st) {
  Setup s(static_cast<std::size_t>(st.range(0)), static_cast<std::size_t>(st.range(1)));
  for (auto _ : st) s.one_event();
  st.counters["file_KiB"] = static_cast<double>(s.file_bytes) / 1024.0;
}
BENCHMARK(BM_ConsumeEvent)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

double per_event(std::size_t events, std::size_t others, int n) {
  Setup s(events, others);
  s.one_event();  // warm the page cache
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) s.one_event();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double t100 = per_event(100, 0, 20);
  double t1k = per_event(1000, 0, 20);
  double t10k = per_event(10000, 0, 10);
  double others = per_event(100, 1000, 20);
  std::printf("\ntime per consumed event (each rewrites the whole annotations file):\n");
  std::printf("  100 stored events:           %8.3f ms (1.00x)\n", t100 * 1e3);
  std::printf("  1,000 stored events:         %8.3f ms (%.2fx for 10x the events)\n", t1k * 1e3, t1k / t100);
  std::printf("  10,000 stored events:        %8.3f ms (%.2fx for 100x the events)\n", t10k * 1e3, t10k / t100);
  std::printf("  100 events + 1,000 others:   %8.3f ms (%.2fx)\n", others * 1e3, others / t100);
  return 0;
}
