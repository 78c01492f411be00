#pragma once
// POST /annotations: the body of a new annotation, its limits, the stored record (announced as
// "annotation:created"), its screenshot, and its first run, queued through the run routes.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "net/http.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {
struct AppState;
}

namespace marlevon::server::annotations {

struct CreateBody {
  std::string feedback;
  std::string selector;
  std::string url;
  std::optional<std::vector<std::string>> additional_selectors;
  std::optional<Priority> priority;
  std::optional<core::Json> site_context;
  std::optional<std::string> provider;
  std::optional<double> offset_x;
  std::optional<double> offset_y;
  bool auto_approve = false;
  std::optional<std::string> screenshot;
};

// Strict reading of the body: a member given twice, a wrong type, an unknown priority word or a
// non-object siteContext fails (the 422 rejection).
core::Result<CreateBody> read_create_body(const core::JsonNode& node);

// The first limit the body breaks, as its message; none when it is acceptable.
std::optional<std::string> validate(const CreateBody& body);

// Stores the annotation and starts its run: 201 with the record, 400 for a broken limit, 500 when
// the store fails. Blocks on the store (run it on the blocking pool).
net::Response create(AppState& state, CreateBody body);

}  // namespace marlevon::server::annotations
