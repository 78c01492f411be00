/*
 * Feeds single lines of agent output to parse_claude and parse_codex and checks the events they
 * give, then checks str_of, the JSON text of events and permission options, and an Emitter on a
 * queue. A table row travels as JSON text through Json::parse, the parser and to_json into one
 * array, which is compared with a hand-written one. The last JSON test compares dumped text
 * instead, so there the order of members counts as well.
 */
#include "server/runs/emitter.hpp"
#include "server/runs/parsers.hpp"

#include <gtest/gtest.h>

using namespace marlevon::server;
using marlevon::core::Json;

namespace {

// The events of one line as their JSON forms.
Json events_json(const std::vector<AgentEvent>& events) {
  // Starting from an explicit array matters for lines without events: a default Json is null and
  // would not equal the expected "[]".
  Json out = Json::array();
  for (auto& e : events) out.push_back(to_json(e));
  return out;
}

// The members are bare pointers, which works because the tables are filled from string literals,
// and those live as long as the program.
struct Case {
  const char* name;
  const char* line;
  const char* expected;  // JSON array of event JSON forms
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells which
// row it was. A typo in a row's JSON makes Json::parse throw, which ends the whole test instead of
// failing one row.
void run_table(LineParser parser, const std::vector<Case>& cases) {
  for (auto& c : cases) {
    EXPECT_EQ(events_json(parser(Json::parse(c.line))), Json::parse(c.expected)) << c.name;
  }
}

}  // namespace

// Pins what is dropped and what is kept. A missing tool input becomes {}, while an explicit null
// stays null. Empty text and a tool without a name give no event. Only the system line yields a
// session id: the result line carries "abc" too and gives nothing. A numeric id arrives as text, 7
// as "7".
TEST(ParseClaude, Table) {
  run_table(parse_claude, {
      {"text then tool use, in order",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done"},{"type":"tool_use","name":"Edit","input":{"file_path":"a.js","old_string":"x"}}]}})",
       R"([{"type":"text","text":"Done"},{"type":"tool_use","toolName":"Edit","toolInput":{"file_path":"a.js","old_string":"x"}}])"},
      {"empty text gives nothing", R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})", "[]"},
      {"missing input is an empty object", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})",
       R"([{"type":"tool_use","toolName":"Bash","toolInput":{}}])"},
      {"null input stays null", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":null}]}})",
       R"([{"type":"tool_use","toolName":"Bash","toolInput":null}])"},
      {"no name, no event", R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{}}]}})", "[]"},
      {"content not an array", R"({"type":"assistant","message":{"content":"hello"}})", "[]"},
      {"system with session id", R"({"type":"system","subtype":"init","session_id":"abc"})",
       R"([{"type":"system","sessionId":"abc"}])"},
      {"numeric session id", R"({"type":"system","session_id":7})", R"([{"type":"system","sessionId":"7"}])"},
      {"system without session id", R"({"type":"system"})", "[]"},
      {"result line", R"({"type":"result","result":"ok","session_id":"abc"})", "[]"},
      {"type not a string", R"({"type":1})", "[]"},
      {"not an object", R"([1,2])", "[]"},
      {"a number", "42", "[]"},
  });
}

