/*
 * Posts to the commit route of a live server working on throwaway git repositories, then checks
 * what happened to history, index, working tree and stored annotation. The GitCommit fixture
 * builds the repository before each of its tests; the test then starts the server and seeds
 * annotations, in that order, because seeding needs the project id the server gives. Success is
 * read back through git itself, and refusals are checked by comparing state with snapshots taken
 * before the call. The last two tests need no server and call the git runner and the path filter
 * directly.
 */
#include "server/review/git.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "review_client.hpp"
#include "server/store/store.hpp"
#include "support/change_records.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using server::Change;
using server::ChangeType;
using server::Status;

namespace {

// Runs a shell command line of the test's own making and answers its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  // The pipe carries standard output alone, and the exit status is dropped at pclose, so a failed
  // set-up command shows up later, in an assertion.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // Longer output arrives in several reads; fread answers 0 at the end of the output or on an
  // error, which ends the loop.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Single quotes keep spaces and shell characters in a path literal; the path itself must hold no
// single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Builds an edit record for tests where the path and the reverted flag matter; the strings "x" and
// "y" are never applied to a file here.
Change changed(std::string path, bool reverted = false) {
  Change c;
  c.type = ChangeType::Edit;
  c.file_path = std::move(path);
  c.old_string = "x";
  c.new_string = "y";
  // Without the flag the field keeps its default instead of being set to false.
  if (reverted) c.reverted = true;
  return c;
}

// A repository with a commit, a stash of the user's, a staged and an unstaged edit of other files,
// an untracked secret, and the annotation's own edits in the working tree.
class GitCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.path() / "site";
    fs::create_directories(repo_);
    // The -C option makes each command run in the repository, whatever folder the test process was
    // started from.
    const std::string g = "git -C " + q(repo_) + " ";
    // Identity and signing are set in the repository, so commits work without any git
    // configuration on the machine and never ask for a signing key.
    sh(g + "init -q && " + g + "config user.name Tester && " + g + "config user.email t@example.com && " +
       g + "config commit.gpgsign false");
    // Z.txt has a capital so that byte order, in which it comes before a.txt, shows in the
    // expected lists.
    for (const char* f : {"a.txt", "b.txt", "c.txt", "Z.txt"}) test::write_file(repo_ / f, std::string(f) + "\n");
    sh(g + "add -A && " + g + "commit -qm init");
    test::write_file(repo_ / "c.txt", "stashed\n");
    // The stash comes before the other edits: stash push takes up all changes to tracked files and
    // puts c.txt back to its committed text, so later it would swallow them.
    sh(g + "stash push -q -m 'user stash'");
    test::write_file(repo_ / "b.txt", "staged by the user\n");
    sh(g + "add b.txt");
    test::write_file(repo_ / "c.txt", "unstaged by the user\n");
    test::write_file(repo_ / "secret.txt", "do not commit\n");
    // What the agent did for the annotation.
    test::write_file(repo_ / "a.txt", "edited by the agent\n");
    test::write_file(repo_ / "Z.txt", "edited by the agent\n");
    test::write_file(repo_ / "new" / "d.txt", "created by the agent\n");
    stash_before_ = git("stash list");
    head_before_ = git("rev-parse HEAD");
  }

  // Error output is joined in, so a git command that fails cannot pass for one with empty output.
  std::string git(const std::string& args) { return sh("git -C " + q(repo_) + " " + args + " 2>&1"); }

  // Puts a completed annotation straight into the store, without going through a route. It reads
  // the project id from server_, so start() must have run.
  server::Annotation seed(std::vector<Change> changes, const std::string& id = "ann-1") {
    auto a = test::make_annotation(server_->project.id, id, Status::Completed);
    a.stage = "Completed";
    a.changes = std::move(changes);
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(server::store::insert_annotation(a));
    return a;
  }

  // SetUp leaves server_ null, so a test calls this before anything that uses the server.
  void start() { server_ = std::make_unique<test::LiveServer>(repo_.string()); }

  // Members are destroyed in reverse order: the server goes first, while its repository and home
  // folder still exist.
  test::TempHome home_;
  test::TempDir tmp_;
  fs::path repo_;
  std::string stash_before_, head_before_;
  std::unique_ptr<test::LiveServer> server_;
};

}  // namespace

