// Pieces shared by the benchmarks that run a fake agent at two sizes and compare them.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "server/runs/run_queue.hpp"
#include "server/store/types.hpp"

namespace marlevon::bench {

inline long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// Makes the peak resident memory ("VmHWM") start again from the present size, so that a run's
// own peak is not hidden by an earlier, larger one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An annotation of about 2 KB once written, as a project holds many of.
inline server::Annotation sample_annotation(std::string id, server::Status status, std::string stage) {
  using namespace server;
  Annotation a;
  a.id = std::move(id);
  a.project_id = "bench";
  a.feedback = std::string(600, 'f');
  a.selector = "main > section:nth-child(2) > button.primary";
  a.url = "http://localhost:5173/";
  a.stage = std::move(stage);
  a.status = status;
  a.provider = "claude";
  a.messages = std::vector<Message>{{"2025-01-01T00:00:00.000Z", Role::User, std::string(400, 'm')}};
  a.activity = std::vector<Activity>{};
  for (int i = 0; i < 6; ++i) a.activity->push_back({"2025-01-01T00:00:00.000Z", std::string(80, 'a'), std::nullopt});
  a.events = std::vector<StoredEvent>{};
  a.site_context = core::Json{{"tag", "button"}, {"text", std::string(200, 't')}};
  a.created_at = a.updated_at = "2025-01-01T00:00:00.000Z";
  return a;
}

struct Figures {
  double seconds = 0;
  long rss_kib = 0;
};

// A scratch folder with bin/<tool> linked to a fake agent, a project folder and a home; PATH and
// HOME point into it. Removed with the object.
class AgentSandbox {
 public:
  AgentSandbox(const std::string& name, const std::string& fake_script, const std::string& tool)
      : dir_(std::filesystem::temp_directory_path() / ("marlevon-bench-" + name + "-" + std::to_string(::getpid()))) {
    namespace fs = std::filesystem;
    for (const char* sub : {"bin", "project", "home"}) fs::create_directories(dir_ / sub);
    std::error_code ec;
    fs::create_symlink(fs::path(MARLEVON_SOURCE_DIR) / "tests/fake_agents" / fake_script, dir_ / "bin" / tool, ec);
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  ~AgentSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path project() const { return dir_ / "project"; }

  // Writes the fake's scenario and points it there (<prefix>SCENARIO); the fake keeps no log.
  void scenario(const std::string& prefix, const std::string& text) const {
    std::ofstream(dir_ / "scenario.json") << text;
    ::setenv((prefix + "SCENARIO").c_str(), (dir_ / "scenario.json").c_str(), 1);
    ::unsetenv((prefix + "LOG").c_str());
  }

  // One run with `provider` in the project folder, every event handed to `on_event` until the
  // run's exit; answers the seconds it took.
  double run(const std::string& provider, const std::function<void(const server::RunEvent&)>& on_event) const {
    auto [runner, rx] = server::Runner::create(project());
    server::RunRequest r;
    r.project_id = "bench";
    r.annotation_id = "a";
    r.prompt = "go";
    r.provider = provider;
    auto start = std::chrono::steady_clock::now();
    runner->enqueue(r);
    for (bool done = false; !done;) {
      auto batch = rx.receive_many_blocking(std::chrono::seconds(120));
      if (batch.empty()) break;
      for (auto& item : batch) {
        on_event(item.second);
        if (std::holds_alternative<server::RunExit>(item.second)) {
          done = true;
          break;
        }
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::filesystem::path dir_;
};

// Runs the registered benchmarks, then prints the 2x/1x ratios of the figures recorded under 1 and 2.
inline int run_and_compare(int argc, char** argv, const std::map<int, Figures>& figures, const std::string& what,
                           const std::string& memory_note) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.count(1) && figures.count(2)) {
    const Figures& a = figures.at(1);
    const Figures& b = figures.at(2);
    std::cout << "time ratio " << what << ": " << b.seconds / a.seconds << " (about 2 expected)\n"
              << "peak memory ratio " << what << ": " << static_cast<double>(b.rss_kib) / a.rss_kib << " ("
              << memory_note << ")\n";
  }
  return 0;
}

}  // namespace marlevon::bench
