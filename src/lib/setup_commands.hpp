#pragma once
// system_check, detect_agents, detect_agent, validate_agent_path (tasks whose work runs on the
// blocking pool), get_agent_settings, save_agent_settings, setup_project, connect_editors.
#include "lib/commands.hpp"

namespace marlevon::lib {

void register_setup_commands(CommandTable& table);

}  // namespace marlevon::lib
