#pragma once
// The run routes (reply, cancel, permission) and run dispatch, plus the run records the run
// recorder works on. A new annotation (review/new_annotation.hpp) starts its first run here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {

struct AppState;

// The record of one dispatched run, from its dispatch to its end.
struct RunInfo {
  std::string label;  // agent id with an ASCII first letter upper-cased ("claude" → "Claude")
  std::string text;   // the run's agent text so far (review mode only)
  std::string error_output;  // the end of the run's error output so far (the cause of a failure)
  bool auto_approve = false;
  bool resume = false;
  bool in_changes_block = false;
  bool not_found = false;
  // The record of the next run dispatched for the same annotation while this one is live.
  // `AppState::runs` holds the oldest live record of each annotation; a follow-up queued behind
  // a live run is chained here, so each run keeps its own record and mode.
  std::shared_ptr<RunInfo> later;
};

namespace runs {

// ---- run records (each takes AppState::runs_mutex for its own access only) ---------------

// Appends a record at the end of the annotation's chain.
void push_run(AppState& state, const std::string& annotation_id, RunInfo info);
// A copy of the annotation's oldest (the running) record, without its chain.
std::optional<RunInfo> oldest_run(AppState& state, const std::string& annotation_id);
// A copy of the newest (the last dispatched) record, without its chain.
std::optional<RunInfo> newest_run(AppState& state, const std::string& annotation_id);
// Removes and answers the oldest record; the next one (if any) becomes the oldest.
std::optional<RunInfo> pop_run(AppState& state, const std::string& annotation_id);

// The label of an agent id.
std::string run_label(std::string_view provider);

// ---- dispatch and routes ------------------------------------------------------------------

// Records the run and queues it on the server's runner. The agent is the annotation's
// `provider`, or the default one when it has none. Never fails.
void dispatch(AppState& state, const Annotation& annotation, std::string prompt,
              std::optional<std::string> resume_session_id, bool auto_approve);

// Annotations stored as queued, running or applying whose run no longer exists (the application
// ended during it) become failed. Called as the project's server starts.
void fail_interrupted_runs(std::string_view project_id);

// The agent of a new annotation: `requested` when it is an enabled agent, else the default one.
std::string agent_for_new(const AppState& state, const std::optional<std::string>& requested);

// Queues the first run of an annotation just stored: its prompt (review mode unless
// `auto_approve`), then dispatch.
void start_first_run(AppState& state, const Annotation& annotation, bool auto_approve);

// POST /annotations/{id}/reply, /cancel and /permission.
net::Router router(const std::shared_ptr<AppState>& state);

}  // namespace runs
}  // namespace marlevon::server
