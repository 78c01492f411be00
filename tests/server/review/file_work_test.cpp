/*
 * Exercises the record of unfinished file writes: reading it from JSON, telling after an
 * interruption what became of a planned file, and settling the annotation it belongs to. A list of
 * proposals is planned against the files on disk, the plan yields a work record, and writing turns
 * the plan's targets into files while leaving marks in a separate folder. The fate of a file is
 * then worked out from its temporary file, its mark and its present text, and those fates feed the
 * settling step. Plan and record run in parallel, so target i and file i describe the same path,
 * and both must be made again once the files on disk have changed.
 */
#include "server/review/file_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/ids.hpp"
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

// A folder that cannot be opened gives an empty list, because the error code is swallowed. The
// names are sorted since directory order is unspecified and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Holds a small project, a marks folder outside it, and a plan with its record made from the same
// proposals. Tests that change a file must decide whether they want the stale plan from here or a
// new one.
class FileWork : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "site";
    fs::create_directories(root_ / "src");
    marks_ = tmp_.path() / "marks";
    fs::create_directories(marks_);
    test::write_file(root_ / "src/a.js", "old a\n");
    // Three proposals but two files: an edit of the existing a.js, a write that creates b.js, and
    // an edit whose old text is not in a.js. The last yields a step with a failure and no file,
    // which is why the tests expect 2 files and 3 steps.
    proposals_ = {edit_change("src/a.js", "old", "new"), write_change("src/b.js", "b\n"),
                  edit_change("src/a.js", "missing", "x")};
    // The plan is tied to a.js as it reads now, so the file has to be written before this call.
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
  // The name has the program's own form and only its folder is wrong, so a refusal has to come
  // from the place and not from the spelling.
  const std::string elsewhere_temp = (tmp_.path() / ".marlevon-0123456789abcdef.tmp").string();
  struct Row {
    const char* what;
    std::function<void(Json&)> damage;
  };
  // Indexes count from zero: with three proposals the last valid list index is 2, and with two
  // files the last valid file is 1, so the rows use 3 and 2, the first values out of range. The
  // row with two digest forms puts 16 digits beside a "before" that still has the 32-digit form.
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
      {"no digest of the text replaced", [](Json& v) { v["files"][0].erase("before"); }},
      {"a digest of the text replaced that is none", [](Json& v) { v["files"][0]["before"] = "x"; }},
      {"digests of two forms", [](Json& v) { v["files"][0]["digest"] = "0123456789abcdef"; }},
      {"a step past the list", [](Json& v) { v["steps"][0]["index"] = 3; }},
      {"a step past the files", [](Json& v) { v["steps"][0]["file"] = 2; }},
      {"a step with a file and a failure", [](Json& v) { v["steps"][0]["failure"] = "x"; }},
      {"a step with neither", [](Json& v) { v["steps"][2].erase("failure"); }},
      {"a snapshot on a revert", [](Json& v) {
         v["kind"] = "revert";
         v["steps"][1]["preWriteSnapshot"] = "x";
       }},
      {"the older form", [&](Json& v) {
         // This layout has proposals and sizes but no list or text digests. It is not the older
         // form built further down, which keeps the list and is accepted.
         v = Json{{"kind", "approve"},
                  {"proposals", Json::array()},
                  {"files", Json::array({{{"path", a}, {"temp", temp_a}, {"before", nullptr}, {"size", 3}}})},
                  {"steps", Json::array()}};
       }},
  };
  for (const Row& row : rows) {
    // Each row damages its own copy, so one row's damage cannot cause the next one's refusal.
    Json v = good;
    row.damage(v);
    EXPECT_FALSE(fw::read(v, root_.string())) << row.what;
  }
}

