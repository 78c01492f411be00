/*
 * Turns the store's records into JSON and back, with every known key checked on the way in. Each
 * record type has a `fields` template that hands its members in order to a sink: ValueSink builds
 * a Json tree and TextSink writes the same members directly as text. Reading goes the other way:
 * read_record matches members against a key list, passes each one's index to a switch, and then
 * checks that the required keys were seen. The core readers take a JsonNode they may empty, so
 * texts are moved out, and the const overloads work on a copy. Key lists, switch cases and
 * required indexes are tied together by position, so they must change together.
 */
#include "server/types.hpp"

#include <array>
#include <unordered_map>

#include "core/utf8.hpp"

namespace marlevon::server {

using core::fail;
using core::JsonMember;
using core::Result;

namespace {

// A name's position is the numeric value of its enumerator: to_string indexes with it and
// parse_enum casts the position back. The order must therefore follow the enum declaration, as
// "applying" at 2 is Status::Applying. Reordering one side alone would silently change what stored
// records mean. The same holds for the three arrays below.
constexpr std::array<std::string_view, 7> kStatusNames = {"queued",    "running", "applying", "completed",
                                                          "failed",    "closed",  "review"};
constexpr std::array<std::string_view, 4> kPriorityNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 3> kRoleNames = {"user", "assistant", "system"};
constexpr std::array<std::string_view, 2> kChangeTypeNames = {"edit", "write"};

// Builds the tail of the error texts from the same array the parser searches, so the two cannot
// disagree. For the change types it gives "one of `edit`, `write`".
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// Compares whole names byte for byte and casts the matching position to the enum: "running" is
// found at 1 and becomes Status::Running, while "Running" or an empty text fails. `names` must be
// the array that belongs to E, since the cast itself checks nothing.
template <class E, std::size_t N>
Result<E> parse_enum(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fail("unknown variant `" + std::string(text) + "`, expected " + expected_names(names));
}

template <class E, std::size_t N>
Result<E> enum_from_json(const Json& v, const std::array<std::string_view, N>& names) {
  // The type test must come first, because get_ref to a string throws on a value of another type
  // instead of giving an error result.
  if (!v.is_string()) return fail(core::invalid_type(v, expected_names(names)));
  return parse_enum<E>(v.get_ref<const std::string&>(), names);
}

// ---- small field readers; errors name the record and the key ----

std::string field_error(std::string_view record, std::string_view key, std::string_view want, const JsonNode& n) {
  // The node is only described, not changed, so callers must build this error before they move
  // anything out of it. A bad port reads "Project: `port` must be an integer from 0 to 65535 or
  // null, found ...".
  return std::string(record) + ": `" + std::string(key) + "` must be " + std::string(want) + ", found " +
         core::describe(n);
}

// Readers take the members of a tree that is theirs to empty: texts are moved out, not copied.
Result<std::string> need_string(std::string_view rec, JsonMember& m) {
  // Null is refused here like any other non-string, so a required text may be empty but not null.
  if (!m.value.is_string()) return fail(field_error(rec, m.key, "a string", m.value));
  return std::move(m.value.text);
}

// Null gives an empty optional, the same result as an absent key, so the difference between the
// two is lost after reading. An empty string stays a present value.
Result<std::optional<std::string>> opt_string(std::string_view rec, JsonMember& m) {
  if (m.value.is_null()) return std::optional<std::string>();
  if (!m.value.is_string()) return fail(field_error(rec, m.key, "a string or null", m.value));
  return std::optional<std::string>(std::move(m.value.text));
}

// Takes the member as const because a number is copied out and leaves nothing to move.
Result<std::optional<double>> opt_number(std::string_view rec, const JsonMember& m) {
  if (m.value.is_null()) return std::optional<double>();
  if (!m.value.is_number()) return fail(field_error(rec, m.key, "a number or null", m.value));
  return std::optional<double>(m.value.as_double());
}

Result<std::optional<std::uint16_t>> opt_port(std::string_view rec, const JsonMember& m) {
  if (m.value.is_null()) return std::optional<std::uint16_t>();
  // The kind is tested before `uint_value` is read, and the range before the narrowing cast below.
  // 65535 passes and 65536 fails; without the bound the cast would wrap 65536 to 0. Zero itself is
  // accepted.
  if (m.value.kind != JsonNode::Kind::Uint || m.value.uint_value > 65535)
    return fail(field_error(rec, m.key, "an integer from 0 to 65535 or null", m.value));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(m.value.uint_value));
}

// Unlike the opt_ readers, this refuses null, so a caller that allows null has to test for it
// beforehand.
template <class E, std::size_t N>
Result<E> need_enum(std::string_view rec, const JsonMember& m, const std::array<std::string_view, N>& names) {
  if (!m.value.is_string()) return fail(field_error(rec, m.key, "a string", m.value));
  auto r = parse_enum<E>(m.value.text, names);
  // Puts the record and key in front of the parser's message, giving for example "Message: `role`:
  // unknown variant `bot`, expected one of `user`, `assistant`, `system`".
  if (!r) return fail(std::string(rec) + ": `" + m.key + "`: " + r.error().message);
  return r;
}

// Reads an array all or nothing: the first element that fails drops the whole list. An empty array
// gives a present, empty vector, which is written back as an array, while null gives no list at
// all. `read_one` gets each item as a mutable reference and may empty it.
template <class T, class F>
Result<std::optional<std::vector<T>>> opt_list(std::string_view rec, JsonMember& m, F&& read_one) {
  if (m.value.is_null()) return std::optional<std::vector<T>>();
  if (!m.value.is_array()) return fail(field_error(rec, m.key, "an array or null", m.value));
  std::vector<T> out;
  out.reserve(m.value.items.size());
  for (auto& item : m.value.items) {
    auto r = read_one(item);
    // Errors nest from the outside in: a change without its path inside an annotation reads
    // "Annotation: `changes`: Change: missing field `filePath`".
    if (!r) return fail(std::string(rec) + ": `" + m.key + "`: " + r.error().message);
    out.push_back(std::move(*r));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

Result<void> missing(std::string_view rec, std::string_view key) {
  return fail(std::string(rec) + ": missing field `" + std::string(key) + "`");
}

// Stores a field reader's value.
template <class T, class Target>
Result<void> assign(Result<T> value, Target& target) {
  // On failure the target keeps what it held. T and Target may differ, which lets a plain Role be
  // stored in an optional<Role>.
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// Walks a record's members with `read(index, member)` (index -1 for a key the record does not
// know), then requires every key whose index is listed in `required`, in that order.
template <class Read>
Result<void> read_record(JsonNode& node, std::string_view rec, const std::vector<std::string_view>& keys,
                         std::initializer_list<std::size_t> required, Read&& read) {
  // One flag for each known key, by its index in `keys`. Every number in `required` must be below
  // keys.size(), because the check at the end indexes without a bound.
  std::vector<bool> seen(keys.size(), false);
  auto r = core::for_each_member(node, rec, keys, [&](int idx, JsonMember& m) -> Result<void> {
    // Marked before the value is read, so the flag tells only that the key was there. Whether a
    // null counts as a value is left to the reader of that field.
    if (idx >= 0) seen[static_cast<std::size_t>(idx)] = true;
    return read(idx, m);
  });
  // A failed walk is returned before the search for missing keys, so a wrong type is reported
  // ahead of an absent key. Of several absent keys, the first in `required` is named.
  if (!r) return r;
  for (std::size_t i : required)
    if (!seen[i]) return missing(rec, keys[i]);
  return {};
}

// Works for element types that have a to_json of their own. Space is reserved first, so the array
// does not regrow while its elements are appended.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json arr = Json::array();
  auto& a = arr.get_ref<Json::array_t&>();
  a.reserve(items.size());
  for (const auto& x : items) a.push_back(to_json(x));
  return arr;
}

// Appends to an object without ordered_map's linear key search: callers write distinct keys.
void put(Json& obj, std::string_view key, Json value) {
  // The vector underneath ordered_map takes the pair without looking for the key, so a key put
  // twice would stand in the object twice. `obj` must already be an object, since get_ref throws
  // otherwise.
  static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>()).emplace_back(std::string(key),
                                                                                       std::move(value));
}


// Every record names its members once, in order, to a sink (`fields` below): one sink builds the
// JSON value, the other writes the text straight away.
Json as_value(const std::string& v) { return Json(v); }
Json as_value(std::string_view v) { return Json(v); }
Json as_value(double v) { return Json(v); }
Json as_value(bool v) { return Json(v); }
Json as_value(std::uint16_t v) { return Json(v); }
Json as_value(const Json& v) { return v; }
// As a non-template, this overload wins over the vector template below, whose elements go through
// a record's to_json.
Json as_value(const std::vector<std::string>& v) { return Json(v); }
template <class T>
Json as_value(const std::vector<T>& items) {
  return list_json(items);
}
// An empty optional becomes null. Records that leave absent members out unwrap the optional in
// `fields`, so it does not reach this overload from there.
template <class T>
Json as_value(const std::optional<T>& v) {
  return v ? as_value(*v) : Json(nullptr);
}

// Starts as an object, not null, so that a record with no members handed over would still give {}
// and `put` has an object to append to.
struct ValueSink {
  Json value = Json::object();
  template <class T>
  void operator()(std::string_view key, const T& v) {
    put(value, key, as_value(v));
  }
};

void write(core::JsonWriter& w, const std::string& v) { w.string(v); }
void write(core::JsonWriter& w, std::string_view v) { w.string(v); }
void write(core::JsonWriter& w, double v) { w.number(v); }
void write(core::JsonWriter& w, bool v) { w.boolean(v); }
void write(core::JsonWriter& w, std::uint16_t v) { w.number(static_cast<std::uint64_t>(v)); }
void write(core::JsonWriter& w, const Json& v) { w.value(v); }
// Declared ahead because the templates below call it by an unqualified name, which must be visible
// where they are defined. The definition comes later in this file, after the record writers.
template <class T>
void write(core::JsonWriter& w, const std::vector<T>& items);
// Mirrors the optional overload of as_value, so both sinks give null for the same members.
template <class T>
void write(core::JsonWriter& w, const std::optional<T>& v) {
  if (v) write(w, *v);
  else w.null();
}

// The caller opens and closes the object around the sink. Holding the writer by reference, the
// sink must not outlive it.
struct TextSink {
  core::JsonWriter& w;
  std::size_t* events_at = nullptr;  // where the annotation's `events` value starts, when asked
  template <class T>
  void operator()(std::string_view key, const T& v) {
    w.key(key);
    // Taken after the key and before the value, so the offset is where the value begins. Lists of
    // nested records are written through their own write_json with a fresh sink, so an `events`
    // key inside them cannot overwrite it.
    if (events_at && key == "events") *events_at = w.size();
    write(w, v);
  }
};

}  // namespace

// ---- enumerations -------------------------------------------------------------------------

std::string_view to_string(Status s) { return kStatusNames[static_cast<std::size_t>(s)]; }
std::string_view to_string(Priority p) { return kPriorityNames[static_cast<std::size_t>(p)]; }
std::string_view to_string(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }
std::string_view to_string(ChangeType t) { return kChangeTypeNames[static_cast<std::size_t>(t)]; }

Result<Status> parse_status(std::string_view t) { return parse_enum<Status>(t, kStatusNames); }
Result<Priority> parse_priority(std::string_view t) { return parse_enum<Priority>(t, kPriorityNames); }
Result<Role> parse_role(std::string_view t) { return parse_enum<Role>(t, kRoleNames); }
Result<ChangeType> parse_change_type(std::string_view t) { return parse_enum<ChangeType>(t, kChangeTypeNames); }
Result<Status> status_from_json(const Json& v) { return enum_from_json<Status>(v, kStatusNames); }
Result<Priority> priority_from_json(const Json& v) { return enum_from_json<Priority>(v, kPriorityNames); }

// ---- Project ------------------------------------------------------------------------------

std::string folder_name(std::string_view path) {
  // The last normal component: separators repeated or at the end and "." parts do not count.
  std::string_view last;
  bool any = false;
  std::size_t i = 0;
  // The bound includes path.size(), where the part is simply empty; j + 1 then goes past the end
  // and stops the loop. For "/srv/app/./" the parts are "", "srv", "app", "." and "", which leaves
  // "app" in `last`.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    i = j + 1;
  }
  // Only a final ".." gives an empty name: "a/.." has none, while "a/../b" gives "b", because
  // earlier parts are not resolved.
  if (!any || last == "..") return "";
  return core::to_utf8_lossy(last);
}

