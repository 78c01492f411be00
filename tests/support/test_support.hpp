#pragma once
// Small helpers shared by every test binary.
#include <filesystem>
#include <functional>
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

// A disk that fills up: a tmpfs of `size` (as mount takes it, "1m") mounted on the folder `dir`
// for the object's lifetime. Mounting needs root; a test skips with `why_not()` when it fails.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path dir, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // Writes one file until the disk is full; free() removes it again.
  void fill();
  void free();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// Folder of the source tree and of the build, for fixtures and built programs.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Lets whatever waits to open the FIFO `fifo` go: opens it for a moment as a reader and as a
// writer, without waiting itself. A reader let go this way reads to the end at once.
void release_fifo(const std::filesystem::path& fifo);

// Runs `work` in a forked child (for what a test may not do to its own process: drop to another
// user, enter a namespace) and answers the text it gave, or none when the child did not end well.
std::optional<std::string> answer_of_child(const std::function<std::string()>& work);

}  // namespace marlevon::test
