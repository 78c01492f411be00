// The project commands through the real marlevon-headless program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::write_file;

namespace {

// Runs the program with HOME set to `home`, feeding `input`; answers its standard output lines.
std::vector<Json> run_headless(const fs::path& home, const std::string& input) {
  TempDir io;
  write_file(io.path() / "in", input);
  std::string cmd = "HOME='" + home.string() + "' '" + (marlevon::test::binary_dir() / "marlevon-headless").string() +
                    "' < '" + (io.path() / "in").string() + "'";
  std::vector<Json> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

const char* kOneProject = R"([
  {
    "id": "11111111-2222-4333-8444-555555555555",
    "path": "/work/site",
    "name": "site",
    "url": null,
    "token": "tttttttttttttttttttttttttttttttt",
    "runningPort": null,
    "port": 3000,
    "createdAt": "2025-01-02T03:04:05.678Z",
    "updatedAt": "2025-01-02T03:04:05.678Z"
  }
])";

}  // namespace

TEST(ProjectCommands, ListOnAFreshHomeAnswersEmptyAndLeavesHomeEmpty) {
  TempDir home;
  auto out = run_headless(home.path(), "{\"command\":\"list_projects\",\"args\":{}}\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Json::parse(R"({"ok":[]})"));
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(ProjectCommands, UpdateTrimsTheNameAndAnswersNull) {
  TempDir home;
  fs::path file = home.path() / "Marlevon" / "projects.json";
  write_file(file, kOneProject);
  auto out = run_headless(home.path(),
                          R"({"command":"update_project","args":{"projectId":"11111111-2222-4333-8444-555555555555","name":"  My Site  "}})"
                          "\n"
                          R"({"command":"list_projects"})"
                          "\n"
                          R"({"command":"update_project","args":{"projectId":"x","name":1}})"
                          "\n"
                          R"({"command":"nope","args":{}})"
                          "\n");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], Json::parse(R"({"ok":null})"));
  std::string text = read_file(file);
  EXPECT_NE(text.find("\"name\": \"My Site\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), ']');
  // The compact answer carries the nine keys in order.
  EXPECT_EQ(marlevon::core::dump_compact(out[1]["ok"][0]).substr(0, 60),
            R"({"id":"11111111-2222-4333-8444-555555555555","path":"/work/s)");
  EXPECT_EQ(out[1]["ok"][0]["port"], 3000);
  EXPECT_EQ(out[2]["error"], "invalid args `name` for command `update_project`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(out[3]["error"], "Command nope not found");
}

TEST(ProjectCommands, UpdateOverAnUnreadableListChangesNoByte) {
  TempDir home;
  fs::path file = home.path() / "Marlevon" / "projects.json";
  write_file(file, "not json");
  auto out = run_headless(home.path(),
                          R"({"command":"update_project","args":{"projectId":"11111111-2222-4333-8444-555555555555","name":"x","url":null}})"
                          "\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(read_file(file), "not json");
}
