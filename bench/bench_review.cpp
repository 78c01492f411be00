// Approve then revert of a review annotation with 1, 10, 20 and 100 proposed writes over files of
// 1 KiB, 64 KiB and 1 MiB (100 of 1 MiB, a 210 MB record no agent writes, is left out): time per
// approve+revert and the size of annotations.json afterwards, then the scaling ratios against the
// smallest case of each row and column (linear is expected: each write stores its content and its
// snapshot). Each case is the median of three repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "server/app_state.hpp"
#include "server/review/annotations.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;

namespace {

// One project for each case, kept by its repetitions: as a user's project is, approving again and
// again. (A project per repetition would leave the store holding the earlier ones, whose folders
// are gone, and count them in this case's memory.)
struct Site {
  test::TempDir dir;
  std::shared_ptr<server::AppState> state;
};

Site* site_for(int n, std::size_t size, benchmark::State& st) {
  static test::TempHome home;
  static std::map<std::pair<int, std::size_t>, Site> sites;
  auto [it, made] = sites.try_emplace({n, size});
  if (made) {
    auto project = server::store::get_or_create_project(it->second.dir.str());
    if (!project) {
      st.SkipWithError(project.error().message.c_str());
      sites.erase(it);
      return nullptr;
    }
    it->second.state = server::make_app_state(*project);
  }
  return &it->second;
}

void approve_then_revert(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const std::size_t size = static_cast<std::size_t>(st.range(1));
  Site* site = site_for(n, size, st);
  if (!site) return;
  const test::TempDir& dir = site->dir;
  const auto& state = site->state;
  const server::Project& project = state->project;
  const std::string before(size, 'a'), after(size, 'b');

  server::Annotation a;
  a.id = "bench";
  a.project_id = project.id;
  a.feedback = "f";
  a.selector = "body";
  a.url = "http://localhost/";
  a.status = server::Status::Review;
  a.created_at = a.updated_at = "2026-01-01T00:00:00.000Z";
  a.proposed_changes.emplace();
  for (int i = 0; i < n; ++i) {
    server::Change c;
    c.type = server::ChangeType::Write;
    c.file_path = "src/f" + std::to_string(i) + ".txt";
    c.content = after;
    a.proposed_changes->push_back(std::move(c));
  }
  const std::string seeded = core::dump_pretty(core::Json::array({server::to_json(a)}));
  const fs::path file = server::store::annotations_file(project.id);

  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < n; ++i) test::write_file(dir.path() / "src" / ("f" + std::to_string(i) + ".txt"), before);
    test::write_file(file, seeded);
    st.ResumeTiming();
    auto approved = server::annotations::approve(*state, "bench");
    auto reverted = server::annotations::revert(*state, "bench");
    if (approved.status != 200 || reverted.status != 200) {
      st.SkipWithError("approve or revert failed");
      break;
    }
  }
  st.counters["json_bytes"] = static_cast<double>(fs::file_size(file));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * n * static_cast<std::int64_t>(size));
}

const std::vector<std::int64_t> kCounts = {1, 10, 20, 100};
const std::vector<std::int64_t> kSizes = {1 << 10, 64 << 10, 1 << 20};

struct Measured {
  double seconds = 0;
  double json_bytes = 0;
};

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::pair<long, long>, Measured> runs;
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      // The median of the repetitions: one slow fsync moves a small case's mean a long way.
      if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      long n = 0, size = 0;
      std::sscanf(r.run_name.args.c_str(), "%ld/%ld", &n, &size);
      auto it = r.counters.find("json_bytes");
      runs[{n, size}] = {r.GetAdjustedRealTime(), it == r.counters.end() ? 0.0 : it->second.value};
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

void print_ratios(const Collector& c) {
  auto get = [&](long n, long size) -> const Measured* {
    auto it = c.runs.find({n, size});
    return it == c.runs.end() ? nullptr : &it->second;
  };
  std::printf("\nScaling with the number of proposals (time at N / time at 1; linear = N):\n%10s", "file size");
  for (long n : kCounts) if (n > 1) std::printf(" %9s%ld", "x", n);
  std::printf("\n");
  for (long size : kSizes) {
    const Measured* base = get(1, size);
    if (!base) continue;
    std::printf("%9ldK", size >> 10);
    for (long n : kCounts) {
      if (n == 1) continue;
      const Measured* m = get(n, size);
      if (m) std::printf(" %10.1f", m->seconds / base->seconds);
      else std::printf(" %10s", "-");
    }
    std::printf("\n");
  }
  std::printf("\nScaling with the file size (time at S / time at 1 KiB; linear = 64 and 1024):\n");
  std::printf("%10s %12s %12s\n", "proposals", "time x64", "time x1024");
  for (long n : kCounts) {
    const Measured *base = get(n, kSizes[0]), *m64 = get(n, kSizes[1]), *m1024 = get(n, kSizes[2]);
    if (!base || !m64) continue;
    std::printf("%10ld %12.1f", n, m64->seconds / base->seconds);
    if (m1024) std::printf(" %12.1f", m1024->seconds / base->seconds);
    std::printf("\n");
  }
}

}  // namespace

void cases(benchmark::internal::Benchmark* b) {
  for (auto n : kCounts)
    for (auto size : kSizes)
      if (n * size <= (20 << 20)) b->Args({n, size});
}

BENCHMARK(approve_then_revert)
    ->Apply(cases)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_ratios(collector);
  benchmark::Shutdown();
  return 0;
}
