#include "server/runs/run_recorder.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <iostream>
#include <set>
#include <span>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "core/channel.hpp"
#include "core/child_groups.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "server/annotation_helpers.hpp"
#include "server/app_state.hpp"
#include "server/project_paths.hpp"
#include "server/runs/prompt.hpp"
#include "server/runs/run_queue.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::runs {

namespace {

using core::Json;

constexpr std::size_t kActivityChars = 400;
// The end of a run's error output kept for the cause of a failure.
constexpr std::size_t kErrorOutputKept = 4096;
const std::set<std::string_view> kEditTools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string string_member(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const std::string* string_ptr(const Json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The annotation's oldest live record, created with defaults when there is none. Call with
// runs_mutex held.
RunInfo& oldest_or_new(AppState& state, const std::string& annotation_id) {
  auto& head = state.runs[annotation_id];
  if (!head) head = std::make_shared<RunInfo>();
  return *head;
}

// Removes the project root from every key and string value, at any depth, in place. Working on
// the values rather than the JSON text keeps a root with a quote or backslash removable and the
// result valid; most values hold no root and are left as they are.
void strip_root_in(const std::string& root, Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (holds_root(root, text)) text = strip_root(root, text);
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) strip_root_in(root, item);
    return;
  }
  if (!value.is_object()) return;
  bool keys = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    strip_root_in(root, it.value());
    keys = keys || holds_root(root, it.key());
  }
  if (!keys) return;
  // Keys that become equal keep the first one's place and the last one's value.
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[strip_root(root, it.key())] = std::move(it.value());
  value = std::move(out);
}

StoredEvent stored_event(const std::string& root, Json event_json) {
  StoredEvent stored;
  stored.ts = store::now();
  strip_root_in(root, event_json);
  stored.data = std::move(event_json);
  auto type = stored.data.is_object() ? stored.data.find("type") : stored.data.end();
  stored.type = (stored.data.is_object() && type != stored.data.end() && type->is_string()) ? type->get<std::string>()
                                                                                              : "raw";
  return stored;
}

// The first fence in `text` that opens its line (blanks before it allowed; the start of a chunk
// counts as the start of a line): a fence inside the block's JSON does not close it.
std::size_t closing_fence(std::string_view text) {
  for (std::size_t at = text.find(kFence); at != std::string_view::npos; at = text.find(kFence, at + 1)) {
    std::size_t line = text.find_last_not_of(" \t", at == 0 ? std::string_view::npos : at - 1);
    if (at == 0 || line == std::string_view::npos || text[line] == '\n') return at;
  }
  return std::string_view::npos;
}

// The part of a chunk outside the changes block (and whether the block goes on past it). The
// agent's reason for a change often shares one text with the block: only the block is hidden.
std::string outside_changes_block(std::string_view text, bool& in_block) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    if (in_block) {
      std::size_t fence = closing_fence(text);
      if (fence == std::string_view::npos) break;
      in_block = false;
      text.remove_prefix(fence + kFence.size());
      continue;
    }
    std::size_t tag = text.find(kChangesTag);
    pieces.push_back(core::trim(text.substr(0, tag)));
    if (tag == std::string_view::npos) break;
    in_block = true;
    text.remove_prefix(tag + kChangesTag.size());
  }
  std::string shown;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (!shown.empty()) shown += "\n\n";
    shown += piece;
  }
  return shown;
}

// Follows agent text on the run's record: review mode keeps the text (for the proposed changes
// at the end) and hides the changes block. Answers the text to show, trimmed; empty when none.
std::string track_text(AppState& state, const std::string& annotation_id, const std::string& text) {
  if (core::is_blank(text)) return {};
  std::lock_guard lock(state.runs_mutex);
  RunInfo& run = oldest_or_new(state, annotation_id);
  if (contains(text, kNotFoundSentence)) run.not_found = true;
  if (run.auto_approve) return std::string(core::trim(text));
  run.text += text;
  return outside_changes_block(text, run.in_changes_block);
}

