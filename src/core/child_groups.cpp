// Process groups of started children that must not outlive this process.
//
// In-process, a set of the groups; ending them is a plain loop of kills. For the ways out that run
// none of our code (SIGKILL, a crash), a small watchdog process holds the read end of a pipe whose
// write end only this process has: the kernel closes that end when we die, however we die, and the
// watchdog then ends the groups it was told about. (PR_SET_PDEATHSIG would reach only the direct
// child, not what it started, and fires when the spawning thread ends rather than the process.)
//
// A group is not all of an agent: a tool shell or a dev server it starts may move to a group or a
// session of its own, and a child that ignores SIGTERM outlives its parent. So before each
// ending, the processes that descend from a watched group are found by their parents in /proc,
// held by pidfd (a pid that comes free cannot be hit later), and ended with the groups.
#include "core/child_groups.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace marlevon::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 2s;                 // SIGTERM, then SIGKILL, when we end them ourselves
constexpr long kWatchdogGraceMs = 1000;     // the same after we died: they must go soon
constexpr std::size_t kWatchdogSlots = 4096;

// One message to the watchdog; a pipe write of this size is atomic.
struct Record {
  std::int32_t add;  // 1: watch the group, 0: forget it
  std::int32_t pgid;
};

struct Registry {
  std::mutex mutex;
  std::set<pid_t> groups;
  int watchdog = -1;  // write end of its pipe
  bool watchdog_tried = false;
};

// Never destroyed: exit handlers and the signal thread use it while the process ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- descendants that left their group ------------------------------------------------------
// Static tables and plain system calls only: the watchdog uses these too.

struct ProcEntry {
  pid_t pid;
  pid_t parent;
  pid_t group;
};

constexpr std::size_t kMaxProcs = 32768;
constexpr std::size_t kMaxStray = 1024;

struct Stray {
  pid_t pid;
  int pidfd;  // -1 when it could not be had: signalled by pid then
};

struct Strays {
  Stray items[kMaxStray];
  std::size_t n = 0;
};

// "<pid> (<name>) <state> <parent> <group> ..." of one process; false when it has ended.
bool read_stat(const char* pid_text, ProcEntry& e) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* c = pid_text; *c && at < 40; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
  path[at] = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char* close = nullptr;
  for (char* c = buf; *c; ++c)
    if (*c == ')') close = c;
  if (!close || close[1] != ' ') return false;
  char state = close[2];
  if (state == 'Z' || state == 'X' || state == 0) return false;
  auto number = [](char*& c) {
    long v = 0;
    while (*c == ' ') ++c;
    while (*c >= '0' && *c <= '9') v = v * 10 + (*c++ - '0');
    return static_cast<pid_t>(v);
  };
  char* c = close + 3;
  e.parent = number(c);
  e.group = number(c);
  return true;
}

// Every running process, sorted by pid.
std::size_t scan_processes(ProcEntry* table, std::size_t max) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t n = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      const char* rec = buf + off;
      unsigned short len;
      std::memcpy(&len, rec + 16, sizeof len);
      const char* name = rec + 19;
      off += len;
      if (name[0] < '0' || name[0] > '9' || n >= max) continue;
      ProcEntry e{};
      long pid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      e.pid = static_cast<pid_t>(pid);
      if (read_stat(name, e)) table[n++] = e;
    }
  }
  ::close(dir);
  std::sort(table, table + n, [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; });
  return n;
}

bool has_ended(const Stray& s) {
  if (s.pidfd < 0) return ::kill(s.pid, 0) != 0;
  pollfd p{s.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void signal_stray(const Stray& s, int sig) {
  if (s.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, s.pidfd, sig, nullptr, 0);
  } else {
    ::kill(s.pid, sig);
  }
}

// Adds to `strays` every process outside `groups` that descends from a process in one of them
// or from a stray found before.
void find_strays(const pid_t* groups, std::size_t count, Strays& strays) {
  static ProcEntry table[kMaxProcs];
  static bool mark[kMaxProcs];
  std::size_t n = scan_processes(table, kMaxProcs);
  auto in_groups = [&](pid_t g) {
    if (g <= 1) return false;  // free slots; kernel threads have group 0
    for (std::size_t i = 0; i < count; ++i)
      if (groups[i] == g) return true;
    return false;
  };
  auto known = [&](pid_t pid) {
    for (std::size_t i = 0; i < strays.n; ++i)
      if (strays.items[i].pid == pid && !has_ended(strays.items[i])) return true;
    return false;
  };
  for (std::size_t i = 0; i < n; ++i) mark[i] = in_groups(table[i].group) || known(table[i].pid);
  auto index_of = [&](pid_t pid) -> std::size_t {
    auto it = std::lower_bound(table, table + n, pid, [](const ProcEntry& e, pid_t p) { return e.pid < p; });
    return it != table + n && it->pid == pid ? static_cast<std::size_t>(it - table) : n;
  };
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (mark[i]) continue;
      std::size_t parent = index_of(table[i].parent);
      if (parent < n && mark[parent]) mark[i] = more = true;
    }
  }
  for (std::size_t i = 0; i < n && strays.n < kMaxStray; ++i) {
    if (!mark[i] || in_groups(table[i].group) || known(table[i].pid)) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, table[i].pid, 0));
    strays.items[strays.n++] = Stray{table[i].pid, fd};
  }
}

void release_strays(Strays& strays) {
  for (std::size_t i = 0; i < strays.n; ++i)
    if (strays.items[i].pidfd >= 0) ::close(strays.items[i].pidfd);
  strays.n = 0;
}

