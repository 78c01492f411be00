/*
 * Draws bytes from the kernel and spells them as text. UUIDs and tokens both start at random_bytes
 * and differ in what is done to the bytes afterwards. The checks take just the lower-case digits
 * that to_hex writes, so an upper-case UUID is refused.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/base64.hpp"

namespace marlevon::core {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // The kernel may give fewer bytes than asked for, so each round asks for the rest, behind what
    // is there.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no id or token could be trusted.
      std::fputs("[server] getrandom failed; cannot make identifiers\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

namespace {
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Empty text passes, so a caller that needs digits checks the length too.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::string new_uuid() {
  std::string b = random_bytes(16);
  // Keeps the low four bits and sets the high ones: 0xFF becomes 0x4F.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string new_token() { return base64url_encode(random_bytes(24)); }

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!is_hex_digit(t[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace marlevon::core
