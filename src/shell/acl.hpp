#pragma once
// Which page may call what: the bridge answers only the app's own pages, and a plug-in call
// ("plugin:{group}|{command}") only when that command is granted.
#include <optional>
#include <string>
#include <string_view>

namespace marlevon::shell {

// True for a URI of the app's own origin (asset scheme, host localhost).
bool is_own_page(std::string_view uri);

struct PluginCall {
  std::string group;
  std::string command;
};

// "plugin:shell|open" → {shell, open}; nothing when the name is not a plug-in call.
std::optional<PluginCall> parse_plugin_call(std::string_view name);

// True when the interface is granted `group|command`.
bool granted(std::string_view group, std::string_view command);

// "Command {full name} not allowed by ACL"
std::string acl_refusal(std::string_view full_name);

// The target that the opener hands to the system handler: web, mail and telephone addresses
// as given, and existing absolute folders as a file URI. Files are refused: their default
// handler may run them.
std::optional<std::string> opener_target(std::string_view target);

}  // namespace marlevon::shell
