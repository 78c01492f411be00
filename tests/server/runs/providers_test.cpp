/*
 * Checks how agent programs are found, chosen, described for launch and asked for their version.
 * The tests write small shell scripts into a temporary folder and point PATH at it, so the lookups
 * meet fake agents; scripts must be in place before the call that looks for them. The launch tests
 * only compare the resulting command and start nothing, whereas detect_providers really runs the
 * scripts. PATH and HOME belong to the whole process, so these tests must not run side by side in
 * threads.
 */
#include "server/runs/providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.hpp"

using namespace marlevon;
using namespace marlevon::server;
namespace fs = std::filesystem;

namespace {

// PATH and HOME under the test's control, restored afterwards.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after the setenv calls that follow.
    if (const char* p = std::getenv("PATH")) old_path = p;
    bin = dir.path() / "bin";
    fs::create_directories(bin);
  }
  // GoogleTest calls this even when an ASSERT ended the test early, so a failure does not leak the
  // fake PATH into later tests.
  void TearDown() override {
    if (old_path) ::setenv("PATH", old_path->c_str(), 1);
  }
  // The execute bit matters: is_executable turns down a plain file, as the "plain" case shows. The
  // default body gives a program that succeeds and prints nothing.
  void tool(const std::string& name, const std::string& body = "exit 0") {
    test::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  void use_path(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  test::TempHome home;
  test::TempDir dir;
  fs::path bin;
  std::optional<std::string> old_path;
};

// Only the one agent gets an entry; the others stay absent from the settings, which counts as
// enabled and without a custom path.
Settings with_agent(std::string id, AgentPref pref) {
  Settings s;
  s.agents[std::move(id)] = std::move(pref);
  return s;
}

// Strings are compared rather than paths, because fs::path equality overlooks differences in
// spelling such as a doubled separator.
std::vector<std::string> texts(const std::vector<fs::path>& v) {
  std::vector<std::string> out;
  for (auto& p : v) out.push_back(p.string());
  return out;
}

}  // namespace

// Entries of PATH come first in their own order, followed by the fixed folders and those under
// HOME.
TEST_F(Env, SearchPathFolders) {
  std::string h = home.path().string();
  ::unsetenv("PATH");
  EXPECT_EQ(texts(search_path()), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", h + "/.local/bin",
                                                            h + "/.bun/bin", h + "/.npm-global/bin", h + "/.cargo/bin"}));
  // Entries kept as written, empty ones and repeats included; an equal folder is not added again.
  use_path("/usr/bin::/usr/local/bin/:/usr/bin");
  // "/usr/local/bin/" with its final slash already counts as the fixed folder "/usr/local/bin",
  // which is therefore missing from the added ones.
  EXPECT_EQ(texts(search_path()), (std::vector<std::string>{"/usr/bin", "", "/usr/local/bin/", "/usr/bin",
                                                            "/opt/homebrew/bin", h + "/.local/bin", h + "/.bun/bin",
                                                            h + "/.npm-global/bin", h + "/.cargo/bin"}));
  // Without HOME the home folders are left out rather than made relative.
  ::unsetenv("HOME");
  ::unsetenv("PATH");
  EXPECT_EQ(texts(search_path()), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(joined_search_path({"/a", "/b"}), "/a:/b");
  // The colon is the separator, so a folder with a colon in its name cannot be expressed. The
  // whole result is then empty, rather than only that entry being left out.
  EXPECT_EQ(joined_search_path({"/a", "/b:c"}), "");
}

// Links are followed, so the answer depends on the target. A folder is refused although folders
// normally carry execute bits too.
TEST_F(Env, ExecutableAndLocateRules) {
  tool("claude");
  test::write_file(bin / "plain", "x");
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink(bin / "claude", dir.path() / "link-to-exe");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link-to-folder");
  fs::create_symlink(dir.path() / "nothing", dir.path() / "broken-link");
  EXPECT_TRUE(is_executable(bin / "claude"));
  EXPECT_TRUE(is_executable(dir.path() / "link-to-exe"));
  EXPECT_FALSE(is_executable(bin / "plain"));
  EXPECT_FALSE(is_executable(dir.path() / "folder"));
  EXPECT_FALSE(is_executable(dir.path() / "link-to-folder"));
  EXPECT_FALSE(is_executable(dir.path() / "broken-link"));

  use_path(bin.string());
  struct Case {
    const char* name;
    std::optional<std::string> custom;
    std::optional<std::string> expected;
  } cases[] = {
      {"no custom path: the search", std::nullopt, (bin / "claude").string()},
      {"blank custom path counts as none", "   ", (bin / "claude").string()},
      {"custom path trimmed", "  " + (dir.path() / "link-to-exe").string() + " ", (dir.path() / "link-to-exe").string()},
      {"custom path without execute bit: no fallback", (bin / "plain").string(), std::nullopt},
      {"custom path to a folder", (dir.path() / "folder").string(), std::nullopt},
      {"custom broken link", (dir.path() / "broken-link").string(), std::nullopt},
      {"no ~ expansion", "~/claude", std::nullopt},
  };
  // A custom path that is not blank settles the matter: locate gives that file or nothing, even
  // though the search would have found claude in PATH.
  for (auto& c : cases) {
    auto s = with_agent("claude", AgentPref{true, c.custom});
    auto found = locate(s, "claude");
    // Both sides become optional strings, so "not found" and a wrong path are told apart in one
    // comparison.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.expected) << c.name;
  }
}

