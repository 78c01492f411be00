#pragma once
// Reading command arguments from a call's JSON object, with the exact error texts the interface
// expects: "invalid args `{key}` for command `{command}`: {message}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlevon::lib::args {

using core::Json;
template <class T>
using Arg = std::expected<T, std::string>;

// "invalid args `{key}` for command `{command}`: {message}"
std::string arg_error(std::string_view command, std::string_view key, std::string_view message);

// How the JSON reader names an unexpected value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string unexpected_value(const Json& value);

// "invalid type: {unexpected_value}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// Each reads `args[key]` for `command`. A missing key (or `args` not an object) fails with
// "command {command} missing required key {key}" inside arg_error.
Arg<std::string> string(const Json& args, std::string_view command, std::string_view key);
// A JSON string, `null` or absent (both none).
Arg<std::optional<std::string>> optional_string(const Json& args, std::string_view command, std::string_view key);
Arg<bool> boolean(const Json& args, std::string_view command, std::string_view key);
// A JSON integer 0..65535; out of range: "invalid value: integer `70000`, expected u16".
Arg<std::uint16_t> port(const Json& args, std::string_view command, std::string_view key);
// A folder as a string without NUL ("the folder contains a NUL character"); with `absolute`,
// one that starts with '/' ("the folder must be an absolute path").
Arg<std::string> folder(const Json& args, std::string_view command, std::string_view key, bool absolute);
// Present (any value, null included); for arguments that read a record of their own.
Arg<Json> value(const Json& args, std::string_view command, std::string_view key);

}  // namespace marlevon::lib::args
