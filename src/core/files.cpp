#include "core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <cerrno>
#include <cstring>

#include "core/ids.hpp"

namespace marlevon::core {
namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::strerror(err); }

std::string path_error(const fs::path& p, int err) { return p.string() + ": " + sys_text(err); }

constexpr const char* kNotRegular = "not a regular file";

std::string not_regular(const fs::path& p) { return p.string() + ": " + kNotRegular; }

FileRead read_failed(const fs::path& path, std::string reason) {
  FileRead r;
  r.state = ReadState::Failed;
  r.error = path.string() + ": " + reason;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

std::string FileIdentity::text() const {
  return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(size) + ":" +
         std::to_string(mtime_ns) + ":" + std::to_string(ctime_ns);
}

namespace {
FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<unsigned long long>(st.st_dev);
  id.inode = static_cast<unsigned long long>(st.st_ino);
  id.size = static_cast<long long>(st.st_size);
  id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return id;
}
}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

Result<void> existing_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    // ENOTDIR: a component on the way is a file, so nothing of that name exists.
    if (err == ENOENT || err == ENOTDIR) return fail(dir.string() + " does not exist");
    return fail(path_error(dir, err));
  }
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
  return {};
}

FileRead read_file(const fs::path& path, std::string buffer) {
  FileRead r;
  buffer.clear();
  r.text = std::move(buffer);
  // Non-blocking: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return r;
    return read_failed(path, sys_text(err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return read_failed(path, sys_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return read_failed(path, S_ISDIR(st.st_mode) ? sys_text(EISDIR) : kNotRegular);
  }
  // Straight into the text, in one copy; it grows again only when the file grew since the fstat.
  // One byte more than the size: the end then shows in the same read.
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  for (bool more = true; more;) {
    int err = 0;
    std::size_t had = r.text.size();
    r.text.resize_and_overwrite(had + want, [&](char* p, std::size_t n) {
      std::size_t got = had;
      while (got < n) {
        ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) err = errno;
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
      }
      more = got == n;
      return got;
    });
    if (err != 0) {
      ::close(fd);
      return read_failed(path, sys_text(err));
    }
    want = std::max<std::size_t>(r.text.size(), 65536);
  }
  ::close(fd);
  r.state = ReadState::Ok;
  r.identity = identity_of(st);
  r.mode = static_cast<unsigned>(st.st_mode & 07777);
  return r;
}

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error(dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto r = create_private_dirs(parent);
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(path_error(dir, errno));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(path_error(dir, ENOTDIR));
  return {};
}

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

Result<TempFile> TempFile::create(const fs::path& path, unsigned mode) {
  // Exclusive and without following a link: the file is always a new one of our own. Non-blocking
  // as every open here, though nothing but a new regular file can come of it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return fail(sys_text(errno));
  return TempFile(path, fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), renamed_(other.renamed_) {
  other.fd_ = -1;
  other.renamed_ = true;  // nothing left for the moved-from object to remove
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!renamed_) ::unlink(path_.c_str());
}

Result<void> TempFile::write(std::span<const std::string_view> pieces) {
  // Many pieces (a list of records, each in place) go in few calls.
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;
  while (next < pieces.size() || !iov.empty()) {
    while (next < pieces.size() && iov.size() < IOV_MAX) {
      if (!pieces[next].empty())
        iov.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
      ++next;
    }
    if (iov.empty()) break;
    ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text(errno));
    }
    auto done = static_cast<std::size_t>(n);
    std::size_t i = 0;
    while (i < iov.size() && done >= iov[i].iov_len) done -= iov[i++].iov_len;
    if (i < iov.size()) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
      iov[i].iov_len -= done;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {};
}

Result<void> TempFile::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(sys_text(errno));
  return {};
}

void TempFile::keep_owner(unsigned uid, unsigned gid) {
  if (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) return;
  (void)::fchown(fd_, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
}

Result<void> TempFile::sync() {
  if (::fsync(fd_) != 0) return fail(sys_text(errno));
  return {};
}

namespace {

Result<void> sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sys_text(errno));
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) return fail(sys_text(err));
  return {};
}

}  // namespace

