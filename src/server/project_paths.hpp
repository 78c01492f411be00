#pragma once
// Where a change's path leads: inside the project or out of it, through a .git folder or not, and
// how a path is shown in a message. Both the review routes (applying and undoing) and the run
// recorder (edits an agent made itself) ask; nothing here writes.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevon::server::paths {

inline constexpr std::string_view kOutsideRoot = "Path outside project root";
inline constexpr std::string_view kInsideGit = "Path inside a .git folder";

// The lexical half of the root check: joins `file_path` to `root` (an absolute path replaces the
// root, an empty one gives the root), folds "." and ".." as text and accepts the result only when
// it lies under `root`, compared component by component. No file system access.
core::Result<std::string> within_project_text(std::string_view root, std::string_view file_path);

// within_project_text, then the part of the path that exists is resolved with its symbolic links
// and must still lie under the resolved root, so a link cannot lead a change out of the project.
// Neither the path nor what it resolves to may pass through a .git folder: git runs what its
// folder holds. Gives the lexically normalised path, or fails with kOutsideRoot or kInsideGit.
core::Result<std::string> within_project(std::string_view root, std::string_view file_path);

// Whether one of the path's components is ".git", in any letter case (a disk that ignores case
// takes ".GIT" for the same folder).
bool names_git_folder(std::string_view path);

// "<display path>: <reason>": the display path is a change's `filePath` relative to the root.
std::string failure(std::string_view root, std::string_view file_path, std::string_view reason);

}  // namespace marlevon::server::paths
