#pragma once
// Random identifiers and tokens from the kernel's random source (getrandom).
#include <cstddef>
#include <string>
#include <string_view>

namespace marlevon::core {

// `n` random bytes; aborts the process if the kernel gives none (there is no sound fallback).
std::string random_bytes(std::size_t n);

// `bytes` as lower-case hexadecimal digits, two for each byte.
std::string to_hex(std::string_view bytes);
// True when `text` holds only lower-case hexadecimal digits.
bool is_hex(std::string_view text);

// A random version-4 UUID, lower-case hyphenated: 36 characters.
std::string new_uuid();

// A project access token: 24 random bytes in URL-safe Base64 without padding, 32 characters.
std::string new_token();

// True when `text` is a lower-case hyphenated UUID (any version).
bool is_uuid(std::string_view text);

}  // namespace marlevon::core
