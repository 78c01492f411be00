/*
 * Reads JSON request bodies and query strings and builds the plain-text rejections that go with
 * them. The body readers are stacked: read_json_text checks the content type and buffers the body,
 * read_json_tree parses that text, and read_json converts the tree. Each passes a Response up as
 * its error, ready to be sent. Query parsing stands apart and reports no errors: broken escapes
 * are kept as text.
 */
#include "net/body.hpp"

#include "core/utf8.hpp"

namespace marlevon::net {

Response body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response unsupported_media_type() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_rejection(std::string_view detail) {
  return Response::text(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

// For text that is valid JSON but does not fit the expected shape; broken syntax gets 400 instead.
Response json_data_rejection(std::string_view detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

Response query_rejection(std::string_view detail) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

Response path_rejection(std::string_view detail) {
  return Response::text(400, "Invalid URL: " + std::string(detail));
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
bool is_token_char(char c) {
  // The unsigned copy makes bytes from 0x80 up compare as large values where char is signed, so
  // they are refused like control characters.
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}
}  // namespace

bool is_json_content_type(std::string_view value) {
  // Parameters are cut off at the first semicolon, so "Application/JSON; charset=utf-8" is
  // accepted. "application/problem+json" passes too, "text/json" does not.
  std::string_view essence = value.substr(0, value.find(';'));
  essence = trim_ows(essence);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(essence.substr(0, slash));
  std::string sub = lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(sub)) return false;
  if (type != "application") return false;
  if (sub == "json") return true;
  // The length test asks for at least one character before "+json".
  return sub.size() > 5 && sub.ends_with("+json");
}

boost::asio::awaitable<std::expected<std::string, Response>> read_json_text(Request& req) {
  const std::string* ct = req.header("content-type");
  // The type is checked before the body is read, so a wrong one is answered without asking for the
  // body.
  if (!ct || !is_json_content_type(*ct)) co_return std::unexpected(unsupported_media_type());
  auto body = co_await req.body(kBodyLimit);
  if (!body) {
    if (body.error().kind == BodyError::Kind::TooLarge) co_return std::unexpected(body_too_large());
    co_return std::unexpected(Response::text(400, "Failed to buffer the request body: " + body.error().message));
  }
  co_return std::move(*body);
}

boost::asio::awaitable<std::expected<core::JsonNode, Response>> read_json_tree(Request& req) {
  auto text = co_await read_json_text(req);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto tree = core::parse_tree(*text);
  if (!tree) co_return std::unexpected(json_syntax_rejection(tree.error().message));
  co_return std::move(*tree);
}

boost::asio::awaitable<std::expected<core::Json, Response>> read_json(Request& req) {
  auto tree = co_await read_json_tree(req);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  co_return core::to_json(*tree);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be present and hexadecimal, else the percent sign is kept: "%4a" gives 4 *
    // 16 + 10 = 74, the letter J, while "%zz" stays as written.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped plus, "%2B", was handled above and stays a plus.
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    // Pairs are split before decoding, so an escaped "%26" or "%3D" stays inside its name or
    // value. "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y".
    std::string_view piece = query.substr(i, j - i);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view k = piece.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding can produce bytes that are not valid UTF-8, so the repair comes after it.
      out.emplace_back(core::to_utf8_lossy(percent_decode(k, true)), core::to_utf8_lossy(percent_decode(v, true)));
    }
    i = j + 1;
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  for (auto& [k, v] : parse_query(query)) {
    // The last of several equal keys wins: "a=1&a=2" gives "2" for a. A key without a value gives
    // an empty string, a missing key none.
    if (k == key) found = std::move(v);
  }
  return found;
}

}  // namespace marlevon::net
