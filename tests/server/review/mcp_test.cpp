// The /mcp endpoint on a real project server (loopback, ephemeral port, temporary HOME) with a
// seeded store, a plain HTTP client and an /events subscriber; and the official MCP client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "server/project_server.hpp"
#include "server/review/mcp.hpp"
#include "server/store/store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using namespace marlevon;
using namespace std::chrono_literals;

namespace {

// ---- a plain HTTP/1.1 client --------------------------------------------------------------

struct Answer {
  // A failed connection returns a default Answer, so a status of 0 means no answer was obtained.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Empty when the field is missing. Tests either assert it before dereferencing or use
  // value_or(""), so a missing field shows up as a failed comparison.
  std::optional<std::string> header(std::string_view name) const { return test::header_value(headers, name); }
  Json json() const { return Json::parse(body); }
};

// `head` must come from the caller: an answer to HEAD may announce a chunked body that it does not
// carry, and nothing in the bytes themselves tells the two apart.
Answer parse_answer(const std::string& raw, bool head) {
  test::HttpAnswer whole = test::parse_answer(raw, false);
  Answer a;
  a.status = static_cast<int>(whole.status);
  a.headers = test::header_fields(whole.head);
  auto te = a.header("transfer-encoding");
  // The whole && chain is the condition of the ?:, so the body is dechunked when it is not a HEAD
  // answer and the field names chunked. Otherwise it is taken as it came.
  a.body = !head && te && te->find("chunked") != std::string::npos ? test::dechunk(whole.body) : whole.body;
  return a;
}

// One request on a fresh connection, read to the end. With `expect_continue` the body is sent
// only after the server's "100 Continue" (so a refusal of a large body is read, not reset).
Answer http(std::uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
            bool expect_continue = false) {
  int fd = test::connect_loopback(port, 10);  // a hung server fails the test instead of hanging it
  if (fd < 0) return {};
  // "Connection: close" makes the server end the connection after its answer. The final read loop
  // depends on that, since it reads until there is no more and never looks at the answer's length.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST and PUT announce a length even for an empty body, so the server need not guess whether
  // one follows. A GET, HEAD, DELETE or PATCH without a body sends no length.
  if (method == "POST" || method == "PUT" || !body.empty())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (expect_continue) req += "Expect: 100-continue\r\n";
  req += "\r\n";
  // The head goes out on its own in both modes. What happens to the body is decided below.
  test::send_all(fd, req);
  std::string raw;
  char buf[65536];
  // Returns false on a closed connection, an error and a timeout alike, so the loops built on it
  // end in each of these cases with whatever was read.
  auto read_some = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  if (expect_continue) {
    // Stops at the first blank line, which ends either the interim "100 Continue" or the head of a
    // final refusal.
    while (raw.find("\r\n\r\n") == std::string::npos && read_some()) {
    }
    // If the first answer is not a 100, the server has already refused. The body is then never
    // sent, and the bytes in `raw` are the start of the real answer.
    if (raw.rfind("HTTP/1.1 100", 0) == 0) {
      // Drops the interim answer so that parse_answer sees one answer. For "HTTP/1.1 100 Continue"
      // the blank line is found at 21, and 25 bytes go.
      raw.erase(0, raw.find("\r\n\r\n") + 4);
      test::send_all(fd, body);
    }
  } else {
    test::send_all(fd, body);
  }
  // Appends to what the expect_continue branch may already have read, so a refusal whose head
  // arrived early is completed here.
  while (read_some()) {
  }
  ::close(fd);
  return parse_answer(raw, method == "HEAD");
}

// ---- an /events subscriber ----------------------------------------------------------------

using Event = test::SseEvent;

// A subscriber that is connected for as long as the object lives. Tests create it and wait for
// "connected" before the call they observe, so that an event broadcast by that call finds the
// subscription in place.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& token)
      : stream_(port, "/events?token=" + token, {{"Accept", "text/event-stream"}}) {}

  std::vector<Event> events() { return stream_.events(); }

  // Waits (at most 10 s) until an event of that name has arrived; all events so far.
  std::vector<Event> wait_for(const std::string& name) {
    // The predicate scans the whole list it is given rather than the newest entry, so an event
    // that arrived before the call also satisfies the wait.
    return stream_.wait_until(
        [&](const std::vector<Event>& seen) {
          for (const auto& e : seen)
            if (e.name == name) return true;
          return false;
        },
        10s);
  }

 private:
  test::EventSubscriber stream_;
};

// ---- the server under test ----------------------------------------------------------------

constexpr const char* kAnnotationsSeed = R"([
  {"id":"a-old","projectId":"PID","feedback":"Make the logo bigger","selector":"#logo","url":"http://localhost:5173/",
   "status":"completed","stage":"Completed","priority":"high","reply":"Done before","provider":"claude",
   "messages":[{"ts":"2025-01-01T10:00:00.000Z","role":"user","text":"Make the logo bigger"}],
   "changes":[{"type":"edit","filePath":"src/App.vue","oldString":"a","newString":"b"}],
   "activity":[{"ts":"2025-01-01T10:00:01.000Z","text":"Started"}],
   "events":[{"ts":"2025-01-01T10:00:02.000Z","type":"text","data":{"text":"hi"}}],
   "proposedChanges":[],
   "siteContext":{"framework":"vue","styles":{"color":"red"}},
   "additionalSelectors":["#logo img",".brand"],
   "createdAt":"2025-01-01T10:00:00.000Z","updatedAt":"2025-01-01T10:05:00.000Z",
   "customKey":{"kept":true},"zeta":1},
  {"id":"a-new","projectId":"PID","feedback":"Fix the footer","selector":"footer","url":"http://localhost:5173/about",
   "status":"queued","createdAt":"2025-01-02T10:00:00.000Z","updatedAt":"2025-01-02T10:00:00.000Z"}
])";

