/*
 * Tests the helpers that find programs and run them with a time limit, mostly by running small
 * shell scripts written to temporary folders. The pieces build on each other: a login shell's PATH
 * feeds the search folders, these feed the program lookup, and a found program is run to read its
 * version. Fake shells log their arguments, so a test can check how a shell was called as well as
 * what it answered. Some tests change SHELL or PATH for the whole process, so they must not
 * overlap with other tests in it.
 */
#include "lib/tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlevon::lib::ChildCommand;
using marlevon::lib::Platform;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::TempHome;
using marlevon::test::write_file;
namespace lib = marlevon::lib;

namespace {

// With `exec` false the file is the same but lacks execute bits, for cases where lookup must skip
// it or starting it must fail.
std::string script(const fs::path& dir, const std::string& name, const std::string& body, bool exec = true) {
  fs::path p = dir / name;
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), exec ? 0755 : 0644);
  return p.string();
}

// A process that has ended (a zombie left for an init that does not reap counts as ended).
bool process_gone(pid_t pid) {
  // A killed process does not vanish at once, so this polls for about two seconds (100 rounds of
  // 20 ms) before giving up.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 delivers nothing; it only asks whether the pid can be signalled.
    if (::kill(pid, 0) != 0) return true;
    // The stat line starts with pid, name in parentheses and state. Reading by words puts the
    // state third as long as the name holds no blank, as with the scripts here.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    stat >> pid_s >> comm >> state;
    // A failed read means the process went away after the `kill` check.
    if (!stat || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t read_pid(const fs::path& p) {
  // The file is written by another process, so it may take a moment to appear; the wait is limited
  // to about two seconds.
  for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(20ms);
  return static_cast<pid_t>(std::stol(read_file(p)));
}

}  // namespace

// ---- login shell PATH --------------------------------------------------------------------------

// A fake shell that logs its flags and script, then runs the script with a PATH of its own.
std::string fake_shell(const fs::path& dir, const std::string& name, const std::string& path_value) {
  // The first argument goes to NAME.log and the second to NAME.script, appended so that repeated
  // calls show as extra lines. The real /bin/sh then runs the script it was given, so the answer
  // comes from the caller's own script. `path_value` is placed in single quotes and must not
  // contain one.
  return script(dir, name,
                "printf '%s\\n' \"$1\" >> '" + (dir / (name + ".log")).string() + "'\n"
                "printf '%s\\n' \"$2\" >> '" + (dir / (name + ".script")).string() + "'\n"
                "PATH='" + path_value + "'; export PATH\nexec /bin/sh -c \"$2\"\n");
}

TEST(LoginShellPath, OnlyTheFallbackWhenShellIsUnusable) {
  TempDir dir;
  Platform platform;
  platform.fallback_shell = fake_shell(dir.path(), "zsh", "/from/fallback:/usr/bin");
  struct Case {
    const char* what;
    std::optional<std::string> shell;
  };
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", std::string()},
                        Case{"missing", (dir.path() / "nope").string()}}) {
    // Starting without a log makes the check below prove a single call in each case.
    fs::remove(dir.path() / "zsh.log");
    EXPECT_EQ(lib::login_shell_path_for(c.shell, platform), "/from/fallback:/usr/bin") << c.what;
    // The fallback is asked as a login shell but not an interactive one: -lc, where the user's own
    // shell gets -ilc.
    EXPECT_EQ(read_file(dir.path() / "zsh.log"), "-lc\n") << c.what;
  }
}

