/*
 * Runs tool detection, OS labelling, port counting and the combined system report against scripts,
 * files and sockets made on the spot, and in places against the machine's own git and node.
 * Scripts from `script` stand in for tools and probes and reach the tested code through a folder
 * list or a `Platform` field. A `Listener` occupies one port so that a range of size one has a
 * known count. The table tests loop over their cases and compare whole results.
 */
#include "lib/system_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace lib = marlevon::lib;
using lib::ToolCheck;
using marlevon::test::TempDir;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

std::string script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
  return file.string();
}

// A listening socket on 127.0.0.1 on an ephemeral port, with address reuse as the probe uses.
struct Listener {
  // -1 means no socket is held; `close` checks it, so the destructor may follow an explicit close.
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port makes the kernel choose a free one at bind; `getsockname` then reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is what holds the port: on Linux two sockets that both set SO_REUSEADDR can share
    // a port while neither listens.
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

TEST(DetectTool, Table) {
  TempHome home;
  fs::path bin = home.path() / "bin";
  // Prints text but exits 1, so the text must not be taken for a version.
  script(bin / "git", "echo 'fake git 9.9'; exit 1");
  script(home.path() / ".volta/bin/node", "echo v20.1.0");
  script(bin / "quiet", "exit 0");
  std::vector<std::string> dirs = {bin.string(), (home.path() / ".volta/bin").string()};
  struct Case {
    const char* name;
    ToolCheck expected;
  };
  // `found` needs a run that succeeds and prints something. Failing `git` and silent `quiet` still
  // keep their path, while `absent` has none.
  for (const Case& c : {
           Case{"git", ToolCheck{false, std::nullopt, "~/bin/git"}},  // located, --version failed
           Case{"node", ToolCheck{true, "v20.1.0", "~/.volta/bin/node"}},
           Case{"quiet", ToolCheck{false, std::nullopt, "~/bin/quiet"}},
           Case{"absent", ToolCheck{}},
       }) {
    EXPECT_EQ(lib::detect_tool(c.name, dirs), c.expected) << c.name;
  }
}

TEST(DetectTool, CommandLineToolsProbeGuardsOnlyUsrBinGit) {
  // The guard applies to this fixed path, which a temporary folder cannot imitate.
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git here";
  TempDir dir;
  lib::Platform platform;
  platform.cli_tools_probe = script(dir.path() / "probe-fails", "exit 2");
  // The trailing slash must not defeat the guard. A failed probe leaves even the path empty,
  // unlike a failed `--version`.
  EXPECT_EQ(lib::detect_tool("git", {"/usr/bin/"}, platform), ToolCheck{});

  platform.cli_tools_probe = script(dir.path() / "probe-ok", "echo /Library/Developer/CommandLineTools");
  auto found = lib::detect_tool("git", {"/usr/bin"}, platform);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.path, "/usr/bin/git");

  // A git elsewhere is not probed; without a probe (Linux) /usr/bin/git counts as passed.
  platform.cli_tools_probe = script(dir.path() / "probe-fails", "exit 2");
  script(dir.path() / "bin/git", "echo 'git version 2.0'");
  EXPECT_EQ(lib::detect_tool("git", {(dir.path() / "bin").string()}, platform).version, "git version 2.0");
  EXPECT_TRUE(lib::detect_tool("git", {"/usr/bin"}).found);
}

TEST(OsInfo, PrettyNameTable) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Quotes of either kind are removed and backslash escapes undone; the key must start its line,
  // so XPRETTY_NAME does not match.
  for (const Case& c : {
           Case{"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", std::string("Debian GNU/Linux 12 (bookworm)")},
           Case{"PRETTY_NAME=Arch\n", std::string("Arch")},
           Case{"PRETTY_NAME='Single quoted'\n", std::string("Single quoted")},
           Case{"PRETTY_NAME=\"With \\\"quotes\\\"\"\n", std::string("With \"quotes\"")},
           Case{"NAME=x\n", std::nullopt},
           Case{"XPRETTY_NAME=x\n", std::nullopt},
       }) {
    EXPECT_EQ(lib::os_release_pretty_name(c.text), c.expected) << c.text;
  }
}

TEST(OsInfo, LabelFromTheFileOrLinux) {
  TempDir dir;
  lib::Platform platform;
  struct Case {
    std::optional<std::string> file;
    std::string expected;
  };
  // Blanks around the name are trimmed, and a name of blanks alone counts as no name.
  for (const Case& c : {
           Case{std::string("PRETTY_NAME=\"  Fedora Linux 40  \"\n"), "Fedora Linux 40"},
           Case{std::string("PRETTY_NAME=\"   \"\n"), "Linux"},
           Case{std::string("NAME=x\n"), "Linux"},
           Case{std::nullopt, "Linux"},
       }) {
    platform.os_release = (dir.path() / "os-release").string();
    // Clears the previous case's file, so the case without one really finds none.
    fs::remove(platform.os_release);
    if (c.file) write_file(platform.os_release, *c.file);
    auto [os_label, arch_label] = lib::os_info(platform);
    EXPECT_EQ(os_label, c.expected);
#if defined(__x86_64__)
    EXPECT_EQ(arch_label, "Intel (x86_64)");
#elif defined(__aarch64__)
    EXPECT_EQ(arch_label, "ARM (aarch64)");
#endif
  }
  platform.os_release = dir.str();  // a folder in the file's place
  EXPECT_EQ(lib::os_info(platform).first, "Linux");
}

TEST(PortProbe, HeldPortIsNotFree) {
  Listener held;
  ASSERT_NE(held.port, 0);
  // Both ends of the range are included, so equal ends mean one port.
  EXPECT_EQ(lib::count_free_ports(held.port, held.port), 0);
  held.close();
  // `port` keeps its value after the close, so the same port is asked about again.
  EXPECT_EQ(lib::count_free_ports(held.port, held.port), 1);
}

TEST(SystemCheck, OnThisMachine) {
  TempHome home;
  Listener held;
  lib::Platform platform;
  platform.port_start = held.port;
  platform.port_end = held.port;
  auto check = lib::collect_system_check(std::nullopt, platform);
  EXPECT_EQ(check.os, "linux");
  EXPECT_FALSE(check.os_label.empty());
  EXPECT_TRUE(check.git.found);
  EXPECT_TRUE(check.git.version && check.git.version->rfind("git version ", 0) == 0);
  EXPECT_TRUE(check.node.found) << "node is needed on this machine";
  EXPECT_EQ(check.ports_free, 0);
  EXPECT_EQ(check.ports_total, 1);

  auto real = lib::collect_system_check(std::nullopt);
  EXPECT_EQ(real.port_start, 4747);
  EXPECT_EQ(real.port_end, 4799);
  // Both ends count: 4799 - 4747 + 1 = 53.
  EXPECT_EQ(real.ports_total, 53);
  // Only an upper bound, since other programs may hold some of these ports.
  EXPECT_LE(real.ports_free, 53);
  auto j = lib::to_json(real);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Order is compared too: an object that sorted its keys would put archLabel first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "osLabel", "archLabel", "git", "node", "portStart", "portEnd",
                                            "portsFree", "portsTotal"}));
  EXPECT_EQ(j["git"].dump().rfind("{\"found\":true,\"version\":\"git version ", 0), 0u) << j["git"].dump();
}
