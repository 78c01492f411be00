#pragma once
// A project's HTTP server: the registry of running servers (`Servers`) and the two commands that
// start and stop one. The state a server shares with its routes is `AppState` (app_state.hpp).
//
// A start binds 127.0.0.1:<port> (0.0.0.0 with network access) and, when it can, [::1]:<port>;
// creates the run queue and the hub; builds the state; starts the run recorder; merges the
// route groups (routes.cpp) behind the token check and the origin layer; serves; registers the
// server and records its port. Every start has a generation number: a supervisor that outlives
// its server (an event stream still open after a stop) never touches a newer start's entry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/app_state.hpp"
#include "server/store/types.hpp"

namespace marlevon::net {
struct App;
}

namespace marlevon::server {

// The full route table of a server behind its layers (token check, then origin layer, then, for
// a server that listens on loopback only, the Host check outermost).
std::shared_ptr<const net::App> make_app(const std::shared_ptr<AppState>& state, bool any_origin, bool loopback_only);

// The registry of running servers: project id → the server's shutdown signal. Process-wide.
class Servers {
 public:
  bool contains(std::string_view project_id) const;
  // The state of a registered server (tests, and whoever needs a running server's hub).
  std::shared_ptr<AppState> state(std::string_view project_id) const;
  // The port the server was started on, when registered.
  std::optional<std::uint16_t> port(std::string_view project_id) const;
  std::vector<std::string> project_ids() const;

  struct Entry;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
};

Servers& servers();

struct StartOptions {
  std::string dir;
  std::uint16_t port = 0;
  bool any_origin = false;
  bool network_access = false;
  std::optional<std::string> provider;
  std::chrono::milliseconds keep_alive{15'000};  // event-stream keep-alive comment (tests shorten it)
};

// Starts the project server of `dir` (blocking: call it from the blocking pool or a plain
// thread). Answers the project as stored before this start; at once, binding nothing, when a
// server of the project is already registered.
core::Result<Project> start_server(const StartOptions& options);

// Signals the server's shutdown (without waiting for it) and clears the stored running port.
// Succeeds once no server of the project runs (an unknown id too): a running port that could not
// be cleared goes to standard error.
core::Result<void> stop_server(std::string_view project_id);

// Stops every running server and waits, at most `within` in all, until each has ended: the
// answers they had in progress, and the saves those make, are over. False when the time ran out.
bool stop_all_servers(std::chrono::milliseconds within);

// The widget script: MARLEVON_WIDGET_PATH, then widget.js in the resource folder
// (<executable dir>/../share/marlevon), then the widget's build output in the source tree;
// the first that is a regular file (links followed).
std::optional<std::filesystem::path> widget_path();

// Resource folder of the running executable, when it can be told.
std::optional<std::filesystem::path> resource_dir();

// Waits (blocking, at most `timeout`) until no server of the project is registered and its
// serve tasks have all ended. For tests.
bool wait_until_ended(std::string_view project_id, std::chrono::milliseconds timeout);
// Waits (the same) until at most `starts` starts of the project have serve tasks running or their
// end still to record. For tests.
bool wait_until_ends_left(std::string_view project_id, int starts, std::chrono::milliseconds timeout);

}  // namespace marlevon::server
