#pragma once
// Installing the widget into a developer's web project (the Vite plug-in and the page's script
// tag) and connecting the project's code editors to its MCP endpoint.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace marlevon::setup {

using core::Json;

struct SetupResult {
  std::string framework;              // "next", "nuxt", "vite-react", "vite-vue", "vite", "unknown"
  std::vector<std::string> modified;  // relative paths, in the order changed
  std::vector<std::string> manual;    // steps left to the developer
  std::optional<std::string> install; // package-manager command, React and Vue projects only
};

Json to_json(const SetupResult& result);

// The access token of the project for `dir`, creating the project when it is new.
core::Result<std::string> token_for(const std::string& dir);

// The first dir/name that is a regular file (links followed), in list order.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& dir,
                                               std::initializer_list<std::string_view> names);

// Copies the file to `<file>.marlevon.bak` (replacing an older one), then writes `contents` as its
// whole new text (write_whole).
core::Result<void> write_with_backup(const std::filesystem::path& file, std::string_view contents);

// Makes `contents` the file's whole new text as approve does (core::replace_file): a fresh
// temporary file beside it, flushed, renamed over it, so that a crash or a full disk leaves the
// old text whole. The file keeps its mode, owner and group; a new one gets `new_mode` less the
// file mask; a link is written through. Errors name the file.
core::Result<void> write_whole(const std::filesystem::path& file, std::string_view contents, unsigned new_mode = 0644);

// `<script src="http://localhost:{port}/widget.js" data-token="{token}"></script>`
std::string script_tag(std::uint16_t port, std::string_view token);

core::Result<SetupResult> setup_project(const std::string& dir, std::uint16_t port);
// The same with the token already known.
core::Result<SetupResult> setup_project_with_token(const std::string& dir, std::uint16_t port,
                                                   const std::string& token);

// Writes the "marlevon" server entry into .mcp.json, .cursor/mcp.json and .vscode/mcp.json;
// answers the relative paths written.
core::Result<std::vector<std::string>> connect_editors(const std::string& dir, std::uint16_t port);
core::Result<std::vector<std::string>> connect_editors_with_token(const std::string& dir, std::uint16_t port,
                                                                  const std::string& token);

}  // namespace marlevon::setup