// Keeps the end of the run's error output on its record, for the cause of a failure.
void track_error_output(AppState& state, const std::string& annotation_id, std::string_view text) {
  std::lock_guard lock(state.runs_mutex);
  auto it = state.runs.find(annotation_id);
  if (it == state.runs.end() || !it->second) return;
  std::string& kept = it->second->error_output;
  kept += text;
  if (kept.size() > kErrorOutputKept) kept.erase(0, kept.size() - kErrorOutputKept);
}

// What a failed run said last on its error output: its last lines, at most 400 characters (the
// start of the last line when that alone is longer).
std::optional<std::string> failure_cause(std::string_view error_output) {
  std::string text = core::to_utf8_lossy(error_output);  // the kept end may start inside a character
  std::string_view rest = core::trim(text);
  if (rest.empty()) return std::nullopt;
  while (core::count_chars(rest) > kActivityChars) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::string(core::take_chars(rest, kActivityChars));
    rest = core::trim(rest.substr(nl + 1));
  }
  return std::string(rest);
}

bool applies_edits(AppState& state, const std::string& annotation_id) {
  std::lock_guard lock(state.runs_mutex);
  auto it = state.runs.find(annotation_id);
  return it != state.runs.end() && it->second && it->second->auto_approve;
}

Change edit_change(const std::string& path, const Json& from) {
  Change c;
  c.type = ChangeType::Edit;
  c.file_path = path;
  c.old_string = string_member(from, "old_string");
  c.new_string = string_member(from, "new_string");
  return c;
}

void on_tool_use(const AppState& state, Annotation& a, const std::string& name, const Json& input, bool apply,
                 const std::optional<std::string>& snapshot) {
  const std::string& root = state.project.path;
  std::optional<std::string> summary = summarize_tool(root, name, input);
  if (summary && summary->empty()) summary.reset();

  if (!kEditTools.contains(name)) {
    if (summary) append_activity(state, a, *summary);
    return;
  }
  if (!apply) return;

  std::optional<std::string> refused;
  if (const std::string* file_path = string_ptr(input, "file_path")) {
    std::string path = rel_path(root, *file_path);
    if (!a.changes) a.changes.emplace();
    // No revert or commit ever works inside a .git folder: such an edit is no change to keep.
    if (paths::names_git_folder(path)) {
      refused = paths::failure(root, path, std::string(paths::kInsideGit) + ", not recorded");
    } else if (name == "Edit") {
      a.changes->push_back(edit_change(path, input));
    } else if (name == "MultiEdit") {
      auto edits = input.find("edits");
      if (edits != input.end() && edits->is_array()) {
        for (const auto& e : *edits) a.changes->push_back(edit_change(path, e));
      }
    } else if (name == "Write") {
      Change c;
      c.type = ChangeType::Write;
      c.file_path = path;
      c.content = string_member(input, "content");
      c.pre_write_snapshot = snapshot;
      a.changes->push_back(std::move(c));
    }
  }
  set_stage(a, Status::Applying, summary ? *summary : "Applying changes",
            summary ? std::optional<std::string_view>(*summary) : std::nullopt);
  if (refused) push_activity(a, std::move(*refused));
}

}  // namespace

