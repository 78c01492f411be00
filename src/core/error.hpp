#pragma once
// One error type for every operation: a human-readable message handed to the interface unchanged.
#include <expected>
#include <string>
#include <utility>

namespace marlevon::core {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("text");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace marlevon::core
