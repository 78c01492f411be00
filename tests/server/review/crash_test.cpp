// A real program (marlevon-headless) killed with SIGKILL at moments spread over a large approve
// and a large revert, the user editing every file with their own program before it starts again
// in every other round: every project file then holds its whole old or its whole new text (with
// the user's edit), and once the program has started again the annotation says exactly which and
// keeps every text a revert could need.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "review_client.hpp"
#include "server/store/store.hpp"
#include "support/change_records.hpp"
#include "support/headless_program.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace marlevon;
using namespace std::chrono_literals;
using core::Json;
using server::Change;
using server::Status;

namespace {

using test::Headless;
using test::Launch;

struct Running {
  std::uint16_t port = 0;
  std::string token;
};

Running start(Headless& program, const fs::path& site, bool expect_ok = true) {
  Json answer = program.call("start_server", {{"dir", site.string()},
                                              {"port", 0},
                                              {"anyOrigin", false},
                                              {"networkAccess", false},
                                              {"provider", nullptr}});
  if (expect_ok) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
  if (!answer.contains("ok")) return {};
  // The answer is the project as found; the port it runs on is in the store.
  for (const auto& p : server::store::list_projects())
    if (p.path == site.string() && p.running_port) return {*p.running_port, p.token.value_or("")};
  ADD_FAILURE() << "no running port stored";
  return {};
}

// The project of a new folder `site`; empty when it could not be made.
std::string new_project(const fs::path& site) {
  fs::create_directories(site);
  auto project = server::store::get_or_create_project(site.string());
  EXPECT_TRUE(project);
  return project ? project->id : std::string();
}

test::HttpAnswer post(const Running& server, const std::string& target) {
  return test::http_request(server.port, "POST", target, {{"Authorization", "Bearer " + server.token}}, "", 60s);
}

class ReviewCrash : public ::testing::Test {
 protected:
  static constexpr int kFiles = 20;
  static constexpr std::size_t kBytes = 512 * 1024;
  static inline const std::string kUsersLine = "// a line of my own\n";

  void SetUp() override {
    site_ = tmp_.path() / "site";
    project_id_ = new_project(site_);
    ASSERT_FALSE(project_id_.empty());
    for (int i = 0; i < kFiles; ++i) {
      std::string head = "// file " + std::to_string(i) + "\n";
      std::string body;
      while (body.size() < kBytes) body += "export const v" + std::to_string(body.size()) + " = 'old';\n";
      old_.push_back(head + body);
      std::string added;
      while (added.size() < kBytes) added += "export const w" + std::to_string(added.size()) + " = 'new';\n";
      // Half the files are edited (their head grows a whole block), half written anew.
      if (i % 2 == 0) {
        proposals_.push_back(test::edit_change(name(i), head, head + added));
        new_.push_back(head + added + body);
        applied_.push_back(proposals_.back());
      } else {
        proposals_.push_back(test::write_change(name(i), added));
        new_.push_back(added);
        applied_.push_back(test::write_change(name(i), added, old_.back()));
      }
    }
  }

  static std::string name(int i) { return "src/f" + std::to_string(i) + ".js"; }

  void put_files(const std::vector<std::string>& texts) {
    for (int i = 0; i < kFiles; ++i) test::write_file(site_ / name(i), texts[i]);
  }

  // Stores annotation "r" anew: in review with every proposal, or with every change applied.
  void put_record(bool applied) {
    auto a = test::make_annotation(project_id_, "r", applied ? Status::Completed : Status::Review);
    if (applied) {
      a.changes = applied_;
      a.proposed_changes = std::vector<Change>{};
    } else {
      a.proposed_changes = proposals_;
    }
    fs::remove(server::store::annotations_file(project_id_));
    ASSERT_TRUE(server::store::insert_annotation(a));
  }

