/*
 * Gives agent events field-by-field equality and turns them and permission options into JSON
 * objects, with an event's "type" word taken from its place in the variant.
 */
#include "server/run_types.hpp"

namespace marlevon::server {

bool operator==(const AgentText& a, const AgentText& b) { return a.text == b.text; }
bool operator==(const AgentToolUse& a, const AgentToolUse& b) {
  return a.tool_name == b.tool_name && a.tool_input == b.tool_input;
}
bool operator==(const AgentSystem& a, const AgentSystem& b) { return a.session_id == b.session_id; }
bool operator==(const AgentStderr& a, const AgentStderr& b) { return a.text == b.text; }
bool operator==(const AgentRaw& a, const AgentRaw& b) { return a.text == b.text; }

const char* agent_event_type(const AgentEvent& event) {
  // Indexed by the variant's alternative number, so the words must follow the order of
  // AgentEvent's alternatives; a new alternative needs a word here, or the index runs past the
  // end.
  static constexpr const char* kNames[] = {"text", "tool_use", "system", "stderr", "raw"};
  return kNames[event.index()];
}

core::Json to_json(const AgentEvent& event) {
  core::Json j = core::Json::object();
  j["type"] = agent_event_type(event);
  std::visit(
      [&j](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AgentToolUse>) {
          j["toolName"] = e.tool_name;
          j["toolInput"] = e.tool_input;
        } else if constexpr (std::is_same_v<E, AgentSystem>) {
          j["sessionId"] = e.session_id;
        } else {
          // Text, stderr and raw events all end here, so their JSON differs only by "type".
          j["text"] = e.text;
        }
      },
      event);
  return j;
}

core::Json to_json(const PermissionOption& option) {
  core::Json j = core::Json::object();
  j["optionId"] = option.option_id;
  j["name"] = option.name;
  j["kind"] = option.kind;
  return j;
}

}  // namespace marlevon::server
