#include "lib/commands.hpp"

namespace marlevon::lib {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_project_commands(t);
    return t;
  }();
  return table;
}

void dispatch(const std::string& name, const Json& args, Reply reply) {
  const auto& table = command_table();
  auto it = table.find(name);
  if (it == table.end()) {
    reply(std::unexpected("Command " + name + " not found"));
    return;
  }
  it->second.handler(args, std::move(reply));
}

}  // namespace marlevon::lib
