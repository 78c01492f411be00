#pragma once
// start_server (a task on the runtime) and stop_server.
#include "lib/commands.hpp"

namespace marlevon::lib {

void register_server_commands(CommandTable& table);

}  // namespace marlevon::lib
