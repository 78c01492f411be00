#include "server/git.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/annotation_helpers.hpp"
#include "server/changes.hpp"
#include "server/mod.hpp"
#include "server/store.hpp"

namespace marlevon::server::git {
namespace {

// The start failure as the system words it, without the layer's "Failed to start git: ".
std::string start_error(std::string text) {
  constexpr std::string_view prefix = "Failed to start git: ";
  if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// A change is made to a file: a recorded path that names a folder (ending in "/", "." or "..", or
// an existing folder) is no change's file. Staging a folder would take in the user's other work
// there, and ":/" would be git's whole tree.
bool names_folder(std::string_view recorded, const std::string& resolved) {
  std::string_view last = recorded.substr(recorded.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return true;
  std::error_code ec;
  return std::filesystem::is_directory(resolved, ec);
}

}  // namespace

core::Result<CommitBody> commit_body_from_node(const core::JsonNode& node) {
  CommitBody body;
  auto r = core::for_each_member(node, "CommitBody", {"message"},
                                 [&](int idx, const core::JsonMember& m) -> core::Result<void> {
                                   if (idx < 0) return {};
                                   if (!m.value.is_string())
                                     return core::fail("invalid type: " + core::describe(m.value) +
                                                       " for `message`, expected a string");
                                   body.message = m.value.text;
                                   return {};
                                 });
  if (!r) return std::unexpected(r.error());
  return body;
}

core::Result<void> git(const std::string& cwd, const std::vector<std::string>& args) {
  core::SpawnOptions opts;
  opts.program = "git";
  opts.args = args;
  opts.cwd = cwd;
  opts.pipe_stdin = false;  // standard input is /dev/null
  core::CaptureOptions capture;
  capture.timeout = std::chrono::hours(24 * 365);  // git runs as long as it needs
  auto run = core::run_capture(opts, capture);
  if (!run) return core::fail(start_error(run.error().message));
  if (run->ok()) return {};
  return core::fail(std::string(core::trim(core::to_utf8_lossy(run->err))));
}

std::vector<std::string> commit_files(std::string_view root, const std::vector<Change>& changes) {
  std::string root_text(root);
  auto root_parts = changes::within_project_text(root, "");
  std::vector<std::string> files;
  for (const Change& c : changes) {
    auto p = changes::within_project(root, c.file_path);
    if (!p || !root_parts || names_folder(c.file_path, *p)) continue;
    // The resolved path below the (normalised) root, so git never sees a pathspec of its own.
    std::string_view rest = *p;
    rest.remove_prefix(std::min(rest.size(), root_parts->size()));
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) continue;
    files.emplace_back(rest);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

core::Result<void> commit_files_with_git(const std::string& root, const std::vector<std::string>& files,
                                         const std::string& message) {
  std::vector<std::string> add = {"--literal-pathspecs", "add", "--"};
  add.insert(add.end(), files.begin(), files.end());
  if (auto r = git(root, add); !r) return r;
  std::vector<std::string> commit = {"--literal-pathspecs", "commit", "-m", message, "--only", "--"};
  commit.insert(commit.end(), files.begin(), files.end());
  return git(root, commit);
}

net::Response commit_changes(const AppState& state, std::string_view id, const CommitBody& body) {
  const std::string& root = state.project.path;
  auto found = store::get_annotation(state.project.id, id);
  if (!found) return error(404, "Annotation not found");
  std::vector<std::string> files = commit_files(root, found->changes.value_or(std::vector<Change>{}));
  if (files.empty()) return error(400, "No changes to commit");
  std::string message(core::trim(body.message));
  if (message.empty()) return error(400, "Commit message is required");
  if (core::count_chars(message) > kMessageLimit)
    return error(400, "Commit message must be 500 characters or fewer");

  if (auto r = commit_files_with_git(root, files, message); !r)
    return error(500, "Git error: " + r.error().message);

  // git ran without the lock; the note goes onto the record as it is now, in one store operation.
  return modify_annotation(state, id, [&](Annotation& a) -> std::optional<net::Response> {
    push_activity(a, "Committed: " + message);
    return std::nullopt;
  });
}

net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.post("/annotations/{id}/commit", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    // The body is read before the id is looked up.
    auto body = co_await net::read_json_as<CommitBody>(req, commit_body_from_node);
    if (!body) co_return std::move(body.error());
    auto work = [&] { return commit_changes(*state, id, *body); };
    co_return co_await core::run_blocking(work);
  });
  return r;
}

}  // namespace marlevon::server::git