// With SHELL unset, the shell recorded in the user database is asked. The child sees a user
// database of its own (a private mount namespace with another passwd file bound over the real one),
// whose entry for this user names a login shell that puts a folder holding an agent on PATH.
TEST(LoginShellPath, WithoutShellTheUserDatabaseShellFindsTheAgent) {
  TempDir dir;
  // This folder is on no default search path, so the agent can only be found through the fake
  // login shell's PATH.
  fs::path agents = dir.path() / "version-manager" / "bin";
  fs::create_directories(agents);
  script(agents, "claude", "echo 1.0.0\n");
  std::string login = fake_shell(dir.path(), "loginsh", agents.string() + ":/usr/bin:/bin");
  // This user's entry (third field the uid) gets the fake shell as its last field.
  std::string passwd;
  std::istringstream in(read_file("/etc/passwd"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
    // Cuts after the line's last colon and appends the new shell:
    // `ann:x:1000:1000::/home/ann:/bin/bash` keeps everything up to `/home/ann:`. The cut works on
    // the line because `getline` yields no field for an empty last one. The size check skips lines
    // too short to have a uid.
    if (fields.size() >= 3 && fields[2] == std::to_string(::getuid())) line = line.substr(0, line.rfind(':') + 1) + login;
    passwd += line + "\n";
  }
  write_file(dir.path() / "passwd", passwd);

  auto answer = marlevon::test::answer_of_child([&] {
    // The order matters: first a separate mount namespace, then all mounts made private, then the
    // bind. Without the middle step the bind could spread to the parent namespace and replace the
    // machine's real passwd file there. Any step that fails, for example for lack of privileges,
    // ends in "skip".
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir.path() / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip");
    ::unsetenv("SHELL");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // Runs the whole chain in the child: login PATH, search folders, lookup. The child's own PATH
    // lacks the agent's folder.
    return lib::locate_bin("claude", lib::search_dirs(lib::login_shell_path())).value_or("not found");
  });
  ASSERT_TRUE(answer) << "the child did not end well";
  // The child reports the skip as text because a GTEST_SKIP inside it would not reach this
  // process.
  if (*answer == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*answer, (agents / "claude").string());
  // The interactive flags show that the database shell is treated as the user's own, not as the
  // fallback.
  EXPECT_EQ(read_file(dir.path() / "loginsh.log"), "-ilc\n");
}

TEST(LoginShellPath, UserShellFirstWithInteractiveFlags) {
  TempDir dir;
  Platform platform;
  platform.fallback_shell = fake_shell(dir.path(), "zsh", "/fallback");
  // The blank and the empty entry must come back unchanged; empty entries are dropped only when
  // the search folders are built.
  std::string shell = fake_shell(dir.path(), "bash", "/a b/bin::/usr/bin");
  EXPECT_EQ(lib::login_shell_path_for(shell, platform), "/a b/bin::/usr/bin");
  EXPECT_EQ(read_file(dir.path() / "bash.log"), "-ilc\n");
  // The markers let the value be cut out of whatever else the shell's startup files print.
  EXPECT_EQ(read_file(dir.path() / "bash.script"),
            "printf '__MARLEVON_PATH__%s__MARLEVON_PATH__' \"$PATH\"\n");
  // No log means the fallback was not even started once the user's shell had answered.
  EXPECT_FALSE(fs::exists(dir.path() / "zsh.log"));
}

TEST(LoginShellPath, FishGetsItsOwnScriptThenFallsBack) {
  TempDir dir;
  Platform platform;
  platform.fallback_shell = fake_shell(dir.path(), "zsh", "/fallback");
  // A "fish" that cannot run the script and prints nothing.
  std::string fish = script(dir.path(), "fish", "printf '%s\\n' \"$2\" > '" + (dir.path() / "fish.script").string() + "'\n");
  // Output without markers counts as no answer, so the fallback is asked next.
  EXPECT_EQ(lib::login_shell_path_for(fish, platform), "/fallback");
  // PATH is a list in fish, so it has to be joined with colons. The shell's file name is what
  // selects this script.
  EXPECT_EQ(read_file(dir.path() / "fish.script"),
            "printf '__MARLEVON_PATH__%s__MARLEVON_PATH__' (string join : $PATH)\n");
  // The fallback gets the POSIX script even though fish was tried first.
  EXPECT_EQ(read_file(dir.path() / "zsh.script"),
            "printf '__MARLEVON_PATH__%s__MARLEVON_PATH__' \"$PATH\"\n");
}

TEST(LoginShellPath, CutsBetweenTheFirstTwoMarkers) {
  TempDir dir;
  Platform platform;
  platform.fallback_shell = fake_shell(dir.path(), "zsh", "/fallback");
  struct Case {
    const char* what;
    const char* output;  // printed by the user's shell
    std::optional<std::string> expected;
  };
  // Text between the first two markers is kept as it is, blanks included, and a third marker is
  // ignored. An empty value between two markers is a valid answer and does not lead to the
  // fallback.
  for (const Case& c : {
           Case{"greeting and trailing text", "Welcome!\\n__MARLEVON_PATH__ /x: /y __MARLEVON_PATH__tail__MARLEVON_PATH__z",
                std::string(" /x: /y ")},
           Case{"one marker only", "__MARLEVON_PATH__/x", std::string("/fallback")},
           Case{"no marker", "/x", std::string("/fallback")},
           Case{"empty value", "__MARLEVON_PATH____MARLEVON_PATH__", std::string()},
       }) {
    // The output is used as a printf format, so its `\n` becomes a line break in the shell; a
    // percent sign would be read as a conversion.
    std::string shell = script(dir.path(), "myshell", std::string("printf '") + c.output + "'\n");
    EXPECT_EQ(lib::login_shell_path_for(shell, platform), c.expected) << c.what;
  }
}

TEST(LoginShellPath, ExitStatusAndStderrAreNotLookedAt) {
  TempDir dir;
  Platform platform;
  // This fallback does not exist, so "/p" can only come from the user's shell.
  platform.fallback_shell = (dir.path() / "none").string();
  std::string shell = script(dir.path(), "sh1", "echo noise >&2\nprintf '__MARLEVON_PATH__/p__MARLEVON_PATH__'\nexit 3\n");
  EXPECT_EQ(lib::login_shell_path_for(shell, platform), "/p");
}

TEST(LoginShellPath, HangingShellGivesNoneAtTheDeadline) {
  TempDir dir;
  Platform platform;
  platform.fallback_shell = (dir.path() / "none").string();
  // The sleep comes before the markers, so nothing usable has been printed when the deadline
  // strikes.
  std::string shell = script(dir.path(), "slow", "sleep 10\nprintf '__MARLEVON_PATH__/p__MARLEVON_PATH__'\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lib::login_shell_path_for(shell, platform), std::nullopt);
  // The shell sleeps 10 seconds, so finishing in under 9 shows that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);  // did not wait for the shell
}

TEST(LoginShellPath, ReadsShellFromTheEnvironment) {
  TempDir dir;
  Platform platform;
  platform.fallback_shell = (dir.path() / "none").string();
  std::string shell = fake_shell(dir.path(), "envshell", "/env/path");
  setenv("SHELL", shell.c_str(), 1);
  EXPECT_EQ(lib::login_shell_path(platform), "/env/path");
  // Asks again without SHELL; the answer depends on the machine and is dropped.
  unsetenv("SHELL");
  (void)lib::login_shell_path(platform);  // the user database's shell now, not the old value
  // A single line shows that the second call did not reuse the old SHELL value, which would have
  // logged another.
  EXPECT_EQ(read_file(dir.path() / "envshell.log"), "-ilc\n");
}

// ---- search folders ----------------------------------------------------------------------------

TEST(SearchDirs, OrderAndDuplicates) {
  // Login PATH comes first, then the process PATH, fixed folders and folders under home. The empty
  // entry is dropped, and `/usr/bin/` equals `/usr/bin` once its slash is ignored. The process
  // PATH therefore adds only `/bin`, and the fixed `/usr/bin` and `/bin` are not repeated later.
  auto dirs = lib::search_dirs_from(std::string("/usr/bin::/usr/bin/:/opt/tools"), std::string("/usr/bin:/bin"),
                                    fs::path("/Users/ann"));
  std::vector<std::string> expected = {"/usr/bin",
                                       "/opt/tools",
                                       "/bin",
                                       "/opt/homebrew/bin",
                                       "/usr/local/bin",
                                       "/Users/ann/.local/bin",
                                       "/Users/ann/.npm-global/bin",
                                       "/Users/ann/.bun/bin",
                                       "/Users/ann/.volta/bin",
                                       "/Users/ann/.opencode/bin",
                                       "/Users/ann/.claude/local"};
  EXPECT_EQ(dirs, expected);
}

TEST(SearchDirs, WithoutLoginPathOrHome) {
  auto dirs = lib::search_dirs_from(std::nullopt, std::nullopt, std::nullopt);
  // With nothing ahead of them, `/usr/bin` and `/bin` take their own places at the end of the
  // fixed folders.
  EXPECT_EQ(dirs, (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}));
}

TEST(SearchDirs, UsesProcessPathAndHome) {
  TempHome home;
  // Copied into a string because the pointer from `getenv` may not survive the `setenv` below.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/app/one:/app/two", 1);
  auto dirs = lib::search_dirs(std::string("/login"));
  // Restored before the first ASSERT, which would leave the test early and keep the fake PATH in
  // place.
  setenv("PATH", old.c_str(), 1);
  // Guards the indexing below against a short list.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "/login");
  EXPECT_EQ(dirs[1], "/app/one");
  EXPECT_EQ(dirs[2], "/app/two");
  EXPECT_EQ(dirs.back(), (home.path() / ".claude/local").string());
}

// ---- locate_bin --------------------------------------------------------------------------------

TEST(LocateBin, Table) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b/sub");
  fs::create_directories(dir.path() / "c/tool");  // a folder named like the program
  std::string plain = script(dir.path() / "a", "tool", "", false);
  std::string exec = script(dir.path() / "b", "tool", "");
  script(dir.path() / "b/sub", "inner", "");
  fs::create_symlink(exec, dir.path() / "a/linked");
  // The order makes "tool" meet a folder in c, then a plain file in a, and only then the
  // executable in b. The slash after a must not be doubled in the result.
  std::vector<std::string> dirs = {(dir.path() / "c").string(), (dir.path() / "a").string() + "/",
                                   (dir.path() / "b").string()};
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> expected;
  };
  // Names that are not absolute need an executable regular file, and a link is returned by its own
  // path, not its target's. An absolute path skips the folders and needs only to be a regular
  // file, execute bits or not.
  for (const Case& c : {
           Case{"non-executable first, executable later", "tool", exec},
           Case{"link to an executable", "linked", (dir.path() / "a").string() + "/linked"},
           Case{"name with a folder", "sub/inner", (dir.path() / "b/sub/inner").string()},
           Case{"absent", "missing", std::nullopt},
           Case{"absolute regular file without execute bits", plain, plain},
           Case{"absolute folder", (dir.path() / "c/tool").string(), std::nullopt},
           Case{"absolute missing", (dir.path() / "zz").string(), std::nullopt},
       }) {
    EXPECT_EQ(lib::locate_bin(c.name, dirs), c.expected) << c.what;
  }
}

