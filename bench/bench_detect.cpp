// Agent detection against fake agent programs: three agents that hang are probed in parallel, so
// detection takes about one probe's deadline, not three. Prints the times and their ratios.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/detect.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace lib = marlevon::lib;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  marlevon::test::TempHome home;
  fs::path bin = home.path() / "fakebin";
  lib::Platform platform;

  explicit Fixture(bool sleepers) {
    fs::create_directories(bin);
    // The fake login shell ignores its arguments and prints the bin path between two markers: a
    // bin of /tmp/h/fakebin comes out as __MARLEVON_PATH__/tmp/h/fakebin__MARLEVON_PATH__.
    write(home.path() / "shell", "printf '__MARLEVON_PATH__%s__MARLEVON_PATH__' '" + bin.string() + "'\n");
    setenv("SHELL", (home.path() / "shell").c_str(), 1);
    platform.fallback_shell = (home.path() / "none").string();
    // A sleeper prints its version only after 10 s, so a probe with a shorter deadline runs into
    // that deadline; the quick variant answers at once.
    for (const char* id : {"claude", "codex", "gemini"})
      write(bin / id, sleepers ? "sleep 10\necho 1.0.0\n" : "echo 1.0.0\n");
  }
  static void write(const fs::path& p, const std::string& body) {
    // The shebang and the execute bits set below let the script be started directly as a program.
    marlevon::test::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
};

// Seconds of the last iteration of each case. Zero means the case did not run, which main checks
// before it divides.
double g_one_probe = 0, g_three_hanging = 0, g_three_quick = 0, g_spawn = 0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_OneHangingProbe(benchmark::State& state) {
  Fixture f(true);
  // The directories are resolved before the loop, so the measured time covers the single probe and
  // not the shell lookup.
  auto dirs = lib::search_dirs(lib::login_shell_path(f.platform));
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(lib::check_agent("claude", {}, dirs, f.platform));
    g_one_probe = seconds_since(t);
  }
}

void BM_DetectThreeHanging(benchmark::State& state) {
  Fixture f(true);
  for (auto _ : state) {
    auto t = Clock::now();
    // Only the platform is passed in, so whatever the call does to find the programs counts
    // towards its time.
    benchmark::DoNotOptimize(lib::collect_agents(f.platform));
    g_three_hanging = seconds_since(t);
  }
}

void BM_DetectThreeQuick(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(lib::collect_agents(f.platform));
    g_three_quick = seconds_since(t);
  }
}

void BM_TimedRunOfAQuickProgram(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Clock::now();
    // /bin/true exits at once and never nears the 5 s limit, which leaves the bare cost of
    // starting and reaping a child as the yardstick for the quick case.
    benchmark::DoNotOptimize(lib::run_with_timeout(lib::ChildCommand{"/bin/true", {}, {}}, std::chrono::seconds(5)));
    g_spawn = seconds_since(t);
  }
}

BENCHMARK(BM_OneHangingProbe)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectThreeHanging)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectThreeQuick)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimedRunOfAQuickProgram)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave either case out, so the ratio is printed only when both have
  // times. With 2.0 s for one probe and 2.2 s for three, it would read 1.10x.
  if (g_one_probe > 0 && g_three_hanging > 0) {
    std::printf("\none hanging probe:            %.2f s\n", g_one_probe);
    std::printf("three hanging agents at once: %.2f s  (%.2fx one probe; one after another would be 3x)\n",
                g_three_hanging, g_three_hanging / g_one_probe);
  }
  if (g_three_quick > 0 && g_spawn > 0)
    std::printf("three quick agents:           %.3f s  (%.1fx one timed run of /bin/true, %.4f s)\n", g_three_quick,
                g_three_quick / g_spawn, g_spawn);
  return 0;
}
