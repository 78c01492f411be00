/*
 * Saves agent settings into a temporary home and compares the resulting settings.json byte for
 * byte. A save cleans up the custom paths, drops agents it does not know, merges the result into
 * the JSON already in the file, and puts the new text in place by renaming settings.json.tmp. The
 * failure tests block one of these steps at a time by placing a folder, a link or a file in its
 * way. Each test creates its TempHome first, since both the expansion of "~/" and the place of the
 * file depend on it.
 */
#include "lib/agent_settings.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace lib = marlevon::lib;
namespace store = marlevon::server::store;
using marlevon::server::AgentPref;
using marlevon::server::Settings;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

fs::path settings_file(const TempHome& home) { return home.data_dir() / "settings.json"; }

}  // namespace

TEST(NormalizeCustomPath, Table) {
  TempHome home;
  std::string h = home.path().string();
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // Only a leading "~/" is expanded; "~" alone and "~ann/bin" stay as typed, and a relative path
  // is not made absolute. U+00A0 and U+2003 are trimmed like plain spaces. A text that is blank
  // after trimming becomes nullopt, which means no custom path.
  for (const Case& c : {
           Case{"  ~/bin/claude \t", h + "/bin/claude"},
           Case{"~/", h + "/"},
           Case{"\xC2\xA0/opt/x\xE2\x80\x83", std::string("/opt/x")},
           Case{"~", std::string("~")},
           Case{"~ann/bin", std::string("~ann/bin")},
           Case{"bin/claude", std::string("bin/claude")},
           Case{"", std::nullopt},
           Case{" \t\n", std::nullopt},
       }) {
    EXPECT_EQ(lib::normalize_custom_path(c.text), c.expected) << c.text;
  }
}

TEST(SaveAgentSettings, NormalisesWritesExactBytesAndAnswers) {
  TempHome home;
  Settings in;
  in.default_agent = "claude";
  in.agents["claude"] = AgentPref{false, std::string("  ~/bin/claude  ")};
  // A blank path is saved as none, so the customPath key is missing from the file instead of being
  // an empty string.
  in.agents["gemini"] = AgentPref{true, std::string("   ")};
  // This id is not among the known agents, so its entry is gone from the answer and from the file,
  // although its path is well formed.
  in.agents["opencode"] = AgentPref{true, std::string("/x")};
  auto saved = lib::save_agent_settings(in);
  ASSERT_TRUE(saved) << saved.error().message;
  std::string custom = home.path().string() + "/bin/claude";
  Settings expected;
  expected.default_agent = "claude";
  expected.agents["claude"] = AgentPref{false, custom};
  expected.agents["gemini"] = AgentPref{true, std::nullopt};
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(read_file(settings_file(home)), "{\n"
                                            "  \"defaultAgent\": \"claude\",\n"
                                            "  \"agents\": {\n"
                                            "    \"claude\": {\n"
                                            "      \"enabled\": false,\n"
                                            "      \"customPath\": \"" + custom + "\"\n"
                                            "    },\n"
                                            "    \"gemini\": {\n"
                                            "      \"enabled\": true\n"
                                            "    }\n"
                                            "  }\n"
                                            "}");
  EXPECT_EQ(store::read_settings(), expected);
}

TEST(SaveAgentSettings, UnknownIdsDroppedAgainstWhatWasRead) {
  TempHome home;
  // The unknown id is both the default and an entry. The default falls back to null and the entry
  // disappears, which leaves the same value as a fresh Settings.
  write_file(settings_file(home), R"({"defaultAgent":"opencode","agents":{"opencode":{"enabled":true}}})");
  auto saved = lib::save_agent_settings(store::read_settings());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, Settings{});
  EXPECT_EQ(read_file(settings_file(home)), "{\n  \"defaultAgent\": null,\n  \"agents\": {}\n}");
}