// Only async-signal-safe calls from here on: the process was forked from a threaded one.
[[noreturn]] void watchdog_main(int fd) {
  ::setsid();  // no terminal or group signal meant for the application reaches it
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "marlevon-watch", 0, 0, 0);
  int null = ::open("/dev/null", O_RDWR);
  for (int std_fd = 0; std_fd < 3; ++std_fd) ::dup2(null, std_fd);
  // Nothing else of the application stays open here (its sockets, the pipes of its children).
  auto close_from_to = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) != 0) {
      for (unsigned i = lo; i <= hi && i < 65536; ++i) ::close(static_cast<int>(i));
    }
  };
  close_from_to(3, static_cast<unsigned>(fd) - 1);
  close_from_to(static_cast<unsigned>(fd) + 1, ~0u);

  static pid_t groups[kWatchdogSlots];
  Record rec{};
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&rec) + have, sizeof rec - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every write end is closed: the application has ended
    have += static_cast<std::size_t>(n);
    if (have < sizeof rec) continue;
    have = 0;
    if (rec.pgid <= 1) continue;
    std::size_t free_slot = kWatchdogSlots;
    for (std::size_t i = 0; i < kWatchdogSlots; ++i) {
      if (groups[i] == rec.pgid) {
        if (!rec.add) groups[i] = 0;
        free_slot = kWatchdogSlots + 1;  // already known
        break;
      }
      if (groups[i] == 0 && free_slot == kWatchdogSlots) free_slot = i;
    }
    if (rec.add && free_slot < kWatchdogSlots) groups[free_slot] = rec.pgid;
  }
  static Strays strays;
  find_strays(groups, kWatchdogSlots, strays);
  bool any = strays.n > 0;
  for (pid_t g : groups) {
    if (g > 1 && ::kill(-g, SIGTERM) == 0) any = true;
  }
  for (std::size_t i = 0; i < strays.n; ++i) signal_stray(strays.items[i], SIGTERM);
  if (any) sleep_ms(kWatchdogGraceMs);
  // What the survivors started meanwhile goes too.
  find_strays(groups, kWatchdogSlots, strays);
  for (pid_t g : groups) {
    if (g > 1) ::kill(-g, SIGKILL);
  }
  for (std::size_t i = 0; i < strays.n; ++i) signal_stray(strays.items[i], SIGKILL);
  ::_exit(0);
}

// Started once, on the first group. The watchdog is a grandchild, so it is nobody's zombie here.
void start_watchdog(Registry& r) {
  r.watchdog_tried = true;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) watchdog_main(p[0]);
    ::_exit(0);
  }
  ::close(p[0]);
  if (middle < 0) {
    ::close(p[1]);
    return;
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  r.watchdog = p[1];
}

void tell_watchdog(Registry& r, bool add, pid_t pgid) {
  if (r.watchdog < 0) return;
  Record rec{add ? 1 : 0, static_cast<std::int32_t>(pgid)};
  ssize_t n;
  do {
    n = ::write(r.watchdog, &rec, sizeof rec);
  } while (n < 0 && errno == EINTR);
}

// Whether any process of the group is still running (one that has exited but was not yet
// reaped by its parent counts as ended).
bool group_running(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool running = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

// The signal handler only passes the signal on; this pipe's reader does the work.
int signal_pipe[2] = {-1, -1};

void on_end_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void end_on_signals_thread() {
  for (;;) {
    unsigned char sig = 0;
    ssize_t n = ::read(signal_pipe[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    end_child_groups();
    // Then end as the signal would have ended us.
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
}

}  // namespace

void keep_group_with_process(pid_t pgid) {
  if (pgid <= 1) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.watchdog_tried) start_watchdog(r);
  // Groups left behind by children that exited on their own and have emptied since.
  for (auto it = r.groups.begin(); it != r.groups.end();) {
    if (::kill(-*it, 0) != 0) {
      tell_watchdog(r, false, *it);
      it = r.groups.erase(it);
    } else {
      ++it;
    }
  }
  r.groups.insert(pgid);
  tell_watchdog(r, true, pgid);
}

void release_group(pid_t pgid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.groups.erase(pgid)) tell_watchdog(r, false, pgid);
}

namespace {
std::atomic<bool> g_ending{false};
}  // namespace

bool ending_child_groups() { return g_ending.load(); }

void end_child_groups() {
  g_ending.store(true);
  Registry& r = registry();
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(r.mutex);
    groups.assign(r.groups.begin(), r.groups.end());
  }
  if (groups.empty()) return;
  // At exit and from the signal thread at once: one ending at a time (the tables are static).
  static std::mutex ending;
  std::lock_guard hold(ending);
  static Strays strays;
  find_strays(groups.data(), groups.size(), strays);
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  for (std::size_t i = 0; i < strays.n; ++i) signal_stray(strays.items[i], SIGTERM);
  const std::vector<pid_t> all = groups;
  auto strays_left = [] {
    for (std::size_t i = 0; i < strays.n; ++i)
      if (!has_ended(strays.items[i])) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    std::erase_if(groups, [](pid_t g) { return !group_running(g); });
    if ((groups.empty() && !strays_left()) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  find_strays(all.data(), all.size(), strays);
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  for (std::size_t i = 0; i < strays.n; ++i) signal_stray(strays.items[i], SIGKILL);
  release_strays(strays);
}

void end_child_groups_with_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(&end_child_groups);
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    std::thread(&end_on_signals_thread).detach();
    struct sigaction sa {};
    sa.sa_handler = &on_end_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace marlevon::core
