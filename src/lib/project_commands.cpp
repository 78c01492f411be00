/*
 * Answers the project list and edits one entry in it, both directly through the store on the
 * calling thread. The edit checks its arguments in turn, and the first bad one ends the call
 * before anything is written.
 */
#include "core/json.hpp"
#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "server/store/store.hpp"

namespace marlevon::lib {

namespace {

void list_projects(const Json&, Reply reply) {
  Json out = Json::array();
  for (const auto& p : server::store::list_projects()) out.push_back(server::to_json(p));
  reply(std::move(out));
}

void update_project(const Json& a, Reply reply) {
  constexpr std::string_view cmd = "update_project";
  auto id = args::string(a, cmd, "projectId");
  if (!id) return reply(std::unexpected(id.error()));
  auto name = args::string(a, cmd, "name");
  if (!name) return reply(std::unexpected(name.error()));
  auto url = args::optional_string(a, cmd, "url");
  if (!url) return reply(std::unexpected(url.error()));
  std::optional<std::string_view> url_view;
  // The view borrows from `url`, which outlives the store call. An absent or null url leaves it
  // empty, while "" is passed on as a present, empty text.
  if (*url) url_view = **url;
  // A running server keeps the name it was started with; only the list changes.
  auto r = server::store::update_project(*id, *name, url_view);
  if (!r) return reply(std::unexpected(r.error().message));
  reply(Json(nullptr));
}

}  // namespace

void register_project_commands(CommandTable& table) {
  table["list_projects"] = Command{Placement::MainThread, list_projects};
  table["update_project"] = Command{Placement::MainThread, update_project};
}

}  // namespace marlevon::lib
