#pragma once
// File work behind the review routes: resolving a change's path inside the project, applying a
// proposed change, undoing an applied one, and describing rejected proposals. Nothing here touches
// the annotation store or the event hub; the routes decide what is recorded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/types.hpp"

namespace marlevon::server::changes {

inline constexpr std::string_view kOutsideRoot = "Path outside project root";

// The lexical half of the root check: joins `file_path` to `root` (an absolute path replaces the
// root, an empty one gives the root), folds "." and ".." as text and accepts the result only when
// it lies under `root`, compared component by component. No file system access.
core::Result<std::string> within_project_text(std::string_view root, std::string_view file_path);

// within_project_text, then the part of the path that exists is resolved with its symbolic links
// and must still lie under the resolved root, so a link cannot lead a change out of the project.
// Gives the lexically normalised path, or kOutsideRoot.
core::Result<std::string> within_project(std::string_view root, std::string_view file_path);

enum class Outcome { Done, Skipped, Failed };

struct Applied {
  Outcome outcome = Outcome::Skipped;
  Change record;         // Done: the record to keep in `changes`
  std::string message;   // Failed: "<display path>: <reason>"
  bool created = false;  // Done, write: the file did not exist before
};

struct Undone {
  Outcome outcome = Outcome::Skipped;
  std::string message;  // Failed: "<display path>: <reason>"
};

// Carries out one proposed change in the project rooted at `root`. Taken by value: a write's
// record keeps its content, which can be a whole file.
Applied apply(std::string_view root, Change change);

// Reverses one applied change. The record itself is not marked; that is the caller's step.
Undone undo(std::string_view root, const Change& change);

// Takes back what `apply` just did (used when the annotation holding the record cannot be saved):
// an edit is undone, a write gets its snapshot back, a file the write created is removed.
// Gives the failure message when it could not.
std::optional<std::string> roll_back(std::string_view root, const Applied& applied);

// The conversation text for rejected proposals, grouped by display path in first-seen order.
std::string describe_rejected(std::string_view root, const std::vector<Change>& proposals);

}  // namespace marlevon::server::changes
