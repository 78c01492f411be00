/*
 * Drives one agent run as newline-delimited JSON-RPC over the child's pipes. acp_mode races
 * run_acp against a cancel signal; run_acp sends initialize, then session/load or session/new,
 * then session/prompt, one request at a time. While a request waits, it reads messages itself and
 * passes them to dispatch, which forwards updates and permission questions through the emitter.
 * Outgoing messages go through a queue that one writer task drains, so requests and late
 * permission answers never interleave on the pipe. Agent text gathers in a shared buffer until a
 * tool call or the end of the run flushes it.
 */
#include "server/runs/acp.hpp"

#include <array>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "server/runs/run_queue.hpp"

namespace marlevon::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::Json;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr int kMethodNotFound = -32601;

// The connection "marlevon": framing, the outgoing queue and the tasks tied to it.
struct Connection {
  explicit Connection(core::Child::Pipe pipe) : out(std::move(pipe)) {}
  core::Child::Pipe out;
  std::array<char, kReadBuffer> buf{};
  std::string pending;
  // Length of the front of pending known to hold no line feed, so a long line arriving in pieces
  // is not searched from its start each time.
  std::size_t scanned = 0;
  std::optional<core::QueueSender<std::string>> outbox;
  // Set by the writer and read by next_message, so that a failed write is reported in place of the
  // read error that follows from it.
  std::optional<std::string> write_error;
  bool closed = false;
  std::int64_t next_id = 0;
  // The writer and every permission waiter; all end with the connection.
  std::list<asio::cancellation_signal> tasks;

  // Queues the message and returns without waiting for the write, so true does not mean that the
  // agent has it. The line feed ends the message: compact JSON has none inside, as line feeds in
  // strings are escaped.
  bool send(const Json& message) {
    if (closed || !outbox) return false;
    return outbox->send(core::dump_compact(message) + "\n");
  }

  // A second call does nothing. closed is set before the signals go out, so that a woken task sees
  // it and neither writes nor answers.
  void close() {
    if (closed) return;
    closed = true;
    outbox.reset();
    for (auto& s : tasks) s.emit(asio::cancellation_type::terminal);
  }
};

// Closes the connection on every way out of run_acp, including a cancellation that unwinds the
// coroutine. The writer and the waiters hold their own shared_ptr and would otherwise keep
// waiting.
struct CloseOnExit {
  std::shared_ptr<Connection> conn;
  ~CloseOnExit() { conn->close(); }
};

// Owns the write end, so the agent's input closes when this task ends. One loop writes one message
// at a time, which keeps whole lines in queue order.
asio::awaitable<void> writer(std::shared_ptr<Connection> conn, core::Child::Pipe in,
                             core::QueueReceiver<std::string> rx) {
  for (;;) {
    auto msg = co_await rx.receive();
    if (!msg || conn->closed) co_return;
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(*msg), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (conn->closed) co_return;
      // A broken pipe means the agent is gone, which the reader would report the same way.
      conn->write_error = ec == asio::error::broken_pipe ? std::string("The agent closed the connection")
                                                         : "Could not write to the agent: " + ec.message();
      boost::system::error_code ignored;
      conn->out.cancel(ignored);  // wakes the reader, which reports it
      co_return;
    }
  }
}

