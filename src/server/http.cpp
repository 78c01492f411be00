/*
 * Answers the status, token check, widget script and event stream routes, and supplies the layers
 * that decide which requests reach a handler. Three tests guard a request: host_check looks at the
 * Host header, cors at the Origin header, and auth at the project token. The first two share the
 * origin list read from the environment, while auth and the validate route share token_equals. The
 * handlers read one shared AppState, which the router's lambdas keep alive.
 */
#include "server/http.hpp"

#include <chrono>
#include <cstdlib>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/app_state.hpp"
#include "server/events.hpp"

namespace marlevon::server::http {

namespace {

// Accepts tab and 0x20 to 0x7E, and also an empty string. The loop variable is unsigned so that
// bytes from 0x80 up compare as large values and are refused, not as negative ones.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

const char* const kAllowMethods = "GET,POST,PATCH,DELETE,OPTIONS";
const char* const kAllowHeaders = "content-type,authorization,cache-control,last-event-id";
const char* const kVary = "origin, access-control-request-method, access-control-request-headers";

// The index passed to the callback is the position in the name list, so 0 is "token" and other
// members are ignored. If no token member is visited, the result is an empty string, not an error.
core::Result<std::string> read_validate_body(const core::JsonNode& node) {
  if (!node.is_object()) return core::fail("invalid type: " + core::describe(node) + ", expected struct ValidateBody");
  std::string token;
  auto r = core::for_each_member(node, "ValidateBody", {"token"}, [&](int idx, const core::JsonMember& m) -> core::Result<void> {
    if (idx != 0) return {};
    if (!m.value.is_string()) return core::fail("token: invalid type: " + core::describe(m.value) + ", expected a string");
    token = m.value.text;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return token;
}

net::Response status(const AppState& state) {
  auto elapsed = std::chrono::steady_clock::now() - state.started;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole seconds and the remainder are converted apart: 2'500'000'000 ns gives 2 + 0.5 = 2.5.
  double uptime = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  core::Json body = core::Json::object();
  body["status"] = "ok";
  body["uptime"] = uptime;
  return net::Response::json(200, body);
}

// The offered token is trimmed before the comparison, which auth does not do with a request's
// token. A project without a token answers 401 to every well-formed body.
boost::asio::awaitable<net::Response> validate(std::shared_ptr<AppState> state, net::Request& req) {
  auto token = co_await net::read_json_as<std::string>(req, read_validate_body);
  if (!token) co_return std::move(token.error());
  std::string_view offered = core::trim(*token);
  const auto& expected = state->project.token;
  if (expected && token_equals(*expected, offered)) {
    core::Json ok = core::Json::object();
    ok["valid"] = true;
    ok["project"] = state->project.name;
    co_return net::Response::json(200, ok);
  }
  core::Json no = core::Json::object();
  no["valid"] = false;
  no["error"] = "Invalid token";
  co_return net::Response::json(401, no);
}

boost::asio::awaitable<net::Response> widget(std::shared_ptr<AppState> state, net::Request& req) {
  auto not_found = [] { return net::Response::text(404, "widget.js not found"); };
  if (!state->widget_path) co_return not_found();
  // The path is a local copy because the blocking task captures it by reference; the coroutine's
  // frame keeps it alive until the read has finished.
  auto path = *state->widget_path;
  auto file = co_await core::run_blocking([&path] { return core::read_file(path); });
  // An unreadable file and one that is not valid UTF-8 get the same 404 as an unset path.
  if (file.state != core::ReadState::Ok || !core::is_valid_utf8(file.text)) co_return not_found();
  std::string host;
  const std::string* h = req.header("host");
  if (h && visible_ascii(*h)) {
    host = *h;
  } else {
    host = "localhost:" + std::to_string(state->port);
  }
  // The prefix must come before the script, so that the global is already set when the script's
  // own code runs.
  std::string body = widget_prefix(host);
  body += file.text;
  co_return net::Response::text(200, std::move(body), "application/javascript");
}

// `light=1`: the window's lighter stream (see Hub).
net::Response stream(const AppState& state, const net::Request& req) {
  static const std::string kGreeting = Hub::encode("connected", R"({"message":"Connected to Marlevon"})");
  const bool light = net::query_value(req.query, "light") == std::optional<std::string>("1");
  return net::Response::event_stream(state.events.subscribe(kGreeting, light));
}

}  // namespace

std::string widget_prefix(std::string_view host) {
  std::string out = "window.__marlevonOrigin=\"http://";
  for (char c : host) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\";\n";
  return out;
}

net::Router router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.get("/status", [state](net::Request&) -> boost::asio::awaitable<net::Response> { co_return status(*state); });
  r.post("/auth/validate", [state](net::Request& req) { return validate(state, req); });
  r.get("/widget.js", [state](net::Request& req) { return widget(state, req); });
  r.get("/events", [state](net::Request& req) -> boost::asio::awaitable<net::Response> { co_return stream(*state, req); });
  return r;
}

// The variable must be exactly "1"; "true" or an empty value leaves the flag off.
bool any_origin_flag(bool any_origin_argument) {
  if (any_origin_argument) return true;
  const char* v = std::getenv("MARLEVON_ANY_ORIGIN");
  return v && std::string_view(v) == "1";
}

namespace {

// Calls `f` with each listed origin of MARLEVON_ALLOWED_ORIGINS (trimmed, not empty) until it
// answers true; answers whether one did.
template <class F>
bool any_listed_origin(F&& f) {
  const char* env = std::getenv("MARLEVON_ALLOWED_ORIGINS");
  if (!env || !core::is_valid_utf8(env)) return false;
  std::string_view list(env);
  std::size_t i = 0;
  // With j set to the list's size for the last piece, i becomes size + 1 and the loop ends. For
  // "a,,b" the pieces are "a", an empty one that is skipped, and "b".
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view piece = core::trim(list.substr(i, j - i));
    if (!piece.empty() && f(piece)) return true;
    i = j + 1;
  }
  return false;
}

// The host of an origin: the text after its first "://" (up to the next one), in brackets or up
// to its first ":". None without "://".
std::optional<std::string_view> origin_host(std::string_view origin) {
  auto start = origin.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = origin.substr(start + 3);
  rest = rest.substr(0, rest.find("://"));
  if (rest.starts_with("[")) {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(']'));
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

// A listed origin must match in full, with scheme, port and letter case. A loopback host passes
// with any scheme or port, and an origin without "://", such as "null", passes only when listed.
bool origin_allowed(std::string_view origin) {
  if (!visible_ascii(origin)) return false;
  if (any_listed_origin([origin](std::string_view listed) { return listed == origin; })) return true;
  auto host = origin_host(origin);
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

bool host_allowed(std::string_view value) {
  if (value.empty()) return true;
  if (!visible_ascii(value)) return false;
  std::string_view host = value;
  std::optional<std::string_view> port;
  if (value.starts_with("[")) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so the host is the three characters "::1" and the port "8080".
    // Without brackets, "::1" would split at its first colon and be refused for its port ":1".
    host = value.substr(1, close - 1);
    std::string_view after = value.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  // A colon must be followed by one to five digits, so "localhost:" is refused.
  if (port && (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string_view::npos))
    return false;
  if (net::iequals(host, "localhost") || host == "127.0.0.1" || host == "::1") return true;
  return any_listed_origin([host](std::string_view listed) {
    auto listed_host = origin_host(listed);
    return listed_host && !listed_host->empty() && net::iequals(*listed_host, host);
  });
}

net::Layer host_check() {
  return [](net::Request& req, net::Next next) -> boost::asio::awaitable<net::Response> {
    const std::string* host = req.header("host");
    // A request without a Host header goes through.
    if (host && !host_allowed(*host)) co_return net::Response::text(403, "Host not allowed");
    co_return co_await next(req);
  };
}

// Paths must match exactly, so "/status/" still needs a token. The validate route is exempt
// because it checks the token itself.
bool token_exempt(std::string_view path) {
  return path == "/status" || path == "/widget.js" || path == "/providers" || path == "/auth/validate";
}

std::optional<std::string> request_token(const net::Request& req) {
  // The query is read on every request; its token counts only without a Bearer header token.
  auto query_token = net::query_value(req.query, "token");
  if (const std::string* auth = req.header("authorization"); auth && visible_ascii(*auth) && auth->starts_with("Bearer ")) {
    // Skips the seven characters of "Bearer ", matched with that exact case. If nothing follows,
    // the token is empty and the query's is not used.
    return auth->substr(7);
  }
  return query_token;
}

bool token_equals(std::string_view expected, std::string_view given) {
  // Starting at 1 for unequal lengths makes "ab" against "abc" fail although both compared bytes
  // agree. The loop runs through all of the expected token wherever the first difference lies.
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
  }
  return diff == 0;
}

net::Layer cors(bool any_origin) {
  return [any_origin](net::Request& req, net::Next next) -> boost::asio::awaitable<net::Response> {
    const std::string* origin = req.header("origin");
    bool allowed = origin && (any_origin || origin_allowed(*origin));
    // A preflight ends here without calling next, so layers further in never see it. A refused
    // origin also gets 200, but without the allow-origin header.
    if (req.method == net::Method::Options) {
      net::Response res = net::Response::empty(200);
      if (allowed) res.add_header("access-control-allow-origin", *origin);
      res.add_header("vary", kVary);
      res.add_header("access-control-allow-methods", kAllowMethods);
      res.add_header("access-control-allow-headers", kAllowHeaders);
      res.add_header("access-control-max-age", "86400");
      co_return res;
    }
    // Copied before next runs, since the pointer refers to the request's own header and the
    // handlers receive the request as mutable.
    std::string origin_copy = origin ? *origin : std::string();
    net::Response res = co_await next(req);
    if (allowed) res.set_header("access-control-allow-origin", origin_copy);
    res.add_header("vary", kVary);
    res.set_header("access-control-expose-headers", "content-type");
    co_return res;
  };
}

net::Layer auth(std::shared_ptr<const AppState> state) {
  return [state](net::Request& req, net::Next next) -> boost::asio::awaitable<net::Response> {
    if (token_exempt(req.path)) co_return co_await next(req);
    auto token = request_token(req);
    const auto& expected = state->project.token;
    // Without a project token this never holds, so every path that is not exempt answers 401.
    if (token && expected && token_equals(*expected, *token)) co_return co_await next(req);
    co_return net::Response::json(401, core::Json{{"error", "Unauthorized"}});
  };
}

}  // namespace marlevon::server::http