TEST_F(GitCommit, CommitsOnlyTheAnnotationsFilesAndLeavesEverythingElse) {
  start();
  // The absolute path below the root becomes new/d.txt, the two a.txt entries count once, and
  // Z.txt is committed though its change is marked reverted. The two paths outside the root are
  // dropped without failing the commit.
  seed({changed("a.txt"), changed(repo_.string() + "/new/d.txt"), changed("a.txt", true),
        changed("Z.txt", true), changed("../outside.txt"), changed("/etc/hosts")});
  // The listener must be connected before the commit is posted, or the update event could pass
  // unseen.
  test::EventLog events(server_->port, *server_->project.token);
  ASSERT_EQ(events.wait_for("connected", 1), 1u);

  auto r = server_->call("POST", "/annotations/ann-1/commit", R"({"message":"  Fix header \n"})");
  ASSERT_EQ(r.status, 200u) << r.body;

  // One new commit, holding exactly the annotation's files, under the trimmed message.
  EXPECT_EQ(git("rev-parse HEAD~1"), head_before_);
  // The extra newlines are git's own layout between message and names; the spaces and newline
  // around the posted message are gone.
  EXPECT_EQ(git("show --format=%B --name-only HEAD"), "Fix header\n\n\nZ.txt\na.txt\nnew/d.txt\n");
  // The user's staged, unstaged and untracked work and the stash are as they were.
  EXPECT_EQ(git("status --porcelain"), "M  b.txt\n M c.txt\n?? secret.txt\n");
  EXPECT_EQ(test::read_file(repo_ / "b.txt"), "staged by the user\n");
  EXPECT_EQ(test::read_file(repo_ / "c.txt"), "unstaged by the user\n");
  EXPECT_EQ(git("stash list"), stash_before_);

  auto body = test::body_json(r);
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["stage"], "Completed");
  ASSERT_EQ(body["activity"].size(), 1u);
  EXPECT_EQ(body["activity"].back()["text"], "Committed: Fix header");
  // The entry is written without a role key at all, not with an empty one.
  EXPECT_FALSE(body["activity"].back().contains("role"));

  ASSERT_EQ(events.wait_for("annotation:updated", 1), 1u);
  auto stored = marlevon::test::stored_annotation(server_->project.id, "ann-1");
  ASSERT_TRUE(stored);
  // The answer, the stored annotation and the event must all carry the same JSON, so a client may
  // use whichever reaches it first.
  EXPECT_EQ(server::to_json(*stored), body);
  for (auto& [name, data] : events.events()) {
    if (name == "annotation:updated") {
      EXPECT_EQ(core::Json::parse(data), body);
    }
  }
}

