/*
 * Starts child processes, each the leader of its own process group, and looks after their pipes
 * and their end. Both ways in build on spawn_raw: spawn wraps the result in a Child for coroutines
 * on an executor, while run_capture blocks its caller in a poll loop until the child has ended or
 * its time is up. The group id equals the child's pid, so a signal sent to the negated pid also
 * reaches what the child started and left in its group. A group is handed to
 * keep_group_with_process right after the start and released once it is found empty or has been
 * killed.
 */
#include "core/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/child_groups.hpp"

extern char** environ;

namespace marlevon::core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Used by terminate only; run_capture takes its grace period from its options.
constexpr auto kKillGrace = 2s;

// Setting the caller's variable to -1 makes a second call harmless, which lets the cleanup code
// close descriptors without tracking which are still open.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A result of -1 is not treated as an error: Child::wait and run_capture then poll with waitpid
// every 20 ms instead.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// At most one of the two fields is set, the exit code or the signal that ended the child.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// waitpid that retries on EINTR; returns the pid, 0 (still running, with WNOHANG) or -1.
pid_t wait_pid(pid_t pid, int* st, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, st, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Signal 0 delivers nothing and only tests whether the group can be signalled. A child that has
// exited but is not yet reaped still counts as a member, so release_if_empty is called after the
// reaping.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// A child that exited may leave members of its group running; those stay watched.
void release_if_empty(pid_t pgid) {
  if (!group_alive(pgid)) release_group(pgid);
}

// Holds the parent's pipe ends; -1 marks a stream that was not piped.
struct RawChild {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// A descriptor that is close-on-exec and at least 3, so dup2 onto 0..2 always clears the flag.
int high_cloexec(int fd) {
  if (fd >= 3) return fd;
  // Takes the lowest free number from 3 up. A child end left at, say, 0 could also be overwritten
  // by the dup2 for another stream before its own turn came.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return d;
}

Result<RawChild> spawn_raw(const SpawnOptions& opts, bool pin, bool pout, bool perr) {
  ignore_sigpipe();
  auto envs = child_environment(opts);
  std::string path_value;
  for (auto& e : envs)
    if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);
  // The search uses the PATH the child will get, not the parent's, so a PATH given in the options
  // also decides which program is found.
  auto resolved = find_on_path(opts.program, path_value);
  if (!resolved) return fail(system_error_text(ENOENT));

  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // [stream][0 child end, 1 parent end]
  auto cleanup = [&] {
    for (auto& p : fds) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const bool piped[3] = {pin, pout, perr};
  for (int i = 0; i < 3; ++i) {
    if (piped[i]) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return fail(system_error_text(e));
      }
      // stdin: child reads p[0]; stdout/stderr: child writes p[1].
      fds[i][0] = high_cloexec(i == 0 ? p[0] : p[1]);
      fds[i][1] = i == 0 ? p[1] : p[0];
    } else {
      fds[i][0] = high_cloexec(::open("/dev/null", O_RDWR | O_CLOEXEC));
    }
    if (fds[i][0] < 0) {
      int e = errno;
      cleanup();
      return fail(system_error_text(e));
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The actions run in the child in the order they are added. All child ends are at 3 or above, so
  // no dup2 overwrites a source that a later one needs.
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, fds[i][0], i);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A new session also makes the child a group leader, and group 0 below means a group named after
  // the child's own pid, so the group id equals the pid either way. Ignored and blocked signals
  // survive an exec; resetting both keeps the parent's ignored SIGPIPE from reaching the child.
  posix_spawnattr_setflags(&attr, (opts.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> argv;
  // The child sees the program name as the caller gave it, while the resolved path is what gets
  // executed. The arrays only borrow the strings, which must stay unchanged until posix_spawn
  // returns.
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    cleanup();
    return fail(system_error_text(rc));
  }
  RawChild c;
  c.pid = pid;
  // The parent must drop its copies of the child's ends, or its reads would never see the end of
  // the stream after the child has closed its side.
  for (auto& p : fds) close_fd(p[0]);
  c.in = fds[0][1];
  c.out = fds[1][1];
  c.err = fds[2][1];
  return c;
}

}  // namespace

// Changes the whole process: a write to a pipe nobody reads then fails with EPIPE instead of
// ending the program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* s = ::strerror_r(errnum, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(errnum);
}

