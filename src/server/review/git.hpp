#pragma once
// POST /annotations/{id}/commit: one git commit of the files an annotation changed, under the
// developer's message. Only those files go into the commit; every other staged or unstaged change
// and every stash of the user stays as it was.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {
struct AppState;
}

namespace marlevon::server::git {

inline constexpr std::size_t kMessageLimit = 500;

// The body: `message` (absent reads as ""); other members ignored.
struct CommitBody {
  std::string message;
};
core::Result<CommitBody> commit_body_from_node(const core::JsonNode& node);

// Runs `git` (found on PATH) once in `cwd` with `args`, each its own argument, standard input
// closed, no time limit. Fails with git's error output (trimmed, invalid UTF-8 replaced) when it
// does not exit 0, or with the system's text when it cannot start.
core::Result<void> git(const std::string& cwd, const std::vector<std::string>& args);

// The files to commit for these changes: each `filePath` that the root check accepts and that
// names a file (not the root, not a folder), relative to the root, sorted by bytes, duplicates
// removed. Git reads them as literal paths, never as pathspec magic.
std::vector<std::string> commit_files(std::string_view root, const std::vector<Change>& changes);

// Stages and commits exactly `files` (relative to `root`) with `message`.
core::Result<void> commit_files_with_git(const std::string& root, const std::vector<std::string>& files,
                                         const std::string& message);

// The handler (blocking: the router runs it on the blocking pool).
net::Response commit_changes(const AppState& state, std::string_view id, const CommitBody& body);

// The group holding POST /annotations/{id}/commit.
net::Router router(const std::shared_ptr<AppState>& state);

}  // namespace marlevon::server::git
