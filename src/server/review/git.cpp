#include "server/review/git.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/annotation_helpers.hpp"
#include "server/app_state.hpp"
#include "server/project_paths.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::git {
namespace {

namespace fs = std::filesystem;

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

namespace {

// Runs git as `git` does and answers its standard output. Git never takes the folder itself for
// a repository when it holds what a repository's folder does (files a change could have written
// there): only a `.git` below it, or above, is one.
core::Result<std::string> git_output(const std::string& cwd, const std::vector<std::string>& args) {
  core::SpawnOptions opts;
  opts.program = "git";
  opts.args = {"-c", "safe.bareRepository=explicit"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.pipe_stdin = false;  // standard input is /dev/null
  core::CaptureOptions capture;
  capture.timeout = std::chrono::hours(24 * 365);  // git runs as long as it needs
  auto run = core::run_capture(opts, capture);
  if (!run) return core::fail(start_error(run.error().message));
  if (run->ok()) return std::move(run->out);
  return core::fail(std::string(core::trim(core::to_utf8_lossy(run->err))));
}

// The index file of the repository at `root` as it was, so that a commit that fails can leave
// the user's staging as it found it. None when it cannot be told.
struct SavedIndex {
  fs::path path;
  std::optional<std::string> bytes;  // none: there was no index
  fs::perms mode = fs::perms::unknown;

  static std::optional<SavedIndex> take(const std::string& root) {
    auto where = git_output(root, {"rev-parse", "--git-path", "index"});
    if (!where) return std::nullopt;
    SavedIndex saved;
    saved.path = fs::path(root) / std::string(core::trim(*where));
    auto read = core::read_file(saved.path);
    if (read.state == core::ReadState::Failed) return std::nullopt;
    if (read.state == core::ReadState::Ok) {
      saved.bytes = std::move(read.text);
      std::error_code ec;
      saved.mode = fs::status(saved.path, ec).permissions();
    }
    return saved;
  }

  void put_back() const {
    std::error_code ec;
    if (!bytes) {
      fs::remove(path, ec);
    } else if (auto written = core::write_file_atomic(path, *bytes); !written) {
      std::fprintf(stderr, "[server] could not restore the git index: %s\n", written.error().message.c_str());
      return;
    } else if (mode != fs::perms::unknown) {
      fs::permissions(path, mode, ec);
    }
  }
};

// The listed files whose text holds the project's token (what the widget's script tag carries).
std::vector<std::string> files_holding(const std::string& root, const std::vector<std::string>& files,
                                       std::string_view token) {
  std::vector<std::string> holding;
  if (token.empty()) return holding;
  for (const auto& f : files) {
    auto read = core::read_file(fs::path(root) / f);
    if (read.state == core::ReadState::Ok && read.text.find(token) != std::string::npos) holding.push_back(f);
  }
  return holding;
}

// The configuration files git reads for the project that lie where changes are written (inside
// the project, outside a .git folder): one could hold a command that a change put there.
std::vector<std::string> config_where_changes_go(const std::string& root) {
  std::vector<std::string> files;
  auto out = git_output(root, {"config", "--list", "--show-origin", "-z"});
  if (!out) return files;
  // Each entry is its origin and then its key and value, each ended by a NUL.
  std::string_view rest = *out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view origin = rest.substr(0, end);
    std::size_t next = end == std::string_view::npos ? end : rest.find('\0', end + 1);
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
    if (!origin.starts_with("file:")) continue;
    std::string path(origin.substr(5));
    if (paths::within_project(root, path)) files.push_back(rel_path(root, path));
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Whether the hooks git would run lie where changes are written (a tracked hooks folder).
bool hooks_where_changes_go(const std::string& root) {
  auto out = git_output(root, {"rev-parse", "--git-path", "hooks"});
  return out && paths::within_project(root, core::trim(*out));
}

std::string config_message(const std::vector<std::string>& files) {
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + f;
  return names + (files.size() == 1 ? " holds" : " hold") +
         " git configuration inside the project, where changes are written; git is not run with " +
         (files.size() == 1 ? "it" : "them") + ". Nothing was committed.";
}

std::string holds_token_message(const std::vector<std::string>& files) {
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + f;
  return names + (files.size() == 1 ? " holds" : " hold") +
         " this project's access token (the widget's script tag); a commit would put it into the git "
         "history. Nothing was committed.";
}

}  // namespace

core::Result<void> git(const std::string& cwd, const std::vector<std::string>& args) {
  auto out = git_output(cwd, args);
  if (!out) return std::unexpected(out.error());
  return {};
}

std::vector<std::string> commit_files(std::string_view root, const std::vector<Change>& changes) {
  std::string root_text(root);
  auto root_parts = paths::within_project_text(root, "");
  std::vector<std::string> files;
  for (const Change& c : changes) {
    auto p = paths::within_project(root, c.file_path);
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
  // Staging comes first (a new file must be known to git), so a failed commit puts the index back.
  auto saved = SavedIndex::take(root);
  // Hooks from a folder that changes write to are not run: a change could have written them.
  std::vector<std::string> start = {"--literal-pathspecs"};
  if (hooks_where_changes_go(root)) start.insert(start.begin(), {"-c", "core.hooksPath=/dev/null"});
  std::vector<std::string> add = start;
  add.insert(add.end(), {"add", "--"});
  add.insert(add.end(), files.begin(), files.end());
  auto r = git(root, add);
  if (r) {
    std::vector<std::string> commit = start;
    commit.insert(commit.end(), {"commit", "-m", message, "--only", "--"});
    commit.insert(commit.end(), files.begin(), files.end());
    r = git(root, commit);
  }
  if (!r && saved) saved->put_back();
  return r;
}

net::Response commit_changes(const AppState& state, std::string_view id, const CommitBody& body) {
  const std::string& root = state.project.path;
  auto read = store::get_annotation(state.project.id, id);
  if (!read) return error(500, read.error().message);
  auto& found = *read;
  if (!found) return error(404, "Annotation not found");
  std::vector<std::string> files = commit_files(root, found->changes.value_or(std::vector<Change>{}));
  if (files.empty()) return error(400, "No changes to commit");
  std::string message(core::trim(body.message));
  if (message.empty()) return error(400, "Commit message is required");
  if (core::count_chars(message) > kMessageLimit)
    return error(400, "Commit message must be 500 characters or fewer");
  // The token opens the project's server to whoever reads the repository.
  if (auto holding = files_holding(root, files, state.project.token.value_or("")); !holding.empty())
    return error(400, holds_token_message(holding));
  if (auto planted = config_where_changes_go(root); !planted.empty()) return error(400, config_message(planted));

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