// Optional members are passed as they are, without the `if` used by the other records, so absent
// ones come out as null and all nine keys are written.
template <class Sink>
void fields(const Project& p, Sink& s) {
  s("id", p.id);
  s("path", p.path);
  s("name", p.name);
  s("url", p.url);
  s("token", p.token);
  s("runningPort", p.running_port);
  s("port", p.port);
  s("createdAt", p.created_at);
  s("updatedAt", p.updated_at);
}

// The case numbers and the required list {0, 1, 7, 8} are positions in `keys`: id, path, createdAt
// and updatedAt must be present. Inserting a key in the middle shifts all later numbers. The
// node's texts are moved out as they are read, so it is spent even when a later member fails.
Result<Project> project_from_node(JsonNode&& node) {
  static const std::vector<std::string_view> keys = {"id",          "path", "name",      "url",      "token",
                                                     "runningPort", "port", "createdAt", "updatedAt"};
  constexpr std::string_view rec = "Project";
  Project p;
  auto r = read_record(node, rec, keys, {0, 1, 7, 8}, [&](int idx, JsonMember& m) -> Result<void> {
    switch (idx) {
      case 0: return assign(need_string(rec, m), p.id);
      case 1: return assign(need_string(rec, m), p.path);
      // An absent name leaves the empty default, but a name given as null is an error, because
      // need_string takes strings only.
      case 2: return assign(need_string(rec, m), p.name);
      case 3: return assign(opt_string(rec, m), p.url);
      case 4: return assign(opt_string(rec, m), p.token);
      case 5: return assign(opt_port(rec, m), p.running_port);
      case 6: return assign(opt_port(rec, m), p.port);
      case 7: return assign(need_string(rec, m), p.created_at);
      case 8: return assign(need_string(rec, m), p.updated_at);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

// ---- history records ----------------------------------------------------------------------

template <class Sink>
void fields(const Message& m, Sink& s) {
  s("ts", m.ts);
  // Enums reach the sinks by name, so neither sink needs an overload for them and both forms carry
  // the same spelling.
  s("role", to_string(m.role));
  s("text", m.text);
}

template <class Sink>
void fields(const Activity& a, Sink& s) {
  s("ts", a.ts);
  s("text", a.text);
  if (a.role) s("role", to_string(*a.role));
}

template <class Sink>
void fields(const StoredEvent& e, Sink& s) {
  s("ts", e.ts);
  s("type", e.type);
  s("data", e.data);
}

// Absent members are skipped, not written as null. An empty string is present and is written, so
// "replaced by nothing" differs from "no newString".
template <class Sink>
void fields(const Change& c, Sink& s) {
  s("type", to_string(c.type));
  s("filePath", c.file_path);
  if (c.old_string) s("oldString", *c.old_string);
  if (c.new_string) s("newString", *c.new_string);
  if (c.content) s("content", *c.content);
  if (c.pre_write_snapshot) s("preWriteSnapshot", *c.pre_write_snapshot);
  if (c.reverted) s("reverted", *c.reverted);
}

// All three members are required, so the default role in Message is never what a successful read
// returns for a record without one.
Result<Message> message_from_node(JsonNode&& node) {
  static const std::vector<std::string_view> keys = {"ts", "role", "text"};
  constexpr std::string_view rec = "Message";
  Message out;
  auto r = read_record(node, rec, keys, {0, 1, 2}, [&](int idx, JsonMember& m) -> Result<void> {
    switch (idx) {
      case 0: return assign(need_string(rec, m), out.ts);
      case 1: return assign(need_enum<Role>(rec, m, kRoleNames), out.role);
      case 2: return assign(need_string(rec, m), out.text);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<Activity> activity_from_node(JsonNode&& node) {
  static const std::vector<std::string_view> keys = {"ts", "text", "role"};
  constexpr std::string_view rec = "Activity";
  Activity out;
  auto r = read_record(node, rec, keys, {0, 1}, [&](int idx, JsonMember& m) -> Result<void> {
    switch (idx) {
      case 0: return assign(need_string(rec, m), out.ts);
      case 1: return assign(need_string(rec, m), out.text);
      // Null is caught first because need_enum refuses it; the role then stays absent and is left
      // out when written again.
      case 2: return m.value.is_null() ? Result<void>{} : assign(need_enum<Role>(rec, m, kRoleNames), out.role);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<StoredEvent> stored_event_from_node(JsonNode&& node) {
  static const std::vector<std::string_view> keys = {"ts", "type", "data"};
  constexpr std::string_view rec = "StoredEvent";
  StoredEvent out;
  auto r = read_record(node, rec, keys, {0, 1, 2}, [&](int idx, JsonMember& m) -> Result<void> {
    switch (idx) {
      case 0: return assign(need_string(rec, m), out.ts);
      case 1: return assign(need_string(rec, m), out.type);
      // Any kind of value is taken, null included, yet the key itself is required: {"data": null}
      // satisfies the check for index 2 and a missing `data` does not.
      case 2: out.data = core::to_json(std::move(m.value)); return {};
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Only `type` and `filePath` are required. Which texts belong to an edit or a write is not
// checked, so an edit without oldString reads without error.
Result<Change> change_from_node(JsonNode&& node) {
  static const std::vector<std::string_view> keys = {"type",    "filePath",         "oldString", "newString",
                                                     "content", "preWriteSnapshot", "reverted"};
  constexpr std::string_view rec = "Change";
  Change out;
  auto r = read_record(node, rec, keys, {0, 1}, [&](int idx, JsonMember& m) -> Result<void> {
    switch (idx) {
      case 0: return assign(need_enum<ChangeType>(rec, m, kChangeTypeNames), out.type);
      case 1: return assign(need_string(rec, m), out.file_path);
      case 2: return assign(opt_string(rec, m), out.old_string);
      case 3: return assign(opt_string(rec, m), out.new_string);
      case 4: return assign(opt_string(rec, m), out.content);
      case 5: return assign(opt_string(rec, m), out.pre_write_snapshot);
      case 6:
        // Null returns early and leaves `reverted` absent, which is distinct from a stored false.
        if (m.value.is_null()) return {};
        if (!m.value.is_bool()) return fail(field_error(rec, m.key, "a boolean or null", m.value));
        out.reverted = m.value.boolean;
        return {};
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Each element is moved into the change reader and the first failure ends the call, so no partial
// list is returned. An empty array succeeds with an empty vector; any other top-level value is
// refused before its items are touched.
Result<std::vector<Change>> parse_changes(std::string_view json_text) {
  auto tree = core::parse_tree(json_text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_array()) return fail("changes: expected an array, found " + core::describe(*tree));
  std::vector<Change> out;
  out.reserve(tree->items.size());
  for (auto& item : tree->items) {
    auto c = change_from_node(std::move(item));
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// ---- Annotation ---------------------------------------------------------------------------

namespace {

// Enumerators are the positions of the keys in annotation_keys(), counted from 0: kId is 0 and
// kUpdatedAt is 24. A new key needs its enumerator and its name at the same place in both lists, a
// case in the reader and a line in `fields`.
enum AnnotationKey {
  kId, kProjectId, kFeedback, kSelector, kAdditionalSelectors, kUrl, kStatus, kStage, kOffsetX, kOffsetY,
  kPriority, kReply, kSummary, kReason, kProvider, kSessionId, kMessages, kChanges, kActivity, kEvents,
  kProposedChanges, kSiteContext, kEstimatedMinutesSaved, kCreatedAt, kUpdatedAt, kAnnotationKeyCount
};

// One list serves both the reader, which sorts known keys from unknown ones, and the writer, which
// keeps known names out of `extra`. It is built on first use and then shared.
const std::vector<std::string_view>& annotation_keys() {
  static const std::vector<std::string_view> keys = {
      "id",       "projectId", "feedback", "selector", "additionalSelectors", "url",
      "status",   "stage",     "offsetX",  "offsetY",  "priority",            "reply",
      "summary",  "reason",    "provider", "sessionId", "messages",           "changes",
      "activity", "events",    "proposedChanges", "siteContext", "estimatedMinutesSaved", "createdAt",
      "updatedAt"};
  return keys;
}

}  // namespace

template <class Sink>
void fields(const Annotation& a, Sink& s) {
  s("id", a.id);
  s("projectId", a.project_id);
  s("feedback", a.feedback);
  s("selector", a.selector);
  if (a.additional_selectors) s("additionalSelectors", *a.additional_selectors);
  s("url", a.url);
  s("status", to_string(a.status));
  if (a.stage) s("stage", *a.stage);
  if (a.offset_x) s("offsetX", *a.offset_x);
  if (a.offset_y) s("offsetY", *a.offset_y);
  // Written even when the stored record had no priority, so reading such a record and writing it
  // again adds "medium".
  s("priority", to_string(a.priority));
  if (a.reply) s("reply", *a.reply);
  if (a.summary) s("summary", *a.summary);
  if (a.reason) s("reason", *a.reason);
  if (a.provider) s("provider", *a.provider);
  if (a.session_id) s("sessionId", *a.session_id);
  if (a.messages) s("messages", *a.messages);
  if (a.changes) s("changes", *a.changes);
  if (a.activity) s("activity", *a.activity);
  if (a.events) s("events", *a.events);
  if (a.proposed_changes) s("proposedChanges", *a.proposed_changes);
  if (a.site_context) s("siteContext", *a.site_context);
  if (a.estimated_minutes_saved) s("estimatedMinutesSaved", *a.estimated_minutes_saved);
  s("createdAt", a.created_at);
  s("updatedAt", a.updated_at);
  if (a.extra.is_object()) {
    // Only reading fills `extra`, never with a field name; skip one put there by hand so the
    // object never carries a key twice.
    const auto& keys = annotation_keys();
    // Extra members follow the known ones in the order they are held, each going through the
    // sink's Json overload. The inner loop compares a key with the whole known list, so its cost
    // grows only with the number of extra keys.
    for (const auto& [k, v] : a.extra.items()) {
      bool known = false;
      for (auto name : keys) known = known || name == k;
      if (!known) s(k, v);
    }
  }
}

// Generates the tree form and the text form from the same `fields` overload, which keeps their
// keys and order equal. The explicit std::move matters because returning a member of a local
// object would otherwise copy the whole tree.
#define MARLEVON_RECORD_FORMS(T)                \
  Json to_json(const T& r) {                    \
    ValueSink sink;                             \
    fields(r, sink);                            \
    return std::move(sink.value);               \
  }                                             \
  void write_json(core::JsonWriter& w, const T& r) { \
    w.begin_object();                           \
    TextSink sink{w};                           \
    fields(r, sink);                            \
    w.end_object();                             \
  }
MARLEVON_RECORD_FORMS(Project)
MARLEVON_RECORD_FORMS(Message)
MARLEVON_RECORD_FORMS(Activity)
MARLEVON_RECORD_FORMS(StoredEvent)
MARLEVON_RECORD_FORMS(Change)
MARLEVON_RECORD_FORMS(Annotation)
#undef MARLEVON_RECORD_FORMS

std::size_t write_json_locating_events(core::JsonWriter& w, const Annotation& a) {
  // Stays npos when the record has no `events`, since the sink is then never given that key. A
  // present but empty list is still located. The offset counts from the start of the writer's
  // text, including whatever was written before this record.
  std::size_t at = std::string::npos;
  w.begin_object();
  TextSink sink{w, &at};
  fields(a, sink);
  w.end_object();
  return at;
}

namespace {
template <class T>
void write(core::JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& x : items) {
    w.item();
    // Strings have no write_json overload of their own, so the branch is chosen at compile time
    // and the record call is not instantiated for them.
    if constexpr (std::is_same_v<T, std::string>) w.string(x);
    else write_json(w, x);
  }
  w.end_array();
}
}  // namespace


// Fills the known fields as the members are met and only remembers the unknown ones, which are
// converted after the whole record has been accepted. Priority is not among the required keys:
// when absent it keeps Medium, but null is refused by need_enum.
Result<Annotation> annotation_from_node(JsonNode&& node) {
  const auto& keys = annotation_keys();
  constexpr std::string_view rec = "Annotation";
  Annotation a;
  // Unknown keys: first position, last value.
  std::vector<JsonMember*> unknown;
  // Maps a key to its slot in `unknown`. Both hold views or pointers into the node's own members,
  // so those must stay in place until the last loop has run.
  std::unordered_map<std::string_view, std::size_t> unknown_at;
  auto r = read_record(
      node, rec, keys, {kId, kProjectId, kFeedback, kSelector, kUrl, kStatus, kCreatedAt, kUpdatedAt},
      [&](int idx, JsonMember& m) -> Result<void> {
        switch (idx) {
          case -1: {
            // A repeated key keeps its first slot and points it at the newer member. The members
            // x=1, y=2, x=3 leave x in slot 0 and y in slot 1, and `extra` becomes {"x": 3, "y":
            // 2}.
            auto [it, fresh] = unknown_at.emplace(m.key, unknown.size());
            if (fresh) unknown.push_back(&m);
            else unknown[it->second] = &m;
            return {};
          }
          case kId: return assign(need_string(rec, m), a.id);
          case kProjectId: return assign(need_string(rec, m), a.project_id);
          case kFeedback: return assign(need_string(rec, m), a.feedback);
          case kSelector: return assign(need_string(rec, m), a.selector);
          case kAdditionalSelectors:
            // Selectors are copied out of the node, since this reader takes its item as const,
            // unlike the record readers below that move theirs.
            return assign(opt_list<std::string>(rec, m,
                                                [](const JsonNode& n) -> Result<std::string> {
                                                  if (!n.is_string())
                                                    return fail("expected a string, found " + core::describe(n));
                                                  return n.text;
                                                }),
                          a.additional_selectors);
          case kUrl: return assign(need_string(rec, m), a.url);
          case kStatus: return assign(need_enum<Status>(rec, m, kStatusNames), a.status);
          case kStage: return assign(opt_string(rec, m), a.stage);
          case kOffsetX: return assign(opt_number(rec, m), a.offset_x);
          case kOffsetY: return assign(opt_number(rec, m), a.offset_y);
          case kPriority: return assign(need_enum<Priority>(rec, m, kPriorityNames), a.priority);
          case kReply: return assign(opt_string(rec, m), a.reply);
          case kSummary: return assign(opt_string(rec, m), a.summary);
          case kReason: return assign(opt_string(rec, m), a.reason);
          case kProvider: return assign(opt_string(rec, m), a.provider);
          case kSessionId: return assign(opt_string(rec, m), a.session_id);
          case kMessages: return assign(opt_list<Message>(rec, m, [](JsonNode& n) { return message_from_node(std::move(n)); }), a.messages);
          case kChanges: return assign(opt_list<Change>(rec, m, [](JsonNode& n) { return change_from_node(std::move(n)); }), a.changes);
          case kActivity: return assign(opt_list<Activity>(rec, m, [](JsonNode& n) { return activity_from_node(std::move(n)); }), a.activity);
          case kEvents: return assign(opt_list<StoredEvent>(rec, m, [](JsonNode& n) { return stored_event_from_node(std::move(n)); }), a.events);
          case kProposedChanges: return assign(opt_list<Change>(rec, m, [](JsonNode& n) { return change_from_node(std::move(n)); }), a.proposed_changes);
          case kSiteContext:
            if (m.value.is_null()) return {};
            // Enforces that a present site context is an object, so code using the field need not
            // handle other kinds after a read. Null was already taken as absent.
            if (!m.value.is_object()) return fail(field_error(rec, m.key, "an object or null", m.value));
            a.site_context = core::to_json(std::move(m.value));
            return {};
          case kEstimatedMinutesSaved: return assign(opt_number(rec, m), a.estimated_minutes_saved);
          case kCreatedAt: return assign(need_string(rec, m), a.created_at);
          case kUpdatedAt: return assign(need_string(rec, m), a.updated_at);
        }
        return {};
      });
  if (!r) return std::unexpected(r.error());
  // Safe for `put`, which does not look for duplicates, because each key has just one slot in
  // `unknown`.
  for (JsonMember* m : unknown) put(a.extra, m->key, core::to_json(std::move(m->value)));
  return a;
}

// A tree the caller keeps is read from a copy.
#define MARLEVON_READ_FROM_COPY(T, name)      \
  Result<T> name(const JsonNode& node) {      \
    JsonNode copy = node;                     \
    return name(std::move(copy));             \
  }
// The std::move inside the macro selects the rvalue overload; passing `copy` plainly would call
// the same const overload again without end. The copy covers the whole tree, so callers that no
// longer need theirs should move it.
MARLEVON_READ_FROM_COPY(Project, project_from_node)
MARLEVON_READ_FROM_COPY(Message, message_from_node)
MARLEVON_READ_FROM_COPY(Activity, activity_from_node)
MARLEVON_READ_FROM_COPY(StoredEvent, stored_event_from_node)
MARLEVON_READ_FROM_COPY(Change, change_from_node)
MARLEVON_READ_FROM_COPY(Annotation, annotation_from_node)
#undef MARLEVON_READ_FROM_COPY

// ---- whole files --------------------------------------------------------------------------

namespace {

// Each record is read as soon as its element is parsed, so the whole file is never held as one
// tree: that tree is several times the file's size and, for a large file, far beyond the caches.
template <class T, class F>
Result<std::vector<T>> list_from_text(std::string_view text, F&& read_one) {
  std::vector<T> out;
  // The callback's error ends the read and comes back through `parsed`, so one bad record fails
  // the whole text and the records gathered so far are dropped. The nesting limit is the one for
  // files, not the default that parse_changes uses.
  auto parsed = core::parse_array_elements(text, [&](JsonNode&& item) -> Result<void> {
    auto r = read_one(std::move(item));
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return {};
  }, core::ParseOptions{core::kMaxFileDepth});
  if (!parsed) return std::unexpected(parsed.error());
  return out;
}

}  // namespace

// The lambda names the rvalue reader explicitly, since project_from_node is overloaded and could
// not be passed by name alone to a template parameter.
Result<std::vector<Project>> projects_from_text(std::string_view text) {
  return list_from_text<Project>(text, [](JsonNode&& n) { return project_from_node(std::move(n)); });
}

Result<std::vector<Annotation>> annotations_from_text(std::string_view text) {
  return list_from_text<Annotation>(text, [](JsonNode&& n) { return annotation_from_node(std::move(n)); });
}

}  // namespace marlevon::server
