#include "server/review/annotations.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/annotation_helpers.hpp"
#include "server/app_state.hpp"
#include "server/project_paths.hpp"
#include "server/review/changes.hpp"
#include "server/review/new_annotation.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::annotations {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotFound = "Annotation not found";
constexpr std::string_view kNotInReview = "Annotation is not in review status";

std::string failure_summary(std::string_view verb, const std::vector<std::string>& failures) {
  std::string s(verb);
  s += " with " + std::to_string(failures.size()) + " failure(s): ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) s += "; ";
    s += failures[i];
  }
  return s;
}

core::Result<std::optional<std::string>> optional_text(const core::JsonNode& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string())
    return core::fail("invalid type: " + core::describe(v) + " for `" + std::string(key) +
                      "`, expected a string");
  return std::optional<std::string>(v.text);
}

// Runs a blocking handler on the blocking pool and answers what it gives. (No temporaries with
// destructors inside a co_await expression: g++ 12 may destroy them twice.)
template <class F>
net::Handler on_pool(F f) {
  return [f = std::move(f)](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    auto work = [&] { return f(id); };
    co_return co_await core::run_blocking(work);
  };
}

}  // namespace

core::Result<ListQuery> read_list_query(std::string_view query) {
  ListQuery q;
  bool seen_status = false, seen_limit = false;
  for (auto& [key, value] : net::parse_query(query)) {
    if (key == "status") {
      if (seen_status) return core::fail("duplicate field `status`");
      seen_status = true;
      auto s = parse_status(value);
      if (!s) return core::fail(s.error().message);
      q.status = *s;
    } else if (key == "limit") {
      if (seen_limit) return core::fail("duplicate field `limit`");
      seen_limit = true;
      q.limit = std::move(value);
    }
  }
  return q;
}

std::size_t list_limit(const std::optional<std::string>& limit) {
  if (!limit) return kDefaultLimit;
  std::string_view t = *limit;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefaultLimit;
  for (char c : t)
    if (c < '0' || c > '9') return kDefaultLimit;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefaultLimit;
  if (n == 0) return 1;
  if (n > kMaxLimit) return kMaxLimit;
  return static_cast<std::size_t>(n);
}

core::Result<PatchBody> patch_body_from_node(const core::JsonNode& node) {
  PatchBody body;
  std::optional<std::string>* fields[] = {&body.status, &body.reply, &body.summary, &body.reason};
  static constexpr std::string_view names[] = {"status", "reply", "summary", "reason"};
  if (node.is_array()) {
    if (node.items.size() != 4)
      return core::fail("invalid length " + std::to_string(node.items.size()) +
                        ", expected struct PatchBody with 4 elements");
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = optional_text(node.items[i], names[i]);
      if (!v) return std::unexpected(v.error());
      *fields[i] = std::move(*v);
    }
    return body;
  }
  auto r = core::for_each_member(node, "PatchBody", {names[0], names[1], names[2], names[3]},
                                 [&](int idx, const core::JsonMember& m) -> core::Result<void> {
                                   if (idx < 0) return {};
                                   auto v = optional_text(m.value, m.key);
                                   if (!v) return std::unexpected(v.error());
                                   *fields[idx] = std::move(*v);
                                   return {};
                                 });
  if (!r) return std::unexpected(r.error());
  return body;
}

net::Response list(const AppState& state, const ListQuery& query) {
  auto items = store::list_annotations(state.project.id, query.status, list_limit(query.limit));
  // Written straight into the answer's text: a tree of a large list first, then its text, would
  // cost the pool's thread several times the answer's size at once.
  std::string body;
  core::JsonWriter w(body, core::JsonWriter::kCompact);
  write_json(w, items);
  return net::Response::text(200, std::move(body), "application/json");
}

net::Response get_one(const AppState& state, std::string_view id) {
  auto a = store::get_annotation(state.project.id, id);
  if (!a) return error(500, a.error().message);
  if (!*a) return error(404, kNotFound);
  return net::Response::json(200, to_json(**a));
}

