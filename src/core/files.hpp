#pragma once
// File reading and atomic, private file writing for the store and anyone else keeping files.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace marlevon::core {

enum class ReadState {
  Ok,       // `text` holds the file's bytes
  Missing,  // no such file
  Failed,   // exists but could not be read (a directory in its place, an I/O error); see `error`
};

struct FileRead {
  ReadState state = ReadState::Missing;
  std::string text;
  std::string error;  // "<path>: <system text>" when Failed
};

// Reads a whole file.
FileRead read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents with permissions 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

struct WriteOptions {
  bool sync = true;  // fsync the temporary file before the rename
  bool create_parent = true;  // create the parent folder (0700) when missing
};

// Writes `bytes` to `<path>.tmp` (mode 0600), syncs it, then renames it over `path`: the target is
// either untouched or wholly replaced. Errors name the path and the system's text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               WriteOptions options = {});

// The temporary sibling used by write_file_atomic.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace marlevon::core
