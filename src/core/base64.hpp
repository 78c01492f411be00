#pragma once
// Base64: standard alphabet with padding, and URL-safe without padding.
#include <optional>
#include <string>
#include <string_view>

namespace marlevon::core {

// Standard alphabet (`+`, `/`) with `=` padding.
std::string base64_encode(std::string_view bytes);

// Strict decoding of the standard form: only the standard alphabet, padding required to a
// multiple of four, no white space, and unused trailing bits must be zero (canonical).
// Anything else gives none.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet (`-`, `_`) without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace marlevon::core
