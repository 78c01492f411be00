/*
 * Converts the stored records to and from JSON, and cuts annotations down to the form the window
 * gets. Reading takes a parsed tree apart: `record_from` matches its members against the record's
 * schema, and `read_value` moves each value into the struct field by the field's C++ type. Writing
 * goes the other way through `fields`, which names each member to a sink that either builds a
 * `Json` value or writes text directly, so both outputs hold the same members in the same order.
 * Failures travel up as `Result` errors, each level adding its record and key in front. The
 * functions share no changing state, but reading empties the tree it is given.
 */
#include "server/store/types.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>

#include "core/utf8.hpp"

namespace marlevon::server {

using core::fail;
using core::JsonMember;
using core::Result;

namespace {

// A name's position is its enum value: `parse_enum` casts the index to the enum and `to_string`
// indexes with the enum. "applying" at index 2 becomes `static_cast<Status>(2)` and comes back
// from the same slot. A name added or moved here needs the same change in the enum's declaration.
// Records are written with names, not numbers, so reordering both together leaves existing files
// readable.
constexpr std::array<std::string_view, 7> kStatusNames = {"queued",    "running", "applying", "completed",
                                                          "failed",    "closed",  "review"};
constexpr std::array<std::string_view, 4> kPriorityNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 3> kRoleNames = {"user", "assistant", "system"};
constexpr std::array<std::string_view, 2> kChangeTypeNames = {"edit", "write"};

// For the roles this gives "one of `user`, `assistant`, `system`".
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

// Compares byte for byte, so "Queued" does not match "queued". Text that matches no name is an
// error that lists the accepted ones; there is no fallback value.
template <class E, std::size_t N>
Result<E> parse_enum(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fail("unknown variant `" + std::string(text) + "`, expected " + expected_names(names));
}

// For a value that is not a string the error already lists the accepted names, where `need_enum`
// only says that a string was wanted.
template <class E, std::size_t N>
Result<E> enum_from_json(const Json& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return fail(core::invalid_type(v, expected_names(names)));
  return parse_enum<E>(v.get_ref<const std::string&>(), names);
}

// ---- small field readers; errors name the record and the key ----

std::string field_error(std::string_view record, std::string_view key, std::string_view want, const JsonNode& n) {
  return std::string(record) + ": `" + std::string(key) + "` must be " + std::string(want) + ", found " +
         core::describe(n);
}

// Readers take the members of a tree that is theirs to empty: texts are moved out, not copied.
Result<std::string> need_string(std::string_view rec, JsonMember& m) {
  if (!m.value.is_string()) return fail(field_error(rec, m.key, "a string", m.value));
  // The member's text is moved out, so a second read of the same member would not find it.
  return std::move(m.value.text);
}

Result<std::optional<std::string>> opt_string(std::string_view rec, JsonMember& m) {
  if (m.value.is_null()) return std::optional<std::string>();
  if (!m.value.is_string()) return fail(field_error(rec, m.key, "a string or null", m.value));
  return std::optional<std::string>(std::move(m.value.text));
}

Result<std::optional<double>> opt_number(std::string_view rec, const JsonMember& m) {
  if (m.value.is_null()) return std::optional<double>();
  if (!m.value.is_number()) return fail(field_error(rec, m.key, "a number or null", m.value));
  return std::optional<double>(m.value.as_double());
}

Result<std::optional<std::uint16_t>> opt_port(std::string_view rec, const JsonMember& m) {
  if (m.value.is_null()) return std::optional<std::uint16_t>();
  // The range is checked before the cast below: 65536 is refused here, where the cast alone would
  // wrap it to 0. Port 0 is accepted.
  if (m.value.kind != JsonNode::Kind::Uint || m.value.uint_value > 65535)
    return fail(field_error(rec, m.key, "an integer from 0 to 65535 or null", m.value));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(m.value.uint_value));
}

template <class E, std::size_t N>
Result<E> need_enum(std::string_view rec, const JsonMember& m, const std::array<std::string_view, N>& names) {
  if (!m.value.is_string()) return fail(field_error(rec, m.key, "a string", m.value));
  auto r = parse_enum<E>(m.value.text, names);
  // Puts the record and key before the name error, as in "<record>: `status`: unknown variant
  // `done`, expected one of `queued`, ...".
  if (!r) return fail(std::string(rec) + ": `" + m.key + "`: " + r.error().message);
  return r;
}

// Null gives an absent list and `[]` a present, empty one, a difference the record keeps. The
// first item that fails makes the whole list fail, and by then the items before it have already
// been moved out of the tree.
template <class T, class F>
Result<std::optional<std::vector<T>>> opt_list(std::string_view rec, JsonMember& m, F&& read_one) {
  if (m.value.is_null()) return std::optional<std::vector<T>>();
  if (!m.value.is_array()) return fail(field_error(rec, m.key, "an array or null", m.value));
  std::vector<T> out;
  out.reserve(m.value.items.size());
  for (auto& item : m.value.items) {
    auto r = read_one(item);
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
  // On failure the target keeps what it had; only the error is passed on.
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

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
  // nlohmann's `ordered_map` is a vector of pairs underneath, and appending to that base skips the
  // search its own `emplace` makes for each key. Nothing here notices a repeated key: put twice,
  // it would stand in the object twice.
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
Json as_value(const std::vector<std::string>& v) { return Json(v); }
template <class T>
Json as_value(const std::vector<T>& items) {
  return list_json(items);
}
// An absent optional becomes a JSON null here; leaving a member out altogether is decided earlier,
// in `fields`, by not calling the sink.
template <class T>
Json as_value(const std::optional<T>& v) {
  return v ? as_value(*v) : Json(nullptr);
}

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
// Declared ahead of its definition because the optional overload and `TextSink` below call it for
// lists, and for a list of strings only a declaration already seen here is found.
template <class T>
void write(core::JsonWriter& w, const std::vector<T>& items);
template <class T>
void write(core::JsonWriter& w, const std::optional<T>& v) {
  if (v) write(w, *v);
  else w.null();
}

// Writes each named member straight to `w`, with two special treatments of `events`: noting where
// its value stands, or putting another list in its place. The replacement returns early, so with
// both asked for no position would be noted.
struct TextSink {
  core::JsonWriter& w;
  std::pair<std::size_t, std::size_t>* events_at = nullptr;  // where the `events` value stands, when asked
  bool events_as = false;  // `events` replaced by `events_instead`, left out when that is null
  const std::vector<StoredEvent>* events_instead = nullptr;
  template <class T>
  void operator()(std::string_view key, const T& v) {
    if (events_as && key == "events") {
      if (!events_instead) return;
      w.key(key);
      write(w, *events_instead);
      return;
    }
    w.key(key);
    const bool events = events_at && key == "events";
    // Taken after the key is written, so the range covers the value alone and can be cut out or
    // copied without its key.
    if (events) events_at->first = w.size();
    write(w, v);
    if (events) events_at->second = w.size();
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
  // `<=` lets the loop run once more at the end of the text, where `substr` is still valid and
  // gives an empty part that is skipped. For "/a/b/./" the parts are "", "a", "b", "." and "",
  // which leaves "b" as the last.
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
  // No folder can be named from "", "/" or a path ending in "..", so these answer an empty string
  // and the caller has to cope with that.
  if (!any || last == "..") return "";
  return core::to_utf8_lossy(last);
}

// ---- reading and writing by the schemas ----------------------------------------------------

namespace {

template <class E>
constexpr bool kIsEnum = std::is_enum_v<E>;

// The pointer parameter only selects the overload by type; callers pass a null pointer, and it is
// never dereferenced.
constexpr const auto& names_of(const Status*) { return kStatusNames; }
constexpr const auto& names_of(const Priority*) { return kPriorityNames; }
constexpr const auto& names_of(const Role*) { return kRoleNames; }
constexpr const auto& names_of(const ChangeType*) { return kChangeTypeNames; }

template <class R>
Result<R> record_from(JsonNode&& node);

Result<std::string> string_item(JsonNode& n) {
  if (!n.is_string()) return fail("expected a string, found " + core::describe(n));
  return std::move(n.text);
}

// One member's value into its place in the record, by the member's type.
template <class T>
Result<void> read_value(std::string_view rec, JsonMember& m, T& target) {
  if constexpr (std::is_same_v<T, std::string>) {
    return assign(need_string(rec, m), target);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return assign(opt_string(rec, m), target);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return assign(opt_number(rec, m), target);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
    return assign(opt_port(rec, m), target);
  } else if constexpr (kIsEnum<T>) {
    return assign(need_enum<T>(rec, m, names_of(static_cast<const T*>(nullptr))), target);
  } else if constexpr (std::is_same_v<T, std::optional<Role>>) {
    // Null leaves the target as it is, which in a freshly made record means empty. The optional
    // bool and optional object cases below do the same.
    if (m.value.is_null()) return {};
    return assign(need_enum<Role>(rec, m, kRoleNames), target);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    if (m.value.is_null()) return {};
    if (!m.value.is_bool()) return fail(field_error(rec, m.key, "a boolean or null", m.value));
    target = m.value.boolean;
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    // A plain `Json` field takes any value, and null counts as a value here; the optional form
    // below takes only an object and treats null as absent.
    target = core::to_json(std::move(m.value));
    return {};
  } else if constexpr (std::is_same_v<T, std::optional<Json>>) {
    if (m.value.is_null()) return {};
    if (!m.value.is_object()) return fail(field_error(rec, m.key, "an object or null", m.value));
    target = core::to_json(std::move(m.value));
    return {};
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return assign(opt_list<std::string>(rec, m, string_item), target);
  } else {
    using Item = typename T::value_type::value_type;
    // What remains is an optional list of records: `Item` is the type inside the vector inside the
    // optional. Each item goes back through `record_from`, so nested errors carry the outer record
    // and key as well as the inner ones. A new kind of field needs its own branch above, or it
    // ends up here.
    return assign(opt_list<Item>(rec, m, [](JsonNode& n) { return record_from<Item>(std::move(n)); }), target);
  }
}

// A record from its tree, by its schema. An annotation keeps the keys it does not know in
// `extra`: first position, last value.
template <class R>
Result<R> record_from(JsonNode&& node) {
  constexpr std::string_view rec = Schema<R>::kName;
  // Built once per record type. A position in this list also serves as the index for `seen` and
  // `visit_field` and must match the order of `for_each_field`, or values would land in the wrong
  // fields.
  static const std::vector<std::string_view> keys = [] {
    auto k = keys_of<R>();
    return std::vector<std::string_view>(k.begin(), k.end());
  }();
  R out;
  std::vector<bool> seen(keys.size(), false);
  std::vector<JsonMember*> unknown;
  std::unordered_map<std::string_view, std::size_t> unknown_at;
  auto r = core::for_each_member(node, rec, keys, [&](int idx, JsonMember& m) -> Result<void> {
    if (idx < 0) {
      if constexpr (std::is_same_v<R, Annotation>) {
        // With members x:1, y:2, x:3, the first two take slots 0 and 1, and the third finds x at
        // slot 0 and replaces the pointer there, so `extra` becomes x:3, y:2. The map's keys and
        // these pointers refer into `node`, which must stay in place until `extra` is filled
        // below.
        auto [it, fresh] = unknown_at.emplace(m.key, unknown.size());
        if (fresh) unknown.push_back(&m);
        else unknown[it->second] = &m;
      }
      return {};
    }
    // Marked by presence, whatever the value: a null in a required string field fails in its
    // reader with a type error, not as a missing field.
    seen[static_cast<std::size_t>(idx)] = true;
    return visit_field<R>(static_cast<std::size_t>(idx),
                          [&](const auto& f) -> Result<void> { return read_value(rec, m, out.*(f.member)); });
  });
  if (!r) return std::unexpected(r.error());
  std::size_t i = 0;
  Result<void> all_there;
  for_each_field<R>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    // Only the first missing field is reported, in schema order. Optional fields and those marked
    // `may_be_absent` keep the value the struct starts with.
    if (all_there && !kIsOptional<M> && !f.may_be_absent && !seen[i]) all_there = missing(rec, f.key);
    // Must advance for every field, also once one was found missing, to stay in step with `seen`.
    ++i;
  });
  if (!all_there) return std::unexpected(all_there.error());
  if constexpr (std::is_same_v<R, Annotation>) {
    // Moved only now, after the required fields are known to be there. `put` is enough because
    // `unknown` holds each key once and no field names. It needs `extra` to be an object already,
    // since `get_ref` throws on any other kind.
    for (JsonMember* m : unknown) put(out.extra, m->key, core::to_json(std::move(m->value)));
  }
  return out;
}

// Enums turn into their names and everything else passes through. The parentheses around `v` make
// `decltype(auto)` answer a reference, so long texts and lists are not copied on the way to the
// sink.
template <class T>
decltype(auto) as_written(const T& v) {
  if constexpr (kIsEnum<T>) return to_string(v);
  else return (v);
}

// Names each member to `s` in order: optional ones only when present (or as null, where the
// record writes nulls); an annotation's `extra` after them.
template <class R, class Sink>
void fields(const R& r, Sink& s) {
  // Absent optionals are left out unless the schema sets `kNulls`, when the whole optional goes to
  // the sink and is written as null if empty. A present but empty list is still written, as `[]`.
  for_each_field<R>([&](const auto& f) {
    const auto& v = r.*(f.member);
    if constexpr (!kIsOptional<std::remove_cvref_t<decltype(v)>>) s(f.key, as_written(v));
    else if constexpr (Schema<R>::kNulls) s(f.key, v);
    else if (v) s(f.key, as_written(*v));
  });
  if constexpr (std::is_same_v<R, Annotation>) {
    // Only reading fills `extra`, never with a field name; skip one put there by hand so the
    // object never carries a key twice.
    static constexpr auto keys = keys_of<Annotation>();
    if (r.extra.is_object()) {
      for (const auto& [k, v] : r.extra.items())
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) s(k, v);
    }
  }
}

template <class T>
void write(core::JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& x : items) {
    w.item();
    if constexpr (std::is_same_v<T, std::string>) w.string(x);
    else write_json(w, x);
  }
  w.end_array();
}

}  // namespace

