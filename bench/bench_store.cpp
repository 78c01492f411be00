// Store scaling: the cost of one annotation save as the project's file grows, against a raw
// write of the same bytes (write, fsync, rename: what no store can beat), the cost of reading the
// file (a list) and of parsing a large siteContext, and what the store holds after reading many
// projects. Each step is
// printed with its ratio to the step before: a tenfold step should cost about ten times as much;
// much more means superlinear work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "server/store/store.hpp"
#include "server/store/types.hpp"
#include "support/test_support.hpp"

using namespace marlevon::server;
using marlevon::core::Json;

namespace {

Annotation record(const std::string& id) { return marlevon::bench::sample_annotation(id, Status::Completed, "Completed"); }

long minor_faults() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void write_records(std::size_t n) {
  Json arr = Json::array();
  for (std::size_t i = 0; i < n; ++i) arr.push_back(to_json(record("r" + std::to_string(i))));
  marlevon::test::write_file(store::annotations_file("bench"), marlevon::core::dump_pretty(arr));
}

// The same bytes written by hand: open, write, fsync, rename. Seconds.
double raw_write(const std::filesystem::path& path, const std::string& bytes) {
  std::string tmp = path.string() + ".raw";
  auto t0 = std::chrono::steady_clock::now();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    auto w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (fd >= 0) ::fsync(fd);
  if (fd >= 0) ::close(fd);
  std::string target = path.string() + ".raw-target";
  ::rename(tmp.c_str(), target.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One route's change of one record: a read-change-save.
bool save_stage(const std::string& id, const std::string& stage) {
  auto saved = store::update_annotations("bench", [&](const store::AnnotationLookup& find) {
    if (Annotation* a = find(id)) a->stage = stage;
  });
  return saved && saved->size() == 1;
}

// Each save is followed by a raw write of the bytes it wrote, so both see the same load on the
// machine; the benchmark's time is the save's, `raw_ms` the raw write's.
void BM_Save(benchmark::State& state) {
  marlevon::test::TempHome home;
  auto n = static_cast<std::size_t>(state.range(0));
  write_records(n);
  const std::string id = "r" + std::to_string(n / 2);
  auto path = store::annotations_file("bench");
  int i = 0;
  double raw = 0;
  long faults = 0;
  // The first operation on a file another program wrote reads it whole; the store then holds it.
  auto t_first = std::chrono::steady_clock::now();
  if (!save_stage(id, "first")) state.SkipWithError("save failed");
  state.counters["first_save_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_first).count();
  for (auto _ : state) {
    const std::string stage = "step " + std::to_string(i++);
    long faults_before = minor_faults();
    auto t0 = std::chrono::steady_clock::now();
    if (!save_stage(id, stage)) state.SkipWithError("save failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    faults += minor_faults() - faults_before;
    raw += raw_write(path, marlevon::test::read_file(path));
  }
  auto iterations = static_cast<double>(state.iterations());
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  state.counters["raw_ms"] = raw * 1e3 / iterations;
  // Fresh memory touched per save (4 KiB pages), a measure of the working set that load on the
  // machine does not change.
  state.counters["faults"] = static_cast<double>(faults) / iterations;
}

// Every annotation of the file, as GET /annotations and the MCP tools read them.
void BM_List(benchmark::State& state) {
  marlevon::test::TempHome home;
  auto n = static_cast<std::size_t>(state.range(0));
  write_records(n);
  for (auto _ : state) {
    auto list = store::list_annotations("bench");
    if (list.size() != n) state.SkipWithError("list incomplete");
    benchmark::DoNotOptimize(list);
  }
}

void BM_ParseSiteContext(benchmark::State& state) {
  auto keys = static_cast<std::size_t>(state.range(0));
  Json ctx = Json::object();
  auto& obj = static_cast<Json::object_t::Container&>(ctx.get_ref<Json::object_t&>());
  for (std::size_t i = 0; i < keys; ++i) obj.emplace_back("key" + std::to_string(i), "value");
  auto a = record("r0");
  a.site_context = ctx;
  std::string text = marlevon::core::dump_pretty(Json::array({to_json(a)}));
  for (auto _ : state) {
    auto r = annotations_from_text(text);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
}

// What the store holds once it has read k projects of 10k records each, as the window's list
// reads them: the memory that stays (after the freed memory is given back), for 1, 3 and 10.
void BM_HeldProjects(benchmark::State& state) {
  marlevon::test::TempHome home;
  const int projects = static_cast<int>(state.range(0));
  write_records(10000);
  const std::string text = marlevon::test::read_file(store::annotations_file("bench"));
  for (int p = 0; p < projects; ++p)
    marlevon::test::write_file(store::annotations_file("held-" + std::to_string(p)), text);
  for (auto _ : state) {
    ::malloc_trim(0);
    const long before = marlevon::bench::status_kib("VmRSS");
    for (int p = 0; p < projects; ++p)
      if (store::list_annotations_without_events("held-" + std::to_string(p)).size() != 10000)
        state.SkipWithError("list incomplete");
    ::malloc_trim(0);
    state.counters["held_MB"] = static_cast<double>(marlevon::bench::status_kib("VmRSS") - before) / 1024.0;
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  }
}
BENCHMARK(BM_HeldProjects)->Arg(1)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// Medians of five repetitions: the machine is shared, and one slow repetition should not make a
// step look superlinear.
BENCHMARK(BM_Save)
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)
    ->ArgNames({"records"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(0.3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_List)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("records")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseSiteContext)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("keys")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration for the ratio table.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::vector<std::pair<std::string, double>> runs;
  std::map<std::string, double> raw_ms;  // per run name, the raw write beside each save
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& r : reports)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        runs.emplace_back(r.run_name.str(), r.GetAdjustedRealTime());
        if (auto it = r.counters.find("raw_ms"); it != r.counters.end()) raw_ms[r.run_name.str()] = it->second;
      }
    ConsoleReporter::ReportRuns(reports);
  }
};

// "BM_Save/records:100/min_time:0.300" -> family "BM_Save min_time:0.300", size 100.
void print_ratios(const std::vector<std::pair<std::string, double>>& runs, const std::map<std::string, double>& raw_ms) {
  std::map<std::string, std::vector<std::pair<long, double>>> families;
  std::vector<std::string> order;
  for (const auto& [name, t] : runs) {
    std::string family, size;
    std::size_t slash = name.find('/');
    family = name.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : name.substr(slash + 1);
    while (!rest.empty()) {
      std::size_t next = rest.find('/');
      std::string part = rest.substr(0, next);
      rest = next == std::string::npos ? "" : rest.substr(next + 1);
      if (part.starts_with("records:") || part.starts_with("keys:")) size = part.substr(part.find(':') + 1);
      else family += " " + part;
    }
    if (!families.count(family)) order.push_back(family);
    families[family].emplace_back(std::stol(size.empty() ? "0" : size), t);
  }
  std::printf("\n%-32s %10s %14s %18s\n", "benchmark", "size", "time/op", "ratio to previous");
  for (const auto& f : order) {
    double prev = 0;
    for (const auto& [size, t] : families[f]) {
      if (prev > 0) std::printf("%-32s %10ld %14.4f %17.1fx\n", f.c_str(), size, t, t / prev);
      else std::printf("%-32s %10ld %14.4f %18s\n", f.c_str(), size, t, "-");
      prev = t;
    }
  }
  std::printf("(sizes grow tenfold per step: a ratio near 10 is linear)\n");

  // A save against the raw write of the same bytes right after it.
  std::printf("\n%-36s %14s %14s %10s\n", "save / raw write of the same bytes", "save", "raw write", "ratio");
  for (const auto& [name, t] : runs) {
    auto it = raw_ms.find(name);
    if (it == raw_ms.end() || it->second <= 0) continue;
    std::printf("%-36s %11.4f ms %11.4f ms %9.2fx\n", name.substr(0, name.find("/min_time")).c_str(), t, it->second,
                t / it->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.runs, reporter.raw_ms);
  benchmark::Shutdown();
  return 0;
}
