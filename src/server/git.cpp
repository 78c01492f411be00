#include "server/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/annotation_helpers.hpp"
#include "server/changes.hpp"
#include "server/mod.hpp"
#include "server/store.hpp"

extern char** environ;

namespace marlevon::server::git {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Output {
  int status = -1;  // raw wait status
  std::string err;
};

// Starts `git` with a null standard input and collects its error output until it exits.
core::Result<Output> run_git(const std::string& cwd, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::fail(errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return core::fail(errno_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<char*> argv;
  std::string program = "git";
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return core::fail(errno_text(rc));
  }

  Output out;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else if (i == 1) {
        out.err.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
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
  auto out = run_git(cwd, args);
  if (!out) return std::unexpected(out.error());
  if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0) return {};
  return core::fail(std::string(core::trim(core::to_utf8_lossy(out->err))));
}

std::vector<std::string> commit_files(std::string_view root, const std::vector<Change>& changes) {
  std::string root_text(root);
  auto root_parts = changes::within_project_text(root, "");
  std::vector<std::string> files;
  for (const Change& c : changes) {
    auto p = changes::within_project(root, c.file_path);
    if (!p || !root_parts) continue;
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

  // git ran without the lock; the note goes onto the record as it is now.
  auto lock = store::annotation_write_lock(state.project.id);
  auto current = store::get_annotation(state.project.id, id);
  Annotation a = current ? std::move(*current) : std::move(*found);
  push_activity(a, "Committed: " + message);
  return commit(state, std::move(a));
}

net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.post("/annotations/{id}/commit", [state](net::Request& req) -> boost::asio::awaitable<net::Response> {
    std::string id = req.param("id");
    auto body = co_await net::read_json_as<CommitBody>(req, commit_body_from_node);
    if (!body) co_return std::move(body.error());
    co_return co_await core::run_blocking([&] { return commit_changes(*state, id, *body); });
  });
  return r;
}

}  // namespace marlevon::server::git
