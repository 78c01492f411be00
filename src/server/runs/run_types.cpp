/*
 * Turns agent events and permission options into JSON and estimates how much memory queued run
 * events hold. Dispatch on the kind of event goes through the variants in run_types.hpp, so a
 * change to their alternatives must be carried through here. The weight of a queue item is built
 * from the outside in: the item itself, then its strings, then any JSON tree, walked recursively.
 * Nothing here keeps state between calls.
 */
#include "server/runs/run_types.hpp"

#include <cstdio>

namespace marlevon::server {

// With these, std::variant's own == can compare two AgentEvents; different alternatives are
// unequal even when their text is the same, as with AgentText and AgentRaw.
bool operator==(const AgentText& a, const AgentText& b) { return a.text == b.text; }
bool operator==(const AgentToolUse& a, const AgentToolUse& b) {
  return a.tool_name == b.tool_name && a.tool_input == b.tool_input;
}
bool operator==(const AgentSystem& a, const AgentSystem& b) { return a.session_id == b.session_id; }
bool operator==(const AgentStderr& a, const AgentStderr& b) { return a.text == b.text; }
bool operator==(const AgentRaw& a, const AgentRaw& b) { return a.text == b.text; }

const char* agent_event_type(const AgentEvent& event) {
  // Indexed by the variant's position, so the order must match the alternatives of AgentEvent: an
  // AgentSystem has index 2 and gives "system".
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
          // Serves text, stderr and raw alike; a new alternative without a `text` member fails to
          // compile here.
          j["text"] = e.text;
        }
      },
      event);
  return j;
}

namespace {

// Sizes as the containers hold them, so a value's weight follows its memory, not its text.
std::size_t json_weight(const core::Json& j) {
  std::size_t w = sizeof(core::Json);
  switch (j.type()) {
    case core::Json::value_t::string: return w + sizeof(std::string) + j.get_ref<const std::string&>().size();
    case core::Json::value_t::array:
      w += sizeof(core::Json::array_t);
      for (const auto& item : j.get_ref<const core::Json::array_t&>()) w += json_weight(item);
      return w;
    case core::Json::value_t::object:
      w += sizeof(core::Json::object_t);
      for (const auto& [key, item] : j.get_ref<const core::Json::object_t&>()) {
        w += sizeof(std::string) + key.size() + json_weight(item);
      }
      return w;
    // Numbers, booleans and null live inside the node, so its own size covers them.
    default: return w;
  }
}

std::size_t event_weight(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AgentToolUse>) {
          return e.tool_name.size() + json_weight(e.tool_input);
        } else if constexpr (std::is_same_v<E, AgentSystem>) {
          return e.session_id.size();
        } else {
          return e.text.size();
        }
      },
      event);
}

}  // namespace

void report_line_cut_off(const std::string& annotation_id) {
  std::fprintf(stderr, "[server] run of %s: an output line longer than %zu bytes was cut off\n", annotation_id.c_str(),
               kMaxAgentLine);
}

std::size_t run_event_weight(const RunEventItem& item) {
  std::size_t w = sizeof(RunEventItem) + item.first.size();
  if (const auto* update = std::get_if<RunUpdate>(&item.second)) {
    w += json_weight(update->value);
  } else if (const auto* agent = std::get_if<RunAgent>(&item.second)) {
    w += event_weight(agent->event) + (agent->pre_write_snapshot ? agent->pre_write_snapshot->size() : 0);
  } else if (const auto* permission = std::get_if<RunPermission>(&item.second)) {
    w += permission->permission_id.size() + permission->title.size();
    // The options sit in the vector's own storage, outside the item, so each one's size counts
    // besides its strings.
    for (const auto& o : permission->options) w += sizeof(o) + o.option_id.size() + o.name.size() + o.kind.size();
  } else if (const auto* notice = std::get_if<RunNotice>(&item.second)) {
    w += notice->text.size();
  }
  // RunStarted and RunExit match no branch and weigh just the item and its annotation id.
  return w;
}

core::Json to_json(const PermissionOption& option) {
  core::Json j = core::Json::object();
  j["optionId"] = option.option_id;
  j["name"] = option.name;
  j["kind"] = option.kind;
  return j;
}

}  // namespace marlevon::server