// ---- timed runs --------------------------------------------------------------------------------

TEST(RunWithTimeout, CapturesOutputsAndStatus) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string body;
    std::string out, err;
    bool success;
  };
  // A failing exit status or a signal still gives a result with the output so far. The bytes \377
  // and the unfinished \303 each become U+FFFD; that literal is split because `\xBD` would
  // otherwise take the b as a hex digit. The 300000 bytes exceed Linux's default pipe capacity of
  // 64 KiB, so output must be read while the child runs or the child would block until the
  // deadline.
  for (const Case& c : {
           Case{"both streams", "echo out; echo err >&2", "out\n", "err\n", true},
           Case{"exit status 1", "echo x; exit 1", "x\n", "", false},
           Case{"killed by a signal", "echo x; kill -9 $$", "x\n", "", false},
           Case{"stdin is empty", "cat; echo done", "done\n", "", true},
           Case{"invalid UTF-8 replaced", "printf 'a\\377b\\303'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", true},
           Case{"large output", "head -c 300000 /dev/zero | tr '\\0' x", std::string(300000, 'x'), "", true},
       }) {
    auto got = lib::run_with_timeout(ChildCommand{script(dir.path(), "p", c.body), {}, {}}, 5s);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->stdout_text, c.out) << c.what;
    EXPECT_EQ(got->stderr_text, c.err) << c.what;
    EXPECT_EQ(got->success, c.success) << c.what;
  }
}

