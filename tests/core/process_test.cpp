/*
 * Runs real /bin/sh children to check one-shot runs, handles on running children, and the search
 * for a program on a path. run_capture takes a script to its end and returns both streams with the
 * exit status, while spawn hands out a child whose pipes the test drives itself from a coroutine
 * under run_io. Tests about process groups let the shell write the pid of a background process to
 * a file in a temporary folder. The test then reads that file and polls until the process is gone.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/test_support.hpp"

namespace asio = boost::asio;
using namespace marlevon::core;
using namespace std::chrono_literals;

namespace {

// The whole script is one argument after -c, so quoting, pipes and background jobs are left to the
// shell.
SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has exited but
// has not been reaped still counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until `pid` is gone (or 10 s pass).
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  // Polls because a grandchild is no child of this process and cannot be waited for with waitpid.
  // The steady clock keeps the limit unaffected by changes of the system time.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Drives one coroutine to its end on a context of its own, in the calling thread. io.run() returns
// when no work is left, so the future is ready by then; get() rethrows what the coroutine threw.
template <class T>
T run_io(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

TEST(RunCapture, ExitStatusTable) {
  struct Case {
    const char* script;
    std::optional<int> code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -9 $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  // A normal exit has a code and signal 0. A child ended by a signal has no code at all, so "kill
  // -9 $$" must give nullopt and SIGKILL.
  for (auto& c : cases) {
    auto r = run_capture(sh(c.script), {.timeout = 10s});
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunCapture, SeparatesStreamsAndFeedsLargeInput) {
  auto r = run_capture(sh("printf out; printf err >&2"), {.timeout = 10s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_TRUE(r->ok());

  // 4 MiB in and out again: needs writing and reading at the same time.
  std::string big(4 << 20, 'x');
  // 4 << 20 is 4,194,304 bytes, more than a pipe holds by default. If all input were written
  // before any output was read, cat would block on its full output and the writer on its full
  // input.
  auto c = run_capture(sh("cat"), {.timeout = 20s, .input = big});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out.size(), big.size());
  EXPECT_TRUE(c->ok());
}

TEST(RunCapture, ChildThatIgnoresInputDoesNotKillUs) {
  // The child exits without reading; the write fails with EPIPE instead of raising SIGPIPE.
  auto r = run_capture(sh("exit 0"), {.timeout = 10s, .input = std::string(1 << 20, 'y')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0);
}

TEST(RunCapture, DeadlineKillsTheWholeGroup) {
  marlevon::test::TempDir dir;
  auto pidfile = dir.path() / "grandchild.pid";
  // The wait keeps the shell alive past the 300 ms. Killing only the shell would leave the sleep
  // running as an orphan, which the pid file brings to light.
  auto r = run_capture(sh("sleep 300 & echo $! > '" + pidfile.string() + "'; wait"), {.timeout = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
  pid_t grandchild = std::atoi(marlevon::test::read_file(pidfile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST(RunCapture, ProcessGroupOrSessionOfItsOwn) {
  for (bool session : {false, true}) {
    // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session. Inside $(...) the
    // shell's $$ is still the pid of the outer shell, so all three numbers describe the spawned
    // child.
    auto o = sh("echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)");
    o.new_session = session;
    auto r = run_capture(o, {.timeout = 10s});
    ASSERT_TRUE(r);
    pid_t pid = 0, group = 0, sid = 0;
    std::sscanf(r->out.c_str(), "%d %d %d", &pid, &group, &sid);
    EXPECT_EQ(group, pid) << session;
    // Without new_session the child leads its own group but stays in the session it inherited;
    // with it, the session id is the child's pid too.
    EXPECT_EQ(sid == pid, session) << r->out;
  }
}

// A grandchild holding standard output open: after the exit each stream gets the drain time in
// turn; the one that did not end is reported so, with what had come.
TEST(RunCapture, OutputHeldOpenAfterTheExitIsGivenUp) {
  marlevon::test::TempDir dir;
  auto pidfile = dir.path() / "grandchild.pid";
  // The subshell points its error stream at /dev/null but keeps standard output. So the error pipe
  // ends with the main shell, while the sleep holds the output pipe open for 30 s.
  auto r = run_capture(sh("(exec 2>/dev/null; sleep 30) & echo $! > '" + pidfile.string() +
                          "'; echo out; echo err >&2"),
                       {.timeout = 10s, .drain = 100ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  EXPECT_FALSE(r->out_ended);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_TRUE(r->err_ended);
  EXPECT_EQ(r->err, "err\n");
  ::kill(std::atoi(marlevon::test::read_file(pidfile).c_str()), SIGKILL);
}

TEST(RunCapture, StartFailureAndEnvironment) {
  SpawnOptions missing;
  missing.program = "/nonexistent/tool";
  auto r = run_capture(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to start /nonexistent/tool: No such file or directory");

  marlevon::test::TempDir dir;
  ::setenv("MARLEVON_PROCESS_TEST_DROP", "1", 1);
  // ${NAME-unset} prints "unset" only for a variable that does not exist, not for an empty one, so
  // this tells removal from clearing.
  auto o = sh("pwd; echo \"$A|${MARLEVON_PROCESS_TEST_DROP-unset}\"");
  o.cwd = dir.path();
  // The same name twice: the later value wins.
  o.env_set = {{"A", "first"}, {"A", "second"}};
  o.env_remove = {"MARLEVON_PROCESS_TEST_DROP"};
  auto e = run_capture(o, {.timeout = 10s});
  ::unsetenv("MARLEVON_PROCESS_TEST_DROP");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, std::filesystem::canonical(dir.path()).string() + "\nsecond|unset\n");
}

TEST(FindOnPath, SkipsEmptyEntriesFoldersAndNonExecutables) {
  marlevon::test::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin / "tool");  // a folder named like the tool
  auto other = dir.path() / "other";
  std::filesystem::create_directories(other);
  marlevon::test::write_file(other / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(other / "tool", std::filesystem::perms::owner_all);
  // Gives ":<bin>/:<other>/", with an empty first entry and trailing slashes. The folder bin/tool
  // must be passed over, and the result must not contain a double slash.
  std::string path = ":" + bin.string() + "/:" + other.string() + "/";
  EXPECT_EQ(find_on_path("tool", path), (other / "tool").string());
  EXPECT_EQ(find_on_path("absent", path), std::nullopt);
  EXPECT_EQ(find_on_path("./x", ""), "./x");
}

TEST(Child, ReadsLinesAndExitCode) {
  auto r = run_io([]() -> asio::awaitable<std::pair<std::string, std::optional<int>>> {
    auto ex = co_await asio::this_coro::executor;
    auto c = spawn(ex, sh("read x; echo got:$x; echo oops >&2; exit 5"));
    if (!c) co_return std::pair{c.error().message, std::optional<int>{}};
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await asio::async_write(*c->in, asio::buffer(std::string("hello\n")), asio::use_awaitable);
    c->in.reset();
    std::string line;
    co_await asio::async_read_until(*c->out, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    std::string err;
    // Reading to the end finishes with an end-of-file error; as_tuple returns it as a value where
    // use_awaitable alone would throw.
    [[maybe_unused]] auto [ec, n] = co_await asio::async_read(*c->err, asio::dynamic_buffer(err), asio::as_tuple(asio::use_awaitable));
    auto st = co_await c->wait();
    EXPECT_TRUE(c->exited());
    EXPECT_EQ(err, "oops\n");
    co_return std::pair{line, st.code};
  }());
  EXPECT_EQ(r.first, "got:hello\n");
  EXPECT_EQ(r.second, 5);
}

TEST(Child, TerminateEndsGroupAndDropKills) {
  marlevon::test::TempDir dir;
  auto pidfile = dir.path() / "gc.pid";
  // An ignored signal stays ignored in the sleep the shell starts, so TERM ends neither. "ready"
  // is printed after the pid file is written, so reading that line means the file is there.
  auto script = "trap '' TERM; sleep 300 & echo $! > '" + pidfile.string() + "'; echo ready; wait";
  auto result = run_io([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto c = spawn(ex, sh(script));
    EXPECT_TRUE(c);
    std::string line;
    co_await asio::async_read_until(*c->out, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    bool first = co_await c->terminate();   // the shell ignores TERM: SIGKILL after the grace
    bool second = co_await c->terminate();  // already reaped
    co_return std::pair{first, second};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
  pid_t gc = std::atoi(marlevon::test::read_file(pidfile).c_str());
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(gone_within(gc, 10s));

  // Dropping a running child kills it.
  pid_t pid = -1;
  {
    // The context is never run, so the kill and the reaping must both happen in the child's
    // destructor; a zombie would still pass process_alive. The child is declared after the context
    // and so is destroyed before it.
    asio::io_context io;
    auto c = spawn(io.get_executor(), sh("sleep 300"));
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  EXPECT_FALSE(process_alive(pid));
}

TEST(Child, SpawnErrorsAreSystemText) {
  asio::io_context io;
  SpawnOptions o;
  o.program = "/nonexistent/agent";
  auto c = spawn(io.get_executor(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "No such file or directory");
  marlevon::test::TempDir dir;
  o.program = dir.str();  // a folder
  auto d = spawn(io.get_executor(), o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Permission denied");
}
