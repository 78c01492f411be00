#pragma once
// The server's own routes (GET /status, POST /auth/validate, GET /widget.js, GET /events), the
// origin layer and the token check.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.hpp"

namespace marlevon::server {
struct AppState;
}

namespace marlevon::server::http {

// The core route group.
net::Router router(const std::shared_ptr<AppState>& state);

// The cross-origin layer (outermost): answers every OPTIONS itself and adds the headers.
net::Layer cors(bool any_origin);

// The Host check of a server that listens on loopback only (outermost): a request naming another
// host gets 403 "Host not allowed". A page whose name an attacker rebinds to 127.0.0.1 then reads
// nothing of the server.
net::Layer host_check();

// Whether a server on loopback only serves a request with this Host value: `localhost`,
// `127.0.0.1` or `[::1]` (any case, with or without a port), the host of an origin listed in
// MARLEVON_ALLOWED_ORIGINS, or an empty value (no name to rebind).
bool host_allowed(std::string_view host);

// The token check: exempt paths pass; otherwise the project token (Bearer header, else the
// query `token`) or 401 {"error":"Unauthorized"}.
net::Layer auth(std::shared_ptr<const AppState> state);

// The any-origin flag of a start: the argument, else MARLEVON_ANY_ORIGIN == "1".
bool any_origin_flag(bool any_origin_argument);

// The origin rule (reads MARLEVON_ALLOWED_ORIGINS on each call).
bool origin_allowed(std::string_view origin);

// Exempt paths of the token check, compared with the whole path.
bool token_exempt(std::string_view path);

// The token a request offers: the Bearer header's, else the query's last `token`.
std::optional<std::string> request_token(const net::Request& req);

// Byte-for-byte comparison in time independent of where the texts differ.
bool token_equals(std::string_view expected, std::string_view given);

// The prefix line of /widget.js for a host text (quote and backslash escaped).
std::string widget_prefix(std::string_view host);

}  // namespace marlevon::server::http