TEST(RunWithTimeout, ArgumentsAndEnvironment) {
  TempDir dir;
  // Set in this process, so the child would inherit "kept" if its command did not override it.
  setenv("MARLEVON_TEST_KEEP", "kept", 1);
  auto got = lib::run_with_timeout(
      ChildCommand{script(dir.path(), "p", "printf '%s|%s|%s|%s' \"$1\" \"$2\" \"$MY_VAR\" \"$MARLEVON_TEST_KEEP\""),
                   {"one two", "--x"},
                   {{"MY_VAR", "set"}, {"MARLEVON_TEST_KEEP", "over"}}},
      5s);
  ASSERT_TRUE(got);
  // "one two" stays one argument, as no shell splits it. Variables of the command are added to the
  // inherited ones and win over those of the same name.
  EXPECT_EQ(got->stdout_text, "one two|--x|set|over");
}

TEST(RunWithTimeout, ChildLeadsASessionOfItsOwn) {
  TempDir dir;
  // pid, process group and session of the child: all equal, so a group kill reaches everything
  // it starts and no terminal of ours can stop it.
  auto got = lib::run_with_timeout(
      ChildCommand{script(dir.path(), "p", "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"), {}, {}}, 5s);
  ASSERT_TRUE(got);
  std::istringstream in(got->stdout_text);
  std::string pid, group, session;
  in >> pid >> group >> session;
  // Without this, three empty strings would pass the comparisons below.
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
}

