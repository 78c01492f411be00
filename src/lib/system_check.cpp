/*
 * Collects a readiness report for the machine and turns it into JSON. One thread each looks for
 * git and node in the same list of folders while the calling thread reads the system's name; after
 * both are joined, the ports of the local range are tried one by one. A tool that cannot be found
 * or asked for its version is marked in its own entry and does not fail the report.
 */
#include "lib/system_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

namespace marlevon::lib {

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr const char* kArchLabel =
#if defined(__x86_64__)
    "Intel (x86_64)";
#elif defined(__aarch64__)
    "ARM (aarch64)";
#elif defined(__i386__)
    "Intel (x86)";
#elif defined(__arm__)
    "ARM (arm)";
#elif defined(__riscv)
    "RISC-V (riscv64)";
#else
    "Unknown";
#endif

bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Address reuse lets a port count as free while old connections on it linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding alone is not enough: with address reuse set, Linux can let two sockets bind one port
  // as long as neither listens, so listen has to succeed too.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Json to_json(const ToolCheck& c) {
  Json out = Json::object();
  out["found"] = c.found;
  out["version"] = opt(c.version);
  out["path"] = opt(c.path);
  return out;
}

Json to_json(const SystemCheck& c) {
  Json out = Json::object();
  out["os"] = c.os;
  out["osLabel"] = c.os_label;
  out["archLabel"] = c.arch_label;
  out["git"] = to_json(c.git);
  out["node"] = to_json(c.node);
  out["portStart"] = c.port_start;
  out["portEnd"] = c.port_end;
  out["portsFree"] = c.ports_free;
  out["portsTotal"] = c.ports_total;
  return out;
}

ToolCheck detect_tool(const std::string& name, const std::vector<std::string>& dirs, const Platform& platform) {
  ToolCheck check;
  auto located = locate_bin(name, dirs);
  if (!located) return check;
  // Where a stand-in /usr/bin/git exists (macOS), it is only real with the command line tools.
  if (platform.cli_tools_probe && same_components(*located, "/usr/bin/git")) {
    auto probe = run_with_timeout(ChildCommand{*platform.cli_tools_probe, {"-p"}, {}}, platform.probe_timeout);
    if (!probe || !probe->success) return check;
  }
  check.version = bin_version(*located, dirs, platform);
  check.found = check.version.has_value();
  // The path is kept even when the version run failed, so found can be false while path shows
  // where the file is.
  check.path = display_path(*located);
  return check;
}

std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // The key must start the line; its 12 characters, equals sign included, are cut off below.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      char q = value.front();
      for (std::size_t i = 1; i < value.size() && value[i] != q; ++i) {
        // Inside double quotes a backslash is dropped and the next character kept, even a quote:
        // "A \"B\" 1" becomes A "B" 1. In single quotes a backslash is plain text.
        if (q == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    } else {
      out = value;
    }
    found = out;  // the last assignment counts, as in a shell
  }
  return found;
}

std::pair<std::string, std::string> os_info(const Platform& platform) {
  std::string label = "Linux";
  std::ifstream in(platform.os_release, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (auto name = os_release_pretty_name(utf8_lossy(ss.str()))) {
      std::string trimmed = trim_unicode(*name);
      if (!trimmed.empty()) label = trimmed;
    }
  }
  return {label, kArchLabel};
}

std::uint16_t count_free_ports(std::uint16_t start, std::uint16_t end) {
  std::uint16_t free = 0;
  // The counter is wider than a port, since a 16-bit one would wrap from 65535 to 0 and never end
  // the loop if end were 65535.
  for (std::uint32_t p = start; p <= end; ++p)
    if (port_free(static_cast<std::uint16_t>(p))) ++free;
  return free;
}

SystemCheck collect_system_check(const std::optional<std::string>& login_path, const Platform& platform) {
  const auto dirs = search_dirs(login_path);
  ToolCheck git, node;
  auto guarded = [&dirs, &platform](const char* name, ToolCheck* out) {
    return [&dirs, &platform, name, out] {
      // An exception that left a thread's function would end the program, so it becomes a default,
      // not found entry.
      try {
        *out = detect_tool(name, dirs, platform);
      } catch (...) {
        *out = ToolCheck{};
      }
    };
  };
  std::vector<std::thread> threads;
  for (auto job : {guarded("git", &git), guarded("node", &node)}) {
    try {
      threads.emplace_back(job);
    } catch (const std::exception&) {
      job();
    }
  }
  auto [os_label, arch_label] = os_info(platform);
  // git and node are written by the threads, so they may be read only after this join.
  for (auto& t : threads) t.join();

  SystemCheck check;
  check.os = "linux";
  check.os_label = os_label;
  check.arch_label = arch_label;
  check.git = git;
  check.node = node;
  check.port_start = platform.port_start;
  check.port_end = platform.port_end;
  check.ports_free = count_free_ports(platform.port_start, platform.port_end);
  // Both ends count: 4747 to 4799 gives 53.
  check.ports_total = static_cast<std::uint16_t>(platform.port_end - platform.port_start + 1);
  return check;
}

}  // namespace marlevon::lib
