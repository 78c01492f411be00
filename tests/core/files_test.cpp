#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/test_support.hpp"

using namespace marlevon::core;
namespace fs = std::filesystem;
using marlevon::test::TempDir;

namespace {
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Files, ReadTellsMissingFromFailed) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path() / "none").state, ReadState::Missing);
  fs::create_directory(dir.path() / "adir");
  auto r = read_file(dir.path() / "adir");
  EXPECT_EQ(r.state, ReadState::Failed);
  EXPECT_NE(r.error.find("adir"), std::string::npos);
  marlevon::test::write_file(dir.path() / "f", "bytes");
  auto ok = read_file(dir.path() / "f");
  EXPECT_EQ(ok.state, ReadState::Ok);
  EXPECT_EQ(ok.text, "bytes");
}

TEST(Files, AtomicWriteCreatesPrivateFoldersAndFiles) {
  TempDir dir;
  fs::path target = dir.path() / "a" / "b" / "data.json";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(marlevon::test::read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  ASSERT_TRUE(write_file_atomic(target, "two", {.sync = false}));
  EXPECT_EQ(marlevon::test::read_file(target), "two");
}

TEST(Files, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory in the target's place cannot be renamed over.
  fs::path target = dir.path() / "data.json";
  fs::create_directories(target / "inside");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("data.json"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path_for(target))));
}

// Whatever stands at the temporary file's name, a link to a file elsewhere or a file left by an
// earlier write with other permissions, is neither written through nor reused.
TEST(Files, TemporaryFileIsMadeAnew) {
  TempDir dir;
  fs::path outside = dir.path() / "outside.txt";
  marlevon::test::write_file(outside, "keep me");
  fs::path target = dir.path() / "data" / "projects.json";
  fs::create_directories(target.parent_path());
  fs::create_symlink(outside, temp_path_for(target));
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(marlevon::test::read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(marlevon::test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path_for(target))));

  marlevon::test::write_file(temp_path_for(target), "stale");
  fs::permissions(temp_path_for(target), fs::perms::all);
  ASSERT_TRUE(write_file_atomic(target, "newer"));
  EXPECT_EQ(marlevon::test::read_file(target), "newer");
  EXPECT_EQ(mode_of(target), 0600u);
}

// A full disk fails the write: the target keeps its bytes and no part of the new ones is left.
TEST(Files, FullDiskKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  marlevon::test::SmallDisk disk(dir.path(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  fs::path target = dir.path() / "projects.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  auto r = write_file_atomic(target, std::string(2 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos) << r.error().message;
  EXPECT_EQ(marlevon::test::read_file(target), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"projects.json"});
}

TEST(Files, ParentThatIsAFileFailsWithItsPath) {
  TempDir dir;
  marlevon::test::write_file(dir.path() / "plain", "x");
  auto r = write_file_atomic(dir.path() / "plain" / "data.json", "y");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("plain"), std::string::npos);
}

// A FIFO (or any other non-regular file) is never opened in a way that waits: reads fail at once,
// a write does not replace it, and one in the temporary file's place is not written into.
TEST(Files, FifoIsNeitherReadNorReplaced) {
  TempDir dir;
  fs::path fifo = dir.path() / "data.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_file(fifo);
  EXPECT_EQ(r.state, ReadState::Failed);
  EXPECT_EQ(r.error, fifo.string() + ": not a regular file");
  EXPECT_EQ(r.reason, "not a regular file");

  auto w = write_file_atomic(fifo, "new", {.sync = false});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, fifo.string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));

  fs::path target = dir.path() / "other.json";
  ASSERT_EQ(::mkfifo(temp_path_for(target).c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(target, "new", {.sync = false}));
  EXPECT_EQ(marlevon::test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path_for(target))));
}

TEST(Files, FileLockExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  fs::path path = dir.path() / "store.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->held());
  EXPECT_EQ(mode_of(path), 0600u);
  // Another open of the same file is another holder, as another process would be.
  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  *first = FileLock();
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  auto bad = FileLock::acquire(dir.path() / "missing" / "store.lock");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing"), std::string::npos);
}

// A save of the user's that lands while the mark is being made is seen by the check, which is the
// last step before the rename, and is not overwritten. The writer is held by the kernel (a
// fanotify permission event, no hook in the program) at its first open in the marks folder; the
// file is edited then, and the writer let go.
TEST(Files, ReplaceSeesAnEditSavedWhileItsMarkIsMade) {
  TempDir dir;
  const fs::path file = dir.path() / "site" / "page.html", marks = dir.path() / "marks";
  fs::create_directories(file.parent_path());
  fs::create_directories(marks);
  marlevon::test::write_file(file, "old\n");
  int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fan < 0) GTEST_SKIP() << "fanotify permission events are not allowed here: " << std::strerror(errno);
  ASSERT_EQ(::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            marks.c_str()),
            0)
      << std::strerror(errno);

  const auto read = file_identity(file);
  ReplaceOptions options;
  options.mark = marks / "0123456789abcdef";
  options.check = [&]() -> Result<void> {
    if (file_identity(file) != read) return fail("changed meanwhile");
    return {};
  };
  std::atomic<bool> done = false;
  std::optional<Result<void>> result;
  std::thread writer([&] {
    const std::string_view text = "new\n";
    result = replace_file(file, file.parent_path() / ".marlevon-0123456789abcdef.tmp",
                          std::span<const std::string_view>(&text, 1), options);
    done = true;
  });
  // Answers every permission event until the writer is through; the file is edited at the first.
  bool edited = false;
  for (int waited = 0; !done && waited < 100;) {
    pollfd p{fan, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++waited;
      continue;
    }
    alignas(fanotify_event_metadata) char buf[4096];
    ssize_t n = ::read(fan, buf, sizeof buf);
    for (auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(ev, n);
         ev = FAN_EVENT_NEXT(ev, n)) {
      if (!edited) {
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "mine\n", 5), 5);
        ::close(fd);
        edited = true;
      }
      fanotify_response answer{ev->fd, FAN_ALLOW};
      (void)::write(fan, &answer, sizeof answer);
      if (ev->fd >= 0) ::close(ev->fd);
    }
  }
  ::close(fan);  // lets go of anything still held
  writer.join();
  ASSERT_TRUE(edited) << "the writer opened nothing in the marks folder";
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << "the rename went over the user's edit";
  EXPECT_EQ(marlevon::test::read_file(file), "old\nmine\n");
  EXPECT_FALSE(fs::exists(*options.mark));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}