net::Response patch(const AppState& state, std::string_view id, const PatchBody& body) {
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    if (body.status && !body.status->empty()) {
      auto s = parse_status(*body.status);
      if (!s)
        return error(400,
                     "Invalid status. Must be one of: queued, running, applying, completed, failed, "
                     "closed, review");
      a.status = *s;
    }
    struct Field {
      std::string_view key;
      std::size_t limit;
      const std::optional<std::string>& given;
      std::optional<std::string>& target;
    };
    const Field fields[] = {{"reply", 5000, body.reply, a.reply},
                            {"summary", 1000, body.summary, a.summary},
                            {"reason", 1000, body.reason, a.reason}};
    for (const Field& f : fields) {
      if (!f.given || f.given->empty()) continue;
      if (core::count_chars(*f.given) > f.limit)
        return error(400, std::string(f.key) + " must be a string of " + std::to_string(f.limit) +
                              " characters or fewer");
      f.target = *f.given;
    }
    return std::nullopt;
  });
}

// ---- approve, reject, revert ------------------------------------------------------------------
//
// Approve and revert record what they are about to do to the project's files on the annotation,
// under the key "fileWork", before they touch any file, and drop it again with their outcome:
//
//   {"kind": "approve" | "revert",
//    "proposals": [...],   approve: the proposals being applied (out of proposedChanges meanwhile)
//    "files": [{"path", "temp", "before", "size"}],   each file written whole (changes::Target)
//    "steps": [{"index", "filePath", "file"?, "preWriteSnapshot"?, "failure"?}]}   (changes::Step)
//
// A program that ends in the middle leaves it there. Whoever next takes the project's review lock
// (an approve, reject or revert of the project, or the start of its server) settles it: each file
// tells whether it was written, and the record is made to say exactly that.

