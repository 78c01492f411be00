/*
 * Chooses the route for a request and runs it behind the app's layers. Patterns are cut into
 * segments when they are added, with "{}" for each parameter, so parameter names play no part in
 * matching. A request goes from App::handle through the layers to dispatch, which settles the most
 * specific matching segments first and looks at the method only afterwards. The routes are read
 * without a lock, so they must all be added before requests are served.
 */
#include "net/router.hpp"

#include <cstdio>

#include "core/utf8.hpp"
#include "net/body.hpp"

namespace marlevon::net {
namespace {

// Splits "/a/{id}/b" into {"a", "{}", "b"}; the names of parameters go to `names`.
std::vector<std::string> split_pattern(std::string_view pattern, std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Only one leading slash is dropped. "/" gives one empty segment and "/a/" gives {"a", ""}, so a
  // trailing slash makes a different route.
  std::size_t i = pattern.empty() || pattern[0] != '/' ? 0 : 1;
  while (true) {
    std::size_t j = pattern.find('/', i);
    std::string_view seg = pattern.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // The braces must enclose the whole segment: "x{id}" is a literal.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      out.emplace_back("{}");
    } else {
      out.emplace_back(seg);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Cuts the same way as split_pattern, so the two lists can be compared place by place. The views
// point into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    std::size_t j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The path is compared before percent-decoding, so "%61" does not match a literal "a".
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{}") {
      if (path[i].empty()) return false;
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

// True when `a` is more specific than `b`: a literal where the other has a parameter, first place wins.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool pa = a[i] == "{}", pb = b[i] == "{}";
    // Two different lists that match the same path differ somewhere in this way, so the order of
    // registration does not decide between them. For "/a/b", {"a", "{}"} beats {"{}", "b"} at the
    // first place.
    if (pa != pb) return !pa;
  }
  return false;
}

}  // namespace

Router& Router::route(Method method, std::string pattern, Handler handler) {
  Route r;
  r.method = method;
  // Must come before `pattern` is moved away in the next step.
  r.segments = split_pattern(pattern, r.names);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  for (const auto& existing : routes_) {
    // Segments are compared, not pattern text: "/a/{id}" and "/a/{name}" collide under one method.
    if (existing.method == r.method && existing.segments == r.segments) {
      std::fprintf(stderr, "[server] route %s %s given twice; the first is kept\n",
                   std::string(method_name(method)).c_str(), r.pattern.c_str());
      return *this;
    }
  }
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    bool dup = false;
    for (const auto& existing : routes_) {
      if (existing.method == r.method && existing.segments == r.segments) {
        std::fprintf(stderr, "[server] route %s %s given twice; the first is kept\n",
                     std::string(method_name(r.method)).c_str(), r.pattern.c_str());
        dup = true;
        break;
      }
    }
    if (!dup) routes_.push_back(std::move(r));
  }
  return *this;
}

// Repeats the choice dispatch makes without running anything; a change to the matching there must
// be made here too.
std::string Router::match_pattern(Method method, std::string_view path) const {
  auto parts = split_path(path);
  const std::vector<std::string>* best = nullptr;
  for (const auto& r : routes_) {
    if (matches(r.segments, parts) && (!best || more_specific(r.segments, *best))) best = &r.segments;
  }
  if (!best) return "";
  const Route* get = nullptr;
  for (const auto& r : routes_) {
    if (r.segments != *best) continue;
    if (r.method == method) return r.pattern;
    if (r.method == Method::Get) get = &r;
  }
  if (method == Method::Head && get) return get->pattern;
  return "";
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  // These views point into req.path and are used again for the parameters below, so the path must
  // not change before then.
  auto parts = split_path(req.path);
  const std::vector<std::string>* best = nullptr;
  for (const auto& r : routes_) {
    // The method is ignored here. With GET "/a/{id}" and POST "/a/b", a GET of "/a/b" settles on
    // the literal segments and ends in 405, not in the GET route.
    if (matches(r.segments, parts) && (!best || more_specific(r.segments, *best))) best = &r.segments;
  }
  if (!best) co_return Response::empty(404);

  const Route* chosen = nullptr;
  const Route* get = nullptr;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.segments != *best) continue;
    if (!allow.empty()) allow += ',';
    allow += method_name(r.method);
    // GET also answers HEAD, so routes for GET and POST give "GET,HEAD,POST".
    if (r.method == Method::Get) allow += ",HEAD";
    if (r.method == req.method) chosen = &r;
    if (r.method == Method::Get) get = &r;
  }
  // A HEAD route of its own comes first; `get` may be null, which leads to the 405 below.
  if (!chosen && req.method == Method::Head) chosen = get;
  if (!chosen) {
    Response res = Response::empty(405);
    res.set_header("allow", allow);
    co_return res;
  }
  req.params.clear();
  // Counts parameters only: in "/a/{x}/b/{y}", segments 1 and 3 take names 0 and 1.
  std::size_t n = 0;
  for (std::size_t i = 0; i < chosen->segments.size(); ++i) {
    if (chosen->segments[i] != "{}") continue;
    const std::string& name = chosen->names[n++];
    // Decoding after the split lets "%2F" put a slash into the value without adding a segment.
    std::string value = percent_decode(parts[i]);
    if (!core::is_valid_utf8(value)) co_return path_rejection("Invalid UTF-8 in `" + name + "`");
    req.params[name] = std::move(value);
  }
  co_return co_await chosen->handler(req);
}

namespace {
boost::asio::awaitable<Response> run_chain(const App& app, std::size_t i, Request& req) {
  // With two layers, i runs 0, 1, 2, and 2 reaches the router. A layer that never calls `next`
  // ends the chain there.
  if (i == app.layers.size()) co_return co_await app.router.dispatch(req);
  // `app` is held by reference and must outlive the request; `i` is copied, so each `next` knows
  // its own place.
  Next next = [&app, i](Request& r) -> boost::asio::awaitable<Response> { return run_chain(app, i + 1, r); };
  co_return co_await app.layers[i](req, std::move(next));
}
}  // namespace

boost::asio::awaitable<Response> App::handle(Request& req) const { co_return co_await run_chain(*this, 0, req); }

}  // namespace marlevon::net
