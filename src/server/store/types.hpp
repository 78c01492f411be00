#pragma once
// The records kept in the store files and sent over the wire, with their one JSON form and their
// strict readers. Writers give the same keys in the same order wherever a record goes (file,
// HTTP body, event data, value); readers refuse a known key given twice, a wrong type or a
// missing required key.
#include <array>
#include <cstdint>
#include <tuple>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace marlevon::server {

using core::Json;
using core::JsonNode;

// ---- enumerations -------------------------------------------------------------------------

enum class Status { Queued, Running, Applying, Completed, Failed, Closed, Review };
enum class Priority { Low, Medium, High, Critical };
enum class Role { User, Assistant, System };
enum class ChangeType { Edit, Write };

std::string_view to_string(Status s);
std::string_view to_string(Priority p);
std::string_view to_string(Role r);
std::string_view to_string(ChangeType t);

// Exact lower-case names only. Errors: "unknown variant `{found}`, expected one of `queued`, ..."
core::Result<Status> parse_status(std::string_view text);
core::Result<Priority> parse_priority(std::string_view text);
core::Result<Role> parse_role(std::string_view text);
core::Result<ChangeType> parse_change_type(std::string_view text);

// From a JSON value: a string read as above; any other value (null included) fails with
// "invalid type: {what}, expected {one of ...}" (`what` as in lib/args, e.g. "null", "integer `5`").
core::Result<Status> status_from_json(const Json& value);
core::Result<Priority> priority_from_json(const Json& value);

// ---- Project ------------------------------------------------------------------------------

struct Project {
  std::string id;
  std::string path;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::uint16_t> running_port;
  std::optional<std::uint16_t> port;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Project&) const = default;
};

// All nine keys, in order; absent optional values as null.
Json to_json(const Project& p);
// Strict reading; `name` absent reads as "" (the store fills folder names, not this reader).
core::Result<Project> project_from_node(const JsonNode& node);
core::Result<Project> project_from_node(JsonNode&& node);  // moves the tree's texts out

// The folder's own name: last component of `path`, invalid UTF-8 replaced; empty for the root
// or a path ending in "..".
std::string folder_name(std::string_view path);

// ---- history records ----------------------------------------------------------------------

struct Message {
  std::string ts;
  Role role = Role::User;
  std::string text;
  bool operator==(const Message&) const = default;
};

struct Activity {
  std::string ts;
  std::string text;
  std::optional<Role> role;
  bool operator==(const Activity&) const = default;
};

struct StoredEvent {
  std::string ts;
  std::string type;
  Json data;  // any value, null included
  bool operator==(const StoredEvent&) const = default;
};

struct Change {
  ChangeType type = ChangeType::Edit;
  std::string file_path;
  std::optional<std::string> old_string;
  std::optional<std::string> new_string;
  std::optional<std::string> content;
  std::optional<std::string> pre_write_snapshot;
  std::optional<bool> reverted;
  bool operator==(const Change&) const = default;
};

Json to_json(const Message& m);
Json to_json(const Activity& a);
Json to_json(const StoredEvent& e);
Json to_json(const Change& c);

core::Result<Message> message_from_node(const JsonNode& node);
core::Result<Activity> activity_from_node(const JsonNode& node);
core::Result<StoredEvent> stored_event_from_node(const JsonNode& node);
core::Result<Change> change_from_node(const JsonNode& node);
// The same, moving the tree's texts out.
core::Result<Message> message_from_node(JsonNode&& node);
core::Result<Activity> activity_from_node(JsonNode&& node);
core::Result<StoredEvent> stored_event_from_node(JsonNode&& node);
core::Result<Change> change_from_node(JsonNode&& node);

// A JSON array of changes in text (the agent's changes block): every element must read, or the
// whole array fails.
core::Result<std::vector<Change>> parse_changes(std::string_view json_text);

// ---- Annotation ---------------------------------------------------------------------------