TEST(SaveAgentSettings, MergesIntoTheFileKeepingKeyOrder) {
  TempHome home;
  Settings in;
  in.agents["codex"] = AgentPref{true, std::nullopt};
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Only the two keys the settings own are replaced, each at the place it already had; a missing
  // one is added at the end. In the first case "theme" stays first and "agents" second, then
  // "defaultAgent" is appended. The agents object is replaced whole, so claude and its "x" do not
  // survive. A root that is no object is dropped and the file starts afresh.
  for (const Case& c : {
           Case{"other key first, agents second, no default",
                R"({"theme":{"a":[1,2]},"agents":{"claude":{"enabled":false,"x":1}}})",
                "{\n  \"theme\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },\n  \"agents\": {\n    \"codex\": {\n"
                "      \"enabled\": true\n    }\n  },\n  \"defaultAgent\": null\n}"},
           Case{"both in place", R"({"agents":{},"z":true,"defaultAgent":"gemini"})",
                "{\n  \"agents\": {\n    \"codex\": {\n      \"enabled\": true\n    }\n  },\n  \"z\": true,\n"
                "  \"defaultAgent\": null\n}"},
           Case{"empty array replaced", "[]",
                "{\n  \"defaultAgent\": null,\n  \"agents\": {\n    \"codex\": {\n      \"enabled\": true\n    }\n  }\n}"},
           Case{"not JSON replaced", "{oops",
                "{\n  \"defaultAgent\": null,\n  \"agents\": {\n    \"codex\": {\n      \"enabled\": true\n    }\n  }\n}"},
       }) {
    write_file(settings_file(home), c.before);
    ASSERT_TRUE(lib::save_agent_settings(in)) << c.what;
    EXPECT_EQ(read_file(settings_file(home)), c.after) << c.what;
  }
}

TEST(SaveAgentSettings, CreatesTheDataFolder) {
  TempHome home;
  ASSERT_FALSE(fs::exists(home.data_dir()));
  ASSERT_TRUE(lib::save_agent_settings(Settings{}));
  EXPECT_EQ(read_file(settings_file(home)), "{\n  \"defaultAgent\": null,\n  \"agents\": {}\n}");
  EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json.tmp"));
}

// A link left at the temporary name (by anyone who may write the data folder) is never written
// through: the file it names keeps its text, and the settings file is a file of its own.
TEST(SaveAgentSettings, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempHome home;
  TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  write_file(victim, "keep me");
  fs::create_directories(home.data_dir());
  fs::create_symlink(victim, home.data_dir() / "settings.json.tmp");
  ASSERT_TRUE(lib::save_agent_settings(Settings{}));
  EXPECT_EQ(read_file(victim), "keep me");
  // If the link had been kept at the temporary name, the rename would have moved the link itself
  // to settings.json.
  EXPECT_FALSE(fs::is_symlink(settings_file(home)));
  EXPECT_EQ(read_file(settings_file(home)), "{\n  \"defaultAgent\": null,\n  \"agents\": {}\n}");
  // symlink_status looks at the link and not at the file it names, so a link left behind would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.data_dir() / "settings.json.tmp")));
}

TEST(SaveAgentSettings, FailuresLeaveTheFileAsItWas) {
  TempHome home;
  const std::string original = R"({"defaultAgent":"codex"})";
  Settings in;
  in.default_agent = "claude";

  write_file(settings_file(home), original);
  // A folder at the temporary name keeps the new text from being written, so the save fails before
  // the rename. The prefix test below, rfind at position 0, tells which step failed.
  fs::create_directories(home.data_dir() / "settings.json.tmp");
  auto got = lib::save_agent_settings(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.rfind("Write error: ", 0), 0u) << got.error().message;
  EXPECT_EQ(read_file(settings_file(home)), original);
  fs::remove_all(home.data_dir());

  // settings.json itself a folder with something in it: the rename cannot replace it.
  fs::create_directories(settings_file(home) / "inner");
  // Reading the folder as the old settings does not stop the save; it gets as far as the rename,
  // as the error prefix shows.
  got = lib::save_agent_settings(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.rfind("Rename error: ", 0), 0u) << got.error().message;
  fs::remove_all(home.data_dir());

  // The data folder's place taken by a file: the system's text alone.
  write_file(home.data_dir(), "x");
  got = lib::save_agent_settings(in);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
  // "error: " occurs in both "Write error: " and "Rename error: ", so one search rules out either
  // prefix.
  EXPECT_EQ(got.error().message.find("error: "), std::string::npos) << got.error().message;
}
