#include "server/project_server.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/channel.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "net/server.hpp"
#include "server/http.hpp"
#include "server/review/annotations.hpp"
#include "server/routes.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"

namespace marlevon::server {

namespace fs = std::filesystem;

struct Servers::Entry {
  std::uint64_t generation = 0;
  std::shared_ptr<AppState> state;
  std::vector<std::shared_ptr<net::Server>> serve;  // IPv4 first
  std::uint16_t port = 0;

  // The shutdown signal: every serve task stops accepting and winds down.
  void signal() const {
    for (const auto& s : serve) s->shutdown();
  }
};

namespace {

// Held from a start's registry check to its recorded port, by a stop and by a supervisor's
// clean-up, so overlapping lifecycle steps of one project never interleave. Never destroyed, like
// the registry: a supervisor's clean-up may run while the program exits.
std::mutex& lifecycle_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::atomic<std::uint64_t> next_generation{1};

// Serve tasks of every start that have not all ended, by project id (for wait_until_ended). Never
// destroyed, for the same reason.
struct LiveStarts {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> count;
};
LiveStarts& live_starts() {
  static auto* l = new LiveStarts();
  return *l;
}

}  // namespace

bool Servers::contains(std::string_view project_id) const {
  std::lock_guard lock(mutex);
  return entries.find(project_id) != entries.end();
}

std::shared_ptr<AppState> Servers::state(std::string_view project_id) const {
  std::lock_guard lock(mutex);
  auto it = entries.find(project_id);
  return it == entries.end() ? nullptr : it->second->state;
}

std::optional<std::uint16_t> Servers::port(std::string_view project_id) const {
  std::lock_guard lock(mutex);
  auto it = entries.find(project_id);
  if (it == entries.end()) return std::nullopt;
  return it->second->port;
}

std::vector<std::string> Servers::project_ids() const {
  std::lock_guard lock(mutex);
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries) ids.push_back(id);
  return ids;
}

Servers& servers() {
  static Servers* s = new Servers();  // never destroyed: supervisors may outlive main()
  return *s;
}

std::shared_ptr<const net::App> make_app(const std::shared_ptr<AppState>& state, bool any_origin, bool loopback_only) {
  auto app = std::make_shared<net::App>();
  app->router = build_routes(state);
  if (loopback_only) app->layers.push_back(http::host_check());
  app->layers.push_back(http::cors(any_origin));
  app->layers.push_back(http::auth(state));
  return app;
}

std::optional<fs::path> resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path() / ".." / "share" / "marlevon";
}