struct Annotation {
  std::string id;
  std::string project_id;
  std::string feedback;
  std::string selector;
  std::optional<std::vector<std::string>> additional_selectors;
  std::string url;
  Status status = Status::Queued;
  std::optional<std::string> stage;
  std::optional<double> offset_x;
  std::optional<double> offset_y;
  Priority priority = Priority::Medium;
  std::optional<std::string> reply;
  std::optional<std::string> summary;
  std::optional<std::string> reason;
  std::optional<std::string> provider;
  std::optional<std::string> session_id;
  std::optional<std::vector<Message>> messages;
  std::optional<std::vector<Change>> changes;
  std::optional<std::vector<Activity>> activity;
  std::optional<std::vector<StoredEvent>> events;
  std::optional<std::vector<Change>> proposed_changes;
  std::optional<Json> site_context;  // always an object when present
  std::optional<double> estimated_minutes_saved;
  std::string created_at;
  std::string updated_at;
  // Keys of a stored record that are none of the fields above, in first-appearance order.
  Json extra = Json::object();

  bool operator==(const Annotation&) const = default;
};

// ---- schemas --------------------------------------------------------------------------------
// Each record's members, once, in the order they are written. The reader (from a tree), the
// writers and the key lists are all derived from these.
// A member of optional type may be absent (written only when present, or as null for a record
// whose `kNulls` is set); any other member is required unless its field says `kMayBeAbsent`,
// and is always written.

inline constexpr bool kMayBeAbsent = true;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool may_be_absent = false;  // a member that is not optional: absent reads as its default
};

template <class R>
struct Schema;

template <>
struct Schema<Project> {
  static constexpr std::string_view kName = "Project";
  static constexpr bool kNulls = true;
  static constexpr auto kFields = std::tuple{
      Field<Project, std::string>{"id", &Project::id},
      Field<Project, std::string>{"path", &Project::path},
      Field<Project, std::string>{"name", &Project::name, kMayBeAbsent},
      Field<Project, std::optional<std::string>>{"url", &Project::url},
      Field<Project, std::optional<std::string>>{"token", &Project::token},
      Field<Project, std::optional<std::uint16_t>>{"runningPort", &Project::running_port},
      Field<Project, std::optional<std::uint16_t>>{"port", &Project::port},
      Field<Project, std::string>{"createdAt", &Project::created_at},
      Field<Project, std::string>{"updatedAt", &Project::updated_at}};
};

template <>
struct Schema<Message> {
  static constexpr std::string_view kName = "Message";
  static constexpr bool kNulls = false;
  static constexpr auto kFields = std::tuple{Field<Message, std::string>{"ts", &Message::ts},
                                             Field<Message, Role>{"role", &Message::role},
                                             Field<Message, std::string>{"text", &Message::text}};
};

template <>
struct Schema<Activity> {
  static constexpr std::string_view kName = "Activity";
  static constexpr bool kNulls = false;
  static constexpr auto kFields = std::tuple{Field<Activity, std::string>{"ts", &Activity::ts},
                                             Field<Activity, std::string>{"text", &Activity::text},
                                             Field<Activity, std::optional<Role>>{"role", &Activity::role}};
};

template <>
struct Schema<StoredEvent> {
  static constexpr std::string_view kName = "StoredEvent";
  static constexpr bool kNulls = false;
  static constexpr auto kFields = std::tuple{Field<StoredEvent, std::string>{"ts", &StoredEvent::ts},
                                             Field<StoredEvent, std::string>{"type", &StoredEvent::type},
                                             Field<StoredEvent, Json>{"data", &StoredEvent::data}};
};

template <>
struct Schema<Change> {
  static constexpr std::string_view kName = "Change";
  static constexpr bool kNulls = false;
  static constexpr auto kFields = std::tuple{
      Field<Change, ChangeType>{"type", &Change::type},
      Field<Change, std::string>{"filePath", &Change::file_path},
      Field<Change, std::optional<std::string>>{"oldString", &Change::old_string},
      Field<Change, std::optional<std::string>>{"newString", &Change::new_string},
      Field<Change, std::optional<std::string>>{"content", &Change::content},
      Field<Change, std::optional<std::string>>{"preWriteSnapshot", &Change::pre_write_snapshot},
      Field<Change, std::optional<bool>>{"reverted", &Change::reverted}};
};

