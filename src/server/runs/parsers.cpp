/*
 * Turns one decoded line of agent output into the events it carries, in the order they stand in
 * the line. Each parser picks a branch by the line's "type" and walks down through lookups that
 * give null on a wrong shape, so an unrecognised line ends as an empty list. Nothing is kept
 * between calls; the events own copies of their text and input.
 */
#include "server/runs/parsers.hpp"

#include "core/json_read.hpp"

namespace marlevon::server {

namespace {

using core::Json;

bool type_is(const Json& v, std::string_view want) {
  if (!v.is_object()) return false;
  auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The pointer leads into `v` and lives only as long as it. A member that is JSON null still gives
// a non-null pointer, so callers test is_null() where that matters.
const Json* member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::vector<AgentEvent> session(const Json& line) {
  if (auto id = str_of(line, "session_id")) return {AgentSystem{std::move(*id)}};
  return {};
}

}  // namespace

std::optional<std::string> str_of(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m || m->is_null()) return std::nullopt;
  if (m->is_string()) {
    const auto& s = m->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  // A number 42 becomes "42" and false becomes "false".
  return core::dump_compact(*m);
}

std::vector<AgentEvent> parse_claude(const Json& line) {
  std::vector<AgentEvent> out;
  if (type_is(line, "assistant")) {
    const Json* message = member(line, "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    // Content that is a plain string instead of an array yields no events.
    if (!content || !content->is_array()) return out;
    for (const auto& item : *content) {
      if (type_is(item, "text")) {
        if (auto t = str_of(item, "text")) out.push_back(AgentText{std::move(*t)});
      } else if (type_is(item, "tool_use")) {
        auto name = str_of(item, "name");
        if (!name) continue;
        const Json* input = member(item, "input");
        // Tools without input get {}, but an explicit null is passed on as null.
        out.push_back(AgentToolUse{std::move(*name), input ? *input : Json::object()});
      }
    }
    return out;
  }
  if (type_is(line, "system")) return session(line);
  return out;
}

std::vector<AgentEvent> parse_codex(const Json& line) {
  std::vector<AgentEvent> out;
  if (type_is(line, "item.completed")) {
    const Json* item = member(line, "item");
    if (!item) return out;
    if (type_is(*item, "message")) {
      const Json* content = member(*item, "content");
      if (!content || !content->is_array()) return out;
      // A text element with no usable text still gives an event here, with "" as its text.
      for (const auto& el : *content)
        if (type_is(el, "text")) out.push_back(AgentText{str_of(el, "text").value_or("")});
    } else if (type_is(*item, "function_call")) {
      // Stays {} when the arguments are missing, null or a string that does not parse.
      Json input = Json::object();
      const Json* args = member(*item, "arguments");
      if (args && args->is_string()) {
        // Arguments nested past the intake limit count as text that holds no JSON.
        const std::string& text = args->get_ref<const std::string&>();
        auto parsed = core::parse_json_last_wins(text);
        if (parsed) input = std::move(*parsed);
      } else if (args && !args->is_null()) {
        input = *args;
      }
      out.push_back(AgentToolUse{str_of(*item, "name").value_or(""), std::move(input)});
    } else if (type_is(*item, "agent_message")) {
      // Current releases: the reply text is the item's own "text".
      if (auto t = str_of(*item, "text")) out.push_back(AgentText{std::move(*t)});
    } else if (type_is(*item, "command_execution") || type_is(*item, "file_change")) {
      // The whole item serves as the tool input. type_is has already proved that "type" is a
      // string, so at() and get() cannot throw.
      out.push_back(AgentToolUse{item->at("type").get<std::string>(), *item});
    }
    return out;
  }
  if (type_is(line, "session.created")) return session(line);
  if (type_is(line, "thread.started")) {
    if (auto id = str_of(line, "thread_id")) out.push_back(AgentSystem{std::move(*id)});
  }
  return out;
}

}  // namespace marlevon::server
