/*
 * Registers a local MCP address in three editor config files under one project directory. For each
 * table row it reads the existing JSON, sets a single server entry with the URL and bearer token,
 * then writes the whole document back. Rows run in table order and the first failure ends the run,
 * so files finished earlier keep their new contents.
 */
#include <system_error>

#include "core/files.hpp"
#include "core/utf8.hpp"
#include "setup/setup.hpp"
#include "core/json_read.hpp"

namespace marlevon::setup {

namespace fs = std::filesystem;

namespace {

struct Target {
  const char* rel;
  // Top-level key whose object maps server names to entries.
  const char* list_key;
  bool with_type;
};

constexpr Target kTargets[] = {
    {".mcp.json", "mcpServers", true},
    {".cursor/mcp.json", "mcpServers", false},
    {".vscode/mcp.json", "servers", true},
};

}  // namespace

core::Result<std::vector<std::string>> connect_editors_with_token(const std::string& dir_text, std::uint16_t port,
                                                                  const std::string& token) {
  const fs::path dir(dir_text);
  const std::string url = "http://localhost:" + std::to_string(port) + "/mcp";
  std::vector<std::string> written;

  for (const auto& target : kTargets) {
    const fs::path file = dir / target.rel;
    const std::string invalid = std::string(target.rel) + " is not valid JSON; fix or remove it and retry";

    // A file that exists but cannot be read is never overwritten as if it were empty.
    auto read = core::read_file(file);
    if (read.state == core::ReadState::Failed) return core::fail(read.error);
    // A missing or blank file carries on with this empty object.
    Json doc = Json::object();
    if (read.state == core::ReadState::Ok) {
      if (!core::is_valid_utf8(read.text)) return core::fail(invalid);
      if (!core::is_blank(read.text)) {
        auto parsed = core::parse_json_last_wins(read.text, core::ParseOptions{core::kMaxFileDepth});
        // The root must be an object, since the list is looked up in it by key.
        if (!parsed || !parsed->is_object()) return core::fail(invalid);
        doc = std::move(*parsed);
      }
    }

    Json entry = Json::object();
    if (target.with_type) entry["type"] = "http";
    entry["url"] = url;
    entry["headers"] = Json::object({{"Authorization", "Bearer " + token}});

    Json& servers = doc[target.list_key];
    // Looking up an absent key yields null, so this test covers both a missing list and one of the
    // wrong type; an existing object keeps its other servers.
    if (!servers.is_object()) servers = Json::object();
    servers["marlevon"] = std::move(entry);

    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return core::fail(file.parent_path().string() + ": " + ec.message());
    // The file holds the project token: one this command creates is private to the user.
    if (auto w = write_whole(file, core::dump_pretty(doc) + "\n", 0600); !w)
      return std::unexpected(w.error());
    written.emplace_back(target.rel);
  }
  return written;
}

}  // namespace marlevon::setup
