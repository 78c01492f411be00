// Agents end with the application, whichever way it ends: a fake agent in apply mode that ignores
// SIGTERM, with a child of its own and two more that left its process group (one in a group, one
// in a session of their own, both ignoring SIGTERM), is started through a project server of the
// real programs, and then the program ends. No process of the agent's may be left, and once the
// project's server starts again its task reads as failed. Two programs on one data folder leave
// each other's runs and records alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/run.hpp"

#include "server/store/store.hpp"
#include "shell/window_support.hpp"
#include "support/fake_agents.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlevon::core::Json;
namespace test = marlevon::test;
namespace store = marlevon::server::store;

namespace {

// Fields of /proc/<pid>/stat after the command name: state, parent, process group.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

std::optional<ProcStat> proc_stat(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  long parent = 0, group = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &s.state, &parent, &group) != 3) return std::nullopt;
  s.parent = static_cast<pid_t>(parent);
  s.group = static_cast<pid_t>(group);
  return s;
}

// Processes of the group that have not ended (an exited one that nobody reaped counts as ended).
int running_in_group(pid_t group) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    auto s = proc_stat(name);
    if (s && s->group == group && s->state != 'Z' && s->state != 'X') ++n;
  }
  return n;
}

bool running(pid_t pid) {
  auto s = proc_stat(std::to_string(pid));
  return s && s->state != 'Z' && s->state != 'X';
}

// Waits for the group and the other processes to have ended, up to `limit`; answers how many are
// left (processes of the group and others).
int left_after(pid_t group, const std::vector<pid_t>& others, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int left = running_in_group(group);
    for (pid_t p : others) left += running(p) ? 1 : 0;
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(20ms);
  }
}

// marlevon-headless with its standard input and output on pipes, in a process group of its own.
class Headless {
 public:
  Headless() {
    int in[2], out[2];
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string program = (test::binary_dir() / "marlevon-headless").string();
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Headless() {
    close_input();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  pid_t pid() const { return pid_; }

  // One command and its answer line.
  Json call(const std::string& command, const Json& args) {
    std::string line = marlevon::core::dump_compact(Json{{"command", command}, {"args", args}}) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json{{"error", "write"}};
    char buf[65536];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return Json{{"error", "no answer"}};
    return Json::parse(buf, nullptr, false);
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits for the program to exit; false when it still runs after `limit`.
  bool exits_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

Json start_args(const fs::path& site, std::uint16_t port) {
  return Json{{"dir", site.string()}, {"port", port}, {"anyOrigin", false}, {"networkAccess", false}};
}

class AgentLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(site_);
    agents_.scenario(Json::array({Json{{"version", "1.0.0 (fake)"}}, Json{{"stdin", "read"}}, Json{{"ignore_term", true}},
                                  Json{{"grandchild", pidfile_.string()}}, Json{{"strays", strayfile_.string()}},
                                  Json{{"out", "editing"}}, Json{{"sleep", 300}}}));
  }

  // Posts a task in apply mode to the server at `port` and waits for its agent to start its child.
  // The agent's process group, or none.
  std::optional<pid_t> start_agent(std::uint16_t port, const std::string& token) {
    Json body{{"feedback", "Make it blue"}, {"selector", "#buy"}, {"url", "http://localhost:5173/"},
              {"autoApprove", true}};
    auto answer = test::http_request(port, "POST", "/annotations",
                                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                     body.dump());
    EXPECT_EQ(answer.status, 201u) << answer.body;
    Json created = Json::parse(answer.body, nullptr, false);
    if (created.is_object() && created.contains("id")) annotation_ = created["id"];
    // Each file is whole once it is there; the second comes after the first.
    for (int i = 0; i < 1000 && !fs::exists(strayfile_); ++i) std::this_thread::sleep_for(20ms);
    if (!fs::exists(strayfile_)) return std::nullopt;
    auto child = proc_stat(test::read_file(pidfile_));
    if (!child) return std::nullopt;
    EXPECT_EQ(running_in_group(child->group), 2);  // the agent and its child
    strays_.clear();
    std::istringstream lines(test::read_file(strayfile_));
    for (long pid; lines >> pid;) {
      auto s = proc_stat(std::to_string(pid));
      EXPECT_TRUE(s && s->group != child->group) << pid;
      strays_.push_back(static_cast<pid_t>(pid));
    }
    EXPECT_EQ(strays_.size(), 2u);
    return child->group;
  }

  // Every process of the agent's has ended within 3 s.
  void expect_all_end(pid_t group) {
    EXPECT_EQ(left_after(group, strays_, 3s), 0);
    for (pid_t p : strays_) ::kill(p, SIGKILL);  // none may outlive the test either
  }

  // Whether the task's run lock can be taken, within `limit`: no program runs it any more.
  bool run_lock_free(std::chrono::milliseconds limit) const {
    fs::path file = store::data_dir() / "runs" / (annotation_ + ".lock");
    for (auto t = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return true;  // never made: nothing holds it
      bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (free) return true;
      if (std::chrono::steady_clock::now() >= t) return false;
    }
  }

  // The program that started the agent.
  static pid_t parent_of(pid_t agent) { return proc_stat(std::to_string(agent)).value_or(ProcStat{}).parent; }

  // Starts the project's server again in a fresh program; then the task must read as failed.
  void expect_failed_after_restart() {
    ASSERT_FALSE(annotation_.empty());
    Headless again;
    Json started = again.call("start_server", start_args(site_, test::free_loopback_port()));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto a = marlevon::test::stored_annotation(started["ok"]["id"].get<std::string>(), annotation_);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, marlevon::server::Status::Failed);
    EXPECT_EQ(a->stage, "Interrupted");
    ASSERT_TRUE(a->activity && !a->activity->empty());
    EXPECT_EQ(a->activity->back().text, "The application ended before the agent finished");
  }

  test::TempHome home_;
  test::TempDir work_;
  fs::path site_ = work_.path() / "site";
  fs::path pidfile_ = work_.path() / "grandchild.pid";
  fs::path strayfile_ = work_.path() / "strays.pid";
  std::vector<pid_t> strays_;
  test::FakeAgents agents_{"fake_agent.py", {"claude"}};
  std::string annotation_;
};

}  // namespace

