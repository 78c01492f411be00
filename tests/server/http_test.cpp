/*
 * Checks the HTTP rules of a project server, first as plain functions and then over real
 * connections. The table tests hand origins, hosts, tokens and flags straight to the http
 * functions, with ScopedEnv setting the environment variables these read. RunningServer prepares a
 * site folder and a widget file in a temporary home, and its tests must start a server before they
 * send anything to its port. The event stream tests also take the running server's state,
 * broadcast on its hub and read the frames back from the socket.
 */
#include "server/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "net/http_client.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

using namespace std::chrono_literals;
using test::Connection;

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The destructor puts back the earlier value,
  // or removes the variable if it was not set before, so an empty old value and an absent one stay
  // distinct.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied before setenv runs, since the pointer from getenv may no longer hold
    // after the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OriginRule, Table) {
  // Clears the list, so that a value from the caller's environment cannot turn a refused row into
  // an allowed one.
  ScopedEnv none("MARLEVON_ALLOWED_ORIGINS", nullptr);
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"marlevon://localhost", true},
      {"http://[::1", true},  // no "]": the host runs to the end
      {"http://localhost:3000://x", true},
      {"http://LOCALHOST:3000", false},
      {"http://localhostx:3000", false},
      {"null", false},
      {"http://user@localhost", false},
      {"http://localhost/path", false},
      {"http://192.168.1.20:5173", false},
      {"localhost", false},
      {"http://localhost\x01", false},
      {"http://localhost:3000\xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(OriginRule, AllowedOriginsList) {
  // Items are trimmed and blank ones dropped. If blanks were kept, an empty origin would equal one
  // of them, which the check with "" below rules out.
  ScopedEnv list("MARLEVON_ALLOWED_ORIGINS", " http://192.168.1.20:5173 , , ,http://10.0.0.7:3000");
  EXPECT_TRUE(http::origin_allowed("http://192.168.1.20:5173"));
  EXPECT_TRUE(http::origin_allowed("http://10.0.0.7:3000"));
  // A listed origin is compared as a whole, so a trailing slash or a missing port is enough to
  // refuse it.
  EXPECT_FALSE(http::origin_allowed("http://192.168.1.20:5173/"));
  EXPECT_FALSE(http::origin_allowed(""));
  EXPECT_FALSE(http::origin_allowed("http://10.0.0.7"));
  // The list adds to the loopback rule and does not replace it.
  EXPECT_TRUE(http::origin_allowed("http://localhost:1"));
}

// Which Host a server on loopback only serves: its own names, with or without a port, and the
// hosts of the listed origins. A page on another name that resolves to 127.0.0.1 gets nothing.
TEST(HostRule, Table) {
  // Only the host of a listed origin counts here, not its scheme or port: shop.test is listed with
  // 5173 and passes with 4747. The brackets belong to the IPv6 host.
  ScopedEnv list("MARLEVON_ALLOWED_ORIGINS", "http://shop.test:5173, https://[fd00::7]");
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:4747", true},
      {"LocalHost:4747", true},
      {"127.0.0.1", true},
      {"127.0.0.1:4747", true},
      {"[::1]", true},
      {"[::1]:4747", true},
      {"shop.test:4747", true},  // the host of a listed origin, on the server's port
      {"shop.test", true},
      {"[fd00::7]:4747", true},
      {"", true},  // no name that could have been rebound
      {"evil.example:4747", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"localhostx:4747", false},
      {"127.0.0.2:4747", false},
      {"::1", false},
      {"[::1", false},
      {"localhost:", false},
      {"localhost:47a7", false},
      {"localhost:4747:1", false},
      {"user@localhost", false},
      {"localhost\x01", false},
      {"192.168.1.20:4747", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::host_allowed(c.host), c.allowed) << c.host;
}

TEST(AnyOriginFlag, OnlyExactlyOne) {
  // Either source can turn the flag on and neither can turn it off: "0" leaves a true argument
  // true. The variable is not trimmed, so "1 " does not count.
  struct Case {
    const char* env;
    bool arg;
    bool flag;
  } cases[] = {{"1", false, true}, {"true", false, false}, {"1 ", false, false}, {nullptr, false, false},
               {nullptr, true, true}, {"0", true, true}};
  for (const auto& c : cases) {
    ScopedEnv e("MARLEVON_ANY_ORIGIN", c.env);
    EXPECT_EQ(http::any_origin_flag(c.arg), c.flag) << (c.env ? c.env : "(unset)") << " " << c.arg;
  }
}