  // For each file: 0 old text, 1 new text, -1 neither (damaged); the user's line at its end, when
  // there is one, is left out.
  std::vector<int> file_states() {
    std::vector<int> states;
    for (int i = 0; i < kFiles; ++i) {
      std::error_code ec;
      std::string text = fs::is_regular_file(site_ / name(i), ec) ? test::read_file(site_ / name(i)) : "";
      if (text.ends_with(kUsersLine)) text.resize(text.size() - kUsersLine.size());
      states.push_back(text == old_[i] ? 0 : text == new_[i] ? 1 : -1);
    }
    return states;
  }

  // The user appends a line to every file with their own program.
  void user_edits_every_file() {
    std::string files;
    for (int i = 0; i < kFiles; ++i) files += " " + (site_ / name(i)).string();
    const std::string line = "sh -c 'for f in" + files + "; do echo \"// a line of my own\" >> \"$f\"; done'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // The files' folder moved to a name that is not UTF-8, the project reaching it through a link.
  void behind_a_name_that_is_not_utf8() {
    const fs::path odd = site_ / std::string("d\xff", 2);
    fs::create_directories(odd);
    fs::create_directory_symlink(odd.filename(), site_ / "src");
  }

  // Runs `route` in a fresh program and kills it `after` the request went out (none: lets it
  // answer). Answers how long the route took when it was let answer.
  std::chrono::milliseconds run_and_kill(const std::string& route, std::optional<std::chrono::microseconds> after) {
    Headless program;
    Running server = start(program, site_);
    auto began = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] { return post(server, "/annotations/r/" + route); });
    if (after) {
      std::this_thread::sleep_for(*after);
      program.kill();
      answer.wait();
      return {};
    }
    auto r = answer.get();
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }

  // Starts the program again (which settles what the killed one left) and answers the record.
  server::Annotation record_after_restart() {
    Headless program;
    start(program, site_);
    auto a = marlevon::test::stored_annotation(project_id_, "r");
    EXPECT_TRUE(a);
    return a ? *a : server::Annotation{};
  }

  struct Verdict {
    std::string disagreement;  // empty: the record says what the files hold
    int originals_lost = 0;    // files holding the new text whose old one the record cannot give back
  };

  // Kills `route` at `rounds` moments spread over its whole length, `reset` setting up each
  // round and the user editing every file before the restart in every other one; `judge` tells
  // whether a record says what the files hold. `whole` is what an uninterrupted run leaves in
  // every file.
  void crash_rounds(const std::string& route, int whole_state, const std::function<void()>& reset,
                    const std::function<Verdict(const server::Annotation&, const std::vector<int>&)>& judge,
                    int rounds = 24) {
    reset();
    const auto whole = run_and_kill(route, std::nullopt);
    EXPECT_EQ(file_states(), std::vector<int>(kFiles, whole_state));
    int damaged = 0, disagreeing = 0, partly = 0, lost = 0, pending = 0;
    for (int k = 0; k < rounds; ++k) {
      reset();
      auto after = std::chrono::duration_cast<std::chrono::microseconds>(whole) * k / (rounds - 1);
      run_and_kill(route, after);
      // What the killed program left: a record with work pending still shows its list.
      if (auto left = test::stored_annotation(project_id_, "r"); left && left->extra.contains("fileWork")) {
        ++pending;
        const auto& shown = route == "approve" ? left->proposed_changes : left->changes;
        EXPECT_EQ(shown.value_or(std::vector<Change>{}).size(), static_cast<std::size_t>(kFiles))
            << route << " killed after " << after.count() << " us: the record hides its list while work is pending";
      }
      const bool edited = k % 2 == 1;
      if (edited) user_edits_every_file();
      std::vector<int> states = file_states();
      int changed = 0;
      for (int s : states) {
        damaged += s < 0;
        changed += s != 0;
      }
      partly += changed > 0 && changed < kFiles;
      server::Annotation a = record_after_restart();
      Verdict v = judge(a, states);
      lost += v.originals_lost;
      if (!v.disagreement.empty()) {
        ++disagreeing;
        ADD_FAILURE() << route << " killed after " << after.count() << " us" << (edited ? ", files edited" : "")
                      << ": " << v.disagreement;
      }
      EXPECT_FALSE(a.extra.contains("fileWork")) << "the unfinished work was not settled";
      for (const auto& e : fs::directory_iterator(site_ / "src"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".marlevon-")) << e.path() << " was left";
    }
    std::printf("[ %s ] %d kills over %lld ms (half with the user's edits): %d damaged files, %d records "
                "disagreeing, %d originals lost, %d rounds cut midway, %d left work pending\n",
                route.c_str(), rounds, static_cast<long long>(whole.count()), damaged, disagreeing, lost, partly,
                pending);
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(disagreeing, 0);
    EXPECT_EQ(lost, 0);
  }