// Ending the program by the end of its input, by SIGTERM, or by killing it outright (the
// watchdog's case).
TEST_F(AgentLifetime, HeadlessEndOfInputSigtermAndSigkillEndTheAgentsProcesses) {
  for (int sig : {0, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == 0 ? "end of input" : sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    fs::remove(pidfile_);
    fs::remove(strayfile_);
    annotation_.clear();
    Headless app;
    std::uint16_t port = test::free_loopback_port();
    Json started = app.call("start_server", start_args(site_, port));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto group = start_agent(port, started["ok"]["token"]);
    ASSERT_TRUE(group);
    EXPECT_EQ(parent_of(*group), app.pid());
    if (sig != 0) {
      ::kill(app.pid(), sig);
    } else {
      app.close_input();
    }
    expect_all_end(*group);
    EXPECT_TRUE(app.exits_within(10s));
    expect_failed_after_restart();
  }
}

// The window closing, and SIGTERM to the window.
TEST_F(AgentLifetime, WindowClosingAndSigtermEndTheAgentsGroup) {
  if (auto missing = test::window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  test::Display display;
  ASSERT_FALSE(display.name().empty());
  for (bool sigterm : {false, true}) {
    SCOPED_TRACE(sigterm ? "SIGTERM" : "window closed");
    fs::remove(pidfile_);
    fs::remove(strayfile_);
    annotation_.clear();
    test::Driver driver(home_.path(), display.name(), {"PATH=" + std::string(::getenv("PATH"))});
    std::string sid = driver.open_window();
    ASSERT_FALSE(sid.empty());
    std::uint16_t port = test::free_loopback_port();
    Json started = driver.invoke(sid, "start_server", start_args(site_, port));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto group = start_agent(port, started["ok"]["token"]);
    ASSERT_TRUE(group);
    pid_t window = parent_of(*group);
    ASSERT_GT(window, 1);
    if (sigterm) {
      ::kill(window, SIGTERM);
    } else {
      driver.close_window(sid);
    }
    expect_all_end(*group);
    // Its run stays live for other programs until the window's process has ended.
    for (auto t = std::chrono::steady_clock::now() + 10s; running(window) && std::chrono::steady_clock::now() < t;)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(window));
    // Its leader reads as ended while its other threads, which share its descriptors, may still
    // be exiting: the run is over for other programs once nobody holds its lock.
    EXPECT_TRUE(run_lock_free(10s));
    expect_failed_after_restart();
  }
}

// A second program that starts a server for the same project leaves the first one's live run
// alone, and so does the application's start-up; once no program runs it, start-up fails it.
TEST_F(AgentLifetime, ASecondProgramLeavesALiveRunAloneAndStartUpFailsADeadOne) {
  Headless first;
  std::uint16_t port = test::free_loopback_port();
  Json started = first.call("start_server", start_args(site_, port));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::string project = started["ok"]["id"];
  auto group = start_agent(port, started["ok"]["token"]);
  ASSERT_TRUE(group);
  auto status = [&] {
    auto a = marlevon::test::stored_annotation(project, annotation_);
    return a ? a->status : marlevon::server::Status::Closed;
  };
  ASSERT_EQ(status(), marlevon::server::Status::Running);

  Headless second;
  Json again = second.call("start_server", start_args(site_, test::free_loopback_port()));
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(status(), marlevon::server::Status::Running);
  marlevon::lib::startup_hook();
  EXPECT_EQ(status(), marlevon::server::Status::Running);

  ::kill(first.pid(), SIGKILL);
  expect_all_end(*group);
  EXPECT_TRUE(first.exits_within(10s));
  marlevon::lib::startup_hook();
  auto a = marlevon::test::stored_annotation(project, annotation_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, marlevon::server::Status::Failed);
  EXPECT_EQ(a->stage, "Interrupted");
}

// Two programs on one data folder answer replies to one record at once: every reply is kept.
TEST_F(AgentLifetime, TwoProgramsReplyingToOneRecordLoseNothing) {
  agents_.scenario(Json::array({Json{{"version", "1.0.0 (fake)"}}, Json{{"stdin", "read"}}, Json{{"out", "done"}}}));
  Headless one, two;
  std::uint16_t port_one = test::free_loopback_port();
  Json a = one.call("start_server", start_args(site_, port_one));
  std::uint16_t port_two = test::free_loopback_port();
  Json b = two.call("start_server", start_args(site_, port_two));
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  std::string token = a["ok"]["token"];
  Json body{{"feedback", "Make it blue"}, {"selector", "#buy"}, {"url", "http://localhost:5173/"}};
  auto created = test::http_request(port_one, "POST", "/annotations",
                                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                    body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  std::string id = Json::parse(created.body)["id"];
  constexpr int kReplies = 60;
  auto replies = [&](std::uint16_t port, std::string name) {
    for (int i = 0; i < kReplies; ++i) {
      Json reply{{"feedback", name + std::to_string(i)}};
      auto r = test::http_request(port, "POST", "/annotations/" + id + "/reply",
                                  {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                  reply.dump());
      EXPECT_EQ(r.status, 200u) << r.body;
    }
  };
  std::thread left(replies, port_one, "one ");
  std::thread right(replies, port_two, "two ");
  left.join();
  right.join();
  auto stored = marlevon::test::stored_annotation(a["ok"]["id"].get<std::string>(), id);
  ASSERT_TRUE(stored && stored->messages);
  std::set<std::string> texts;
  for (const auto& m : *stored->messages)
    if (m.role == marlevon::server::Role::User) texts.insert(m.text);
  for (const char* name : {"one ", "two "})
    for (int i = 0; i < kReplies; ++i) EXPECT_TRUE(texts.contains(name + std::to_string(i))) << name << i;
}