// The next JSON object the agent wrote; other lines are skipped. Reads only while the run-event
// queue has room, so a chatty agent waits for the recorder as in line mode.
asio::awaitable<core::Result<Json>> next_message(Connection& c, const Emitter& emitter) {
  bool at_end = false;
  for (;;) {
    auto nl = c.pending.find('\n', c.scanned);
    std::string line;
    if (nl != std::string::npos) {
      line = c.pending.substr(0, nl);
      // With pending holding one full line and the start of a second, the first is handed out and
      // the start of the second stays; the search begins again at 0 because the remainder is
      // unsearched.
      c.pending.erase(0, nl + 1);
      c.scanned = 0;
    } else if (at_end) {
      if (c.write_error) co_return core::fail(*c.write_error);
      co_return core::fail("The agent closed the connection");
    } else {
      c.scanned = c.pending.size();
      co_await emitter.sender.wait_for_room();
      auto [ec, n] = co_await c.out.async_read_some(asio::buffer(c.buf), asio::as_tuple(asio::use_awaitable));
      std::string_view got(c.buf.data(), n);
      // Only a chunk without a line feed can trip the limit, since one with a line feed ends the
      // line it extends.
      if (got.find('\n') == std::string_view::npos && c.pending.size() + n > kMaxAgentLine) {
        // A message that long is no message of the protocol, and its end may never come.
        report_line_cut_off(emitter.annotation_id);
        std::string().swap(c.pending);
        co_return core::fail(std::string(kAgentLineCutOff));
      }
      c.pending.append(got);
      if (ec) {
        if (c.write_error) co_return core::fail(*c.write_error);
        at_end = true;
        if (ec != asio::error::eof) {
          c.pending.clear();
          co_return core::fail("Reading from the agent failed: " + ec.message());
        }
        // The last line may lack its line feed.
        if (!c.pending.empty()) c.pending.push_back('\n');
      }
      continue;
    }
    std::string_view t = core::trim(line);
    if (t.empty()) continue;
    auto value = core::parse_json_last_wins(t);
    if (value && value->is_object()) co_return std::move(*value);
  }
}

// Prefers a non-empty message, falls back to the code, and appends data as compact JSON:
// {"message":"","code":5,"data":[1]} gives "5: [1]". An error that is not an object is printed
// whole.
std::string error_text(const Json& error) {
  std::string text;
  if (error.is_object()) {
    auto m = error.find("message");
    auto code = error.find("code");
    if (m != error.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
      text = m->get<std::string>();
    } else if (code != error.end()) {
      text = code->is_string() ? code->get<std::string>() : core::dump_compact(*code);
    }
    if (auto d = error.find("data"); d != error.end()) text += ": " + core::dump_compact(*d);
  } else {
    text = core::dump_compact(error);
  }
  return text;
}