namespace {
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

std::optional<fs::path> widget_path() {
  if (const char* env = std::getenv("MARLEVON_WIDGET_PATH")) {
    fs::path p(env);
    if (is_regular(p)) return p;
  }
  if (auto res = resource_dir()) {
    fs::path p = *res / "widget.js";
    if (is_regular(p)) return p;
  }
  // The widget's build output in the source tree (only when this file was compiled by absolute path).
  fs::path here(__FILE__);
  if (here.is_absolute()) {
    fs::path p = here.parent_path() / ".." / ".." / "widget" / "dist" / "widget.js";
    if (is_regular(p)) return p;
  }
  return std::nullopt;
}

namespace {

// After every serve task of a start has ended: record the stop unless a newer start owns the
// project now, and drop our registry entry.
void supervise_end(const std::string& project_id, std::uint64_t generation) {
  std::lock_guard life(lifecycle_mutex());
  bool newer = false;
  {
    auto& reg = servers();
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(project_id);
    if (it != reg.entries.end()) {
      if (it->second->generation == generation) {
        reg.entries.erase(it);
      } else {
        newer = true;
      }
    }
  }
  if (!newer) (void)store::set_project_running(project_id, false, 0);
}

void start_supervisor(const std::string& project_id, std::uint64_t generation,
                      const std::vector<std::shared_ptr<net::Server>>& serve) {
  struct Join {
    std::string project_id;
    std::uint64_t generation;
    std::atomic<std::size_t> left;
  };
  auto join = std::make_shared<Join>(project_id, generation, serve.size());
  {
    std::lock_guard lock(live_starts().mutex);
    ++live_starts().count[project_id];
  }
  for (const auto& s : serve) {
    s->on_finished([join](core::Result<void> r) {
      if (!r) std::fprintf(stderr, "[server] %s: %s\n", join->project_id.c_str(), r.error().message.c_str());
      if (join->left.fetch_sub(1) != 1) return;
      boost::asio::post(core::blocking_pool(), [join] {
        supervise_end(join->project_id, join->generation);
        auto& live = live_starts();
        std::lock_guard lock(live.mutex);
        if (--live.count[join->project_id] == 0) live.count.erase(join->project_id);
      });
    });
  }
}

}  // namespace

core::Result<Project> start_server(const StartOptions& options) {
  // A folder that is not there would become a project that no run can work in.
  if (auto folder = core::existing_folder(options.dir); !folder) return std::unexpected(folder.error());
  // 1. The project of the folder.
  auto found = store::get_or_create_project(options.dir);
  if (!found) return std::unexpected(found.error());
  Project project = *found;

  std::lock_guard life(lifecycle_mutex());
  // 2. Already running: answer at once.
  if (servers().contains(project.id)) return project;

  // 3-4. Listeners.
  auto v4 = net::Listener::bind(options.network_access ? "0.0.0.0" : "127.0.0.1", options.port);
  if (!v4) return std::unexpected(v4.error());
  std::uint16_t port = (*v4)->port();
  std::vector<std::shared_ptr<net::Listener>> listeners{*v4};
  if (auto v6 = net::Listener::bind("::1", port)) listeners.push_back(*v6);

  // 5-9. The state.
  auto state = std::make_shared<AppState>();
  state->project = project;
  state->widget_path = widget_path();
  state->provider = options.provider;
  state->port = port;
  // Runs cut short by an earlier end of the application are over, and file work it left
  // unfinished is settled.
  runs::fail_interrupted_runs(project.id);
  annotations::settle_unfinished_work(project);
  auto run_events = create_runner(*state);
  state->started = std::chrono::steady_clock::now();

  // 10. The run recorder.
  start_recorder(state, std::move(run_events));

  // 11. Routes behind the token check and the origin layer.
  auto app = make_app(state, http::any_origin_flag(options.any_origin), !options.network_access);

  // 12. One serve task per listener.
  net::ServerOptions sopts;
  sopts.keep_alive = options.keep_alive;
  auto entry = std::make_shared<Servers::Entry>();
  entry->generation = next_generation.fetch_add(1);
  entry->state = state;
  entry->port = port;
  for (auto& l : listeners) entry->serve.push_back(net::Server::start(l, app, sopts));

  // 13. Register.
  {
    auto& reg = servers();
    std::lock_guard lock(reg.mutex);
    reg.entries[project.id] = entry;
  }

  // 14. Record the port; undo the start when that fails.
  if (auto rec = store::set_project_running(project.id, true, port); !rec) {
    {
      auto& reg = servers();
      std::lock_guard lock(reg.mutex);
      auto it = reg.entries.find(project.id);
      if (it != reg.entries.end() && it->second == entry) reg.entries.erase(it);
    }
    entry->signal();
    return std::unexpected(rec.error());
  }

  // 15. The supervisor.
  start_supervisor(project.id, entry->generation, entry->serve);

  // 16. The record as read before this start.
  return project;
}

core::Result<void> stop_server(std::string_view project_id) {
  std::lock_guard life(lifecycle_mutex());
  std::shared_ptr<Servers::Entry> entry;
  {
    auto& reg = servers();
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(project_id);
    if (it != reg.entries.end()) {
      entry = it->second;
      reg.entries.erase(it);
    }
  }
  if (entry) entry->signal();
  // The server has stopped whether or not the record says so: a record that could not be saved
  // (a full disk) is a failure of its own, and the next start of the application clears it.
  if (auto rec = store::set_project_running(project_id, false, 0); !rec)
    std::fprintf(stderr, "[server] %.*s: could not record that its server stopped: %s\n",
                 static_cast<int>(project_id.size()), project_id.data(), rec.error().message.c_str());
  return {};
}

bool stop_all_servers(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  const std::vector<std::string> ids = servers().project_ids();
  for (const std::string& id : ids) (void)stop_server(id);
  bool ended = true;
  for (const std::string& id : ids) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ended = wait_until_ended(id, std::max(left, std::chrono::milliseconds(0))) && ended;
  }
  return ended;
}

bool wait_until_ends_left(std::string_view project_id, int starts, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int live = 0;
    {
      auto& starts_now = live_starts();
      std::lock_guard lock(starts_now.mutex);
      if (auto it = starts_now.count.find(project_id); it != starts_now.count.end()) live = it->second;
    }
    if (live <= starts) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool wait_until_ended(std::string_view project_id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_until_ends_left(project_id, 0, timeout)) return false;
  for (;;) {
    if (!servers().contains(project_id)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace marlevon::server