// Each test gets a fresh fixture, hence its own server, HOME and project folder. The server runs
// inside the test process, which lets tests read the store and broadcast events directly while
// they talk to the endpoint over HTTP.
class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server::StartOptions opts;
    opts.dir = project_dir_.str();
    // The port is picked before the start and remembered in port_, so the tests know where to
    // connect without asking the server.
    opts.port = free_port();
    auto project = server::start_server(opts);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(project) << project.error().message;
    project_ = *project;
    port_ = opts.port;
    // The token is optional in the project record and is dereferenced on the next line.
    ASSERT_TRUE(project_.token);
    token_ = *project_.token;
  }

  void TearDown() override {
    (void)server::stop_server(project_.id);
    // The temporary folders are removed by the members' destructors, which run after TearDown.
    // Waiting here keeps the server from using them while they disappear.
    server::wait_until_ended(project_.id, 10s);
  }

  static std::uint16_t free_port() { return test::free_loopback_port(); }

  fs::path annotations_file() const { return server::store::annotations_file(project_.id); }

  // Seeds the annotations file with `text` (PID stands for the project id).
  void seed(std::string text) {
    // The search is case-sensitive, so the key projectId stays as it is and its value PID is
    // replaced, once for each annotation in the seed.
    for (auto pos = text.find("PID"); pos != std::string::npos; pos = text.find("PID", pos))
      text.replace(pos, 3, project_.id);
    test::write_file(annotations_file(), text);
  }

  // The body is sent as given, without being parsed or rebuilt, so tests can post malformed JSON
  // and exact number spellings.
  Answer post(const std::string& body, const std::string& content_type = "application/json") {
    return http(port_, "POST", "/mcp", {{"Authorization", "Bearer " + token_}, {"Content-Type", content_type}}, body);
  }

  // A tools/call with id 1; `arguments` is the JSON text of the member, or empty for none.
  Json call(const std::string& tool, const std::string& arguments) {
    // The request is assembled as text so that `arguments` can be any JSON value. "null" sends
    // "arguments":null, while an empty string leaves the member out, and the server treats these
    // two differently.
    std::string params = R"({"name":")" + tool + "\"";
    if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
    params += "}";
    Answer a = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    // Refused arguments and tool errors also arrive with status 200, since the failure is told
    // inside the envelope. The check therefore holds for callers that expect an error.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
    return a.json();
  }

  // The text of the first content item of a successful tool result, parsed.
  static Json first_text(const Json& envelope) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that has a result.
    EXPECT_TRUE(envelope.contains("result")) << envelope.dump();
    // The tool's answer is a JSON document carried as a string inside the envelope, so it needs a
    // second parse.
    return Json::parse(envelope["result"]["content"][0]["text"].get<std::string>());
  }

  // Sends a marker event after whatever the server has broadcast so far; the events before it.
  std::vector<Event> events_until_marker(EventStream& stream) {
    // The marker takes the same path as the server's own events. Once it has arrived, anything
    // broadcast earlier has arrived too, so a test can show that no event was sent without
    // sleeping for a guessed time.
    server::servers().state(project_.id)->events.broadcast("test:marker", Json::object());
    auto all = stream.wait_for("test:marker");
    std::vector<Event> before;
    for (auto& e : all) {
      // Collection ends at the first marker, so a second call on the same stream would return the
      // same events again. Use it once per stream.
      if (e.name == "test:marker") break;
      // "connected" greets the subscriber and says nothing about annotations, so it is not
      // counted.
      if (e.name != "connected") before.push_back(e);
    }
    return before;
  }

  // Declared first, so the temporary HOME exists before the other members and before SetUp starts
  // the server, and is removed last.
  test::TempHome home_;
  test::TempDir project_dir_;
  server::Project project_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// ---- framing ------------------------------------------------------------------------------

