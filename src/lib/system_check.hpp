#pragma once
// Whether the machine is ready: system and processor, git and node with their versions, and how
// many ports of the local range are free.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "lib/tools.hpp"

namespace marlevon::lib {

using core::Json;

struct ToolCheck {
  bool found = false;
  std::optional<std::string> version;  // the whole first line of `--version`
  std::optional<std::string> path;     // display form
  bool operator==(const ToolCheck&) const = default;
};

struct SystemCheck {
  std::string os;
  std::string os_label;
  std::string arch_label;
  ToolCheck git;
  ToolCheck node;
  std::uint16_t port_start = 0;
  std::uint16_t port_end = 0;
  std::uint16_t ports_free = 0;
  std::uint16_t ports_total = 0;
};

Json to_json(const ToolCheck& check);
Json to_json(const SystemCheck& check);

ToolCheck detect_tool(const std::string& name, const std::vector<std::string>& dirs,
                      const Platform& platform = default_platform());

// {osLabel, archLabel}: the distribution's PRETTY_NAME ("Linux" when unreadable) and the build's
// processor.
std::pair<std::string, std::string> os_info(const Platform& platform = default_platform());

// The PRETTY_NAME value of an os-release text, unquoted; none when absent.
std::optional<std::string> os_release_pretty_name(std::string_view text);

// Ports of [start, end] that a listening socket on 127.0.0.1 can bind, one after the other.
std::uint16_t count_free_ports(std::uint16_t start, std::uint16_t end);

SystemCheck collect_system_check(const std::optional<std::string>& login_path,
                                 const Platform& platform = default_platform());

}  // namespace marlevon::lib
