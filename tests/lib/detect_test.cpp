/*
 * Runs agent detection and path validation against small shell scripts placed in a temporary home,
 * so results depend on what the scripts print and not on real agents. The fixture points SHELL at
 * a fake login shell and cuts PATH down before a test body runs, then puts both back. Tests add
 * scripts to the folder that shell reports, or elsewhere under the home, and compare the found
 * flag, version and shortened path. Custom paths go through saved settings first, because
 * detection reads them from there.
 */
#include "lib/detect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace lib = marlevon::lib;
using namespace std::chrono_literals;
using lib::AgentCheck;
using marlevon::server::AgentPref;
using marlevon::server::Settings;
using marlevon::test::TempDir;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

// The file must exist before its mode can be set, so the write comes first. With exec false the
// mode is 0644, which gives validation a real file that it has to refuse as not executable.
std::string script(const fs::path& file, const std::string& body, bool exec = true) {
  write_file(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), exec ? 0755 : 0644);
  return file.string();
}

// A temporary home whose login shell answers with one folder of fake programs, and a process PATH
// that holds only the system folders (so the machine's own agents stay out of the search).
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.path() / "fakebin";
    fs::create_directories(bin);
    // The fake shell ignores its arguments and prints the folder between two markers. Detection
    // has to take the text between them as its search path.
    shell = script(home.path() / "shell", "printf '__MARLEVON_PATH__%s__MARLEVON_PATH__' '" + bin.string() + "'\n");
    // Copies are taken before setenv, which may invalidate the pointer getenv returned. The null
    // test is needed because a std::string can't be built from a null pointer.
    old_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("SHELL", shell.c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    // Names a file that doesn't exist, so the fallback can't lead to a real shell and its PATH.
    platform.fallback_shell = (home.path() / "no-zsh").string();
  }
  void TearDown() override {
    setenv("SHELL", old_shell.c_str(), 1);
    setenv("PATH", old_path.c_str(), 1);
  }
  // ASSERT_TRUE needs a function returning void, and a failure here leaves only this helper, not
  // the calling test.
  void save(const Settings& s) { ASSERT_TRUE(lib::save_agent_settings(s)); }

  TempHome home;
  fs::path bin;
  std::string shell, old_shell, old_path;
  lib::Platform platform;
};

// Without a custom path the program name equals the id, so id fills both fields.
AgentCheck missing(const std::string& id) { return AgentCheck{id, id, false, std::nullopt, std::nullopt}; }

}  // namespace

TEST_F(DetectTest, NothingInstalled) {
  auto got = lib::collect_agents(platform);
  EXPECT_EQ(got, (std::vector<AgentCheck>{missing("claude"), missing("codex"), missing("gemini")}));
  EXPECT_EQ(lib::to_json(got).dump(),
            R"([{"id":"claude","bin":"claude","found":false,"version":null,"path":null},)"
            R"({"id":"codex","bin":"codex","found":false,"version":null,"path":null},)"
            R"({"id":"gemini","bin":"gemini","found":false,"version":null,"path":null}])");
}

// The .bun/bin folder isn't in the fake shell's answer, so finding gemini there proves that home
// folders are searched too.
TEST_F(DetectTest, FoundOnTheLoginPathAndInHomeFolders) {
  script(bin / "claude", "echo '1.0.33 (Claude Code)'");
  script(home.path() / ".bun/bin/gemini", "echo 'gemini 0.9.1'");
  auto got = lib::collect_agents(platform);
  EXPECT_EQ(got[0], (AgentCheck{"claude", "claude", true, "1.0.33", "~/fakebin/claude"}));
  EXPECT_EQ(got[1], missing("codex"));
  EXPECT_EQ(got[2], (AgentCheck{"gemini", "gemini", true, "0.9.1", "~/.bun/bin/gemini"}));
}

// A program that exists counts as found even when it gives no usable version. Output from a failed
// run is dropped: "1.2.3" with exit status 1 yields no version.
TEST_F(DetectTest, VersionTable) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> version;
  };
  for (const Case& c : {
           Case{"version token", "echo 'codex-cli 0.46.0'", std::string("0.46.0")},
           Case{"no token: the whole line", "echo '  codex nightly build '", std::string("codex nightly build")},
           Case{"prints nothing", "exit 0", std::nullopt},
           Case{"exits unsuccessfully", "echo 1.2.3; exit 1", std::nullopt},
       }) {
    script(bin / "codex", c.body);
    EXPECT_EQ(lib::detect_agent("codex", platform), (AgentCheck{"codex", "codex", true, c.version, "~/fakebin/codex"}))
        << c.what;
  }
}