// Defines the same four functions for each record type. The reader taking an rvalue empties the
// tree it gets; the one taking a const reference pays for a full copy first, so large trees are
// better moved in. `sink.value` needs the explicit move because a member of a local is not moved
// on return by itself.
#define MARLEVON_RECORD_FORMS(T, reader)                                                 \
  Json to_json(const T& r) {                                                             \
    ValueSink sink;                                                                      \
    fields(r, sink);                                                                     \
    return std::move(sink.value);                                                        \
  }                                                                                      \
  void write_json(core::JsonWriter& w, const T& r) {                                     \
    w.begin_object();                                                                    \
    TextSink sink{w};                                                                    \
    fields(r, sink);                                                                     \
    w.end_object();                                                                      \
  }                                                                                      \
  Result<T> reader(JsonNode&& node) { return record_from<T>(std::move(node)); }          \
  Result<T> reader(const JsonNode& node) {                                               \
    JsonNode copy = node; /* a tree the caller keeps is read from a copy */              \
    return record_from<T>(std::move(copy));                                              \
  }
MARLEVON_RECORD_FORMS(Project, project_from_node)
MARLEVON_RECORD_FORMS(Message, message_from_node)
MARLEVON_RECORD_FORMS(Activity, activity_from_node)
MARLEVON_RECORD_FORMS(StoredEvent, stored_event_from_node)
MARLEVON_RECORD_FORMS(Change, change_from_node)
MARLEVON_RECORD_FORMS(Annotation, annotation_from_node)
#undef MARLEVON_RECORD_FORMS

