/*
 * Builds and queries the requests and responses that handlers work with. A body that was read
 * successfully is kept in `body_`, and later body() calls and body_consumed() rely on that copy
 * instead of the source. Header lookups on both types ignore ASCII case, while stored names keep
 * the spelling they were given.
 */
#include "net/http.hpp"

#include <algorithm>

namespace marlevon::net {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

// The match is exact and case-sensitive: "get" and "TRACE" both give Method::Other, so the
// original text can't be recovered from the result.
Method parse_method(std::string_view text) {
  static constexpr std::pair<std::string_view, Method> kNames[] = {
      {"GET", Method::Get},     {"HEAD", Method::Head},     {"POST", Method::Post},       {"PUT", Method::Put},
      {"PATCH", Method::Patch}, {"DELETE", Method::Delete}, {"OPTIONS", Method::Options},
  };
  for (const auto& [name, m] : kNames) {
    if (name == text) return m;
  }
  return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded, whatever the locale: 'C' is 67, and 67 - 65 + 97 gives 99, 'c'.
    // Other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pointer leads into `headers` and is good only until that vector changes.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string& Request::param(std::string_view name) const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::string kEmpty;
  auto it = params.find(std::string(name));
  return it == params.end() ? kEmpty : it->second;
}

boost::asio::awaitable<void> Request::room_for(std::size_t size) {
  if (body_source) co_await body_source->room_for(size);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::body(std::size_t limit) {
  if (body_) {
    // The limit of this call counts, not that of the first: a kept body of 10 bytes is refused by
    // body(5) but still given to a later body(20).
    if (body_->size() > limit) co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    co_return *body_;
  }
  if (!body_source) {
    // Storing the empty text makes body_consumed() true here too.
    body_ = std::string();
    co_return std::string();
  }
  auto r = co_await body_source->read(limit);
  // `body_` stays unset on failure, so a later call asks the source again.
  if (!r) co_return std::unexpected(std::move(r.error()));
  body_ = std::move(*r);
  co_return *body_;
}

Request Request::make(Method method, std::string target, std::vector<Header> headers, std::optional<std::string> body) {
  Request r;
  r.method = method;
  r.method_text = std::string(method_name(method));
  r.target = std::move(target);
  // Only the first "?" splits: "/a?x=1?y" gives path "/a" and query "x=1?y". Without one, q is
  // npos and substr takes the whole target.
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  if (r.path.empty()) r.path = "/";
  r.headers = std::move(headers);
  r.body_ = std::move(body);
  if (!r.body_) r.body_ = std::string();
  return r;
}

Response& Response::set_header(std::string name, std::string value) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
  if (it == headers.end()) {
    headers.push_back(Header{std::move(name), std::move(value)});
    return *this;
  }
  // The first match keeps its place and its spelling of the name; later duplicates go. `name` is
  // still intact for that comparison, since it is moved only in the branch that returned.
  it->value = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const Header& h) { return iequals(h.name, name); }),
                headers.end());
  return *this;
}

Response& Response::add_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

Response Response::json(unsigned status, const core::Json& value) {
  Response r;
  r.status = status;
  r.headers.push_back(Header{"content-type", "application/json"});
  r.body = core::dump_compact(value);
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.push_back(Header{"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::event_stream(std::shared_ptr<EventSource> source) {
  Response r;
  r.status = 200;
  r.headers.push_back(Header{"content-type", "text/event-stream"});
  r.headers.push_back(Header{"cache-control", "no-cache"});
  r.stream = std::move(source);
  return r;
}

// `f` runs without suspending, so blocking work in it holds the thread. The coroutine reads `f`
// from the closure, so the Handler must outlive the call.
Handler sync(std::function<Response(Request&)> f) {
  return [f = std::move(f)](Request& req) -> boost::asio::awaitable<Response> { co_return f(req); };
}

}  // namespace marlevon::net
