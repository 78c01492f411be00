/*
 * Answers JSON-RPC 2.0 messages posted to /mcp, so that a client can list, read and update a
 * project's annotations. The route reads the body into an RpcRequest, respond chooses by method,
 * call_tool chooses by tool name, and the outcome is written into an envelope around the request's
 * own id. Failures take two ways: arguments that do not read become an RpcError and so a JSON-RPC
 * error, while a missing annotation or a failed store call becomes an ordinary result marked
 * isError. No session is kept between requests: they share one constant ToolContext, and tools go
 * to the store on each call.
 */
#include "server/review/mcp.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/body.hpp"
#include "server/app_state.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::mcp {

namespace {

// One literal, so that what clients get is exactly what is written here.
constexpr std::string_view kToolsLiteral =
    R"~([{"name":"list_annotations","title":"List annotations",)~"
    R"~("description":"List Marlevon annotations (visual feedback left on the site) for this project, newest first.",)~"
    R"~("inputSchema":{"type":"object","properties":{)~"
    R"~("status":{"type":"string","enum":["queued","running","applying","completed","failed","closed","review"],)~"
    R"~("description":"Only return annotations with this status"},)~"
    R"~("limit":{"type":"integer","minimum":1,"maximum":200,"description":"Max results (default 50)"}}},)~"
    R"~("annotations":{"readOnlyHint":true}},)~"
    R"~({"name":"get_annotation","title":"Get annotation",)~"
    R"~("description":"Get a single annotation with its full details: feedback, conversation, changes and activity.",)~"
    R"~("inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"Annotation id"}},"required":["id"]},)~"
    R"~("annotations":{"readOnlyHint":true}},)~"
    R"~({"name":"update_annotation_status","title":"Update annotation status",)~"
    R"~("description":"Set the status of an annotation, optionally with a short reply or summary shown to the user.",)~"
    R"~("inputSchema":{"type":"object","properties":{)~"
    R"~("id":{"type":"string","description":"Annotation id"},)~"
    R"~("status":{"type":"string","enum":["queued","running","applying","completed","failed","closed","review"]},)~"
    R"~("reply":{"type":"string","maxLength":5000,"description":"Message shown to the user"},)~"
    R"~("summary":{"type":"string","maxLength":1000,"description":"Short summary of what was done"}},)~"
    R"~("required":["id","status"]}},)~"
    R"~({"name":"get_element_context","title":"Get element context",)~"
    R"~("description":"Get the DOM/framework context captured for the annotated element: selectors, computed styles, )~"
    R"~(matched CSS rules, component info, console/network logs and an element screenshot when available.",)~"
    R"~("inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"Annotation id"}},"required":["id"]},)~"
    R"~("annotations":{"readOnlyHint":true}}])~";

