#include "server/review/file_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "server/review/changes.hpp"
#include "support/change_records.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using core::Json;
using server::Change;
using server::file_work::Fate;
using test::edit_change;
using test::write_change;
namespace fw = server::file_work;

namespace {

// Runs a shell command line, as a user's own program would change a file.
void run(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileWork : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "site";
    fs::create_directories(root_ / "src");
    marks_ = tmp_.path() / "marks";
    fs::create_directories(marks_);
    test::write_file(root_ / "src/a.js", "old a\n");
    proposals_ = {edit_change("src/a.js", "old", "new"), write_change("src/b.js", "b\n"),
                  edit_change("src/a.js", "missing", "x")};
    plan_ = server::changes::plan_apply(root_.string(), proposals_);
    work_ = fw::work_of(fw::Kind::Approve, plan_, proposals_);
  }

  test::TempDir tmp_;
  fs::path root_, marks_;
  std::vector<Change> proposals_;
  fw::Plan plan_;
  fw::Work work_;
};

}  // namespace

// What this program records reads back as it was; anything else is refused before it is acted
// on: a path outside the project or in .git, a temporary name that is not the sibling of its path
// in the program's own form, wrong types, unknown keys, and the older form of the record.
TEST_F(FileWork, IsReadStrictly) {
  const Json good = fw::to_json(work_);
  auto back = fw::read(good, root_.string());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(fw::to_json(*back), good);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->steps.size(), 3u);
  EXPECT_EQ(back->steps[2].failure, "src/a.js: old_string not found in file");

  const std::string a = (root_ / "src/a.js").string();
  const std::string temp_a = work_.files[0].temp;
  const std::string outside = (tmp_.path() / "outside.txt").string();
  const std::string elsewhere_temp = (tmp_.path() / ".marlevon-0123456789abcdef.tmp").string();
  struct Row {
    const char* what;
    std::function<void(Json&)> damage;
  };
  const Row rows[] = {
      {"null", [](Json& v) { v = nullptr; }},
      {"an empty object", [](Json& v) { v = Json::object(); }},
      {"a list", [](Json& v) { v = Json::array(); }},
      {"a text", [](Json& v) { v = "approve"; }},
      {"another kind", [](Json& v) { v["kind"] = "commit"; }},
      {"an unknown key", [](Json& v) { v["proposals"] = Json::array(); }},
      {"files not a list", [](Json& v) { v["files"] = Json::object(); }},
      {"a count of the wrong type", [](Json& v) { v["list"]["count"] = "3"; }},
      {"a negative count", [](Json& v) { v["list"]["count"] = -1; }},
      {"a path outside the project", [&](Json& v) { v["files"][0]["path"] = outside; }},
      {"a path that climbs out", [&](Json& v) { v["files"][0]["path"] = (root_ / "../outside.txt").string(); }},
      {"a relative path", [](Json& v) { v["files"][0]["path"] = "src/a.js"; }},
      {"a path not in normal form", [&](Json& v) { v["files"][0]["path"] = (root_ / "src/./a.js").string(); }},
      {"the project itself", [&](Json& v) { v["files"][0]["path"] = root_.string(); }},
      {"a path in .git", [&](Json& v) { v["files"][0]["path"] = (root_ / ".git/config").string(); }},
      {"a temp that is the user's file", [&](Json& v) { v["files"][0]["temp"] = a; }},
      {"a temp outside the project", [&](Json& v) { v["files"][0]["temp"] = elsewhere_temp; }},
      {"a temp beside another file", [&](Json& v) { v["files"][0]["temp"] = work_.files[1].temp; }},
      {"a temp of another form", [&](Json& v) { v["files"][0]["temp"] = temp_a + ".x"; }},
      {"a temp with capital digits",
       [&](Json& v) { v["files"][0]["temp"] = (root_ / "src/.marlevon-0123456789ABCDEF.tmp").string(); }},
      {"a file named twice", [&](Json& v) { v["files"][1] = v["files"][0]; }},
      {"a digest that is none", [](Json& v) { v["files"][0]["digest"] = "x"; }},
      {"a step past the list", [](Json& v) { v["steps"][0]["index"] = 3; }},
      {"a step past the files", [](Json& v) { v["steps"][0]["file"] = 2; }},
      {"a step with a file and a failure", [](Json& v) { v["steps"][0]["failure"] = "x"; }},
      {"a step with neither", [](Json& v) { v["steps"][2].erase("failure"); }},
      {"a snapshot on a revert", [](Json& v) {
         v["kind"] = "revert";
         v["steps"][1]["preWriteSnapshot"] = "x";
       }},
      {"the older form", [&](Json& v) {
         v = Json{{"kind", "approve"},
                  {"proposals", Json::array()},
                  {"files", Json::array({{{"path", a}, {"temp", temp_a}, {"before", nullptr}, {"size", 3}}})},
                  {"steps", Json::array()}};
       }},
  };
  for (const Row& row : rows) {
    Json v = good;
    row.damage(v);
    EXPECT_FALSE(fw::read(v, root_.string())) << row.what;
  }
}