std::optional<std::string> summarize_tool(std::string_view root, std::string_view name, const Json& input) {
  struct Form {
    std::string_view tool;
    const char* member;
    std::size_t chars;  // 0: a path shown relative to the root
    std::string_view before;
    std::string_view after;
  };
  static constexpr Form kForms[] = {
      {"Read", "file_path", 0, "Reading ", ""},
      {"Write", "file_path", 0, "Writing ", ""},
      {"Edit", "file_path", 0, "Editing ", ""},
      {"MultiEdit", "file_path", 0, "Editing ", ""},
      {"NotebookEdit", "notebook_path", 0, "Editing ", ""},
      {"Grep", "pattern", 60, "Searching for `", "`"},
      {"Glob", "pattern", 60, "Finding files `", "`"},
      {"Bash", "command", 80, "Running `", "`"},
      {"Task", "description", 80, "Task: ", ""},
      {"WebFetch", "url", 80, "Fetching ", ""},
      {"WebSearch", "query", 60, "Searching web: ", ""},
  };
  for (const auto& f : kForms) {
    if (f.tool != name) continue;
    const std::string* value = string_ptr(input, f.member);
    if (!value) return std::nullopt;
    std::string shown = f.chars == 0 ? rel_path(root, *value) : std::string(core::take_chars(*value, f.chars));
    return std::string(f.before) + shown + std::string(f.after);
  }
  if (name.empty()) return std::nullopt;
  return "Using " + std::string(name);
}

std::optional<std::vector<Change>> proposed_changes_in(std::string_view text) {
  std::size_t tag = text.find(kChangesTag);
  if (tag == std::string_view::npos) return std::nullopt;
  std::size_t line_end = text.find('\n', tag + kChangesTag.size());
  if (line_end == std::string_view::npos) return std::nullopt;
  std::size_t fence = text.find(kFence, line_end + 1);
  if (fence == std::string_view::npos) return std::nullopt;
  auto parsed = parse_changes(text.substr(line_end + 1, fence - line_end - 1));
  if (!parsed || parsed->empty()) return std::nullopt;
  return std::move(*parsed);
}

double estimate_minutes(const std::vector<Change>& list) {
  if (list.empty()) return 5;
  std::size_t lines = 0;
  std::set<std::string> files;
  for (const auto& c : list) {
    const std::optional<std::string>& body = c.type == ChangeType::Write ? c.content : c.new_string;
    if (body) lines += 1 + static_cast<std::size_t>(std::count(body->begin(), body->end(), '\n'));
    files.insert(c.file_path);
  }
  std::size_t estimate = lines / 5 + 10 * files.size();
  return static_cast<double>(std::clamp<std::size_t>(estimate, 5, 180));
}

double estimate_minutes(const Annotation& a) {
  if (a.changes && !a.changes->empty()) return estimate_minutes(*a.changes);
  return estimate_minutes(a.proposed_changes.value_or(std::vector<Change>{}));
}

void resolve_permission(AppState& state, const std::string& permission_id, std::optional<std::string> option_id) {
  std::string annotation_id;
  {
    std::lock_guard lock(state.permissions_mutex);
    auto it = state.permissions.find(permission_id);
    if (it == state.permissions.end()) return;
    annotation_id = std::move(it->second);
    state.permissions.erase(it);
  }
  if (state.runner) state.runner->answer_permission(permission_id, option_id);
  Json payload = Json::object();
  payload["id"] = annotation_id;
  payload["permissionId"] = permission_id;
  payload["optionId"] = option_id ? Json(*option_id) : Json(nullptr);
  state.events.broadcast("annotation:permission-resolved", std::move(payload));
}

