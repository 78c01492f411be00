#include "lib/desktop_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/utf8.hpp"
#include "lib/args.hpp"
#include "server/store.hpp"
#include "core/json_read.hpp"

namespace marlevon::lib {

namespace fs = std::filesystem;
using core::Json;

fs::path data_dir() { return server::store::data_dir(); }

core::Result<void> delete_project(std::string_view project_id) {
  if (auto written = server::store::delete_project(project_id); !written) return written;
  // Only a single normal component may name a folder: "..", "" or "a/b" would reach outside.
  if (!server::store::valid_project_id(project_id)) return {};
  const fs::path folder = data_dir() / "projects" / std::string(project_id);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found || ec) return {};
  // remove_all removes links themselves and never descends through them.
  fs::remove_all(folder, ec);
  return {};
}

namespace {

// Reads a whole regular file; the error is the system's own text.
core::Result<std::string> read_text(const fs::path& path) {
  auto read = core::read_file(path);
  if (read.state == core::ReadState::Failed) return core::fail(read.reason);
  if (read.state == core::ReadState::Missing) return core::fail(std::strerror(ENOENT));
  return std::move(read.text);
}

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
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys.emplace_back(created_at_key(values[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json sorted = Json::array();
  sorted.get_ref<Json::array_t&>().reserve(values.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(values[index]));
  values = std::move(sorted);
}

core::Result<Json> list_annotations(std::string_view project_id) {
  if (!server::store::valid_project_id(project_id)) return Json::array();
  const fs::path file = data_dir() / "projects" / std::string(project_id) / "annotations.json";
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return Json::array();
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  if (!core::is_valid_utf8(*text)) return core::fail("stream did not contain valid UTF-8");
  auto values = core::parse_json_last_wins(*text, core::ParseOptions{core::kMaxFileDepth});
  if (!values || !values->is_array()) return Json::array();
  sort_newest_first(*values);
  return std::move(*values);
}

void register_desktop_commands(CommandTable& table) {
  table["delete_project"] = {Placement::MainThread, [](const Json& a, Reply reply) {
    auto id = args::string(a, "delete_project", "projectId");
    if (!id) return reply(std::unexpected(id.error()));
    auto done = delete_project(*id);
    if (!done) return reply(std::unexpected(done.error().message));
    reply(Json(nullptr));
  }};
  table["list_annotations"] = {Placement::MainThread, [](const Json& a, Reply reply) {
    auto id = args::string(a, "list_annotations", "projectId");
    if (!id) return reply(std::unexpected(id.error()));
    auto list = list_annotations(*id);
    if (!list) return reply(std::unexpected(list.error().message));
    reply(std::move(*list));
  }};
}

}  // namespace marlevon::lib