TEST(TokenExtraction, Table) {
  // A header that starts with exactly "Bearer " and its space decides alone, and the rest is taken
  // as it is, even when empty. Otherwise the query is used, where the last of several tokens wins
  // and "+" reads as a space. An empty token is a result, distinct from nullopt for none.
  struct Case {
    std::optional<std::string> authorization;
    std::string query;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer T", "", "T"},
      {"bearer T", "", std::nullopt},
      {"bearer T", "token=T", "T"},
      {"Bearer  T", "token=T", " T"},  // a wrong header token is not rescued by the query
      {"Bearer ", "token=T", ""},
      {"Bearer", "token=T", "T"},  // too short to be a Bearer header
      {std::nullopt, "token=a+b", "a b"},
      {std::nullopt, "token=x&token=T", "T"},
      {std::nullopt, "", std::nullopt},
      {"Bearer T\x7F", "token=Q", "Q"},  // a header with a control byte yields nothing
      {"Basic abc", "token=Q", "Q"},
  };
  for (const auto& c : cases) {
    std::vector<net::Header> headers;
    if (c.authorization) headers.push_back({"Authorization", *c.authorization});
    // The question mark is added only with a query, so the other rows test a target that has none.
    auto req = net::Request::make(net::Method::Get, "/events" + (c.query.empty() ? "" : "?" + c.query), headers);
    EXPECT_EQ(http::request_token(req), c.token) << c.authorization.value_or("(none)") << " " << c.query;
  }
}

TEST(TokenEquals, ComparesWholeTexts) {
  EXPECT_TRUE(http::token_equals("abc", "abc"));
  EXPECT_FALSE(http::token_equals("abc", "abd"));
  // A shared beginning is not enough in either direction: the lengths must agree as well.
  EXPECT_FALSE(http::token_equals("abc", "ab"));
  EXPECT_FALSE(http::token_equals("abc", "abcd"));
  EXPECT_FALSE(http::token_equals("abc", ""));
  EXPECT_TRUE(http::token_equals("", ""));
}

TEST(WidgetPrefix, EscapesQuoteAndBackslashOnly) {
  EXPECT_EQ(http::widget_prefix("127.0.0.1:4747"), "window.__marlevonOrigin=\"http://127.0.0.1:4747\";\n");
  EXPECT_EQ(http::widget_prefix(""), "window.__marlevonOrigin=\"http://\";\n");
  // The host lands inside a JavaScript string literal, where a bare quote would end the literal
  // and a bare backslash would change the next character. The text a"b\c is therefore written as
  // a\"b\\c.
  EXPECT_EQ(http::widget_prefix("a\"b\\c"), "window.__marlevonOrigin=\"http://a\\\"b\\\\c\";\n");
}

// A real project server on an ephemeral loopback port.
class RunningServer : public ::testing::Test {
 protected:
  // Only prepares the files; the server is left to the test, which may want it without a widget or
  // with other options.
  void SetUp() override {
    project_dir = home.path() / "site";
    std::filesystem::create_directories(project_dir);
    widget = home.path() / "widget.js";
    test::write_file(widget, "console.log('widget');\n");
  }
  // The widget variable is set only while this function runs, yet later requests still find the
  // file, so the server takes the path when it starts.
  void start(bool with_widget = true) {
    // The path built for none.js lives until the end of this statement, which is enough because
    // setenv copies the value.
    ScopedEnv w("MARLEVON_WIDGET_PATH", with_widget ? widget.c_str() : (home.path() / "none.js").c_str());
    StartOptions o;
    o.dir = project_dir.string();
    // Port 0 lets the system pick a free port; the real one is read from the project record below.
    o.port = 0;
    // Kept short so that the stream tests see a keep-alive well within their 5 s wait.
    o.keep_alive = 300ms;
    auto p = start_server(o);
    ASSERT_TRUE(p) << p.error().message;
    // This home holds a single project, so the first in the list is the one just started.
    project = store::list_projects().front();
    ASSERT_TRUE(project.running_port);
    port = *project.running_port;
  }
  // Runs before the members are destroyed, so the server gets up to 10 s to end while its home
  // folder still exists. An empty id means that no server was recorded, and nothing is stopped.
  void TearDown() override {
    if (!project.id.empty()) {
      (void)stop_server(project.id);
      wait_until_ended(project.id, 10s);
    }
  }
  // Reads the token of the recorded project, so it can be called only after a start has filled it
  // in.
  std::string bearer() const { return "Authorization: Bearer " + *project.token; }

  test::TempHome home;
  std::filesystem::path project_dir;
  std::filesystem::path widget;
  Project project;
  std::uint16_t port = 0;
};

