#include "core/files.hpp"
#include "server/store/store.hpp"
#include "setup/setup.hpp"

namespace marlevon::setup {

core::Result<std::string> token_for(const std::string& dir) {
  auto project = server::store::get_or_create_project(dir);
  if (!project) return std::unexpected(project.error());
  if (!project->token || project->token->empty()) return core::fail("Project has no token");
  return *project->token;
}

core::Result<SetupResult> setup_project(const std::string& dir, std::uint16_t port) {
  // Checked before the token: a missing folder must not become a project.
  if (auto folder = core::existing_folder(dir); !folder) return std::unexpected(folder.error());
  auto token = token_for(dir);
  if (!token) return std::unexpected(token.error());
  return setup_project_with_token(dir, port, *token);
}

core::Result<std::vector<std::string>> connect_editors(const std::string& dir, std::uint16_t port) {
  // Checked before the token, and so before any folder is made for the files.
  if (auto folder = core::existing_folder(dir); !folder) return std::unexpected(folder.error());
  auto token = token_for(dir);
  if (!token) return std::unexpected(token.error());
  return connect_editors_with_token(dir, port, *token);
}

}  // namespace marlevon::setup
