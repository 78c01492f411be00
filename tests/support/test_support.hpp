#pragma once
// Small helpers shared by every test binary.
#include <filesystem>
#include <optional>
#include <string>

namespace marlevon::test {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh temporary folder for the object's lifetime.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "Marlevon"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// A small tmpfs mounted on a fresh folder for the object's lifetime, to fill a disk. Mounting
// needs root: `mounted()` tells whether it worked (a test then skips with a clear message).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const char* size = "1m");
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// Folder of the source tree and of the build, for fixtures and built programs.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace marlevon::test