TEST_F(RunningServer, PreflightNeedsNoTokenAndCarriesTheCorsHeaders) {
  start();
  // Browsers send a preflight without the Authorization header, so asking for a token here would
  // block all cross-origin calls that need one.
  auto r = test::request(port, "OPTIONS", "/annotations",
                         {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header_or("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(r->header_or("access-control-allow-methods"), "GET,POST,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(r->header_or("access-control-allow-headers"), "content-type,authorization,cache-control,last-event-id");
  EXPECT_EQ(r->header_or("access-control-max-age"), "86400");
  EXPECT_EQ(r->header_or("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(r->header("access-control-allow-credentials"), nullptr);

  auto refused = test::request(port, "OPTIONS", "/annotations", {"Origin: http://evil.example"});
  ASSERT_TRUE(refused);
  // The refusal lies in the missing allow-origin header, not in the status: without that header
  // the browser does not let the real request go out.
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->header("access-control-allow-origin"), nullptr);
}

TEST_F(RunningServer, UnauthorizedAnswerCarriesCrossOriginHeaders) {
  start();
  auto r = test::request(port, "GET", "/events", {"Origin: http://localhost:5173"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"Unauthorized"})");
  EXPECT_EQ(r->header_or("content-type"), "application/json");
  // A 401 needs this header as well, or the browser would hide the answer and the page could not
  // tell a bad token from a network failure.
  EXPECT_EQ(r->header_or("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(r->header_or("access-control-expose-headers"), "content-type");
  EXPECT_NE(r->header("vary"), nullptr);
}

TEST_F(RunningServer, StatusPathsAndMethods) {
  start();
  // /status is open with or without a query, but /status/ is another path and meets the token
  // check first: 401 without a token, 404 with one. An unknown path behaves the same, so a caller
  // without a token does not learn whether it exists. A wrong method on /status is 405 even
  // without a token.
  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
  } cases[] = {
      {"GET", "/status", false, 200},   {"GET", "/status?x=1", false, 200}, {"GET", "/status/", false, 401},
      {"GET", "/status/", true, 404},   {"POST", "/status", false, 405},    {"HEAD", "/status", false, 200},
      {"GET", "/nothing", false, 401},  {"GET", "/nothing", true, 404},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h;
    if (c.token) h.push_back(bearer());
    auto r = test::request(port, c.method, c.target, h);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->header_or("allow"), "GET,HEAD");
    }
    if (c.status == 404) {
      EXPECT_EQ(r->body, "");
    }
  }
  auto s = test::request(port, "GET", "/status");
  ASSERT_TRUE(s);
  auto j = core::Json::parse(s->body);
  // Compares the raw text, since reading members by name would not show that status is written
  // before uptime.
  EXPECT_EQ(s->body.rfind("{\"status\":\"ok\",\"uptime\":", 0), 0u) << s->body;
  // A number written without a fraction or exponent, such as 0, would be parsed as an integer and
  // fail here.
  EXPECT_TRUE(j["uptime"].is_number_float());
  EXPECT_GE(j["uptime"].get<double>(), 0.0);
  EXPECT_LT(j["uptime"].get<double>(), 60.0);
}

TEST_F(RunningServer, ValidateTable) {
  start();
  std::string t = *project.token;
  const std::string json = "Content-Type: application/json";
  // The status tells the kind of fault: 415 for the content type, 400 for text that is not JSON,
  // 422 for JSON of the wrong shape, 401 for a token that is absent or wrong. So {} gives 401, but
  // a null or repeated token gives 422. Blanks around the token are trimmed and other members
  // ignored. The row with a NUL byte passes its length, 6, because a plain C string would end at
  // that byte.
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string answer_prefix;
  } cases[] = {
      {json, R"({"token":")" + t + R"("})", 200, R"({"valid":true,"project":"site"})"},
      {json, R"({"token":" )" + t + R"(\n"})", 200, R"({"valid":true,"project":"site"})"},
      {"Content-Type: application/json; charset=utf-8", R"({"token":")" + t + R"(","other":1})", 200, R"({"valid":true)"},
      {json, R"({})", 401, R"({"valid":false,"error":"Invalid token"})"},
      {json, R"({"token":"nope"})", 401, R"({"valid":false,"error":"Invalid token"})"},
      {"Content-Type: text/plain", R"({"token":")" + t + R"("})", 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"token":")" + t + R"("})", 415, "Expected request with"},
      {json, R"({"token":)", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"token":")" + t + R"("})" + std::string("\0 junk", 6), 400, "Failed to parse the request body as JSON: "},
      {json, R"(5)", 422, "Failed to deserialize the JSON body into the target type: "},
      {json, R"({"token":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {json, R"({"token":"a","token":"b"})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h;
    // An empty string stands for sending no Content-Type at all, which is refused like a wrong
    // one.
    if (!c.content_type.empty()) h.push_back(c.content_type);
    auto r = test::request(port, "POST", "/auth/validate", h, c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    // Only the beginning is compared, as the rest of a parse error is detail from the JSON reader.
    EXPECT_EQ(r->body.rfind(c.answer_prefix, 0), 0u) << c.body << " → " << r->body;
  }
  // 413 at exactly one byte over the limit, without a token.
  std::string big(2'097'153, ' ');
  // 2,097,153 is 2 × 1024 × 1024 + 1. Blanks alone are not JSON either, so 413 instead of 400
  // shows that the size is judged before the content.
  auto r = test::request(port, "POST", "/auth/validate", {json}, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(RunningServer, OversizedBodyWithoutTokenGets401) {
  start();
  std::string big(3'000'000, ' ');
  // The body is over the size that /auth/validate refuses with 413, but here the missing token is
  // answered first.
  auto r = test::request(port, "POST", "/annotations", {"Content-Type: application/json"}, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(RunningServer, WidgetScriptTable) {
  start();
  // Writes the request by hand because the Host line has to be left out for nullopt and sent empty
  // for "", two cases the server answers differently.
  auto get_raw = [&](std::optional<std::string> host) {
    Connection c(port);
    std::string req = "GET /widget.js HTTP/1.1\r\nConnection: close\r\n";
    if (host) req += "Host: " + *host + "\r\n";
    req += "\r\n";
    c.send(req);
    return c.read_response();
  };
  auto with_host = get_raw("127.0.0.1:4747");
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->status, 200);
  EXPECT_EQ(with_host->header_or("content-type"), "application/javascript");
  EXPECT_EQ(with_host->header("cache-control"), nullptr);
  EXPECT_EQ(with_host->body, "window.__marlevonOrigin=\"http://127.0.0.1:4747\";\nconsole.log('widget');\n");

  auto no_host = get_raw(std::nullopt);
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->body.substr(0, no_host->body.find('\n')),
            "window.__marlevonOrigin=\"http://localhost:" + std::to_string(port) + "\";");

  auto empty_host = get_raw("");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->body.substr(0, empty_host->body.find('\n')), "window.__marlevonOrigin=\"http://\";");

  // The file is read when the request comes, so new content is served without a restart.
  test::write_file(widget, "v2();\n");
  auto replaced = get_raw("localhost:1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->body, "window.__marlevonOrigin=\"http://localhost:1\";\nv2();\n");

  // The byte FF cannot occur in UTF-8. Such a file is answered like a missing one instead of being
  // sent damaged.
  test::write_file(widget, "bad \xFF\n");
  auto not_utf8 = get_raw("localhost");
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(not_utf8->status, 404);
  EXPECT_EQ(not_utf8->body, "widget.js not found");
  EXPECT_EQ(not_utf8->header_or("content-type"), "text/plain; charset=utf-8");

  std::filesystem::remove(widget);
  auto deleted = get_raw("localhost");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 404);

  std::filesystem::create_directory(widget);  // a folder where the file was
  auto folder = get_raw("localhost");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 404);
}

// DNS rebinding: a page at evil.example:PORT whose name now resolves to 127.0.0.1 asks with its
// own name as Host. On loopback only it gets a short refusal and no data, whatever it asks for.
TEST_F(RunningServer, OnLoopbackOnlyAForeignHostIsRefused) {
  start();
  // Uses the server's real port, so that only the name in Host can be the cause of the refusal.
  const std::string evil = "Host: evil.example:" + std::to_string(port);
  for (const char* target : {"/status", "/providers", "/widget.js", "/annotations", "/events"}) {
    // An OPTIONS request would otherwise get the open 200 of a preflight, so the Host rule has to
    // come before it.
    for (const char* method : {"GET", "OPTIONS"}) {
      Connection c(port);
      // The token is valid, so the 403 cannot come from the token check. Origin and Host name the
      // same place, which makes the request same-origin for a browser; the CORS headers would not
      // hold it back, and the server has to refuse it.
      ASSERT_TRUE(c.send(std::string(method) + " " + target + "?token=" + *project.token + " HTTP/1.1\r\n" + evil +
                         "\r\nOrigin: http://evil.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
      auto r = c.read_response();
      ASSERT_TRUE(r) << method << " " << target;
      EXPECT_EQ(r->status, 403) << method << " " << target;
      EXPECT_EQ(r->body, "Host not allowed") << method << " " << target;
      EXPECT_EQ(r->header_or("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("access-control-allow-origin"), nullptr);
    }
  }
  // The server's own names are served.
  for (std::string host : {"localhost:", "127.0.0.1:", "[::1]:"}) {
    Connection c(port);
    ASSERT_TRUE(c.send("GET /status HTTP/1.1\r\nHost: " + host + std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200) << host;
  }
}

// With network access the server answers other machines, which name it as they please.
TEST_F(RunningServer, WithNetworkAccessAnyHostIsServed) {
  // Does the work of start by hand, because start has no way to ask for network access. It must
  // still fill in project, or TearDown would leave the server running.
  ScopedEnv w("MARLEVON_WIDGET_PATH", widget.c_str());
  StartOptions o;
  o.dir = project_dir.string();
  o.network_access = true;
  auto p = start_server(o);
  ASSERT_TRUE(p) << p.error().message;
  project = store::list_projects().front();
  port = *project.running_port;
  Connection c(port);
  ASSERT_TRUE(c.send("GET /widget.js HTTP/1.1\r\nHost: devbox.lan:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The script gets the name that the client itself used, so the widget calls back to an address
  // which that machine can reach.
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "window.__marlevonOrigin=\"http://devbox.lan:" + std::to_string(port) + "\";");
}

TEST_F(RunningServer, WidgetMissingAtStartIs404WithoutToken) {
  // Names a file that is never created; the server starts all the same, and the request gets 404,
  // not 401, because the script needs no token.
  start(false);
  auto r = test::request(port, "GET", "/widget.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "widget.js not found");
}

TEST_F(RunningServer, EventStreamGreetsForwardsAndKeepsAlive) {
  start();
  Connection c(port);
  // The token goes in the query because a browser's EventSource cannot set an Authorization
  // header.
  ASSERT_TRUE(c.send("GET /events?token=" + *project.token + " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:1\r\n\r\n"));
  auto head = c.read_until("\r\n\r\n", 5s);
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("200 OK"), std::string::npos);
  EXPECT_NE(head->find("content-type: text/event-stream"), std::string::npos) << *head;
  EXPECT_NE(head->find("cache-control: no-cache"), std::string::npos) << *head;
  EXPECT_NE(head->find("access-control-allow-origin: http://localhost:1"), std::string::npos) << *head;
  ASSERT_TRUE(c.read_until("event: connected\ndata: {\"message\":\"Connected to Marlevon\"}\n\n", 5s));

  // The server runs in this process, so the test can publish on its hub directly, without changing
  // an annotation.
  auto state = servers().state(project.id);
  ASSERT_TRUE(state);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The hub does not deliver events sent before a subscription, so a broadcast made too early
  // would be lost and the read below would time out.
  while (state->events.subscriber_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  state->events.broadcast("annotation:run", core::Json{{"id", "a1"}, {"update", {{"k", 1}}}});
  ASSERT_TRUE(c.read_until("event: annotation:run\ndata: {\"id\":\"a1\",\"update\":{\"k\":1}}\n\n", 5s));
  // A line that starts with a colon is a comment in the event stream format, so clients skip it.
  // It is due after 300 ms without events.
  ASSERT_TRUE(c.read_until(":\n\n", 5s));
}

// `light=1`: the window's stream. Raw agent updates stay off it and annotations come without
// their `events`; the greeting and the keep-alive are those of the default stream.
TEST_F(RunningServer, LightEventStreamLeavesOutRawUpdatesAndEvents) {
  start();
  Connection c(port);
  ASSERT_TRUE(c.send("GET /events?token=" + *project.token + "&light=1 HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:1\r\n\r\n"));
  auto head = c.read_until("\r\n\r\n", 5s);
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("200 OK"), std::string::npos);
  ASSERT_TRUE(c.read_until("event: connected\ndata: {\"message\":\"Connected to Marlevon\"}\n\n", 5s));
  auto state = servers().state(project.id);
  ASSERT_TRUE(state);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (state->events.subscriber_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Sent before the update on purpose: if the light stream carried it, it would stand ahead of the
  // awaited frame, in the text that the last find searches.
  state->events.broadcast("annotation:run", core::Json{{"id", "a1"}, {"update", {{"k", 1}}}});
  state->events.broadcast("annotation:updated", core::Json{{"id", "a1"}, {"events", {1, 2}}, {"status", "running"}});
  auto got = c.read_until("event: annotation:updated\ndata: {\"id\":\"a1\",\"status\":\"running\"}\n\n", 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("annotation:run"), std::string::npos) << *got;
  ASSERT_TRUE(c.read_until(":\n\n", 5s));
}

}  // namespace
}  // namespace marlevon::server