  // An approve's record against the files: a file holds the new text exactly when its proposal is
  // recorded as applied (and no longer proposed), and an applied write keeps the text it replaced.
  Verdict judge_approve(const server::Annotation& a, const std::vector<int>& states) {
    Verdict v;
    const auto changes = a.changes.value_or(std::vector<Change>{});
    const auto proposals = a.proposed_changes.value_or(std::vector<Change>{});
    for (int i = 0; i < kFiles; ++i) {
      const Change* applied = nullptr;
      int n_applied = 0, proposed = 0;
      for (const Change& c : changes)
        if (c.file_path == name(i)) ++n_applied, applied = &c;
      for (const Change& c : proposals) proposed += c.file_path == name(i);
      const bool write = proposals_[i].type == server::ChangeType::Write;
      const bool original_kept = applied && (!write || applied->pre_write_snapshot == old_[i]);
      if (states[i] == 1 && !original_kept) ++v.originals_lost;
      bool agrees = states[i] == 1 ? n_applied == 1 && proposed == 0 && original_kept : n_applied == 0 && proposed == 1;
      if (!agrees)
        v.disagreement += name(i) + (states[i] == 1 ? " holds the new text" : " holds the old text") + " but " +
                          std::to_string(n_applied) + " applied and " + std::to_string(proposed) + " proposed" +
                          (states[i] == 1 && !original_kept ? ", its original gone" : "") + "; ";
    }
    return v;
  }

  test::TempHome home_;
  test::TempDir tmp_;
  fs::path site_;
  std::string project_id_;
  std::vector<std::string> old_, new_;
  std::vector<Change> proposals_, applied_;
};

}  // namespace

TEST_F(ReviewCrash, ApproveKilledAnywhereLeavesWholeFilesAndARecordThatAgrees) {
  crash_rounds(
      "approve", 1,
      [&] {
        put_files(old_);
        put_record(false);
      },
      [&](const server::Annotation& a, const std::vector<int>& states) { return judge_approve(a, states); });
}

TEST_F(ReviewCrash, RevertKilledAnywhereLeavesWholeFilesAndARecordThatAgrees) {
  crash_rounds(
      "revert", 0,
      [&] {
        put_files(new_);
        put_record(true);
      },
      [&](const server::Annotation& a, const std::vector<int>& states) {
        Verdict v;
        const auto changes = a.changes.value_or(std::vector<Change>{});
        if (changes.size() != static_cast<std::size_t>(kFiles)) {
          v.disagreement = "the changes are gone";
          v.originals_lost = kFiles;
          return v;
        }
        for (int i = 0; i < kFiles; ++i) {
          bool reverted = changes[i].reverted == true;
          Change kept = changes[i];
          kept.reverted.reset();
          if (kept != applied_[i]) ++v.originals_lost;
          if (reverted != (states[i] == 0))
            v.disagreement += name(i) + (states[i] == 0 ? " holds the old text" : " holds the new text") +
                              (reverted ? " but is marked reverted; " : " but is not marked reverted; ");
        }
        return v;
      });
}

