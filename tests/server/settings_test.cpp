/*
 * Checks how settings text becomes the choices the servers act on: preferred agent, enabled agents
 * and a custom codex path. The first test feeds literal texts to the parser and compares the
 * answers through a flat view. The second goes through the store and a real file, changing that
 * file between reads. In both, input that cannot be used must give the defaults instead of an
 * error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/settings.hpp"
#include "server/store.hpp"
#include "support/test_support.hpp"

using namespace marlevon::server;
using marlevon::test::TempHome;

namespace {

// What the servers decide from one settings text.
struct View {
  std::optional<std::string> preferred;
  bool claude, codex, gemini, opencode;
  std::optional<std::string> codex_path;
};

// Asks through the accessors, so a row tests the resolved answer, with defaults filled in, and not
// how the settings are held.
View view_of(const Settings& s) {
  return {s.preferred_agent(), s.is_enabled("claude"), s.is_enabled("codex"), s.is_enabled("gemini"),
          s.is_enabled("opencode"), s.custom_path("codex")};
}

// Rows fill the fields by position, and four adjacent bools can be swapped without a compile
// error: in {"codex", false, true, true, true, ...} the false is claude.
const View kDefault{std::nullopt, true, true, true, true, std::nullopt};

}  // namespace

TEST(SettingsView, ReadsEachCaseOfTheFile) {
  // A repeated agent id replaces the whole earlier entry: codex loses its enabled=false and comes
  // out enabled with path "/c". A field repeated within one object instead discards the entire
  // text, even when both values agree.
  struct Case {
    const char* what;
    const char* text;
    View want;
  } cases[] = {
      {"preferred codex, claude off", R"({"defaultAgent":"codex","agents":{"claude":{"enabled":false}}})",
       {"codex", false, true, true, true, std::nullopt}},
      {"blank custom path", R"({"agents":{"codex":{"customPath":"   "}}})", kDefault},
      {"custom path trimmed", R"({"agents":{"codex":{"customPath":"\u00a0/opt/codex "}}})",
       {std::nullopt, true, true, true, true, "/opt/codex"}},
      {"enabled as text discards everything",
       R"({"defaultAgent":"codex","agents":{"gemini":{"customPath":"/g"},"codex":{"enabled":"no"}}})", kDefault},
      {"capital Claude is not known", R"({"defaultAgent":"Claude"})", kDefault},
      {"extra top-level key", R"({"theme":"dark","defaultAgent":"gemini"})",
       {"gemini", true, true, true, true, std::nullopt}},
      {"nulls mean absent", R"({"defaultAgent":null,"agents":{"gemini":{"enabled":null,"customPath":null}}})",
       kDefault},
      {"agents null", R"({"agents":null})", kDefault},
      {"repeated agent id: later wins", R"({"agents":{"codex":{"enabled":false},"codex":{"customPath":"/c"}}})",
       {std::nullopt, true, true, true, true, "/c"}},
      {"defaultAgent twice", R"({"defaultAgent":"codex","defaultAgent":"codex"})", kDefault},
      {"enabled twice", R"({"agents":{"claude":{"enabled":false,"enabled":false}}})", kDefault},
      {"agents not an object", R"({"defaultAgent":"codex","agents":[]})", kDefault},
      {"entry not an object", R"({"defaultAgent":"codex","agents":{"codex":true}})", kDefault},
      {"not an object", R"(["codex"])", kDefault},
      {"not JSON", "defaultAgent=codex", kDefault},
      {"trailing text", R"({"defaultAgent":"codex"} x)", kDefault},
      {"unknown agent entry has no effect", R"({"agents":{"aider":{"enabled":true}}})", kDefault},
  };
  // Fields are compared one by one, so a failure names both the row and the field, and the
  // remaining rows still run.
  for (const auto& c : cases) {
    View got = view_of(parse_settings(c.text));
    EXPECT_EQ(got.preferred, c.want.preferred) << c.what;
    EXPECT_EQ(got.claude, c.want.claude) << c.what;
    EXPECT_EQ(got.codex, c.want.codex) << c.what;
    EXPECT_EQ(got.gemini, c.want.gemini) << c.what;
    EXPECT_EQ(got.opencode, c.want.opencode) << c.what;
    EXPECT_EQ(got.codex_path, c.want.codex_path) << c.what;
  }
  // Enabled by default holds for known agents only; an unknown id answers false.
  EXPECT_FALSE(parse_settings("{}").is_enabled("aider"));
}

TEST(SettingsView, ReadsTheFileFreshEachTime) {
  TempHome home;
  // No settings file has been written yet.
  EXPECT_EQ(store::read_settings(), Settings{});
  auto file = home.data_dir() / "settings.json";
  marlevon::test::write_file(file, R"({"defaultAgent":"claude"})");
  EXPECT_EQ(store::read_settings().preferred_agent(), "claude");
  marlevon::test::write_file(file, R"({"defaultAgent":"gemini"})");
  EXPECT_EQ(store::read_settings().preferred_agent(), "gemini");
  // The byte 0xff never occurs in valid UTF-8, so the previous "gemini" must not survive this
  // read.
  marlevon::test::write_file(file, "{\"defaultAgent\":\"\xff\"}");
  EXPECT_EQ(store::read_settings(), Settings{});
  std::filesystem::remove(file);
  // Makes settings.json itself a directory: the path exists but cannot be read as a file.
  std::filesystem::create_directories(file / "x");
  EXPECT_EQ(store::read_settings(), Settings{});
}
