#pragma once
// File work behind the review routes: working out and writing what approving or reverting changes
// does to the project's files, and describing rejected proposals (a change's path is resolved
// inside the project by project_paths.hpp). Nothing here touches the annotation store or the event hub; the routes
// decide what is recorded.
//
// A file is changed whole: the new text of each file, with every change of one request that
// concerns it, is worked out in memory first (plan_apply, plan_undo), then written to a fresh
// temporary file beside it and renamed over it (write_target). A file so holds its old text or its
// new one, never a part. Only regular files are read or written, never in a way that could wait;
// a link inside the project is written through to the file it names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/project_paths.hpp"
#include "server/store/types.hpp"

namespace marlevon::server::changes {

inline constexpr std::string_view kNotRegular = "not a regular file";

// ---- planned work -----------------------------------------------------------------------------

// One file about to be written whole.
struct Target {
  std::string path;                   // the file itself, links resolved
  std::string temp;                   // where its new text goes first, beside it
  std::optional<std::string> before;  // the version read (core::FileIdentity::text()); none: no file
  std::optional<unsigned> mode;       // its permission bits, kept; none: a new file
  std::size_t size = 0;               // the new text's length
  std::string text;                   // the new text
};

// What one change comes to.
struct Step {
  std::size_t index = 0;                // the change's place in the list planned from
  std::optional<std::size_t> target;    // the file it is part of; none: it failed already
  std::optional<std::string> snapshot;  // a write being applied: the file's text before it
  std::string failure;                  // failed already: "<display path>: <reason>"
};

struct Plan {
  std::vector<Target> targets;
  std::vector<Step> steps;  // in the order of the work; a skipped change has none
};

// Applying `proposals` in their order.
Plan plan_apply(std::string_view root, const std::vector<Change>& proposals);
// Undoing `changes` newest first; those marked reverted are passed over.
Plan plan_undo(std::string_view root, const std::vector<Change>& changes);

// Writes one target: its folder, its temporary file (flushed, with the kept mode), then the rename
// over the file, only while the file is still the version that was read. Answers the failure's
// reason, or none.
std::optional<std::string> write_target(const Target& target);

// For work that was cut short (the program ended): whether the target holds its new text, told
// from the file alone. A temporary file left beside it is removed.
bool was_written(const Target& target);

// The record kept in `changes` for an applied proposal: an edit without `content` and
// `preWriteSnapshot`, a write with `snapshot` and without `oldString` and `newString`.
Change applied_record(Change proposal, std::optional<std::string> snapshot);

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
