/*
 * Checks request routing, middleware layers, query decoding and JSON body reading by calling them
 * directly, with no socket involved. Requests are built in memory, and the coroutines that handle
 * them are driven to completion by a blocking helper, so each expectation sees a finished result.
 * Routing checks rely on handlers that echo a label and the captured parameters, which makes the
 * response body reveal the route that ran. Most checks are tables of cases, and adding a row is
 * the usual way to cover another input.
 */
#include <gtest/gtest.h>

#include "net/body.hpp"
#include "net/router.hpp"
#include "net/run_sync.hpp"

namespace marlevon::net {
namespace {

using test::run_sync;

// The text is captured by value because the handler outlives this call. Parameters follow it as "
// name=value", so "get" with id "abc" answers "get id=abc".
Handler answer(std::string text) {
  return sync([text](Request& req) {
    std::string body = text;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    return Response::text(200, body);
  });
}

// The literal `/annotations/usage` overlaps `/annotations/{id}` and has only a GET handler, which
// lets the tests tell path precedence from method matching.
Router sample() {
  Router r;
  r.get("/status", answer("status"));
  r.get("/annotations", answer("list"));
  r.get("/annotations/usage", answer("usage"));
  r.get("/annotations/{id}", answer("get"));
  r.patch("/annotations/{id}", answer("patch"));
  r.post("/annotations/{id}/approve", answer("approve"));
  return r;
}

// Blocks until the dispatch has finished, so the local `req` stays alive for as long as the
// coroutine refers to it.
Response call(const Router& r, Method m, std::string target) {
  Request req = Request::make(m, std::move(target));
  return run_sync(r.dispatch(req));
}

TEST(Router, MatchesMethodsPathsAndParameters) {
  Router r = sample();
  struct Case {
    Method method;
    const char* target;
    unsigned status;
    const char* body;
    // Null means the header is not checked for that row, not that it must be absent.
    const char* allow;
  } cases[] = {
      {Method::Get, "/status", 200, "status", nullptr},
      {Method::Get, "/status?x=1", 200, "status", nullptr},
      {Method::Get, "/status/", 404, "", nullptr},
      {Method::Get, "/nothing", 404, "", nullptr},
      {Method::Post, "/status", 405, "", "GET,HEAD"},
      {Method::Get, "/annotations/abc", 200, "get id=abc", nullptr},
      {Method::Patch, "/annotations/abc", 200, "patch id=abc", nullptr},
      {Method::Delete, "/annotations/abc", 405, "", "GET,HEAD,PATCH"},
      {Method::Get, "/annotations/usage", 200, "usage", nullptr},
      // A literal segment wins the path: other methods there are 405, not the {id} route.
      {Method::Patch, "/annotations/usage", 405, "", "GET,HEAD"},
      {Method::Get, "/annotations/", 404, "", nullptr},
      {Method::Get, "/annotations/a/b", 404, "", nullptr},
      {Method::Post, "/annotations/x%20y/approve", 200, "approve id=x y", nullptr},
      {Method::Head, "/annotations/abc", 200, "get id=abc", nullptr},
      {Method::Options, "/status", 405, "", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.target);
    Response res = call(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.allow) {
      // Must stop the test here on a missing header, since the next line dereferences the pointer.
      ASSERT_NE(res.header("allow"), nullptr);
      EXPECT_EQ(*res.header("allow"), c.allow);
    }
    if (c.status == 404) {
      EXPECT_EQ(res.header("content-type"), nullptr);
    }
  }
}

// Both routers hold GET `/x`, and the receiver's handler must survive. POST `/x` exists only in
// `b`, so it must join the path that `a` already has.
TEST(Router, MergeKeepsEveryGroupAndTheFirstOfAPair) {
  Router a;
  a.get("/x", answer("a"));
  Router b;
  b.get("/x", answer("b"));  // same pair: ignored
  b.post("/x", answer("b-post"));
  b.get("/y/{name}", answer("y"));
  a.merge(std::move(b));
  EXPECT_EQ(call(a, Method::Get, "/x").body, "a");
  EXPECT_EQ(call(a, Method::Post, "/x").body, "b-post");
  EXPECT_EQ(call(a, Method::Get, "/y/1").body, "y name=1");
}

TEST(App, LayersRunOutermostFirstAndSeeFallbacks) {
  App app;
  app.router.get("/a", answer("a"));
  std::string trace;
  app.layers.push_back([&trace](Request& req, Next next) -> boost::asio::awaitable<Response> {
    trace += "outer ";
    Response res = co_await next(req);
    res.set_header("x-outer", "1");
    co_return res;
  });
  app.layers.push_back([&trace](Request& req, Next next) -> boost::asio::awaitable<Response> {
    trace += "inner ";
    // Returns without calling `next`, so the router is never reached. The 401 still passes back
    // through the outer layer, which adds its header.
    if (req.path == "/blocked") co_return Response::empty(401);
    co_return co_await next(req);
  });
  // The first element fixes the pair type, and the braced ones after it convert to that type.
  for (auto [target, status] : {std::pair{"/a", 200u}, {"/missing", 404u}, {"/blocked", 401u}}) {
    // Without this, the trace of the previous request would still be in front of the next one.
    trace.clear();
    Request req = Request::make(Method::Get, target);
    Response res = run_sync(app.handle(req));
    EXPECT_EQ(res.status, status) << target;
    EXPECT_EQ(trace, "outer inner ") << target;
    ASSERT_NE(res.header("x-outer"), nullptr) << target;
  }
}

TEST(Query, DecodesPairsLikeAForm) {
  struct Case {
    const char* query;
    const char* key;
    // `nullopt` means the key is absent, while an empty string means it is present without a
    // value: "token=" gives "", but "tokens=1" gives `nullopt` for "token".
    std::optional<std::string> value;
  } cases[] = {
      {"token=abc", "token", "abc"},
      {"token=a+b", "token", "a b"},
      {"token=a%20b%2B", "token", "a b+"},
      {"token=x&token=T", "token", "T"},
      {"x=1&&token=&y", "token", ""},
      {"tok%65n=v", "token", "v"},
      {"token=%ff", "token", "\xEF\xBF\xBD"},
      {"token=%zz", "token", "%zz"},
      {"", "token", std::nullopt},
      {"tokens=1", "token", std::nullopt},
  };
  // Rows also pin that the last duplicate wins ("token=x&token=T" gives "T"), that keys are
  // percent-decoded too, that a malformed escape stays as written, and that an invalid UTF-8 byte
  // becomes U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
  }
}

TEST(Body, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/+json", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

// The order shows in which status wins: "5" is valid JSON yet gets 415 without a JSON content
// type, and an oversized body of spaces gets 413 rather than the 400 of a parse failure.
TEST(Body, RejectionsInOrder) {
  auto read = [](std::vector<Header> headers, std::string body) {
    Request req = Request::make(Method::Post, "/x", std::move(headers), std::move(body));
    auto reader = [](const core::JsonNode& n) -> core::Result<int> {
      // A failure here comes after successful parsing, so it surfaces as 422 with this message at
      // the end of the body, not as 400.
      if (!n.is_integer()) return core::fail("expected an integer");
      return static_cast<int>(n.uint_value);
    };
    return run_sync(read_json_as<int>(req, reader));
  };
  const Header json{"Content-Type", "application/json"};
  struct Case {
    std::vector<Header> headers;
    // A `std::string` so a row can hold a NUL byte: the explicit length 7 keeps the junk after
    // "7\0", which a plain literal conversion would cut to a valid "7".
    std::string body;
    unsigned status;
    std::string text_prefix;
  } cases[] = {
      {{}, "5", 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "text/plain"}}, "5", 415, "Expected request with `Content-Type: application/json`"},
      {{json}, "{", 400, "Failed to parse the request body as JSON: "},
      {{json}, "", 400, "Failed to parse the request body as JSON: "},
      {{json}, std::string("7\0 junk", 7), 400, "Failed to parse the request body as JSON: "},
      {{json}, "\"x\"", 422, "Failed to deserialize the JSON body into the target type: expected an integer"},
      {{json}, std::string(kBodyLimit + 1, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = read(c.headers, c.body);
    // Only the first ten characters are printed, as one row's body is longer than `kBodyLimit`.
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 10);
    EXPECT_EQ(r.error().status, c.status);
    // Compares a prefix because parse errors append detail that the table does not fix.
    EXPECT_TRUE(r.error().body.starts_with(c.text_prefix)) << r.error().body;
    EXPECT_EQ(*r.error().header("content-type"), "text/plain; charset=utf-8");
  }
  auto ok = read({json}, "7");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace marlevon::net
