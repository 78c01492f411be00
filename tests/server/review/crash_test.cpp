// A real program (marlevon-headless) killed with SIGKILL at moments spread over a large approve
// and a large revert: every project file then holds its whole old or its whole new text, and once
// the program has started again the annotation says exactly which.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

// The program with its standard input and output on pipes: one command line in, one answer out.
class Headless {
 public:
  Headless() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = (test::binary_dir() / "marlevon-headless").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Headless() {
    if (to_ >= 0) ::close(to_);  // the end of input ends the program
    if (pid_ > 0) {
      for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) kill();
    }
    if (from_) std::fclose(from_);
  }

  Json call(const std::string& command, const Json& args) {
    std::string line = core::dump_compact(Json{{"command", command}, {"args", args}}) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer += static_cast<char>(c);
    return Json::parse(answer, nullptr, false);
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

struct Running {
  std::uint16_t port = 0;
  std::string token;
};

Running start(Headless& program, const fs::path& site) {
  Json answer = program.call("start_server", {{"dir", site.string()},
                                              {"port", 0},
                                              {"anyOrigin", false},
                                              {"networkAccess", false},
                                              {"provider", nullptr}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  if (!answer.contains("ok")) return {};
  // The answer is the project as found; the port it runs on is in the store.
  for (const auto& p : server::store::list_projects())
    if (p.path == site.string() && p.running_port) return {*p.running_port, p.token.value_or("")};
  ADD_FAILURE() << "no running port stored";
  return {};
}

test::HttpAnswer post(const Running& server, const std::string& target) {
  return test::http_request(server.port, "POST", target, {{"Authorization", "Bearer " + server.token}}, "", 60s);
}

class ReviewCrash : public ::testing::Test {
 protected:
  static constexpr int kFiles = 20;
  static constexpr std::size_t kBytes = 512 * 1024;

  void SetUp() override {
    site_ = tmp_.path() / "site";
    fs::create_directories(site_);
    auto project = server::store::get_or_create_project(site_.string());
    ASSERT_TRUE(project);
    project_id_ = project->id;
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

  // For each file: 0 old text, 1 new text, -1 neither (damaged).
  std::vector<int> file_states() {
    std::vector<int> states;
    for (int i = 0; i < kFiles; ++i) {
      std::error_code ec;
      std::string text = fs::is_regular_file(site_ / name(i), ec) ? test::read_file(site_ / name(i)) : "";
      states.push_back(text == old_[i] ? 0 : text == new_[i] ? 1 : -1);
    }
    return states;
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

  // Kills `route` at `rounds` moments spread over its whole length, `reset` setting up each
  // round; `agrees` tells whether a record says what the files hold.
  void crash_rounds(const std::string& route, const std::function<void()>& reset,
                    const std::function<std::string(const server::Annotation&, const std::vector<int>&)>& disagreement) {
    reset();
    const auto whole = run_and_kill(route, std::nullopt);
    ASSERT_EQ(file_states(), std::vector<int>(kFiles, route == "approve" ? 1 : 0));
    constexpr int kRounds = 24;
    int damaged = 0, disagreeing = 0, partly = 0;
    for (int k = 0; k < kRounds; ++k) {
      reset();
      auto after = std::chrono::duration_cast<std::chrono::microseconds>(whole) * k / (kRounds - 1);
      run_and_kill(route, after);
      std::vector<int> states = file_states();
      int changed = 0;
      for (int s : states) {
        damaged += s < 0;
        changed += s == (route == "approve" ? 1 : 0);
      }
      partly += changed > 0 && changed < kFiles;
      server::Annotation a = record_after_restart();
      std::string why = disagreement(a, states);
      if (!why.empty()) {
        ++disagreeing;
        ADD_FAILURE() << route << " killed after " << after.count() << " us: " << why;
      }
      EXPECT_FALSE(a.extra.contains("fileWork")) << "the unfinished work was not settled";
    }
    std::printf("[ %s ] %d kills over %lld ms: %d damaged files, %d records disagreeing, %d rounds cut midway\n",
                route.c_str(), kRounds, static_cast<long long>(whole.count()), damaged, disagreeing, partly);
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(disagreeing, 0);
  }

  test::TempHome home_;
  test::TempDir tmp_;
  fs::path site_;
  std::string project_id_;
  std::vector<std::string> old_, new_;
  std::vector<Change> proposals_, applied_;
};

int count_path(const std::optional<std::vector<Change>>& list, const std::string& path) {
  int n = 0;
  for (const Change& c : list.value_or(std::vector<Change>{})) n += c.file_path == path;
  return n;
}

}  // namespace

TEST_F(ReviewCrash, ApproveKilledAnywhereLeavesWholeFilesAndARecordThatAgrees) {
  crash_rounds(
      "approve",
      [&] {
        put_files(old_);
        put_record(false);
      },
      [&](const server::Annotation& a, const std::vector<int>& states) {
        std::string why;
        for (int i = 0; i < kFiles; ++i) {
          int applied = count_path(a.changes, name(i)), proposed = count_path(a.proposed_changes, name(i));
          bool agrees = states[i] == 1 ? applied == 1 && proposed == 0 : applied == 0 && proposed == 1;
          if (!agrees)
            why += name(i) + (states[i] == 1 ? " holds the new text" : " holds the old text") + " but " +
                   std::to_string(applied) + " applied and " + std::to_string(proposed) + " proposed; ";
        }
        return why;
      });
}

TEST_F(ReviewCrash, RevertKilledAnywhereLeavesWholeFilesAndARecordThatAgrees) {
  crash_rounds(
      "revert",
      [&] {
        put_files(new_);
        put_record(true);
      },
      [&](const server::Annotation& a, const std::vector<int>& states) {
        std::string why;
        const auto changes = a.changes.value_or(std::vector<Change>{});
        if (changes.size() != static_cast<std::size_t>(kFiles)) return std::string("the changes are gone");
        for (int i = 0; i < kFiles; ++i) {
          bool reverted = changes[i].reverted == true;
          if (reverted != (states[i] == 0))
            why += name(i) + (states[i] == 0 ? " holds the old text" : " holds the new text") +
                   (reverted ? " but is marked reverted; " : " but is not marked reverted; ");
        }
        return why;
      });
}
