#pragma once
// The embedded interface: every file of the interface build, Brotli-compressed at build time,
// looked up by path and decoded on each request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marlevon::shell {

struct Asset {
  std::string_view key;  // "/index.html", "/assets/index-….js"
  const unsigned char* data;
  std::size_t size;
};

using AssetTable = std::span<const Asset>;

// The table generated from the interface build.
AssetTable embedded_assets();

// The script hashes that come with the table, in the form of a script-src source. No content
// security policy is sent, so nothing uses them today; they are ready for one.
struct ScriptHashes {
  std::string_view global;                     // 'sha256-' + Base64 SHA-256 of the script bundle
  std::span<const std::string_view> per_page;  // inline scripts of the pages: there are none
};

ScriptHashes embedded_script_hashes();

// Decodes one Brotli stream; nothing when it does not decode completely.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

// The decoded bytes of `key`, or nothing (absent, or a stream that does not decode).
std::optional<std::string> lookup(AssetTable table, std::string_view key);

// The path part of a request URI: up to the first "?" or "#", after the host, one trailing "/"
// dropped, percent-decoded (invalid UTF-8 replaced), "index.html" when empty, without the leading "/".
std::string request_path(std::string_view uri);

// The content type from the bytes when they tell, else from the extension.
std::string content_type_for(std::string_view path, std::string_view bytes);

struct Served {
  std::string key;  // the table key that answered
  std::string body;
  std::string content_type;
};

// Answers one request of the window: the path, then path + ".html", then path + "/index.html",
// then the page itself; nothing when even the page is absent.
std::optional<Served> serve(AssetTable table, std::string_view uri);

}  // namespace marlevon::shell
