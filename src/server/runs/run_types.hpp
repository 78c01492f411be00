#pragma once
// What passes between the run routes, the run queue and the run recorder: the queued request, the
// events a run reports, the normalized agent output and the options of a permission request. Plain
// data: the channel that carries the events is only named here (emitter.hpp sends on it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel_fwd.hpp"
#include "core/json.hpp"

namespace marlevon::server {

// An agent output line longer than this is cut off: a line that never ends would otherwise grow
// in memory for as long as the agent prints. What the run says about it:
inline constexpr std::size_t kMaxAgentLine = std::size_t{64} << 20;
inline constexpr std::string_view kAgentLineCutOff = "The agent printed a line longer than 64 MiB; it was cut off";
// The "[server] " line that tells it on standard error.
void report_line_cut_off(const std::string& annotation_id);

// One queued run.
struct RunRequest {
  std::string project_id;     // names the screenshots folder
  std::string annotation_id;  // every event of the run carries it
  std::string prompt;
  std::string provider;       // agent id
  std::optional<std::string> resume_session_id;
  bool auto_approve = false;  // apply mode; false is review mode
};

// ---- normalized agent output ----------------------------------------------------------------

struct AgentText {
  std::string text;
};
struct AgentToolUse {
  std::string tool_name;
  core::Json tool_input;
};
struct AgentSystem {
  std::string session_id;
};
struct AgentStderr {
  std::string text;
};
struct AgentRaw {
  std::string text;
};
using AgentEvent = std::variant<AgentText, AgentToolUse, AgentSystem, AgentStderr, AgentRaw>;

bool operator==(const AgentText&, const AgentText&);
bool operator==(const AgentToolUse&, const AgentToolUse&);
bool operator==(const AgentSystem&, const AgentSystem&);
bool operator==(const AgentStderr&, const AgentStderr&);
bool operator==(const AgentRaw&, const AgentRaw&);

// {"type":"text","text":…} / {"type":"tool_use","toolName":…,"toolInput":…} /
// {"type":"system","sessionId":…} / {"type":"stderr","text":…} / {"type":"raw","text":…}
core::Json to_json(const AgentEvent& event);
// The "type" word of an event.
const char* agent_event_type(const AgentEvent& event);

// One choice offered with a permission request: {"optionId","name","kind"}.
struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind;
  bool operator==(const PermissionOption&) const = default;
};
core::Json to_json(const PermissionOption& option);

// ---- run events ---------------------------------------------------------------------------

// The agent process is running; the run can be cancelled from now on.
struct RunStarted {};
// Raw progress, forwarded to the interface unchanged.
struct RunUpdate {
  core::Json value;
};
// Normalized agent output. `pre_write_snapshot` travels beside a line-mode "Write" tool call:
// the target file's text as read when the worker parsed the call (before the tool ran). It is
// never part of the event's JSON form. Absent when the file was missing, unreadable, outside the
// project folder, or already held the new content.
struct RunAgent {
  AgentEvent event;
  std::optional<std::string> pre_write_snapshot;
};
// The agent asks for permission (protocol mode only).
struct RunPermission {
  std::string permission_id;
  std::string title;
  std::vector<PermissionOption> options;
};
// The activity entry of a cancelled run.
inline constexpr std::string_view kRunCancelled = "Run cancelled by user";
// The run is over; sent exactly once per request the worker takes. No code after a signal or a
// cancel. `cancelled`: a cancel reached this run (it took the run's cancel signal).
struct RunExit {
  std::optional<std::int32_t> code;
  bool cancelled = false;
};
// The server's own word about the run (output it had to leave out): an activity entry.
struct RunNotice {
  std::string text;
};
using RunEvent = std::variant<RunStarted, RunUpdate, RunAgent, RunPermission, RunExit, RunNotice>;

// (annotation id, event): the item of the run-event channel.
using RunEventItem = std::pair<std::string, RunEvent>;
using RunEventSender = core::QueueSender<RunEventItem>;
using RunEventReceiver = core::QueueReceiver<RunEventItem>;

// About the bytes of memory an item holds.
std::size_t run_event_weight(const RunEventItem& item);
// The weight of the events a runner may have waiting for the recorder before it stops reading its
// agent's output (it goes on once the recorder has taken them).
inline constexpr std::size_t kRunBacklog = std::size_t{8} << 20;

}  // namespace marlevon::server
