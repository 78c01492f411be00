#pragma once
// Routes: method + pattern, where a `{name}` segment matches exactly one non-empty path segment.
// A path matched by a literal segment wins over a parameter at the same place. An unknown path gets
// 404 with an empty body; a known path asked with another method 405 with `allow`; HEAD is served by
// the GET route without a body. Groups are merged; a group never repeats a (method, pattern) pair.
//
//   net::Router r;
//   r.get("/status", handler).post("/annotations/{id}/reply", reply);
//   app.router.merge(std::move(r));
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace marlevon::net {

class Router {
 public:
  Router& route(Method method, std::string pattern, Handler handler);
  Router& get(std::string pattern, Handler h) { return route(Method::Get, std::move(pattern), std::move(h)); }
  Router& post(std::string pattern, Handler h) { return route(Method::Post, std::move(pattern), std::move(h)); }
  Router& patch(std::string pattern, Handler h) { return route(Method::Patch, std::move(pattern), std::move(h)); }
  Router& put(std::string pattern, Handler h) { return route(Method::Put, std::move(pattern), std::move(h)); }
  Router& del(std::string pattern, Handler h) { return route(Method::Delete, std::move(pattern), std::move(h)); }

  // Adds every route of `other` after ours. A (method, pattern) pair already present is a
  // programming error: it is reported on standard error and the first one kept.
  Router& merge(Router other);

  // Matches and runs the request (sets req.params); 404/405 when nothing matches.
  boost::asio::awaitable<Response> dispatch(Request& req) const;

  // The route that would serve `method` on `path`, for tests: its pattern, or "" when none.
  std::string match_pattern(Method method, std::string_view path) const;

  struct Route {
    Method method;
    std::string pattern;
    std::vector<std::string> segments;  // "{}" marks a parameter
    std::vector<std::string> names;     // parameter names in order
    Handler handler;
  };

 private:
  std::vector<Route> routes_;
};

// A layer wraps the rest of the chain: it may answer itself or call `next` and change the answer.
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
using Layer = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

// What a server serves: the router behind its layers, the first layer outermost.
struct App {
  Router router;
  std::vector<Layer> layers;

  boost::asio::awaitable<Response> handle(Request& req) const;
};

}  // namespace marlevon::net