std::pair<std::size_t, std::size_t> write_json_locating_events(core::JsonWriter& w, const Annotation& a) {
  // Stays 0, 0 when no `events` member is written, which callers can take as "none". Otherwise the
  // two numbers are `w.size()` just before and just after the value, so they include whatever `w`
  // had counted before this record.
  std::pair<std::size_t, std::size_t> at{0, 0};
  w.begin_object();
  TextSink sink{w, &at};
  fields(a, sink);
  w.end_object();
  return at;
}

// With `events` null the member is left out. A list given here takes the member's usual place, but
// only if `fields` names `events` at all: for an annotation without events, in a schema that
// leaves absent members out, the list would not be written.
void write_json_events_as(core::JsonWriter& w, const Annotation& a, const std::vector<StoredEvent>* events) {
  w.begin_object();
  TextSink sink{w, nullptr, true, events};
  fields(a, sink);
  w.end_object();
}

// All or nothing: one bad element fails the whole text, and nothing is answered of the changes
// read before it.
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

// ---- whole files --------------------------------------------------------------------------

namespace {

// Each record is read as soon as its element is parsed, so the whole file is never held as one
// tree: that tree is several times the file's size and, for a large file, far beyond the caches.
template <class T, class F>
Result<std::vector<T>> list_from_text(std::string_view text, F&& read_one) {
  std::vector<T> out;
  // An error returned from this callback is meant to end the parse and come out through `parsed`;
  // the records already collected are then dropped, so callers get a full list or an error, never
  // a shortened list.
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

Result<std::vector<Project>> projects_from_text(std::string_view text) {
  return list_from_text<Project>(text, [](JsonNode&& n) { return project_from_node(std::move(n)); });
}

Result<std::vector<Annotation>> annotations_from_text(std::string_view text) {
  return list_from_text<Annotation>(text, [](JsonNode&& n) { return annotation_from_node(std::move(n)); });
}

void write_json(core::JsonWriter& w, const std::vector<Project>& list) { write(w, list); }
void write_json(core::JsonWriter& w, const std::vector<Annotation>& list) { write(w, list); }

namespace {
// The event types a failed record keeps for the window. Both window forms below use this one test,
// so a change here reaches the `Json` and the typed path alike.
bool is_failure_output(std::string_view type) { return type == "stderr" || type == "raw"; }
}  // namespace

// Works in place on a value that need not follow the record rules, so it tests each kind before
// use. Anything that is not an object, or has no `events`, is left as it was.
void to_window_form(core::Json& v) {
  if (!v.is_object()) return;
  auto events = v.find("events");
  if (events == v.end()) return;
  // A missing status, or one that is not a string, also compares unequal to "failed", so its
  // events are removed.
  if (v.value("status", core::Json()) != "failed") {
    v.erase(events);
    return;
  }
  // For a failed record with events of type "stdout", "stderr" and "raw", the last two stay, in
  // that order. `events` that is not an array becomes `[]`. Assigning to the found member keeps
  // its position among the keys.
  core::Json kept = core::Json::array();
  if (events->is_array()) {
    for (auto& e : *events) {
      auto type = e.is_object() ? e.find("type") : e.end();
      if (e.is_object() && type != e.end() && type->is_string() && is_failure_output(type->get_ref<const std::string&>()))
        kept.push_back(std::move(e));
    }
  }
  *events = std::move(kept);
}

// The typed counterpart of `to_window_form`, written as compact text. The two must follow the same
// rules, or the window would see one record in two shapes depending on which path produced it.
std::string window_form_text(const Annotation& a) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::kCompact);
  // A failed annotation without events takes this path too, so it gets no `events` member; one
  // whose events are all of other types goes on below and gets an empty list.
  if (a.status != Status::Failed || !a.events) {
    write_json_events_as(w, a, nullptr);
    return out;
  }
  std::vector<StoredEvent> kept;
  for (const auto& e : *a.events)
    if (is_failure_output(e.type)) kept.push_back(e);
  write_json_events_as(w, a, &kept);
  return out;
}

}  // namespace marlevon::server
