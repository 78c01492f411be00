#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marlevon::core {
namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::strerror(err); }

std::string path_error(const fs::path& p, int err) { return p.string() + ": " + sys_text(err); }

}  // namespace

FileRead read_file(const fs::path& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      r.state = ReadState::Missing;
    } else {
      r.state = ReadState::Failed;
      r.error = path_error(path, err);
    }
    return r;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.state = ReadState::Failed;
    r.error = path_error(path, EISDIR);
    return r;
  }
  if (st.st_size > 0) r.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      r.state = ReadState::Failed;
      r.text.clear();
      r.error = path_error(path, err);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.state = ReadState::Ok;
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

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  if (options.create_parent && path.has_parent_path()) {
    auto r = create_private_dirs(path.parent_path());
    if (!r) return r;
  }
  fs::path tmp = temp_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path_error(tmp, errno));
  // An existing temporary file keeps its mode through O_TRUNC; the store's files hold tokens.
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(path_error(tmp, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(path_error(tmp, err));
  }
  if (::close(fd) != 0) return fail(path_error(tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(path_error(path, errno));
  if (options.sync) {
    // Make the rename itself durable.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace marlevon::core
