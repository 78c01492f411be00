// The commands that start and stop a project's server.

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/server_commands.hpp"
#include "server/project_server.hpp"
#include "server/store/types.hpp"

namespace marlevon::lib {

namespace {

// The arguments are checked one at a time, and the first bad one answers with its error and ends
// the command, so nothing is started on partly valid input.
void start_server_command(const Json& a, Reply reply) {
  constexpr std::string_view cmd = "start_server";
  auto dir = args::folder(a, cmd, "dir", false);
  if (!dir) return reply(std::unexpected(dir.error()));
  auto port = args::port(a, cmd, "port");
  if (!port) return reply(std::unexpected(port.error()));
  // This tests whether the argument could be read, not its value: a valid false passes here and is
  // read with *any_origin further down.
  auto any_origin = args::boolean(a, cmd, "anyOrigin");
  if (!any_origin) return reply(std::unexpected(any_origin.error()));
  auto network = args::boolean(a, cmd, "networkAccess");
  if (!network) return reply(std::unexpected(network.error()));
  auto provider = args::optional_string(a, cmd, "provider");
  if (!provider) return reply(std::unexpected(provider.error()));

  // The options hold their own copies, because the closure that takes them may run after this
  // function and its locals are gone.
  server::StartOptions options;
  options.dir = *dir;
  options.port = *port;
  options.any_origin = *any_origin;
  options.network_access = *network;
  options.provider = *provider;
  // Binding and the store are blocking work: keep them off the runtime's threads.
  on_blocking_pool(std::move(reply), [options = std::move(options)]() -> Answer {
    auto project = server::start_server(options);
    if (!project) return std::unexpected(project.error().message);
    return server::to_json(*project);
  });
}

void stop_server_command(const Json& a, Reply reply) {
  auto id = args::string(a, "stop_server", "projectId");
  if (!id) return reply(std::unexpected(id.error()));
  auto r = server::stop_server(*id);
  if (!r) return reply(std::unexpected(r.error().message));
  // Success carries no data, so the answer is a JSON null.
  reply(Json(nullptr));
}

}  // namespace

void register_server_commands(CommandTable& table) {
  table["start_server"] = Command{Placement::Task, start_server_command};
  table["stop_server"] = Command{Placement::MainThread, stop_server_command};
}

}  // namespace marlevon::lib
