/*
 * Turns one member of a call's JSON arguments into a checked C++ value, or into a finished error
 * text that a command can answer with as it stands. Required values share one path: `find` gives a
 * pointer into the arguments, the reader tests the JSON type where it needs one, and the value is
 * copied out last. The optional reader looks its key up itself, because absence is a result there
 * and not an error.
 */
#include "lib/args.hpp"

#include "core/files.hpp"
#include "core/json_read.hpp"

namespace marlevon::lib::args {

std::string arg_error(std::string_view command, std::string_view key, std::string_view message) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += message;
  return out;
}

std::string unexpected_value(const Json& value) { return core::unexpected_value(value); }

std::string invalid_type(const Json& value, std::string_view expected) { return core::invalid_type(value, expected); }

namespace {

// The value under `key`, or the missing-key error.
std::expected<const Json*, std::string> find(const Json& args, std::string_view command, std::string_view key) {
  // A key holding null counts as present, so a required string given as null fails with the type
  // error, not the missing-key one. The pointer handed back leads into `args` and must not outlive
  // it.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  return std::unexpected(arg_error(command, key,
                                   "command " + std::string(command) + " missing required key " + std::string(key)));
}

}  // namespace

Arg<std::string> string(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(arg_error(command, key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

Arg<std::string> folder(const Json& args, std::string_view command, std::string_view key, bool absolute) {
  auto text = string(args, command, key);
  if (!text) return text;
  // A C path call stops at the first NUL, so a longer text could pass here and then name a shorter
  // folder.
  if (core::has_nul(*text)) return std::unexpected(arg_error(command, key, "the folder contains a NUL character"));
  if (absolute && !text->starts_with('/'))
    return std::unexpected(arg_error(command, key, "the folder must be an absolute path"));
  return text;
}

Arg<std::optional<std::string>> optional_string(const Json& args, std::string_view command, std::string_view key) {
  // Unlike the required readers, arguments that are no object read as none here. A value of
  // another type, such as 5, is still an error.
  if (!args.is_object()) return std::optional<std::string>();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(arg_error(command, key, invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

Arg<bool> boolean(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(arg_error(command, key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

Arg<std::uint16_t> port(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  // The parser stores 3000 as unsigned and -1 as signed, so -1 falls to the second branch and
  // fails its range test. 80.0 is floating point, passes neither branch and ends as a type error.
  if (j.is_number_unsigned()) {
    auto n = j.get<std::uint64_t>();
    if (n > 65535) return std::unexpected(arg_error(command, key, "invalid value: " + unexpected_value(j) + ", expected u16"));
    return static_cast<std::uint16_t>(n);
  }
  if (j.is_number_integer()) {
    // A value built in code may hold a non-negative number as signed.
    auto n = j.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::unexpected(arg_error(command, key, "invalid value: " + unexpected_value(j) + ", expected u16"));
  }
  return std::unexpected(arg_error(command, key, invalid_type(j, "u16")));
}

Arg<Json> value(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

}  // namespace marlevon::lib::args