Json response(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

// One of these runs per open question, so the read loop in request goes on while the answer is
// awaited. rpc_id is taken by value because the message it came from is gone by then.
asio::awaitable<void> permission_waiter(std::shared_ptr<Connection> conn, Json rpc_id,
                                        core::OneshotReceiver<std::optional<std::string>> rx) {
  auto answer = co_await rx.receive();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (conn->closed || cs.cancelled() != asio::cancellation_type::none) co_return;
  std::optional<std::string> option;
  // No answer, a null one and an empty option id all become the cancelled outcome.
  if (answer && *answer && !(*answer)->empty()) option = **answer;
  conn->send(response(rpc_id, permission_response(option)));
}

struct Session {
  AcpInputs inputs;
  std::shared_ptr<AcpTextBuffer> text;
  std::shared_ptr<Connection> conn;
  bool replay = false;

  void on_permission(const Json& rpc_id, const Json& params) {
    const Json empty = Json::array();
    const Json& options = params.is_object() && params.contains("options") && params["options"].is_array()
                              ? params["options"]
                              : empty;
    if (inputs.auto_approve) {
      // A once-grant first: an always-grant would carry into later review runs of this session.
      std::optional<std::string> chosen;
      // The wanted kinds form the outer loop, so with the options allow_always, allow_once in that
      // order the second one still wins.
      for (const char* wanted : {"allow_once", "allow_always"}) {
        for (const auto& o : options) {
          if (o.is_object() && kind_name(o.value("kind", Json())) == wanted && o.contains("optionId")) {
            const Json& id = o["optionId"];
            chosen = id.is_string() ? id.get<std::string>() : core::dump_compact(id);
            break;
          }
        }
        if (chosen) break;
      }
      // With no allow option in the list, chosen is empty and the answer is the cancelled outcome;
      // either way no RunPermission event goes out.
      conn->send(response(rpc_id, permission_response(chosen)));
      return;
    }
    std::string title = "tool";
    if (params.is_object()) {
      auto tc = params.find("toolCall");
      if (tc != params.end() && tc->is_object()) {
        auto t = tc->find("title");
        if (t != tc->end() && t->is_string()) title = t->get<std::string>();
      }
    }
    std::vector<PermissionOption> list;
    for (const auto& o : options) {
      if (!o.is_object()) continue;
      PermissionOption p;
      if (auto id = o.find("optionId"); id != o.end()) p.option_id = id->is_string() ? id->get<std::string>() : core::dump_compact(*id);
      if (auto n = o.find("name"); n != o.end() && n->is_string()) p.name = n->get<std::string>();
      p.kind = kind_name(o.value("kind", Json()));
      list.push_back(std::move(p));
    }
    std::string permission_id = core::new_uuid();
    auto [tx, rx] = core::make_oneshot<std::optional<std::string>>();
    {
      // The sender must be in the map before the event goes out, or an answer given at once would
      // find no entry to resolve.
      std::lock_guard lock(inputs.shared->permission_mutex);
      inputs.shared->permissions.insert_or_assign(permission_id, std::move(tx));
    }
    inputs.emitter.send(RunPermission{permission_id, std::move(title), std::move(list)});
    // A std::list keeps each signal at its address while later ones are added, which the bound
    // slot relies on.
    auto& signal = conn->tasks.emplace_back();
    auto task = permission_waiter(conn, rpc_id, std::move(rx));
    asio::co_spawn(conn->out.get_executor(), std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), core::ReportFailure{"permission answer of the run of " +
                                                                                   inputs.emitter.annotation_id}));
  }

  // Handles one incoming message; true when it is the response with `awaited`'s id.
  bool dispatch(const Json& m, std::int64_t awaited) {
    auto method = m.find("method");
    auto id = m.find("id");
    if (method != m.end() && method->is_string()) {
      const std::string& name = method->get_ref<const std::string&>();
      static const Json no_params;
      auto p = m.find("params");
      const Json& params = p != m.end() ? *p : no_params;
      // A non-null id marks a request, which gets an answer; otherwise it is a notification, of
      // which only session/update is acted on.
      if (id != m.end() && !id->is_null()) {
        if (name == "session/request_permission") {
          on_permission(*id, params);
        } else {
          Json e = Json::object();
          e["jsonrpc"] = "2.0";
          e["id"] = *id;
          e["error"] = Json{{"code", kMethodNotFound}, {"message", "Method not found"}};
          conn->send(e);
        }
      } else if (name == "session/update" && params.is_object() && params.contains("update")) {
        on_update(params["update"], replay, *text, inputs.emitter);
      }
      return false;
    }
    // A response to another id, or one with neither result nor error, is dropped and request reads
    // on.
    if (id == m.end() || !id->is_number_integer()) return false;
    if (!m.contains("result") && !m.contains("error")) return false;
    return id->get<std::int64_t>() == awaited;
  }

  // Sends one request and runs the read loop until its response comes; updates and permission
  // questions that arrive meanwhile are handled here, as nothing else reads from the agent. Calls
  // must not overlap, since each would swallow the other's response.
  asio::awaitable<core::Result<Json>> request(const char* method, Json params) {
    std::int64_t id = ++conn->next_id;
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (!conn->send(msg)) co_return core::fail(std::string("Could not send ") + method + " to the agent");
    for (;;) {
      auto next = next_message(*conn, inputs.emitter);
      auto m = co_await std::move(next);
      if (!m) co_return std::unexpected(m.error());
      if (!dispatch(*m, id)) continue;
      // dispatch has made sure that one of the two members is there, and error wins when both are.
      if (auto e = m->find("error"); e != m->end()) co_return core::fail(error_text(*e));
      co_return (*m)["result"];
    }
  }
};

