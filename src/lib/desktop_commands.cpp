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
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "lib/args.hpp"
#include "server/events.hpp"
#include "server/store/record_scan.hpp"
#include "server/store/store.hpp"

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

namespace {

// The records of a file in the store's own form in the window's form (server/events.hpp), as one
// JSON text; none when the file is in any other form. Cut from the text, so every other member
// stays byte for byte as stored.
// With `id`, only the records with that id.
std::optional<std::string> records_in_window_form(std::string_view text, const std::optional<std::string>& id) {
  auto spans = server::scan_annotation_records(text);
  if (!spans) return std::nullopt;
  const std::string written_id = id ? server::written_string(*id) : std::string();
  std::string out = "[";
  out.reserve(id ? 4096 : text.size() / 8 + 64);
  for (const auto& s : *spans) {
    if (id && s.id != written_id) continue;
    if (out.size() > 1) out += ',';
    const std::string_view record = text.substr(s.begin, s.end - s.begin);
    if (s.events_end == 0) {
      out.append(record);
      continue;
    }
    // Top-level members stand four spaces in, alone on their line.
    if (record.find("\n    \"status\": \"failed\",") != std::string_view::npos) {
      out.append(text.substr(s.begin, s.events_begin - s.begin));
      out += server::failure_output_events(text.substr(s.events_begin, s.events_end - s.events_begin));
      out.append(text.substr(s.events_end, s.end - s.events_end));
      continue;
    }
    // The member runs from its key, `"events": ` just before the value, to the value's end.
    const std::size_t key = text.rfind("\"events\"", s.events_begin);
    const std::size_t before = text.find_last_not_of(" \n", key - 1);  // ',' or the record's '{'
    if (text[before] == ',') {
      out.append(text.substr(s.begin, before - s.begin));
      out.append(text.substr(s.events_end, s.end - s.events_end));
    } else {
      std::size_t after = text.find_first_not_of(" \n", s.events_end);
      if (text[after] == ',') ++after;
      out.append(text.substr(s.begin, before + 1 - s.begin));
      out.append(text.substr(after, s.end - after));
    }
  }
  out += ']';
  return out;
}

core::Result<Json> read_list(std::string_view project_id, const ListOptions& options) {
  const bool events = options.events;
  if (!server::store::valid_project_id(project_id)) return Json::array();
  const fs::path file = server::store::annotations_file(project_id);
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return Json::array();
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  if (!core::is_valid_utf8(*text)) return core::fail("stream did not contain valid UTF-8");
  // Parsed by the one reader, as the default answer is.
  auto parse = [](std::string_view json) {
    auto parsed = core::parse_json_last_wins(json, core::ParseOptions{core::kMaxFileDepth});
    return parsed ? std::move(*parsed) : Json();
  };
  Json values;
  if (events) {
    values = parse(*text);
  } else if (auto light = records_in_window_form(*text, options.id)) {
    text->clear();
    text->shrink_to_fit();
    values = parse(*light);
  } else {
    values = parse(*text);
    if (values.is_array()) {
      for (auto& v : values) {
        if (!v.is_object() || !v.contains("events")) continue;
        if (v.value("status", Json()) == "failed") {
          v["events"] = parse(server::failure_output_events(core::dump_compact(v["events"])));
        } else {
          v.erase("events");
        }
      }
    }
  }
  if (!values.is_array()) return Json::array();
  if (options.id) {
    Json only = Json::array();
    for (auto& v : values)
      if (v.is_object() && v.value("id", Json()) == *options.id) only.push_back(std::move(v));
    values = std::move(only);
  }
  sort_newest_first(values);
  return values;
}

}  // namespace

std::string annotations_identity(std::string_view project_id) {
  if (!server::store::valid_project_id(project_id)) return "none";
  auto id = core::file_identity(server::store::annotations_file(project_id));
  return id ? id->text() : "none";
}

core::Result<Json> list_annotations(std::string_view project_id, const ListOptions& options) {
  if (!options.since) return read_list(project_id, options);
  // Taken before the read: a save in between only makes the next call read again.
  std::string identity = annotations_identity(project_id);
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
    on_blocking_pool(std::move(reply), [id = std::move(*id), options = std::move(options)]() -> Answer {
      auto list = list_annotations(id, options);
      if (!list) return std::unexpected(list.error().message);
      return std::move(*list);
    });
  }};
}

}  // namespace marlevon::lib
