/*
 * Turns requests about a project's annotations into store operations and project file changes, and
 * runs that work on the blocking pool so the runtime's threads do not wait on the disk. Reads ask
 * the store directly, and a list's text is shared while some answer still holds it. Writes give
 * modify_annotation a callback that edits the record under the store lock; an early answer from
 * the callback puts the record back, so a refused request saves nothing. Approve and revert also
 * change project files inside that callback, and approve takes its file changes back when the save
 * fails.
 */
#include "server/annotations.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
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
#include "server/changes.hpp"
#include "server/mod.hpp"
#include "server/store.hpp"

namespace marlevon::server::annotations {
namespace {

constexpr std::string_view kNotFound = "Annotation not found";
constexpr std::string_view kNotInReview = "Annotation is not in review status";

// With verb "Applied" and failures "a.js: x" and "b.js: y" this gives "Applied with 2 failure(s):
// a.js: x; b.js: y".
std::string failure_summary(std::string_view verb, const std::vector<std::string>& failures) {
  std::string s(verb);
  s += " with " + std::to_string(failures.size()) + " failure(s): ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) s += "; ";
    s += failures[i];
  }
  return s;
}

// A null gives an empty optional, the same as a member that was not sent. An empty string stays a
// present value here; patch is what skips it.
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
  // The coroutine reaches f through the handler object, not through its own frame, so the handler
  // must outlive the request. The id is copied into the frame because the work runs on another
  // thread while this coroutine is suspended.
  return [f = std::move(f)](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    auto work = [&] { return f(id); };
    co_return co_await core::run_blocking(work);
  };
}

}  // namespace

// Repeated or unparsable status fails the query, and so does a repeated limit, but a malformed
// limit does not: it is kept as raw text for list_limit to judge. Other keys are ignored.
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

// Never fails. "25" and "+25" give 25, "0" gives 1, and a number above kMaxLimit gives kMaxLimit;
// a missing limit, "", "-3", "++5" or "2x" give kDefaultLimit.
std::size_t list_limit(const std::optional<std::string>& limit) {
  if (!limit) return kDefaultLimit;
  std::string_view t = *limit;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefaultLimit;
  for (char c : t)
    if (c < '0' || c > '9') return kDefaultLimit;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Digits too large for 64 bits, such as 99999999999999999999, end here with the default, not
  // with kMaxLimit.
  if (ec != std::errc() || end != t.data() + t.size()) return kDefaultLimit;
  if (n == 0) return 1;
  if (n > kMaxLimit) return kMaxLimit;
  return static_cast<std::size_t>(n);
}

// Accepts an object or an array of exactly four values in the order of `names`, so ["closed",
// null, "done", null] sets status and summary. `fields` and `names` are matched by index and must
// stay in the same order, as must the key list given to for_each_member.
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
                                   // A negative index means the key is none of the four; the
                                   // member is passed over without a type check.
                                   if (idx < 0) return {};
                                   auto v = optional_text(m.value, m.key);
                                   if (!v) return std::unexpected(v.error());
                                   *fields[idx] = std::move(*v);
                                   return {};
                                 });
  if (!r) return std::unexpected(r.error());
  return body;
}

namespace {

// The list answers still alive (being written to some client), by project, file and query. A crowd
// asking for the same large list then costs its text once, and one list of a project is built at
// a time. Every list still asks what the file is now: the store replaces the file by rename on
// every save, so a saved file is never taken for the one an answer was built from.
struct ListedFile {
  std::mutex building;  // held while an answer is looked up or built
  struct Alive {
    core::FileIdentity file;
    std::optional<Status> status;
    std::size_t limit = 0;
    // Weak, so this table never keeps a large text in memory: the text goes when the last answer
    // holding it goes.
    std::weak_ptr<const std::string> text;
  };
  std::vector<Alive> alive;
};

// The inner mutex guards only the map, so building one project's list does not hold up another's.
// The reference stays valid after the lock is released because std::map never moves its nodes and
// nothing here erases one.
ListedFile& listed_file(const std::string& project_id) {
  static std::mutex mutex;
  static std::map<std::string, ListedFile, std::less<>> by_project;
  std::lock_guard lock(mutex);
  return by_project[project_id];
}

std::string list_text(const AppState& state, std::optional<Status> status, std::size_t limit) {
  auto items = store::list_annotations(state.project.id, status, limit);
  // Written straight into the answer's text: a tree of a large list first, then its text, would
  // cost the pool's thread several times the answer's size at once.
  std::string body;
  core::JsonWriter w(body, core::JsonWriter::kCompact);
  write_json(w, items);
  return body;
}

}  // namespace

