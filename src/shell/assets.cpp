/*
 * Turns a request address into a decoded file and its content type. serve reduces the address to a
 * path with request_path, tries up to four table keys through lookup, which decompresses the
 * match, and then lets content_type_for judge the bytes and the key. Nothing is cached or changed
 * between requests, so each one pays for its own decompression.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace marlevon::shell {

// Succeeds when the stream ends exactly at the end of the input; output gathered before a failure
// is discarded. The unique_ptr frees the decoder on each of the return paths.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 4096> chunk{};
  const uint8_t* next_in = data;
  size_t avail_in = size;
  while (true) {
    // Feed at most 4 KiB at a time and drain 4 KiB at a time.
    size_t step_in = std::min<size_t>(avail_in, 4096);
    // The decoder advances copies of the pointer and the count. What it left unread in step_left
    // is subtracted below, so those bytes are offered again on the next pass.
    const uint8_t* step_ptr = next_in;
    size_t step_left = step_in;
    uint8_t* next_out = chunk.data();
    size_t avail_out = chunk.size();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &step_left, &step_ptr, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    size_t consumed = step_in - step_left;
    next_in += consumed;
    avail_in -= consumed;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // trailing bytes after the stream
        return out;
      // The chunk was full. The next pass drains more, even when avail_in is already 0 and the
      // call gets no new input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// The first entry with the key decides: if its stream does not decode, the search ends there with
// nothing.
std::optional<std::string> lookup(AssetTable table, std::string_view key) {
  for (const Asset& a : table) {
    if (a.key == key && a.data != nullptr) return brotli_decode(a.data, a.size);
  }
  return std::nullopt;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. A broken escape is copied as it stands, so "50%" and
    // "%zz" are unchanged. Decoding runs once: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // Tests for a continuation byte (binary 10xxxxxx) and is false past the end, so a cut-off
  // sequence is not read beyond the text.
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Stays 0 for a byte that starts no valid sequence, including 0xC0 and 0xC1, which could only
    // begin overlong forms.
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      // After 0xE0 a low second byte would be an overlong form, and after 0xED a high one would be
      // a surrogate.
      bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
      len = ok1 && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      // The same for four bytes: 0xF0 excludes overlong forms, and 0xF4 excludes values above
      // U+10FFFF.
      bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
      len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      // One byte is replaced and reading resumes at the next, so the truncated pair E2 82 yields
      // two replacement characters.
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Folds ASCII capitals in s but not in the suffix, which must therefore be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string request_path(std::string_view uri) {
  std::size_t cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  std::string_view path;
  std::size_t scheme_end = uri.find("://");
  if (scheme_end != std::string_view::npos) {
    std::size_t slash = uri.find('/', scheme_end + 3);
    // An address that ends with its host has an empty path and so becomes index.html below.
    path = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  } else {
    path = uri;
  }
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  // What the bytes say first: only the kinds a file's start names unambiguously.
  std::string_view head = bytes.substr(0, 64);
  std::size_t ws = head.find_first_not_of(" \t\r\n");
  // Leading white space is skipped for the HTML test alone; the font and image marks must stand at
  // the very first byte.
  std::string_view trimmed = ws == std::string_view::npos ? std::string_view{} : head.substr(ws);
  if (starts_with_ci(trimmed, "<!doctype html") || starts_with_ci(trimmed, "<html")) return "text/html";
  if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  struct Ext {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},         {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},           {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".ico", "image/x-icon"},       {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  for (const Ext& e : kTypes) {
    if (ends_with_ci(path, e.ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::optional<Served> serve(AssetTable table, std::string_view uri) {
  const std::string path = request_path(uri);
  // For "settings" the keys are /settings, /settings.html, /settings/index.html and /index.html.
  // The last lets an address that exists only inside the page still load the page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    if (auto bytes = lookup(table, key)) {
      // Judged by the key that answered, not by the request: a missing /a.js that falls back to
      // the page is HTML. It must come before the bytes are moved out on the next line.
      std::string type = content_type_for(key, *bytes);
      return Served{key, std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace marlevon::shell
