#include "server/review/annotations.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
#include "server/review/file_work.hpp"
#include "server/review/new_annotation.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::annotations {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotFound = "Annotation not found";
constexpr std::string_view kNotInReview = "Annotation is not in review status";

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
// Approve and revert record what they are about to do to the project's files on the annotation
// (file_work.hpp) before they touch any file, and drop it again with their outcome. A program
// that ends in the middle leaves it there; whoever next takes the project's review lock (an
// approve, reject or revert of the project, or the start of its server) settles it.

namespace {

using file_work::kKey;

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
// review lock held. Answers the settled record (none when it is no longer stored, or was changed
// meanwhile and so left as it was).
core::Result<std::optional<Annotation>> settle(const Project& project, const Annotation& a) {
  const core::Json& recorded = a.extra.at(kKey);
  const fs::path marks = file_work::marks_dir(project.id);
  auto work = file_work::read(recorded, project.path);
  std::vector<file_work::Outcome> files;
  if (work) {
    for (const auto& f : work->files) {
      auto fate = file_work::fate_of(f, marks);
      if (!fate) return core::fail("the unfinished file work of annotation " + a.id + " cannot be settled: " + fate.error().message);
      files.push_back(std::move(*fate));
    }
  }
  auto saved = store::update_annotations(project.id, [&](const store::AnnotationLookup& find) {
    Annotation* r = find(a.id);
    // Settled by someone else meanwhile, or work of another request: nothing to do here.
    if (!r || !r->extra.contains(kKey) || r->extra.at(kKey) != recorded) return;
    if (!work)
      file_work::set_aside(*r, "Unfinished file work could not be read (" + work.error().message +
                                   "); no file was touched");
    else if (!file_work::finish(project.path, *r, *work, files))
      file_work::set_aside(project.path, *r, "Unfinished file work no longer matches the annotation's changes", *work,
                           files);
  });
  if (!saved) return std::unexpected(saved.error());
  if (saved->empty() || saved->front().extra.contains(kKey)) return std::optional<Annotation>();
  if (work) file_work::clear(*work, marks);
  return std::optional<Annotation>(std::move(saved->front()));
}

// The stored record, once any file work an earlier verdict left unfinished is settled: call with
// the review lock held.
core::Result<std::optional<Annotation>> current(const AppState& state, std::string_view id) {
  auto a = store::get_annotation(state.project.id, id);
  if (!a || !*a || !(*a)->extra.contains(kKey)) return a;
  auto settled = settle(state.project, **a);
  if (!settled) return settled;
  if (*settled) {
    state.events.broadcast("annotation:updated", server::to_json(**settled));
    return settled;
  }
  a = store::get_annotation(state.project.id, id);
  if (a && *a && (*a)->extra.contains(kKey))
    return core::fail("the unfinished file work of annotation " + (*a)->id + " changed while it was settled");
  return a;
}

// Approve and revert: plans the file work on the record as it is, records the plan, writes the
// files, then saves the outcome. `refuse` checks the record (an answer refuses it), `list_of`
// gives the list to plan from. The work is planned anew when the record changed between the read
// and the recording.
net::Response work_on_files(const AppState& state, std::string_view id, file_work::Kind kind,
                            const std::function<std::optional<net::Response>(const Annotation&)>& refuse,
                            const std::function<const std::vector<Change>&(const Annotation&)>& list_of) {
  const std::string& root = state.project.path;
  auto lock = review_lock(state.project.id);
  if (!lock) return error(500, lock.error().message);
  const fs::path marks = file_work::marks_dir(state.project.id);
  if (auto made = core::create_private_dirs(marks); !made) return error(500, made.error().message);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto a = current(state, id);
    if (!a) return error(500, a.error().message);
    if (!*a) return error(404, kNotFound);
    if (auto no = refuse(**a)) return std::move(*no);
    file_work::Plan plan = kind == file_work::Kind::Approve ? changes::plan_apply(root, list_of(**a))
                                                            : changes::plan_undo(root, list_of(**a));
    file_work::Work work = file_work::work_of(kind, plan, list_of(**a));
    a->reset();
    // The list is known again by its digest: no copy of its texts is kept meanwhile.
    auto planned_from = [&](const Annotation& r) { return file_work::is_list_of(list_of(r), work); };

    // 1. What is about to be done, before any file is touched; the list stays where it is.
    bool recorded = false;
    if (!plan.targets.empty()) {
      bool same = false;
      auto saved = store::update_annotations(state.project.id, [&](const store::AnnotationLookup& find) {
        Annotation* r = find(id);
        if (!r || r->extra.contains(kKey) || refuse(*r) || !planned_from(*r)) return;
        same = true;
        r->extra[kKey] = file_work::to_json(work);
      });
      if (!saved) return error(500, saved.error().message);
      if (saved->empty()) return error(404, kNotFound);
      if (!same) continue;
      recorded = true;
    }

    // 2. The files, without any lock of the store.
    std::vector<file_work::Outcome> files = file_work::write_all(plan, work, marks);
    plan = {};

    // 3. What became of them. When this save fails the record keeps the work, settled next time.
    bool finished = false, replanned = false;
    auto saved = store::update_annotations(state.project.id, [&](const store::AnnotationLookup& find) {
      Annotation* r = find(id);
      if (!r) return;
      if (recorded) {
        if (!r->extra.contains(kKey) || !file_work::is_record_of(r->extra.at(kKey), work)) return;
      } else if (r->extra.contains(kKey) || refuse(*r) || !planned_from(*r)) {
        replanned = true;  // nothing was written: plan again from the record as it is now
        return;
      }
      finished = true;
      if (!file_work::finish(root, *r, work, files))
        file_work::set_aside(root, *r, "The annotation's list changed while its files were being written", work, files);
    });
    if (!saved) return error(500, saved.error().message);
    file_work::clear(work, marks);
    if (saved->empty()) return error(404, kNotFound);
    if (replanned) continue;
    if (!finished) return error(500, "The annotation's record of its file work was changed by someone else");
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
      state, id, file_work::Kind::Approve,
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
      state, id, file_work::Kind::Revert,
      [](const Annotation& a) -> std::optional<net::Response> {
        if (changes_of(a).empty()) return error(400, "No captured changes to revert");
        return std::nullopt;
      },
      changes_of);
}

