#pragma once
// Change records as an agent proposes them, for the tests of the review routes and the file work.
#include <optional>
#include <string>
#include <utility>

#include "server/store/types.hpp"

namespace marlevon::test {

inline server::Change edit_change(std::string path, std::optional<std::string> old_string,
                                  std::optional<std::string> new_string) {
  server::Change c;
  c.type = server::ChangeType::Edit;
  c.file_path = std::move(path);
  c.old_string = std::move(old_string);
  c.new_string = std::move(new_string);
  return c;
}

inline server::Change write_change(std::string path, std::optional<std::string> content,
                                   std::optional<std::string> snapshot = std::nullopt) {
  server::Change c;
  c.type = server::ChangeType::Write;
  c.file_path = std::move(path);
  c.content = std::move(content);
  c.pre_write_snapshot = std::move(snapshot);
  return c;
}

}  // namespace marlevon::test