// The files behind a folder whose name is not UTF-8: no change can be recorded with its exact
// path, so none is made, and whatever the moment of the kill every file keeps its old text and
// every proposal stays proposed.
TEST_F(ReviewCrash, ApproveThroughANameThatIsNotUtf8ChangesNothing) {
  behind_a_name_that_is_not_utf8();
  crash_rounds(
      "approve", 0,
      [&] {
        put_files(old_);
        put_record(false);
      },
      [&](const server::Annotation& a, const std::vector<int>& states) { return judge_approve(a, states); }, 12);
}

namespace {

// One write proposal over a file whose text exists nowhere else, the program killed at the rename
// of its temporary file (LD_PRELOAD), then started again while the annotations file can or cannot
// be read.
class KilledAtTheRename : public ::testing::Test {
 protected:
  static inline const std::string kOriginal = "<p>my only copy</p>\n";
  static inline const std::string kAgents = "<p>the agent's page</p>\n";

  void SetUp() override {
    site_ = tmp_.path() / "site";
    project_id_ = new_project(site_);
    ASSERT_FALSE(project_id_.empty());
    put();
  }

  // The page with its original text, and the annotation with its proposal, alone in the project.
  void put() {
    fs::remove_all(server::store::data_dir() / "projects" / project_id_);
    test::write_file(site_ / "page.html", kOriginal);
    auto a = test::make_annotation(project_id_, "r", Status::Review);
    a.proposed_changes = std::vector<Change>{test::write_change("page.html", kAgents)};
    ASSERT_TRUE(server::store::insert_annotation(a));
  }

  // Every program from now on runs as `nobody`, which owns the data folder and the project.
  bool as_nobody() {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null && id nobody >/dev/null 2>&1") != 0)
      return false;
    // The build may lie in a folder that only its owner may enter.
    const std::string reach = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'test -x \"$0\" && test -r \"$1\"' " +
                              (test::binary_dir() / "marlevon-headless").string() + " " +
                              (test::binary_dir() / "libkill_at_rename.so").string();
    if (std::system(reach.c_str()) != 0) return false;
    const std::string own = "chown -R nobody: " + home_.path().string() + " " + tmp_.path().string();
    if (std::system(own.c_str()) != 0) return false;
    launch_.prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    return true;
  }

  // Approves in a program that is killed at the rename.
  void approve_killed(const char* when) {
    Launch launch = launch_;
    launch.env = {"LD_PRELOAD=" + (test::binary_dir() / "libkill_at_rename.so").string(),
                  std::string("KILL_AT_RENAME=") + when, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    Headless program(launch);
    Running server = start(program, site_);
    post(server, "/annotations/r/approve");
    ASSERT_TRUE(program.ended()) << "the program was not killed at the rename";
    auto left = test::stored_annotation(project_id_, "r");
    ASSERT_TRUE(left && left->extra.contains("fileWork")) << "the killed program left no unfinished work";
  }

  // Starts a program (whose start settles what it can) and answers what it wrote to standard error.
  std::string start_once() {
    Launch launch = launch_;
    launch.errors = (tmp_.path() / "errors.txt").string();
    fs::remove(launch.errors);
    {
      Headless program(launch);
      start(program, site_, false);
    }
    std::error_code ec;
    return fs::exists(launch.errors, ec) ? test::read_file(launch.errors) : std::string();
  }

  std::size_t marks() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(server::store::data_dir() / "projects" / project_id_ / "file-work", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }

  std::vector<std::string> temps() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(site_))
      if (e.path().filename().string().starts_with(".marlevon-")) names.push_back(e.path().string());
    return names;
  }

  test::TempHome home_;
  test::TempDir tmp_;
  fs::path site_;
  std::string project_id_;
  Launch launch_;
};

}  // namespace