TEST_F(McpServer, FramingAnswersEachRequestShape) {
  struct Case {
    const char* what;
    std::string method;
    // False leaves the Authorization header out altogether; a wrong token is tested elsewhere.
    bool token;
    std::string body;
    int status;
    std::string expected;  // exact body
  };
  // Shared by GET and DELETE. HEAD gets the same 405, but its answer has no body to compare.
  const std::string not_allowed = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Method not allowed."},"id":null})";
  // The cases pin three rules. A missing or null id makes a notification, answered 202 with no
  // body even for an unknown method. The jsonrpc member is neither required nor compared, while
  // answers always say 2.0 here. The token is checked before the method, so GET without one gives
  // 401 and not 405.
  const std::vector<Case> cases = {
      {"numeric id", "POST", true, R"({"jsonrpc":"2.0","method":"ping","id":7})", 200,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"text id", "POST", true, R"({"jsonrpc":"2.0","method":"ping","id":"req-1"})", 200,
       R"({"jsonrpc":"2.0","id":"req-1","result":{}})"},
      {"object id", "POST", true, R"({"jsonrpc":"2.0","method":"ping","id":{"b":[1,2],"a":null}})", 200,
       R"({"jsonrpc":"2.0","id":{"b":[1,2],"a":null},"result":{}})"},
      {"fraction id", "POST", true, R"({"method":"ping","id":1.5})", 200, R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {"no jsonrpc member", "POST", true, R"({"method":"ping","id":2})", 200, R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"other jsonrpc value", "POST", true, R"({"jsonrpc":"1.0","method":"ping","id":3})", 200,
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"notification", "POST", true, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"id null", "POST", true, R"({"jsonrpc":"2.0","method":"ping","id":null})", 202, ""},
      {"unknown method as notification", "POST", true, R"({"method":"nope"})", 202, ""},
      {"unknown method", "POST", true, R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {"method is case-sensitive", "POST", true, R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {"GET", "GET", true, "", 405, not_allowed},
      {"DELETE", "DELETE", true, "", 405, not_allowed},
      {"HEAD has no body", "HEAD", true, "", 405, ""},
      {"GET without token", "GET", false, "", 401, R"({"error":"Unauthorized"})"},
      {"POST without token", "POST", false, R"({"method":"ping","id":1})", 401, R"({"error":"Unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.token) headers.emplace_back("Authorization", "Bearer " + token_);
    if (c.method == "POST") headers.emplace_back("Content-Type", "application/json");
    Answer a = http(port_, c.method, "/mcp", headers, c.body);
    EXPECT_EQ(a.status, c.status);
    // Compared as text, so member order and spacing count, not just the parsed value.
    EXPECT_EQ(a.body, c.expected);
    // The 202 answers and HEAD have no body, so no content type is demanded of them.
    if (!c.expected.empty()) {
      EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
    }
  }
}

// A number id goes back with the digits it came with: large integers, fractions and exponents
// would change if they passed through a double.
TEST_F(McpServer, NumberIdsAreEchoedByteForByte) {
  // Reprinted from a double, 1.50 would lose its trailing zero, 1E+2 its exponent form, and the
  // 30-digit integer most of its digits.
  const char* ids[] = {"123456789012345678901234567890", "1.50", "-0", "1E+2", "-12.5e-3", "0.1000000000000000055511151231257827"};
  for (const char* id : ids) {
    // Two methods, one with an empty result and one with a filled one, show that the id is kept
    // whichever result follows it.
    for (const char* method : {"ping", "initialize"}) {
      SCOPED_TRACE(std::string(method) + " " + id);
      // Members before and after the id, one with an id-like key inside a string.
      Answer a = post(std::string(R"({"jsonrpc":"2.0","params":{"id":5,"x":"\"id\":1"}, "id" : )") + id +
                      R"( ,"method":")" + method + R"("})");
      EXPECT_EQ(a.status, 200);
      // Only the start is compared, because the results differ: the text must match through the
      // opening brace of "result". The decoy id 5 in params and the quoted "id":1 must not be
      // picked instead.
      EXPECT_TRUE(a.body.starts_with(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{)")) << a.body;
    }
  }
  // An escaped key is the same key; an error envelope keeps the id the same way.
  Answer escaped = post(R"({"\u0069d":1.50,"method":"nope"})");
  EXPECT_EQ(escaped.body, R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32601,"message":"Method not found: nope"}})");
}

// Unlike GET and DELETE, which get a JSON-RPC error body, these methods are answered with a 405
// whose Allow header names POST.
TEST_F(McpServer, OtherMethodsGetTheRoutersRefusal) {
  for (const char* method : {"PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    Answer a = http(port_, method, "/mcp", {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(a.status, 405);
    auto allow = a.header("allow");
    ASSERT_TRUE(allow);
    EXPECT_NE(allow->find("POST"), std::string::npos);
  }
}

TEST_F(McpServer, TokenInTheQueryIsAccepted) {
  // No Authorization header is sent, so the query is the one place the token can come from.
  Answer a = http(port_, "POST", "/mcp?token=" + token_, {{"Content-Type", "application/json"}},
                  R"({"method":"ping","id":1})");
  EXPECT_EQ(a.status, 200);
  // The real token with one character in front: a comparison that accepted a matching ending would
  // let this through.
  Answer wrong = http(port_, "POST", "/mcp?token=x" + token_, {{"Content-Type", "application/json"}},
                      R"({"method":"ping","id":1})");
  EXPECT_EQ(wrong.status, 401);
}

TEST_F(McpServer, BodiesTheReaderRefusesGetPlainTextRejections) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    int status;
    // The answer's text must begin with this. What follows is left open, and an empty prefix
    // accepts any body.
    std::string prefix;
  };
  // The status tells how far reading got: 415 for the content type even though the body is valid,
  // 400 for text that is not JSON, 422 for valid JSON of the wrong shape, including a batch array.
  // The last body is 2 MiB of padding plus 33 bytes of JSON around it, just over the limit.
  const std::vector<Case> cases = {
      {"text/plain", "text/plain", R"({"method":"ping","id":1})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "application/json", "{nope", 400, "Failed to parse the request body as JSON"},
      {"method missing", "application/json", R"({"id":1})", 422, "Failed to deserialize the JSON body into the target type"},
      {"method not a text", "application/json", R"({"id":1,"method":5})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"batch", "application/json", R"([{"method":"ping","id":1}])", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"over 2 MiB", "application/json", R"({"method":"ping","id":1,"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}",
       413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument turns on "Expect: 100-continue" for bodies above 1 MiB, which here is the
    // padded case alone. The server can then refuse from the announced length before the body is
    // sent.
    Answer a = http(port_, "POST", "/mcp", {{"Authorization", "Bearer " + token_}, {"Content-Type", c.content_type}},
                    c.body, c.body.size() > 1024 * 1024);
    EXPECT_EQ(a.status, c.status);
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means
    // "starts with".
    EXPECT_EQ(a.body.rfind(c.prefix, 0), 0u) << a.body;
  }
}

TEST_F(McpServer, ToolsCallWithoutIdRunsNothing) {
  seed(kAnnotationsSeed);
  // The raw file text is kept, so even a rewrite with the same content but other formatting would
  // be noticed.
  const std::string before = test::read_file(annotations_file());
  EventStream stream(port_, token_);
  // Without this wait a broadcast could happen before the subscription exists, and the check for
  // no events would pass for the wrong reason.
  stream.wait_for("connected");
  // The first pass sends no id member, the second sends "id":null. Both are notifications, so an
  // otherwise valid update must leave no trace.
  for (const char* id : {"", R"(,"id":null)"}) {
    Answer a = post(std::string(R"({"jsonrpc":"2.0","method":"tools/call")") + id +
                    R"(,"params":{"name":"update_annotation_status","arguments":{"id":"a-new","status":"closed","reply":"x"}}})");
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(test::read_file(annotations_file()), before);
  EXPECT_TRUE(events_until_marker(stream).empty());
}

// ---- initialize and tools/list ------------------------------------------------------------

TEST_F(McpServer, InitializeNegotiatesTheVersion) {
  struct Case {
    // The pointer keeps two cases apart: nullptr leaves params out, while the text "null" sends a
    // JSON null.
    const char* params;  // JSON text, or nullptr for no params member
    const char* version;
  };
  // The first three versions are echoed. Anything else falls back to 2025-06-18 rather than to an
  // error: a newer or older version, a trailing space or letter, a number, a null, or params that
  // are not an object. The match is on the exact string.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26","clientInfo":{"name":"x","version":"1"}})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-06-18 "})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05x"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"({"protocolVersion":null})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {nullptr, "2025-06-18"},
      {"null", "2025-06-18"},
      {R"(["2024-11-05"])", "2025-06-18"},
      {R"("2024-11-05")", "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "(no params)");
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    if (c.params) body += std::string(R"(,"params":)") + c.params;
    body += "}";
    Answer a = post(body);
    EXPECT_EQ(a.status, 200);
    // The whole body is compared, so the capabilities, the server's name and version and the order
    // of members are fixed here too.
    EXPECT_EQ(a.body, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + c.version +
                          R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"marlevon","version":"0.1.0"}}})");
  }
}

TEST_F(McpServer, ToolsListIsTheGoldenText) {
  // The raw strings use the delimiter ~ because a description contains (default 50) directly
  // followed by a quote, and that pair would end a plain R"( literal. The pieces join into one
  // line without breaks.
  const std::string golden =
      R"~({"jsonrpc":"2.0","id":"t","result":{"tools":[)~"
      R"~({"name":"list_annotations","title":"List annotations","description":"List Marlevon annotations (visual feedback left on the site) for this project, newest first.","inputSchema":{"type":"object","properties":{"status":{"type":"string","enum":["queued","running","applying","completed","failed","closed","review"],"description":"Only return annotations with this status"},"limit":{"type":"integer","minimum":1,"maximum":200,"description":"Max results (default 50)"}}},"annotations":{"readOnlyHint":true}},)~"
      R"~({"name":"get_annotation","title":"Get annotation","description":"Get a single annotation with its full details: feedback, conversation, changes and activity.","inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"Annotation id"}},"required":["id"]},"annotations":{"readOnlyHint":true}},)~"
      R"~({"name":"update_annotation_status","title":"Update annotation status","description":"Set the status of an annotation, optionally with a short reply or summary shown to the user.","inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"Annotation id"},"status":{"type":"string","enum":["queued","running","applying","completed","failed","closed","review"]},"reply":{"type":"string","maxLength":5000,"description":"Message shown to the user"},"summary":{"type":"string","maxLength":1000,"description":"Short summary of what was done"}},"required":["id","status"]}},)~"
      R"~({"name":"get_element_context","title":"Get element context","description":"Get the DOM/framework context captured for the annotated element: selectors, computed styles, matched CSS rules, component info, console/network logs and an element screenshot when available.","inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"Annotation id"}},"required":["id"]},"annotations":{"readOnlyHint":true}})~"
      R"~(]}})~";
  // The text id shows up again in the golden answer. The cursor is accepted and has no effect, as
  // the full list comes back at once.
  Answer a = post(R"({"jsonrpc":"2.0","id":"t","method":"tools/list","params":{"cursor":"ignored"}})");
  EXPECT_EQ(a.status, 200);
  // A change to a description, a limit or the order of keys or tools fails here, so the golden
  // text has to be changed together with the descriptors.
  EXPECT_EQ(a.body, golden);
  // The literal the descriptors come from is already in the compact form the wire uses.
  EXPECT_EQ(core::dump_compact(server::mcp::tools()), server::mcp::tools_literal());
  // Index 3 is get_element_context, whose one argument is the id. Reordering the tools would make
  // this compare another schema.
  EXPECT_EQ(server::mcp::id_schema(), server::mcp::tools()[3]["inputSchema"]);
}

