/*
 * Turns the JSON body of a new annotation into a stored record and sets its first run going.
 * Reading and checking are separate: read_create_body settles types and nulls, while validate,
 * which create calls first, settles emptiness and lengths. From there create stores the record,
 * broadcasts it, saves the screenshot and starts the run, in that order, so a store failure ends
 * the request before subscribers hear of the annotation. A screenshot that cannot be used does not
 * fail the request.
 */
#include "server/review/new_annotation.hpp"

#include <iostream>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "server/annotation_helpers.hpp"
#include "server/app_state.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::annotations {

namespace {

using core::JsonNode;
using core::Result;

constexpr std::string_view kPngPrefix = "data:image/png;base64,";
// Counted in characters through core::count_chars, not in bytes, as are the url and feedback
// limits.
constexpr std::size_t kSelectorMax = 2000;
constexpr std::size_t kUrlMax = 2048;
constexpr std::size_t kAdditionalMax = 50;

}  // namespace

Result<CreateBody> read_create_body(const JsonNode& node) {
  CreateBody body;
  // The position of a key here is the case number in the switch below: "priority" is 4 and
  // "screenshot" is 10. Insert or reorder keys only together with the cases.
  static const std::vector<std::string_view> known = {"feedback", "selector",   "url",     "additionalSelectors",
                                                      "priority", "siteContext", "provider", "offsetX",
                                                      "offsetY",  "autoApprove", "screenshot"};
  auto walked = core::for_each_member(node, "CreateBody", known, [&](int idx, const core::JsonMember& m) -> Result<void> {
    const JsonNode& v = m.value;
    switch (idx) {
      case 0:
      case 1:
      case 2: {
        auto text = required_text(m.key, v);
        if (!text) return std::unexpected(text.error());
        (idx == 0 ? body.feedback : idx == 1 ? body.selector : body.url) = std::move(*text);
        return {};
      }
      case 3: {
        // Null leaves the optional empty, the same as an absent member; one item that is not a
        // string rejects the whole body.
        if (v.is_null()) return {};
        if (!v.is_array()) return core::fail(wrong_type(m.key, v, "a sequence of strings"));
        std::vector<std::string> items;
        items.reserve(v.items.size());
        for (const auto& item : v.items) {
          if (!item.is_string()) return core::fail(wrong_type(m.key, item, "a string"));
          items.push_back(item.text);
        }
        body.additional_selectors = std::move(items);
        return {};
      }
      case 4: {
        if (v.is_null()) return {};
        if (!v.is_string()) return core::fail(wrong_type(m.key, v, "a string"));
        auto p = parse_priority(v.text);
        if (!p) return core::fail("priority: " + p.error().message);
        body.priority = *p;
        return {};
      }
      case 5:
        if (v.is_null()) return {};
        if (!v.is_object()) return core::fail(wrong_type(m.key, v, "an object"));
        body.site_context = core::to_json(v);
        return {};
      case 6:
      case 10:
        if (v.is_null()) return {};
        if (!v.is_string()) return core::fail(wrong_type(m.key, v, "a string"));
        (idx == 6 ? body.provider : body.screenshot) = v.text;
        return {};
      case 7:
      case 8:
        if (v.is_null()) return {};
        if (!v.is_number()) return core::fail(wrong_type(m.key, v, "a number"));
        (idx == 7 ? body.offset_x : body.offset_y) = v.as_double();
        return {};
      case 9:
        if (v.is_null()) return {};
        if (!v.is_bool()) return core::fail(wrong_type(m.key, v, "a boolean"));
        body.auto_approve = v.boolean;
        return {};
      default:
        return {};  // unknown members are ignored
    }
  });
  if (!walked) return std::unexpected(walked.error());
  return body;
}

std::optional<std::string> validate(const CreateBody& b) {
  if (b.feedback.empty() || b.selector.empty() || b.url.empty()) return "feedback, selector, and url are required";
  if (core::count_chars(b.feedback) > kFeedbackMax) return "feedback must be 5000 characters or fewer";
  if (core::count_chars(b.selector) > kSelectorMax) return "selector must be 2000 characters or fewer";
  if (core::count_chars(b.url) > kUrlMax) return "url must be 2048 characters or fewer";
  if (b.additional_selectors) {
    for (const auto& s : *b.additional_selectors) {
      // Lengths are checked before the item count, so 51 selectors of which one has 2001
      // characters get the length message.
      if (core::count_chars(s) > kSelectorMax) {
        return "additionalSelectors must be an array of strings (max 2000 chars each)";
      }
    }
    if (b.additional_selectors->size() > kAdditionalMax) return "additionalSelectors must contain 50 or fewer items";
  }
  return std::nullopt;
}

namespace {

// Best effort: it returns nothing, so the caller goes on whatever happens. Data without the PNG
// prefix or that does not decode is dropped without a log line; only a failed write is logged.
void save_screenshot(const Annotation& a, std::string_view data_url) {
  if (data_url.size() < kPngPrefix.size() || data_url.substr(0, kPngPrefix.size()) != kPngPrefix) return;
  auto bytes = core::base64_decode(data_url.substr(kPngPrefix.size()));
  auto dir = store::screenshots_dir(a.project_id);  // made whether or not the data decoded
  if (!bytes || !dir) return;
  core::WriteOptions options;
  options.create_parent = false;
  if (auto written = core::write_file_atomic(*dir / (a.id + ".png"), *bytes, options); !written) {
    std::cerr << "[server] failed to save screenshot for " << a.id << ": " << written.error().message << "\n";
  }
}

}  // namespace

net::Response create(AppState& state, CreateBody body) {
  if (auto message = validate(body)) return error(400, *message);

  std::string provider = runs::agent_for_new(state, body.provider);

  // Taken once so that created_at, updated_at and the first message carry the same time.
  std::string now = store::now();
  Annotation a;
  a.id = core::new_uuid();
  a.project_id = state.project.id;
  a.feedback = std::move(body.feedback);
  a.selector = std::move(body.selector);
  a.additional_selectors = body.additional_selectors ? std::move(*body.additional_selectors)
                                                     : std::vector<std::string>{};
  a.url = std::move(body.url);
  a.status = Status::Queued;
  a.stage = "Queued";
  a.offset_x = body.offset_x;
  a.offset_y = body.offset_y;
  // An absent or null priority becomes Medium.
  a.priority = body.priority.value_or(Priority::Medium);
  a.provider = provider;
  // Reads a.feedback because body.feedback was moved from above.
  a.messages = std::vector<Message>{Message{now, Role::User, a.feedback}};
  a.activity = std::vector<Activity>{};
  a.events = std::vector<StoredEvent>{};
  a.site_context = std::move(body.site_context);
  a.created_at = now;
  a.updated_at = now;

  if (auto inserted = store::insert_annotation(a); !inserted) return error(500, inserted.error().message);
  // Built once, before the run starts, so the event and the 201 answer carry the same record, with
  // status Queued.
  core::Json json = to_json(a);
  state.events.broadcast("annotation:created", json);

  // Comes after the broadcast, so a subscriber can learn of the annotation before its screenshot
  // file exists.
  if (body.screenshot) save_screenshot(a, *body.screenshot);

  runs::start_first_run(state, a, body.auto_approve);
  return net::Response::json(201, json);
}

}  // namespace marlevon::server::annotations