// After a crash each file's fate is told from its temporary file and its mark, whatever the user
// did to the file since: their edits, made with their own programs, never turn a written file
// into one that was not written, unless they give it back exactly the text it had before. A mark
// whose temporary file the user removed (as `git clean` does) is no write while the file holds
// its old text.
TEST_F(FileWork, FatesAreToldByWitnessesAnEditCannotFake) {
  const std::string a_path = (root_ / "src/a.js").string();
  // A function and not a stored reference, because the loop below replaces work_ for each row and
  // a reference into the former record would dangle.
  auto a = [&]() -> const fw::File& { return work_.files[0]; };
  auto write_a = [&] { ASSERT_EQ(fw::write(plan_.targets[0], fw::mark_of(marks_, a())), std::nullopt); };
  const std::string b_path = (root_ / "src/b.js").string();
  struct Row {
    const char* what;
    std::function<void()> make;
    Fate expected;
    std::size_t file = 0;  // a.js, or the new b.js
  };
  // The expected fates follow an order of evidence. A temporary file still there means the rename
  // did not happen, mark or no mark. With neither temporary file nor mark, nothing was written,
  // even if the user edited the file. With a mark alone the present text decides: the new text is
  // Written, the old text is NotWritten, and anything else is ChangedSince.
  const Row rows[] = {
      {"nothing begun", [] {}, Fate::NotWritten},
      {"only the temporary file", [&] { test::write_file(a().temp, "new"); }, Fate::NotWritten},
      {"the temporary file and its mark",
       [&] {
         // A rename takes the temporary name away, so its presence outweighs the mark: the program
         // stopped between the two steps.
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
         // The replacement puts a different file under the same name, so the text has to decide.
         // It is again "old a\n", exactly what stood there before the write, hence NotWritten.
         run("python3 -c \"import os; open('" + a_path + ".swp','w').write('old a\\n'); os.replace('" + a_path +
             ".swp', '" + a_path + "')\"");
       },
       Fate::NotWritten},
      {"written, then saved by rename with other text",
       [&] {
         write_a();
         run("python3 -c \"import os; open('" + a_path + ".swp','w').write('mine\\n'); os.replace('" + a_path +
             ".swp', '" + a_path + "')\"");
       },
       Fate::ChangedSince},
      {"the mark, its temporary file removed by the user", [&] { test::write_file(fw::mark_of(marks_, a()), ""); },
       Fate::NotWritten},
      {"the mark, its temporary file removed, the file edited",
       [&] {
         // The evidence left here is the same as after a finished write that the user then edited:
         // a mark, no temporary file, and a text matching neither digest. The two cases cannot be
         // told apart, so the answer is ChangedSince.
         test::write_file(fw::mark_of(marks_, a()), "");
         run("sh -c 'echo mine >> " + a_path + "'");
       },
       Fate::ChangedSince},
      {"written, then removed",
       [&] {
         write_a();
         // a.js existed before the write, so its absence is not its earlier state. For b.js, which
         // is new, absence is the earlier state, and the same removal gives NotWritten.
         run("rm " + a_path);
       },
       Fate::ChangedSince},
      {"a new file's mark, its temporary file removed, no file",
       [&] { test::write_file(fw::mark_of(marks_, work_.files[1]), ""); }, Fate::NotWritten, 1},
      {"a new file written, then removed",
       [&] {
         ASSERT_EQ(fw::write(plan_.targets[1], fw::mark_of(marks_, work_.files[1])), std::nullopt);
         run("rm " + b_path);
       },
       Fate::NotWritten, 1},
      {"a new file's mark, its temporary file removed, a file of the user's there",
       [&] {
         test::write_file(fw::mark_of(marks_, work_.files[1]), "");
         run("sh -c 'echo mine > " + b_path + "'");
       },
       Fate::ChangedSince, 1},
  };
  for (const Row& row : rows) {
    // Marks and files go back to their starting state before planning, since the plan reads the
    // disk. A b.js left by an earlier row would otherwise be planned as a file that already
    // existed.
    for (const auto& e : fs::directory_iterator(marks_)) fs::remove(e.path());
    test::write_file(a_path, "old a\n");
    fs::remove(b_path);
    plan_ = server::changes::plan_apply(root_.string(), proposals_);
    work_ = fw::work_of(fw::Kind::Approve, plan_, proposals_);
    row.make();
    const fw::File& file = work_.files[row.file];
    auto fate = fw::fate_of(file, marks_);
    ASSERT_TRUE(fate) << row.what << ": " << fate.error().message;
    EXPECT_EQ(fate->fate, row.expected) << row.what;
    // Clearing has to work whatever the fate was: some rows still have their temporary file, some
    // only a mark, and some neither.
    fw::clear(work_, marks_);
    EXPECT_FALSE(fs::exists(file.temp)) << row.what;
    EXPECT_TRUE(names_in(marks_).empty()) << row.what;
  }
}

