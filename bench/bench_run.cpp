// A whole run, as a developer sees it: a fake line-mode agent prints N short lines, one flush
// each, into a project whose annotations file already holds about 1 MB. The run goes through the
// real runner and the real run recorder, and ends when its outcome is stored.
//
// For each N it reports
//   ratio     time from the agent's first line to the stored outcome, divided by the time the same
//             agent takes to print the same lines to /dev/null (1 would be "no cost at all");
//   lag       time from the agent's last line to the stored outcome, beside the time of one save of
//             the final file: of another annotation (copied around unchanged records) and of the
//             run's own annotation as the run recorder saves it, its stored events copied as they stand
//             (the outcome should be stored within about one such save);
//   peak RSS  growth of the process's peak resident memory during the run.
//
//   bench_run [N ...] [--max-seconds S]      (default: 1000 10000 100000, 600 s per run)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "server/runs/run_queue.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

extern char** environ;

using namespace marlevon;
using namespace marlevon::server;
using core::Json;

namespace {

namespace fs = std::filesystem;

constexpr const char* kText = "Looking at the header styles now";

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<double> read_marks(const fs::path& path) {
  std::vector<double> out;
  std::ifstream in(path);
  for (double t; in >> t;) out.push_back(t);
  return out;
}

std::string scenario(std::size_t lines, const fs::path& marks) {
  Json steps = Json::array();
  steps.push_back({{"mark", marks.string()}});
  steps.push_back({{"lines", lines}, {"text", kText}, {"flush_each", true}});
  steps.push_back({{"mark", marks.string()}});
  steps.push_back({{"exit", 0}});
  return steps.dump();
}

// The fake agent printing to /dev/null: seconds from its first line to its last.
double agent_alone(const fs::path& fake, const fs::path& marks) {
  fs::remove(marks);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = fake.string();
  char* argv[] = {const_cast<char*>("python3"), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ) != 0) return 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto m = read_marks(marks);
  return m.size() >= 2 ? m[1] - m[0] : 0;
}

// About 1 MB of closed annotations, then the one the run works on.
void fill_project() {
  Json file = Json::array();
  for (int i = 0; i < 480; ++i) file.push_back(to_json(bench::sample_annotation("old-" + std::to_string(i), Status::Closed, "Closed")));
  file.push_back(to_json(bench::sample_annotation("target", Status::Queued, "Queued")));
  test::write_file(store::annotations_file("bench"), core::dump_pretty(file));
}

// Whether the annotation's run is still live. Looked up without copying the run's record, whose
// text grows with the run: copying it on every poll would load the recorder under test.
bool run_is_live(AppState& state, const std::string& annotation_id) {
  std::lock_guard lock(state.runs_mutex);
  return state.runs.count(annotation_id) > 0;
}

struct Figures {
  std::size_t lines = 0;
  bool finished = false;
  double alone = 0;    // agent to /dev/null, first to last line
  double whole = 0;    // first line to stored outcome
  double lag = 0;      // last line to stored outcome
  double save = 0;     // one save of the final file, another annotation changed
  double own_save = 0; // one save of the final file, the run's annotation changed
  double file_mb = 0;  // final file
  double rss_mb = 0;   // peak RSS growth
};

Figures one_run(const bench::AgentSandbox& sandbox, std::size_t lines, double max_seconds) {
  Figures f;
  f.lines = lines;
  fs::path marks = sandbox.dir() / "marks";
  sandbox.scenario("FAKE_AGENT_", scenario(lines, marks));
  f.alone = agent_alone(sandbox.dir() / "bin" / "claude", marks);

  fill_project();
  fs::remove(marks);
  Project p;
  p.id = "bench";
  p.path = sandbox.project().string();
  p.name = "project";
  auto state = make_app_state(p);
  start_recorder(state, create_runner(*state));

  bench::reset_peak_rss();
  long rss_before = bench::status_kib("VmRSS");
  auto target = *store::get_annotation("bench", "target");
  runs::dispatch(*state, *target, "go", std::nullopt, false);
  double start = wall_now();
  double outcome = 0;
  while (wall_now() - start < max_seconds) {
    if (!run_is_live(*state, "target")) {
      outcome = wall_now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  f.rss_mb = static_cast<double>(bench::status_kib("VmHWM") - rss_before) / 1024.0;
  auto m = read_marks(marks);
  if (outcome > 0 && m.size() >= 2) {
    f.finished = true;
    f.whole = outcome - m[0];
    f.lag = outcome - m[1];
  } else if (!m.empty()) {
    f.whole = wall_now() - m[0];
  }
  // One save of the final file, the unit of the lag.
  auto t0 = std::chrono::steady_clock::now();
  (void)store::update_annotations("bench", [](const store::AnnotationLookup& find) {
    if (Annotation* other = find("old-0")) other->updated_at = store::now();
  });
  f.save = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A save of the run's own annotation as the run recorder makes one: its stored events copied.
  t0 = std::chrono::steady_clock::now();
  (void)store::update_annotations_appending_events(
      "bench",
      [](const store::AnnotationLookup& find) {
        if (Annotation* a = find("target")) a->updated_at = store::now();
      },
      [](const store::SavedRecord&) {});
  f.own_save = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.file_mb = static_cast<double>(fs::file_size(store::annotations_file("bench"))) / 1e6;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  double max_seconds = 600;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-seconds" && i + 1 < argc) max_seconds = std::stod(argv[++i]);
    else sizes.push_back(static_cast<std::size_t>(std::stoul(a)));
  }
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  bench::AgentSandbox sandbox("run", "fake_agent.py", "claude");
  std::vector<Figures> all;
  for (std::size_t n : sizes) {
    all.push_back(one_run(sandbox, n, max_seconds));
    const Figures& f = all.back();
    std::printf("%zu lines done%s\n", n, f.finished ? "" : " (no outcome in time)");
    std::fflush(stdout);
  }
  std::printf("\n%8s %12s %12s %8s %10s %10s %10s %9s %10s\n", "lines", "agent alone", "whole run", "ratio", "lag",
              "one save", "own save", "file MB", "peak RSS+");
  for (const auto& f : all) {
    if (f.finished) {
      std::printf("%8zu %10.3f s %10.3f s %7.2fx %8.3f s %8.3f s %8.3f s %9.1f %7.1f MB\n", f.lines, f.alone,
                  f.whole, f.whole / f.alone, f.lag, f.save, f.own_save, f.file_mb, f.rss_mb);
    } else {
      std::printf("%8zu %10.3f s  > %8.3f s %7s %10s %8.3f s %8.3f s %9.1f %7.1f MB\n", f.lines, f.alone, f.whole,
                  "-", "-", f.save, f.own_save, f.file_mb, f.rss_mb);
    }
  }
  std::printf("(ratio: whole run over agent alone; lag: last line to stored outcome; own save: a save that\n"
              " changes the run's annotation)\n");
  return 0;
}