Json session_params(const AcpInputs& in, const std::optional<std::string>& session_id) {
  Json p = Json::object();
  if (session_id) p["sessionId"] = *session_id;
  p["cwd"] = core::to_utf8_lossy(in.root.native());
  p["mcpServers"] = Json::array();
  Json dirs = Json::array();
  for (const auto& d : in.additional_dirs) dirs.push_back(core::to_utf8_lossy(d.native()));
  p["additionalDirectories"] = std::move(dirs);
  return p;
}

asio::awaitable<std::optional<bool>> wait_cancel(core::OneshotReceiver<bool>& rx) {
  co_return co_await rx.receive();
}

}  // namespace

// Any other kind becomes an empty string, so an unknown kind never matches an allow kind in
// on_permission.
std::string kind_name(const Json& kind) {
  if (!kind.is_string()) return "";
  const auto& k = kind.get_ref<const std::string&>();
  if (k == "allow_once" || k == "allow_always" || k == "reject_once" || k == "reject_always") return k;
  return "";
}

// The outcome is nested: option "a" gives {"outcome":{"outcome":"selected","optionId":"a"}}.
Json permission_response(const std::optional<std::string>& option_id) {
  Json outcome = Json::object();
  if (option_id) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = *option_id;
  } else {
    outcome["outcome"] = "cancelled";
  }
  Json r = Json::object();
  r["outcome"] = std::move(outcome);
  return r;
}

// Takes the text under the lock and emits it afterwards, so the lock is not held during the
// emitter call. Blank text is dropped.
void flush_text(AcpTextBuffer& text, const Emitter& emitter) {
  std::string taken;
  {
    std::lock_guard lock(text.mutex);
    taken.swap(text.text);
  }
  if (!core::is_blank(taken)) emitter.agent(AgentText{std::move(taken)});
}

// Forwards the raw update first, then derives agent events from message chunks and tool calls.
// Chunks only collect in the buffer, so that a message reaches the emitter as one AgentText
// instead of in fragments.
void on_update(const Json& update, bool replay, AcpTextBuffer& text, const Emitter& emitter) {
  Json raw = Json::object();
  raw["type"] = "acp";
  raw["update"] = update;
  emitter.send(RunUpdate{std::move(raw)});
  if (replay || !update.is_object()) return;
  const std::string kind = update.value("sessionUpdate", "");
  if (kind == "agent_message_chunk") {
    auto c = update.find("content");
    if (c == update.end() || !c->is_object() || c->value("type", "") != "text") return;
    auto t = c->find("text");
    if (t == c->end() || !t->is_string()) return;
    std::lock_guard lock(text.mutex);
    text.text += t->get_ref<const std::string&>();
  } else if (kind == "tool_call") {
    // Flushed first so that text written before the tool call is also emitted before it.
    flush_text(text, emitter);
    std::string name;
    if (auto n = update.find("name"); n != update.end() && n->is_string()) name = n->get<std::string>();
    else if (auto t = update.find("title"); t != update.end() && t->is_string()) name = t->get<std::string>();
    Json input = Json::object();
    if (auto r = update.find("rawInput"); r != update.end()) input = *r;
    emitter.agent(AgentToolUse{std::move(name), std::move(input)});
  }
}