TEST_F(DetectTest, CustomPaths) {
  script(bin / "codex", "echo 0.46.0");
  script(bin / "claude", "echo 1.0.0");
  // The claude in fakebin prints 1.0.0 and this one 2.0.0, so the version tells which of the two
  // was run.
  std::string custom_claude = script(home.path() / "tools/my-claude", "echo 2.0.0");

  Settings s;
  // A custom path that leads nowhere is reported as not found, with no fall back to the working
  // codex in fakebin.
  s.agents["codex"] = AgentPref{true, (home.path() / "gone/codex").string()};
  s.agents["claude"] = AgentPref{false, std::string("~/tools/my-claude")};  // enabled plays no part
  s.agents["gemini"] = AgentPref{true, std::string("   ")};
  save(s);
  EXPECT_EQ(lib::detect_agent("codex", platform),
            (AgentCheck{"codex", (home.path() / "gone/codex").string(), false, std::nullopt, std::nullopt}));
  EXPECT_EQ(lib::detect_agent("claude", platform),
            (AgentCheck{"claude", custom_claude, true, "2.0.0", "~/tools/my-claude"}));
  EXPECT_EQ(lib::detect_agent("gemini", platform), missing("gemini"));  // blank: searched by id
}

TEST_F(DetectTest, ValidateAgentPathMessages) {
  fs::create_directories(home.path() / "folder/gemini");
  std::string plain = script(home.path() / "plain/gemini", "echo 1.0.0", false);
  // The agent's name appears only in the folder here, which is enough for gemini to be accepted.
  std::string gemini = script(home.path() / "gemini-cli/tool", "echo 0.9.1");
  std::string bare = script(home.path() / "bin/tool", "echo 0.9.1");
  // The link's own path has no agent name in it, so acceptance depends on following it to
  // gemini-cli/tool.
  fs::create_symlink(home.path() / "gemini-cli/tool", home.path() / "bin/linked");
  // Neither path nor file name mentions claude; the printed words identify it.
  std::string claude_words = script(home.path() / "bin/cc", "echo '2.0.1 (Claude Code)'");
  std::string no_version = script(home.path() / "gemini/none", "echo gemini");
  std::string fails = script(home.path() / "gemini/fails", "echo 1.0.0; exit 1");
  std::string stderr_only = script(home.path() / "gemini/err", "echo 3.1.0 >&2");

  const std::string nothing = "Nothing at this path";
  const std::string not_exec = "Not executable. Run chmod +x on it.";
  struct Case {
    const char* id;
    std::string path;
    std::string expected;  // the version, or the error text
    bool ok;
  };
  for (const Case& c : {
           Case{"gemini", "", nothing, false},
           Case{"gemini", "   ", nothing, false},
           Case{"claude", "bin/claude", nothing, false},
           Case{"gemini", (home.path() / "folder/gemini").string(), nothing, false},
           Case{"gemini", (home.path() / "absent").string(), nothing, false},
           Case{"gemini", plain, not_exec, false},
           Case{"gemini", gemini, "0.9.1", true},
           Case{"gemini", "  ~/gemini-cli/tool ", "0.9.1", true},
           Case{"gemini", (home.path() / "bin/linked").string(), "0.9.1", true},
           Case{"claude", gemini, "This runs, but it isn't Claude Code", false},
           Case{"codex", bare, "This runs, but it isn't Codex", false},
           Case{"claude", claude_words, "2.0.1", true},
           Case{"gemini", no_version, "This runs, but it isn't Gemini CLI", false},
           Case{"gemini", fails, "This runs, but it isn't Gemini CLI", false},
           Case{"gemini", stderr_only, "3.1.0", true},
       }) {
    auto got = lib::validate_agent_path(c.id, c.path, platform);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, c.expected) << c.path;
    }
  }
}

// The path does contain claude, so the refusal comes from the missing version: the script sleeps
// 10 seconds against a limit of 1. A timeout gives the same message as a wrong program.
TEST_F(DetectTest, ValidateAgentPathSleeperFailsAtTheDeadline) {
  platform.probe_timeout = 1s;
  std::string slow = script(home.path() / "claude/slow", "sleep 10; echo 1.0.0");
  auto got = lib::validate_agent_path("claude", slow, platform);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "This runs, but it isn't Claude Code");
}