// ---- tool arguments -----------------------------------------------------------------------

TEST_F(McpServer, ArgumentsThatDoNotReadAreInvalidParams) {
  seed(kAnnotationsSeed);
  const std::string before = test::read_file(annotations_file());
  struct Case {
    const char* tool;
    const char* arguments;  // JSON text of the member, "" for none
    const char* message;    // "Invalid arguments: " is followed by the reader's description
    const char* mentions;   // a word that description names, or ""
  };
  // Limits must be written as non-negative integers, so 5.0 is refused although its value is
  // whole. Status names are case-sensitive. An explicit null for the arguments is refused even by
  // list_annotations, which accepts a call with no arguments member. An unknown tool gets its own
  // message, with nothing after the colon for an empty name.
  const std::vector<Case> cases = {
      {"list_annotations", R"({"limit":-1})", "Invalid arguments: ", "limit"},
      {"list_annotations", R"({"limit":1.5})", "Invalid arguments: ", "limit"},
      {"list_annotations", R"({"limit":5.0})", "Invalid arguments: ", "limit"},
      {"list_annotations", R"({"limit":"5"})", "Invalid arguments: ", "limit"},
      {"list_annotations", R"({"status":"done"})", "Invalid arguments: ", "done"},
      {"list_annotations", R"({"status":"Queued"})", "Invalid arguments: ", "Queued"},
      {"list_annotations", R"({"status":3})", "Invalid arguments: ", "status"},
      {"list_annotations", "null", "Invalid arguments: ", ""},
      {"list_annotations", "[]", "Invalid arguments: ", ""},
      {"get_annotation", "", "Invalid arguments: ", "id"},
      {"get_annotation", R"({"id":5})", "Invalid arguments: ", "id"},
      {"get_annotation", R"({"id":null})", "Invalid arguments: ", "id"},
      {"get_annotation", "null", "Invalid arguments: ", ""},
      {"get_element_context", R"({})", "Invalid arguments: ", "id"},
      {"get_element_context", R"("a-old")", "Invalid arguments: ", ""},
      {"update_annotation_status", R"({"id":"a-new"})", "Invalid arguments: ", "status"},
      {"update_annotation_status", R"({"status":"closed"})", "Invalid arguments: ", "id"},
      {"update_annotation_status", R"({"id":"a-new","status":"done"})", "Invalid arguments: ", "done"},
      {"update_annotation_status", R"({"id":"a-new","status":null})", "Invalid arguments: ", "status"},
      {"update_annotation_status", R"({"id":"a-new","status":"closed","reply":5})", "Invalid arguments: ", "reply"},
      {"update_annotation_status", R"({"id":"a-new","status":"closed","summary":true})", "Invalid arguments: ", "summary"},
      {"update_annotation_status", "null", "Invalid arguments: ", ""},
      {"nope", R"({})", "Unknown tool: nope", ""},
      {"", R"({})", "Unknown tool: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    Json env = call(c.tool, c.arguments);
    ASSERT_TRUE(env.contains("error")) << env.dump();
    // -32602 is JSON-RPC's code for invalid params; an unknown tool name is reported with it too.
    EXPECT_EQ(env["error"]["code"], -32602);
    std::string msg = env["error"]["message"];
    // Copied to a std::string because comparing two const char* with == would compare addresses.
    const std::string expected = c.message;
    // The argument reader's own wording follows this prefix, so the message is checked loosely
    // there. The unknown-tool messages are complete and are compared in full.
    if (expected == "Invalid arguments: ") {
      EXPECT_EQ(msg.rfind(expected, 0), 0u) << msg;
      EXPECT_GT(msg.size(), expected.size()) << "the reader's description follows";
    } else {
      EXPECT_EQ(msg, expected);
    }
    // Tests the first character, which is the terminating zero when the case names no word.
    if (*c.mentions) {
      EXPECT_NE(msg.find(c.mentions), std::string::npos) << msg;
    }
    // An error envelope must not carry a result beside the error, which a fourth member would
    // reveal.
    EXPECT_EQ(env.size(), 3u) << "jsonrpc, id, error";
  }
  EXPECT_EQ(test::read_file(annotations_file()), before) << "refused calls write nothing";
}

TEST_F(McpServer, ToolNameThatCannotBeReadIsEmpty) {
  // In turn: no name, a name that is a number, params that are a string, and params that are null.
  // Each one counts as an empty tool name instead of a malformed request; the call below leaves
  // params out and ends the same way.
  for (const char* params : {R"({"arguments":{}})", R"({"name":5})", R"("list_annotations")", "null"}) {
    SCOPED_TRACE(params);
    Answer a = post(std::string(R"({"id":9,"method":"tools/call","params":)") + params + "}");
    EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: "}})");
  }
  Answer none = post(R"({"id":9,"method":"tools/call"})");
  EXPECT_EQ(none.body, R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: "}})");
}

