// Every strict reader over arbitrary text. Lists that read must read back equal once written in
// their file form, a file the record scan accepts must be exactly that form, and an id that the
// MCP endpoint echoes as sent must still be that number.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "server/review/annotations.hpp"
#include "server/review/git.hpp"
#include "server/review/mcp.hpp"
#include "server/store/record_scan.hpp"
#include "server/store/settings.hpp"
#include "server/store/types.hpp"

namespace {

using namespace marlevon;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "oracle failed: %s\n", what);
  std::abort();
}

template <class T>
void reads_back(std::string_view text, core::Result<std::vector<T>> (*read)(std::string_view), const char* what) {
  auto list = read(text);
  if (!list) return;
  core::Json written = core::Json::array();
  for (const auto& item : *list) written.push_back(server::to_json(item));
  auto again = read(core::dump_pretty(written));
  if (!again || *again != *list) broken(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any text as a JSON string, written straight, is what the library writes.
  std::string string_form;
  core::JsonWriter(string_form).string(text);
  if (string_form != core::dump_compact(core::Json(std::string(text)))) broken("string writer");
  (void)core::parse_json_last_wins(text);
  (void)core::parse_json_unique_keys(text);
  (void)core::parse_array_elements(text, [](core::JsonNode&&) -> core::Result<void> { return {}; });
  (void)server::parse_settings(text);
  (void)server::annotations::read_list_query(text);
  reads_back<server::Project>(text, server::projects_from_text, "projects");
  reads_back<server::Annotation>(text, server::annotations_from_text, "annotations");
  reads_back<server::Change>(text, server::parse_changes, "changes");
  // A file the scan takes for the writer's own form must read, and be that form exactly.
  if (auto spans = server::scan_annotation_records(text)) {
    auto list = server::annotations_from_text(text);
    if (!list || list->size() != spans->size()) broken("scan accepted what the reader refuses");
    core::Json written = core::Json::array();
    for (const auto& item : *list) written.push_back(server::to_json(item));
    if (core::dump_pretty(written) != text) broken("scan accepted another form");
    auto straight = server::read_written_annotations(text);
    if (!straight || *straight != *list) broken("records read straight differ");
  } else if (server::read_written_annotations(text)) {
    broken("records read straight from a text the scan refuses");
  }

  auto tree = core::parse_tree(text);
  if (!tree) return 0;
  (void)core::to_json(*tree);
  (void)server::project_from_node(*tree);
  (void)server::annotation_from_node(*tree);
  (void)server::annotations::patch_body_from_node(*tree);
  (void)server::git::commit_body_from_node(*tree);
  auto rpc = server::mcp::request_from_node(*tree);
  if (rpc && rpc->id && rpc->id->is_number()) {
    auto reread = core::parse_tree(rpc->id_text);
    if (!reread || !reread->is_number() || core::to_json(*reread) != *rpc->id) broken("rpc id");
  }
  return 0;
}
