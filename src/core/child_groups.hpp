#pragma once
// Children that end with this process: every process group handed to `keep_group_with_process`
// is ended when the process ends, whichever way it ends.
#include <sys/types.h>

namespace marlevon::core {

// Watches `pgid` until `release_group`. The first call starts a watchdog process that ends the
// watched groups (SIGTERM, SIGKILL after 1 s) when this process dies without doing so itself,
// killed by SIGKILL or crashed.
void keep_group_with_process(pid_t pgid);
void release_group(pid_t pgid);

// SIGTERM to every watched group, then SIGKILL to those with a process still running after
// at most 2 s. Blocks until then.
void end_child_groups();

// True once `end_child_groups` has begun: the process is ending, and agents that exit from then on
// were ended by it. Their runs are left unfinished for the next start to mark as interrupted.
bool ending_child_groups();

// For programs (not libraries): `end_child_groups` at exit() and on SIGTERM, SIGINT and SIGHUP,
// after which the process ends of that signal as before. Call early in main.
void end_child_groups_with_process();

}  // namespace marlevon::core