TEST_F(McpServer, NullOptionalArgumentsCountAsAbsent) {
  seed(kAnnotationsSeed);
  Json listed = first_text(call("list_annotations", R"({"status":null,"limit":null})"));
  // A null status filters nothing out, so both seeded annotations are listed.
  EXPECT_EQ(listed.size(), 2u);

  // If null were taken as a value, the reply would be wiped. The stored "Done before" must
  // survive, and the summary, which the seed lacks, must stay unset.
  Json updated = call("update_annotation_status", R"({"id":"a-old","status":"closed","reply":null,"summary":null})");
  ASSERT_TRUE(updated.contains("result")) << updated.dump();
  auto stored = marlevon::test::stored_annotation(project_.id, "a-old");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, server::Status::Closed);
  EXPECT_EQ(stored->reply, "Done before");
  EXPECT_FALSE(stored->summary);
}

// ---- the tools on a seeded store ----------------------------------------------------------

// `n` annotations created one second apart, stored oldest first; every third one "completed".
std::string many_annotations(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    char stamp[32];
    // Seconds are carried into minutes and hours, so i = 249 gives 00:04:09. The zero padding
    // makes the stamps sort as text in the same order as in time, which the ordering check relies
    // on. A stamp is 24 characters and fits the buffer with its terminator.
    std::snprintf(stamp, sizeof stamp, "2025-03-01T%02d:%02d:%02d.000Z", i / 3600, (i / 60) % 60, i % 60);
    Json a = Json::object();
    a["id"] = "n" + std::to_string(i);
    // A placeholder that seed() replaces with the real project id.
    a["projectId"] = "PID";
    a["feedback"] = "feedback " + std::to_string(i);
    a["selector"] = "#s" + std::to_string(i);
    a["url"] = "http://localhost/";
    // With 250 annotations the completed ones are 0, 3, ... 249, which makes 84. The newest is
    // therefore completed, and the newest queued one is n248.
    a["status"] = i % 3 == 0 ? "completed" : "queued";
    a["createdAt"] = stamp;
    a["updatedAt"] = stamp;
    list.push_back(a);
  }
  return core::dump_pretty(list);
}

TEST_F(McpServer, ListAnnotationsOrdersAndClamps) {
  seed(many_annotations(250));
  struct Case {
    const char* arguments;
    std::size_t count;
    const char* first;
  };
  // Without a limit 50 are returned, and a given limit is brought into 1 to 200: 0 gives 1, and
  // 1000 gives 200. The largest unsigned 64-bit number is clamped as well, not refused. The filter
  // runs before the limit, or the 84 completed ones could not all appear among the results.
  const std::vector<Case> cases = {
      {"", 50, "n249"},
      {R"({})", 50, "n249"},
      {R"({"limit":0})", 1, "n249"},
      {R"({"limit":3})", 3, "n249"},
      {R"({"limit":200})", 200, "n249"},
      {R"({"limit":1000})", 200, "n249"},
      {R"({"limit":18446744073709551615})", 200, "n249"},
      {R"({"status":"completed","limit":500})", 84, "n249"},
      {R"({"status":"queued","limit":2})", 2, "n248"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Json list = first_text(call("list_annotations", c.arguments));
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list[0]["id"], c.first);
    // The seed is stored oldest first, so strictly falling stamps show that the tool orders the
    // list itself instead of returning it as stored.
    for (std::size_t i = 1; i < list.size(); ++i)
      EXPECT_GT(list[i - 1]["createdAt"].get<std::string>(), list[i]["createdAt"].get<std::string>());
  }
  Json none = call("list_annotations", R"({"status":"review"})");
  // No match is a normal result holding an empty array as text, with no isError member.
  EXPECT_EQ(none["result"], Json::parse(R"({"content":[{"type":"text","text":"[]"}]})"));
}

