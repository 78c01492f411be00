#pragma once
// The run recorder: turns every event of the server's runs into the stored annotation and into
// events on GET /events, and decides how a run ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "server/runs/run_types.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {

struct AppState;

namespace runs {

// The opening of the agent's block of proposed changes, and its closing fence.
inline constexpr std::string_view kChangesTag = "```marlevon-changes";
inline constexpr std::string_view kFence = "```";

// Starts, detached on the runtime, the task that handles the events of the server's runner until
// the channel is closed and drained and nothing waits to be saved; once per server. While events
// wait to be saved again (below) it takes nothing new, so the agents are held back at the queue's
// bound, and tries again every second.
void start_recording(std::shared_ptr<AppState> state, RunEventReceiver events);

// Handles one event synchronously (store work included): what `consume` does for each item. The
// record of a run is removed at its end, whether or not the outcome could be saved. Events whose
// save fails (a full disk, a file that cannot be read) are kept, in order, and saved before
// anything newer once the store takes them. At most one recorder saves a project's events at a
// time: one with events kept waits its turn behind another's.
void handle_event(AppState& state, const std::string& annotation_id, RunEvent event);

// Handles events in order with one read-change-save of the project's file for the events up to
// and including each run's end (fewer saves, the same stored file as one event at a time), then
// announces each changed annotation once, in its final state. What `consume` does for each batch.
void handle_events(AppState& state, std::vector<RunEventItem> items);

// Answers a pending permission request (none: given up) and announces it; unknown ids do nothing.
void resolve_permission(AppState& state, const std::string& permission_id, std::optional<std::string> option_id);

// The one-line activity text for a tool use, or none.
std::optional<std::string> summarize_tool(std::string_view root, std::string_view name, const core::Json& input);

// The proposed changes of a review run's text, or none when there is no usable block.
std::optional<std::vector<Change>> proposed_changes_in(std::string_view text);

// Minutes saved by the annotation's changes (or proposed changes): 5 to 180.
double estimate_minutes(const Annotation& a);
// The same for one list of changes (5 for none).
double estimate_minutes(const std::vector<Change>& changes);

}  // namespace runs
}  // namespace marlevon::server