// Work is settled, and marks go, only from the annotations file read whole: a list that answers
// empty because the file cannot be read proves nothing, and a mark removed too early turns a
// written file into one "not written", its original text with it. Whatever cannot be told stays
// as it is (marks and temporary files alike) for a later start.
void settle_unfinished_work(const Project& project) {
  if (!store::valid_project_id(project.id)) return;
  const fs::path marks = file_work::marks_dir(project.id);
  auto marks_left = [&] {
    std::error_code ec;
    return !fs::is_empty(marks, ec) && !ec;
  };
  auto not_settled = [&](const std::string& why) {
    std::fprintf(stderr, "[server] the unfinished file work of project %s was not settled, nothing of it removed: %s\n",
                 project.id.c_str(), why.c_str());
  };
  auto records = store::read_annotations_without_events(project.id);
  if (!records) return not_settled(records.error().message);
  if (!*records) {
    if (marks_left()) not_settled(store::annotations_file(project.id).string() + " does not exist");
    return;
  }
  std::vector<std::string> ids;
  for (const Annotation& a : **records)
    if (a.extra.contains(kKey)) ids.push_back(a.id);
  records->reset();
  if (ids.empty() && !marks_left()) return;
  // Held by another program: the work is under way there.
  auto lock = core::FileLock::try_acquire(review_lock_file(project.id));
  if (!lock) return not_settled(lock.error().message);
  if (!*lock) return;
  for (const std::string& id : ids) {
    auto a = store::get_annotation(project.id, id);
    if (!a) return not_settled(a.error().message);
    if (!*a || !(*a)->extra.contains(kKey)) continue;
    if (auto s = settle(project, **a); !s)
      std::fprintf(stderr, "[server] could not settle the file work of annotation %s: %s\n", id.c_str(),
                   s.error().message.c_str());
  }
  // Marks that no record names (a program ended between saving an outcome and removing them) go;
  // work that could not be settled, or was set aside, keeps its own.
  if (!marks_left()) return;
  auto after = store::read_annotations_without_events(project.id);
  if (!after) return not_settled(after.error().message);
  if (!*after) return not_settled(store::annotations_file(project.id).string() + " does not exist");
  std::set<std::string> named;
  for (const Annotation& a : **after)
    for (std::string& name : file_work::marks_named(a)) named.insert(std::move(name));
  after->reset();
  std::vector<fs::path> unnamed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(marks, ec))
    if (!named.contains(entry.path().filename().string())) unnamed.push_back(entry.path());
  if (unnamed.empty()) return;
  if (store::annotations_set_aside(project.id))
    return not_settled("a copy of the annotations file that could not be read is kept beside it, and its records "
                       "may name the marks left");
  for (const fs::path& mark : unnamed) {
    std::error_code ignored;
    fs::remove(mark, ignored);
  }
}

net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.get("/annotations", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto query = read_list_query(req.query);
    if (!query) co_return net::query_rejection(query.error().message);
    // The list can be as large as the stored file: it is built once the write budget has room.
    std::error_code ec;
    const auto stored = fs::file_size(store::annotations_file(state->project.id), ec);
    if (!ec) co_await req.room_for(stored);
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