// Looks for a living text built from the same file state, status and limit, and builds one
// otherwise. The limit is resolved first, so "5" and "+5" share a text.
net::Response list(const AppState& state, const ListQuery& query) {
  const std::size_t limit = list_limit(query.limit);
  auto answer = [](std::shared_ptr<const std::string> text) {
    auto r = net::Response::text(200, std::string(), "application/json");
    r.shared_body = std::move(text);
    return r;
  };
  auto& listed = listed_file(state.project.id);
  // Held through the build as well as the lookup: a second identical request waits here and then
  // finds the first one's text instead of reading the file again.
  std::lock_guard lock(listed.building);
  std::erase_if(listed.alive, [](const ListedFile::Alive& a) { return a.text.expired(); });
  const auto path = store::annotations_file(state.project.id);
  // Taken before the file is read, so a save during the build shows up as a different identity
  // afterwards. Without an identity nothing is looked up or kept, and the list is simply built.
  const auto before = core::file_identity(path);
  if (before)
    for (const auto& a : listed.alive)
      if (a.file == *before && a.status == query.status && a.limit == limit)
        if (auto text = a.text.lock()) return answer(std::move(text));
  auto text = std::make_shared<const std::string>(list_text(state, query.status, limit));
  // Kept for others only when the file stayed the same from before the read to after it.
  if (before && core::file_identity(path) == before) listed.alive.push_back({*before, query.status, limit, text});
  return answer(std::move(text));
}

net::Response get_one(const AppState& state, std::string_view id) {
  auto a = store::get_annotation(state.project.id, id);
  if (!a) return error(404, kNotFound);
  return net::Response::json(200, to_json(*a));
}

// Fields are checked and stored one after the other, so a later one can fail after earlier ones
// were set. A valid status sent with a reply of 5001 characters answers 400, and modify_annotation
// then restores the old status too.
net::Response patch(const AppState& state, std::string_view id, const PatchBody& body) {
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    // An empty string counts as not sent, here and for the texts below, so this route can replace
    // a value but not clear it.
    if (body.status && !body.status->empty()) {
      auto s = parse_status(*body.status);
      if (!s)
        return error(400,
                     "Invalid status. Must be one of: queued, running, applying, completed, failed, "
                     "closed, review");
      a.status = *s;
    }
    // Holds references into the request body and the record, so that one loop can check and store
    // all three texts. It must not outlive this callback.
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

// Writes the files from inside the store callback, before the record is saved. A proposal that
// fails does not stop the ones after it.
net::Response approve(const AppState& state, std::string_view id) {
  const std::string& root = state.project.path;
  // One store operation from the read to the save, so no change saved meanwhile (by this program
  // or another) is lost. What was applied is kept aside to take back if the save fails.
  std::vector<changes::Applied> applied;
  net::Response answer = modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    if (a.status != Status::Review) return error(400, kNotInReview);
    if (!a.proposed_changes || a.proposed_changes->empty()) return error(400, "No proposed changes to apply");
    // Moving the list out empties the record's own, so both early answers have to come before this
    // line.
    std::vector<Change> proposals = std::move(*a.proposed_changes);
    if (!a.changes) a.changes.emplace();
    std::vector<std::string> failures;
    for (Change& p : proposals) {
      changes::Applied r = changes::apply(root, std::move(p));
      if (r.outcome == changes::Outcome::Done) {
        // Copied into the record before the next line moves r away. The applied list keeps its own
        // copy because roll_back also needs to know whether the file was created.
        a.changes->push_back(r.record);
        applied.push_back(std::move(r));
      } else if (r.outcome == changes::Outcome::Failed) {
        failures.push_back(std::move(r.message));
      }
    }
    // Cleared even when some proposals failed: the status leaves review below, so a second approve
    // answers 400 instead of applying the same edits twice.
    a.proposed_changes.emplace();
    if (failures.empty())
      set_stage(a, Status::Completed, "Completed", "All proposed changes applied");
    else
      set_stage(a, Status::Failed, "Applied (with errors)", failure_summary("Applied", failures));
    return std::nullopt;
  });
  // The callback itself only answers 400, so a 500 here means that the store operation failed
  // after files may have been written.
  if (answer.status == 500) {
    // Nothing records these file changes: take them back, newest first.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      // Reverse order matters when edits build on each other: after a→b and b→c in one place, only
      // c can be found, so c→b has to go first. A change that cannot be taken back is logged and
      // the loop goes on.
      if (auto m = changes::roll_back(root, *it))
        std::fprintf(stderr, "[server] approve of %s not saved, change kept: %s\n", std::string(id).c_str(),
                     m->c_str());
    }
  }
  return answer;
}