TEST_F(McpServer, ListAnnotationsOfAnEmptyProjectIsEmpty) {
  // No seed is written in this test, so the tool runs for a project whose annotations were never
  // saved by it.
  Json env = call("list_annotations", "");
  EXPECT_EQ(core::dump_compact(env), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[]"}]}})");
}

TEST_F(McpServer, SummariesHaveFixedKeysAndNulls) {
  seed(kAnnotationsSeed);
  Json env = call("list_annotations", "");
  const std::string text = env["result"]["content"][0]["text"];
  // Pretty form: two-space indentation, one member a line, the newest first.
  const std::string expected_first =
      "[\n  {\n    \"id\": \"a-new\",\n    \"status\": \"queued\",\n    \"stage\": null,\n    \"priority\": \"medium\",\n"
      "    \"feedback\": \"Fix the footer\",\n    \"url\": \"http://localhost:5173/about\",\n    \"selector\": \"footer\",\n"
      "    \"provider\": null,\n    \"createdAt\": \"2025-01-02T10:00:00.000Z\",\n"
      "    \"updatedAt\": \"2025-01-02T10:00:00.000Z\"\n  },\n";
  // The text itself is compared, since parsing would hide the indentation. The seed gives a-new no
  // priority, stage or provider: priority appears as "medium", the other two as null.
  EXPECT_EQ(text.substr(0, expected_first.size()), expected_first);
  Json list = Json::parse(text);
  ASSERT_EQ(list.size(), 2u);
  // The second entry has a reply, messages and extra keys in the seed. None of them appears, as a
  // summary holds these ten members and nothing else.
  EXPECT_EQ(core::dump_compact(list[1]),
            R"({"id":"a-old","status":"completed","stage":"Completed","priority":"high","feedback":"Make the logo bigger",)"
            R"("url":"http://localhost:5173/","selector":"#logo","provider":"claude","createdAt":"2025-01-01T10:00:00.000Z",)"
            R"("updatedAt":"2025-01-01T10:05:00.000Z"})");
}

TEST_F(McpServer, GetAnnotationLeavesOutEventsAndSiteContext) {
  seed(kAnnotationsSeed);
  Json a = first_text(call("get_annotation", R"({"id":"a-old"})"));
  EXPECT_FALSE(a.contains("events"));
  EXPECT_FALSE(a.contains("siteContext"));
  for (const char* key : {"messages", "changes", "activity", "proposedChanges", "additionalSelectors", "reply"})
    EXPECT_TRUE(a.contains(key)) << key;
  // An empty list in the record is still written out, not dropped.
  EXPECT_EQ(a["proposedChanges"], Json::array());
  // Keys the record does not know stay, after updatedAt and in their order.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // Fatal, because the next check steps back three places from the end of the list.
  ASSERT_GE(keys.size(), 3u);
  // The extra parentheses keep the commas of the initializer list from being read as separate
  // macro arguments.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"updatedAt", "customKey", "zeta"}));
  EXPECT_EQ(a["customKey"], Json::parse(R"({"kept":true})"));

  // The same record as the store writes it, minus the two keys.
  auto stored = marlevon::test::stored_annotation(project_.id, "a-old");
  ASSERT_TRUE(stored);
  // The expected value is built from the stored record, so a field added to the record is covered
  // without touching this test. The checks above still pin the keys by hand.
  Json expected = server::to_json(*stored);
  expected.erase("events");
  expected.erase("siteContext");
  EXPECT_EQ(a, expected);
}

TEST_F(McpServer, UnknownAnnotationIsAToolError) {
  seed(kAnnotationsSeed);
  for (const char* tool : {"get_annotation", "get_element_context"}) {
    SCOPED_TRACE(tool);
    Json env = call(tool, R"({"id":"missing-1"})");
    // A missing annotation is a result with isError set, not a JSON-RPC error: the call itself was
    // well formed and the tool ran.
    EXPECT_EQ(core::dump_compact(env),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Annotation missing-1 not found"}],"isError":true}})");
  }
  // Called apart from the other two because this tool also requires a status; without it the call
  // would fail on its arguments before the lookup.
  Json env = call("update_annotation_status", R"({"id":"missing-1","status":"closed"})");
  EXPECT_EQ(env["result"]["isError"], true);
  EXPECT_EQ(env["result"]["content"][0]["text"], "Annotation missing-1 not found");
}