namespace {

constexpr const char* kFileWork = "fileWork";
constexpr std::string_view kInterrupted = "the application ended before the file was written";

struct FileWork {
  std::string kind;  // "approve" or "revert"
  std::vector<Change> proposals;
  std::vector<changes::Target> files;  // without their texts
  std::vector<changes::Step> steps;
  std::vector<std::string> step_paths;  // each step's `filePath`, to name it and to know it again
};

core::Json to_json(const FileWork& w) {
  core::Json files = core::Json::array();
  for (const auto& t : w.files)
    files.push_back({{"path", t.path},
                     {"temp", t.temp},
                     {"before", t.before ? core::Json(*t.before) : core::Json(nullptr)},
                     {"size", t.size}});
  core::Json steps = core::Json::array();
  for (std::size_t i = 0; i < w.steps.size(); ++i) {
    const changes::Step& s = w.steps[i];
    core::Json step = {{"index", s.index}, {"filePath", w.step_paths[i]}};
    if (s.target) step["file"] = *s.target;
    if (s.snapshot) step["preWriteSnapshot"] = *s.snapshot;
    if (!s.target) step["failure"] = s.failure;
    steps.push_back(std::move(step));
  }
  core::Json out = {{"kind", w.kind}};
  if (w.kind == "approve") {
    core::Json proposals = core::Json::array();
    for (const auto& p : w.proposals) proposals.push_back(server::to_json(p));
    out["proposals"] = std::move(proposals);
  }
  out["files"] = std::move(files);
  out["steps"] = std::move(steps);
  return out;
}

// None when the value is not one this program wrote.
std::optional<FileWork> file_work_from(const core::Json& v) {
  try {
    FileWork w;
    w.kind = v.at("kind").get<std::string>();
    if (w.kind != "approve" && w.kind != "revert") return std::nullopt;
    if (w.kind == "approve") {
      auto proposals = parse_changes(core::dump_compact(v.at("proposals")));
      if (!proposals) return std::nullopt;
      w.proposals = std::move(*proposals);
    }
    for (const auto& f : v.at("files")) {
      changes::Target t;
      t.path = f.at("path").get<std::string>();
      t.temp = f.at("temp").get<std::string>();
      if (!f.at("before").is_null()) t.before = f.at("before").get<std::string>();
      t.size = f.at("size").get<std::size_t>();
      w.files.push_back(std::move(t));
    }
    for (const auto& s : v.at("steps")) {
      changes::Step step;
      step.index = s.at("index").get<std::size_t>();
      if (s.contains("file")) {
        step.target = s.at("file").get<std::size_t>();
        if (*step.target >= w.files.size()) return std::nullopt;
      } else {
        step.failure = s.at("failure").get<std::string>();
      }
      if (s.contains("preWriteSnapshot")) step.snapshot = s.at("preWriteSnapshot").get<std::string>();
      if (w.kind == "approve" && step.index >= w.proposals.size()) return std::nullopt;
      w.step_paths.push_back(s.at("filePath").get<std::string>());
      w.steps.push_back(std::move(step));
    }
    return w;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileWork work_of(std::string kind, const changes::Plan& plan, const std::vector<Change>& list) {
  FileWork w;
  w.kind = std::move(kind);
  if (w.kind == "approve") w.proposals = list;
  for (const auto& t : plan.targets) w.files.push_back({t.path, t.temp, t.before, t.mode, t.size, {}});
  w.steps = plan.steps;
  for (const auto& s : plan.steps) w.step_paths.push_back(list[s.index].file_path);
  return w;
}

// What became of each file: none when it was written, else why not.
using FileOutcomes = std::vector<std::optional<std::string>>;

void finish_approve(std::string_view root, Annotation& a, const FileWork& w, const FileOutcomes& files) {
  if (!a.changes) a.changes.emplace();
  std::vector<Change> kept;
  std::vector<std::string> failures;
  for (const changes::Step& s : w.steps) {
    const Change& p = w.proposals[s.index];
    if (s.target && !files[*s.target]) {
      a.changes->push_back(changes::applied_record(p, s.snapshot));
      continue;
    }
    failures.push_back(s.target ? paths::failure(root, p.file_path, *files[*s.target]) : s.failure);
    kept.push_back(p);
  }
  // What was not applied waits to be approved again; proposals that came meanwhile follow it.
  for (Change& p : a.proposed_changes.value_or(std::vector<Change>{})) kept.push_back(std::move(p));
  a.proposed_changes = std::move(kept);
  if (failures.empty())
    set_stage(a, a.proposed_changes->empty() ? Status::Completed : Status::Review, "Completed",
              "All proposed changes applied");
  else
    set_stage(a, Status::Review, "Applied (with errors)", failure_summary("Applied", failures));
}

void finish_revert(std::string_view root, Annotation& a, const FileWork& w, const FileOutcomes& files) {
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < w.steps.size(); ++i) {
    const changes::Step& s = w.steps[i];
    if (s.target && !files[*s.target]) {
      // Marked only while the entry is still the one undone (a run may have replaced the list).
      if (a.changes && s.index < a.changes->size() && (*a.changes)[s.index].file_path == w.step_paths[i])
        (*a.changes)[s.index].reverted = true;
      continue;
    }
    failures.push_back(s.target ? paths::failure(root, w.step_paths[i], *files[*s.target]) : s.failure);
  }
  if (failures.empty())
    set_stage(a, Status::Completed, "Reverted", "All changes reverted");
  else
    set_stage(a, Status::Completed, "Reverted (with errors)", failure_summary("Reverted", failures));
}

void finish(std::string_view root, Annotation& a, const FileWork& w, const FileOutcomes& files) {
  if (w.kind == "approve")
    finish_approve(root, a, w, files);
  else
    finish_revert(root, a, w, files);
  a.extra.erase(kFileWork);
  a.updated_at = store::now();
}

// Held by every program on the data folder from before an approve, reject or revert reads the
// annotation until its outcome is saved: one verdict on a project's files at a time, and file work
// recorded on an annotation while nobody holds it is work that was cut short.
fs::path review_lock_file(std::string_view project_id) {
  return store::data_dir() / "projects" / std::string(project_id) / "review.lock";
}

core::Result<core::FileLock> review_lock(std::string_view project_id) {
  if (!store::valid_project_id(project_id)) return core::fail("Invalid project id");
  const fs::path file = review_lock_file(project_id);
  if (auto made = core::create_private_dirs(file.parent_path()); !made) return std::unexpected(made.error());
  return core::FileLock::acquire(file);
}

// Settles the file work recorded on `a` that was cut short, looking at each file: call with the
// review lock held. Answers the settled record (none when it is no longer stored).
core::Result<std::optional<Annotation>> settle(const Project& project, const Annotation& a) {
  auto work = file_work_from(a.extra.at(kFileWork));
  if (!work) return core::fail("the unfinished file work recorded on annotation " + a.id + " cannot be read");
  FileOutcomes files;
  for (const auto& t : work->files)
    files.push_back(changes::was_written(t) ? std::nullopt : std::optional<std::string>(kInterrupted));
  auto saved = store::update_annotations(project.id, [&](const store::AnnotationLookup& find) {
    Annotation* r = find(a.id);
    if (r && r->extra.contains(kFileWork)) finish(project.path, *r, *work, files);
  });
  if (!saved) return std::unexpected(saved.error());
  if (saved->empty()) return std::optional<Annotation>();
  return std::optional<Annotation>(std::move(saved->front()));
}

// The stored record, once any file work an earlier verdict left unfinished is settled: call with
// the review lock held.
core::Result<std::optional<Annotation>> current(const AppState& state, std::string_view id) {
  auto a = store::get_annotation(state.project.id, id);
  if (!a || !*a || !(*a)->extra.contains(kFileWork)) return a;
  auto settled = settle(state.project, **a);
  if (settled && *settled) state.events.broadcast("annotation:updated", server::to_json(**settled));
  return settled;
}

// Approve and revert: plans the file work on the record as it is, records the plan, writes the
// files, then saves the outcome. `refuse` checks the record (an answer refuses it), `list_of`
// gives the changes to plan from. The work is planned anew when the record changed between the
// read and the recording.
net::Response work_on_files(const AppState& state, std::string_view id, const std::string& kind,
                            const std::function<std::optional<net::Response>(const Annotation&)>& refuse,
                            const std::function<const std::vector<Change>&(const Annotation&)>& list_of) {
  const std::string& root = state.project.path;
  auto lock = review_lock(state.project.id);
  if (!lock) return error(500, lock.error().message);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto a = current(state, id);
    if (!a) return error(500, a.error().message);
    if (!*a) return error(404, kNotFound);
    if (auto no = refuse(**a)) return std::move(*no);
    const std::vector<Change> list = list_of(**a);
    changes::Plan plan = kind == "approve" ? changes::plan_apply(root, list) : changes::plan_undo(root, list);
    FileWork work = work_of(kind, plan, list);

    // 1. What is about to be done, before any file is touched.
    bool same = false;
    auto recorded = store::update_annotations(state.project.id, [&](const store::AnnotationLookup& find) {
      Annotation* r = find(id);
      if (!r || refuse(*r) || list_of(*r) != list) return;
      same = true;
      r->extra[kFileWork] = to_json(work);
      if (kind == "approve") r->proposed_changes.emplace();
    });
    if (!recorded) return error(500, recorded.error().message);
    if (recorded->empty()) return error(404, kNotFound);
    if (!same) continue;

    // 2. The files, without any lock of the store.
    FileOutcomes files;
    for (const auto& t : plan.targets) files.push_back(changes::write_target(t));

    // 3. What became of them. When this save fails the record keeps the work, settled next time.
    auto saved = store::update_annotations(state.project.id, [&](const store::AnnotationLookup& find) {
      if (Annotation* r = find(id)) finish(root, *r, work, files);
    });
    if (!saved) return error(500, saved.error().message);
    if (saved->empty()) return error(404, kNotFound);
    return published(state, saved->front());
  }
  return error(500, "The annotation kept changing while its changes were prepared; nothing was changed");
}

const std::vector<Change>& proposals_of(const Annotation& a) {
  static const std::vector<Change> none;
  return a.proposed_changes ? *a.proposed_changes : none;
}

const std::vector<Change>& changes_of(const Annotation& a) {
  static const std::vector<Change> none;
  return a.changes ? *a.changes : none;
}

}  // namespace

