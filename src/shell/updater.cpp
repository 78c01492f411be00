/*
 * Finds, fetches, verifies and installs a newer program, and offers these steps to the page as
 * plug-in commands. check downloads the feed and read_feed turns it into a Release; download
 * fetches that release's package and returns it once verify accepts its signature; install then
 * swaps the file on disk. Between calls the page holds a numeric id for an entry in the shared
 * Handles table, whose mutex guards the table and the packages stored in it. Network and disk work
 * is posted to the blocking pool, and the configuration is checked when add_plugins runs.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "lib/args.hpp"
#include "shell/identity.hpp"
#include "shell/updater_config.hpp"
#include "core/json_read.hpp"

namespace marlevon::shell::updater {

namespace fs = std::filesystem;

namespace {

// Called at the start of the functions that use curl or libsodium directly. Threads that arrive
// together wait until the first has finished the set-up.
void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();  // no safe way to verify anything without it
  });
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Yields at least one piece, and empty pieces are kept: "1..2" gives "1", "" and "2", which lets
// the version parser refuse it. The views point into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The non-empty lines, without their line ends; spaces stay (a trusted comment is signed with them).
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// A key or signature file may come as its text or as Base64 of it (the feed's form).
std::string file_text(std::string_view given) {
  std::string t = trim(given);
  if (t.starts_with("untrusted comment:")) return t;
  // The decoded form counts only if it starts with the comment line. Any other text is returned as
  // given, so a bare key line still reaches parse_public_key.
  if (auto decoded = core::base64_decode(t); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
  return t;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
  // minisign shows the id as the little-endian number in upper-case hex.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The last byte comes first: an id stored as 01 followed by seven zero bytes is shown as
  // 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

}  // namespace

// ---- configuration -----------------------------------------------------------------------------

Config builtin_config() {
  // A configuration that does not parse or lacks a field throws here rather than giving an error
  // result.
  Json j = core::parse_json_last_wins(kUpdaterConfig).value();
  Config c;
  for (const Json& e : j.at("endpoints")) c.endpoints.push_back(e.get<std::string>());
  c.pubkey = j.at("pubkey").get<std::string>();
  return c;
}

core::Result<Config> active_config() {
  Config c = builtin_config();
#ifdef MARLEVON_UPDATER_TEST_FEED
  // A given endpoint replaces the whole built-in list instead of being added to it.
  if (const char* e = std::getenv("MARLEVON_UPDATER_ENDPOINT"); e && *e) c.endpoints = {e};
  if (const char* k = std::getenv("MARLEVON_UPDATER_PUBKEY"); k && *k) c.pubkey = k;
#endif
  // Overrides pass the same checks as the built-in values.
  if (auto ok = validate(c); !ok) return std::unexpected(ok.error());
  return c;
}

namespace {

// The test build's feed runs on loopback without TLS.
constexpr bool kLoopbackHttp =
#ifdef MARLEVON_UPDATER_TEST_FEED
    true;
#else
    false;
#endif

}  // namespace

// Uses curl's own URL parser, so the address is read here as the transfer will read it. With no
// flags set it does not guess a scheme: "example.com/feed" is refused as invalid.
core::Result<void> check_url(std::string_view url) {
  init_libraries();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return core::fail("The update address is not a valid URL: " + text);
  }
  auto part = [&](CURLUPart which) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &p, 0) == CURLUE_OK && p) out = p;
    // The text belongs to curl and was copied above. Freeing a null pointer is allowed, so a
    // missing part needs no separate path.
    curl_free(p);
    // Lower case makes "HTTPS" and "LocalHost" match the literals below.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (kLoopbackHttp && scheme == "http") {
    std::string host = part(CURLUPART_HOST);
    // curl keeps the square brackets around an IPv6 host.
    bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
    if (host.starts_with("127.")) {
      // Only a dotted address: "127.0.0.1.example.com" is a name.
      loopback = std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(c); });
    }
    if (loopback) return {};
  }
  return core::fail("The update address must use HTTPS: " + text);
}

// One bad endpoint fails the whole configuration, even when others in the list are good.
core::Result<void> validate(const Config& config) {
  if (config.endpoints.empty()) return core::fail("The updater has no endpoint");
  for (const std::string& e : config.endpoints) {
    if (auto ok = check_url(e); !ok) return ok;
  }
  if (auto key = parse_public_key(config.pubkey); !key) return std::unexpected(key.error());
  return {};
}

// ---- versions --------------------------------------------------------------------------------

namespace {

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Empty is refused, which rules out doubled or trailing dots such as "1.0.0-a..b".
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Nothing for a leading zero ("01") or a value beyond 64 bits; a single "0" is a number.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_number(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// For "v1.2.3-rc.1+5" the "v" goes first, then "5" is checked and dropped, "rc.1" is set aside,
// and "1.2.3" must split into exactly three numbers. The build part is cut before the dash is
// sought because it may contain a dash itself, as in "1.0.0+a-b".
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // A dash must be followed by something: "1.2.3-" is refused.
    if (pre.empty()) return std::nullopt;
  }
  auto core_parts = split(text, '.');
  if (core_parts.size() != 3) return std::nullopt;
  Version v;
  auto major = number(core_parts[0]), minor = number(core_parts[1]), patch = number(core_parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      // All-digit identifiers must also pass number(). compare relies on this when it dereferences
      // the result without a test.
      if (!is_identifier(id) || (is_number(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1. If either side has no pre-release, the emptiness flags are compared as 1 and
// 0, so 1.0.0 against 1.0.0-rc gives 1 and two releases give 0. Both arguments should come from
// parse_version.
int compare(const Version& a, const Version& b) {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return three(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = is_number(x), yn = is_number(y);
    if (xn && yn) {
      // By value, not by text: "rc.2" ranks below "rc.10".
      if (int c = three(*number(x), *number(y))) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When the shared identifiers are equal the longer list ranks higher: "alpha" is below
  // "alpha.1".
  return three(a.pre.size(), b.pre.size());
}

// ---- signatures ------------------------------------------------------------------------------

core::Result<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string> lines = lines_of(file_text(text));
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("untrusted comment:"); });
  auto bad = [] { return core::fail("The updater's public key is not a minisign public key"); };
  // With the comment lines gone exactly one line must remain, so two keys in one text are refused
  // rather than one being picked.
  if (lines.size() != 1) return bad();
  auto raw = core::base64_decode(trim(lines[0]));
  // The 42 bytes are the two-letter algorithm, an 8-byte key id and the 32-byte Ed25519 key,
  // copied out below from offsets 2 and 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return bad();
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Passes when two signatures by the same key hold: one over the data, and one over that signature
// together with the trusted comment. The data must be the complete package, as there is no
// incremental form.
core::Result<void> verify(std::string_view data, std::string_view signature, const PublicKey& key) {
  init_libraries();
  auto invalid = [](std::string why) { return core::fail("The update's signature is not valid: " + why); };
  std::vector<std::string> lines = lines_of(file_text(signature));
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment:")) {
    return invalid("it is not a minisign signature");
  }
  auto sig = core::base64_decode(trim(lines[1]));
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return invalid("it is not a minisign signature");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return invalid("it uses an unknown algorithm");
  std::array<unsigned char, 8> id{};
  std::memcpy(id.data(), sig->data() + 2, 8);
  // The id merely selects the key and allows a clearer message; the proof is the signature check
  // further down.
  if (id != key.key_id) {
    return invalid("it was made with key " + hex_id(id) + ", not with the updater's key " + hex_id(key.key_id));
  }
  // Points into sig, which must stay alive and unchanged until the signed part has been built.
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // Declared outside the branch because message may point at it when the signature is checked.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_len = data.size();
  // "Ed" signs the data itself, while "ED" signs its 64-byte BLAKE2b hash, so the hash takes the
  // place of the message.
  if (alg == "ED") {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_len, key.key.data()) != 0) {
    return invalid("the package does not match it");
  }

  // The global signature covers the signature and the trusted comment.
  std::string comment = lines[2].substr(std::string_view("trusted comment:").size());
  // Just the one separating space goes. Further spaces belong to the signed text, and removing
  // them would break the check.
  if (comment.starts_with(' ')) comment.erase(0, 1);
  auto global = core::base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return invalid("its trusted comment is not signed");
  // The 64 signature bytes come first and the comment follows directly, without a separator; the
  // order matters to the check.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_part += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return invalid("its trusted comment does not verify");
  }
  return {};
}

// ---- the feed --------------------------------------------------------------------------------

std::string platform_key() {
#if defined(__x86_64__)
  // The build's processor decides, not the machine's: a 32-bit build on a 64-bit system looks for
  // the 32-bit package.
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// An empty optional means that nothing newer is offered, while an error means that the feed or the
// running version could not be used. Versions are compared before the packages are looked at, so
// an up-to-date program does not fail over a feed without a package for its platform.
core::Result<std::optional<Release>> read_feed(std::string_view text, std::string_view current) {
  auto malformed = [](std::string why) { return core::fail("The update feed is not valid: " + why); };
  auto parsed = core::parse_json_last_wins(text, core::ParseOptions{64});
  // The depth error is recognised by the start of its text, so this literal must follow the
  // parser's wording.
  if (!parsed && parsed.error().message.starts_with("JSON nested deeper")) return malformed("it nests too deep");
  if (!parsed || !parsed->is_object()) return malformed("it is not a JSON object");
  Json feed = std::move(*parsed);
  if (!feed.contains("version") || !feed["version"].is_string()) return malformed("it has no version");
  std::string version = feed["version"].get<std::string>();
  auto offered = parse_version(version);
  if (!offered) return malformed("\"" + version + "\" is not a semantic version");
  auto running = parse_version(current);
  if (!running) return malformed("the running version \"" + std::string(current) + "\" is not a semantic version");
  // An equal version is no update. Build metadata does not count: 0.8.5+2 is not newer than 0.8.5.
  if (compare(*offered, *running) <= 0) return std::optional<Release>{};

  if (!feed.contains("platforms") || !feed["platforms"].is_object()) return malformed("it has no platforms");
  const std::string platform = platform_key();
  if (!feed["platforms"].contains(platform)) return core::fail("The update feed has no package for " + platform);
  // Refers into feed, so the fields must be read from it before feed is moved into the release at
  // the end.
  const Json& entry = feed["platforms"][platform];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string()) {
    return malformed("the package for " + platform + " needs a url and a signature");
  }

  Release r;
  r.version = version;
  // A date or notes of another type are treated as absent, not as an error.
  if (feed.contains("pub_date") && feed["pub_date"].is_string()) r.date = feed["pub_date"].get<std::string>();
  if (feed.contains("notes") && feed["notes"].is_string()) r.body = feed["notes"].get<std::string>();
  r.current_version = std::string(current);
  r.url = entry["url"].get<std::string>();
  r.signature = entry["signature"].get<std::string>();
  r.raw = std::move(feed);
  return std::optional<Release>(std::move(r));
}

namespace {

// State of one transfer, living on fetch's stack and handed to on_body as a raw pointer, so it
// must outlast curl_easy_perform.
struct Transfer {
  std::string body;
  const Progress* progress = nullptr;
  CURL* curl = nullptr;
  bool started = false;

  // Reports "Started" at most once, however often it is called. It waits for the first body bytes
  // because the response's length is known by then.
  void start() {
    if (started) return;
    started = true;
    if (!progress || !*progress) return;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    Json data = Json::object();
    // curl gives -1 for an unknown length, which the page receives as null.
    data["contentLength"] = length >= 0 ? Json(static_cast<std::uint64_t>(length)) : Json(nullptr);
    (*progress)(Json{{"event", "Started"}, {"data", data}});
  }
};

// curl takes any return value other than n as a failed write and aborts the transfer. The unnamed
// size argument is 1 by curl's contract, so n is the byte count.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->start();
  t->body.append(data, n);
  if (n > 0 && t->progress && *t->progress) {
    (*t->progress)(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  }
  return n;
}

// GET `url` into memory. `what` names the thing for the error texts.
core::Result<std::string> fetch(const std::string& url, const std::string& what, const Progress* progress,
                                const char* accept) {
  init_libraries();
  // Checked again here because a package address comes from the feed and not from the validated
  // configuration.
  if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::fail("Could not fetch " + what + ": the HTTP client did not start");
  CURL* c = curl.get();
  Transfer t;
  t.progress = progress;
  t.curl = c;
  char error[CURL_ERROR_SIZE] = "";
  // curl keeps a pointer to this list, so it can be freed only after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, accept);
  const std::string agent = std::string(kProductName) + "/" + std::string(kVersion);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for timeouts, which would not suit transfers that run on pool
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kLoopbackHttp ? "http,https" : "https");
  // A redirect may not leave HTTPS (the test build's loopback feed may redirect within plain HTTP).
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of hanging the offer forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above: less than 1 byte per second for 60 seconds ends the transfer. A
  // slow download that keeps moving has no overall time limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Statuses from 400 up become an error code, so an error page is not taken for a feed or a
  // package.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR && status > 0) {
      return core::fail("Could not fetch " + what + ": the server answered " + std::to_string(status));
    }
    // The buffer holds the more exact text when curl filled it; otherwise the general text for the
    // code is used.
    return core::fail("Could not fetch " + what + ": " + (*error ? std::string(error) : curl_easy_strerror(code)));
  }
  t.start();  // an empty body still starts
  return std::move(t.body);
}

}  // namespace

// Endpoints are tried in order, but only a failed fetch leads to the next one. The first feed that
// arrives settles the result, even if read_feed rejects it.
core::Result<std::optional<Release>> check(const Config& config, std::string_view current) {
  if (auto ok = validate(config); !ok) return std::unexpected(ok.error());
  // validate has already refused an empty list, so a failed fetch replaces this text before it
  // could be returned.
  core::Error last{"The updater has no endpoint"};
  for (const std::string& endpoint : config.endpoints) {
    auto text = fetch(endpoint, "the update feed", nullptr, "Accept: application/json");
    if (!text) {
      last = text.error();
      continue;
    }
    return read_feed(*text, current);
  }
  return std::unexpected(last);
}

core::Result<std::string> download(const Release& release, const Config& config, const Progress& progress) {
  // Parsed before the transfer, so that an unusable key does not cost a whole download.
  auto key = parse_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto package = fetch(release.url, "the update", &progress, "Accept: application/octet-stream");
  if (!package) return package;
  // Marks the end of the transfer, not of the check: an error about the signature may still follow
  // it.
  if (progress) progress(Json{{"event", "Finished"}});
  if (auto ok = verify(*package, release.signature, *key); !ok) return std::unexpected(ok.error());
  return package;
}

// Writes the bytes as given and checks no signature, so callers must pass a package that download
// returned. Until the rename succeeds the old program stays untouched, and the failure paths after
// the temporary file is created remove it.
core::Result<void> install(std::string_view package, const fs::path& target) {
  auto failed = [&](const std::string& where, int err) {
    return core::fail("Could not install the update: " + where + ": " + std::strerror(err));
  };
  if (target.empty()) return core::fail("Could not install the update: the installed program was not found");
  // A bare file name has an empty parent, which stands for the current folder.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Beside the target, so that the rename stays within one file system and is atomic.
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // Replaces the X's in temp itself, so the later messages, the unlink and the rename use the real
  // name.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failed(folder.string(), errno);
  // Takes the error number as a value because close and unlink may overwrite errno before the
  // message is built.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failed(temp, err);
  };
  std::string_view rest = package;
  // write may accept only part of the bytes, so the rest is offered again until none is left.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkostemp creates the file without execute permission. fchmod ignores the file mask, so the
  // mode is exactly 0755.
  if (::fchmod(fd, 0755) != 0) return give_up(errno);
  // The contents must reach the disk before the rename; otherwise a crash could leave the
  // program's name on an incomplete file.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failed(temp, err);
  }
  // Replaces the name, not the old file's contents, so a program running from the old file carries
  // on undisturbed.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failed(target.string(), err);
  }
  // Make the new name durable; a failure here leaves the update in place, so it is not reported.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The verified bytes pass straight from memory to disk; a failed download leaves the target alone.
core::Result<void> download_and_install(const Release& release, const Config& config, const fs::path& target,
                                        const Progress& progress) {
  auto package = download(release, config, progress);
  if (!package) return std::unexpected(package.error());
  return install(*package, target);
}

// ---- the installed program -------------------------------------------------------------------

namespace {
fs::path& executable_path() {
  static fs::path p;
  return p;
}
}  // namespace

// Meant to run early, before an update replaces the file. If the link cannot be read the path
// stays empty, and install refuses an empty target.
void remember_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string s = p.string();
  // The file was already replaced before we looked: the name still leads to the new one.
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.erase(s.size() - deleted.size());
  executable_path() = s;
}

const fs::path& installed_executable() { return executable_path(); }

// ---- plug-in ---------------------------------------------------------------------------------

namespace {

// The release is not changed once the entry exists and is read without a lock. The package is
// written later and needs the mutex in Handles.
struct Pending {
  Release release;
  std::optional<std::string> package;  // verified, after `download`
};

// Ids count up from 1 and are not reused, so an older id still leads to the release it was given
// for.
struct Handles {
  std::mutex mutex;
  std::map<std::int64_t, std::shared_ptr<Pending>> by_id;
  std::int64_t next = 1;
};

Handles& handles() {
  static Handles h;
  return h;
}

Json handle_json(std::int64_t rid, const Release& r) {
  return Json{{"rid", rid},
              {"currentVersion", r.current_version},
              {"version", r.version},
              {"date", r.date ? Json(*r.date) : Json(nullptr)},
              {"body", r.body},
              {"rawJson", r.raw}};
}

// Returns a shared pointer, so a job can go on using the entry after the lock, held just for the
// lookup, is released.
core::Result<std::shared_ptr<Pending>> find_handle(const Json& args, std::string_view command) {
  const std::string cmd = "plugin:updater|" + std::string(command);
  auto rid = lib::args::value(args, cmd, "rid");
  if (!rid) return core::fail(rid.error());
  if (!rid->is_number_integer()) {
    return core::fail(lib::args::arg_error(cmd, "rid", lib::args::invalid_type(*rid, "u32")));
  }
  Handles& h = handles();
  std::lock_guard lock(h.mutex);
  auto it = h.by_id.find(rid->get<std::int64_t>());
  if (it == h.by_id.end()) return core::fail("The update is no longer available; check for updates again");
  return it->second;
}

// The page's progress channel, when the call carries one ({"__channel": id}).
Progress channel_of(const Json& args, const ChannelSink& sink) {
  // Without a usable channel the result is an empty function, which the transfer code tests for
  // before each event.
  if (!sink || !args.is_object() || !args.contains("onEvent")) return {};
  const Json& ch = args["onEvent"];
  if (!ch.is_object() || !ch.contains("__channel") || !ch["__channel"].is_number_integer()) return {};
  std::int64_t id = ch["__channel"].get<std::int64_t>();
  return [sink, id](const Json& event) { sink(id, event); };
}

// The plug-in handlers run on the main thread, which a transfer or a disk flush would otherwise
// block.
void in_background(std::function<void()> job) { boost::asio::post(core::blocking_pool(), std::move(job)); }

lib::Answer answer_of(const core::Result<void>& r) {
  if (!r) return std::unexpected(r.error().message);
  return Json(nullptr);
}

}  // namespace

void add_plugins(PluginTable& table, ChannelSink sink, fs::path target) {
  // Read once at start-up: the configuration does not change while the program runs.
  auto config = std::make_shared<const core::Result<Config>>(active_config());

  // A null answer means that the program is up to date. Otherwise the release is stored under a
  // new id, and the answer carries that id for the later commands.
  table["updater|check"] = [config](const Json&, Reply reply) {
    in_background([config, reply = std::move(reply)] {
      // A configuration that failed its checks does not stop start-up; its error is answered when
      // a command needs it.
      if (!*config) return reply(std::unexpected(config->error().message));
      auto found = check(**config, kVersion);
      if (!found) return reply(std::unexpected(found.error().message));
      if (!*found) return reply(Json(nullptr));
      Handles& h = handles();
      std::int64_t rid;
      {
        std::lock_guard lock(h.mutex);
        rid = h.next++;
        h.by_id[rid] = std::make_shared<Pending>(Pending{**found, std::nullopt});
      }
      // Sent after the lock is released, so the page's next call finds the entry without waiting
      // on this reply.
      reply(handle_json(rid, **found));
    });
  };

  table["updater|download"] = [config, sink](const Json& args, Reply reply) {
    auto pending = find_handle(args, "download");
    if (!pending) return reply(std::unexpected(pending.error().message));
    // The channel is read from args now, before the job is posted, because args is a reference
    // that may be gone when the job runs.
    in_background([config, pending = *pending, progress = channel_of(args, sink), reply = std::move(reply)] {
      if (!*config) return reply(std::unexpected(config->error().message));
      auto package = download(pending->release, **config, progress);
      if (!package) return reply(std::unexpected(package.error().message));
      {
        // Taken after the transfer, so a long download does not hold up other commands that look
        // up an id.
        std::lock_guard lock(handles().mutex);
        pending->package = std::move(*package);
      }
      reply(Json(nullptr));
    });
  };

  table["updater|install"] = [target](const Json& args, Reply reply) {
    auto pending = find_handle(args, "install");
    if (!pending) return reply(std::unexpected(pending.error().message));
    in_background([pending = *pending, target, reply = std::move(reply)] {
      // A copy made under the lock, so the slow disk work below runs without it.
      std::optional<std::string> package;
      {
        std::lock_guard lock(handles().mutex);
        package = pending->package;
      }
      if (!package) return reply(std::unexpected(std::string("The update has not been downloaded yet")));
      auto installed = install(*package, target);
      // After a failure the package stays and the page can try again without a new download. After
      // success it is gone, and another install with the same id is told to download first.
      if (installed) {
        std::lock_guard lock(handles().mutex);
        pending->package.reset();  // installed: no need to hold the bytes any longer
      }
      reply(answer_of(installed));
    });
  };

  // Stores nothing in the entry: a later install with the same id still needs a download of its
  // own.
  table["updater|download_and_install"] = [config, sink, target](const Json& args, Reply reply) {
    auto pending = find_handle(args, "download_and_install");
    if (!pending) return reply(std::unexpected(pending.error().message));
    in_background([config, pending = *pending, progress = channel_of(args, sink), target, reply = std::move(reply)] {
      if (!*config) return reply(std::unexpected(config->error().message));
      reply(answer_of(download_and_install(pending->release, **config, target, progress)));
    });
  };
}

}  // namespace marlevon::shell::updater