// Killed just after the rename, then started while the annotations file cannot be read, is gone
// or was set aside by the store (any number of times): nothing of the work is settled or removed,
// the start says why, and the first start that reads the record again records the write as
// applied, the original as its snapshot.
TEST_F(KilledAtTheRename, StartsThatCannotReadTheAnnotationsFileKeepTheWorkUntilOneCan) {
  const fs::path file = server::store::annotations_file(project_id_);
  const fs::path aside = file.string() + ".kept-by-the-test";
  struct Way {
    const char* what;
    std::function<void()> break_it, mend;
    bool needs_another_user = false;
  };
  const Way ways[] = {
      {"invalid JSON",
       [&] {
         fs::copy_file(file, aside);
         test::write_file(file, "[{\"id\": \"r\", ");
       },
       [&] { fs::rename(aside, file); }},
      {"a folder at its name",
       [&] {
         fs::rename(file, aside);
         fs::create_directory(file);
       },
       [&] {
         fs::remove(file);
         fs::rename(aside, file);
       }},
      {"removed", [&] { fs::rename(file, aside); }, [&] { fs::rename(aside, file); }},
      {"set aside by the store: damaged, then written over by another annotation",
       [&] {
         test::write_file(file, test::read_file(file) + "x");
         ASSERT_TRUE(server::store::insert_annotation(test::make_annotation(project_id_, "other", Status::Completed)));
       },
       [&] {
         // The user mends the copy the store kept and puts it back.
         for (const auto& e : fs::directory_iterator(file.parent_path())) {
           if (!e.path().filename().string().starts_with("annotations.json.unreadable-")) continue;
           std::string text = test::read_file(e.path());
           text.pop_back();
           test::write_file(file, text);
           fs::remove(e.path());
         }
       }},
      {"mode 000", [&] { fs::permissions(file, fs::perms::none); },
       [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }, true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    if (way.needs_another_user && !as_nobody()) {
      std::printf("[ SKIPPED ] %s: the program cannot be run as another user here\n", way.what);
      continue;
    }
    put();
    if (way.needs_another_user) {
      ASSERT_TRUE(as_nobody());
    }
    approve_killed("after");
    ASSERT_EQ(test::read_file(site_ / "page.html"), kAgents);
    ASSERT_EQ(marks(), 1u);

    way.break_it();
    for (int k = 0; k < 2; ++k) {
      const std::string errors = start_once();
      EXPECT_NE(errors.find("[server] the unfinished file work of project " + project_id_ + " was not settled"),
                std::string::npos)
          << errors;
      EXPECT_EQ(marks(), 1u) << "a start that could not read the annotations file removed the mark";
    }
    way.mend();
    start_once();

    auto a = test::stored_annotation(project_id_, "r");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->extra.contains("fileWork"));
    EXPECT_EQ(a->changes, (std::vector<Change>{test::write_change("page.html", kAgents, kOriginal)}));
    EXPECT_EQ(a->proposed_changes, std::vector<Change>{});
    EXPECT_EQ(a->status, Status::Completed);
    EXPECT_EQ(test::read_file(site_ / "page.html"), kAgents);
    EXPECT_EQ(marks(), 0u);
  }
}

// Killed just before the rename (the mark made, the temporary file beside the page), the user
// removes the leftover temporary file: the page still holds its original, so the write did not
// happen, and the proposal stays to be approved again.
TEST_F(KilledAtTheRename, AMarkWhoseTemporaryFileTheUserRemovedIsNoWrite) {
  approve_killed("before");
  ASSERT_EQ(marks(), 1u);
  ASSERT_EQ(temps().size(), 1u);
  for (const auto& t : temps()) fs::remove(t);  // as `git clean -fdx` does
  start_once();

  auto a = test::stored_annotation(project_id_, "r");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->extra.contains("fileWork"));
  EXPECT_EQ(a->changes.value_or(std::vector<Change>{}), std::vector<Change>{});
  EXPECT_EQ(a->proposed_changes, (std::vector<Change>{test::write_change("page.html", kAgents)}));
  EXPECT_EQ(a->status, Status::Review);
  EXPECT_EQ(test::read_file(site_ / "page.html"), kOriginal);
  EXPECT_EQ(marks(), 0u);
}
