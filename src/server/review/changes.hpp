#pragma once
// What approving or reverting changes does to the project's files, worked out from the files as
// they are, and describing rejected proposals (a change's path is resolved inside the project by
// project_paths.hpp; the plan is written and recorded by file_work.hpp). Nothing here touches the
// annotation store or the event hub; the routes decide what is recorded.
//
// A file is changed whole: the new text of each file, with every change of one request that
// concerns it, is worked out in memory first (plan_apply, plan_undo), then written to a fresh
// temporary file beside it and renamed over it (file_work::write). A file so holds its old text or its
// new one, never a part. Only regular files are read or written, never in a way that could wait;
// a link inside the project is written through to the file it names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/project_paths.hpp"
#include "server/review/file_work.hpp"
#include "server/store/types.hpp"

namespace marlevon::server::changes {

inline constexpr std::string_view kNotRegular = "not a regular file";
// A change whose file is reached through a name that is not UTF-8 fails before any file is
// touched: such a path cannot be recorded as it is.
inline constexpr std::string_view kPathNotText = "path is not valid UTF-8 on disk, not changed";

// ---- planned work -----------------------------------------------------------------------------

using file_work::Plan;

// Applying `proposals` in their order.
Plan plan_apply(std::string_view root, const std::vector<Change>& proposals);
// Undoing `changes` newest first; those marked reverted are passed over.
Plan plan_undo(std::string_view root, const std::vector<Change>& changes);

// ---- one change at a time ---------------------------------------------------------------------

enum class Outcome { Done, Skipped, Failed };

struct Applied {
  Outcome outcome = Outcome::Skipped;
  Change record;        // Done: the record to keep in `changes`
  std::string message;  // Failed: "<display path>: <reason>"
};

struct Undone {
  Outcome outcome = Outcome::Skipped;
  std::string message;  // Failed: "<display path>: <reason>"
};

// Carries out one proposed change in the project rooted at `root`.
Applied apply(std::string_view root, const Change& change);

// Reverses one applied change. The record itself is not marked; that is the caller's step.
Undone undo(std::string_view root, const Change& change);

// The conversation text for rejected proposals, grouped by display path in first-seen order.
std::string describe_rejected(std::string_view root, const std::vector<Change>& proposals);

}  // namespace marlevon::server::changes
