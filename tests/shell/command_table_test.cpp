// The command table without a window: exact answers for bad calls, and where commands run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "support/test_support.hpp"

using marlevon::core::Json;
using marlevon::lib::Answer;
using marlevon::lib::CommandTable;
using marlevon::lib::Placement;
using marlevon::lib::Reply;
using namespace std::chrono_literals;

namespace {

// Collects answers that may arrive on any thread, and notes when the last copy of the reply is
// gone: no answer can come after that.
struct Answers {
  // Guards got and released, which are written on whichever thread answers or drops the reply.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> got;
  bool released = false;
  // Held by shared pointer inside a reply, so its destructor runs when the last copy of that reply
  // is destroyed. It notifies while holding the lock, so a waiter cannot return and destroy the
  // condition variable during the call.
  struct Release {
    explicit Release(Answers* a) : answers(a) {}
    ~Release() {
      std::lock_guard lock(answers->m);
      answers->released = true;
      answers->cv.notify_all();
    }
    Answers* answers;
  };
  // Each call makes a separate Release, but they share one flag, which the first to go sets.
  // wait_released therefore means "no more answers" only when a single reply was taken.
  Reply reply() {
    auto release = std::make_shared<Release>(this);
    return [this, release](Answer a) {
      std::lock_guard lock(m);
      got.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // True once at least n answers are in, counting those that came before the wait began; false
  // when the limit passes. Extra answers do not fail it, so callers check the exact count
  // themselves.
  bool wait_for(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  bool wait_released(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return released; });
  }
};

// The order matters: the count is final only after the reply has been released, and from then on
// no copy of it refers to the local Answers. Counting after the first answer alone could miss a
// second one.
Answer call(const std::string& name, const Json& args) {
  Answers answers;
  marlevon::lib::dispatch(name, args, answers.reply());
  EXPECT_TRUE(answers.wait_for(1)) << name << " did not answer";
  EXPECT_TRUE(answers.wait_released()) << name << " kept its reply";
  std::lock_guard lock(answers.m);
  EXPECT_EQ(answers.got.size(), 1u) << name;
  // front() on an empty vector is undefined, so a call that never answered becomes an ordinary
  // error.
  return answers.got.empty() ? Answer(std::unexpected(std::string("no answer"))) : answers.got.front();
}

}  // namespace

// A command, the arguments it is given and the whole error text expected back.
struct BadCall {
  std::string command;
  Json args;
  std::string error;
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.command << " " << c.args.dump(); }

class BadCalls : public ::testing::TestWithParam<BadCall> {};

TEST_P(BadCalls, AnswerTheExactText) {
  // A fresh home has no projects.json, so finding none after the call shows that the call did not
  // write it.
  marlevon::test::TempHome home;
  const BadCall& c = GetParam();
  // Arguments arrive as JSON text, as from the page.
  Answer a = call(c.command, Json::parse(c.args.dump()));
  // Reading error() from an Answer that holds a value is undefined, so the test stops here if the
  // call succeeded.
  ASSERT_FALSE(a) << c.command << " " << c.args.dump();
  EXPECT_EQ(a.error(), c.error);
  // Rejected before any work: no project was created.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "projects.json")) << c.command;
}

// A complete set of valid arguments. Each start_server case changes or removes one of them, so the
// error can be traced to that one.
const Json kStart{{"dir", "/tmp/site"}, {"port", 4100}, {"anyOrigin", false}, {"networkAccess", false}};

// Returns a changed copy and leaves kStart as it was. A discarded value means "remove the key",
// because null is itself an argument value that can be sent.
Json with(Json base, const std::string& key, Json value) {
  if (value.is_discarded()) base.erase(key);
  else base[key] = std::move(value);
  return base;
}

// Names match exactly, including case, and the empty name leaves two spaces in its message. A null
// argument counts as present with the wrong type, not as missing. For a u16 port, 70000 (above
// 65535) and -1 are invalid values, while 1.5 is an invalid type. Cases are named by index because
// test names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCalls,
    ::testing::Values(
        BadCall{"list_project", Json::object(), "Command list_project not found"},
        BadCall{"List_projects", Json::object(), "Command List_projects not found"},
        BadCall{"", Json::object(), "Command  not found"},
        BadCall{"stop_server", Json::object(),
                "invalid args `projectId` for command `stop_server`: command stop_server missing required key projectId"},
        BadCall{"delete_project", Json{{"id", "x"}},
                "invalid args `projectId` for command `delete_project`: command delete_project missing required key projectId"},
        BadCall{"list_annotations", Json{{"projectId", nullptr}},
                "invalid args `projectId` for command `list_annotations`: invalid type: null, expected a string"},
        BadCall{"update_project", Json{{"projectId", 5}, {"name", "n"}},
                "invalid args `projectId` for command `update_project`: invalid type: integer `5`, expected a string"},
        BadCall{"start_server", with(kStart, "port", 70000),
                "invalid args `port` for command `start_server`: invalid value: integer `70000`, expected u16"},
        BadCall{"start_server", with(kStart, "port", 1.5),
                "invalid args `port` for command `start_server`: invalid type: floating point `1.5`, expected u16"},
        BadCall{"start_server", with(kStart, "port", -1),
                "invalid args `port` for command `start_server`: invalid value: integer `-1`, expected u16"},
        BadCall{"start_server", with(kStart, "anyOrigin", "true"),
                "invalid args `anyOrigin` for command `start_server`: invalid type: string \"true\", expected a boolean"},
        BadCall{"start_server", with(kStart, "dir", Json(Json::value_t::discarded)),
                "invalid args `dir` for command `start_server`: command start_server missing required key dir"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Three slow tasks are started first; a main-thread command sent after them has to answer without
// waiting for them.
TEST(Placement, MainThreadCommandIsNotDelayedBySlowTasks) {
  marlevon::test::TempHome home;
  CommandTable table = marlevon::lib::command_table();
  std::atomic<int> slow_done{0};
  for (const char* name : {"slow_a", "slow_b", "slow_c"}) {
    table[name] = {Placement::Task, [&slow_done](const Json&, Reply reply) {
                     std::this_thread::sleep_for(2s);
                     // Counted before the reply, so once three answers are in the counter already
                     // reads 3.
                     ++slow_done;
                     reply(Json(true));
                   }};
  }
  Answers slow;
  const auto caller = std::this_thread::get_id();
  for (const char* name : {"slow_a", "slow_b", "slow_c"}) marlevon::lib::dispatch_in(table, name, Json::object(), slow.reply());

  // Stays -1 if the callback has not run by the time dispatch_in returns, which fails the check
  // for 0.
  int done_when_answered = -1;
  std::thread::id answered_on;
  // The callback writes to locals that are read on the next lines, so this depends on the command
  // answering inside the call.
  marlevon::lib::dispatch_in(table, "list_projects", Json::object(), [&](Answer a) {
    EXPECT_TRUE(a);
    done_when_answered = slow_done.load();
    answered_on = std::this_thread::get_id();
  });
  // Answered at once, on the calling thread, while every slow task still ran.
  EXPECT_EQ(done_when_answered, 0);
  EXPECT_EQ(answered_on, caller);
  // Even one after another, three sleeps of 2 s take about 6 s, within the 10 s limit.
  ASSERT_TRUE(slow.wait_for(3));
  EXPECT_EQ(slow_done.load(), 3);
}

// Handlers that break the rule of one reply, on both placements: a throw before a reply becomes a
// "task failed: " error, and a second reply or a throw after the first is dropped.
TEST(Placement, EveryCallIsAnsweredExactlyOnce) {
  CommandTable table;
  table["throws"] = {Placement::Task, [](const Json&, Reply) { throw std::runtime_error("disk on fire"); }};
  table["throws_inline"] = {Placement::MainThread, [](const Json&, Reply) { throw std::runtime_error("oops"); }};
  table["twice"] = {Placement::Task, [](const Json&, Reply reply) {
                      reply(Json(1));
                      reply(Json(2));
                    }};
  table["answers_then_throws"] = {Placement::MainThread, [](const Json&, Reply reply) {
                                    reply(Json("first"));
                                    throw std::runtime_error("late");
                                  }};
  struct Expect {
    const char* name;
    // The error text, or the value as JSON, which is why the string "first" is expected with its
    // quotes.
    std::string text;
  };
  for (const Expect& e : {Expect{"throws", "task failed: disk on fire"}, Expect{"throws_inline", "task failed: oops"},
                          Expect{"twice", "1"}, Expect{"answers_then_throws", "\"first\""}}) {
    Answers answers;
    marlevon::lib::dispatch_in(table, e.name, Json::object(), answers.reply());
    ASSERT_TRUE(answers.wait_for(1)) << e.name;
    // wait_for returns at the first answer, so this gives a second one from the task's thread time
    // to arrive before the count.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(answers.m);
    ASSERT_EQ(answers.got.size(), 1u) << e.name;
    const Answer& a = answers.got.front();
    EXPECT_EQ(a ? a->dump() : a.error(), e.text) << e.name;
  }
}
