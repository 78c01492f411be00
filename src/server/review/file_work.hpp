#pragma once
// The record of file work: what an approve or a revert is about to do to the project's files,
// saved on the annotation under "fileWork" before any file is touched and dropped with the
// outcome, and how whoever next holds the project's review lock settles it when a program ended
// in the middle (or could not save its outcome):
//
//   {"kind": "approve" | "revert",
//    "list": {"count", "digest"},      the first `count` entries of the list the work was planned
//                                      from (proposedChanges or changes), which stay where they are
//    "files": [{"path", "temp", "digest", "before"}],   each file written whole: the file itself
//                                      (links resolved), its temporary file beside it, the new
//                                      text's digest and that of the text it replaces (null: none)
//    "steps": [{"index", "file" | "failure", "preWriteSnapshot"?}]}   what each entry of the list
//                                      comes to; an approved write keeps the text it replaced
//
// Settling decides from what it can prove. While a file's temporary file stands, the file was not
// replaced. Before the rename a mark is made in the data folder (never among the project's files);
// a mark without its temporary file says the rename may have happened, and the file tells: it was
// written unless it holds exactly the text it had before (its temporary file was removed by the
// user, as `git clean` does). A written file is recorded as applied (reverted) with its snapshot,
// and the activity says when it changed since. The record is read strictly: every path must lie
// inside the project and every temporary name be the sibling of its path in the program's own
// form; anything else is set aside, untouched, under "fileWorkSetAside".
//
// Digests are BLAKE2b (libsodium's generic hash) of 16 bytes, 32 hex digits: the next program to
// compare them may be another build. A record of the older form has 16-digit digests of the
// standard library's hash, which only a build of the same library gives again, and no "before";
// it is checked with that hash, and set aside when it does not match.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "server/store/types.hpp"

namespace marlevon::server::file_work {

inline constexpr const char* kKey = "fileWork";
inline constexpr const char* kSetAsideKey = "fileWorkSetAside";
inline constexpr std::string_view kChangedMeanwhile = "file changed meanwhile, not written";
inline constexpr std::string_view kInterrupted = "the application ended before the file was written";

// ---- the plan (changes::plan_apply, changes::plan_undo) ---------------------------------------

// One file about to be written whole.
struct Target {
  std::string path;                   // the file itself, links resolved
  std::string temp;                   // where its new text goes first, beside it
  std::optional<std::string> before;  // the version read (core::FileIdentity::text()); none: no file
  std::optional<std::string> before_digest;  // the digest of the text read; none: no file
  std::string text;                   // the new text
};

// What one entry of the list comes to.
struct Step {
  std::size_t index = 0;                // the entry's place in the list planned from
  std::optional<std::size_t> target;    // the file it is part of; none: it failed already
  std::optional<std::string> snapshot;  // a write being applied: the file's text before it
  std::string failure;                  // failed already: "<display path>: <reason>"
};

struct Plan {
  std::vector<Target> targets;
  std::vector<Step> steps;  // in the order of the work; a skipped entry has none
};

// Writes one target: its folder, its temporary file (flushed, with the file's mode, owner and
// group), then the rename over the file, only while the file is still the version that was read.
// `mark` as core::replace_file's. Answers the failure's reason, or none.
std::optional<std::string> write(const Target& target, const std::optional<std::filesystem::path>& mark = std::nullopt);

// The record kept in `changes` for an applied proposal: an edit without `content` and
// `preWriteSnapshot`, a write with `snapshot` and without `oldString` and `newString`.
Change applied_record(Change proposal, std::optional<std::string> snapshot);

// ---- the record -------------------------------------------------------------------------------

enum class Kind { Approve, Revert };

struct File {
  std::string path;
  std::string temp;
  std::string digest;                 // of the new text
  std::optional<std::string> before;  // of the text it replaces; none: there was no file
  bool before_known = true;           // false in a record of the older form, which kept none
};

struct Work {
  Kind kind = Kind::Approve;
  std::size_t count = 0;    // entries of the list planned from
  std::string list_digest;  // of those entries
  std::vector<File> files;
  std::vector<Step> steps;  // `target` indexes `files`
};

// The work of `plan`, planned from `list`; the steps' snapshots are moved out of the plan.
Work work_of(Kind kind, Plan& plan, std::span<const Change> list);
core::Json to_json(const Work& work);
// Whether a recorded value is the record of this very work (its temporary names are its own).
bool is_record_of(const core::Json& value, const Work& work);
// Reads a recorded value strictly against the project rooted at `root`; fails with the reason.
core::Result<Work> read(const core::Json& value, std::string_view root);

// A digest of fixed definition that tells texts apart (not against an adversary): 32 hex digits.
std::string digest(std::string_view text);
// Whether `recorded`, a digest of this or of the older form, is the digest of `text`.
bool digest_matches(std::string_view recorded, std::string_view text);
std::string list_digest(std::span<const Change> list);
// Whether `recorded`, of this or of the older form, is the digest of `list`.
bool list_digest_matches(std::string_view recorded, std::span<const Change> list);
// Whether `list` is the very list `work` was planned from.
bool is_list_of(std::span<const Change> list, const Work& work);

// Where the marks of a project's file work are kept, and the mark of one file.
std::filesystem::path marks_dir(std::string_view project_id);
std::filesystem::path mark_of(const std::filesystem::path& marks, const File& file);

// What became of one file.
enum class Fate { NotWritten, Written, ChangedSince };
struct Outcome {
  Fate fate = Fate::NotWritten;
  std::string reason;  // NotWritten: why
};

// Writes the plan's files, each with its mark.
std::vector<Outcome> write_all(const Plan& plan, const Work& work, const std::filesystem::path& marks);

// For work that was cut short: what became of the file, told from its temporary file, its mark
// and its text. Fails when that cannot be told (the folder cannot be read).
core::Result<Outcome> fate_of(const File& file, const std::filesystem::path& marks);

// Removes what the work left (temporary files, marks): once its outcome is saved.
void clear(const Work& work, const std::filesystem::path& marks);

// Makes `a` say what became of the work and drops the record of it; the snapshots move from the
// work to the record. Answers false, changing nothing, when the record no longer holds the entries
// the work was planned from.
bool finish(std::string_view root, Annotation& a, Work& work, const std::vector<Outcome>& files);

// Moves the record of file work under "fileWorkSetAside" (a list, newest last), untouched, with an
// activity entry that gives `why`. Proposals that a record of the older form held are proposed
// again, so none is lost.
void set_aside(Annotation& a, std::string_view why);
// The same for approve work that was read but no longer matches the annotation's list: each file
// that was written keeps the text it replaced where revert reaches it, as an applied write of
// the file (with the file's text as its content where the file still holds what was written).
void set_aside(std::string_view root, Annotation& a, std::string_view why, Work& work,
               const std::vector<Outcome>& files);

// The names of the marks that the file work recorded on `a`, and any set aside there, name (read
// loosely: a record set aside may be in any form).
std::vector<std::string> marks_named(const Annotation& a);

}  // namespace marlevon::server::file_work
