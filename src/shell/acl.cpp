/*
 * Judges by plain text rules, without keeping any state, whether a page address, a plug-in command
 * or an opener target is acceptable. A command name is first split by parse_plugin_call, the two
 * halves are then looked up by granted, and acl_refusal words the answer for a pair that is not
 * listed. Page addresses and opener targets have checks of their own, and opener_target also asks
 * the file system.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "shell/identity.hpp"

namespace marlevon::shell {

bool is_own_page(std::string_view uri) {
  if (uri == kOrigin) return true;
  if (!uri.starts_with(kOrigin)) return false;
  char next = uri[kOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<PluginCall> parse_plugin_call(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t bar = name.find('|');
  // Without a bar the command is empty, which matches no grant. With several bars the first one
  // splits: "a|b|c" gives "a" and "b|c".
  if (bar == std::string_view::npos) return PluginCall{std::string(name), ""};
  return PluginCall{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool granted(std::string_view group, std::string_view command) {
  // Only what the interface itself calls; the rest of each plug-in stays shut.
  struct Grant {
    std::string_view group, command;
  };
  static constexpr std::array<Grant, 14> kGrants{{
      {"app", "version"},
      {"clipboard-manager", "write_text"},
      {"dialog", "open"},
      {"path", "join"},
      {"path", "resolve_directory"},
      {"shell", "open"},
      {"window", "set_theme"},
      {"window", "start_dragging"},
      {"window", "internal_toggle_maximize"},
      {"process", "restart"},
      {"updater", "check"},
      {"updater", "download"},
      {"updater", "install"},
      {"updater", "download_and_install"},
  }};
  return std::any_of(kGrants.begin(), kGrants.end(),
                     [&](const Grant& g) { return g.group == group && g.command == command; });
}

std::string acl_refusal(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::optional<std::string> opener_target(std::string_view target) {
  auto lower_prefix = [&](std::string_view prefix) {
    if (target.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // The target alone is folded, so the prefixes passed in must be lower case.
      if (std::tolower(static_cast<unsigned char>(target[i])) != prefix[i]) return false;
    }
    return true;
  };
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (lower_prefix(scheme)) {
      // A control character would let a URI carry something else to the handler.
      bool clean = std::none_of(target.begin(), target.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
      // A bare scheme such as "mailto:" names nothing to open.
      if (!clean || target.size() == scheme.size()) return std::nullopt;
      return std::string(target);
    }
  }
  if (!target.starts_with('/') || target.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // With the error_code a missing or unreadable path counts as no folder instead of throwing.
  if (!std::filesystem::is_directory(std::filesystem::path(std::string(target)), ec)) return std::nullopt;
  // The caller converts the folder to a file URI (escaping is the GLib's job).
  return std::string(target);
}

}  // namespace marlevon::shell