// How a value that did not fit is named in a reader's description.
std::string describe(const Json& v) {
  // Scalars are shown with their value, but arrays and objects only by kind, so a large argument
  // is not echoed back in the error. The default branch takes the JSON library's remaining kinds,
  // such as binary.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + core::dump_compact(v) + "`";
    case Json::value_t::number_float: return "floating point `" + core::dump_compact(v) + "`";
    case Json::value_t::string: return "string " + core::dump_compact(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// An empty `field` leaves the prefix out, for when the arguments as a whole are wrong. With field
// "limit" and value -3 the text reads: `limit`: invalid type: integer `-3`, expected an unsigned
// integer.
std::string invalid_type(std::string_view field, const Json& v, std::string_view expected) {
  std::string out;
  if (!field.empty()) out += "`" + std::string(field) + "`: ";
  out += "invalid type: " + describe(v) + ", expected " + std::string(expected);
  return out;
}

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// The argument readers below pass their failures through here, so a client sees the same code and
// the same opening words whichever field was wrong.
RpcError invalid_arguments(const std::string& why) { return RpcError{kInvalidParams, "Invalid arguments: " + why}; }

// A member of an object, or nullptr.
const Json* member(const Json& obj, std::string_view key) {
  // A value that is no object answers like a missing key, so callers may ask absent or null params
  // without a check first. The pointer leads into `obj`, which must outlive it.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The "arguments" of params: missing becomes {}, a present null stays null (and does not read).
Json arguments_of(const Json& params) {
  // The answer is a copy, so the readers hold it in a local for as long as they use pointers from
  // member(). Params that are no object also give {}, and then it is the required fields that are
  // reported missing.
  const Json* a = member(params, "arguments");
  return a ? *a : Json::object();
}

core::Result<void> require_object(const Json& v) {
  if (!v.is_object()) return core::fail(invalid_type("", v, "an object"));
  return {};
}

core::Result<std::string> required_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return core::fail(missing(key));
  if (!v->is_string()) return core::fail(invalid_type(key, *v, "a string"));
  return v->get<std::string>();
}

// Missing and null both read as none. An empty string is kept as a value here; it is the update
// tool that later passes over it.
core::Result<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return core::fail(invalid_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// The field's name is put before the reader's own message, since status_from_json is given only
// the value and cannot name the field.
core::Result<Status> status_field(std::string_view key, const Json& v) {
  auto st = status_from_json(v);
  if (!st) return core::fail("`" + std::string(key) + "`: " + st.error().message);
  return *st;
}

}  // namespace

// Members may come in any order, so whether `method` was there is decided after the walk. Members
// outside the three names, `jsonrpc` among them, match no branch and are ignored.
core::Result<RpcRequest> request_from_node(const core::JsonNode& body) {
  RpcRequest req;
  bool has_method = false;
  auto walked = core::for_each_member(body, "RpcRequest", {"method", "params", "id"},
                                      [&](int idx, const core::JsonMember& m) -> core::Result<void> {
                                        // `idx` is the member's place in the name list given
                                        // above: 0 is method, 1 is params, 2 is id. Reordering
                                        // that list means changing these branches too.
                                        if (idx == 0) {
                                          if (!m.value.is_string())
                                            return core::fail("RpcRequest: `method`: expected a string, found " +
                                                              core::describe(m.value));
                                          req.method = m.value.text;
                                          has_method = true;
                                        } else if (idx == 1) {
                                          // Params are kept in whatever form they came; each
                                          // method checks the shape it needs, so a wrong shape is
                                          // reported under the request's id.
                                          req.params = core::to_json(m.value);
                                        } else if (idx == 2 && !m.value.is_null()) {
                                          // A null id is left unset, the same as an absent one,
                                          // and the message then counts as a notification that
                                          // gets no JSON-RPC answer.
                                          req.id = core::to_json(m.value);
                                          // A number goes back as it was written: a double would lose digits.
                                          const bool as_written = m.value.is_number() && !m.value.text.empty();
                                          // `id_text` is ready-made JSON: the number 1.0 goes back
                                          // as 1.0, and a string id keeps its quotes and escapes
                                          // through dump_compact. The envelope relies on this, as
                                          // it writes the text unchanged.
                                          req.id_text = as_written ? m.value.text : core::dump_compact(*req.id);
                                        }
                                        return {};
                                      });
  if (!walked) return std::unexpected(walked.error());
  if (!has_method) return core::fail("RpcRequest: missing field `method`");
  return req;
}

namespace {
// {"jsonrpc":"2.0","id":<id>,"<member>":<value>}, the id written as given.
std::string envelope(std::string_view id, std::string_view member, const Json& value) {
  // `id` goes in without escaping, so it must already be JSON text. The value comes last, followed
  // only by the closing brace; success_envelope_spliced counts on that ending to find where the
  // image data belongs.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += ",\"";
  out += member;
  out += "\":";
  out += core::dump_compact(value);
  out += '}';
  return out;
}
}  // namespace

std::string success_envelope(std::string_view id, const Json& result) { return envelope(id, "result", result); }

std::string error_envelope(std::string_view id, const RpcError& error) {
  Json err = Json::object();
  err["code"] = error.code;
  err["message"] = error.message;
  return envelope(id, "error", err);
}

const std::string& method_not_allowed_body() {
  // The id is null because this answer is given without reading any request.
  static const std::string body = R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Method not allowed."},"id":null})~";
  return body;
}

Json initialize(const Json& params) {
  // Starts from the first listed version and changes only when the client asked for one that is
  // also listed. An unknown, missing or non-string version therefore gets the first one rather
  // than an error, and the client decides whether to go on.
  std::string_view version = kProtocolVersions[0];
  if (const Json* v = member(params, "protocolVersion"); v && v->is_string()) {
    const auto& asked = v->get_ref<const std::string&>();
    for (auto known : kProtocolVersions)
      if (asked == known) version = known;
  }
  Json result = Json::object();
  result["protocolVersion"] = std::string(version);
  result["capabilities"] = core::parse_json_last_wins(R"~({"tools":{"listChanged":false}})~").value();
  result["serverInfo"] = core::parse_json_last_wins(R"~({"name":"marlevon","version":"0.1.0"})~").value();
  return result;
}

std::string_view tools_literal() { return kToolsLiteral; }

const Json& tools() {
  // Parsed once, on the first call, and shared from then on. value() throws if the literal is not
  // valid JSON, so a slip in editing it shows only when the list is first used.
  static const Json list = core::parse_json_last_wins(kToolsLiteral).value();
  return list;
}

// Taken by position: entry 1 of the literal is get_annotation, whose only property is `id`.
// Putting another tool in that place would change what this answers.
Json id_schema() { return tools()[1]["inputSchema"]; }

// The value travels as a string holding JSON, so a client parses it a second time. If the writer
// throws, as it can on text that is not valid UTF-8, the item is kept with empty text and the
// request still gets an answer.
Json text(const Json& value) {
  std::string written;
  try {
    written = core::dump_pretty(value);
  } catch (const std::exception&) {
    written.clear();
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(written);
  return item;
}

// This is a result, not an RpcError: it goes out in a success envelope, and only `isError` tells
// the client that the tool failed. The message is plain text, not JSON.
Json tool_error(const std::string& message) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = message;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = true;
  return result;
}

RpcResult<ListArgs> list_args(const Json& params) {
  Json a = arguments_of(params);
  if (auto ok = require_object(a); !ok) return std::unexpected(invalid_arguments(ok.error().message));
  ListArgs out;
  if (const Json* s = member(a, "status"); s && !s->is_null()) {
    auto st = status_field("status", *s);
    if (!st) return std::unexpected(invalid_arguments(st.error().message));
    out.status = *st;
  }
  // The range is not checked here: -1 and 2.5 fail as a wrong type, while an unsigned 0 or 500 is
  // accepted and brought into range later by effective_limit.
  if (const Json* l = member(a, "limit"); l && !l->is_null()) {
    if (!l->is_number_unsigned()) return std::unexpected(invalid_arguments(invalid_type("limit", *l, "an unsigned integer")));
    out.limit = l->get<std::uint64_t>();
  }
  return out;
}

RpcResult<IdArgs> args(const Json& params) {
  Json a = arguments_of(params);
  if (auto ok = require_object(a); !ok) return std::unexpected(invalid_arguments(ok.error().message));
  auto id = required_text(a, "id");
  if (!id) return std::unexpected(invalid_arguments(id.error().message));
  return IdArgs{std::move(*id)};
}

// Fields are read in the order id, status, reply, summary, and the first that fails is the one
// reported. Unlike in list_args, a null status is not taken as absent but handed to the status
// reader.
RpcResult<UpdateArgs> update_args(const Json& params) {
  Json a = arguments_of(params);
  if (auto ok = require_object(a); !ok) return std::unexpected(invalid_arguments(ok.error().message));
  UpdateArgs out;
  auto id = required_text(a, "id");
  if (!id) return std::unexpected(invalid_arguments(id.error().message));
  out.id = std::move(*id);
  const Json* s = member(a, "status");
  if (!s) return std::unexpected(invalid_arguments(missing("status")));
  auto st = status_field("status", *s);
  if (!st) return std::unexpected(invalid_arguments(st.error().message));
  out.status = *st;
  auto reply = optional_text(a, "reply");
  if (!reply) return std::unexpected(invalid_arguments(reply.error().message));
  out.reply = std::move(*reply);
  auto summary = optional_text(a, "summary");
  if (!summary) return std::unexpected(invalid_arguments(summary.error().message));
  out.summary = std::move(*summary);
  return out;
}

std::size_t effective_limit(const std::optional<std::uint64_t>& limit) {
  if (!limit) return 50;
  // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 1000 becomes 200. Clamping
  // comes before the cast, so a huge 64-bit number cannot be cut down to a small one where size_t
  // is narrower.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 200));
}

// The bounds repeat the maxLength values in the tool list and must change with them. They are
// inclusive: a reply of 5000 characters fits and one of 5001 does not.
bool update_texts_fit(const UpdateArgs& a) {
  if (a.reply && core::count_chars(*a.reply) > 5000) return false;
  if (a.summary && core::count_chars(*a.summary) > 1000) return false;
  return true;
}

// A missing or non-string name becomes "", which matches no tool and so ends as an unknown tool
// error.
std::string tool_name(const Json& params) {
  const Json* n = member(params, "name");
  return n && n->is_string() ? n->get<std::string>() : std::string();
}

// The short form used for lists and for the answer to an update. Stage and provider are written as
// null when unset, so the keys are the same for each annotation.
Json summarize(const Annotation& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["status"] = std::string(to_string(a.status));
  out["stage"] = a.stage ? Json(*a.stage) : Json();
  out["priority"] = std::string(to_string(a.priority));
  out["feedback"] = a.feedback;
  out["url"] = a.url;
  out["selector"] = a.selector;
  out["provider"] = a.provider ? Json(*a.provider) : Json();
  out["createdAt"] = a.created_at;
  out["updatedAt"] = a.updated_at;
  return out;
}

namespace {

Json content(Json items) {
  Json result = Json::object();
  result["content"] = std::move(items);
  return result;
}

std::string not_found(const std::string& id) { return "Annotation " + id + " not found"; }

RpcResult<Json> list_annotations_tool(const ToolContext& ctx, const Json& params) {
  auto a = list_args(params);
  if (!a) return std::unexpected(a.error());
  // Filter and limit are both handed to the store. When nothing matches, the client still gets one
  // text item, holding an empty array, and no error.
  auto found = store::list_annotations(ctx.project_id, a->status, effective_limit(a->limit));
  Json list = Json::array();
  for (const auto& ann : found) list.push_back(summarize(ann));
  return content(Json::array({text(list)}));
}

RpcResult<Json> get_annotation_tool(const ToolContext& ctx, const Json& params) {
  auto a = args(params);
  if (!a) return std::unexpected(a.error());
  auto read = store::get_annotation(ctx.project_id, a->id);
  if (!read) return tool_error(read.error().message);
  auto& ann = *read;
  if (!ann) return tool_error(not_found(a->id));
  // Both are dropped from the answer only; nothing is saved here. The site context can still be
  // had through get_element_context.
  ann->events.reset();
  ann->site_context.reset();
  return content(Json::array({text(to_json(*ann))}));
}

RpcResult<Json> update_annotation_status_tool(const ToolContext& ctx, const Json& params) {
  auto a = update_args(params);
  if (!a) return std::unexpected(a.error());
  // Checked before the store is opened, so a text that is too long changes nothing, not even the
  // status.
  if (!update_texts_fit(*a)) return std::unexpected(RpcError{kInvalidParams, "reply max 5000 chars, summary max 1000 chars"});
  // One store operation from the read to the save, so a run, a review route or another program
  // saving meanwhile is not overwritten.
  auto saved = store::update_annotations(ctx.project_id, [&](const store::AnnotationLookup& find) {
    Annotation* ann = find(a->id);
    // An unknown id touches no record. The caller learns of it below from the empty list of saved
    // annotations, which is kept apart from a failed save.
    if (!ann) return;
    ann->status = a->status;
    ann->updated_at = store::now();
    // An empty text counts as not given: the earlier reply or summary stays, so this tool can
    // replace them but not clear them.
    if (a->reply && !a->reply->empty()) ann->reply = *a->reply;
    if (a->summary && !a->summary->empty()) ann->summary = *a->summary;
  });
  if (!saved) return tool_error("Failed to save annotation: " + saved.error().message);
  if (saved->empty()) return tool_error(not_found(a->id));
  const Annotation& ann = saved->front();
  // Sent only after the save succeeded, so listeners do not hear of a change that was lost. They
  // get the whole annotation, the caller only its summary. A context may come without a broadcast
  // function.
  if (ctx.broadcast) ctx.broadcast("annotation:updated", to_json(ann));
  return content(Json::array({text(summarize(ann))}));
}

// The annotation's screenshot file, when there is one. The id becomes a file name only when it
// is one plain path component, so a stored id can never point outside the folder.
std::optional<std::filesystem::path> screenshot_of(const std::string& project_id, const std::string& id) {
  if (!store::valid_project_id(id)) return std::nullopt;
  auto dir = store::screenshots_dir(project_id);
  if (!dir) return std::nullopt;
  auto file = *dir / (id + ".png");
  std::error_code ec;
  // The error_code form does not throw: a file that is missing or cannot be examined simply means
  // there is no screenshot.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

RpcResult<Json> get_element_context_tool(const ToolContext& ctx, const Json& params) {
  auto a = args(params);
  if (!a) return std::unexpected(a.error());
  auto read = store::get_annotation(ctx.project_id, a->id);
  if (!read) return tool_error(read.error().message);
  auto& ann = *read;
  if (!ann) return tool_error(not_found(a->id));
  auto shot = screenshot_of(ctx.project_id, ann->id);
  Json context = Json::object();
  context["url"] = ann->url;
  context["selector"] = ann->selector;
  Json extra = Json::array();
  if (ann->additional_selectors)
    for (const auto& s : *ann->additional_selectors) extra.push_back(s);
  context["additionalSelectors"] = std::move(extra);
  // Absent context is written as {}, and an absent screenshot path as null, so a client finds the
  // same keys either way.
  context["siteContext"] = ann->site_context ? *ann->site_context : Json::object();
  context["screenshotPath"] = shot ? Json(shot->string()) : Json();
  Json items = Json::array({text(context)});
  if (shot) {
    auto file = core::read_file(*shot);
    // If the file cannot be read, the image item is left out, while the text item still names its
    // path. The image is added last, with mimeType set right after data, because
    // success_envelope_spliced looks for exactly that ending.
    if (file.state == core::ReadState::Ok) {
      Json image = Json::object();
      image["type"] = "image";
      image["data"] = core::base64_encode(file.text);
      image["mimeType"] = "image/png";
      items.push_back(std::move(image));
    }
  }
  return content(std::move(items));
}

// The success envelope of a tool result. A screenshot is megabytes of Base64, which needs no
// escaping: it is left out of the JSON writer (byte-wise, the slow part) and put in place after.
std::string success_envelope_spliced(std::string_view id, Json result) {
  // What follows the image data in the finished text: its closing quote, the mimeType, then the
  // ends of the item, the content array, the result and the envelope. A change to any of these
  // layers must be repeated here.
  static constexpr std::string_view kImageTail = R"(","mimeType":"image/png"}]}})";
  std::string data;
  if (result.is_object() && result.contains("content") && result["content"].is_array() && !result["content"].empty()) {
    Json& last = result["content"].back();
    if (last.is_object() && last.contains("data") && last["data"].is_string() && last.value("type", "") == "image") {
      // The data is moved out, not copied, and an empty string holds its place, so the writer
      // still produces the quotes that the data will go between.
      data = std::move(last["data"].get_ref<std::string&>());
      last["data"] = "";
    }
  }
  std::string out = success_envelope(id, result);
  // With no image as the last item, the envelope is already complete.
  if (data.empty()) return out;
  auto plain = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  };
  // Splicing skips the writer's escaping, so it is done only when the ending is the expected one
  // and each character is from the Base64 alphabet. Otherwise the data goes back in its place and
  // the whole result is written the slow way.
  if (!out.ends_with(kImageTail) || !std::all_of(data.begin(), data.end(), plain)) {
    result["content"].back()["data"] = std::move(data);
    return success_envelope(id, result);
  }
  // The tail is 28 characters, so in an envelope of 128 the data goes in at position 100, just
  // before the quote that closes the empty string.
  out.insert(out.size() - kImageTail.size(), data);
  return out;
}

}  // namespace

