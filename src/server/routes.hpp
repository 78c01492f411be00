#pragma once
// Where a start merges the route groups and wires the run queue and the run recorder.
// routes.cpp is the one place to add a group: one line each, in this order:
//   1. the server's own routes (http::router)
//   2. the review routes (annotations::router), POST /annotations among them
//   3. POST /annotations/{id}/commit (git::commit_changes)
//   4. GET /providers (providers_router)
//   5. the run routes: .../reply, .../cancel, .../permission (runs::router)
//   6. /mcp (mcp::router)
// A group is a function `net::Router <name>(const std::shared_ptr<AppState>&)`.
#include <memory>

#include "net/router.hpp"
#include "server/runs/run_types.hpp"

namespace marlevon::server {

struct AppState;

// Step 11 of a start: every group merged, in the order above.
net::Router build_routes(const std::shared_ptr<AppState>& state);

// Step 5: creates the run queue for the project folder into `state.runner` and answers the
// receiving end of its run-event channel, for step 10.
RunEventReceiver create_runner(AppState& state);

// Step 10: starts the run recorder (detached) on the receiver answered by create_runner.
void start_recorder(const std::shared_ptr<AppState>& state, RunEventReceiver run_events);

}  // namespace marlevon::server