// Touches no project file. The rejected proposals are described in the activity and message lists
// before they are dropped, since afterwards nothing in the record holds them.
net::Response reject(const AppState& state, std::string_view id) {
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    if (a.status != Status::Review) return error(400, kNotInReview);
    if (a.proposed_changes && !a.proposed_changes->empty())
      append_activity(state, a, changes::describe_rejected(state.project.path, *a.proposed_changes));
    a.proposed_changes.emplace();
    // Comes after append_activity so that this role-less entry ends the activity list; later agent
    // text then starts a new entry there instead of extending the description.
    set_stage(a, Status::Completed, "Rejected", "Proposed changes rejected");
    return std::nullopt;
  });
}

// Does not look at the status, only at whether changes were captured. Partial failure still ends
// as Completed, with the failures listed in the activity, and can be tried again.
net::Response revert(const AppState& state, std::string_view id) {
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    if (!a.changes || a.changes->empty()) return error(400, "No captured changes to revert");
    std::vector<std::string> failures;
    // Newest first, for the same reason as in approve: each undo looks for the text its own change
    // left behind.
    for (auto it = a.changes->rbegin(); it != a.changes->rend(); ++it) {
      // An unset flag compares unequal to true, so it counts as not reverted. Skipping the
      // finished ones lets a repeated revert retry only what failed before.
      if (it->reverted == true) continue;
      changes::Undone r = changes::undo(state.project.path, *it);
      if (r.outcome == changes::Outcome::Done)
        it->reverted = true;
      else if (r.outcome == changes::Outcome::Failed)
        failures.push_back(std::move(r.message));
    }
    if (failures.empty())
      set_stage(a, Status::Completed, "Reverted", "All changes reverted");
    else
      set_stage(a, Status::Completed, "Reverted (with errors)", failure_summary("Reverted", failures));
    return std::nullopt;
  });
}

// Each handler holds its own reference to the state, which keeps it alive as long as the router's
// handlers exist.
net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.get("/annotations", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto query = read_list_query(req.query);
    if (!query) co_return net::query_rejection(query.error().message);
    // Captures the coroutine's locals by reference; they stay in place because the frame is
    // suspended, not destroyed, until the pool has finished.
    auto work = [&] { return list(*state, *query); };
    co_return co_await core::run_blocking(work);
  });
  r.get("/annotations/{id}", on_pool([state](const std::string& id) { return get_one(*state, id); }));
  r.patch("/annotations/{id}", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    auto body = co_await net::read_json_as<PatchBody>(req, patch_body_from_node);
    // The error is already a complete response, so it is passed on as it is.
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