// The rules differ from those for Claude. Empty text is kept: of the four content entries in the
// first row the image is skipped, and "a", the entry without text and the empty one give three
// events. A call without a name is kept with an empty toolName. Arguments may be JSON text or an
// object; null or undecodable text becomes {}. For command_execution and file_change the item's
// type serves as the tool name and the whole item as the input.
TEST(ParseCodex, Table) {
  run_table(parse_codex, {
      {"message content texts",
       R"({"type":"item.completed","item":{"type":"message","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text"},{"type":"text","text":""}]}})",
       R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":""}])"},
      {"function call with JSON-text arguments",
       R"({"type":"item.completed","item":{"type":"function_call","name":"shell","arguments":"{\"cmd\":[\"ls\"]}"}})",
       R"([{"type":"tool_use","toolName":"shell","toolInput":{"cmd":["ls"]}}])"},
      {"invalid arguments text", R"({"type":"item.completed","item":{"type":"function_call","name":"x","arguments":"{nope"}})",
       R"([{"type":"tool_use","toolName":"x","toolInput":{}}])"},
      {"object arguments copied", R"({"type":"item.completed","item":{"type":"function_call","name":"x","arguments":{"a":1}}})",
       R"([{"type":"tool_use","toolName":"x","toolInput":{"a":1}}])"},
      {"no name, null arguments", R"({"type":"item.completed","item":{"type":"function_call","arguments":null}})",
       R"([{"type":"tool_use","toolName":"","toolInput":{}}])"},
      {"missing item", R"({"type":"item.completed"})", "[]"},
      {"other item type", R"({"type":"item.completed","item":{"type":"reasoning","text":"hm"}})", "[]"},
      {"old session line", R"({"type":"session.created","session_id":"s1"})", R"([{"type":"system","sessionId":"s1"}])"},
      // Current release shapes.
      {"thread started", R"({"type":"thread.started","thread_id":"t-1"})", R"([{"type":"system","sessionId":"t-1"}])"},
      {"agent message", R"({"type":"item.completed","item":{"id":"i0","type":"agent_message","text":"All done"}})",
       R"([{"type":"text","text":"All done"}])"},
      {"command execution",
       R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"ls","exit_code":0}})",
       R"([{"type":"tool_use","toolName":"command_execution","toolInput":{"id":"i1","type":"command_execution","command":"ls","exit_code":0}}])"},
      {"file change", R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a"}]}})",
       R"([{"type":"tool_use","toolName":"file_change","toolInput":{"type":"file_change","changes":[{"path":"a"}]}}])"},
      {"turn completed", R"({"type":"turn.completed","usage":{}})", "[]"},
      {"not an object", R"("text")", "[]"},
  });
}

// An empty string and null count as absent, just like a missing key, so callers need only one
// check. Other kinds of value come back as their compact JSON text, such as 42 as "42" and [1] as
// "[1]".
TEST(StrOf, Table) {
  Json v = Json::parse(R"({"s":"x","e":"","n":null,"i":42,"b":true,"a":[1],"o":{"k":1}})");
  EXPECT_EQ(str_of(v, "s"), "x");
  EXPECT_EQ(str_of(v, "e"), std::nullopt);
  EXPECT_EQ(str_of(v, "n"), std::nullopt);
  EXPECT_EQ(str_of(v, "missing"), std::nullopt);
  EXPECT_EQ(str_of(v, "i"), "42");
  EXPECT_EQ(str_of(v, "b"), "true");
  EXPECT_EQ(str_of(v, "a"), "[1]");
  EXPECT_EQ(str_of(v, "o"), R"({"k":1})");
  // Asking a value that is not an object gives nothing instead of throwing.
  EXPECT_EQ(str_of(Json::array(), "s"), std::nullopt);
}

// Comparing the dumped bytes fixes the member order, with "type" first for events. The stderr and
// raw forms both carry a "text" member, so "type" is all that tells them apart.
TEST(AgentEventJson, KeyOrderAndMembers) {
  EXPECT_EQ(marlevon::core::dump_compact(to_json(AgentEvent{AgentToolUse{"Write", Json{{"file_path", "a"}}}})),
            R"({"type":"tool_use","toolName":"Write","toolInput":{"file_path":"a"}})");
  EXPECT_EQ(marlevon::core::dump_compact(to_json(AgentEvent{AgentSystem{"s"}})), R"({"type":"system","sessionId":"s"})");
  EXPECT_EQ(marlevon::core::dump_compact(to_json(AgentEvent{AgentStderr{"e"}})), R"({"type":"stderr","text":"e"})");
  EXPECT_EQ(marlevon::core::dump_compact(to_json(AgentEvent{AgentRaw{"r"}})), R"({"type":"raw","text":"r"})");
  // The three strings are given by position: id, name, kind. The id is written out as "optionId".
  EXPECT_EQ(marlevon::core::dump_compact(to_json(PermissionOption{"o1", "Allow", "allow_once"})),
            R"({"optionId":"o1","name":"Allow","kind":"allow_once"})");
}

// Covers both states of the channel: with a receiver the item arrives paired with the emitter's
// id, and without one the send is simply lost.
TEST(EmitterSend, ClosedChannelDropsSilently) {
  auto [tx, rx] = marlevon::core::make_queue<RunEventItem>();
  Emitter e{"a1", tx};
  e.send(RunStarted{});
  // try_receive does not wait, so the item must already be in the queue when send returns.
  auto item = rx.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, "a1");
  { auto drop = std::move(rx); }
  // The receiver was moved into a local that died at the end of its block, so this send meets a
  // channel with no receiver while the sender side is still alive.
  e.send(RunExit{0});  // no crash, no wait
}