TEST_F(GitCommit, RefusalsChangeNothing) {
  start();
  seed({}, "empty");
  // Besides paths outside the root, paths that name a folder: no change is made to a folder, and
  // staging one would take in the user's other work there (":/" is also git's "whole tree").
  seed({changed("../x"), changed(""), changed("/etc/passwd"), changed("a/../../x"), changed(":/"),
        changed("a.txt/"), changed("new"), changed("new/."), changed(repo_.string() + "/new/")},
       "outside");
  // This annotation has a file that could be committed, so just its message can be the reason for
  // a refusal.
  seed({changed("a.txt")}, "one");
  const std::string file = server::store::annotations_file(server_->project.id).string();
  // The whole file is kept as text, so any write to an annotation, even an added activity entry,
  // would show at the end.
  const std::string stored_before = test::read_file(file);

  struct Row {
    const char* name;
    std::string target;
    std::optional<std::string> body;
    unsigned status;
    std::string answer;  // the whole body
  };
  // One character over the limit of 500.
  const std::string long_message(501, 'x');
  std::string multibyte_501;
  // Each character is two bytes in UTF-8, so this is 501 characters in 1002 bytes.
  for (int i = 0; i < 501; ++i) multibyte_501 += "\xC3\xA9";
  // The order of the checks shows here: an annotation without changes answers "No changes to
  // commit" even when the message is missing too, so changes are looked at before the message. An
  // unknown key such as "other" is not an error in itself.
  const Row rows[] = {
      {"unknown id", "/annotations/nope/commit", R"({"message":"m"})", 404, R"({"error":"Annotation not found"})"},
      {"no changes, even without a message", "/annotations/empty/commit", R"({})", 400,
       R"({"error":"No changes to commit"})"},
      {"only paths outside the root or naming a folder", "/annotations/outside/commit", R"({"message":"m"})", 400,
       R"({"error":"No changes to commit"})"},
      {"blank message", "/annotations/one/commit", R"({"message":" \n\t "})", 400,
       R"({"error":"Commit message is required"})"},
      {"no message", "/annotations/one/commit", R"({"other":1})", 400, R"({"error":"Commit message is required"})"},
      {"501 characters", "/annotations/one/commit", R"({"message":")" + long_message + R"("})", 400,
       R"({"error":"Commit message must be 500 characters or fewer"})"},
      {"501 two-byte characters", "/annotations/one/commit", R"({"message":")" + multibyte_501 + R"("})", 400,
       R"({"error":"Commit message must be 500 characters or fewer"})"},
  };
  for (const Row& row : rows) {
    auto r = server_->call("POST", row.target, row.body);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.answer) << row.name;
  }

  // Bodies that do not read are refused before the id is looked up.
  struct BodyRow {
    std::string body;
    std::string content_type;
    unsigned status;
  };
  // Text that is not JSON gives 400; JSON of the wrong shape (a number, null or a repeated key)
  // gives 422; a wrong content type gives 415. A null message thus differs from an absent one,
  // which reads well and is refused later with 400. The id does not exist, so an early lookup
  // would show as 404.
  const BodyRow bodies[] = {
      {"not json", "application/json", 400},
      {R"({"message":5})", "application/json", 422},
      {R"({"message":null})", "application/json", 422},
      {R"({"message":"a","message":"b"})", "application/json", 422},
      {R"({"message":"m"})", "text/plain", 415},
  };
  for (const BodyRow& b : bodies) {
    EXPECT_EQ(server_->call("POST", "/annotations/nope/commit", b.body, b.content_type).status, b.status) << b.body;
  }

  EXPECT_EQ(test::read_file(file), stored_before);
  EXPECT_EQ(git("rev-parse HEAD"), head_before_);
  // This is the state SetUp left: the agent's edits are still unstaged and b.txt is still the one
  // staged file.
  EXPECT_EQ(git("status --porcelain"), " M Z.txt\n M a.txt\nM  b.txt\n M c.txt\n?? new/\n?? secret.txt\n");
}

