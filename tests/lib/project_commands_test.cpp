// The project commands through the real marlevon-headless program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::write_file;

namespace {

// Runs the program with HOME set to `home` in the folder `cwd`, feeding `input`; answers its
// standard output lines. A program that hangs is ended after a generous while.
std::vector<Json> run_headless(const fs::path& home, const std::string& input, const fs::path& cwd = ".") {
  // Kept apart from the home, so the input file can't disturb tests that check what the home
  // contains. It lasts until the program has ended.
  TempDir io;
  write_file(io.path() / "in", input);
  // The cd comes first, so relative folders inside commands resolve against cwd. Paths are wrapped
  // in single quotes and must not contain one. A run ended by timeout shows up as too few answers,
  // since the exit status isn't looked at.
  std::string cmd = "cd '" + cwd.string() + "' && HOME='" + home.string() + "' timeout 120 '" +
                    (marlevon::test::binary_dir() / "marlevon-headless").string() + "' < '" +
                    (io.path() / "in").string() + "'";
  std::vector<Json> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result makes the caller's check on the number of answers fail.
  if (!p) return out;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  // Splits at newlines and accepts a last line without one. For the 10 bytes of {"ok":[]} plus
  // newline, end is 9 and start becomes 10, which ends the loop. Json::parse throws on a line that
  // isn't JSON, so stray output on standard output fails the test.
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

// Listing must not create the Marlevon folder as a side effect.
TEST(ProjectCommands, ListOnAFreshHomeAnswersEmptyAndLeavesHomeEmpty) {
  TempDir home;
  auto out = run_headless(home.path(), "{\"command\":\"list_projects\",\"args\":{}}\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Json::parse(R"({"ok":[]})"));
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Answers are matched to calls by position. The second call leaves out args, which list_projects
// accepts, and the third has both an unknown id and a wrongly typed name, where the type error is
// the one reported.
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
  // The stored file ends at the closing bracket, with no newline after it.
  EXPECT_EQ(text.back(), ']');
  // The compact answer carries the nine keys in order.
  EXPECT_EQ(marlevon::core::dump_compact(out[1]["ok"][0]).substr(0, 60),
            R"({"id":"11111111-2222-4333-8444-555555555555","path":"/work/s)");
  EXPECT_EQ(out[1]["ok"][0]["port"], 3000);
  EXPECT_EQ(out[2]["error"], "invalid args `name` for command `update_project`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(out[3]["error"], "Command nope not found");
}

// Content that isn't JSON still gets a plain success answer, but the update must not replace it
// with a fresh list, or the user's damaged file would be lost.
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

// A folder stands where the file should be, so reading itself fails. Unlike bad JSON, that has to
// reach the caller as an error; its wording is left open.
TEST(ProjectCommands, UpdateOverAListThatCannotBeReadAnswersTheError) {
  TempDir home;
  fs::path file = home.path() / "Marlevon" / "projects.json";
  fs::create_directories(file);
  auto out = run_headless(home.path(),
                          R"({"command":"update_project","args":{"projectId":"11111111-2222-4333-8444-555555555555","name":"x"}})"
                          "\n");
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].contains("error")) << out[0].dump();
  EXPECT_FALSE(out[0]["error"].get<std::string>().empty());
}

namespace {

// The prefix has 24 characters and the padded number 12, so 36 plus the closing NUL fit in 40. For
// 7 the last group is 000000000007.
std::string project_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

}  // namespace

// Both programs rewrite the same file at once. The test requires valid JSON with all 20 projects
// in their first order, each holding a name that was really sent to it.
TEST(ProjectCommands, TwoProcessesUpdatingOneListLeaveItWhole) {
  TempDir home;
  constexpr int kProjects = 20, kUpdates = 400;
  Json list = Json::array();
  for (int i = 0; i < kProjects; ++i) {
    list.push_back(Json{{"id", project_id(i)}, {"path", "/work/site" + std::to_string(i)}, {"name", "site"},
                        {"url", nullptr}, {"token", std::string(32, 't')}, {"runningPort", nullptr},
                        {"port", nullptr}, {"createdAt", "2025-01-02T03:04:05.678Z"},
                        {"updatedAt", "2025-01-02T03:04:05.678Z"}});
  }
  fs::path file = home.path() / "Marlevon" / "projects.json";
  write_file(file, list.dump(2));
  auto input = [&](const std::string& who) {
    std::string in;
    for (int i = 0; i < kUpdates; ++i) {
      // The index wraps round the list, so each program updates every project 20 times: project 0
      // gets calls 0, 20 and so on up to 380.
      Json call{{"command", "update_project"},
                {"args", {{"projectId", project_id(i % kProjects)}, {"name", who + std::to_string(i)}}}};
      in += call.dump() + "\n";
    }
    return in;
  };
  std::vector<Json> out_a, out_b;
  // Each thread fills only its own vector, and both are joined before either is read, so no lock
  // is needed.
  std::thread a([&] { out_a = run_headless(home.path(), input("a")); });
  std::thread b([&] { out_b = run_headless(home.path(), input("b")); });
  a.join();
  b.join();
  EXPECT_EQ(out_a.size(), std::size_t(kUpdates));
  EXPECT_EQ(out_b.size(), std::size_t(kUpdates));
  for (const auto& out : {out_a, out_b})
    for (const auto& answer : out) EXPECT_EQ(answer, Json::parse(R"({"ok":null})"));

  // With exceptions off, broken JSON gives a discarded value that isn't an array, so the assertion
  // can print the start of the file.
  Json stored = Json::parse(read_file(file), nullptr, false);
  ASSERT_TRUE(stored.is_array()) << read_file(file).substr(0, 400);
  ASSERT_EQ(stored.size(), std::size_t(kProjects));
  for (int p = 0; p < kProjects; ++p) {
    // Collects the 40 names sent to project p: for 3 these are a3, b3, a23, b23 up to a383 and
    // b383. Any of them passes, because the order between the two programs isn't fixed. The
    // starting name "site" isn't among them, so an untouched project fails.
    std::set<std::string> sent;
    for (int i = p; i < kUpdates; i += kProjects) sent.insert({"a" + std::to_string(i), "b" + std::to_string(i)});
    EXPECT_EQ(stored[p]["id"], project_id(p));
    EXPECT_TRUE(sent.contains(stored[p]["name"].get<std::string>())) << stored[p].dump();
  }
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. Listing treats
// it as an empty list, while starting a server must fail with an error that names the file.
TEST(ProjectCommands, FifoInPlaceOfTheListNeverBlocks) {
  TempDir home, site;
  fs::path file = home.path() / "Marlevon" / "projects.json";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Json start{{"command", "start_server"},
             {"args", {{"dir", site.str()}, {"port", 0}, {"anyOrigin", false}, {"networkAccess", false}}}};
  auto out = run_headless(home.path(), "{\"command\":\"list_projects\"}\n" + start.dump() + "\n");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Json::parse(R"({"ok":[]})"));
  ASSERT_TRUE(out[1].contains("error")) << out[1].dump();
  EXPECT_NE(out[1]["error"].get<std::string>().find(file.string()), std::string::npos) << out[1].dump();
  // symlink_status looks at the entry without opening it. The FIFO must still be there, not
  // replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file)));
}

// Texts that become paths or programs: a NUL would cut them short; folders that a command
// writes into must be absolute.
TEST(ProjectCommands, PathTextsWithNulOrWithoutARootAreRefused) {
  // Both cwd and its site folder hold a page, so an empty or relative dir would reach real files
  // if it were accepted. The pages are compared at the end to show that nothing wrote to them.
  TempDir home, cwd;
  const std::string page = "<html><body>\n</body></html>\n";
  write_file(cwd.path() / "index.html", page);
  write_file(cwd.path() / "site" / "index.html", page);
  // The raw string keeps the escape as text, and the JSON reader turns it into a NUL. Writing the
  // file directly gets round the check in save_agent_settings, which refuses such a path.
  write_file(home.path() / "Marlevon" / "settings.json",
             R"({"agents":{"codex":{"enabled":true,"customPath":"/usr/bin/env\u0000codex"}}})");
  // Strings with a NUL inside are built with an explicit length, because a plain literal would
  // stop at the first NUL. The 3 in the folder cases covers the NUL, the slash and the x. Cut
  // short, these texts would name a real program or the existing cwd.
  struct Case {
    const char* command;
    Json args;
    std::string error;  // the start of the error text
  } cases[] = {
      {"validate_agent_path", {{"id", "claude"}, {"path", std::string("/usr/bin/env\0claude", 20)}},
       "The path contains a NUL character"},
      {"save_agent_settings",
       {{"settings", {{"agents", {{"codex", {{"enabled", true}, {"customPath", std::string("/usr/bin/env\0codex", 19)}}}}}}}},
       "The custom path for codex contains a NUL character"},
      {"setup_project", {{"dir", ""}, {"port", 3000}},
       "invalid args `dir` for command `setup_project`: the folder must be an absolute path"},
      {"setup_project", {{"dir", "site"}, {"port", 3000}},
       "invalid args `dir` for command `setup_project`: the folder must be an absolute path"},
      {"setup_project", {{"dir", cwd.str() + std::string("\0/x", 3)}, {"port", 3000}},
       "invalid args `dir` for command `setup_project`: the folder contains a NUL character"},
      {"connect_editors", {{"dir", ""}, {"port", 3000}},
       "invalid args `dir` for command `connect_editors`: the folder must be an absolute path"},
      {"start_server",
       {{"dir", cwd.str() + std::string("\0/x", 3)}, {"port", 0}, {"anyOrigin", false}, {"networkAccess", false}},
       "invalid args `dir` for command `start_server`: the folder contains a NUL character"},
  };
  // One program each: commands that run as tasks answer in any order.
  for (const auto& c : cases) {
    auto out = run_headless(home.path(), Json{{"command", c.command}, {"args", c.args}}.dump() + "\n", cwd.path());
    ASSERT_EQ(out.size(), 1u) << c.command << " " << Json(out).dump();
    // An answer without an error key gives an empty string here, so a command that wrongly
    // succeeds fails the comparison.
    EXPECT_EQ(out[0].value("error", ""), c.error) << c.command << " " << out[0].dump();
  }
  // A saved custom path with a NUL leads nowhere.
  auto out = run_headless(home.path(), R"({"command":"detect_agent","args":{"id":"codex"}})" "\n", cwd.path());
  ASSERT_EQ(out.size(), 1u);
  // Cut at the NUL, the saved path would be /usr/bin/env, a program commonly present, so found
  // must stay false.
  EXPECT_EQ(out[0]["ok"]["found"], false) << out[0].dump();
  EXPECT_EQ(read_file(cwd.path() / "index.html"), page);
  EXPECT_EQ(read_file(cwd.path() / "site" / "index.html"), page);
  EXPECT_FALSE(fs::exists(cwd.path() / ".mcp.json"));
}
