#pragma once
// Ordered JSON values (key order is kept) and the two ways the program writes them.
#include <nlohmann/json.hpp>
#include <string>

namespace marlevon::core {

using Json = nlohmann::ordered_json;

// The wire form: compact, invalid UTF-8 replaced.
inline std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The file form: two-space indentation, no final newline.
inline std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace marlevon::core
