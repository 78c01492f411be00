// Cost of one recorded run event against what the annotations file already holds. Every event
// rewrites the project's whole file, so the time per event grows with the stored events of the
// annotation and with the other annotations of the project. The run recorder reads, changes and saves
// in one store operation; "two operations" is the same change done as a read and a save (two
// reads and parses of the file, then a second serialisation of the record for the broadcast), as
// a baseline measured in the same run. "in a batch" is the recorder's own way when events come
// faster than it saves: 1,000 waiting events applied with one save, per event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "server/app_state.hpp"
#include "server/runs/run_recorder.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"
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
    Json file = *store::annotation_values("bench", true, std::nullopt);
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

  void batch(std::size_t n) {
    std::vector<RunEventItem> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back("target", RunAgent{AgentStderr{"warning"}, std::nullopt});
    runs::handle_events(*state, std::move(items));
  }

  // The same change as a route makes it: the record read whole and written anew, then its JSON form.
  void two_operations() {
    auto saved = store::update_annotations("bench", [](const store::AnnotationLookup& find) {
      Annotation* a = find("target");
      if (!a) return;
      a->events->push_back(StoredEvent{store::now(), "stderr", Json{{"type", "stderr"}, {"text", "warning"}}});
      a->updated_at = store::now();
    });
    if (saved && !saved->empty()) benchmark::DoNotOptimize(to_json(saved->front()));
  }
};

void BM_RecordEvent(benchmark::State& st) {
  Setup s(static_cast<std::size_t>(st.range(0)), static_cast<std::size_t>(st.range(1)));
  for (auto _ : st) s.one_event();
  st.counters["file_KiB"] = static_cast<double>(s.file_bytes) / 1024.0;
}
BENCHMARK(BM_RecordEvent)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The median time of one call, alternating the two ways so both see the same load.
struct Pair {
  double recorder = 0;
  double two_operations = 0;
  double batched = 0;  // per event, 1,000 events with one save
};

Pair per_event(std::size_t events, std::size_t others, int n) {
  Setup s(events, others);
  s.one_event();  // warm the page cache
  std::vector<double> a, b;
  auto time = [](const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> c;
  for (int i = 0; i < n; ++i) {
    a.push_back(time([&] { s.one_event(); }));
    b.push_back(time([&] { s.two_operations(); }));
  }
  for (int i = 0; i < 3; ++i) c.push_back(time([&] { s.batch(1000); }) / 1000);
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(a), median(b), median(c)};
}

void print_table(const char* title, int n_small, int n_large) {
  struct Row {
    const char* name;
    std::size_t events, others;
    int n;
  } rows[] = {{"100 stored events", 100, 0, n_small},
              {"1,000 stored events", 1000, 0, n_small},
              {"10,000 stored events", 10000, 0, n_large},
              {"100 events + 1,000 others", 100, 1000, n_small}};
  std::printf("\n%s\n", title);
  std::printf("  %-28s %12s %8s %16s %14s %16s %12s\n", "file", "recorder", "vs first", "two operations",
              "two ops / one", "in a batch", "events/s");
  double first = 0;
  for (const auto& r : rows) {
    Pair p = per_event(r.events, r.others, r.n);
    if (first == 0) first = p.recorder;
    std::printf("  %-28s %9.3f ms %7.2fx %13.3f ms %13.2fx %13.4f ms %12.0f\n", r.name, p.recorder * 1e3,
                p.recorder / first, p.two_operations * 1e3, p.two_operations / p.recorder, p.batched * 1e3,
                1 / p.batched);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_table("time per recorded event, median (writes synced):", 21, 9);
  return 0;
}