TEST_F(GitCommit, MessageLimitCountsCharacters) {
  start();
  std::string message;
  // 500 characters make 1000 bytes, so a limit counted in bytes would refuse this message.
  for (int i = 0; i < 500; ++i) message += "\xC3\xA9";
  seed({changed("a.txt")});
  auto r = server_->call("POST", "/annotations/ann-1/commit", R"({"message":")" + message + R"("})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(git("log -1 --format=%B"), message + "\n\n");
}

TEST_F(GitCommit, GitFailuresAnswerGitError) {
  start();
  // Nothing left to commit: git fails without a word on its error output.
  seed({changed("b.txt")}, "clean");
  // The user's commit takes the staged b.txt, so the annotation's one file now equals HEAD.
  sh("git -C " + q(repo_) + " commit -qm 'user commit'");
  auto r = server_->call("POST", "/annotations/clean/commit", R"({"message":"m"})");
  EXPECT_EQ(r.status, 500u);
  // Git reports "nothing to commit" on standard output, while the answer quotes error output, so
  // nothing follows the colon.
  EXPECT_EQ(r.body, R"({"error":"Git error: "})");

  // A path is a literal name: "*.txt" stages nothing but a file of that name.
  seed({changed("*.txt")}, "glob");
  r = server_->call("POST", "/annotations/glob/commit", R"({"message":"m"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find("Git error: fatal: pathspec '*.txt' did not match any files"), std::string::npos) << r.body;
  // Had the star been expanded, a.txt, c.txt and Z.txt would show as staged or be gone from this
  // list.
  EXPECT_EQ(git("status --porcelain"), " M Z.txt\n M a.txt\n M c.txt\n?? new/\n?? secret.txt\n");

  auto stored = marlevon::test::stored_annotation(server_->project.id, "glob");
  ASSERT_TRUE(stored);
  // A failed commit adds no activity entry.
  EXPECT_FALSE(stored->activity);
}

// A page that holds the project's token (setup's script tag) never goes into git: the route
// names it and commits nothing, not even the annotation's other files.
TEST_F(GitCommit, AFileHoldingTheProjectTokenIsNotCommitted) {
  start();
  const std::string token = *server_->project.token;
  test::write_file(repo_ / "index.html", "<body>\n  <script src=\"http://localhost:4747/widget.js\" data-token=\"" +
                                             token + "\"></script>\n</body>\n");
  // The token stands in plain text here, outside any script tag, and must still be found.
  test::write_file(repo_ / "new" / "page.html", "<p>" + token + "</p>\n");
  seed({changed("a.txt"), changed("index.html"), changed("new/page.html")});
  // Taken after the pages are written, so the comparison covers them as untracked files.
  const std::string status_before = git("status --porcelain");

  auto r = server_->call("POST", "/annotations/ann-1/commit", R"({"message":"Fix header"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(test::body_json(r)["error"],
            "index.html, new/page.html hold this project's access token (the widget's script tag); a commit would "
            "put it into the git history. Nothing was committed.");
  EXPECT_EQ(git("rev-parse HEAD"), head_before_);
  EXPECT_EQ(git("status --porcelain"), status_before);
  EXPECT_FALSE(marlevon::test::stored_annotation(server_->project.id, "ann-1")->activity);
}

// A commit that git refuses (here a hook) leaves the index exactly as it was: nothing of the
// annotation's files stays staged.
TEST_F(GitCommit, AFailedCommitLeavesTheIndexAsItWas) {
  start();
  test::write_file(repo_ / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the commit would then succeed.
  fs::permissions(repo_ / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  seed({changed("a.txt"), changed("new/d.txt")});
  const std::string status_before = git("status --porcelain");
  // Read after the status call, because git status may refresh the index and rewrite the file; for
  // the same reason the index is compared below before status runs again.
  const std::string index_before = test::read_file(repo_ / ".git" / "index");

  auto r = server_->call("POST", "/annotations/ann-1/commit", R"({"message":"Fix header"})");
  EXPECT_EQ(r.status, 500u);
  // The hook's error output is passed on without its final newline.
  EXPECT_EQ(r.body, R"({"error":"Git error: hook says no"})");
  // Compared inside EXPECT_TRUE so that a failure does not print the binary contents.
  EXPECT_TRUE(test::read_file(repo_ / ".git" / "index") == index_before) << "the index file changed";
  EXPECT_EQ(git("status --porcelain"), status_before);
  EXPECT_EQ(git("rev-parse HEAD"), head_before_);
}

// Names that git would read as pathspec magic are file names like any other.
TEST_F(GitCommit, PathspecMagicNamesAreLiteralFileNames) {
  start();
  const std::string names[] = {":(top)x", ":!x", ":(exclude)a.txt", ":(glob)*", ":/x"};
  for (const auto& n : names) test::write_file(repo_ / n, "created by the agent\n");
  // Read as pathspecs, ":(top)x" and ":/x" would both match this file, which belongs to the user
  // and must stay untracked.
  test::write_file(repo_ / "x", "the user's own\n");
  std::vector<Change> list;
  for (const auto& n : names) list.push_back(changed(n));
  // This one ends in a slash and so names a folder; it is dropped while the other five are
  // committed.
  list.push_back(changed(":/"));
  seed(list);
  auto r = server_->call("POST", "/annotations/ann-1/commit", R"({"message":"m"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(git("-c core.quotePath=false show --format= --name-only HEAD"),
            ":!x\n:(exclude)a.txt\n:(glob)*\n:(top)x\n:/x\n");
  // The modified a.txt and the untracked x are still there, so no name was taken as a pattern.
  // Listing all untracked files shows new/d.txt by itself.
  EXPECT_EQ(git("status --porcelain --untracked-files=all"),
            " M Z.txt\n M a.txt\nM  b.txt\n M c.txt\n?? new/d.txt\n?? secret.txt\n?? x\n");
}

// What git runs (its configuration, its hooks) is never something a proposal planted: a change
// inside .git is refused, and a commit runs no hook and reads no configuration from a place that
// changes may write.
TEST_F(GitCommit, ProposalsCannotPlantWhatGitRuns) {
  start();
  // The marker lies outside the repository, where it cannot appear in status; if it exists, a
  // planted command has run.
  const fs::path marker = tmp_.path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  // The user keeps hooks in a tracked folder, as many web projects do.
  git("config core.hooksPath .husky");
  const std::string user_config = test::read_file(repo_ / ".git" / "config");
  auto a = test::make_annotation(server_->project.id, "r", Status::Review);
  // core.fsmonitor can name a command that git runs when it examines the working tree, so the
  // first change would fire even without a hook. The last is an ordinary edit that must go through
  // beside the refused ones.
  a.proposed_changes = std::vector<Change>{
      test::write_change(".git/config", user_config + "[core]\n\tfsmonitor = \"sh -c \\\"" + touch + "\\\"\"\n"),
      test::write_change(".git/hooks/post-commit", "#!/bin/sh\n" + touch + "\n"),
      test::write_change(".husky/pre-commit", "#!/bin/sh\n" + touch + "\n"),
      test::edit_change("a.txt", "edited", "changed")};
  ASSERT_TRUE(server::store::insert_annotation(a));

  auto approved = server_->call("POST", "/annotations/r/approve");
  // Approval answers 200 even though two of the four changes fail; each failure is listed in the
  // activity and the other two are applied.
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(test::body_json(approved)["activity"].back()["text"],
            "Applied with 2 failure(s): .git/config: Path inside a .git folder; .git/hooks/post-commit: Path inside a "
            ".git folder");
  EXPECT_EQ(test::read_file(repo_ / ".git" / "config"), user_config);
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "hooks" / "post-commit"));
  // Git would ignore the hook if it were not executable, and a missing marker would then prove
  // nothing.
  fs::permissions(repo_ / ".husky" / "pre-commit", fs::perms::owner_all);

  auto committed = server_->call("POST", "/annotations/r/commit", R"({"message":"m"})");
  EXPECT_EQ(committed.status, 200u) << committed.body;
  // The hook file is committed like any other file; it is just not run. The two refused changes
  // leave no trace in the commit.
  EXPECT_EQ(git("show --format= --name-only HEAD"), ".husky/pre-commit\na.txt\n");
  EXPECT_FALSE(fs::exists(marker)) << "git ran what a proposal wrote";
}

// A project folder below its repository's top: files that a change writes at the project's top
// (HEAD, config, objects/, refs/) would make git take the folder for a repository of its own.
TEST(GitCommitBelowTheTop, AFolderMadeToLookLikeARepositoryIsNotUsed) {
  test::TempHome home;
  test::TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  const fs::path site = repo / "site";
  fs::create_directories(site);
  const std::string g = "git -C " + q(repo) + " ";
  sh(g + "init -q && " + g + "config user.name Tester && " + g + "config user.email t@example.com");
  test::write_file(site / "a.txt", "a\n");
  sh(g + "add -A && " + g + "commit -qm init");
  // The server's project is the subfolder, so git has to search upwards to find the real
  // repository.
  test::LiveServer server(site.string());
  const fs::path marker = tmp.path() / "ran";
  auto a = test::make_annotation(server.project.id, "r", Status::Review);
  // HEAD, objects/ and refs/ are what git looks for when it decides whether a folder is a
  // repository; the empty keep files are there to create the two folders. The config would then
  // supply the command that makes the marker.
  a.proposed_changes = std::vector<Change>{
      test::write_change("HEAD", "ref: refs/heads/main\n"),
      test::write_change("config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = " +
                                       site.string() + "\n\tfsmonitor = \"sh -c \\\"touch '" + marker.string() +
                                       "'\\\"\"\n"),
      test::write_change("objects/info/keep", ""), test::write_change("refs/heads/keep", ""),
      test::edit_change("a.txt", "a", "b")};
  ASSERT_TRUE(server::store::insert_annotation(a));
  ASSERT_EQ(server.call("POST", "/annotations/r/approve").status, 200u);
  // The status is left open here; the test asks just that the planted command has not run.
  auto committed = server.call("POST", "/annotations/r/commit", R"({"message":"m"})");
  EXPECT_FALSE(fs::exists(marker)) << "git ran what a proposal wrote; answered " << committed.body;
}

// Configuration that git would read from inside the project (here the user's own, the project
// being the home folder) is never used: the commit is refused and names the file.
TEST(GitCommitConfigurationInsideTheProject, IsRefused) {
  test::TempHome home;
  // Project root and home folder are the same, so a .gitconfig written by a change is also the
  // user's global configuration.
  const fs::path site = home.path();
  const std::string g = "git -C " + q(site) + " ";
  sh(g + "init -q && " + g + "config user.name Tester && " + g + "config user.email t@example.com");
  test::write_file(site / "a.txt", "a\n");
  sh(g + "add a.txt && " + g + "commit -qm init");
  test::LiveServer server(site.string());
  const fs::path marker = site / "ran";
  auto a = test::make_annotation(server.project.id, "r", Status::Review);
  a.proposed_changes = std::vector<Change>{
      test::write_change(".gitconfig", "[core]\n\tfsmonitor = \"sh -c \\\"touch '" + marker.string() + "'\\\"\"\n"),
      test::edit_change("a.txt", "a", "b")};
  ASSERT_TRUE(server::store::insert_annotation(a));
  // Writing .gitconfig is accepted at approval, unlike a path inside .git; the refusal comes at
  // the commit.
  ASSERT_EQ(server.call("POST", "/annotations/r/approve").status, 200u);
  auto committed = server.call("POST", "/annotations/r/commit", R"({"message":"m"})");
  EXPECT_EQ(committed.status, 400u) << committed.body;
  EXPECT_EQ(test::body_json(committed)["error"],
            ".gitconfig holds git configuration inside the project, where changes are written; git is not run with "
            "it. Nothing was committed.");
  EXPECT_FALSE(fs::exists(marker)) << "git ran what a proposal wrote";
}

TEST(GitCommitOutsideRepository, AnswersGitsOwnComplaint) {
  test::TempHome home;
  test::TempDir dir;
  test::write_file(dir.path() / "a.txt", "x");
  test::LiveServer server(dir.str());
  auto a = test::make_annotation(server.project.id, "ann", Status::Completed);
  a.changes = std::vector<Change>{changed("a.txt")};
  ASSERT_TRUE(server::store::insert_annotation(a));
  auto r = server.call("POST", "/annotations/ann/commit", R"({"message":"m"})");
  EXPECT_EQ(r.status, 500u);
  // Just the start is compared, because git goes on to say where it searched.
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Git error: fatal: not a git repository)")) << r.body;
}

TEST(GitRunner, ReportsErrorOutputOrTheStartFailure) {
  test::TempDir dir;
  EXPECT_TRUE(server::git::git(dir.str(), {"--version"}));
  auto bad = server::git::git(dir.str(), {"no-such-command"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("git: 'no-such-command' is not a git command")) << bad.error().message;
  // The working folder does not exist, so git never starts and the message is the system's error
  // text, not git's output.
  auto missing = server::git::git((dir.path() / "gone").string(), {"--version"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(CommitFiles, RootCheckedRelativeSortedUnique) {
  const std::string root = "/p/site";
  // "/p/site/B.txt" becomes "B.txt", and "./b.txt" becomes "b.txt" and merges with the first
  // entry. A lone ":" is a valid file name and stays. Paths that end in a slash or "/.", lead back
  // to the root, are empty or lie outside it are dropped.
  std::vector<Change> list = {changed("b.txt"), changed("/p/site/B.txt"), changed("./b.txt"), changed(":/"),
                              changed("../x"), changed("/etc/passwd"), changed(""), changed("/p/site/"),
                              changed(":"), changed("src/.."), changed("a/b/."), changed("c/")};
  // Sorting is by byte value: ":" comes before "B", and "B" before "b". Names that differ in case
  // stay separate.
  EXPECT_EQ(server::git::commit_files(root, list), (std::vector<std::string>{":", "B.txt", "b.txt"}));
  // A trailing slash on the root must not change the result.
  EXPECT_EQ(server::git::commit_files(root + "/", list), (std::vector<std::string>{":", "B.txt", "b.txt"}));
}