// Provider names are matched exactly, so "Claude" is unknown and thus not enabled. A known
// provider without an entry, or with a default one, is enabled.
TEST_F(Env, EnabledAndDefaultRules) {
  EXPECT_TRUE(is_provider_enabled(Settings{}, "gemini"));
  EXPECT_FALSE(is_provider_enabled(Settings{}, "Claude"));
  EXPECT_FALSE(is_provider_enabled(Settings{}, ""));
  EXPECT_FALSE(is_provider_enabled(with_agent("codex", {false, std::nullopt}), "codex"));
  EXPECT_TRUE(is_provider_enabled(with_agent("codex", {}), "codex"));

  use_path(bin.string());
  auto s = with_agent("codex", {false, std::nullopt});
  s.default_agent = "codex";
  EXPECT_EQ(default_provider_name(s, "claude"), "codex");  // nothing installed: defaultAgent as is
  tool("claude");
  tool("codex");
  // With both installed, the disabled default is passed over and the enabled claude is taken.
  EXPECT_EQ(default_provider_name(s, "claude"), "claude");  // codex disabled
  Settings unknown;
  unknown.default_agent = "vim";
  fs::remove(bin / "claude");
  fs::remove(bin / "codex");
  // With nothing installed and a default that is no known provider, the second argument is
  // returned unchecked; "nano" is not a provider either.
  EXPECT_EQ(default_provider_name(unknown, "nano"), "nano");
  tool("opencode");
  // Neither the default "vim" nor the fallback gemini can be used, so the one installed provider
  // wins.
  EXPECT_EQ(default_provider_name(unknown, "gemini"), "opencode");
}

// claude and codex read the prompt from stdin and have a line parser; gemini and opencode get
// neither. Their argument lists do not change with the request: the gemini row sets apply mode, a
// session id and a screenshot folder, yet only "--acp" comes out.
TEST_F(Env, LaunchTable) {
  tool("claude");
  tool("codex");
  tool("gemini");
  tool("opencode");
  use_path(bin.string());
  fs::path root = "/work/site";
  fs::path shots = "/data/p1/screenshots";
  auto req = [](std::string provider, bool apply, std::optional<std::string> resume) {
    RunRequest r;
    r.provider = std::move(provider);
    r.prompt = "PROMPT";
    r.auto_approve = apply;
    r.resume_session_id = std::move(resume);
    return r;
  };
  // line_mode tells whether a parser is expected. In the codex rows the screenshot folder leaves
  // no trace in the arguments, while for claude it adds a second "--add-dir".
  struct Case {
    RunRequest request;
    std::optional<fs::path> screenshots;
    std::vector<std::string> args;
    bool stdin_prompt;
    bool line_mode;
  } cases[] = {
      {req("claude", false, std::nullopt), std::nullopt,
       {"-p", "--output-format", "stream-json", "--verbose", "--add-dir", "/work/site"}, true, true},
      {req("claude", true, "s1"), shots,
       {"-p", "--output-format", "stream-json", "--verbose", "--add-dir", "/work/site", "--add-dir",
        "/data/p1/screenshots", "--dangerously-skip-permissions", "--resume", "s1"},
       true, true},
      {req("codex", false, std::nullopt), shots, {"exec", "--json", "-"}, true, true},
      {req("codex", false, "s2"), std::nullopt, {"exec", "--json", "resume", "s2", "-"}, true, true},
      {req("codex", true, "s2"), std::nullopt, {"exec", "--json", "--full-auto", "resume", "s2", "-"}, true, true},
      {req("gemini", true, "s3"), shots, {"--acp"}, false, false},
      {req("opencode", false, std::nullopt), std::nullopt, {"acp"}, false, false},
  };
  for (auto& c : cases) {
    auto l = launch(Settings{}, c.request, root, c.screenshots);
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(l) << c.request.provider;
    EXPECT_EQ(l->program, bin / c.request.provider);
    EXPECT_EQ(l->args, c.args) << c.request.provider;
    EXPECT_EQ(l->prompt_on_stdin, c.stdin_prompt);
    EXPECT_EQ(l->parser.has_value(), c.line_mode);
    EXPECT_TRUE(l->env.empty());
    if (c.request.provider == "claude") {
      // These two variables are to be removed from the environment for claude only; the other
      // providers leave it as it is.
      EXPECT_EQ(l->env_remove, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}));
      EXPECT_EQ(*l->parser, &parse_claude);
    } else {
      EXPECT_TRUE(l->env_remove.empty());
    }
  }

  // The adapter wins for codex, with CODEX_PATH; a custom codex path means line mode.
  tool("codex-acp");
  // The adapter script is created only now because its presence changes the outcome for codex: the
  // codex rows above expect line mode. The session id and apply mode leave no trace in its
  // arguments, which stay empty.
  auto a = launch(Settings{}, req("codex", true, "s"), root, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->program, bin / "codex-acp");
  EXPECT_TRUE(a->args.empty());
  EXPECT_FALSE(a->parser);
  EXPECT_EQ(a->env, (std::vector<std::pair<std::string, std::string>>{{"CODEX_PATH", (bin / "codex").string()}}));
  // The custom path names the very program the search would find, so it is the setting itself, not
  // a different file, that switches the adapter off.
  auto custom = launch(with_agent("codex", {true, (bin / "codex").string()}), req("codex", false, std::nullopt),
                       root, std::nullopt);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->program, bin / "codex");
  EXPECT_TRUE(custom->parser);

  // Both error texts, byte for byte.
  for (const char* bad : {"gemini ", "Claude", ""}) {
    // The name is neither trimmed nor changed in case, and the message quotes it as given, so a
    // stray trailing blank stays visible.
    auto e = launch(Settings{}, req(bad, false, std::nullopt), root, std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message,
              std::string("Unknown provider \"") + bad + "\". Available: claude, codex, gemini, opencode");
  }
  // A known provider without a program gets its own message. The escaped bytes are the UTF-8 form
  // of the character U+203A.
  fs::remove(bin / "gemini");
  auto nf = launch(Settings{}, req("gemini", false, std::nullopt), root, std::nullopt);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message, "gemini CLI not found. Install it or set its path in Settings \xE2\x80\xBA Agents.");
}

