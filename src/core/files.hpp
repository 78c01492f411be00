#pragma once
// File reading and atomic, private file writing for the store and anyone else keeping files.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevon::core {

// A text that is to become a path or a program: the system would cut it short at a NUL, and
// act on a different file than the one named.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

enum class ReadState {
  Ok,       // `text` holds the file's bytes
  Missing,  // no such file
  Failed,   // exists but could not be read (not a regular file, an I/O error); see `error`
};

// What tells one version of a file from another without reading it: a save by rename always
// gives a new inode, and a change in place a new size, modification time or status change time
// (nanoseconds). The last one cannot be set back, and moves with every write and truncation even
// where the modification time does not.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  // "<device>:<inode>:<size>:<mtime_ns>:<ctime_ns>", for handing to another program and back.
  std::string text() const;
};

struct FileRead {
  ReadState state = ReadState::Missing;
  std::string text;
  std::string error;   // "<path>: <reason>" when Failed
  std::string reason;  // the system's text alone when Failed
  FileIdentity identity;  // Ok: the version opened
  unsigned mode = 0;      // Ok: its permission bits
};

// Reads a whole regular file. Anything else in its place (a folder, a FIFO, a socket, a device)
// fails at once: nothing is opened in a way that could block. The text goes into `buffer`
// (emptied first): a buffer used before has its memory in place already.
FileRead read_file(const std::filesystem::path& path, std::string buffer = {});

// The identity of what `path` names now (links followed); none when there is nothing there or it
// cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Succeeds when `dir` names an existing folder (links followed); otherwise fails with
// "{dir} does not exist", "{dir} is not a folder" or "{dir}: {reason}".
Result<void> existing_folder(const std::filesystem::path& dir);

// Creates a folder and its missing parents with permissions 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// A file written whole beside its target and then renamed over it, so that the target holds either
// its old bytes or all of the new ones. The file is created anew and exclusively: never through a
// link, never over anything already at its name. Unless it was renamed it is removed again when
// the object goes, so a write that fails (a full disk) leaves nothing behind. Errors are the
// system's text alone; callers name the file.
class TempFile {
 public:
  // Creates `path` with permissions `mode` (less the process's file mask).
  static Result<TempFile> create(const std::filesystem::path& path, unsigned mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Appends the pieces, one after another.
  Result<void> write(std::span<const std::string_view> pieces);
  // Sets the permission bits exactly (the file mask does not apply).
  Result<void> set_mode(unsigned mode);
  // Gives the file this owner and group as far as the system allows: an ordinary user can give
  // away neither, nor choose a group they are not in; what cannot be kept is left as it is.
  void keep_owner(unsigned uid, unsigned gid);
  // Flushes the bytes to the disk.
  Result<void> sync();
  // Closes the file and renames it over `target`; with `sync_folder` the rename is made durable.
  Result<void> rename_over(const std::filesystem::path& target, bool sync_folder);

  const std::filesystem::path& path() const { return path_; }

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

struct WriteOptions {
  bool sync = true;  // fsync the temporary file before the rename
  bool create_parent = true;  // create the parent folder (0700) when missing
};

// Writes `bytes` through a TempFile at `<path>.tmp` (mode 0600), syncs it, then renames it over
// `path`: the target is either untouched or wholly replaced. Whatever stands at the temporary
// name (left by a write that was cut short) is removed first: the caller's lock makes that name
// its own. Only a regular file (or nothing) is replaced. Errors name the path and the system's
// text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               WriteOptions options = {});
// The same, the file's bytes being `pieces` one after another (no joined copy is made).
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                               WriteOptions options = {});

// The temporary sibling used by write_file_atomic.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Replaces a file of the user's whole: the bytes go to `temp`, a new file beside it, which is
// flushed, given the file's mode and (where the system allows) its owner and group, and renamed
// over it; a new file gets `new_mode` less the file mask. `path` names the file itself (links
// resolved by the caller). Only a regular file, or nothing, is replaced, and only one the process
// may write ("Permission denied", as writing it in place would fail). `mark`, when given, is made
// anew once `temp` is complete (and made durable), and removed again, while `temp` still stands,
// when anything after it fails: while `temp` stands the file was not replaced; once `temp` is gone
// and `mark` stands, it was. `check` is the caller's last word, asked after the mark, just before
// the rename: its error is the reason. Errors are the system's text alone; nothing is left at
// `temp` unless the process ends in the middle.
struct ReplaceOptions {
  unsigned new_mode = 0666;
  std::function<Result<void>()> check;
  std::optional<std::filesystem::path> mark;
};
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::span<const std::string_view> pieces, const ReplaceOptions& options = {});

// A fresh temporary name beside `path` for replace_file: "<its folder>/.marlevon-<16 hex>.tmp".
std::filesystem::path fresh_temp_beside(const std::filesystem::path& path);
// Whether `temp` is a name that fresh_temp_beside could have given for `path`.
bool is_temp_beside(const std::filesystem::path& path, const std::filesystem::path& temp);

// An exclusive advisory lock (flock) on a lock file, created 0600 when missing, held until the
// object goes. Other processes taking the same lock wait (acquire) or are told (try_acquire).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits until the lock is free. Errors name the path.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  // None when another holder has it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace marlevon::core
