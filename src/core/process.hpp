#pragma once
// Child processes: posix_spawn into a new process group with close-on-exec pipes, asynchronous
// pipes and exit status (pidfd) on asio, and group kills (SIGTERM, then SIGKILL after 2 s), so
// wrappers such as npm launchers cannot leave the real program running.
//
// Also a blocking `run_capture` with a deadline, for the blocking pool (tool probes, git).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.hpp"

namespace marlevon::core {

// What to start and how.
struct SpawnOptions {
  std::string program;             // a path, or a bare name searched on the child's PATH
  std::vector<std::string> args;   // after argv[0] (argv[0] is `program`)
  std::optional<std::filesystem::path> cwd;
  bool clear_env = false;          // start from an empty environment instead of ours
  // Applied in order after the base environment: set (replacing), then removed.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  // Unpiped streams are connected to /dev/null.
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // Lead a session of its own (so also a process group, and no controlling terminal: an
  // interactive shell cannot stop itself on ours) rather than only a process group.
  bool new_session = false;
};

// SIGPIPE is ignored process-wide (a write to a closed pipe is an error, not a crash).
// Spawning calls this; children get the default disposition back.
void ignore_sigpipe();

// strerror text for an errno value, e.g. "No such file or directory".
std::string system_error_text(int errnum);

// The environment a child with `opts` would get (for tests and diagnostics).
std::vector<std::string> child_environment(const SpawnOptions& opts);

// Resolves a bare program name on `path_value` (":"-separated); a name with "/" is returned as is.
std::optional<std::string> find_on_path(const std::string& program, const std::string& path_value);

// Exit status: the code when the child exited, otherwise the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
};

// A running child. Move-only; one coroutine drives it at a time (its pipes may be moved out
// and used by other tasks). Dropping a child that was not waited for kills its group.
class Child {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool exited() const { return reaped_; }

  // Pipes; empty when not requested or moved out. Reset `in` to close standard input.
  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;

  // Waits for the child to exit (and reaps it). Idempotent.
  boost::asio::awaitable<ExitStatus> wait();

  // Sends `sig` to the whole process group. False when the child was already reaped.
  bool signal_group(int sig);

  // Ends the whole group: SIGTERM, then SIGKILL to whatever is left after 2 s; returns once the
  // child itself is reaped (leftover group members are killed in the background).
  // False when the child had already been reaped (nothing to kill).
  boost::asio::awaitable<bool> terminate();

 private:
  friend Result<Child> spawn(boost::asio::any_io_executor ex, const SpawnOptions& opts);
  explicit Child(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void reap_blocking_after_kill();

  boost::asio::any_io_executor ex_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts a child on `ex`. The error text is the system's (e.g. "No such file or directory").
Result<Child> spawn(boost::asio::any_io_executor ex, const SpawnOptions& opts);

// Reads a child's pipe on the coroutine's own executor without a trip through it per read: a
// read takes at once what the pipe holds and waits only when it is empty. After `kYieldEvery`
// reads without a wait it lets the executor's other work run once (a cancel among it), so a
// child that never stops printing cannot starve its strand.
//
// With a `gather` time, a read that emptied the pipe without filling its buffer makes the next
// read wait that long first. A child that prints in many small writes then wakes its reader
// once per gather time rather than once per write (a wake-up costs both sides far more than
// the bytes), and the first output after a quiet spell is still read at once.
class PipeReader {
 public:
  static constexpr int kYieldEvery = 16;
  explicit PipeReader(Child::Pipe& pipe, std::chrono::microseconds gather = {});

  // Bytes read into `buf`; 0 with an error at the end of the stream, on a failed read or when
  // the coroutine was cancelled (operation_aborted).
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buf);

 private:
  Child::Pipe& pipe_;
  std::chrono::microseconds gather_;
  bool gather_next_ = false;
  int streak_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Blocking helper: runs to completion (or deadline) and captures output.

struct CaptureOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string input{};                         // written to standard input, then closed
  std::size_t max_output = 64u * 1024 * 1024;  // per stream; the rest is read and dropped
  // After the deadline: SIGTERM to the group, then SIGKILL after this long (zero: SIGKILL at once).
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // After the exit, how long an output that is still open (held by something the child started)
  // is waited for: standard output first, then standard error, each up to this long.
  std::chrono::milliseconds drain{std::chrono::milliseconds(200)};
};

struct CaptureResult {
  ExitStatus status;
  bool timed_out = false;  // the deadline passed and the group was killed
  bool lost = false;       // asking for the child's end failed: its status is unknown, its group killed
  std::string out;
  std::string err;
  // Whether each stream reached its end; one given up after the drain holds only what came.
  bool out_ended = false;
  bool err_ended = false;
  bool ok() const { return !timed_out && status.code && *status.code == 0; }
};

// Runs `opts` from a plain thread. Output and error are always piped; standard input is a pipe
// unless `pipe_stdin` is false and there is no input (then it is /dev/null).
// Fails only when the program cannot be started: "Failed to start {program}: {system text}".
Result<CaptureResult> run_capture(const SpawnOptions& opts, const CaptureOptions& capture = {});

}  // namespace marlevon::core