Result<void> TempFile::rename_over(const fs::path& target, bool durable) {
  int fd = fd_;
  fd_ = -1;
  // A failed close can be a failed write (on a network disk): the bytes are not sure to be there.
  if (::close(fd) != 0) return fail(sys_text(errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(sys_text(errno));
  renamed_ = true;
  // The rename is done: a folder that cannot be synced does not undo it.
  if (durable) (void)sync_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  return write_file_atomic(path, std::span<const std::string_view>(&bytes, 1), options);
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, WriteOptions options) {
  if (options.create_parent && path.has_parent_path()) {
    auto r = create_private_dirs(path.parent_path());
    if (!r) return r;
  }
  // A FIFO, socket or device would be replaced by the rename: leave it be. A folder fails the
  // rename on its own.
  struct stat target{};
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode))
    return fail(not_regular(path));
  fs::path tmp = temp_path_for(path);
  auto failed = [&](const fs::path& p, const Error& e) { return fail(p.string() + ": " + e.message); };
  // Left by a write that was cut short, or put there by someone else: never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(path_error(tmp, errno));
  auto file = TempFile::create(tmp, 0600);
  if (!file) return failed(tmp, file.error());
  if (auto w = file->write(pieces); !w) return failed(tmp, w.error());
  if (options.sync) {
    if (auto s = file->sync(); !s) return failed(tmp, s.error());
  }
  if (auto r = file->rename_over(path, options.sync); !r) return failed(path, r.error());
  return {};
}

namespace {

constexpr std::string_view kTempPrefix = ".marlevon-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

}  // namespace

fs::path fresh_temp_beside(const fs::path& path) {
  return path.parent_path() / (std::string(kTempPrefix) + to_hex(random_bytes(kTempDigits / 2)) + std::string(kTempSuffix));
}

bool is_temp_beside(const fs::path& path, const fs::path& temp) {
  if (temp.parent_path() != path.parent_path()) return false;
  const std::string name = temp.filename().string();
  return name.size() == kTempPrefix.size() + kTempDigits + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix) && is_hex(std::string_view(name).substr(kTempPrefix.size(), kTempDigits));
}

Result<void> replace_file(const fs::path& path, const fs::path& temp, std::span<const std::string_view> pieces,
                          const ReplaceOptions& options) {
  struct stat st{};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(sys_text(errno));
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail(sys_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
    // The rename needs only the folder: the file's own permission is asked here.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fail(sys_text(errno));
  }
  auto file = TempFile::create(temp, exists ? 0600 : options.new_mode);
  if (!file) return std::unexpected(file.error());
  if (exists) {
    // Owner first: a change of owner clears the set-id bits that the mode then puts back.
    file->keep_owner(st.st_uid, st.st_gid);
    if (auto m = file->set_mode(st.st_mode & 07777); !m) return m;
  }
  if (auto w = file->write(pieces); !w) return w;
  if (auto s = file->sync(); !s) return s;
  // Whatever fails from here removes the mark before the temporary file goes: a mark without its
  // temporary file would say the file was replaced.
  auto unmark = [&] {
    if (options.mark) ::unlink(options.mark->c_str());
  };
  // The mark is made, and made durable, before the check: the check is then the last step before
  // the rename, and a save of the user's that lands while the mark is being made is seen.
  if (options.mark) {
    int fd = ::open(options.mark->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sys_text(errno));
    ::close(fd);
    if (auto s = sync_folder(options.mark->parent_path()); !s) {
      unmark();
      return s;
    }
  }
  if (options.check) {
    if (auto c = options.check(); !c) {
      unmark();
      return c;
    }
  }
  if (auto r = file->rename_over(path, true); !r) {
    unmark();
    return r;
  }
  return {};
}

namespace {

// Opens (creating) the lock file and takes the lock: the descriptor, -1 when `wait` is false and
// another holder has it, or the error.
Result<int> lock_file(const fs::path& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(path_error(path, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK && !wait) return -1;
    return fail(path_error(path, err));
  }
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::acquire(const fs::path& path) {
  auto fd = lock_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  auto fd = lock_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(*fd));
}

}  // namespace marlevon::core
