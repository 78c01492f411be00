#pragma once
// Equal values of equal types all the way down, members in the same order. The library's own ==
// takes 1 and 1.0 (and 0.0 and -0.0) as equal, which hides a reader that changes a number's kind.

#include <cmath>
#include <cstddef>

#include "core/json.hpp"

namespace marlevon::test {

inline bool same_json(const core::Json& a, const core::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.items().begin();
    for (const auto& [key, value] : a.items()) {
      if (key != ib.key() || !same_json(value, ib.value())) return false;
      ++ib;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

}  // namespace marlevon::test
