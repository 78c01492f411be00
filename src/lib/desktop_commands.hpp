#pragma once
// The window's own project commands: they work on the data folder directly, without a project
// server, so that they work while the project's server is stopped.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "lib/commands.hpp"

namespace marlevon::lib {

// The data folder (`$HOME/Marlevon`); not created here.
std::filesystem::path data_dir();

// Removes the project from the project list, then its annotations folder. The folder is only
// touched when the id is one normal path component, and links inside it are removed, not followed.
// A failed folder deletion is not an error; a failed list write is, and then nothing is deleted.
core::Result<void> delete_project(std::string_view project_id);

// The project's stored annotation entries exactly as stored, newest first by their text
// `createdAt` (stable; entries without one last). No file or no JSON array: []. A file that
// exists but cannot be read as UTF-8 text: the system's description of the error.
//
// The window asks only for what it shows, through `options`: without `events`, the entries as
// stored but for that member (a failed entry keeps the agent's error output among its events,
// see server/events.hpp); with `since` (the `identity` of an earlier answer, or "" for a
// first one), the answer is {"identity": <the file's identity>, "unchanged": true} while the file
// is the one of that answer (every save replaces it, giving it a new identity), otherwise
// {"identity": ..., "annotations": <the list>}.
// With `id`, the list holds only the entries with that id (the shown task's fresh copy).
struct ListOptions {
  bool events = true;
  std::optional<std::string> since;
  std::optional<std::string> id;
};
core::Result<core::Json> list_annotations(std::string_view project_id, const ListOptions& options = {});

// The identity of the project's annotations file as `list_annotations` gives it ("none" when
// there is no file).
std::string annotations_identity(std::string_view project_id);

// Sorts JSON values newest first by their text `createdAt` (byte order, stable).
void sort_newest_first(core::Json& values);

// Adds `delete_project` and `list_annotations`.
void register_desktop_commands(CommandTable& table);

}  // namespace marlevon::lib