namespace {

Json permission_payload(const std::string& annotation_id, const RunPermission& p) {
  Json options = Json::array();
  for (const auto& o : p.options) options.push_back(to_json(o));
  Json payload = Json::object();
  payload["id"] = annotation_id;
  payload["permissionId"] = p.permission_id;
  payload["title"] = p.title;
  payload["options"] = std::move(options);
  return payload;
}

void on_started(Annotation& a, const std::optional<RunInfo>& run) {
  if (!run) {
    set_stage(a, Status::Running, "Running", "Run started");
  } else if (run->resume) {
    set_stage(a, Status::Running, "Continuing", "Resuming session");
  } else {
    set_stage(a, Status::Running, run->label + " started", "Started " + run->label + " session");
  }
}

// `shown` and `apply` come from the run's record (track_text, applies_edits).
void on_agent_event(const AppState& state, Annotation& a, const RunAgent& agent, const std::string& shown,
                    bool apply) {
  if (!a.events) a.events.emplace();
  a.events->push_back(stored_event(state.project.path, to_json(agent.event)));
  if (std::holds_alternative<AgentText>(agent.event)) {
    if (!shown.empty()) append_activity(state, a, core::take_chars(shown, kActivityChars));
  } else if (const auto* tool = std::get_if<AgentToolUse>(&agent.event)) {
    on_tool_use(state, a, tool->tool_name, tool->tool_input, apply, agent.pre_write_snapshot);
  } else if (const auto* system = std::get_if<AgentSystem>(&agent.event)) {
    if (!a.session_id) a.session_id = system->session_id;
  }
}

// The outcome of a run that ended with `code`, from its record.
void on_exit(const AppState& state, Annotation& a, const RunInfo& run, std::optional<std::int32_t> code,
             bool cancelled) {
  if (cancelled) {
    // The cancel has told how the run ends; what the agent does with the signal adds nothing. Its
    // save and the run's own are not ordered: a start saved after it shows the run going again, and
    // a cancel whose save failed shows nothing.
    if (a.status != Status::Failed || a.stage != "Cancelled") set_stage(a, Status::Failed, "Cancelled", kRunCancelled);
    return;
  }
  if (code == 0 && run.not_found) {
    set_stage(a, Status::Failed, "Element not found",
              "Element not found in this project. The widget embed may belong to a different project.");
    return;
  }
  if (code == 0 && run.auto_approve) {
    set_stage(a, Status::Completed, "Completed", "Run finished");
  } else if (code == 0) {
    if (auto proposed = proposed_changes_in(run.text)) {
      // The edits applied before stay on the record (revert still finds them); a record without
      // any gets its empty list. The estimate is of what this run proposes.
      a.proposed_changes = std::move(*proposed);
      if (!a.changes) a.changes.emplace();
      set_stage(a, Status::Review, "Review", "Changes ready for review");
      a.estimated_minutes_saved = estimate_minutes(*a.proposed_changes);
      return;
    } else {
      set_stage(a, Status::Completed, "Completed");
    }
  } else {
    std::string shown = code ? std::to_string(*code) : "unknown";
    set_stage(a, Status::Failed, "Failed (exit " + shown + ")", "Run failed with exit code " + shown);
    // The cause, as an entry of its own that the task view can tell apart.
    if (auto cause = failure_cause(run.error_output))
      push_activity(a, strip_root(state.project.path, *cause), Role::System);
    return;
  }
  a.estimated_minutes_saved = estimate_minutes(a);
}

// Gives up the requests of an annotation whose run has ended.
void give_up_permissions(AppState& state, const std::string& annotation_id) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(state.permissions_mutex);
    for (const auto& [permission_id, owner] : state.permissions) {
      if (owner == annotation_id) pending.push_back(permission_id);
    }
  }
  for (const auto& id : pending) resolve_permission(state, id, std::nullopt);
}

}  // namespace