// The steps run in a fixed order: inherit, set, remove. A key that is both set and removed is
// therefore absent, and setting a key first drops every inherited entry of that name.
std::vector<std::string> child_environment(const SpawnOptions& opts) {
  std::vector<std::string> envs;
  if (!opts.clear_env)
    for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
  auto key_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (auto& [k, v] : opts.env_set) {
    std::erase_if(envs, [&](const std::string& e) { return key_of(e) == k; });
    envs.push_back(k + "=" + v);
  }
  for (auto& k : opts.env_remove) std::erase_if(envs, [&](const std::string& e) { return key_of(e) == k; });
  return envs;
}

std::optional<std::string> find_on_path(const std::string& program, const std::string& path_value) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is not looked up or checked here; if it cannot be run, posix_spawn reports
  // it.
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  // With "a:b" the entries start at 0 and 2, and the next start, 4, lies past the size and ends
  // the loop. Empty entries are skipped and not read as the current directory.
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (!dir.empty()) {
      std::string cand = dir + (dir.back() == '/' ? "" : "/") + program;
      std::error_code ec;
      // Directories usually pass the X_OK test too, so they are ruled out separately.
      if (::access(cand.c_str(), X_OK) == 0 && !std::filesystem::is_directory(cand, ec)) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<Child> spawn(asio::any_io_executor ex, const SpawnOptions& opts) {
  auto raw = spawn_raw(opts, opts.pipe_stdin, opts.pipe_stdout, opts.pipe_stderr);
  if (!raw) return std::unexpected(raw.error());
  // An agent and whatever it starts must not outlive us.
  keep_group_with_process(raw->pid);
  // From here on the Child owns the process, so destroying it kills and reaps a child that is
  // still running.
  Child c(ex);
  c.pid_ = raw->pid;
  c.pidfd_ = pidfd_open(raw->pid);
  if (raw->in >= 0) c.in.emplace(ex, raw->in);
  if (raw->out >= 0) c.out.emplace(ex, raw->out);
  if (raw->err >= 0) c.err.emplace(ex, raw->err);
  return c;
}

// The source is left with pid -1, so its destructor neither signals nor reaps the process that has
// moved.
Child::Child(Child&& o) noexcept
    : in(std::move(o.in)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      reaped_(o.reaped_),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far is killed and reaped before its fields are overwritten, or nothing
    // would be left to reap it by.
    reap_blocking_after_kill();
    in = std::move(o.in);
    out = std::move(o.out);
    err = std::move(o.err);
    ex_ = std::move(o.ex_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = o.reaped_;
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { reap_blocking_after_kill(); }

// Blocks in waitpid, but only after SIGKILL has been sent to the group. When the child was already
// reaped, it signals nothing and only closes descriptors. The final pid of -1 makes a repeated
// call do nothing.
void Child::reap_blocking_after_kill() {
  in.reset();
  out.reset();
  err.reset();
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    if (wait_pid(pid_, &st, 0) == pid_) status_ = decode_status(st);
    reaped_ = true;
    release_group(pid_);
  }
  close_fd(pidfd_);
  pid_ = -1;
}

bool Child::signal_group(int sig) {
  // Once the child is reaped the system may give its pid to another process, so no signal is sent
  // after that.
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(-pid_, sig) == 0;
}

// Returns the stored status at once if the child was already reaped. A cancelled wait returns an
// empty status and leaves `reaped_` false, so a later wait can still collect the child.
asio::awaitable<ExitStatus> Child::wait() {
  if (pid_ <= 0 || reaped_) co_return status_;
  if (pidfd_ >= 0) {
    // The descriptor is only lent to this object to wait for readability, which a pidfd reports
    // when the process exits. Without release() its destructor would close `pidfd_`.
    Pipe sd(ex_, pidfd_);
    auto [ec] = co_await sd.async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
    sd.release();
    if (ec) co_return ExitStatus{};  // cancelled: not exited yet
    int st = 0;
    if (wait_pid(pid_, &st, 0) == pid_) status_ = decode_status(st);
    reaped_ = true;
    release_if_empty(pid_);
    co_return status_;
  }
  asio::steady_timer t(ex_);
  for (;;) {
    int st = 0;
    pid_t r = wait_pid(pid_, &st, WNOHANG);
    // A failing waitpid also ends the loop, with the status left as it was, since asking again
    // would not bring one.
    if (r == pid_ || r < 0) {
      if (r == pid_) status_ = decode_status(st);
      reaped_ = true;
      release_if_empty(pid_);
      co_return status_;
    }
    t.expires_after(20ms);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ExitStatus{};
  }
}

// Returns false when there was nothing left to stop. It waits for the child, not for the rest of
// the group: if other members outlive the child, the timer stays armed and kills them when the
// grace period ends.
asio::awaitable<bool> Child::terminate() {
  if (pid_ <= 0 || reaped_) co_return false;
  const pid_t pgid = pid_;
  ::kill(-pgid, SIGTERM);
  // Whatever is left of the group after the grace period gets SIGKILL, the child included.
  auto timer = std::make_shared<asio::steady_timer>(ex_, kKillGrace);
  // The handler holds the timer and a copy of the group id but not `this`, so it can still run
  // after the coroutine has finished and the Child is gone.
  timer->async_wait([timer, pgid](boost::system::error_code ec) {
    if (ec) return;
    if (group_alive(pgid)) ::kill(-pgid, SIGKILL);
    release_group(pgid);
  });
  co_await wait();
  if (!reaped_) {
    // The wait was interrupted; make sure the child does not outlive us.
    reap_blocking_after_kill();
  }
  if (!group_alive(pgid)) {
    // Cancelling makes the handler return early, so the group is released here instead.
    timer->cancel();
    release_group(pgid);
  }
  co_return true;
}

// ---------------------------------------------------------------------------------------------

PipeReader::PipeReader(Child::Pipe& pipe, std::chrono::microseconds gather) : pipe_(pipe), gather_(gather) {
  // read_some tries the read before it waits, so the descriptor must report would_block and not
  // hold up the thread.
  boost::system::error_code ignored;
  pipe_.non_blocking(true, ignored);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PipeReader::read_some(asio::mutable_buffer buf) {
  using Ret = std::pair<boost::system::error_code, std::size_t>;
  // The previous read did not fill its buffer, so the pipe had little to give; a short pause lets
  // more gather and saves many small reads.
  if (gather_next_) {
    gather_next_ = false;
    streak_ = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor, gather_);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  } else if (++streak_ > kYieldEvery) {
    // Reads that find data at once never suspend, so a busy pipe could keep the executor to
    // itself; posting lets other work run.
    streak_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    // A read that succeeds at once would not notice a cancellation, nor is the result of the pause
    // above looked at, so the state is checked before each try.
    if (cs.cancelled() != asio::cancellation_type::none) co_return Ret{asio::error::operation_aborted, 0};
    boost::system::error_code ec;
    std::size_t n = pipe_.read_some(buf, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      // Only a successful read that left room in the buffer asks for the pause; a full buffer
      // suggests that more is waiting.
      gather_next_ = gather_.count() > 0 && !ec && n < buf.size();
      co_return Ret{ec, n};
    }
    streak_ = 0;
    auto [wait_ec] = co_await pipe_.async_wait(Child::Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return Ret{wait_ec, 0};
  }
}

// ---------------------------------------------------------------------------------------------

Result<CaptureResult> run_capture(const SpawnOptions& opts, const CaptureOptions& capture) {
  // Input to send forces a pipe for stdin even when the options ask for none; both outputs are
  // always piped.
  auto raw = spawn_raw(opts, opts.pipe_stdin || !capture.input.empty(), true, true);
  if (!raw) return fail("Failed to start " + opts.program + ": " + raw.error().message);
  const pid_t pid = raw->pid;
  // A probe that is still running when we end must not be left behind either.
  keep_group_with_process(pid);
  int pidfd = pidfd_open(pid);
  int in = raw->in, out = raw->out, err = raw->err;
  // One loop serves all the pipes, so no single read or write may block it.
  for (int fd : {in, out, err})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  CaptureResult res;
  std::size_t written = 0;
  // With nothing to send, a piped stdin is closed at once and the child reads end of file.
  if (capture.input.empty()) close_fd(in);
  const auto deadline = std::chrono::steady_clock::now() + capture.timeout;
  // After the exit: waiting for standard output (1), then for standard error (2), each until
  // its end or `drain_until`.
  int drain_phase = 0;
  std::chrono::steady_clock::time_point drain_until;
  bool exited = false;
  int status = 0;
  char buf[65536];

  // Reads until the pipe is empty or ended. Output beyond `max_output` is still read but dropped,
  // so the child does not block on a full pipe: with a limit of 100, 90 bytes held and 30 read, 10
  // are kept.
  auto read_into = [&](int& fd, std::string& sink, bool& ended) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t room = capture.max_output > sink.size() ? capture.max_output - sink.size() : 0;
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_fd(fd);  // end of stream, or an error that ends the reading and keeps what was read
      ended = true;
      return;
    }
  };

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!exited) {
      pid_t r = wait_pid(pid, &status, WNOHANG);
      if (r == pid || r < 0) {
        exited = true;
        // waitpid failed, so the exit status cannot be known; `lost` keeps a made-up one from
        // being reported below.
        if (r < 0) {
          res.lost = true;
          ::kill(-pid, SIGKILL);
        }
        close_fd(in);
        drain_phase = 1;
        drain_until = now + capture.drain;
      }
    }
    // Something the child started may hold the pipe open after the exit, so the wait is bounded.
    // Each stream gets the full `drain` in turn: with 100 ms and both held open, the loop ends
    // about 200 ms after the exit.
    if (drain_phase == 1 && (out < 0 || now >= drain_until)) {
      close_fd(out);  // given up when still open: not ended
      drain_phase = 2;
      drain_until = now + capture.drain;
    }
    if (drain_phase == 2 && (err < 0 || now >= drain_until)) {
      close_fd(err);
      break;
    }
    // The deadline counts only while the child runs; after the exit `drain_until` takes over.
    if (!exited && now >= deadline) {
      res.timed_out = true;
      break;
    }
    pollfd pfds[4];
    int n = 0;
    if (in >= 0) pfds[n++] = {in, POLLOUT, 0};
    if (out >= 0) pfds[n++] = {out, POLLIN, 0};
    if (err >= 0) pfds[n++] = {err, POLLIN, 0};
    // This entry only wakes the poll when the child exits; the waitpid at the top of the next pass
    // does the reaping.
    if (!exited && pidfd >= 0) pfds[n++] = {pidfd, POLLIN, 0};
    auto limit = exited ? drain_until : deadline;
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding 1 avoids
    // that.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
    if (!exited && pidfd < 0) ms = std::min<long long>(ms, 20);
    int pr = ::poll(pfds, n, static_cast<int>(std::max<long long>(0, ms)));
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n && pr > 0; ++i) {
      if (!pfds[i].revents) continue;
      int fd = pfds[i].fd;
      if (fd == in) {
        while (written < capture.input.size()) {
          ssize_t w = ::write(in, capture.input.data() + written, capture.input.size() - written);
          if (w > 0) {
            written += static_cast<std::size_t>(w);
          } else if (w < 0 && errno == EINTR) {
            continue;
          } else {
            // The pipe is full: `written` keeps the place and the next POLLOUT goes on from there.
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            written = capture.input.size();  // EPIPE and the like: the child does not want it
          }
        }
        // Closing the pipe is what tells the child that its input is complete.
        if (written >= capture.input.size()) close_fd(in);
      } else if (fd == out) {
        read_into(out, res.out, res.out_ended);
      } else if (fd == err) {
        read_into(err, res.err, res.err_ended);
      }
    }
  }

  // Reached with the child still running after a timeout or a failed poll. A grace period of zero
  // goes straight to SIGKILL and skips the loop below.
  if (!exited) {
    ::kill(-pid, capture.kill_grace.count() > 0 ? SIGTERM : SIGKILL);
    auto until = std::chrono::steady_clock::now() + capture.kill_grace;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = wait_pid(pid, &status, WNOHANG);
      if (r == pid || r < 0) {
        exited = true;
        break;
      }
      ::usleep(10000);
    }
    // Also catches members of the group that outlived the child or ignored SIGTERM.
    if (group_alive(pid)) ::kill(-pid, SIGKILL);
    // Can block without a limit of its own, because the group has been sent SIGKILL by now.
    if (!exited) wait_pid(pid, &status, 0);
  }
  if (!res.lost) res.status = decode_status(status);
  release_if_empty(pid);
  close_fd(in);
  close_fd(out);
  close_fd(err);
  close_fd(pidfd);
  return res;
}

}  // namespace marlevon::core