TEST_F(McpServer, UpdateTextLimitsCountCharacters) {
  seed(kAnnotationsSeed);
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // One message covers both limits, so the text does not tell which of the two was exceeded.
  const std::string limit_error = "reply max 5000 chars, summary max 1000 chars";
  struct Case {
    const char* what;
    std::string id;
    std::string reply;
    std::string summary;
    bool accepted;
  };
  // The accepted texts reach 10000 bytes (5000 two-byte characters) and 20000 bytes (5000
  // four-byte ones), so bytes are not what is counted. The four-byte character would take two
  // UTF-16 units, so those are not counted either. One character past the limit is refused
  // whatever its size.
  const std::vector<Case> cases = {
      {"reply of 5000", "a-new", repeat("a", 5000), "", true},
      {"reply of 5000 two-byte chars", "a-new", repeat("\xc3\xa9", 5000), "", true},
      {"reply of 5000 four-byte chars", "a-new", repeat("\xf0\x9f\x98\x80", 5000), "", true},
      {"reply of 5001", "a-new", repeat("a", 5001), "", false},
      {"reply of 5001 two-byte chars", "a-new", repeat("\xc3\xa9", 5001), "", false},
      {"summary of 1000", "a-new", "", repeat("\xe2\x82\xac", 1000), true},
      {"summary of 1001", "a-new", "", repeat("s", 1001), false},
      // The limits are checked before the annotation is looked up.
      {"too long for an unknown id", "missing", repeat("a", 5001), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = Json::object();
    args["id"] = c.id;
    args["status"] = "completed";
    // An empty string here means the case does not send the member at all.
    if (!c.reply.empty()) args["reply"] = c.reply;
    if (!c.summary.empty()) args["summary"] = c.summary;
    Json env = call("update_annotation_status", core::dump_compact(args));
    if (c.accepted) {
      // The answer is cut to 200 characters so that a failure does not print thousands of repeated
      // ones.
      ASSERT_TRUE(env.contains("result")) << env.dump().substr(0, 200);
      EXPECT_FALSE(env["result"].contains("isError"));
      // The accepted cases update the same annotation one after another, so each check looks just
      // at the field its own case sent.
      auto stored = marlevon::test::stored_annotation(project_.id, c.id);
      ASSERT_TRUE(stored);
      if (!c.reply.empty()) {
        EXPECT_EQ(stored->reply, c.reply);
      }
      if (!c.summary.empty()) {
        EXPECT_EQ(stored->summary, c.summary);
      }
    } else {
      EXPECT_EQ(core::dump_compact(env["error"]), core::dump_compact(Json{{"code", -32602}, {"message", limit_error}}));
    }
  }
}

TEST_F(McpServer, UpdateChangesStatusOnlyAndBroadcastsOnce) {
  seed(kAnnotationsSeed);
  EventStream stream(port_, token_);
  stream.wait_for("connected");
  // A copy of the record from before the call, against which the fields that must not change are
  // compared.
  auto before = marlevon::test::stored_annotation(project_.id, "a-old");
  ASSERT_TRUE(before);

  // The unknown member "extra" is ignored. The empty reply is sent on purpose and must act like an
  // absent one, while the summary is stored.
  Json env = call("update_annotation_status", R"({"id":"a-old","status":"failed","reply":"","summary":"Gave up","extra":1})");
  ASSERT_TRUE(env.contains("result")) << env.dump();
  Json summary = first_text(env);

  auto after = marlevon::test::stored_annotation(project_.id, "a-old");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, server::Status::Failed);
  // The stage is not derived from the status: it still says "Completed" after the status became
  // failed.
  EXPECT_EQ(after->stage, "Completed");
  EXPECT_EQ(after->reply, "Done before") << "an empty reply keeps the old one";
  EXPECT_EQ(after->summary, "Gave up");
  EXPECT_EQ(after->activity, before->activity);
  EXPECT_EQ(after->messages, before->messages);
  EXPECT_EQ(after->events, before->events);
  EXPECT_EQ(after->extra, before->extra);
  EXPECT_NE(after->updated_at, before->updated_at);
  // The tool answers with the short form of the saved record, including the new update time.
  EXPECT_EQ(summary, server::mcp::summarize(*after));

  auto events = events_until_marker(stream);
  // Exactly one, since the marker closes the count: a second broadcast of the same change would be
  // listed as well.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "annotation:updated");
  // The event carries the full record, in contrast to the tool's own answer, which is the summary.
  EXPECT_EQ(Json::parse(events[0].data), server::to_json(*after)) << "the whole annotation, as stored";

  // The other annotation in the file is untouched.
  auto other = marlevon::test::stored_annotation(project_.id, "a-new");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, server::Status::Queued);
}

TEST_F(McpServer, UpdateThatCannotBeSavedIsAToolErrorWithoutEvent) {
  seed(kAnnotationsSeed);
  const std::string before = test::read_file(annotations_file());
  // A folder where the temporary file must go makes the write fail, also for root.
  fs::create_directories(fs::path(annotations_file().string() + ".tmp"));
  EventStream stream(port_, token_);
  stream.wait_for("connected");
  Json env = call("update_annotation_status", R"({"id":"a-new","status":"closed"})");
  // A failed save comes back as a result with isError, so the client can show the text; it is not
  // a protocol error.
  ASSERT_TRUE(env.contains("result")) << env.dump();
  EXPECT_EQ(env["result"]["isError"], true);
  std::string text = env["result"]["content"][0]["text"];
  EXPECT_EQ(text.rfind("Failed to save annotation: ", 0), 0u) << text;
  // The prefix alone is not enough; some reason for the failure has to follow it.
  EXPECT_GT(text.size(), std::string("Failed to save annotation: ").size());
  // The failed write must leave the previous file as it was, byte for byte.
  EXPECT_EQ(test::read_file(annotations_file()), before);
  EXPECT_TRUE(events_until_marker(stream).empty());
}

// Whether some process waits for the flock on `file` (a "->" line of /proc/locks names its inode).
bool flock_waited_for(const fs::path& file) {
  struct stat st {};
  // A file that does not exist has no inode to look for, so nobody can be waiting for it.
  if (::stat(file.c_str(), &st) != 0) return false;
  // /proc/locks prints a file as major:minor:inode followed by a space. With the colon in front
  // and the space behind, inode 42 does not match a line for 142 or 421.
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::istringstream locks(test::read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST_F(McpServer, UpdateHoldsTheStoreLockFromReadToSave) {
  seed(kAnnotationsSeed);
  // Another program holds the store's lock while the update is asked for, and changes the file:
  // the update must wait for it before it reads, and build on that change.
  fs::path lock_file = server::store::data_dir() / "store.lock";
  // A flock belongs to the open file description, so this separate open competes with the server's
  // even though both are in one process, and thus can stand in for another program.
  int other = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  // The call cannot finish before the lock is released further down, so it needs its own thread;
  // made directly, it would block the test while the test holds the lock.
  auto pending = std::async(std::launch::async, [&] {
    return call("update_annotation_status", R"({"id":"a-new","status":"closed"})");
  });
  bool waiting = false;
  // Polls until the update is really blocked on the lock, for at most 10 s. Changing the file
  // earlier would prove nothing, as the update might simply have started after the change.
  for (auto t = std::chrono::steady_clock::now() + 10s; !(waiting = flock_waited_for(lock_file)) && std::chrono::steady_clock::now() < t;)
    std::this_thread::sleep_for(5ms);
  // Not fatal on purpose of order: the test still has to go on and close the descriptor, because
  // the future's destructor waits for the call and the call waits for the lock.
  EXPECT_TRUE(waiting);
  auto list = Json::parse(test::read_file(annotations_file()));
  for (auto& a : list)
    if (a["id"] == "a-new") a["feedback"] = "changed by another program";
  // Written while the lock is still held. Closing the descriptor afterwards releases it and lets
  // the update continue.
  test::write_file(annotations_file(), list.dump(2));
  ::close(other);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().contains("result"));
  auto stored = marlevon::test::stored_annotation(project_.id, "a-new");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, server::Status::Closed);
  // Had the update read the file before it got the lock, it would have saved the old feedback over
  // this change.
  EXPECT_EQ(stored->feedback, "changed by another program");
}