namespace {

// What applying an event needs from the run records, taken before the store operation: the store
// lock is never held together with the run table's lock.
struct Prepared {
  std::optional<RunInfo> run;  // Started, Exit
  std::string shown;           // agent text: what reaches the activity and the conversation
  bool apply = false;          // agent tool use
  bool announced = false;      // a permission request: announced already (a save may be tried again)
};

Prepared prepare(AppState& state, const std::string& annotation_id, const RunEvent& event) {
  Prepared p;
  if (std::holds_alternative<RunStarted>(event) || std::holds_alternative<RunExit>(event)) {
    p.run = oldest_run(state, annotation_id);
  } else if (const auto* agent = std::get_if<RunAgent>(&event)) {
    if (const auto* t = std::get_if<AgentText>(&agent->event)) p.shown = track_text(state, annotation_id, t->text);
    if (std::holds_alternative<AgentToolUse>(agent->event)) p.apply = applies_edits(state, annotation_id);
    if (const auto* err = std::get_if<AgentStderr>(&agent->event)) track_error_output(state, annotation_id, err->text);
  }
  return p;
}

void apply(AppState& state, Annotation& a, const RunEvent& event, const Prepared& p) {
  if (std::holds_alternative<RunStarted>(event)) {
    on_started(a, p.run);
  } else if (const auto* agent = std::get_if<RunAgent>(&event)) {
    on_agent_event(state, a, *agent, p.shown, p.apply);
  } else if (const auto* permission = std::get_if<RunPermission>(&event)) {
    set_stage(a, a.status, "Awaiting permission", "Permission requested: " + permission->title);
  } else if (const auto* exit = std::get_if<RunExit>(&event)) {
    on_exit(state, a, p.run.value_or(RunInfo{}), exit->code, exit->cancelled);
  } else if (const auto* notice = std::get_if<RunNotice>(&event)) {
    push_activity(a, notice->text, Role::System);
  }
  a.updated_at = store::now();
}

// One event to store, with what applying it needs.
struct Step {
  const std::string* annotation_id;
  const RunEvent* event;
  Prepared* prepared;
};

}  // namespace

namespace {

// The turn to save a project's run events. A recorder takes it for each batch and keeps it while
// events of its own wait to be saved again, so a stopped server's recorder that still holds some
// saves them before the next server's recorder saves anything: the order stays that of the runs.
class SaveTurn {
 public:
  void take(const void* who) {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return holder_ == nullptr || holder_ == who; });
    holder_ = who;
  }
  void give_back(const void* who) {
    {
      std::lock_guard lock(mutex_);
      if (holder_ != who) return;
      holder_ = nullptr;
    }
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  const void* holder_ = nullptr;
};

SaveTurn& save_turn(const std::string& project_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<SaveTurn>, std::less<>> registry;
  std::lock_guard lock(registry_mutex);
  auto& turn = registry[project_id];
  if (!turn) turn = std::make_unique<SaveTurn>();
  return *turn;
}

}  // namespace

// Events whose save failed (a full disk, a file that could not be read), in order, with what
// applying them needs: they are saved again before anything that came after them. Holds the
// project's turn to save while any wait.
struct UnsavedEvents {
  struct Event {
    std::string annotation_id;
    RunEvent event;
    Prepared prepared;
  };
  explicit UnsavedEvents(std::string project) : project_id(std::move(project)) {}
  ~UnsavedEvents() { give_back(); }
  void take() {
    if (has_turn) return;
    save_turn(project_id).take(this);
    has_turn = true;
  }
  void give_back() {
    if (!has_turn) return;
    save_turn(project_id).give_back(this);
    has_turn = false;
  }

  std::string project_id;
  bool has_turn = false;
  std::deque<Event> events;
};