// After a crash each file's fate is told from its temporary file and its mark, whatever the user
// did to the file since: their edits, made with their own programs, never turn a written file
// into one that was not written.
TEST_F(FileWork, FatesAreToldByWitnessesAnEditCannotFake) {
  const std::string a_path = (root_ / "src/a.js").string();
  auto a = [&]() -> const fw::File& { return work_.files[0]; };
  auto write_a = [&] { ASSERT_EQ(fw::write(plan_.targets[0], fw::mark_of(marks_, a())), std::nullopt); };
  struct Row {
    const char* what;
    std::function<void()> make;
    Fate expected;
  };
  const Row rows[] = {
      {"nothing begun", [] {}, Fate::NotWritten},
      {"only the temporary file", [&] { test::write_file(a().temp, "new"); }, Fate::NotWritten},
      {"the temporary file and its mark",
       [&] {
         test::write_file(a().temp, "new a\n");
         test::write_file(fw::mark_of(marks_, a()), "");
       },
       Fate::NotWritten},
      {"not written, then edited by the user", [&] { run("sh -c 'echo mine >> " + a_path + "'"); }, Fate::NotWritten},
      {"written", write_a, Fate::Written},
      {"written, then appended to",
       [&] {
         write_a();
         run("sh -c 'echo mine >> " + a_path + "'");
       },
       Fate::ChangedSince},
      {"written, then saved by rename with the old text",
       [&] {
         write_a();
         run("python3 -c \"import os; open('" + a_path + ".swp','w').write('old a\\n'); os.replace('" + a_path +
             ".swp', '" + a_path + "')\"");
       },
       Fate::ChangedSince},
      {"written, then removed",
       [&] {
         write_a();
         run("rm " + a_path);
       },
       Fate::ChangedSince},
  };
  for (const Row& row : rows) {
    for (const auto& e : fs::directory_iterator(marks_)) fs::remove(e.path());
    test::write_file(a_path, "old a\n");
    plan_ = server::changes::plan_apply(root_.string(), proposals_);
    work_ = fw::work_of(fw::Kind::Approve, plan_, proposals_);
    row.make();
    auto fate = fw::fate_of(a(), marks_);
    ASSERT_TRUE(fate) << row.what << ": " << fate.error().message;
    EXPECT_EQ(fate->fate, row.expected) << row.what;
    fw::clear(work_, marks_);
    EXPECT_FALSE(fs::exists(a().temp)) << row.what;
    EXPECT_TRUE(names_in(marks_).empty()) << row.what;
  }
}

// The mark stands only from just before the rename; a write that does not get there leaves
// neither it nor the temporary file.
TEST_F(FileWork, TheMarkStandsOnlyOnceTheRenameMayHaveHappened) {
  const fs::path mark = fw::mark_of(marks_, work_.files[0]);
  test::write_file(root_ / "src/a.js", "old a, and the user's line\n");
  EXPECT_EQ(fw::write(plan_.targets[0], mark), std::optional<std::string>(fw::kChangedMeanwhile));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(names_in(root_ / "src"), std::vector<std::string>{"a.js"});
  EXPECT_EQ(test::read_file(root_ / "src/a.js"), "old a, and the user's line\n");

  auto plan = server::changes::plan_apply(root_.string(), proposals_);
  auto work = fw::work_of(fw::Kind::Approve, plan, proposals_);
  auto outcomes = fw::write_all(plan, work, marks_);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_EQ(o.fate, Fate::Written) << o.reason;
  EXPECT_EQ(names_in(marks_).size(), 2u);
  EXPECT_EQ(names_in(root_ / "src"), (std::vector<std::string>{"a.js", "b.js"}));
  EXPECT_EQ(test::read_file(root_ / "src/a.js"), "new a, and the user's line\n");
}
