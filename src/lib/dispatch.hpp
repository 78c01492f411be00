#pragma once
// Placement of one command call: main-thread commands run at once on the calling thread, task
// commands are moved to the async runtime. Every call is answered exactly once, also when a
// handler throws.
#include <string>

#include "lib/commands.hpp"

namespace marlevon::lib {

// Dispatches through `table` (the process's table is command_table()).
void dispatch_in(const CommandTable& table, const std::string& name, const Json& args, Reply reply);

// Wraps `reply` so that only its first call goes through.
Reply answer_once(Reply reply);

}  // namespace marlevon::lib