// The names must match those in the tool list exactly, case included. A new tool needs both an
// entry there and a branch here.
RpcResult<Json> call_tool(const ToolContext& ctx, const Json& params) {
  const std::string name = tool_name(params);
  if (name == "list_annotations") return list_annotations_tool(ctx, params);
  if (name == "get_annotation") return get_annotation_tool(ctx, params);
  if (name == "update_annotation_status") return update_annotation_status_tool(ctx, params);
  if (name == "get_element_context") return get_element_context_tool(ctx, params);
  return std::unexpected(RpcError{kInvalidParams, "Unknown tool: " + name});
}

std::optional<std::string> respond(const ToolContext& ctx, const RpcRequest& request) {
  // Decided before the method is looked at, so a notification runs nothing: a tools/call without
  // an id does not change an annotation.
  if (!request.id) return std::nullopt;
  RpcResult<Json> outcome;
  const std::string& m = request.method;
  if (m == "ping") {
    outcome = Json::object();
  } else if (m == "initialize") {
    outcome = initialize(request.params);
  } else if (m == "tools/list") {
    Json result = Json::object();
    // The shared list is copied into the result, so the parsed original stays unchanged for later
    // requests.
    result["tools"] = tools();
    outcome = std::move(result);
  } else if (m == "tools/call") {
    outcome = call_tool(ctx, request.params);
  } else {
    outcome = std::unexpected(RpcError{kMethodNotFound, "Method not found: " + m});
  }
  // Both envelopes take `id_text`, the id as JSON text, not the parsed id.
  if (!outcome) return error_envelope(request.id_text, outcome.error());
  return success_envelope_spliced(request.id_text, std::move(*outcome));
}

