#pragma once
// Our HTTP request and response types. No Beast here: route handlers include only this, router.hpp
// and body.hpp. A handler is a coroutine on the runtime: it may read the body, `co_await` blocking
// work through core::run_blocking, and answers one Response.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace marlevon::net {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

// "GET", "HEAD", … ("OTHER" for Method::Other).
std::string_view method_name(Method m);
Method parse_method(std::string_view text);

// Limit of every request body read by the server.
inline constexpr std::size_t kBodyLimit = 2'097'152;

struct Header {
  std::string name;  // as received for requests; lower case for our answers
  std::string value;
};

// ASCII case-insensitive comparison of header names.
bool iequals(std::string_view a, std::string_view b);

struct BodyError {
  enum class Kind { TooLarge, Io } kind = Kind::Io;
  std::string message;
};

// The request's connection, implemented by the server: reads the body, and waits for room in the
// server's write budget.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
  virtual boost::asio::awaitable<void> room_for(std::size_t size) = 0;
};

struct Request {
  Method method = Method::Get;
  std::string method_text;  // as sent ("GET", …)
  std::string target;       // the request target as sent ("/status?x=1")
  std::string path;         // target without the query; "/" when it has no path
  std::string query;        // text after the first "?", empty when none
  std::vector<Header> headers;
  std::map<std::string, std::string> params;  // `{name}` segments of the matched route, percent-decoded

  // First header of that name (case-insensitive), or none.
  const std::string* header(std::string_view name) const;
  // The `{name}` parameter of the route ("" when the route has none of that name).
  const std::string& param(std::string_view name) const;

  // Reads the whole body once, at most `limit` bytes (Kind::TooLarge beyond); answers
  // `Expect: 100-continue` first. A second call returns the same text.
  boost::asio::awaitable<std::expected<std::string, BodyError>> body(std::size_t limit = kBodyLimit);

  // For a handler about to build an answer of about `size` bytes: waits until the server's write
  // budget has room for it (at once when nothing else is held) and counts it there until it is
  // written, so that answers being built count as well. At once when there is no server.
  boost::asio::awaitable<void> room_for(std::size_t size);

  // True once the body has been read (the connection can then stay open after an answer).
  bool body_consumed() const { return body_.has_value(); }

  // For tests and for calling handlers directly: a request whose body is already known.
  static Request make(Method method, std::string target, std::vector<Header> headers = {},
                      std::optional<std::string> body = std::nullopt);

  // Set by the server.
  std::shared_ptr<BodySource> body_source;
  std::optional<std::string> body_;
};

// The body of a server-sent-event answer: pieces of text written as they come.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Waits at most `timeout` for the next piece: its text, "" when the time ran out with nothing
  // to write, none when the stream has ended.
  virtual boost::asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds timeout) = 0;
  // Called from any thread when the client has gone: a pending or later next() answers none soon.
  virtual void close() = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // lower-case names, written in this order
  std::string body;
  std::shared_ptr<EventSource> stream;  // when set: a chunked stream instead of `body`

  // Replaces every header of that name, or adds it at the end.
  Response& set_header(std::string name, std::string value);
  // Adds a header, keeping others of the same name.
  Response& add_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;

  // Compact JSON with content type application/json.
  static Response json(unsigned status, const core::Json& value);
  // Text with the given content type.
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  // No body, no content type.
  static Response empty(unsigned status);
  // A server-sent-event stream: 200, content type text/event-stream, cache-control no-cache.
  static Response event_stream(std::shared_ptr<EventSource> source);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Turns a plain function into a Handler.
Handler sync(std::function<Response(Request&)> f);

}  // namespace marlevon::net
