// marlevon-headless starts again once with glibc's huge-page heap switch added to what its caller
// gave, and the programs it starts (here the login shell that detection asks for its PATH) see the
// environment as the caller gave it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::write_file;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::optional<std::string> value_in(const std::string& lines, const std::string& name) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return std::nullopt;
}

// GLIBC_TUNABLES as a program was started with, from its first environment (which glibc cuts at
// each ':' as it reads it).
std::optional<std::string> tunables_at_start(const std::string& lines) {
  std::istringstream in(lines);
  std::optional<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!out && line.starts_with("GLIBC_TUNABLES=")) {
      out = line.substr(15);
    } else if (out) {
      if (!line.starts_with("glibc.")) break;
      *out += ":" + line;
    }
  }
  return out;
}

}  // namespace

TEST(HugePageHeap, StartsAgainOnceWithTheSwitchAndItsChildrenSeeTheCallersEnvironment) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer owns the heap";
  struct Row {
    const char* what;
    std::optional<std::string> tunables;    // as the caller gives them
    std::string preload;                    // LD_PRELOAD, "-" for unset
    std::optional<std::string> at_start;    // GLIBC_TUNABLES the program ran with
  } rows[] = {
      {"no tunables", std::nullopt, "-", "glibc.malloc.hugetlb=1"},
      {"the caller's tunables", "glibc.malloc.tcache_count=7", "-", "glibc.malloc.tcache_count=7:glibc.malloc.hugetlb=1"},
      {"the switch already chosen", "glibc.malloc.hugetlb=0", "-", "glibc.malloc.hugetlb=0"},
      {"a preloaded library", std::nullopt, "", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    fs::path home = dir.path() / "home", seen = dir.path() / "seen", started = dir.path() / "started";
    fs::create_directories(home);
    // The login shell: what it was given, and what its parent (the program) was started with.
    fs::path shell = dir.path() / "shell";
    write_file(shell, "#!/bin/sh\nenv > '" + seen.string() + "'\ntr '\\0' '\\n' < /proc/$PPID/environ > '" +
                          started.string() + "'\nprintf '__MARLEVON_PATH__/usr/bin:/bin__MARLEVON_PATH__'\n");
    ::chmod(shell.c_str(), 0755);
    std::string env = "env -u GLIBC_TUNABLES -u LD_PRELOAD HOME='" + home.string() + "' SHELL='" + shell.string() + "'";
    if (r.tunables) env += " GLIBC_TUNABLES='" + *r.tunables + "'";
    if (r.preload != "-") env += " LD_PRELOAD='" + r.preload + "'";
    std::string cmd = "echo '{\"command\":\"detect_agents\",\"args\":{}}' | " + env + " timeout 60 '" +
                      (marlevon::test::binary_dir() / "marlevon-headless").string() + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(fs::exists(seen)) << "the login shell was not asked";
    std::string child = read_file(seen), program = read_file(started);
    EXPECT_EQ(tunables_at_start(program), r.at_start);
    EXPECT_EQ(value_in(child, "GLIBC_TUNABLES"), r.tunables);
    EXPECT_EQ(value_in(child, "MARLEVON_TUNABLES_BEFORE"), std::nullopt);
  }
}