// Keys of a stored annotation that are none of these are kept in `extra`.
template <>
struct Schema<Annotation> {
  using A = Annotation;
  template <class M>
  using F = Field<A, M>;
  using Text = std::optional<std::string>;
  using Number = std::optional<double>;
  static constexpr std::string_view kName = "Annotation";
  static constexpr bool kNulls = false;
  static constexpr auto kFields = std::tuple{
      F<std::string>{"id", &A::id},
      F<std::string>{"projectId", &A::project_id},
      F<std::string>{"feedback", &A::feedback},
      F<std::string>{"selector", &A::selector},
      F<std::optional<std::vector<std::string>>>{"additionalSelectors", &A::additional_selectors},
      F<std::string>{"url", &A::url},
      F<Status>{"status", &A::status},
      F<Text>{"stage", &A::stage},
      F<Number>{"offsetX", &A::offset_x},
      F<Number>{"offsetY", &A::offset_y},
      F<Priority>{"priority", &A::priority, kMayBeAbsent},
      F<Text>{"reply", &A::reply},
      F<Text>{"summary", &A::summary},
      F<Text>{"reason", &A::reason},
      F<Text>{"provider", &A::provider},
      F<Text>{"sessionId", &A::session_id},
      F<std::optional<std::vector<Message>>>{"messages", &A::messages},
      F<std::optional<std::vector<Change>>>{"changes", &A::changes},
      F<std::optional<std::vector<Activity>>>{"activity", &A::activity},
      F<std::optional<std::vector<StoredEvent>>>{"events", &A::events},
      F<std::optional<std::vector<Change>>>{"proposedChanges", &A::proposed_changes},
      F<std::optional<Json>>{"siteContext", &A::site_context},
      F<Number>{"estimatedMinutesSaved", &A::estimated_minutes_saved},
      F<std::string>{"createdAt", &A::created_at},
      F<std::string>{"updatedAt", &A::updated_at}};
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Schema<R>::kFields)>;

// Calls `f(field)` for each field of R in order.
template <class R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Schema<R>::kFields);
}

// `f(field)` for the field at `index`; its answer, or a value-initialised one past the end.
template <class R, class F>
auto visit_field(std::size_t index, F&& f) {
  using Answer = decltype(f(std::get<0>(Schema<R>::kFields)));
  Answer answer{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& field) {
    if (i++ == index) answer = f(field);
  });
  return answer;
}

// The keys of R, in order.
template <class R>
constexpr std::array<std::string_view, kFieldCount<R>> keys_of() {
  std::array<std::string_view, kFieldCount<R>> keys{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& field) { keys[i++] = field.key; });
  return keys;
}

// Known fields in order (absent ones left out, never null), then `extra`.
Json to_json(const Annotation& a);
core::Result<Annotation> annotation_from_node(const JsonNode& node);
core::Result<Annotation> annotation_from_node(JsonNode&& node);  // moves the tree's texts out

// The same forms written straight to text, without the JSON value in between.
void write_json(core::JsonWriter& w, const Project& p);
void write_json(core::JsonWriter& w, const Message& m);
void write_json(core::JsonWriter& w, const Activity& a);
void write_json(core::JsonWriter& w, const StoredEvent& e);
void write_json(core::JsonWriter& w, const Change& c);
void write_json(core::JsonWriter& w, const Annotation& a);
// The same, answering where the `events` value stands in the text ({0, 0} when there is none).
std::pair<std::size_t, std::size_t> write_json_locating_events(core::JsonWriter& w, const Annotation& a);
// The same with `events` in place of the record's own, or without the member when `events` is null.
void write_json_events_as(core::JsonWriter& w, const Annotation& a, const std::vector<StoredEvent>* events);

// The window's form of an annotation leaves out its stored `events`, but for a failed one it keeps
// among them the agent's error output (events of type "stderr" or "raw"): the task view tells the
// cause of a failed run from it.
// A plain value put in that form, in place (a value that is no object with `events` stays as is).
void to_window_form(core::Json& value);
// A record's compact text in that form (its stored events are looked at only when it failed).
std::string window_form_text(const Annotation& a);

// A list of records as a JSON array.
void write_json(core::JsonWriter& w, const std::vector<Project>& list);
void write_json(core::JsonWriter& w, const std::vector<Annotation>& list);

// Whole-file forms: a JSON array of records.
core::Result<std::vector<Project>> projects_from_text(std::string_view text);
core::Result<std::vector<Annotation>> annotations_from_text(std::string_view text);

}  // namespace marlevon::server
