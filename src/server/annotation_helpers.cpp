#include "server/annotation_helpers.hpp"

#include "core/json_write.hpp"
#include "server/app_state.hpp"
#include "server/store/store.hpp"

namespace marlevon::server {

std::string wrong_type(std::string_view field, const core::JsonNode& node, std::string_view expected) {
  return std::string(field) + ": invalid type: " + core::describe(node) + ", expected " + std::string(expected);
}

core::Result<std::string> required_text(std::string_view field, const core::JsonNode& node) {
  if (!node.is_string()) return core::fail(wrong_type(field, node, "a string"));
  return node.text;
}

net::Response error(unsigned status, std::string_view message) {
  return net::Response::json(status, core::Json{{"error", std::string(message)}});
}

namespace {
// Room for the whole files a review record holds, so its text is not copied as it grows.
std::size_t text_size_hint(const Annotation& a) {
  std::size_t n = 4096;
  for (const auto* list : {&a.changes, &a.proposed_changes}) {
    if (!*list) continue;
    for (const Change& c : **list)
      for (const auto* s : {&c.old_string, &c.new_string, &c.content, &c.pre_write_snapshot})
        if (*s) n += (*s)->size() + c.file_path.size() + 64;
  }
  return n;
}
}  // namespace

net::Response published(const AppState& state, const Annotation& annotation) {
  // Written once for both, straight from the record: one that holds whole files is costly to write.
  std::string text;
  text.reserve(text_size_hint(annotation));
  {
    core::JsonWriter w(text, core::JsonWriter::kCompact);
    write_json(w, annotation);
  }
  state.events.broadcast_text("annotation:updated", text, &annotation);
  return net::Response::text(200, std::move(text), "application/json");
}

net::Response modify_annotation(const AppState& state, std::string_view id,
                                const std::function<std::optional<net::Response>(Annotation&)>& change) {
  // One store operation (a single read of the file, not one to look and one to save). An early
  // answer leaves the record as it was, and the store then writes nothing.
  std::optional<net::Response> early;
  auto saved = store::update_annotations(state.project.id, [&](const store::AnnotationLookup& find) {
    Annotation* a = find(id);
    if (!a) return;
    Annotation before = *a;
    early = change(*a);
    if (early) {
      *a = std::move(before);
      return;
    }
    a->updated_at = store::now();
  });
  if (early) return std::move(*early);
  if (!saved) return error(500, saved.error().message);
  if (saved->empty()) return error(404, "Annotation not found");
  return published(state, saved->front());
}

namespace {
// After an addition, a list past the limit loses its oldest entry: one at or below it stays
// there, a longer stored one keeps its length.
void bound_activity(std::vector<Activity>& list) {
  if (list.size() > kActivityLimit) list.erase(list.begin());
}
}  // namespace

void push_activity(Annotation& a, std::string text, std::optional<Role> role) {
  if (!a.activity) a.activity.emplace();
  a.activity->push_back(Activity{store::now(), std::move(text), role});
  bound_activity(*a.activity);
}

void set_stage(Annotation& a, Status status, std::string_view stage, std::optional<std::string_view> activity) {
  a.status = status;
  a.stage = std::string(stage);
  if (activity) push_activity(a, std::string(*activity));
}

void append_activity(const AppState& state, Annotation& a, std::string_view text) {
  std::string cleaned = strip_root(state.project.path, text);
  std::string ts = store::now();

  if (!a.activity) a.activity.emplace();
  auto& act = *a.activity;
  if (!act.empty() && act.back().role == Role::Assistant) {
    act.back().text += "\n";
    act.back().text += cleaned;
    act.back().ts = ts;
  } else {
    act.push_back(Activity{ts, cleaned, Role::Assistant});
    bound_activity(act);
  }

  if (!a.messages) a.messages.emplace();
  auto& msgs = *a.messages;
  if (!msgs.empty() && msgs.back().role == Role::Assistant) {
    msgs.back().text += "\n";
    msgs.back().text += cleaned;
    msgs.back().ts = ts;
  } else {
    msgs.push_back(Message{ts, Role::Assistant, std::move(cleaned)});
  }
}

namespace {
std::string_view root_without_slashes(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Characters that can stand inside a path component: an occurrence of the root right after one
// of them is the tail of some longer path, not the project's root.
bool path_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/': case '.': case '-': case '_': case '~': case '+': case '@': case '%':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string rel_path(std::string_view root, std::string_view path) {
  std::string_view r = root_without_slashes(root);
  if (r.empty()) return std::string(path);
  if (!path.starts_with(r)) return std::string(path);
  std::string_view rest = path.substr(r.size());
  if (!rest.empty() && rest.front() != '/') return std::string(path);  // "/p/app2" is not in "/p/app"
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

bool holds_root(std::string_view root, std::string_view text) {
  std::string_view r = root_without_slashes(root);
  if (r.empty()) return false;
  for (std::size_t at = text.find(r); at != std::string_view::npos; at = text.find(r, at + 1))
    if (at + r.size() < text.size() && text[at + r.size()] == '/') return true;
  return false;
}

std::string strip_root(std::string_view root, std::string_view text) {
  std::string_view r = root_without_slashes(root);
  if (r.empty()) return std::string(text);
  std::string prefix = std::string(r) + "/";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(prefix, i);
    if (j == std::string_view::npos) break;
    bool starts_path = j == 0 || !path_char(text[j - 1]);
    out.append(text.substr(i, j - i));
    if (!starts_path) out.append(prefix);
    i = j + prefix.size();
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace marlevon::server
