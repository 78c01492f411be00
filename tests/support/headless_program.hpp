// The real program (marlevon-headless) with its standard input and output on pipes, for tests
// that start, stop or kill it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace marlevon::test {

// How a program is started: more environment, a command line before it (to run it as another
// user), a file for its standard error.
struct Launch {
  std::vector<std::string> env;
  std::vector<std::string> prefix;
  std::string errors;
};

// The program with its standard input and output on pipes: one command line in, one answer out.
class Headless {
 public:
  explicit Headless(const Launch& launch = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!launch.errors.empty())
      posix_spawn_file_actions_addopen(&actions, 2, launch.errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    const std::string program = (test::binary_dir() / "marlevon-headless").string();
    std::vector<std::string> words = launch.prefix;
    words.push_back(program);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts(launch.env);
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Headless() {
    close_input();
    if (pid_ > 0) {
      for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) kill();
    }
    if (from_) std::fclose(from_);
  }

  core::Json call(const std::string& command, const core::Json& args) {
    std::string line = core::dump_compact(core::Json{{"command", command}, {"args", args}}) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return core::Json();
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer += static_cast<char>(c);
    return core::Json::parse(answer, nullptr, false);
  }

  // The end of input ends the program.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits for the program to end on its own; false when it does not within the bound.
  bool ended() {
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

}  // namespace marlevon::test
