/*
 * Checks how typed arguments are read out of the JSON object of a command. Each reader takes the
 * arguments, the command's name and a key, and returns the value or a finished error text naming
 * all of these. The first test covers accepted values, the second compares the refusals word for
 * word.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lib/args.hpp"

using marlevon::core::Json;
namespace args = marlevon::lib::args;

TEST(CommandArgs, AcceptsTheirTypes) {
  // 65535 is the largest port a u16 can hold, so this is the upper edge of the accepted range.
  Json a = Json::parse(R"({"dir":"/w","port":65535,"anyOrigin":false,"provider":null,"url":"x"})");
  EXPECT_EQ(*args::string(a, "start_server", "dir"), "/w");
  EXPECT_EQ(*args::port(a, "start_server", "port"), 65535);
  // A number held as signed, as code builds it, is still a port.
  EXPECT_EQ(*args::port(Json{{"port", 4747}}, "start_server", "port"), 4747);
  EXPECT_EQ(*args::boolean(a, "start_server", "anyOrigin"), false);
  // An optional string treats an explicit null and a missing key alike: both give nullopt and no
  // error.
  EXPECT_EQ(*args::optional_string(a, "start_server", "provider"), std::nullopt);
  EXPECT_EQ(*args::optional_string(a, "start_server", "missing"), std::nullopt);
  EXPECT_EQ(*args::optional_string(a, "update_project", "url"), "x");
  EXPECT_EQ(*args::value(a, "x", "provider"), Json(nullptr));
}

TEST(CommandArgs, RefusalsCarryTheExactTexts) {
  Json a = Json::parse(
      R"({"n":5,"f":3000.0,"big":70000,"neg":-1,"s":"abc","b":true,"nul":null,"arr":[1],"obj":{}})");
  struct Case {
    // The readers return different types, so each is wrapped in a lambda with one common
    // signature. The lambdas capture nothing and therefore convert to this plain function pointer.
    std::expected<int, std::string> (*read)(const Json&, const char*);
    const char* key;
    const char* want;
  };
  // The value read is thrown away and 0 stands for success, as only the error text matters in this
  // table.
  auto str = [](const Json& j, const char* k) -> std::expected<int, std::string> {
    auto r = args::string(j, "update_project", k);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto port = [](const Json& j, const char* k) -> std::expected<int, std::string> {
    auto r = args::port(j, "start_server", k);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto flag = [](const Json& j, const char* k) -> std::expected<int, std::string> {
    auto r = args::boolean(j, "start_server", k);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  // Optional covers null and missing only; a value of another type, such as the 5 under "n", is
  // still refused.
  auto opt = [](const Json& j, const char* k) -> std::expected<int, std::string> {
    auto r = args::optional_string(j, "update_project", k);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  // The wording separates two kinds of refusal. An integer outside 0 to 65535, such as 70000 or
  // -1, has the right type and is an "invalid value". 3000.0 is a whole number but held as
  // floating point, so it is an "invalid type".
  Case cases[] = {
      {str, "name", "invalid args `name` for command `update_project`: command update_project missing required key name"},
      {str, "n", "invalid args `n` for command `update_project`: invalid type: integer `5`, expected a string"},
      {str, "nul", "invalid args `nul` for command `update_project`: invalid type: null, expected a string"},
      {str, "arr", "invalid args `arr` for command `update_project`: invalid type: sequence, expected a string"},
      {str, "obj", "invalid args `obj` for command `update_project`: invalid type: map, expected a string"},
      {str, "b", "invalid args `b` for command `update_project`: invalid type: boolean `true`, expected a string"},
      {port, "big", "invalid args `big` for command `start_server`: invalid value: integer `70000`, expected u16"},
      {port, "neg", "invalid args `neg` for command `start_server`: invalid value: integer `-1`, expected u16"},
      {port, "f", "invalid args `f` for command `start_server`: invalid type: floating point `3000.0`, expected u16"},
      {port, "s", "invalid args `s` for command `start_server`: invalid type: string \"abc\", expected u16"},
      {port, "port", "invalid args `port` for command `start_server`: command start_server missing required key port"},
      {flag, "s", "invalid args `s` for command `start_server`: invalid type: string \"abc\", expected a boolean"},
      {flag, "nul", "invalid args `nul` for command `start_server`: invalid type: null, expected a boolean"},
      {opt, "n", "invalid args `n` for command `update_project`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = c.read(a, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.want);
  }
  // Arguments that are no object at all: every key is missing.
  EXPECT_EQ(args::string(Json::array(), "stop_server", "projectId").error(),
            "invalid args `projectId` for command `stop_server`: command stop_server missing required key projectId");
}
