#pragma once
// Reading request bodies and query strings, with the standard rejections as plain-text answers:
//   413 "Failed to buffer the request body: length limit exceeded"
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: …"
//   422 "Failed to deserialize the JSON body into the target type: …"
//   400 "Failed to deserialize query string: …"
//   400 "Invalid URL: …" (a path parameter that is not text)
//
//   auto body = co_await net::read_json_as<ValidateBody>(req, read_validate_body);
//   if (!body) co_return std::move(body.error());
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "net/http.hpp"

namespace marlevon::net {

// The rejections, for handlers that check something themselves.
Response body_too_large();
Response unsupported_media_type();
Response json_syntax_rejection(std::string_view detail);
Response json_data_rejection(std::string_view detail);
Response query_rejection(std::string_view detail);
Response path_rejection(std::string_view detail);

// True for application/json, application/<x>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// Checks the content type (415), then reads the body (413).
boost::asio::awaitable<std::expected<std::string, Response>> read_json_text(Request& req);

// As above, then parses it into the strict tree (400 when it is not JSON).
boost::asio::awaitable<std::expected<core::JsonNode, Response>> read_json_tree(Request& req);

// As above, as a plain value; a key given twice keeps its last value.
boost::asio::awaitable<std::expected<core::Json, Response>> read_json(Request& req);

// Reads the body into a typed record with `reader` (its error → 422). The reader is a plain
// function pointer: a temporary with a destructor in the caller's co_await expression would be
// destroyed twice by g++ 12.
template <class T>
boost::asio::awaitable<std::expected<T, Response>> read_json_as(
    Request& req, core::Result<T> (*reader)(const core::JsonNode&)) {
  auto tree = co_await read_json_tree(req);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto value = reader(*tree);
  if (!value) co_return std::unexpected(json_data_rejection(value.error().message));
  co_return std::move(*value);
}

// application/x-www-form-urlencoded pairs of a query string, in order ("+" is a blank, percent
// escapes decoded, invalid UTF-8 replaced by U+FFFD, empty pieces skipped).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The last value of `key` in the query, or none.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// Percent-decoding of a path segment (invalid escapes kept as they are).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace marlevon::net
