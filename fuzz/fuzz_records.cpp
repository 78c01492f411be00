// Every strict reader over arbitrary text. Lists that read must read back equal once written in
// their file form; the store's owner of an annotations file holding that text must see what the
// strict reader sees, and a save must leave the file in the whole list's form; an id that the
// MCP endpoint echoes as sent must still be that number.
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "server/review/annotations.hpp"
#include "server/review/git.hpp"
#include "server/review/mcp.hpp"
#include "server/store/settings.hpp"
#include "server/store/store.hpp"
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

// The text as a project's annotations file, through the store's owner of it.
void owner_reads(std::string_view text) {
  static const bool home = [] {
    // In memory where there is a tmpfs: every save is synced.
    char shm[] = "/dev/shm/fuzz-records-XXXXXX";
    char tmp[] = "/tmp/fuzz-records-XXXXXX";
    const char* dir = ::mkdtemp(shm) ? shm : ::mkdtemp(tmp);
    if (!dir) broken("no temporary folder");
    ::setenv("HOME", dir, 1);
    return true;
  }();
  (void)home;
  const auto path = server::store::annotations_file("f");
  std::filesystem::create_directories(path.parent_path());
  // Another program's save, as a new file: the last one is kept under another name, so that its
  // inode is not given to the new one (a file of the same inode, size and times within one tick
  // of the clock could not be told from it).
  std::error_code ec;
  std::filesystem::rename(path, path.string() + ".previous", ec);
  std::ofstream(path, std::ios::binary) << text;
  auto strict = server::annotations_from_text(text);
  auto held = server::store::list_annotations_without_events("f");
  (void)server::store::annotation_values("f", false, std::nullopt);
  if (!strict) {
    if (!held.empty()) broken("owner read what the reader refuses");
    return;
  }
  if (held.size() != strict->size()) broken("owner read other records");
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto want = (*strict)[i];
    if (want.events) want.events.emplace();
    if (held[i] != want) broken("owner read another record");
  }
  if (strict->empty()) return;
  auto first = strict->front();
  first.project_id = "f";  // the file it was read from
  first.stage = first.stage.value_or("") + "!";  // a change, so that the file is written
  auto saved = server::store::update_annotations("f", [&](const server::store::AnnotationLookup& find) {
    if (server::Annotation* a = find(first.id)) *a = first;
  });
  if (!saved || saved->empty()) return;
  strict->front() = first;
  core::Json list = core::Json::array();
  for (const auto& a : *strict) list.push_back(server::to_json(a));
  std::ifstream in(path, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (written != core::dump_pretty(list)) broken("a save left another form");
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
  owner_reads(text);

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
