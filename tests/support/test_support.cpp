#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace marlevon::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "marlevon-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) old_ = h;
  setenv("HOME", dir_.str().c_str(), 1);
}

TempHome::~TempHome() {
  if (old_) setenv("HOME", old_->c_str(), 1);
  else unsetenv("HOME");
}

SmallTmpfs::SmallTmpfs(const char* size) {
  std::string options = std::string("size=") + size;
  mounted_ = ::mount("tmpfs", dir_.str().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  if (!mounted_) return;
  // The folder is emptied first so that the TempDir removes an empty mount point.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec))
    std::filesystem::remove_all(entry.path(), ec);
  ::umount2(dir_.str().c_str(), MNT_DETACH);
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

std::filesystem::path source_dir() { return MARLEVON_SOURCE_DIR; }
std::filesystem::path binary_dir() { return MARLEVON_BINARY_DIR; }

}  // namespace marlevon::test
