#include "lib/commands.hpp"

namespace marlevon::lib {

void register_project_commands(CommandTable&) {}

}  // namespace marlevon::lib