net::Response method_not_allowed() {
  return net::Response::text(405, method_not_allowed_body(), "application/json");
}

net::Router router(ToolContext ctx) {
  // The handler keeps its own share of the context, so it outlives this function. Being const, it
  // can be read by several requests at once.
  auto shared = std::make_shared<const ToolContext>(std::move(ctx));
  net::Handler post = [shared](net::Request& req) -> boost::asio::awaitable<net::Response> {
    auto request = co_await net::read_json_as<RpcRequest>(req, request_from_node);
    // The error is already a complete response, made by the body reader, so it is passed on as it
    // is.
    if (!request) co_return std::move(request.error());
    if (!request->id) co_return net::Response::empty(202);
    // Tools read and write store files (and a screenshot of up to megabytes): keep that off the
    // threads that serve connections.
    std::optional<std::string> body;
    // The lambda borrows the request and the context by reference. That holds because the
    // coroutine waits here until the work is done, keeping both alive. Other methods use no store
    // files and are answered in place.
    if (request->method == "tools/call")
      body = co_await core::run_blocking([&] { return respond(*shared, *request); });
    else
      body = respond(*shared, *request);
    if (!body) co_return net::Response::empty(202);
    co_return net::Response::text(200, std::move(*body), "application/json");
  };
  net::Router r;
  r.post("/mcp", std::move(post));
  r.get("/mcp", net::sync([](net::Request&) { return method_not_allowed(); }));
  r.del("/mcp", net::sync([](net::Request&) { return method_not_allowed(); }));
  return r;
}

ToolContext tool_context(const std::shared_ptr<AppState>& state) {
  ToolContext ctx;
  ctx.project_id = state->project.id;
  // Capturing the shared pointer keeps the application state alive for as long as the routes hold
  // this context, so a late broadcast still finds its event hub.
  ctx.broadcast = [state](std::string_view name, const Json& payload) { state->events.broadcast(name, payload); };
  return ctx;
}

net::Router router(const std::shared_ptr<AppState>& state) { return router(tool_context(state)); }

}  // namespace marlevon::server::mcp