TEST_F(McpServer, ElementContextWithAndWithoutScreenshot) {
  seed(kAnnotationsSeed);
  auto shots = server::store::screenshots_dir(project_.id);
  ASSERT_TRUE(shots) << shots.error().message;
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Since 7 and 256 share no factor, the low byte runs through all 256 values, so the encoding is
  // tried on each of them. The total of 3008 bytes is not a multiple of 3, which also exercises
  // the padding.
  for (int i = 0; i < 3000; ++i) png.push_back(static_cast<char>(i * 7));
  test::write_file(*shots / "a-old.png", png);
  fs::create_directories(*shots / "a-new.png");  // not a regular file: no screenshot

  Json with = call("get_element_context", R"({"id":"a-old"})");
  const Json& items = with["result"]["content"];
  // The context text comes first and the image second; the lines below index into this order.
  ASSERT_EQ(items.size(), 2u);
  Json context = Json::parse(items[0]["text"].get<std::string>());
  Json expected = Json::object();
  expected["url"] = "http://localhost:5173/";
  expected["selector"] = "#logo";
  expected["additionalSelectors"] = Json::array({"#logo img", ".brand"});
  expected["siteContext"] = Json::parse(R"({"framework":"vue","styles":{"color":"red"}})");
  expected["screenshotPath"] = (*shots / "a-old.png").string();
  // Compared as dumped text so that the order of the keys counts as well.
  EXPECT_EQ(core::dump_compact(context), core::dump_compact(expected));
  std::vector<std::string> keys;
  for (auto it = items[1].begin(); it != items[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "data", "mimeType"}));
  EXPECT_EQ(items[1]["type"], "image");
  EXPECT_EQ(items[1]["mimeType"], "image/png");
  const std::string data = items[1]["data"];
  // Some base64 encoders wrap long output into lines. This data is about 4000 characters long,
  // enough for such wrapping to show.
  EXPECT_EQ(data.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(core::base64_decode(data), png);

  Json without = call("get_element_context", R"({"id":"a-new"})");
  ASSERT_EQ(without["result"]["content"].size(), 1u);
  // The seed gives a-new neither extra selectors nor a site context. They come back as an empty
  // array and an empty object, while the missing screenshot is an explicit null.
  EXPECT_EQ(Json::parse(without["result"]["content"][0]["text"].get<std::string>()),
            Json::parse(R"({"url":"http://localhost:5173/about","selector":"footer","additionalSelectors":[],)"
                        R"("siteContext":{},"screenshotPath":null})"));
}

TEST_F(McpServer, ElementContextCreatesTheMissingScreenshotsFolder) {
  seed(kAnnotationsSeed);
  const fs::path dir = home_.data_dir() / project_.id / "screenshots";
  // Without this the last check would prove nothing, as the folder might have been there before
  // the call.
  ASSERT_FALSE(fs::exists(dir));
  Json env = call("get_element_context", R"({"id":"a-new"})");
  EXPECT_EQ(env["result"]["content"].size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir));
}

// ---- the official MCP client --------------------------------------------------------------

TEST_F(McpServer, OfficialClientConnectsListsCallsAndPings) {
  const fs::path dir = test::source_dir() / "tests" / "mcp_client";
  // The client's packages are installed separately, so a checkout without them skips this test
  // instead of failing it.
  if (!fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
    GTEST_SKIP() << "tests/mcp_client/node_modules is missing: run scripts/install-npm.sh";
  seed(kAnnotationsSeed);
  // Error output is merged into the same pipe, so a failing script's messages appear in the
  // assertion text. It also means other lines may surround the report.
  const std::string cmd = "node '" + (dir / "check.mjs").string() + "' 'http://127.0.0.1:" + std::to_string(port_) +
                          "/mcp' '" + token_ + "' no-such-annotation 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  // Checks that the script ended by itself and with code 0; death by a signal counts as failure
  // too.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  // Takes the report from the last line that starts with a brace. For "note\n{...}" the match is
  // at 4 and parsing starts at 5; without such a match the output is parsed from its beginning.
  Json report = Json::parse(out.substr(out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1));
  EXPECT_EQ(report["protocolVersion"], "2025-06-18");
  EXPECT_EQ(report["serverInfo"], Json::parse(R"({"name":"marlevon","version":"0.1.0"})"));
  // The names must come in the order in which tools/list gives them.
  EXPECT_EQ(report["tools"],
            Json::parse(R"(["list_annotations","get_annotation","update_annotation_status","get_element_context"])"));
  // The id passed on the command line exists nowhere in the seed, so the client must see the tool
  // error through its own result type.
  EXPECT_EQ(report["unknown"]["isError"], true);
  EXPECT_EQ(report["unknown"]["text"], "Annotation no-such-annotation not found");
  EXPECT_EQ(report["ping"], Json::object());
  EXPECT_EQ(report["closed"], true);
  // Errors the client met below the level of single calls would be listed here, even when each
  // call succeeded.
  EXPECT_EQ(report["transportErrors"], Json::array()) << out;
}

}  // namespace
