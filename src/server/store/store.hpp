#pragma once
// The JSON file store: the project list and each project's annotations, in the data folder
// `$HOME/Marlevon`. The project list is read anew by every operation. Each project's annotations
// file has one owner here, which holds it as last read or written (its records without their
// stored events, each record's text as it stands in the file, and the file's identity: device,
// inode, size, modification and change time) for a few recently used projects. What it holds is
// used only while the file still has that identity, asked under the store lock and the flock
// before each operation: every save replaces the file by rename (a new inode) and any write in
// place moves its change time, so another program's save or a hand edit is read again. A change
// writes the file whole (`<file>.tmp`, fsync, rename; folders 0700, files 0600), the records it
// leaves alone copied as they stand. Stored events are read only by operations that answer them.
//
// The lists never fail: a missing or damaged file lists as empty. Looking a record up is stricter:
// in a file that exists but could not be read or did not parse, that is an error (such a file may
// well hold the record), never "not found". Writes never replace a file that could not be read,
// and a file that does not parse is first set aside as `<name>.unreadable-<stamp>`.
//
// Lock order: the store lock (taken inside each operation), then the flock on `store.lock` in the
// data folder that makes each operation exclusive across processes as well. Never call a store
// operation while holding the store lock yourself: there is no way to, it is private.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "server/store/types.hpp"

namespace marlevon::server::store {

// ---- paths (no lock, no file access) ------------------------------------------------------

// `$HOME/Marlevon`, or the relative `Marlevon` when there is no home folder.
std::filesystem::path data_dir();
std::filesystem::path projects_file();
std::filesystem::path settings_file();
// `projects/<id>/annotations.json`. Callers should check `valid_project_id` first: for an
// invalid id this still answers a path, but no operation reads or writes it.
std::filesystem::path annotations_file(std::string_view project_id);
// Creates `<id>/screenshots` (0700) directly in the data folder and answers its path.
// Fails with "Invalid project id" or the creation error.
core::Result<std::filesystem::path> screenshots_dir(std::string_view project_id);

// A project id is used as a path component only when it is one normal component: not empty,
// not "." or "..", no '/', no NUL.
bool valid_project_id(std::string_view project_id);

// The current time stamp (RFC 3339 UTC, milliseconds, `Z`).
std::string now();

// For a program about to exit: waits, at most `within`, for the store operation under way to end,
// and keeps every later one from starting (the store lock is never given back). False when the
// time ran out first.
bool hold_for_exit(std::chrono::milliseconds within);
// Whether a copy of the project's annotations file that did not parse was set aside beside it.
bool annotations_set_aside(std::string_view project_id);

// ---- projects -----------------------------------------------------------------------------

// Newest first by `createdAt` (byte order, stable). Never fails.
std::vector<Project> list_projects();
// The project whose `path` equals `folder` byte for byte, or a new one appended and written.
core::Result<Project> get_or_create_project(std::string_view folder);
// Sets `name` (trimmed, or the folder name when blank), `url` (trimmed, null when none or blank)
// and `updatedAt`. Unknown id: success, nothing written; a list that cannot be read (not a
// missing or unparsable one): the read error.
core::Result<void> update_project(std::string_view project_id, std::string_view name,
                                  std::optional<std::string_view> url);
// Removes every project with the id and writes the list, always.
core::Result<void> delete_project(std::string_view project_id);
// Running: `runningPort` and `port` = port. Not running: `runningPort` null, `port` kept.
// First project with the id only; `updatedAt` untouched; unknown id: success, nothing written; a
// list that cannot be read: the read error.
core::Result<void> set_project_running(std::string_view project_id, bool running, std::uint16_t port);
// Sets every `runningPort` to null; writes only when one was set.
core::Result<void> clear_running_ports();

// ---- annotations --------------------------------------------------------------------------

// Filtered by status, newest first (stable), at most `limit`. Never fails.
std::vector<Annotation> list_annotations(std::string_view project_id,
                                         std::optional<Status> status = std::nullopt,
                                         std::optional<std::size_t> limit = std::nullopt);
// Every annotation in file order, its stored `events` not read (left empty where it has them):
// a look at each record's status that does not decode the agents' output. Never fails.
std::vector<Annotation> list_annotations_without_events(std::string_view project_id);
// The same for a caller that must know the file was read whole: none when there is no file, and
// an error when it could not be read or did not parse (where an empty list would prove nothing).
core::Result<std::optional<std::vector<Annotation>>> read_annotations_without_events(std::string_view project_id);
// The first annotation with the id, or none when the file was read and holds no such record; a
// file that could not be read or did not parse: its error.
core::Result<std::optional<Annotation>> get_annotation(std::string_view project_id, std::string_view annotation_id);
// Appends to the file of `a.project_id` (no duplicate check).
core::Result<void> insert_annotation(const Annotation& a);

// One read-change-save of any number of a project's annotations as a single store operation:
// under the store lock, `change` gets a lookup that answers the first stored record with an id
// (none when there is no such record) and changes what it finds; the records it changed are
// written in their places, in one write of the file. A change that changes nothing writes nothing.
// Answers the records looked up, as saved, in the order they were first looked up (empty when none
// was found). Fails without calling `change` when the file could not be read or did not parse, and
// with the write error, the file then keeping its previous content. `change` runs with the store
// lock held: it must not call the store, nor take a lock that anyone holds while calling the store
// (a leaf lock such as the pending-permission table is fine).
using AnnotationLookup = std::function<Annotation*(std::string_view annotation_id)>;
core::Result<std::vector<Annotation>> update_annotations(
    std::string_view project_id, const std::function<void(const AnnotationLookup&)>& change);

// For a change that only appends to the records' `events` (the run recorder's): the same
// as update_annotations, but the events already stored are not read where they stand for certain.
// For a record in the writer's form `change` sees `events` empty (present when it has stored
// events), and what it appends is written after the stored ones, which are copied as they stand;
// a record in another form, or whose `events` cannot be placed for certain (a key with an escape
// beside it), it sees whole. Once the file is written, `saved` gets each changed record in lookup order:
// its whole text as the file now holds it (pretty, in pieces) and the record for its window's
// form (server/events.hpp), asked only when wanted: a failed record is then read whole, for the
// agent's error output among its events.
struct SavedRecord {
  std::span<const std::string_view> pretty;
  std::string_view id;
  std::function<const Annotation&()> for_window;
};
using SavedText = std::function<void(const SavedRecord&)>;
core::Result<std::size_t> update_annotations_appending_events(
    std::string_view project_id, const std::function<void(const AnnotationLookup&)>& change, const SavedText& saved);

// The project's annotations file as plain JSON values, exactly as stored (no record rules), in
// file order, for the window: without `events` each value is in the window's form
// (server/events.hpp), its stored events not read; with `id` only the values with that id. A file
// that exists but cannot be read fails with the system's text, one that is not UTF-8 with
// "stream did not contain valid UTF-8"; any other that is no JSON array answers [].
core::Result<Json> annotation_values(std::string_view project_id, bool events,
                                     const std::optional<std::string>& id);

}  // namespace marlevon::server::store
