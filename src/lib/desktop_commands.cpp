/*
 * Deletes projects and lists annotations straight from the stored files, and registers both as
 * commands. Deletion runs on the calling thread, while listing reads its arguments first and then
 * hands the file work to the blocking pool. A listing can be made conditional: the file's identity
 * is compared with the one the caller already holds, and the entries are read and sorted when the
 * two differ.
 */
#include "lib/desktop_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "lib/args.hpp"
#include "server/store/store.hpp"

namespace marlevon::lib {

namespace fs = std::filesystem;
using core::Json;

fs::path data_dir() { return server::store::data_dir(); }

core::Result<void> delete_project(std::string_view project_id) {
  // The list entry goes first, whatever the id looks like; the check below guards just the folder.
  // An id that is no valid folder name can thus still be taken off the list.
  if (auto written = server::store::delete_project(project_id); !written) return written;
  // Only a single normal component may name a folder: "..", "" or "a/b" would reach outside.
  if (!server::store::valid_project_id(project_id)) return {};
  const fs::path folder = data_dir() / "projects" / std::string(project_id);
  std::error_code ec;
  // Looks at the link itself, not its target, so a project folder that is a dangling link still
  // counts as present and is removed.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found || ec) return {};
  // remove_all removes links themselves and never descends through them.
  fs::remove_all(folder, ec);
  return {};
}

namespace {

// The view points into the JSON value's own string, so it is good only while that value lives. An
// empty view stands for a missing or non-text date and compares lowest, which puts such entries
// last in the descending sort.
std::string_view created_at_key(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("createdAt");
    if (it != value.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return {};
}

}  // namespace

void sort_newest_first(Json& values) {
  if (!values.is_array()) return;
  // Sorts small key and index pairs instead of whole entries. With the dates "2024-01-02", none
  // and "2024-01-03", the indexes come out as 2, 0, 1, and each entry is then moved once into its
  // place. The keys are not used after the sort, when the entries start to move.
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys.emplace_back(created_at_key(values[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json sorted = Json::array();
  sorted.get_ref<Json::array_t&>().reserve(values.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(values[index]));
  values = std::move(sorted);
}

namespace {

// Through the store's owner of the file, which alone knows its form.
core::Result<Json> read_list(std::string_view project_id, const ListOptions& options) {
  auto values = server::store::annotation_values(project_id, options.events, options.id);
  if (!values) return values;
  sort_newest_first(*values);
  return values;
}

}  // namespace

std::string annotations_identity(std::string_view project_id) {
  if (!server::store::valid_project_id(project_id)) return "none";
  auto id = core::file_identity(server::store::annotations_file(project_id));
  return id ? id->text() : "none";
}

core::Result<Json> list_annotations(std::string_view project_id, const ListOptions& options) {
  // Without `since` the answer is the bare array; with it, an object that carries the identity.
  if (!options.since) return read_list(project_id, options);
  // Taken before the read: a save in between only makes the next call read again.
  std::string identity = annotations_identity(project_id);
  // "none" matches like any other identity: a caller that holds it is told "unchanged" as long as
  // there is no file.
  if (identity == *options.since) return Json{{"identity", identity}, {"unchanged", true}};
  auto list = read_list(project_id, options);
  if (!list) return list;
  return Json{{"identity", std::move(identity)}, {"annotations", std::move(*list)}};
}

void register_desktop_commands(CommandTable& table) {
  table["delete_project"] = {Placement::MainThread, [](const Json& a, Reply reply) {
    auto id = args::string(a, "delete_project", "projectId");
    if (!id) return reply(std::unexpected(id.error()));
    auto done = delete_project(*id);
    if (!done) return reply(std::unexpected(done.error().message));
    reply(Json(nullptr));
  }};
  // Reads the store file, which can be tens of megabytes: never on the window's main thread.
  table["list_annotations"] = {Placement::Task, [](const Json& a, Reply reply) {
    constexpr std::string_view cmd = "list_annotations";
    auto id = args::string(a, cmd, "projectId");
    if (!id) return reply(std::unexpected(id.error()));
    ListOptions options;
    // Tested first because `args::boolean` treats a missing key as an error, while here absence
    // keeps the default of true. A null is present and fails.
    if (a.contains("events")) {
      auto events = args::boolean(a, cmd, "events");
      if (!events) return reply(std::unexpected(events.error()));
      options.events = *events;
    }
    auto since = args::optional_string(a, cmd, "since");
    if (!since) return reply(std::unexpected(since.error()));
    // `since: null` asks for the identity of a first answer.
    if (a.contains("since")) options.since = since->value_or("");
    auto only = args::optional_string(a, cmd, "id");
    if (!only) return reply(std::unexpected(only.error()));
    options.id = std::move(*only);
    // The job can run after this handler has returned and `a` is gone, so it owns the id and the
    // options.
    on_blocking_pool(std::move(reply), [id = std::move(*id), options = std::move(options)]() -> Answer {
      auto list = list_annotations(id, options);
      if (!list) return std::unexpected(list.error().message);
      return std::move(*list);
    });
  }};
}

}  // namespace marlevon::lib
