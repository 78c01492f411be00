#pragma once
// Reading and replacing stored annotations in tests, through the store operations the program uses.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "server/store/store.hpp"

namespace marlevon::test {

// The stored annotation, or none when the file holds no such record; a file that cannot be read
// fails the test.
inline std::optional<server::Annotation> stored_annotation(std::string_view project_id, std::string_view id) {
  auto a = server::store::get_annotation(project_id, id);
  if (!a) {
    ADD_FAILURE() << "annotation " << id << " could not be read: " << a.error().message;
    return std::nullopt;
  }
  return std::move(*a);
}

// Replaces the first stored record with `a.id` in the file of `a.project_id` by `a`, in one
// read-change-save; none: success, nothing written.
inline core::Result<void> replace_annotation(const server::Annotation& a) {
  auto saved = server::store::update_annotations(a.project_id, [&](const server::store::AnnotationLookup& find) {
    if (server::Annotation* stored = find(a.id)) *stored = a;
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace marlevon::test