// The mark stands only from just before the rename; a write that does not get there leaves
// neither it nor the temporary file.
TEST_F(FileWork, TheMarkStandsOnlyOnceTheRenameMayHaveHappened) {
  const fs::path mark = fw::mark_of(marks_, work_.files[0]);
  // The plan from SetUp expects "old a\n", so this change makes it stale and the write must refuse
  // instead of losing the user's line.
  test::write_file(root_ / "src/a.js", "old a, and the user's line\n");
  EXPECT_EQ(fw::write(plan_.targets[0], mark), std::optional<std::string>(fw::kChangedMeanwhile));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(names_in(root_ / "src"), std::vector<std::string>{"a.js"});
  EXPECT_EQ(test::read_file(root_ / "src/a.js"), "old a, and the user's line\n");

  // Planning again takes in the user's text: only "old" becomes "new" and the rest of the line
  // survives.
  auto plan = server::changes::plan_apply(root_.string(), proposals_);
  auto work = fw::work_of(fw::Kind::Approve, plan, proposals_);
  auto outcomes = fw::write_all(plan, work, marks_);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_EQ(o.fate, Fate::Written) << o.reason;
  // Marks outlive a successful write, because they are the evidence a later start needs; they go
  // when the work is cleared.
  EXPECT_EQ(names_in(marks_).size(), 2u);
  EXPECT_EQ(names_in(root_ / "src"), (std::vector<std::string>{"a.js", "b.js"}));
  EXPECT_EQ(test::read_file(root_ / "src/a.js"), "new a, and the user's line\n");
}

