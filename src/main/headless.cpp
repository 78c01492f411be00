// marlevon-headless: one JSON command a line on standard input, one JSON answer a line on
// standard output, through the same command table as the window. A tool for tests.
// Commands that run as tasks may answer later and out of order; at the end of input the program
// waits for every answer, stops its servers and lets a save under way end before it exits.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "core/child_groups.hpp"
#include "core/json.hpp"
#include "lib/commands.hpp"
#include "core/json_read.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"

using marlevon::core::Json;

int main() {
  marlevon::core::end_child_groups_with_process();
  std::ios::sync_with_stdio(false);
  // Answers are written from other threads under `out_mutex`, each flushed at once. Tied to
  // std::cout, every read of a command line would flush it as well, without that lock, and a
  // flush racing an answer can write the answer twice.
  std::cin.tie(nullptr);
  std::mutex out_mutex;
  std::condition_variable answered;
  std::size_t pending = 0;
  auto answer = [&](const Json& j) {
    std::lock_guard lock(out_mutex);
    std::cout << marlevon::core::dump_compact(j) << '\n' << std::flush;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = marlevon::core::parse_json_last_wins(line);
    if (!parsed) {
      answer(Json{{"error", "invalid command line: " + parsed.error().message}});
      continue;
    }
    Json call = std::move(*parsed);
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
      answer(Json{{"error", "invalid command line: expected {\"command\":…,\"args\":{…}}"}});
      continue;
    }
    Json args = call.contains("args") ? call["args"] : Json::object();
    {
      std::lock_guard lock(out_mutex);
      ++pending;
    }
    marlevon::lib::dispatch(call["command"].get<std::string>(), args, [&](marlevon::lib::Answer a) {
      std::lock_guard lock(out_mutex);
      Json out = a ? Json{{"ok", *a}} : Json{{"error", a.error()}};
      std::cout << marlevon::core::dump_compact(out) << '\n' << std::flush;
      --pending;
      answered.notify_all();
    });
  }
  {
    std::unique_lock lock(out_mutex);
    answered.wait(lock, [&] { return pending == 0; });
  }
  std::cout.flush();
  // Servers and runs started by commands live on runtime threads. The servers stop first and
  // finish the answers they have in progress, with the saves those make; then the agents end;
  // then the program leaves holding the store, so that a save under way (a run's) ends whole and
  // none begins. Each wait is bounded: a program at its end does not hang (_Exit runs no exit
  // handlers).
  using namespace std::chrono_literals;
  if (!marlevon::server::stop_all_servers(10s))
    std::fprintf(stderr, "[server] a project server was still answering at the end of input\n");
  marlevon::core::end_child_groups();
  if (!marlevon::server::store::hold_for_exit(10s))
    std::fprintf(stderr, "[server] a save was still under way at the end of input\n");
  std::_Exit(0);
}