TEST(RunWithTimeout, CannotStart) {
  TempDir dir;
  // A missing file, a folder and a script without execute bits all give the same empty result as a
  // run that times out.
  EXPECT_FALSE(lib::run_with_timeout(ChildCommand{(dir.path() / "missing").string(), {}, {}}, 5s));
  EXPECT_FALSE(lib::run_with_timeout(ChildCommand{dir.str(), {}, {}}, 5s));
  EXPECT_FALSE(lib::run_with_timeout(ChildCommand{script(dir.path(), "plain", "echo hi", false), {}, {}}, 5s));
}

TEST(RunWithTimeout, SleeperAndItsChildAreKilledAtTheDeadline) {
  TempDir dir;
  // Used as a name prefix: the script writes its own pid here and its background child's pid to
  // the same name plus `.child`.
  fs::path pids = dir.path() / "pids";
  std::string p = script(dir.path(), "sleeper",
                         "sleep 10 &\necho $! > '" + pids.string() + ".child'\necho $$ > '" + pids.string() +
                             "'\necho started\nsleep 10\n");
  auto start = std::chrono::steady_clock::now();
  auto got = lib::run_with_timeout(ChildCommand{p, {}, {}}, 1s);
  EXPECT_FALSE(got);
  // Both sleeps last 10 seconds, so a run under 8 did not wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(process_gone(read_pid(pids)));
  // Killing only the script would leave this background sleep running; the whole process group has
  // to go.
  EXPECT_TRUE(process_gone(read_pid(fs::path(pids.string() + ".child"))));
}

TEST(RunWithTimeout, PipeHeldByAGrandchildStillReturns) {
  TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  // The grandchild keeps stdout open, not stderr.
  std::string p = script(dir.path(), "leaver",
                         "(exec 2>/dev/null; sleep 30) &\necho $! > '" + pid_file.string() +
                             "'\necho out\necho err >&2\nexit 0\n");
  auto start = std::chrono::steady_clock::now();
  auto got = lib::run_with_timeout(ChildCommand{p, {}, {}}, 5s);
  // A pipe reports its end only when every writer has closed it, so reading to the end would take
  // the grandchild's full 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(got);
  // Success follows the script's own exit status, not the state of its pipes.
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->stdout_text, "");  // still open when the output wait ended
  // The streams are judged separately: stderr reached its end and is kept, though stdout was given
  // up.
  EXPECT_EQ(got->stderr_text, "err\n");
  ::kill(read_pid(pid_file), SIGKILL);
}

// ---- versions ----------------------------------------------------------------------------------

TEST(BinVersion, Table) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> expected;
  };
  // The version is the first line that is not blank, trimmed. stderr counts only when stdout has
  // nothing, and a failed run gives no version whatever it printed.
  for (const Case& c : {
           Case{"stdout", "echo; echo '  tool 1.2.3  '; echo more", std::string("tool 1.2.3")},
           Case{"stderr only", "echo 'v2.0.1' >&2", std::string("v2.0.1")},
           Case{"stdout wins over stderr", "echo a; echo b >&2", std::string("a")},
           Case{"exit 1 with a version", "echo 1.0.0; exit 1", std::nullopt},
           Case{"nothing printed", "exit 0", std::nullopt},
           Case{"gets --version", "echo \"$1\"", std::string("--version")},
       }) {
    EXPECT_EQ(lib::bin_version(script(dir.path(), "tool", c.body), {}), c.expected) << c.what;
  }
}