net::Response approve(const AppState& state, std::string_view id) {
  return work_on_files(
      state, id, "approve",
      [](const Annotation& a) -> std::optional<net::Response> {
        if (a.status != Status::Review) return error(400, kNotInReview);
        if (proposals_of(a).empty()) return error(400, "No proposed changes to apply");
        return std::nullopt;
      },
      proposals_of);
}

net::Response reject(const AppState& state, std::string_view id) {
  auto lock = review_lock(state.project.id);
  if (!lock) return error(500, lock.error().message);
  if (auto settled = current(state, id); !settled) return error(500, settled.error().message);
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    if (a.status != Status::Review) return error(400, kNotInReview);
    if (a.proposed_changes && !a.proposed_changes->empty())
      append_activity(state, a, changes::describe_rejected(state.project.path, *a.proposed_changes));
    a.proposed_changes.emplace();
    set_stage(a, Status::Completed, "Rejected", "Proposed changes rejected");
    return std::nullopt;
  });
}

net::Response revert(const AppState& state, std::string_view id) {
  return work_on_files(
      state, id, "revert",
      [](const Annotation& a) -> std::optional<net::Response> {
        if (changes_of(a).empty()) return error(400, "No captured changes to revert");
        return std::nullopt;
      },
      changes_of);
}

