#pragma once
// The command table: the interface between the window's page (and marlevon-headless) and the core.
// A call is a command name and a JSON object of arguments; it gets exactly one answer, either the
// result as a JSON value or one error text.
#include <expected>
#include <functional>
#include <map>
#include <string>

#include "core/json.hpp"

namespace marlevon::lib {

using core::Json;
using Answer = std::expected<Json, std::string>;
using Reply = std::function<void(Answer)>;

enum class Placement {
  MainThread,  // runs at once on the calling thread; answer sent when it returns
  Task,        // moved to the async runtime; the answer may come later from another thread
};

// Runs `work` on the blocking pool and answers with what it gives; a fault becomes the error text.
void on_blocking_pool(Reply reply, std::function<Answer()> work);

// A handler reads its own arguments (see args.hpp) and answers through `reply`, exactly once.
using Handler = std::function<void(const Json& args, Reply reply)>;

struct Command {
  Placement placement;
  Handler handler;
};

using CommandTable = std::map<std::string, Command>;

// The full table, built once.
const CommandTable& command_table();

// Dispatches one call: unknown names answer "Command {name} not found".
void dispatch(const std::string& name, const Json& args, Reply reply);

// Each module adds its own commands to the table.
void register_project_commands(CommandTable& table);

}  // namespace marlevon::lib