// A version needs digits on both sides of a dot, so "42", "1.x" and "1..2" give nothing. Brackets,
// quotes and a final dot around it are dropped, as are leading v's: "version: 0.46.0." gives
// "0.46.0". A suffix such as "-beta" stays. The literal with the ideographic space is in two
// pieces because a hex escape takes in all hex digits that follow and would swallow the 9.
TEST(Semver, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {"tool 2.1.0 (build 7)", "2.1.0"},
      {"version: 0.46.0.", "0.46.0"},
      {"(1.2.3)", "1.2.3"},
      {"vv3.0", "3.0"},
      {"1.2-beta", "1.2-beta"},
      {"42", std::nullopt},
      {"v.1.2", std::nullopt},
      {"1.x", std::nullopt},
      {"1..2", std::nullopt},
      {"codex-cli 0.5.1\n", "0.5.1"},
      {"name\xE3\x80\x80" "9.8", "9.8"},  // ideographic space separates too
      {"'4.5'", "4.5"},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(semver(c.text), c.version) << c.text;
}

TEST_F(Env, DetectProvidersProbesConcurrentlyWithALimit) {
  // sleep is called by its full path because PATH is about to hold only the folder of fakes; echo,
  // exit and trap are built into the shell.
  tool("claude", "/bin/sleep 1; echo 'claude 1.0.5'");
  tool("codex", "/bin/sleep 1; echo 'codex-cli 0.9.0' >&2");  // version on stderr only
  // It prints a proper version before failing, so the missing version below comes from the exit
  // status alone.
  tool("gemini", "echo 2.0.0; exit 1");                   // fails: no version
  // An ignored TERM is inherited by the sleep, so a polite request to stop ends neither of the
  // two, and waiting for them would take 30 seconds.
  tool("opencode", "trap '' TERM; /bin/sleep 30");             // hangs
  use_path(bin.string());
  auto s = with_agent("gemini", {false, std::nullopt});
  s.default_agent = "gemini";
  auto start = std::chrono::steady_clock::now();
  auto list = detect_providers(s, "claude");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));  // did not wait for the hanging tool
  // Must hold before the entries are indexed. Their order is claude, codex, gemini, opencode.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].version, "1.0.5");
  EXPECT_EQ(list[1].version, "0.9.0");
  EXPECT_EQ(list[2].version, std::nullopt);
  EXPECT_FALSE(list[2].enabled);
  EXPECT_EQ(list[3].version, std::nullopt);
  EXPECT_TRUE(list[0].is_default);  // gemini is disabled
  // Being disabled does not hide an installed tool: it is still available and has a path. An
  // absent version or custom path is written as null instead of being left out.
  EXPECT_EQ(core::dump_compact(to_json(list[2])),
            "{\"name\":\"gemini\",\"label\":\"Gemini CLI\",\"available\":true,\"enabled\":false,\"path\":\"" +
                (bin / "gemini").string() + "\",\"version\":null,\"customPath\":null,\"isDefault\":false}");

  // A PATH folder that does not exist is not an error; the search merely finds nothing there.
  use_path(dir.path().string() + "/none");
  auto none = detect_providers(Settings{}, "claude");
  for (auto& p : none) EXPECT_FALSE(p.available) << p.name;
}
