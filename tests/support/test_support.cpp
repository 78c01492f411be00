/*
 * Builds temporary surroundings for tests from POSIX calls: folders, a HOME, a size-limited disk,
 * FIFO partners and a forked child. The classes change the system in their constructors and undo
 * it in their destructors, so scope decides how long a change lasts. A failed mkdtemp throws,
 * while a failed mount or child comes back as a value the caller must check.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace marlevon::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "marlevon-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real name only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor and end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) old_ = h;
  setenv("HOME", dir_.str().c_str(), 1);
}

// The body runs before `dir_` is destroyed, so HOME stops pointing at the folder before it is
// deleted. An empty `old_` means HOME was unset.
TempHome::~TempHome() {
  if (old_) setenv("HOME", old_->c_str(), 1);
  else unsetenv("HOME");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << text;
}

SmallDisk::SmallDisk(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_not_ = "cannot mount a tmpfs of " + size + " on " + dir_.string() + " (needs root): " + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files there are still open; a plain unmount would fail as busy.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  // O_APPEND lets a repeated fill() extend the filler into space released since.
  int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler: " + std::string(std::strerror(errno)));
  const std::vector<char> block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last block may have gone in part: a single byte more finds no room either.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

void SmallDisk::free() { std::filesystem::remove(dir_ / "filler"); }

std::filesystem::path source_dir() { return MARLEVON_SOURCE_DIR; }
std::filesystem::path binary_dir() { return MARLEVON_BINARY_DIR; }

void release_fifo(const std::filesystem::path& fifo) {
  // The reader must come first: a non-blocking open for writing fails without one.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails while nobody reads
  ::usleep(50 * 1000);
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
}

std::optional<std::string> answer_of_child(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    const std::string answer = work();
    ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  // Draining before waitpid matters: a child with more text than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace marlevon::test
