/*
 * Turns bytes into Base64 text and reads the padded standard form back. Both encoders share one
 * loop and differ only in alphabet and padding. The decoder looks characters up in a table built
 * at compile time from the standard alphabet, so URL-safe text containing `-` or `_` is refused.
 */
#include "core/base64.hpp"

#include <array>

namespace marlevon::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Exact size of the padded form, a slight excess for the unpadded one: 4 bytes give 6 / 3 * 4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // A lone byte fills one sextet and two bits of the next: 0x4D gives 19 and 16, so "TQ==" or
  // "TQ".
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// -1 marks bytes outside the alphabet, `=` included; the signed element type is needed for that.
constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, not none.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pads = 0;
    // Padding counts only in the final group; elsewhere `=` fails the table lookup, as in "TQ=A"
    // or "T===".
    if (last) {
      if (text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    }
    int v[4];
    for (int k = 0; k < 4 - pads; ++k) {
      v[k] = kDecode[static_cast<unsigned char>(text[i + k])];
      if (v[k] < 0) return std::nullopt;
    }
    if (pads == 0) {
      unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
      out.push_back(static_cast<char>(n >> 16));
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
      out.push_back(static_cast<char>(n & 0xFF));
    } else if (pads == 1) {
      if (v[2] & 0x3) return std::nullopt;  // non-zero unused bits: not canonical
      unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6);
      out.push_back(static_cast<char>(n >> 16));
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
    } else {
      // One byte uses just the top two bits of the second sextet: "TQ==" (16) passes, "TR==" (17)
      // is refused.
      if (v[1] & 0xF) return std::nullopt;
      unsigned n = (v[0] << 18) | (v[1] << 12);
      out.push_back(static_cast<char>(n >> 16));
    }
  }
  return out;
}

}  // namespace marlevon::core
