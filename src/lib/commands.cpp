#include "lib/commands.hpp"

#include "lib/desktop_commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/server_commands.hpp"
#include "lib/setup_commands.hpp"

namespace marlevon::lib {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_project_commands(t);
    register_desktop_commands(t);
    register_server_commands(t);
    register_setup_commands(t);
    return t;
  }();
  return table;
}

void dispatch(const std::string& name, const Json& args, Reply reply) {
  dispatch_in(command_table(), name, args, std::move(reply));
}

}  // namespace marlevon::lib