asio::awaitable<core::Result<void>> run_acp(core::Child::Pipe in, core::Child::Pipe out, AcpInputs inputs,
                                            std::shared_ptr<AcpTextBuffer> text) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(out));
  CloseOnExit guard{conn};
  auto [tx, rx] = core::make_queue<std::string>();
  conn->outbox.emplace(std::move(tx));
  {
    auto& signal = conn->tasks.emplace_back();
    auto task = writer(conn, std::move(in), std::move(rx));
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), core::ReportFailure{"agent connection of the run of " +
                                                                                   inputs.emitter.annotation_id}));
  }
  Session s{std::move(inputs), std::move(text), conn};

  Json init = Json::object();
  init["protocolVersion"] = 1;
  Json fs = Json::object();
  // No file or terminal access is offered, in line with dispatch, which answers such requests with
  // "Method not found".
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json caps = Json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  init["clientCapabilities"] = std::move(caps);
  auto init_call = s.request("initialize", std::move(init));
  auto r = co_await std::move(init_call);
  if (!r) co_return std::unexpected(r.error());

  std::string session_id;
  if (s.inputs.resume_session_id) {
    // Loading a session sends its earlier conversation as updates before the response. With replay
    // set, on_update still forwards them raw but makes no agent events, so old text is not taken
    // for output of this run.
    s.replay = true;
    Json params = session_params(s.inputs, s.inputs.resume_session_id);
    auto load_call = s.request("session/load", std::move(params));
    auto loaded = co_await std::move(load_call);
    if (!loaded) co_return std::unexpected(loaded.error());
    s.replay = false;
    session_id = *s.inputs.resume_session_id;
  } else {
    Json params = session_params(s.inputs, std::nullopt);
    auto new_call = s.request("session/new", std::move(params));
    auto created = co_await std::move(new_call);
    if (!created) co_return std::unexpected(created.error());
    auto sid = created->is_object() ? created->find("sessionId") : created->end();
    if (!created->is_object() || sid == created->end() || !sid->is_string()) {
      co_return core::fail("The agent opened no session (no sessionId in its answer)");
    }
    session_id = sid->get<std::string>();
  }
  // Announced before the prompt goes out, so the session id has been emitted even if the prompt
  // fails.
  s.inputs.emitter.agent(AgentSystem{session_id});

  Json prompt = Json::object();
  prompt["sessionId"] = session_id;
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = s.inputs.prompt;
  prompt["prompt"] = Json::array({std::move(block)});
  auto prompt_call = s.request("session/prompt", std::move(prompt));
  auto done = co_await std::move(prompt_call);
  if (!done) co_return std::unexpected(done.error());
  // A refusal is not a completed task.
  if (done->is_object() && done->value("stopReason", "") == "refusal") {
    co_return core::fail("The agent refused the prompt (stop reason \"refusal\")");
  }
  co_return core::Result<void>{};
}

// Answers 0 for a finished prompt, 1 for a failure or missing pipes, and no code when the cancel
// won.
asio::awaitable<std::optional<std::int32_t>> acp_mode(core::Child& child, AcpInputs inputs,
                                                      core::OneshotReceiver<bool>& cancel) {
  if (!child.in || !child.out) {
    child.in.reset();
    child.out.reset();
    co_return 1;
  }
  // Copied because inputs is moved into run_acp below.
  Emitter emitter = inputs.emitter;
  auto text = std::make_shared<AcpTextBuffer>();
  core::Child::Pipe in = std::move(*child.in);
  core::Child::Pipe out = std::move(*child.out);
  child.in.reset();
  child.out.reset();
  auto session = run_acp(std::move(in), std::move(out), std::move(inputs), text);
  auto cancelled = wait_cancel(cancel);
  // The first to finish cancels the other. run_acp returns its failures as values, so a failed
  // session also ends the race.
  auto outcome = co_await (std::move(session) || std::move(cancelled));
  std::optional<std::int32_t> code;
  if (outcome.index() == 0) {
    auto& result = std::get<0>(outcome);
    flush_text(*text, emitter);
    if (result) {
      code = 0;
    } else {
      emitter.agent(AgentStderr{result.error().message});
      code = 1;
    }
  }
  // Needed for the cancelled case, to keep text that came before the cancel; after a finished
  // session the buffer has just been emptied.
  flush_text(*text, emitter);
  co_return code;
}

}  // namespace marlevon::server
