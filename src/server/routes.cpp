#include "server/routes.hpp"

#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/review/annotations.hpp"
#include "server/review/git.hpp"
#include "server/review/mcp.hpp"
#include "server/runs/providers.hpp"
#include "server/runs/run_queue.hpp"
#include "server/runs/run_recorder.hpp"
#include "server/runs/run_routes.hpp"

// Each group adds its header here and one line below, in the order listed in routes.hpp.

namespace marlevon::server {

net::Router build_routes(const std::shared_ptr<AppState>& state) {
  net::Router routes = http::router(state);
  routes.merge(annotations::router(state));     // review routes
  routes.merge(git::router(state));             // POST /annotations/{id}/commit
  routes.merge(providers_router(state));        // GET /providers
  routes.merge(runs::router(state));            // run routes
  routes.merge(mcp::router(state));             // /mcp
  return routes;
}

RunEventReceiver create_runner(AppState& state) {
  auto [runner, events] = Runner::create(state.project.path);
  state.runner = std::move(runner);
  return std::move(events);
}

void start_recorder(const std::shared_ptr<AppState>& state, RunEventReceiver run_events) {
  runs::start_recording(state, std::move(run_events));
}

}  // namespace marlevon::server