namespace {

UnsavedEvents& unsaved(AppState& state) {
  if (!state.unsaved_run_events) state.unsaved_run_events = std::make_shared<UnsavedEvents>(state.project.id);
  return *state.unsaved_run_events;
}

bool has_unsaved(const AppState& state) { return state.unsaved_run_events && !state.unsaved_run_events->events.empty(); }

// Applies `steps` in order with one read-change-save of the project's file; the frames of the
// records saved go to `updated`. A save may be tried again with the same steps: the record is
// read anew each time, and a permission request is announced once.
core::Result<std::size_t> save_steps(AppState& state, std::span<const Step> steps, std::vector<Hub::Frame>& updated) {
  std::vector<const RunPermission*> unanswerable;  // asked for an annotation that is gone
  // Events are only appended: the ones stored before are copied, not read and written anew.
  auto keep_frame = [&](const store::SavedRecord& saved) {
    if (state.events.subscriber_count() == 0) return;
    // The record is asked for only when the window's stream wants its form.
    Annotation id_only;
    id_only.id = std::string(saved.id);
    const Annotation& record = state.events.has_light_subscribers() ? saved.for_window() : id_only;
    if (auto frame = state.events.frame_of_pretty("annotation:updated", saved.pretty, &record))
      updated.push_back(std::move(frame));
  };
  // One store operation reads, changes and saves every record of the steps; a route's save
  // before or after it survives (the operation holds the project's annotation write lock).
  auto saved = store::update_annotations_appending_events(state.project.id, [&](const store::AnnotationLookup& find) {
    for (const Step& step : steps) {
      const auto* permission = std::get_if<RunPermission>(step.event);
      Annotation* a = find(*step.annotation_id);
      if (!a) {
        if (permission) unanswerable.push_back(permission);
        continue;
      }
      apply(state, *a, *step.event, *step.prepared);
      if (permission && !step.prepared->announced) {
        // Announced at once, not after the save; the pending entry exists before anyone hears of it.
        step.prepared->announced = true;
        {
          std::lock_guard lock(state.permissions_mutex);
          state.permissions[permission->permission_id] = *step.annotation_id;
        }
        state.events.broadcast("annotation:permission", permission_payload(*step.annotation_id, *permission));
      }
    }
  }, keep_frame);
  // Nobody can answer a question about an annotation that is gone; release the agent at once.
  if (state.runner) {
    for (const auto* permission : unanswerable) state.runner->answer_permission(permission->permission_id, std::nullopt);
  }
  return saved;
}

// Saves the events kept after a failed save; true when none is left.
bool save_unsaved(AppState& state) {
  if (!has_unsaved(state)) return true;
  auto& kept = unsaved(state).events;
  std::vector<Step> steps;
  steps.reserve(kept.size());
  for (auto& e : kept) steps.push_back(Step{&e.annotation_id, &e.event, &e.prepared});
  std::vector<Hub::Frame> updated;
  if (!save_steps(state, steps, updated)) return false;
  kept.clear();
  for (auto& frame : updated) state.events.send(std::move(frame));
  return true;
}

// Applies items[begin, end) with one read-change-save of the project's file. Only the last item
// may be an `Exit`: the run's record goes once its end is here, and the next run's events need
// the record that follows it.
template <class Items>
void handle_run_of_events(AppState& state, Items& items, std::size_t begin, std::size_t end) {
  // One entry for each stored event, in order (updates are most of a line-mode run's items).
  std::vector<Prepared> prepared;
  prepared.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    auto& [annotation_id, event] = items[i];
    if (auto* update = std::get_if<RunUpdate>(&event)) {
      // Forwarded as it comes; the store is not read.
      Json payload = Json::object();
      payload["id"] = annotation_id;
      payload["event"] = std::move(update->value);
      state.events.broadcast("annotation:run", std::move(payload));
      continue;
    }
    prepared.push_back(prepare(state, annotation_id, event));
  }
  if (prepared.empty()) return;
  std::vector<Step> steps;
  steps.reserve(prepared.size());
  for (std::size_t i = begin, k = 0; i < end; ++i) {
    if (!std::holds_alternative<RunUpdate>(items[i].second))
      steps.push_back(Step{&items[i].first, &items[i].second, &prepared[k++]});
  }

  std::optional<std::string> ended;  // the annotation whose run ends here
  if (const auto& [annotation_id, event] = items[end - 1]; std::holds_alternative<RunExit>(event)) ended = annotation_id;