void settle_unfinished_work(const Project& project) {
  if (!store::valid_project_id(project.id)) return;
  std::vector<std::string> ids;
  for (const Annotation& a : store::list_annotations_without_events(project.id))
    if (a.extra.contains(kFileWork)) ids.push_back(a.id);
  if (ids.empty()) return;
  // Held by another program: the work is under way there.
  auto lock = core::FileLock::try_acquire(review_lock_file(project.id));
  if (!lock || !*lock) return;
  for (const std::string& id : ids) {
    auto a = store::get_annotation(project.id, id);
    if (!a || !*a || !(*a)->extra.contains(kFileWork)) continue;
    if (auto s = settle(project, **a); !s)
      std::fprintf(stderr, "[server] could not settle the file work of annotation %s: %s\n", id.c_str(),
                   s.error().message.c_str());
  }
}

net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.get("/annotations", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto query = read_list_query(req.query);
    if (!query) co_return net::query_rejection(query.error().message);
    auto work = [&] { return list(*state, *query); };
    co_return co_await core::run_blocking(work);
  });
  r.post("/annotations", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto body = co_await net::read_json_as<CreateBody>(req, read_create_body);
    if (!body) co_return std::move(body.error());
    // Captures by reference only: g++ 12 destroys a by-value capture of a co_await temporary twice.
    co_return co_await core::run_blocking([&state, &body] { return create(*state, std::move(*body)); });
  });
  r.get("/annotations/{id}", on_pool([state](const std::string& id) { return get_one(*state, id); }));
  r.patch("/annotations/{id}", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    auto body = co_await net::read_json_as<PatchBody>(req, patch_body_from_node);
    if (!body) co_return std::move(body.error());
    auto work = [&] { return patch(*state, id, *body); };
    co_return co_await core::run_blocking(work);
  });
  r.post("/annotations/{id}/approve", on_pool([state](const std::string& id) { return approve(*state, id); }));
  r.post("/annotations/{id}/reject", on_pool([state](const std::string& id) { return reject(*state, id); }));
  r.post("/annotations/{id}/revert", on_pool([state](const std::string& id) { return revert(*state, id); }));
  return r;
}

}  // namespace marlevon::server::annotations
