/*
 * Checks how settings text turns into what the servers and the desktop side act on. The
 * SettingsView tests parse text straight from memory, or read it through the store, and compare
 * the effective answers: preferred agent, enabled flags, custom path. The ReadSettings tests put a
 * file in a temporary home and compare the stored values, which keep spacing and ids unchanged.
 * The last test feeds JSON values to the converter and checks which expected type its error names.
 * A wrong type at any tested place costs the whole settings, not just the entry that holds it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/store/settings.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon::server;
using marlevon::core::Json;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

// What the servers decide from one settings text.
struct View {
  std::optional<std::string> preferred;
  bool claude, codex, gemini, opencode;
  std::optional<std::string> codex_path;
};

// Asks through the accessors rather than the fields, so the defaults for missing entries and the
// trimming of the custom path are part of what is compared.
View view_of(const Settings& s) {
  return {s.preferred_agent(), s.is_enabled("claude"), s.is_enabled("codex"), s.is_enabled("gemini"),
          s.is_enabled("opencode"), s.custom_path("codex")};
}

// An agent with no entry counts as enabled, so the view of empty settings has four true flags.
// Cases whose text is discarded whole expect this same value.
const View kDefault{std::nullopt, true, true, true, true, std::nullopt};

fs::path settings_file(const TempHome& home) { return home.data_dir() / "settings.json"; }

}  // namespace

TEST(SettingsView, ReadsEachCaseOfTheFile) {
  // Where a text should be discarded, most cases also set defaultAgent to codex. Finding no
  // preferred agent then shows that the good part was dropped along with the bad one.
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
      {"defaultAgent twice: later wins", R"({"defaultAgent":"claude","defaultAgent":"codex"})",
       {"codex", true, true, true, true, std::nullopt}},
      {"enabled twice: later wins", R"({"agents":{"claude":{"enabled":true,"enabled":false}}})",
       {std::nullopt, false, true, true, true, std::nullopt}},
      {"null enabled keeps the other settings",
       R"({"agents":{"claude":{"enabled":false},"codex":{"enabled":null,"customPath":"/c"}}})",
       {std::nullopt, false, true, true, true, "/c"}},
      {"agents null discards everything", R"({"defaultAgent":"codex","agents":null})", kDefault},
      {"agents not an object", R"({"defaultAgent":"codex","agents":[]})", kDefault},
      {"entry not an object", R"({"defaultAgent":"codex","agents":{"codex":true}})", kDefault},
      {"not an object", R"(["codex"])", kDefault},
      {"not JSON", "defaultAgent=codex", kDefault},
      {"trailing text", R"({"defaultAgent":"codex"} x)", kDefault},
      {"unknown agent entry has no effect", R"({"agents":{"aider":{"enabled":true}}})", kDefault},
  };
  for (const auto& c : cases) {
    View got = view_of(parse_settings(c.text));
    EXPECT_EQ(got.preferred, c.want.preferred) << c.what;
    EXPECT_EQ(got.claude, c.want.claude) << c.what;
    EXPECT_EQ(got.codex, c.want.codex) << c.what;
    EXPECT_EQ(got.gemini, c.want.gemini) << c.what;
    EXPECT_EQ(got.opencode, c.want.opencode) << c.what;
    EXPECT_EQ(got.codex_path, c.want.codex_path) << c.what;
  }
  // Being enabled by default holds for known agents only: with no entries at all, claude is on
  // while an id outside the known set is off.
  EXPECT_FALSE(parse_settings("{}").is_enabled("aider"));
}

TEST(SettingsView, ReadsTheFileFreshEachTime) {
  TempHome home;
  EXPECT_EQ(store::read_settings(), Settings{});
  auto file = home.data_dir() / "settings.json";
  write_file(file, R"({"defaultAgent":"claude"})");
  EXPECT_EQ(store::read_settings().preferred_agent(), "claude");
  write_file(file, R"({"defaultAgent":"gemini"})");
  EXPECT_EQ(store::read_settings().preferred_agent(), "gemini");
  // The byte 0xff cannot occur in UTF-8. The read must give the defaults, not the gemini of the
  // read before, which would mean an older result had been kept.
  write_file(file, "{\"defaultAgent\":\"\xff\"}");
  EXPECT_EQ(store::read_settings(), Settings{});
  std::filesystem::remove(file);
  // Creating a child folder turns settings.json itself into a folder, so the path exists but
  // cannot be read as a file. That too ends in defaults.
  std::filesystem::create_directories(file / "x");
  EXPECT_EQ(store::read_settings(), Settings{});
}

// The desktop side reads the same file through the same reader, keeping every id and text as stored.

TEST(ReadSettings, MissingFileGivesDefaults) {
  TempHome home;
  EXPECT_EQ(store::read_settings(), Settings{});
  EXPECT_EQ(to_json(store::read_settings()).dump(), R"({"defaultAgent":null,"agents":{}})");
  // The raw value of a missing file is an empty object, while the typed form above spells out both
  // keys.
  EXPECT_EQ(store::read_settings_value(), Json::object());
}

TEST(ReadSettings, AnyWrongTypeGivesTheWholeDefault) {
  TempHome home;
  for (const char* text : {
           R"({"defaultAgent":"codex","agents":{"claude":{"enabled":"yes"}}})",
           R"({"defaultAgent":5})",
           R"({"defaultAgent":"codex","agents":null})",
           R"({"agents":[]})",
           R"({"agents":{"claude":"x"}})",
           R"({"agents":{"claude":{"customPath":3}}})",
           R"([])",
           R"(not json)",
           R"({"defaultAgent":"codex"} trailing)",
           "{\"defaultAgent\":\"co\xff\"}",
       }) {
    write_file(settings_file(home), text);
    EXPECT_EQ(store::read_settings(), Settings{}) << text;
  }
}

TEST(ReadSettings, ReadsAsStoredWithFileRules) {
  TempHome home;
  write_file(settings_file(home), R"({
    "theme": "dark",
    "defaultAgent": "opencode",
    "agents": {
      "opencode": {"enabled": false, "extra": 1},
      "claude": {"customPath": null},
      "codex": {"customPath": " ~/x "}
    }
  })");
  // Built by hand to show what is filled in and what is kept: a missing enabled becomes true, a
  // null customPath becomes no value, and the unknown keys theme and extra are dropped. The dump
  // below lists agents by id, although the file has opencode first.
  Settings expected;
  expected.default_agent = "opencode";
  expected.agents["opencode"] = AgentPref{false, std::nullopt};
  expected.agents["claude"] = AgentPref{true, std::nullopt};
  expected.agents["codex"] = AgentPref{true, std::string(" ~/x ")};  // not normalised when read
  EXPECT_EQ(store::read_settings(), expected);
  EXPECT_EQ(to_json(expected).dump(),
            R"({"defaultAgent":"opencode","agents":{"claude":{"enabled":true},"codex":{"enabled":true,"customPath":" ~/x "},"opencode":{"enabled":false}}})");
}

TEST(ReadSettings, RepeatedKeyCountsWithItsLastValue) {
  TempHome home;
  // The first enabled is text, which alone would discard the settings. Since the last value
  // replaces it before types are checked, the file is still accepted and claude ends up disabled.
  write_file(settings_file(home),
             R"({"defaultAgent":"codex","defaultAgent":"claude","agents":{"claude":{"enabled":"x","enabled":false}}})");
  Settings got = store::read_settings();
  EXPECT_EQ(got.default_agent, "claude");
  EXPECT_EQ(got.agents.at("claude").enabled, false);
}

// The error names the type wanted at the place that failed, not at the top: a number in place of
// the claude entry reports the entry's struct, and a number for its enabled flag reports a
// boolean.
TEST(SettingsFromJson, MismatchNamesWhatWasExpected) {
  struct Case {
    Json value;
    std::string expected;
  };
  for (const Case& c : {
           Case{Json("x"), "struct AgentSettings"},
           Case{Json::array(), "struct AgentSettings"},
           Case{Json::parse(R"({"agents":{"claude":5}})"), "struct AgentPref"},
           Case{Json::parse(R"({"agents":[]})"), "a map"},
           Case{Json::parse(R"({"defaultAgent":true})"), "a string"},
           Case{Json::parse(R"({"agents":{"claude":{"enabled":1}}})"), "a boolean"},
       }) {
    auto got = settings_from_json(c.value);
    // Must stop here on success, because error() may be read only when the result holds no value.
    ASSERT_FALSE(got) << c.value.dump();
    EXPECT_EQ(got.error().expected, c.expected) << c.value.dump();
  }
}
