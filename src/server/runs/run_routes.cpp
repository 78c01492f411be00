/*
 * Starts agent runs for annotations and answers the posts that reply to one, cancel one or settle
 * a permission request. A run passes through dispatch, which picks the agent, appends a record to
 * the annotation's chain in state.runs and then hands the request to the runner. The chain is
 * ordered oldest first and guarded by runs_mutex; readers get copies, so they hold no lock while
 * using them. A reply is saved to the annotation before its run is dispatched, and takes its
 * approval mode from the newest record still in the chain. The handlers do their store work
 * through run_blocking rather than directly in the coroutine.
 */
#include "server/runs/run_routes.hpp"

#include <iostream>

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/annotation_helpers.hpp"
#include "server/app_state.hpp"
#include "server/runs/prompt.hpp"
#include "server/runs/providers.hpp"
#include "server/runs/run_queue.hpp"
#include "server/runs/run_recorder.hpp"
#include "server/store/settings.hpp"
#include "server/store/store.hpp"

namespace marlevon::server {
namespace runs {

namespace {

using core::JsonNode;
using core::Result;

// Walks the chain to its last record; called with runs_mutex held.
RunInfo* last_of(RunInfo* r) {
  while (r && r->later) r = r->later.get();
  return r;
}

// The copy shares the rest of the chain through its pointer. Dropping that pointer keeps callers
// from walking records that other threads may change once the lock is released.
RunInfo without_chain(const RunInfo& r) {
  RunInfo copy = r;
  copy.later.reset();
  return copy;
}

std::string preferred_agent(const AppState& state) { return state.provider ? *state.provider : "claude"; }

}  // namespace

// ---- run records --------------------------------------------------------------------------

void push_run(AppState& state, const std::string& annotation_id, RunInfo info) {
  auto record = std::make_shared<RunInfo>(std::move(info));
  // A record passed in with successors would otherwise bring its own chain along.
  record->later.reset();
  std::lock_guard lock(state.runs_mutex);
  // The lookup creates an empty slot for an annotation without runs, which the branch below fills
  // at once, still under the lock.
  auto& head = state.runs[annotation_id];
  if (!head) {
    head = std::move(record);
  } else {
    last_of(head.get())->later = std::move(record);
  }
}

std::optional<RunInfo> oldest_run(AppState& state, const std::string& annotation_id) {
  std::lock_guard lock(state.runs_mutex);
  auto it = state.runs.find(annotation_id);
  if (it == state.runs.end() || !it->second) return std::nullopt;
  return without_chain(*it->second);
}

std::optional<RunInfo> newest_run(AppState& state, const std::string& annotation_id) {
  std::lock_guard lock(state.runs_mutex);
  auto it = state.runs.find(annotation_id);
  if (it == state.runs.end() || !it->second) return std::nullopt;
  return without_chain(*last_of(it->second.get()));
}

// Removes the oldest record and makes its successor the head: with A, B, C in the chain it returns
// A and leaves B, C. When the last record goes, the map entry goes with it, so an annotation
// without runs has no entry.
std::optional<RunInfo> pop_run(AppState& state, const std::string& annotation_id) {
  std::lock_guard lock(state.runs_mutex);
  auto it = state.runs.find(annotation_id);
  if (it == state.runs.end() || !it->second) return std::nullopt;
  // The head is moved out first so that it stays alive while its successor is moved into the slot
  // it came from.
  std::shared_ptr<RunInfo> head = std::move(it->second);
  if (head->later) {
    it->second = std::move(head->later);
  } else {
    state.runs.erase(it);
  }
  return without_chain(*head);
}

// Raises a first letter from a to z and leaves the rest alone, so "claude" gives "Claude"; an
// empty name stays empty.
std::string run_label(std::string_view provider) {
  std::string label(provider);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

// ---- dispatch -----------------------------------------------------------------------------

void fail_interrupted_runs(std::string_view project_id) {
  auto in_progress = [](const Annotation& a) {
    return a.status == Status::Queued || a.status == Status::Running || a.status == Status::Applying;
  };
  std::vector<std::string> ids;
  // Only the statuses are looked at: a long history's stored events are not decoded.
  for (const Annotation& a : store::list_annotations_without_events(project_id))
    if (in_progress(a) && !run_is_live(a.id)) ids.push_back(a.id);
  // With nothing to mark, the project's file is not opened for an update.
  if (ids.empty()) return;
  auto saved = store::update_annotations(project_id, [&](const store::AnnotationLookup& find) {
    for (const std::string& id : ids) {
      // Looked at again under the lock: a run may have begun or ended meanwhile.
      Annotation* a = find(id);
      // The lookup gives null for an annotation that is no longer there, so the pointer is tested
      // before the status.
      if (!a || !in_progress(*a) || run_is_live(a->id)) continue;
      set_stage(*a, Status::Failed, "Interrupted", "The application ended before the agent finished");
      a->updated_at = store::now();
    }
  });
  if (!saved)
    std::cerr << "[server] could not mark the interrupted runs of project " << project_id
              << " as failed: " << saved.error().message << "\n";
}

void dispatch(AppState& state, const Annotation& annotation, std::string prompt,
              std::optional<std::string> resume_session_id, bool auto_approve) {
  Settings settings = store::read_settings();
  // The annotation's own agent comes first; the settings and the server's preference count only
  // when it names none.
  std::string provider =
      annotation.provider ? *annotation.provider : default_provider_name(settings, preferred_agent(state));

  RunInfo info;
  info.label = run_label(provider);
  info.auto_approve = auto_approve;
  // Must be read before the session id is moved into the request below.
  info.resume = resume_session_id.has_value();
  // The record goes in before the request is queued, so a run that starts at once already has its
  // label and mode on record.
  push_run(state, annotation.id, std::move(info));

  RunRequest request;
  request.project_id = state.project.id;
  request.annotation_id = annotation.id;
  request.prompt = std::move(prompt);
  request.provider = std::move(provider);
  request.resume_session_id = std::move(resume_session_id);
  request.auto_approve = auto_approve;
  if (state.runner) {
    state.runner->enqueue(std::move(request));
  } else {
    // Without a run queue the run can never end; drop its record so a reply reads no live mode.
    std::cerr << "[server] no run queue for project " << state.project.id << "; run of " << annotation.id
              << " not started\n";
    pop_run(state, annotation.id);
  }
}

// A requested agent is used only if the settings enable it; otherwise the choice falls back to the
// default without reporting an error.
std::string agent_for_new(const AppState& state, const std::optional<std::string>& requested) {
  Settings settings = store::read_settings();
  return requested && is_provider_enabled(settings, *requested) ? *requested
                                                                 : default_provider_name(settings, preferred_agent(state));
}

// A first run has no session to resume, and its prompt is built with the opposite of auto_approve
// as the last argument.
void start_first_run(AppState& state, const Annotation& annotation, bool auto_approve) {
  dispatch(state, annotation, build_prompt(state.project, annotation, !auto_approve), std::nullopt, auto_approve);
}

namespace {

// ---- reply, cancel, permission -----------------------------------------------------------

struct ReplyBody {
  std::string feedback;
};

// The index is the member's position in the list of names, so 0 is feedback and other members are
// passed over. If feedback is absent the text stays empty, which reply_now answers with 400.
Result<ReplyBody> read_reply_body(const JsonNode& node) {
  ReplyBody body;
  auto walked = core::for_each_member(node, "ReplyBody", {"feedback"}, [&](int idx, const core::JsonMember& m) -> Result<void> {
    if (idx != 0) return {};
    auto text = required_text(m.key, m.value);
    if (!text) return std::unexpected(text.error());
    body.feedback = std::move(*text);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return body;
}

struct PermissionBody {
  std::string permission_id;
  std::optional<std::string> option_id;
};

Result<PermissionBody> read_permission_body(const JsonNode& node) {
  PermissionBody body;
  auto walked = core::for_each_member(node, "PermissionBody", {"permissionId", "optionId"},
                                      [&](int idx, const core::JsonMember& m) -> Result<void> {
    if (idx == 0) {
      auto text = required_text(m.key, m.value);
      if (!text) return std::unexpected(text.error());
      // Stays empty when the member is absent; no pending request is then likely to match, and
      // permission_now decides by lookup.
      body.permission_id = std::move(*text);
    } else if (idx == 1 && !m.value.is_null()) {
      if (!m.value.is_string()) return core::fail(wrong_type(m.key, m.value, "a string"));
      body.option_id = m.value.text;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return body;
}

net::Response reply_now(AppState& state, const std::string& id, const ReplyBody& body) {
  std::string text(core::trim(body.feedback));
  // The follow-up keeps the mode of the newest live run; without one it only proposes changes.
  std::optional<RunInfo> live = newest_run(state, id);
  bool auto_approve = live && live->auto_approve;
  // One store operation from the read to the save, so no change saved meanwhile (by this program
  // or another) is lost; the run starts once its record is saved.
  std::optional<Annotation> queued;
  std::string prompt;
  net::Response answer = modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    if (text.empty()) return error(400, "feedback is required");
    // The limit applies to the trimmed text and counts characters, not bytes.
    if (core::count_chars(text) > kFeedbackMax) return error(400, "feedback must be 5000 characters or fewer");
    // Built before the message is appended, so the annotation's history does not yet hold the new
    // text, which is passed separately.
    prompt = build_reply_prompt(state.project, a, text);
    if (!a.messages) a.messages.emplace();
    a.messages->push_back(Message{store::now(), Role::User, text});
    a.status = Status::Queued;
    a.stage = "Queued";
    // Copied after the changes, because dispatch runs outside the store operation and needs the
    // queued state.
    queued = a;
    return std::nullopt;
  });
  // A refused reply or a failed save starts no run. The stored session id, if there is one, lets
  // the agent continue its earlier conversation.
  if (answer.status == 200 && queued) dispatch(state, *queued, std::move(prompt), queued->session_id, auto_approve);
  return answer;
}

net::Response cancel_now(AppState& state, const std::string& id) {
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    // The runner is asked first, and the annotation is marked as cancelled only if it accepts.
    // Without a runner, or with no process to stop, the answer is 400.
    if (!state.runner || !state.runner->cancel(id)) return error(400, "No running process for this annotation");
    set_stage(a, Status::Failed, "Cancelled", kRunCancelled);
    return std::nullopt;
  });
}

net::Response permission_now(AppState& state, const std::string& id, PermissionBody body) {
  bool matches = false;
  {
    std::lock_guard lock(state.permissions_mutex);
    auto it = state.permissions.find(body.permission_id);
    // The request must belong to the annotation in the path; an id pending for another annotation
    // gets the same 404 as an unknown one.
    matches = it != state.permissions.end() && it->second == id;
  }
  if (!matches) return error(404, "Permission request not found");
  std::optional<std::string> option;
  // An empty option id is treated like a missing one, and resolve_permission takes none as given
  // up.
  if (body.option_id && !body.option_id->empty()) option = std::move(body.option_id);
  // Called after the lock is released. If the request was settled in between, the id is unknown
  // there and the call does nothing.
  resolve_permission(state, body.permission_id, std::move(option));
  return net::Response::json(200, core::Json{{"ok", true}});
}

}  // namespace

// ---- the route group ----------------------------------------------------------------------

net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  // Each handler holds its own shared pointer, so the state lives as long as the routes do.
  r.post("/annotations/{id}/reply", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto body = co_await net::read_json_as<ReplyBody>(req, read_reply_body);
    if (!body) co_return std::move(body.error());
    std::string id = req.param("id");
    // The references to id and body stay valid because the coroutine is suspended, with its locals
    // alive, until the blocking work returns.
    co_return co_await core::run_blocking([&state, &id, &body] { return reply_now(*state, id, *body); });
  });
  r.post("/annotations/{id}/cancel", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    co_return co_await core::run_blocking([&state, &id] { return cancel_now(*state, id); });
  });
  r.post("/annotations/{id}/permission", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto body = co_await net::read_json_as<PermissionBody>(req, read_permission_body);
    if (!body) co_return std::move(body.error());
    std::string id = req.param("id");
    co_return co_await core::run_blocking(
        [&state, &id, &body] { return permission_now(*state, id, std::move(*body)); });
  });
  return r;
}

}  // namespace runs
}  // namespace marlevon::server