// Digests kept on disk are compared by later programs, possibly other builds: their definition is
// fixed (BLAKE2b of 16 bytes).
TEST(FileWorkDigest, IsOfFixedDefinition) {
  EXPECT_EQ(fw::digest(""), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(fw::digest("hello\n"), "ea41b4de6c03f13a95758b28dd75693e");
  EXPECT_EQ(fw::digest("The quick brown fox jumps over the lazy dog"), "249df9a49f517ddcd37f5c897620ec73");
  EXPECT_TRUE(fw::digest_matches("ea41b4de6c03f13a95758b28dd75693e", "hello\n"));
  // A missing final newline is enough to break the match.
  EXPECT_FALSE(fw::digest_matches("ea41b4de6c03f13a95758b28dd75693e", "hello"));
}

namespace {

// The older form of the record, as the program before wrote it: 16 digits of std::hash for the
// texts and for the list, no digest of the text replaced.
std::string older_digest(std::string_view text) {
  const std::uint64_t v = std::hash<std::string_view>{}(text);
  std::string bytes(8, '\0');
  // The highest byte goes first, so the hex text reads like the number with its leading zeros: a
  // hash of 1 gives 0000000000000001.
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
  return core::to_hex(bytes);
}

// The text hashed here must agree byte for byte with what the reader builds. A present field
// becomes "+", its length, ":" and its digest, so "old" starts with "+3:"; an absent one is a bare
// "-", which keeps it distinct from an empty text.
std::string older_list_digest(const std::vector<Change>& list) {
  std::string parts;
  auto add = [&](const std::optional<std::string>& field) {
    parts += field ? '+' : '-';
    if (field) parts += std::to_string(field->size()) + ":" + older_digest(*field);
  };
  for (const Change& c : list) {
    parts += c.type == server::ChangeType::Write ? 'w' : 'e';
    add(c.file_path);
    add(c.old_string);
    add(c.new_string);
    add(c.content);
    add(c.pre_write_snapshot);
    parts += !c.reverted ? '-' : *c.reverted ? 't' : 'f';
    parts += '\n';
  }
  return older_digest(parts);
}

// Paths, temporary names and steps stay as they were, so marks made under the current record also
// fit the older one.
Json in_older_form(Json v, const fw::Plan& plan, const std::vector<Change>& list) {
  v["list"]["digest"] = older_list_digest(list);
  for (std::size_t i = 0; i < v["files"].size(); ++i) {
    v["files"][i]["digest"] = older_digest(plan.targets[i].text);
    v["files"][i].erase("before");
  }
  return v;
}

}  // namespace

// A record that the program before left (std::hash digests) still settles by the same standard
// library's hash; one that does not match (another library's hash, or a list changed since) is set
// aside, and the text a written file replaced stays where revert reaches it.
TEST_F(FileWork, ARecordOfTheOlderFormSettlesOrKeepsWhatRevertNeeds) {
  // One write replaces an existing text and the other creates a file, so only the first has an
  // original that a revert could need.
  const std::vector<Change> proposals = {write_change("src/a.js", "new a\n"), write_change("src/b.js", "b\n")};
  auto plan = server::changes::plan_apply(root_.string(), proposals);
  auto current = fw::work_of(fw::Kind::Approve, plan, proposals);
  const Json older = in_older_form(fw::to_json(current), plan, proposals);
  // Both records mix the two forms and must be refused: the first has a "before" key, though null,
  // beside 16-digit digests, and the second a 32-digit digest without "before".
  for (const Json& damaged : {[&] { Json v = older; v["files"][0]["before"] = nullptr; return v; }(),
                              [&] { Json v = older; v["files"][0]["digest"] = fw::digest("new a\n"); return v; }()})
    EXPECT_FALSE(fw::read(damaged, root_.string())) << damaged.dump();
  auto outcomes = fw::write_all(plan, current, marks_);

  // The files are written once for both passes, so the order matters: the second pass ends by
  // undoing a.js, after which its fate would no longer be Written.
  for (bool matches : {true, false}) {
    Json recorded = older;
    // Still 16 digits, so reading accepts the record and the mismatch only shows when finishing.
    if (!matches) recorded["list"]["digest"] = "0123456789abcdef";
    auto work = fw::read(recorded, root_.string());
    ASSERT_TRUE(work) << work.error().message;
    std::vector<fw::Outcome> fates;
    for (const fw::File& f : work->files) {
      auto fate = fw::fate_of(f, marks_);
      ASSERT_TRUE(fate) << fate.error().message;
      EXPECT_EQ(fate->fate, Fate::Written) << f.path;
      fates.push_back(*fate);
    }
    server::Annotation a;
    a.proposed_changes = proposals;
    a.extra[fw::kKey] = recorded;
    if (matches) {
      ASSERT_TRUE(fw::finish(root_.string(), a, *work, fates));
      ASSERT_TRUE(a.changes);
      EXPECT_EQ(*a.changes, (std::vector<Change>{write_change("src/a.js", "new a\n", "old a\n"),
                                                 write_change("src/b.js", "b\n")}));
      EXPECT_TRUE(a.proposed_changes->empty());
      continue;
    }
    // Finishing has to fail before the record is set aside, which is the fallback for a list that
    // does not match.
    ASSERT_FALSE(fw::finish(root_.string(), a, *work, fates));
    fw::set_aside(root_.string(), a, "no longer matches", *work, fates);
    EXPECT_FALSE(a.extra.contains(fw::kKey));
    ASSERT_TRUE(a.extra.contains(fw::kSetAsideKey));
    EXPECT_EQ(a.proposed_changes, proposals);
    ASSERT_TRUE(a.changes);
    // Only a.js is recorded as a change, since b.js replaced no text; the proposals themselves
    // stay as they were.
    ASSERT_EQ(a.changes->size(), 1u);
    EXPECT_EQ(a.changes->front(), write_change("src/a.js", "new a\n", "old a\n"));
    auto undone = server::changes::undo(root_.string(), a.changes->front());
    EXPECT_EQ(undone.outcome, server::changes::Outcome::Done) << undone.message;
    EXPECT_EQ(test::read_file(root_ / "src/a.js"), "old a\n");
  }
  (void)outcomes;
}