TEST(BinVersion, ChildPathIsTheSearchFolders) {
  TempDir dir;
  std::string p = script(dir.path(), "tool", "echo \"$PATH\"");
  // The folders are joined with colons as given, so the slash after /y stays.
  EXPECT_EQ(lib::bin_version(p, {"/x", "/y/"}), "/x:/y/");
  // A folder holding ":" cannot be joined: the application's PATH is inherited.
  std::string own = std::getenv("PATH");
  // The version line is cut at 120 characters, so the expected PATH is cut too.
  EXPECT_EQ(lib::bin_version(p, {"/x", "/a:b"}), own.substr(0, 120));
}

TEST(BinVersion, SleeperGivesNone) {
  TempDir dir;
  Platform platform;
  platform.probe_timeout = 1s;
  // These folders become the child's PATH and let it find `sleep`. Without them the script would
  // go straight on to print 1.0 and the timeout would not be tested.
  EXPECT_EQ(lib::bin_version(script(dir.path(), "tool", "sleep 10; echo 1.0"), {"/usr/bin", "/bin"}, platform), std::nullopt);
}

TEST(FirstLine, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The cut at 120 falls inside the a's, so no b may appear.
  std::string long_line = std::string(150, 'a') + std::string(50, 'b');
  std::string accents;
  // 130 characters of two bytes each: 120 characters are 240 bytes, while a cut at 120 bytes would
  // keep only 60 of them.
  for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";  // é
  for (const Case& c : {
           Case{"\n   \n  word  \nnext", std::string("word")},
           Case{"\r\n\t\r\nline\r\n", std::string("line")},
           Case{"\xE2\x80\x83 wide\xC2\xA0\n", std::string("wide")},  // Unicode blanks trimmed
           Case{long_line, std::string(120, 'a')},
           Case{accents, accents.substr(0, 240)},  // 120 characters, not bytes
           Case{"", std::nullopt},
           Case{" \n\t\n \r\n", std::nullopt},
       }) {
    EXPECT_EQ(lib::first_line(c.text), c.expected) << c.text;
  }
}

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The text is split at blanks, commas and parentheses, and lowercase v's at the start of a piece
  // are dropped. The piece must then begin with digits, a dot and another digit, and is kept to
  // its end, suffix included. So in "x1.2 then 4.5" the first piece fails on its x and 4.5 is
  // taken, while "12." fails because no digit follows the dot.
  for (const Case& c : {
           Case{"1.0.33 (Claude Code)", std::string("1.0.33")},
           Case{"codex-cli 0.46.0", std::string("0.46.0")},
           Case{"tool v1.2.3", std::string("1.2.3")},
           Case{"tool vv0.9", std::string("0.9")},
           Case{"tool V1.2.3", std::nullopt},
           Case{"built,2.5.1", std::string("2.5.1")},
           Case{"gemini (3.1.0)", std::string("3.1.0")},
           Case{"version 12", std::nullopt},
           Case{"version 12.", std::nullopt},
           Case{"version 1.x", std::nullopt},
           Case{"x1.2 then 4.5", std::string("4.5")},
           Case{"1.2.3-beta.4", std::string("1.2.3-beta.4")},
           Case{"0.1a", std::string("0.1a")},
           Case{"tool\xC2\xA0" "2.0.1", std::string("2.0.1")},            // a Unicode blank separates
           Case{"\xFF 1.2 \xE2\x80\x83,(3.4)", std::string("1.2")},        // invalid bytes before it
           Case{"1.2\xFF", std::string("1.2\xEF\xBF\xBD")},               // and inside, replaced
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(lib::parse_version(c.text), c.expected) << c.text;
  }
}

TEST(DisplayPath, Table) {
  std::optional<fs::path> home = fs::path("/Users/ann");
  struct Case {
    std::string path, expected;
  };
  // Home is replaced only where a folder name ends, so /Users/anna is left alone although it
  // starts with /Users/ann. Home itself becomes "~/" with or without its slash.
  for (const Case& c : {
           Case{"/Users/ann/.bun/bin/gemini", "~/.bun/bin/gemini"},
           Case{"/Users/ann", "~/"},
           Case{"/Users/ann/", "~/"},
           Case{"/Users/anna/bin/x", "/Users/anna/bin/x"},
           Case{"/usr/bin/git", "/usr/bin/git"},
       }) {
    EXPECT_EQ(lib::display_path_in(c.path, home), c.expected) << c.path;
  }
  // Without a known home the path is returned unchanged.
  EXPECT_EQ(lib::display_path_in("/Users/ann/x", std::nullopt), "/Users/ann/x");
}
