#pragma once
// The state one project server shares with its routes and tasks. Its own header so that a route
// group or a task reaches it without the start and stop of a server (project_server.hpp); the run
// pieces it holds are only named here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "server/events.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {

class Runner;    // runs/run_queue.hpp
struct RunInfo;  // runs/run_routes.hpp
namespace runs {
struct UnsavedEvents;  // runs/run_recorder.cpp
}

// Read-only once the server runs, except the two maps (each under its own mutex), the hub and the
// runner (safe from any task), and the run recorder's own unsaved events.
struct AppState {
  Project project;  // as read at the start; later changes of the stored record do not reach it
  Hub events;
  std::optional<std::filesystem::path> widget_path;
  std::optional<std::string> provider;  // preferred agent id, as given
  std::shared_ptr<Runner> runner;       // none until the run queue is wired in

  std::mutex runs_mutex;
  std::map<std::string, std::shared_ptr<RunInfo>> runs;  // annotation id → active run

  std::mutex permissions_mutex;
  std::map<std::string, std::string> permissions;  // permission request id → annotation id

  // Run events whose save failed, kept by the run recorder (and touched by it alone) until the
  // store takes them.
  std::shared_ptr<runs::UnsavedEvents> unsaved_run_events;

  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint16_t port = 0;
};

// A state for tests and direct handler calls: the project, a fresh hub, nothing else.
inline std::shared_ptr<AppState> make_app_state(Project project, std::uint16_t port = 0) {
  auto state = std::make_shared<AppState>();
  state->project = std::move(project);
  state->port = port;
  return state;
}

}  // namespace marlevon::server
