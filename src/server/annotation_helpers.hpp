#pragma once
// Helpers shared by every route and run step that changes an annotation: the JSON error answer,
// reading a request body's members, the read-change-save of one annotation, status/stage and
// activity helpers, and paths shown relative to the project.
//
// A route changes an annotation in one store operation, so no concurrent change is lost:
// `return modify_annotation(state, id, [&](Annotation& a) -> std::optional<Response> {...});`
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/http.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {

struct AppState;

inline constexpr std::size_t kActivityLimit = 50;
// The longest feedback a new annotation or a reply may carry, in characters.
inline constexpr std::size_t kFeedbackMax = 5000;

// {"error": message} with that status, content type application/json.
net::Response error(unsigned status, std::string_view message);

// "<field>: invalid type: <what the node is>, expected <expected>": a body member's rejection.
std::string wrong_type(std::string_view field, const core::JsonNode& node, std::string_view expected);
// The text of a body member that must be a string, or its rejection.
core::Result<std::string> required_text(std::string_view field, const core::JsonNode& node);

// Broadcasts "annotation:updated" with the saved record and answers 200 with it.
net::Response published(const AppState& state, const Annotation& annotation);

// As one store read-change-save (store::update_annotations): reads annotation `id` (404
// "Annotation not found"; a file that cannot be read: 500 with its reason), applies `change` (an
// answer from it ends there, the record as it was and nothing saved), stamps `updatedAt`, saves
// and publishes. `change` runs with the store lock held: it must not call the store.
net::Response modify_annotation(const AppState& state, std::string_view id,
                                const std::function<std::optional<net::Response>(Annotation&)>& change);

// Sets status and stage; a given text is added as push_activity does.
void set_stage(Annotation& a, Status status, std::string_view stage,
               std::optional<std::string_view> activity = std::nullopt);

// Appends an activity entry, role-less unless one is given; the list keeps at most 50 (one oldest
// dropped).
void push_activity(Annotation& a, std::string text, std::optional<Role> role = std::nullopt);

// Adds agent text, with the project root removed, to `activity` and `messages` as "assistant",
// extending the last entry of each list when it is already an assistant entry.
void append_activity(const AppState& state, Annotation& a, std::string_view text);

// `path` relative to `root`, by whole components: "/p/app/src/x.js" → "src/x.js"; a path not
// under the root ("/p/app2/x.js", "src/x.js") comes back unchanged; the root itself gives "".
// A root of "/" (or "") leaves every path unchanged.
std::string rel_path(std::string_view root, std::string_view path);

// Removes every occurrence of "<root>/" that starts a path in `text` (at its start or after a
// character that cannot be part of a path). A root of "/" removes nothing. Used for agent text and
// the paths in stored run events.
std::string strip_root(std::string_view root, std::string_view text);
// Whether `text` holds "<root>/" at all: strip_root leaves any other text as it is.
bool holds_root(std::string_view root, std::string_view text);

}  // namespace marlevon::server
