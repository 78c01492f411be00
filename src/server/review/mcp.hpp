#pragma once
// The MCP endpoint of a project server: JSON-RPC 2.0 over POST /mcp (one request object per call,
// one JSON answer, no session) and the four annotation tools. The framing and the tools are plain
// functions over JSON so that they can be tested without a server; `router` puts them behind /mcp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "net/router.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {
struct AppState;
}

namespace marlevon::server::mcp {

using core::Json;

// The failure of a method: becomes the error envelope.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kServerError = -32000;

template <class T>
using RpcResult = std::expected<T, RpcError>;

// The body of a POST. `id` null counts as absent (a notification).
struct RpcRequest {
  std::string method;
  Json params;  // null when the member is absent
  std::optional<Json> id;
  // The id as it goes back into the answer: a number as it was written, anything else its
  // compact JSON.
  std::string id_text;
};

// Reads a request object (refusing `method`, `params` or `id` given twice); the error text is
// the body reader's 422 description.
core::Result<RpcRequest> request_from_node(const core::JsonNode& body);

// Protocol versions we speak, newest first; the first is also the answer to anything else.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The compact envelopes, keys in the order clients see them; `id` is the id's JSON text.
std::string success_envelope(std::string_view id, const Json& result);
std::string error_envelope(std::string_view id, const RpcError& error);
// The 405 body for GET and DELETE ("error" before "id").
const std::string& method_not_allowed_body();

// The result of "initialize" for the request's params.
Json initialize(const Json& params);

// The four tool descriptors, in order.
const Json& tools();
// The compact text of `tools()` exactly as written in the source.
std::string_view tools_literal();
// The input schema of the tools that take one annotation id.
Json id_schema();

// Content items and tool results.
Json text(const Json& value);  // {"type":"text","text":<value, pretty>}
Json tool_error(const std::string& message);

// Tool argument records, read from params.arguments; unknown members are ignored and null
// counts as absent for optional fields.
struct ListArgs {
  std::optional<Status> status;
  std::optional<std::uint64_t> limit;
};
struct IdArgs {
  std::string id;
};
struct UpdateArgs {
  std::string id;
  Status status = Status::Queued;
  std::optional<std::string> reply;
  std::optional<std::string> summary;
};

RpcResult<ListArgs> list_args(const Json& params);
RpcResult<IdArgs> args(const Json& params);
RpcResult<UpdateArgs> update_args(const Json& params);

// The limit actually used by list_annotations: 50 by default, clamped to 1..200.
std::size_t effective_limit(const std::optional<std::uint64_t>& limit);

// Whether a status update's texts are within their limits (counted in characters).
bool update_texts_fit(const UpdateArgs& a);

// The tool name of a tools/call ("" when params or its "name" is not usable).
std::string tool_name(const Json& params);

// The short form of an annotation that list_annotations and update_annotation_status answer.
Json summarize(const Annotation& a);

// What the tools need of the project server they run in.
struct ToolContext {
  std::string project_id;
  // Sends one server-sent event to the project's subscribers.
  std::function<void(std::string_view name, const Json& payload)> broadcast;
};

// Runs the tool named in params for the project: a tool result (possibly marked isError) or a
// JSON-RPC error. Blocking (store files, the screenshot).
RpcResult<Json> call_tool(const ToolContext& ctx, const Json& params);

// Serves one request: none for a notification (answered 202 without a body), else the compact
// envelope for the 200 answer. Blocking, like call_tool.
std::optional<std::string> respond(const ToolContext& ctx, const RpcRequest& request);

// The 405 answer to GET and DELETE (HEAD gets it without the body).
net::Response method_not_allowed();

// The route group: POST /mcp served by `respond` (off the serving threads), GET and DELETE
// refused with the JSON-RPC error body. Other methods get the router's own 405.
net::Router router(ToolContext ctx);

// The tool context of a project server: its project's id and its event hub.
ToolContext tool_context(const std::shared_ptr<AppState>& state);

// The group that the project server merges.
net::Router router(const std::shared_ptr<AppState>& state);

}  // namespace marlevon::server::mcp
