/*
 * Checks that a proposed edit or write is applied to, or undone from, a project folder with the
 * expected outcome, message, record and bytes on disk. Two tables drive the single-change cases: a
 * row builds its own temporary project, runs one call and compares what is left. Further tests
 * feed the record from apply into undo, try full disks, links, modes, owners and FIFOs, and take
 * the two-step route where a plan is worked out first and file_work::write then stores its
 * targets. The last test compares the text that describes rejected proposals. The disk and owner
 * tests skip themselves where mounting or root is unavailable.
 */
#include "server/review/changes.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/change_records.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using server::Change;
using server::ChangeType;
using test::edit_change;
using test::write_change;
using server::changes::Outcome;

namespace {

// Replaces "{root}" and "{tmp}" in a text.
std::string fill(std::string s, const std::string& root, const std::string& tmp) {
  // With root "/t/site", "{root}/src/a.css" becomes "/t/site/src/a.css"; a text without
  // placeholders comes back unchanged.
  for (auto [key, value] : {std::pair{std::string("{root}"), root}, std::pair{std::string("{tmp}"), tmp}}) {
    // The search restarts at the beginning after each replacement, so a value must not contain its
    // own placeholder, or the loop would not end.
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// Gives none for a missing path or a folder, so a table can state "no such file" and "this text"
// in one optional and compare with a single EXPECT_EQ. Links are followed.
std::optional<std::string> file_text(const fs::path& p) {
  // With an error code the check returns false instead of throwing when the path cannot be
  // examined.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return test::read_file(p);
}

// The bytes 0xff and 0xfe never occur in UTF-8, so this text is invalid whatever surrounds them.
const std::string kNotUtf8 = std::string("ab\xff\xfe", 4);

// Lists one level only, hidden names included, so a temporary file left beside a target shows up
// in the comparison.
std::vector<std::string> names_in_folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- root check (the rest in project_paths_test.cpp) ---------------------------------------

// Git runs what its own folder holds (configuration, hooks): no change may write there, under
// any spelling of the name or through a link.
TEST(WithinProject, GitFoldersAreRefused) {
  test::TempDir tmp;
  const fs::path site = tmp.path() / "site";
  // The hooks folder exists but no config file does, so the last check of this test can tell
  // whether a refused write created one.
  fs::create_directories(site / ".git" / "hooks");
  fs::create_directories(site / "vendor" / "lib" / ".git");
  // The name "cfg" gives nothing away: refusing "cfg/config" requires following the link to the
  // folder it names.
  fs::create_directory_symlink(site / ".git", site / "cfg");
  struct Row {
    const char* path;
    bool accepted;
  };
  // The accepted rows merely begin with the same letters: ".gitignore", ".github" and ".git-keep"
  // are different names, so a prefix comparison would be too strict. The ".GIT" row needs a
  // comparison that ignores case, and "src/../.git/config" is refused although no "src" folder
  // exists.
  const Row rows[] = {
      {".git/config", false},        {".git", false},           {"./.git/hooks/pre-commit", false},
      {"vendor/lib/.git/HEAD", false}, {"src/../.git/config", false}, {".GIT/config", false},
      {"cfg/config", false},         {".gitignore", true},     {".github/workflows/ci.yml", true},
      {"src/.git-keep", true},
  };
  for (const Row& r : rows) {
    auto got = server::paths::within_project(site.string(), r.path);
    EXPECT_EQ(got.has_value(), r.accepted) << r.path;
    if (!got) {
      // The check itself reports no path; apply puts the path and a colon in front, as the message
      // expected below shows.
      EXPECT_EQ(got.error().message, "Path inside a .git folder") << r.path;
    }
  }
  // The same rule seen through apply: the change has to fail before anything reaches the disk.
  auto applied = server::changes::apply(site.string(), write_change(".git/config", "[core]\n\tfsmonitor = x\n"));
  EXPECT_EQ(applied.outcome, Outcome::Failed);
  EXPECT_EQ(applied.message, ".git/config: Path inside a .git folder");
  EXPECT_FALSE(fs::exists(site / ".git" / "config"));
}

// ---- apply ---------------------------------------------------------------------------------

struct ApplyRow {
  // Shown by SCOPED_TRACE with any failure of the row.
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // before, relative to the root
  // Only its file_path has placeholders filled in; the old, new and content texts are used as they
  // stand.
  Change change;
  Outcome outcome;
  // Done and Skipped rows expect an empty message.
  std::string message;                                                // Failed: "{root}" filled in
  // None means the record is not compared at all, as in the Failed and Skipped rows.
  std::optional<Change> record;                                       // Done: the record to keep
  // Names are relative to the root too, so "../outside.txt" looks at the temporary folder around
  // the project.
  std::vector<std::pair<std::string, std::optional<std::string>>> after;  // none: no such file
};

TEST(ApplyChange, OutcomeTable) {
  // The third argument of write_change is the snapshot, the text the file held before the write.
  // In these rows apply takes it from the disk: a proposal that arrives with "stale" for a file
  // holding "current" is recorded with "current", and a file that did not exist is recorded
  // without one. Skipped rows lack a text the change needs, which differs from an empty one: an
  // empty old text is a valid insertion at the start, turning "body" into "head body".
  const std::vector<ApplyRow> rows = {
      {"edit replaces only the first occurrence",
       {{"a.txt", "red red red"}},
       edit_change("a.txt", "red", "blue"),
       Outcome::Done,
       "",
       edit_change("a.txt", "red", "blue"),
       {{"a.txt", "blue red red"}}},
      {"edit with an empty old text inserts at the start",
       {{"a.txt", "body"}},
       edit_change("a.txt", "", "head "),
       Outcome::Done,
       "",
       edit_change("a.txt", "", "head "),
       {{"a.txt", "head body"}}},
      {"edit record keeps only its own fields",
       {{"a.txt", "x"}},
       [] {
         // Starts from a good edit and sets fields that belong to writes or to later bookkeeping;
         // the expected record is the bare edit without them.
         Change c = edit_change("a.txt", "x", "y");
         c.content = "stray";
         c.pre_write_snapshot = "stray";
         c.reverted = true;
         return c;
       }(),
       Outcome::Done,
       "",
       edit_change("a.txt", "x", "y"),
       {{"a.txt", "y"}}},
      {"edit of an absolute path inside the root",
       {{"src/a.css", "a{}"}},
       edit_change("{root}/src/a.css", "a", "b"),
       Outcome::Done,
       "",
       edit_change("{root}/src/a.css", "a", "b"),
       {{"src/a.css", "b{}"}}},
      {"edit of a missing file",
       {},
       edit_change("{root}/src/nope.css", "a", "b"),
       Outcome::Failed,
       "src/nope.css: file not found",
       std::nullopt,
       {{"src/nope.css", std::nullopt}}},
      {"edit of a file that is not UTF-8",
       {{"bin.dat", kNotUtf8}},
       edit_change("bin.dat", "a", "b"),
       Outcome::Failed,
       "bin.dat: file not found",
       std::nullopt,
       {{"bin.dat", kNotUtf8}}},
      {"edit whose old text is not there (case-sensitive)",
       {{"a.txt", "Red"}},
       edit_change("a.txt", "red", "blue"),
       Outcome::Failed,
       "a.txt: old_string not found in file",
       std::nullopt,
       {{"a.txt", "Red"}}},
      {"edit without old text is skipped",
       {{"a.txt", "x"}},
       edit_change("a.txt", std::nullopt, "y"),
       Outcome::Skipped,
       "",
       std::nullopt,
       {{"a.txt", "x"}}},
      {"edit without new text is skipped",
       {{"a.txt", "x"}},
       edit_change("a.txt", "x", std::nullopt),
       Outcome::Skipped,
       "",
       std::nullopt,
       {{"a.txt", "x"}}},
      {"write without content is skipped",
       {},
       write_change("new.txt", std::nullopt),
       Outcome::Skipped,
       "",
       std::nullopt,
       {{"new.txt", std::nullopt}}},
      {"write creates the file and its folders, no snapshot",
       {},
       write_change("a/b/c/new.txt", "hello\n"),
       Outcome::Done,
       "",
       write_change("a/b/c/new.txt", "hello\n"),
       {{"a/b/c/new.txt", "hello\n"}}},
      {"write over a text file records its old text",
       {{"a.txt", "old\r\ntext é"}},
       [] {
         // The mirror case for a write: the old and new strings of an edit must not survive into
         // its record, while the snapshot is added.
         Change c = write_change("a.txt", "new");
         c.old_string = "stray";
         c.new_string = "stray";
         c.reverted = false;
         return c;
       }(),
       Outcome::Done,
       "",
       write_change("a.txt", "new", "old\r\ntext é"),
       {{"a.txt", "new"}}},
      {"write over a stale snapshot replaces it with the file's text",
       {{"a.txt", "current"}},
       write_change("a.txt", "new", "stale"),
       Outcome::Done,
       "",
       write_change("a.txt", "new", "current"),
       {{"a.txt", "new"}}},
      {"write over a file that is not UTF-8 is refused",
       {{"bin.dat", kNotUtf8}},
       write_change("bin.dat", "text"),
       Outcome::Failed,
       "bin.dat: existing file is not UTF-8 text, not overwritten",
       std::nullopt,
       {{"bin.dat", kNotUtf8}}},
      {"write to the root itself fails with the system's text",
       {},
       write_change("", "x"),
       Outcome::Failed,
       ": Is a directory",
       std::nullopt,
       {}},
      {"write below a file fails with the system's text",
       {{"f.txt", "keep"}},
       write_change("f.txt/x.txt", "x"),
       Outcome::Failed,
       "f.txt/x.txt: Not a directory",
       std::nullopt,
       {{"f.txt", "keep"}}},
      {"write leaving the root", {}, write_change("../outside.txt", "x"), Outcome::Failed,
       "../outside.txt: Path outside project root", std::nullopt, {{"../outside.txt", std::nullopt}}},
      {"write leaving the root through a/../..", {}, write_change("a/../../outside.txt", "x"), Outcome::Failed,
       "a/../../outside.txt: Path outside project root", std::nullopt, {{"../outside.txt", std::nullopt}}},
      {"write to an absolute path elsewhere", {}, write_change("{tmp}/outside.txt", "x"), Outcome::Failed,
       "{tmp}/outside.txt: Path outside project root", std::nullopt, {{"../outside.txt", std::nullopt}}},
      {"write through a link that points out", {}, write_change("out/x.txt", "x"), Outcome::Failed,
       "out/x.txt: Path outside project root", std::nullopt, {{"../elsewhere/x.txt", std::nullopt}}},
      {"edit through a link to a file outside", {}, edit_change("secret", "s", "t"), Outcome::Failed,
       "secret: Path outside project root", std::nullopt, {{"../elsewhere/secret.txt", "s"}}},
  };

  // A new folder for each row keeps the files and links of one case from affecting the next.
  for (const ApplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    // The root is one level below the temporary folder, so a change that escaped with "../" would
    // land where the row can look for it, and be removed with the rest.
    fs::path root = tmp.path() / "site";
    fs::create_directories(root);
    fs::create_directories(tmp.path() / "elsewhere");
    // This file really holds the "s" that the last row wants to replace, so that edit can fail
    // only because of where the link leads, not for want of its old text.
    test::write_file(tmp.path() / "elsewhere" / "secret.txt", "s");
    // Two ways out of the project: "out" is a link to a folder, "secret" a link straight to a
    // file. Both are made for every row, so no row may use these names for its own files.
    fs::create_directory_symlink(tmp.path() / "elsewhere", root / "out");
    fs::create_symlink(tmp.path() / "elsewhere" / "secret.txt", root / "secret");
    for (const auto& [p, text] : row.files) test::write_file(root / p, text);

    const std::string r = root.string(), t = tmp.str();
    Change change = row.change;
    // The real folder name is known only now, so the placeholders are filled in a copy and the
    // table stays constant.
    change.file_path = fill(change.file_path, r, t);
    auto got = server::changes::apply(r, change);

    EXPECT_EQ(got.outcome, row.outcome);
    // Messages name a file inside the root by its relative path, even if the change gave an
    // absolute one: "{root}/src/nope.css" is reported as "src/nope.css". A path outside the root
    // appears as it was given.
    EXPECT_EQ(got.message, fill(row.message, r, t));
    if (row.record) {
      Change want = *row.record;
      // Unlike the message, the record keeps the path in the spelling of the proposal, so an
      // absolute path stays absolute.
      want.file_path = fill(want.file_path, r, t);
      EXPECT_EQ(got.record, want);
    }
    // Failed rows list their files as well, which proves that a refused change left them
    // untouched.
    for (const auto& [p, text] : row.after) EXPECT_EQ(file_text(root / p), text) << p;
  }
}

// ---- undo ----------------------------------------------------------------------------------

struct UndoRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  // The change as it was recorded when applied; for a write this includes the snapshot to put
  // back.
  Change change;
  Outcome outcome;
  // Compared as it stands, without placeholders, so these rows use relative paths only.
  std::string message;
  std::vector<std::pair<std::string, std::optional<std::string>>> after;
};

TEST(UndoChange, OutcomeTable) {
  // Undo swaps the two texts of an edit: it looks for the first "blue" and puts "red" there, so an
  // empty new text leaves nothing to look for. A write is undone only while the file still holds
  // exactly what was written: "new plus later work" is not "new", and a deleted file counts as
  // changed too. A missing file therefore gives two messages, the system's text for an edit and
  // "file changed since the write" for a write.
  const std::vector<UndoRow> rows = {
      {"edit changes back only the first occurrence of the new text",
       {{"a.txt", "blue blue blue"}},
       edit_change("a.txt", "red", "blue"),
       Outcome::Done,
       "",
       {{"a.txt", "red blue blue"}}},
      {"edit whose new text is gone",
       {{"a.txt", "green"}},
       edit_change("a.txt", "red", "blue"),
       Outcome::Failed,
       "a.txt: new_string no longer present",
       {{"a.txt", "green"}}},
      {"edit of a missing file reports the system's text",
       {},
       edit_change("gone.txt", "red", "blue"),
       Outcome::Failed,
       "gone.txt: No such file or directory",
       {{"gone.txt", std::nullopt}}},
      {"edit of a folder reports the system's text",
       {{"dir/x", ""}},
       edit_change("dir", "red", "blue"),
       Outcome::Failed,
       "dir: Is a directory",
       {}},
      {"edit with an empty new text cannot be located",
       {{"a.txt", "rest"}},
       edit_change("a.txt", "removed ", ""),
       Outcome::Failed,
       "a.txt: new_string is empty, cannot locate the edit",
       {{"a.txt", "rest"}}},
      {"edit without old text is skipped",
       {{"a.txt", "blue"}},
       edit_change("a.txt", std::nullopt, "blue"),
       Outcome::Skipped,
       "",
       {{"a.txt", "blue"}}},
      {"write without snapshot leaves the file",
       {{"a/new.txt", "made"}},
       write_change("a/new.txt", "made"),
       Outcome::Failed,
       "a/new.txt: no pre-write snapshot, cannot revert",
       {{"a/new.txt", "made"}}},
      {"write restores its snapshot exactly",
       {{"a.txt", "new"}},
       write_change("a.txt", "new", "old\r\n\ttext ü\n"),
       Outcome::Done,
       "",
       {{"a.txt", "old\r\n\ttext ü\n"}}},
      {"write over a file changed since keeps the later work",
       {{"a.txt", "new plus later work"}},
       write_change("a.txt", "new", "old"),
       Outcome::Failed,
       "a.txt: file changed since the write, not reverted",
       {{"a.txt", "new plus later work"}}},
      {"write whose file was deleted since",
       {},
       write_change("a.txt", "new", "old"),
       Outcome::Failed,
       "a.txt: file changed since the write, not reverted",
       {{"a.txt", std::nullopt}}},
      {"undo leaving the root",
       {},
       write_change("../outside.txt", "new", "old"),
       Outcome::Failed,
       "../outside.txt: Path outside project root",
       {{"../outside.txt", "untouched"}}},
      {"undo through a link that points out",
       {},
       edit_change("out/outside.txt", "x", "untouched"),
       Outcome::Failed,
       "out/outside.txt: Path outside project root",
       {{"../outside.txt", "untouched"}}},
  };

  for (const UndoRow& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    fs::path root = tmp.path() / "site";
    fs::create_directories(root);
    // Holds the very text the last row's edit searches for, so without the root check that undo
    // would find it and replace it with "x".
    test::write_file(tmp.path() / "outside.txt", "untouched");
    // The link leads to the folder above the root, which makes "out/outside.txt" another name for
    // "../outside.txt".
    fs::create_directory_symlink(tmp.path(), root / "out");
    for (const auto& [p, text] : row.files) test::write_file(root / p, text);

    auto got = server::changes::undo(root.string(), row.change);
    EXPECT_EQ(got.outcome, row.outcome);
    EXPECT_EQ(got.message, row.message);
    for (const auto& [p, text] : row.after) EXPECT_EQ(file_text(root / p), text) << p;
  }
}

// Undo is given the record that apply returned, not the proposal: the proposed write has no
// snapshot, and undo refuses a write without one.
TEST(ApplyThenUndo, RoundTrips) {
  test::TempDir tmp;
  const std::string root = tmp.str();
  // The carriage return and the accented letter would expose any newline translation or
  // re-encoding on the way through.
  const std::string original = "line one\r\nline two é\n";
  test::write_file(tmp.path() / "keep.txt", original);
  test::write_file(tmp.path() / "edit.txt", original);

  // A write over an existing file and its undo give back the exact bytes.
  auto w = server::changes::apply(root, write_change("keep.txt", "replaced"));
  // Stops here on failure, since the record is only meaningful after a successful apply.
  ASSERT_EQ(w.outcome, Outcome::Done);
  EXPECT_EQ(server::changes::undo(root, w.record).outcome, Outcome::Done);
  EXPECT_EQ(test::read_file(tmp.path() / "keep.txt"), original);

  // An edit and its undo.
  auto e = server::changes::apply(root, edit_change("edit.txt", "two", "2"));
  ASSERT_EQ(e.outcome, Outcome::Done);
  EXPECT_EQ(server::changes::undo(root, e.record).outcome, Outcome::Done);
  EXPECT_EQ(test::read_file(tmp.path() / "edit.txt"), original);
}

// ---- how files are written -------------------------------------------------------------------

// A disk that fills up in the middle of a write fails the change and leaves the file as it was,
// with no part of the new text beside it: for an edit, a write and the undo of a write alike.
TEST(FileWrites, AFullDiskLeavesTheFileWholeAndNothingBesideIt) {
  test::TempDir tmp;
  // Mounted before any file is written, because a mount hides what the folder already held. Being
  // declared after tmp, the disk is also destroyed before the folder it sits on.
  test::SmallDisk disk(tmp.path(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::string root = tmp.str();
  // The old text of 100 KiB fits on the small disk; the new one of 2 << 20 = 2,097,152 bytes
  // cannot, so the space runs out during the write and not before it.
  const std::string old_text(100 * 1024, 'o'), big(2 << 20, 'n');
  struct Row {
    const char* name;
    std::function<Outcome()> run;
  };
  const Row rows[] = {
      {"write", [&] { return server::changes::apply(root, write_change("app.js", big)).outcome; }},
      {"edit", [&] { return server::changes::apply(root, edit_change("app.js", old_text, big)).outcome; }},
      {"undo", [&] { return server::changes::undo(root, write_change("app.js", old_text, big)).outcome; }},
  };
  for (const Row& row : rows) {
    // The undo finds what the write left (old_text here) and would put back `big`.
    test::write_file(tmp.path() / "app.js", old_text);
    EXPECT_EQ(row.run(), Outcome::Failed) << row.name;
    // Compared inside EXPECT_TRUE so that a failure prints the file size instead of 100 KiB of
    // text.
    EXPECT_TRUE(test::read_file(tmp.path() / "app.js") == old_text)
        << row.name << ": app.js holds " << fs::file_size(tmp.path() / "app.js") << " bytes";
    // Any leftover temporary file would appear as a second name here.
    EXPECT_EQ(names_in_folder(tmp.path()), std::vector<std::string>{"app.js"}) << row.name;
  }
  // The loop left app.js with its old text, so this write fails the same way and its message can
  // be checked.
  auto failed = server::changes::apply(root, write_change("app.js", big));
  EXPECT_EQ(failed.message, "app.js: No space left on device");
}

// A file keeps its permission bits, and a link in the project stays a link: the file it names
// gets the new text.
TEST(FileWrites, KeepTheModeAndWriteThroughALink) {
  test::TempDir tmp;
  const std::string root = tmp.str();
  test::write_file(tmp.path() / "run.sh", "echo old\n");
  // The execute bits matter: a file newly created with ordinary permissions would not have them,
  // so a replacement must copy the mode to pass.
  ASSERT_EQ(::chmod((tmp.path() / "run.sh").c_str(), 0754), 0);
  fs::create_directories(tmp.path() / "bin");
  // The target is relative to the "bin" folder that holds the link, not to the root or the working
  // directory.
  fs::create_symlink("../run.sh", tmp.path() / "bin" / "run");

  auto edited = server::changes::apply(root, edit_change("bin/run", "old", "new"));
  ASSERT_EQ(edited.outcome, Outcome::Done) << edited.message;
  // The link itself is examined, not its target. Renaming a new file onto "bin/run" would turn the
  // link into a regular file and leave run.sh with its old text.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "bin" / "run"));
  EXPECT_EQ(fs::read_symlink(tmp.path() / "bin" / "run"), fs::path("../run.sh"));
  EXPECT_EQ(test::read_file(tmp.path() / "run.sh"), "echo new\n");
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() / "run.sh").c_str(), &st), 0);
  // The mask drops the file type, which st_mode stores together with the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0754u);

  auto written = server::changes::apply(root, write_change("bin/run", "echo newer\n"));
  ASSERT_EQ(written.outcome, Outcome::Done) << written.message;
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "bin" / "run"));
  EXPECT_EQ(test::read_file(tmp.path() / "run.sh"), "echo newer\n");
  // The edit above was never undone, so the snapshot of this write is "echo new\n" and that is
  // what returns, not "echo old\n".
  ASSERT_EQ(server::changes::undo(root, written.record).outcome, Outcome::Done);
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "bin" / "run"));
  EXPECT_EQ(test::read_file(tmp.path() / "run.sh"), "echo new\n");
  ASSERT_EQ(::stat((tmp.path() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  // The replaced file lives in the root and not in "bin", so this is the folder where a temporary
  // file would be left.
  EXPECT_EQ(names_in_folder(tmp.path()), (std::vector<std::string>{"bin", "run.sh"}));
}

// A file the user may not write fails its change, as writing it in place would, although the
// folder would let a rename replace it; a file that is replaced keeps its owner and group where
// the system allows. The user is `nobody`, in a child process that drops to it from root.
TEST(FileWrites, AFileTheUserMayNotWriteFailsItsChangeAndOwnersAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user (nobody) in a child process";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  test::TempDir tmp;
  // Root owns the temporary folder; others need the execute bit to pass through it to "site",
  // though they cannot list it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  const fs::path site = tmp.path() / "site";
  fs::create_directories(site);
  // Nobody owns the folder and may create, rename and delete in it, so a refusal below has to come
  // from the permissions of the file itself.
  ASSERT_EQ(::chown(site.c_str(), kNobody, kNogroup), 0);
  struct File {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  // Two reasons for a refusal and one success: the first file belongs to nobody but has no write
  // bit, the second is writable by root alone, the third is nobody's to write.
  const File files[] = {{"read-only.txt", kNobody, 0444}, {"roots.txt", 0, 0644}, {"mine.txt", kNobody, 0644}};
  for (const File& f : files) {
    test::write_file(site / f.name, "old text");
    ASSERT_EQ(::chown((site / f.name).c_str(), f.owner, f.owner ? kNogroup : 0), 0);
    ASSERT_EQ(::chmod((site / f.name).c_str(), f.mode), 0);
  }
  auto answers = test::answer_of_child([&] {
    // The groups have to be given up first: once setuid has made the process nobody, it may no
    // longer change them. _exit ends the child without running the test program's exit handlers or
    // destructors, which would otherwise act on the parent's folder.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    std::string said;
    for (const File& f : files) {
      auto r = server::changes::apply(site.string(), edit_change(f.name, "old", "new"));
      // One line for each file, in the order of the table, because the child can hand back only
      // text to the parent.
      said += (r.outcome == Outcome::Done ? std::string("done") : r.message) + "\n";
    }
    return said;
  });
  ASSERT_TRUE(answers) << "the child could not become nobody";
  // The third change succeeds after two refusals, so the failures did not stop the child or spoil
  // later changes.
  EXPECT_EQ(*answers, "read-only.txt: Permission denied\nroots.txt: Permission denied\ndone\n");
  EXPECT_EQ(test::read_file(site / "read-only.txt"), "old text");
  EXPECT_EQ(test::read_file(site / "roots.txt"), "old text");
  EXPECT_EQ(test::read_file(site / "mine.txt"), "new text");
  struct stat st{};
  ASSERT_EQ(::stat((site / "roots.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "roots.txt changed hands";

  // Root replaces a file of nobody's: it stays nobody's, with its group and mode.
  test::write_file(site / "theirs.txt", "old text");
  // The parent is still root, so permissions cannot stop this write. A file newly made by root
  // would belong to root, and the checks below hold only if owner, group and mode are carried
  // over.
  ASSERT_EQ(::chown((site / "theirs.txt").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod((site / "theirs.txt").c_str(), 0640), 0);
  auto written = server::changes::apply(site.string(), write_change("theirs.txt", "new text"));
  ASSERT_EQ(written.outcome, Outcome::Done) << written.message;
  ASSERT_EQ(::stat((site / "theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::read_file(site / "theirs.txt"), "new text");
}

// A FIFO (nobody at its other end) is neither read nor written nor replaced: the change fails at
// once, whatever it is.
TEST(FileWrites, AFifoFailsTheChangeAtOnce) {
  test::TempDir tmp;
  const std::string root = tmp.str();
  const fs::path fifo = tmp.path() / "pipe.js";
  // Opening a FIFO normally blocks until another process opens the other end, so the file type
  // must be checked without such a wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::function<std::pair<Outcome, std::string>()> run;
  };
  // All four routes are covered because each one reaches the file for its own purpose, and all
  // must give the same message.
  const Row rows[] = {
      {"write",
       [&] {
         auto r = server::changes::apply(root, write_change("pipe.js", "x"));
         return std::pair{r.outcome, r.message};
       }},
      {"edit",
       [&] {
         auto r = server::changes::apply(root, edit_change("pipe.js", "a", "b"));
         return std::pair{r.outcome, r.message};
       }},
      {"undo of a write",
       [&] {
         auto r = server::changes::undo(root, write_change("pipe.js", "old", "x"));
         return std::pair{r.outcome, r.message};
       }},
      {"undo of an edit",
       [&] {
         auto r = server::changes::undo(root, edit_change("pipe.js", "a", "b"));
         return std::pair{r.outcome, r.message};
       }},
  };
  for (const Row& row : rows) {
    // Runs on its own thread so the test can notice a blocked call. The explicit launch policy
    // matters: a deferred task would not start until get was called, and wait_for would not report
    // it ready.
    auto got = std::async(std::launch::async, row.run);
    if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // The destructor of a future from std::async waits for its task. The blocked call therefore
      // has to be released before moving on, or the whole test would hang here; the loop repeats
      // because one call may open the FIFO more than once.
      ADD_FAILURE() << row.name << " waited on the FIFO";
      while (got.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) test::release_fifo(fifo);
      continue;
    }
    auto [outcome, message] = got.get();
    EXPECT_EQ(outcome, Outcome::Failed) << row.name;
    EXPECT_EQ(message, "pipe.js: not a regular file") << row.name;
    EXPECT_TRUE(fs::is_fifo(fifo)) << row.name;
  }
}

// Several changes of one file are worked out together and the file is written once, as they
// would leave it one after another; a change that fails leaves the others of its file standing.
TEST(Plans, ChangesOfOneFileMakeOneWrite) {
  test::TempDir tmp;
  const std::string root = tmp.str();
  test::write_file(tmp.path() / "a.txt", "one two three");
  fs::create_symlink("a.txt", tmp.path() / "link.txt");
  // Six proposals for three files. "link.txt" names a.txt, so its edit must join the same target
  // and see "1 two three", the result of the first edit. The edit of b.txt works on text that
  // exists only in the plan, and c.txt has no content and drops out.
  const std::vector<Change> proposals = {edit_change("a.txt", "one", "1"), edit_change("link.txt", "two", "2"),
                                         edit_change("a.txt", "four", "4"), write_change("b.txt", "new b"),
                                         edit_change("b.txt", "new", "newer"), write_change("c.txt", std::nullopt)};
  auto plan = server::changes::plan_apply(root, proposals);
  ASSERT_EQ(plan.targets.size(), 2u);
  // "one two three" becomes "1 two three", then "1 2 three"; the search for "four" fails and
  // changes nothing.
  EXPECT_EQ(plan.targets[0].text, "1 2 three");
  EXPECT_EQ(plan.targets[1].text, "newer b");
  // No earlier text: b.txt did not exist when the plan was made.
  EXPECT_FALSE(plan.targets[1].before);
  ASSERT_EQ(plan.steps.size(), 5u) << "the skipped write has no step";
  EXPECT_EQ(plan.steps[1].target, std::optional<std::size_t>(0));
  // A failed step points to no target and carries its message instead.
  EXPECT_EQ(plan.steps[2].target, std::nullopt);
  EXPECT_EQ(plan.steps[2].failure, "a.txt: old_string not found in file");
  EXPECT_EQ(test::read_file(tmp.path() / "a.txt"), "one two three") << "planning writes nothing";
  // None means the write succeeded; otherwise the optional holds the error text.
  for (const auto& t : plan.targets) EXPECT_EQ(server::file_work::write(t), std::nullopt);
  EXPECT_EQ(test::read_file(tmp.path() / "a.txt"), "1 2 three");
  EXPECT_EQ(test::read_file(tmp.path() / "b.txt"), "newer b");

  // Undoing goes newest first over the same file: "one two" became "1 two", then "12".
  test::write_file(tmp.path() / "a.txt", "12");
  std::vector<Change> applied = {edit_change("a.txt", "one", "1"), edit_change("a.txt", "1 two", "12")};
  // The list is in the order of applying. From "12" the second edit gives back "1 two", then the
  // first gives "one two". Starting with the first edit would yield "one2", where the second could
  // no longer find "12".
  auto undo = server::changes::plan_undo(root, applied);
  ASSERT_EQ(undo.targets.size(), 1u);
  EXPECT_EQ(undo.targets[0].text, "one two");
  // The index is the position in the list passed in, so the first step refers to the last change.
  EXPECT_EQ(undo.steps[0].index, 1u);
}

// A file changed after it was read (by the developer's editor, say) is not written over.
TEST(Plans, AFileChangedAfterItWasReadIsNotWritten) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "a.txt", "red");
  auto plan = server::changes::plan_apply(tmp.str(), {edit_change("a.txt", "red", "blue")});
  ASSERT_EQ(plan.targets.size(), 1u);
  // The new text still contains "red", so the edit could be worked out again; the write must
  // refuse all the same, since its planned text "blue" would lose the added words.
  test::write_file(tmp.path() / "a.txt", "red, and the developer's line");
  EXPECT_EQ(server::file_work::write(plan.targets[0]), std::optional<std::string>("file changed meanwhile, not written"));
  EXPECT_EQ(test::read_file(tmp.path() / "a.txt"), "red, and the developer's line");
  EXPECT_EQ(names_in_folder(tmp.path()), std::vector<std::string>{"a.txt"});
}

// ---- describing rejected proposals ---------------------------------------------------------

TEST(DescribeRejected, Goldens) {
  // Nothing creates this folder; it serves as the prefix that is taken off absolute paths for
  // display.
  const std::string root = "/Users/me/site";
  // With n = 3 this gives "l1\nl2\nl3"; a final line feed adds an empty fourth piece when the text
  // is split.
  auto lines_of = [](std::string prefix, int n, bool final_lf) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
      s += prefix + std::to_string(i);
      if (i < n || final_lf) s += '\n';
    }
    return s;
  };
  // The line feed comes first, so the result can follow "[new file]" directly.
  auto plus_lines = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "\n+ l" + std::to_string(i);
    return s;
  };

  struct Row {
    const char* name;
    std::vector<Change> proposals;
    std::string expected;
  };
  // Texts are split at line feeds, and an empty last piece still gets its own line: "a {}\n" shows
  // as "+ a {}" and "+ ". An absent text is a single empty piece. Absolute and relative spellings
  // of a.css fall into one group, which stays ahead of b.css because it was seen first.
  const std::vector<Row> rows = {
      {"empty list", {}, "Proposed changes rejected:"},
      {"the example",
       {edit_change("src/App.vue", "red", "blue"), write_change("/Users/me/site/src/new.css", "a {}\n")},
       "Proposed changes rejected:\n\nsrc/App.vue\n- red\n+ blue\n\nsrc/new.css\n[new file]\n+ a {}\n+ "},
      {"grouped by display path in first-seen order",
       {edit_change("/Users/me/site/a.css", "1", "2"), write_change("b.css", "x"), edit_change("a.css", "3", "4")},
       "Proposed changes rejected:\n\na.css\n- 1\n+ 2\n- 3\n+ 4\n\nb.css\n[new file]\n+ x"},
      {"absent texts count as empty; a carriage return stays",
       {edit_change("a", std::nullopt, "x\r\ny"), write_change("b", std::nullopt)},
       "Proposed changes rejected:\n\na\n- \n+ x\r\n+ y\n\nb\n[new file]\n+ "},
      {"31 pieces without final line feed are cut after 30",
       {write_change("w", lines_of("l", 31, false))},
       "Proposed changes rejected:\n\nw\n[new file]" + plus_lines(30) + "\n\xE2\x80\xA6 truncated"},
      {"30 lines ending with a line feed are 31 pieces, cut the same way",
       {write_change("w", lines_of("l", 30, true))},
       "Proposed changes rejected:\n\nw\n[new file]" + plus_lines(30) + "\n\xE2\x80\xA6 truncated"},
      {"30 pieces are not cut",
       {write_change("w", lines_of("l", 30, false))},
       "Proposed changes rejected:\n\nw\n[new file]" + plus_lines(30)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(server::changes::describe_rejected(root, r.proposals), r.expected) << r.name;
  }

  // Edits are never cut.
  std::string text = server::changes::describe_rejected(root, {edit_change("e", lines_of("o", 40, false), "n")});
  // The last old line is directly followed by the new text, so nothing was dropped or inserted
  // between them.
  EXPECT_NE(text.find("\n- o40\n+ n"), std::string::npos);
  EXPECT_EQ(text.find("truncated"), std::string::npos);
}
