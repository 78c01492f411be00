#pragma once
// The review route group of a project server: list, create, read and edit annotations, and
// approve, reject or revert an annotation's changes. The handlers are plain functions over the
// server state (they block on the store and the project's files: the router runs them on the
// blocking pool).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {
struct AppState;
}

namespace marlevon::server::annotations {

inline constexpr std::size_t kDefaultLimit = 50;
inline constexpr std::size_t kMaxLimit = 200;

// The query of GET /annotations; other keys are ignored.
struct ListQuery {
  std::optional<Status> status;
  std::optional<std::string> limit;  // as decoded from the query string
};

// Fails (the query rejection's detail) on `status` or `limit` given twice, or a `status` that is
// not one of the seven names.
core::Result<ListQuery> read_list_query(std::string_view query);

// 50 when absent or not an unsigned decimal ("+" allowed in front); then clamped to 1..200.
std::size_t list_limit(const std::optional<std::string>& limit);

// The body of PATCH /annotations/{id}: an object with four optional texts (null = absent, other
// keys ignored), or an array of exactly these four values in this order.
struct PatchBody {
  std::optional<std::string> status;
  std::optional<std::string> reply;
  std::optional<std::string> summary;
  std::optional<std::string> reason;
};
core::Result<PatchBody> patch_body_from_node(const core::JsonNode& node);

// The handlers, each doing its read-change-save as one store operation; `list` builds its answer
// anew through the store's owner of the file. Approve, reject and revert hold the project's review
// lock, and approve and revert record their file work first (file_work.hpp).
net::Response list(const AppState& state, const ListQuery& query);
net::Response get_one(const AppState& state, std::string_view id);
net::Response patch(const AppState& state, std::string_view id, const PatchBody& body);
net::Response approve(const AppState& state, std::string_view id);
net::Response reject(const AppState& state, std::string_view id);
net::Response revert(const AppState& state, std::string_view id);

// Settles the file work that an approve or revert of the project's annotations left unfinished
// when its program ended or could not save its outcome (no program holds the project's review
// lock): each file's witnesses tell whether it was written, and the annotation is made to say
// exactly that; work that cannot be read is set aside. Nothing is settled or removed unless the
// annotations file was read whole (it is missing, cannot be read or does not parse: a "[server]"
// line says so), and a mark goes only once no record, and no copy of the file that the store set
// aside, may name it. Run when the project's server starts and when the application starts.
void settle_unfinished_work(const Project& project);

// GET and POST /annotations (new_annotation.hpp), GET and PATCH /annotations/{id},
// POST /annotations/{id}/approve, /reject, /revert.
net::Router router(const std::shared_ptr<AppState>& state);

}  // namespace marlevon::server::annotations
