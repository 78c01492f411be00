/*
 * Answers the commands that inspect the machine, look for agents, and read or change agent
 * settings and project setup. Handlers that take arguments check them first and reply with the
 * first error they meet. The probing commands then move their reply into a job on the blocking
 * pool, while the settings and setup commands do their work before the handler returns.
 * Registration at the end ties each handler to its name and placement.
 */
#include "lib/setup_commands.hpp"

#include <exception>

#include "lib/agent_settings.hpp"
#include "lib/args.hpp"
#include "lib/detect.hpp"
#include "lib/system_check.hpp"
#include "setup/setup.hpp"

namespace marlevon::lib {

namespace {

Answer unknown_agent(const std::string& id) { return std::unexpected("Unknown agent \"" + id + "\""); }

// Turns a result into an answer: an error keeps just its message, and a value must be something
// setup::Json can be built from.
template <class T>
Answer to_answer(const core::Result<T>& r) {
  if (!r) return std::unexpected(r.error().message);
  return setup::Json(*r);
}

void system_check(const Json&, Reply reply) {
  // The login shell is asked inside the job because that can take two shell runs of up to about
  // five seconds each.
  on_blocking_pool(std::move(reply), [] { return Answer(to_json(collect_system_check(login_shell_path()))); });
}

void detect_agents(const Json&, Reply reply) {
  on_blocking_pool(std::move(reply), [] { return Answer(to_json(collect_agents())); });
}

void detect_agent_command(const Json& a, Reply reply) {
  auto id = args::string(a, "detect_agent", "id");
  if (!id) return reply(std::unexpected(id.error()));
  if (!is_agent_id(*id)) return reply(unknown_agent(*id));
  on_blocking_pool(std::move(reply), [id = *id] { return Answer(to_json(detect_agent(id))); });
}

void validate_agent_path_command(const Json& a, Reply reply) {
  auto id = args::string(a, "validate_agent_path", "id");
  if (!id) return reply(std::unexpected(id.error()));
  auto path = args::string(a, "validate_agent_path", "path");
  if (!path) return reply(std::unexpected(path.error()));
  // The id is judged after both arguments are read, so a missing path is reported before an
  // unknown agent.
  if (!is_agent_id(*id)) return reply(unknown_agent(*id));
  // id and path are copied into the job, which can outlive this function's locals.
  on_blocking_pool(std::move(reply), [id = *id, path = *path] {
    auto version = validate_agent_path(id, path);
    if (!version) return Answer(std::unexpected(version.error().message));
    return Answer(Json(*version));
  });
}

void get_agent_settings(const Json&, Reply reply) { reply(to_json(server::store::read_settings())); }

void save_agent_settings_command(const Json& a, Reply reply) {
  auto value = args::value(a, "save_agent_settings", "settings");
  if (!value) return reply(std::unexpected(value.error()));
  auto settings = server::settings_from_json(*value);
  if (!settings)
    return reply(std::unexpected(args::arg_error("save_agent_settings", "settings",
                                                 args::invalid_type(settings.error().value, settings.error().expected))));
  // The answer is built from what the save returns, not from the settings passed in.
  auto saved = save_agent_settings(*settings);
  if (!saved) return reply(std::unexpected(saved.error().message));
  reply(to_json(*saved));
}

void setup_project_command(const Json& a, Reply reply) {
  auto dir = args::folder(a, "setup_project", "dir", true);
  if (!dir) return reply(std::unexpected(dir.error()));
  auto port = args::port(a, "setup_project", "port");
  if (!port) return reply(std::unexpected(port.error()));
  // This runs inside the handler and not on the pool, so the reply is called before the function
  // returns.
  auto result = setup::setup_project(*dir, *port);
  if (!result) return reply(std::unexpected(result.error().message));
  reply(setup::to_json(*result));
}

void connect_editors_command(const Json& a, Reply reply) {
  auto dir = args::folder(a, "connect_editors", "dir", true);
  if (!dir) return reply(std::unexpected(dir.error()));
  auto port = args::port(a, "connect_editors", "port");
  if (!port) return reply(std::unexpected(port.error()));
  reply(to_answer(setup::connect_editors(*dir, *port)));
}

}  // namespace

void register_setup_commands(CommandTable& table) {
  table["system_check"] = Command{Placement::Task, system_check};
  table["detect_agents"] = Command{Placement::Task, detect_agents};
  table["detect_agent"] = Command{Placement::Task, detect_agent_command};
  table["validate_agent_path"] = Command{Placement::Task, validate_agent_path_command};
  table["get_agent_settings"] = Command{Placement::MainThread, get_agent_settings};
  table["save_agent_settings"] = Command{Placement::MainThread, save_agent_settings_command};
  table["setup_project"] = Command{Placement::MainThread, setup_project_command};
  table["connect_editors"] = Command{Placement::MainThread, connect_editors_command};
}

}  // namespace marlevon::lib
