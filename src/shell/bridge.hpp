#pragma once
// The page bridge without the window: routes one call of the page either to a plug-in (after the
// grant check, before any work) or to the command table.
#include <map>
#include <string>

#include "lib/commands.hpp"

namespace marlevon::shell {

using lib::Json;
using lib::Reply;

// "group|command" → handler; plug-in handlers run on the main thread.
using PluginTable = std::map<std::string, lib::Handler>;

// The plug-ins that need no window: `app|version` and the path helpers.
void add_core_plugins(PluginTable& table);

// The process's plug-in table (filled at start-up, read by the bridge).
PluginTable& plugins();

// One call of the page. Refused plug-in calls answer "Command {name} not allowed by ACL"; other
// names go to the command table.
void handle_call(const PluginTable& table, const std::string& name, const Json& args, Reply reply);

// The JSON text that goes back to the page for one answer: {"ok": value} or {"error": text}.
std::string reply_text(const lib::Answer& answer);

// `path|join`: the parts joined with "/" and normalised ("a/./b/../c" → "a/c").
std::string join_paths(const Json& parts);

}  // namespace marlevon::shell
