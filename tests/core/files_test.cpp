#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

TEST(Files, FailedRenameKeepsTheTargetAndLeavesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory in the target's place cannot be renamed over.
  fs::path target = dir.path() / "data.json";
  fs::create_directories(target / "inside");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("data.json"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(marlevon::test::read_file(temp_path_for(target)), "new");
}

TEST(Files, ParentThatIsAFileFailsWithItsPath) {
  TempDir dir;
  marlevon::test::write_file(dir.path() / "plain", "x");
  auto r = write_file_atomic(dir.path() / "plain" / "data.json", "y");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("plain"), std::string::npos);
}

// A FIFO (or any other non-regular file) is never opened in a way that waits: reads fail at once,
// and a write neither replaces it nor writes into one in the temporary file's place.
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
  auto t = write_file_atomic(target, "new", {.sync = false});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find(temp_path_for(target).string()), std::string::npos) << t.error().message;
  EXPECT_FALSE(fs::exists(target));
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