  // Behind events that could not be saved, these wait their turn.
  const bool behind = has_unsaved(state);
  std::vector<Hub::Frame> updated;
  auto saved = behind ? core::Result<std::size_t>(core::fail("events before them are not saved yet"))
                      : save_steps(state, steps, updated);
  if (!saved) {
    if (!behind)
      std::cerr << "[server] run events for " << items[begin].first
                << " not saved, kept to save again: " << saved.error().message << "\n";
    // Kept until the store takes them: nothing the agent reported is lost.
    auto& kept = unsaved(state).events;
    for (std::size_t i = begin, k = 0; i < end; ++i) {
      if (std::holds_alternative<RunUpdate>(items[i].second)) continue;
      kept.push_back(UnsavedEvents::Event{items[i].first, std::move(items[i].second), std::move(prepared[k++])});
    }
  }
  // The run is over once its end is here, saved or not: its requests are given up (those still
  // waiting to be saved are never announced), and its record goes (a record left behind would lend
  // its mode to a later reply and its text to the next run).
  if (ended) {
    give_up_permissions(state, *ended);
    if (has_unsaved(state)) {
      for (auto& e : unsaved(state).events)
        if (e.annotation_id == *ended && std::holds_alternative<RunPermission>(e.event)) e.prepared.announced = true;
    }
  }
  if (saved) {
    for (auto& frame : updated) state.events.send(std::move(frame));
  }
  if (ended) pop_run(state, *ended);
}

// At most this many events are applied with one save.
constexpr std::size_t kBatchLimit = 65536;
// While events wait to be saved again, the recorder tries this often.
constexpr std::chrono::seconds kSaveAgainEvery{1};

template <class Items>
void handle_batch(AppState& state, Items& items) {
  UnsavedEvents& kept = unsaved(state);
  kept.take();
  (void)save_unsaved(state);
  std::size_t begin = 0;
  while (begin < items.size()) {
    std::size_t end = begin;
    while (end < items.size() && !std::holds_alternative<RunExit>(items[end].second)) ++end;
    if (end < items.size()) ++end;  // the run's end is saved with the events before it
    handle_run_of_events(state, items, begin, end);
    begin = end;
  }
  if (kept.events.empty()) kept.give_back();
}

}  // namespace

void handle_events(AppState& state, std::vector<RunEventItem> items) { handle_batch(state, items); }

void handle_event(AppState& state, const std::string& annotation_id, RunEvent event) {
  std::vector<RunEventItem> items;
  items.emplace_back(annotation_id, std::move(event));
  handle_events(state, std::move(items));
}

namespace {

boost::asio::awaitable<void> consume(std::shared_ptr<AppState> state, RunEventReceiver events) {
  // Store work is file I/O: it stays off the runtime's threads, one batch at a time, and always on
  // the same thread of its own. Each batch reads and writes the whole file; on a shared pool every
  // thread's allocator would keep its own batch's garbage, and memory would grow with each save.
  boost::asio::thread_pool store_thread(1);
  // Everything already waiting is applied together, with one save per run of events.
  for (;;) {
    RunEventReceiver::Batch waiting;
    if (has_unsaved(*state)) {
      // Events wait to be saved again: nothing more is taken meanwhile, so the queue stays at its
      // bound and the agents wait for room. A stopped server's recorder ends once they are saved.
      auto pause = [] { std::this_thread::sleep_for(kSaveAgainEvery); };
      co_await core::run_blocking_on(store_thread, std::move(pause));
    } else {
      waiting = co_await events.receive_many(kBatchLimit);
      if (waiting.empty()) break;
    }
    // The application is ending its agents: their exits are its doing, and the runs stay open
    // for the next start to mark as interrupted.
    if (core::ending_child_groups()) break;
    // Handled where the queue left them: copying a batch of tens of thousands of items would touch
    // that much fresh memory each time. An empty batch saves what waits.
    auto work = [&state, &batch = waiting] {
      try {
        handle_batch(*state, batch);
      } catch (const std::exception& e) {
        std::cerr << "[server] run events failed: " << e.what() << "\n";
      } catch (...) {
        std::cerr << "[server] run events failed: an exception of unknown type\n";
      }
    };
    co_await core::run_blocking_on(store_thread, std::move(work));
  }
}

}  // namespace

void start_recording(std::shared_ptr<AppState> state, RunEventReceiver events) {
  if (!state) return;
  core::spawn(consume(std::move(state), std::move(events)), "run recorder");
}

}  // namespace marlevon::server::runs
