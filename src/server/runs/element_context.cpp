/*
 * Turns the JSON captured for a page element into plain text lines, appended to a list the caller
 * owns. The entry point at the end of the file looks for a screenshot on disk, then hands the JSON
 * and the optional path to a builder that fixes the order of the output: source location and
 * element facts first, then styles, framework and site sections, and raw markup last. Lookups
 * return pointers into the JSON, with null for a missing key, and the formatting helpers accept
 * that null, so partial input shortens the output instead of failing. The builders keep no state
 * between calls and add to the end of the list, so call order is output order.
 */
#include "server/runs/element_context.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "server/store/store.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {

namespace context_rules {

// A missing value (null pointer) reads "undefined" while a JSON null is dumped as "null", so the
// two stay distinguishable in the output. Strings come back without quotes; numbers, arrays and
// objects come back as compact JSON.
std::string text(const core::Json* value) {
  if (!value) return "undefined";
  if (value->is_string()) return value->get_ref<const std::string&>();
  return core::dump_compact(*value);
}

// Follows JavaScript truthiness for JSON values: missing, null, false, 0 and "" are false, while
// "0", [] and {} are true. Callers that want to skip empty containers must use the non_empty_
// helpers instead.
bool truthy(const core::Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  // The unsigned test comes first because is_number_integer also accepts unsigned values; large
  // ones are thus read at their full range.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return true;  // arrays and objects, even empty ones
}

// Gives an empty string for a missing or non-array value, which callers use to leave out a whole
// section. Items need not be strings: ["a", 1, null] with ", " gives "a, 1, null".
std::string join_strs(const core::Json* value, std::string_view sep) {
  std::string out;
  if (!value || !value->is_array()) return out;
  bool first = true;
  for (const auto& item : *value) {
    if (!first) out += sep;
    first = false;
    out += text(&item);
  }
  return out;
}

// Returns an owned string, so callers may pass a temporary such as text(url).
std::string first_chars(std::string_view s, std::size_t n) { return std::string(core::take_chars(s, n)); }

}  // namespace context_rules

namespace {

using core::Json;
using context_rules::join_strs;
using context_rules::text;
using context_rules::truthy;
using Lines = std::vector<std::string>;

// Accepts null and non-objects, which lets lookups be nested without checks in between. The result
// points into the document, so it holds only while that document is alive and unchanged. Using
// find keeps a missing key apart from a key whose value is null.
const Json* get(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// These three accept a null pointer, so a lookup result can be passed straight in.
bool is_object(const Json* v) { return v && v->is_object(); }
bool non_empty_array(const Json* v) { return v && v->is_array() && !v->empty(); }
bool non_empty_object(const Json* v) { return v && v->is_object() && !v->empty(); }
// Unlike text, this keeps the quotes and escapes of a string value.
std::string json_text(const Json* v) { return v ? core::dump_compact(*v) : "undefined"; }

// The line is dropped for any falsy value, so a post ID of 0 or an empty name leaves no trace. An
// empty array or object counts as truthy and is printed.
void push_if(Lines& lines, const Json* value, std::string_view label) {
  if (!truthy(value)) return;
  std::string line(label);
  line += text(value);
  lines.push_back(std::move(line));
}

// Keeps the array's order, which the heading describes as element to root. An entry
// {"name":"Card","filePath":"src/Card.vue"} becomes "  - Card (src/Card.vue)"; without a path the
// brackets are left out.
void component_chain(Lines& lines, const Json* component) {
  const Json* chain = get(component, "componentChain");
  if (!non_empty_array(chain)) return;
  lines.emplace_back("Component chain (element → root):");
  for (const auto& entry : *chain) {
    std::string line = "  - " + text(get(&entry, "name"));
    const Json* file = get(&entry, "filePath");
    if (truthy(file)) line += " (" + text(file) + ")";
    lines.push_back(std::move(line));
  }
}

std::string version_of(const Json* framework) {
  const Json* v = get(framework, "version");
  return truthy(v) ? text(v) : "unknown";
}

// Expects an object, which the caller checks. The heading is written even if every field below is
// missing; the leading empty entry sets the section apart from the one before.
void vue_block(Lines& lines, const Json* vue) {
  lines.emplace_back();
  lines.push_back("Vue.js detected (v" + version_of(vue) + "):");
  if (const Json* c = get(vue, "component"); is_object(c)) {
    push_if(lines, get(c, "filePath"), "Component file: ");
    push_if(lines, get(c, "name"), "Component name: ");
    push_if(lines, get(c, "parentFilePath"), "Parent component file: ");
    push_if(lines, get(c, "parentComponent"), "Parent component: ");
    push_if(lines, get(c, "scopeId"), "Scoped style ID: ");
    // Empty props and state are skipped here so that no bare "{}" lines appear.
    if (const Json* p = get(c, "props"); non_empty_object(p)) lines.push_back("Props: " + json_text(p));
    if (const Json* s = get(c, "state"); non_empty_object(s)) lines.push_back("Reactive state: " + json_text(s));
    component_chain(lines, c);
  }
  if (const Json* route = get(vue, "route"); is_object(route)) {
    const Json* name = get(route, "name");
    lines.push_back("Route: " + text(get(route, "fullPath")) + " (name: " + (truthy(name) ? text(name) : "unnamed") +
                    ")");
    if (const Json* p = get(route, "params"); non_empty_object(p)) lines.push_back("Route params: " + json_text(p));
  }
  if (const Json* pinia = get(vue, "pinia"); non_empty_array(pinia)) {
    lines.emplace_back("Pinia stores:");
    for (const auto& store : *pinia) {
      // Getters are joined before the line is built so that their part can be dropped when empty.
      // A store "cart" with state keys items and total and getter count gives "  - cart (state:
      // items, total | getters: count)".
      std::string getters = join_strs(get(&store, "getterKeys"), ", ");
      std::string line = "  - " + text(get(&store, "id")) + " (state: " + join_strs(get(&store, "stateKeys"), ", ");
      if (!getters.empty()) line += " | getters: " + getters;
      line += ")";
      lines.push_back(std::move(line));
    }
  }
  if (const Json* i18n = get(vue, "i18n"); is_object(i18n)) {
    lines.push_back("i18n locale: " + text(get(i18n, "locale")) +
                    " (available: " + join_strs(get(i18n, "availableLocales"), ", ") + ")");
  }
  if (const Json* nuxt = get(vue, "nuxt"); is_object(nuxt) && truthy(get(nuxt, "isNuxt"))) {
    lines.emplace_back("Framework: Nuxt");
  }
}

// Same contract as the Vue section: the caller has checked for an object, and each part appears
// when its data has the expected shape.
void react_block(Lines& lines, const Json* react) {
  lines.emplace_back();
  lines.push_back("React detected (v" + version_of(react) + "):");
  if (const Json* c = get(react, "component"); is_object(c)) {
    push_if(lines, get(c, "filePath"), "Component file: ");
    push_if(lines, get(c, "name"), "Component name: ");
    push_if(lines, get(c, "parentFilePath"), "Parent component file: ");
    push_if(lines, get(c, "parentComponent"), "Parent component: ");
    if (const Json* p = get(c, "props"); non_empty_object(p)) lines.push_back("Props: " + json_text(p));
    if (const Json* s = get(c, "state"); non_empty_object(s)) lines.push_back("State: " + json_text(s));
    if (const Json* h = get(c, "hooks"); non_empty_array(h)) lines.push_back("Hooks: " + join_strs(h, ", "));
    if (const Json* ctx = get(c, "context"); non_empty_array(ctx)) {
      lines.push_back("Context providers: " + join_strs(ctx, ", "));
    }
    if (truthy(get(c, "isForwardRef"))) lines.emplace_back("ForwardRef component");
    if (truthy(get(c, "isMemo"))) lines.emplace_back("Memoized component");
    component_chain(lines, c);
  }
  if (const Json* stores = get(react, "stores"); non_empty_array(stores)) {
    // All stores share one line. A store of type "redux" with keys user and cart followed by a
    // "zustand" store without keys gives "State management: redux (user, cart), zustand".
    std::string line = "State management: ";
    bool first = true;
    for (const auto& store : *stores) {
      if (!first) line += ", ";
      first = false;
      line += text(get(&store, "type"));
      std::string keys = join_strs(get(&store, "stateKeys"), ", ");
      if (!keys.empty()) line += " (" + keys + ")";
    }
    lines.push_back(std::move(line));
  }
  if (const Json* i18n = get(react, "i18n"); is_object(i18n)) {
    std::string line = "i18n locale: " + text(get(i18n, "locale"));
    const Json* avail = get(i18n, "availableLocales");
    // Here the list of locales is optional: a missing or null value drops the suffix, whereas the
    // Vue line prints its brackets regardless.
    if (truthy(avail)) line += " (available: " + join_strs(avail, ", ") + ")";
    lines.push_back(std::move(line));
  }
}

// Shows the tail of the array, at most ten entries, in their stored order. With 13 entries k is 10
// and the loop runs over indexes 3 to 12. As k never exceeds n, the unsigned subtraction n - k
// cannot wrap.
void console_block(Lines& lines, const Json* console) {
  if (!non_empty_array(console)) return;
  std::size_t n = console->size();
  std::size_t k = std::min<std::size_t>(n, 10);
  lines.emplace_back();
  lines.push_back("Recent browser console errors/warnings (last " + std::to_string(k) + ", may be unrelated):");
  for (std::size_t i = n - k; i < n; ++i) {
    const Json& entry = (*console)[i];
    const Json* msg = get(&entry, "message");
    // A missing or null message becomes empty text rather than "undefined" or "null".
    std::string raw = (!msg || msg->is_null()) ? std::string() : text(msg);
    std::string joined;
    std::size_t start = 0;
    // Folds the first three lines of the message into one output line: "a\nb\nc\nd" becomes "a | b
    // | c". If the message ends in a newline, start equals raw.size(), which find and append both
    // accept, so the last piece is simply empty.
    for (int piece = 0; piece < 3; ++piece) {
      std::size_t nl = raw.find('\n', start);
      if (piece > 0) joined += " | ";
      joined.append(raw, start, nl == std::string::npos ? std::string::npos : nl - start);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // The cut comes after joining, so the " | " separators count towards the 300.
    lines.push_back("  - [" + text(get(&entry, "level")) + "] " + context_rules::first_chars(joined, 300));
  }
}

// Uses the same last-ten window as the console section. Status 404 with the text "Not Found" gives
// "→ 404 Not Found"; status 0 with error "timeout" gives "→ failed (timeout)".
void network_block(Lines& lines, const Json* network) {
  if (!non_empty_array(network)) return;
  std::size_t n = network->size();
  std::size_t k = std::min<std::size_t>(n, 10);
  lines.emplace_back();
  lines.push_back("Recent failed network requests (last " + std::to_string(k) + ", may be unrelated):");
  for (std::size_t i = n - k; i < n; ++i) {
    const Json& entry = (*network)[i];
    const Json* url = get(&entry, "url");
    const Json* status = get(&entry, "status");
    const Json* error = get(&entry, "error");
    const Json* status_text = get(&entry, "statusText");
    std::string line = "  - " + text(get(&entry, "method")) + " ";
    line += (!url || url->is_null()) ? std::string() : context_rules::first_chars(text(url), 200);
    line += " → ";
    // Status 0 is falsy, so it reads "failed" just like a missing status.
    line += truthy(status) ? text(status) : "failed";
    // An error takes precedence, and the status text is then left out.
    if (truthy(error)) {
      line += " (" + text(error) + ")";
    } else if (truthy(status_text)) {
      line += " " + text(status_text);
    }
    lines.push_back(std::move(line));
  }
}

// Keeps the start of the outline, not the end as the log sections do. Exactly 60 entries are shown
// without the "truncated" note; 61 bring it in.
void outline_block(Lines& lines, const Json* outline) {
  if (!non_empty_array(outline)) return;
  std::size_t n = outline->size();
  lines.emplace_back();
  lines.push_back(std::string("Page accessibility outline (role \"name\", indented by nesting") +
                  (n > 60 ? ", truncated" : "") + "):");
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 60); ++i) {
    // Cutting from the end preserves any leading spaces in the entry, which carry the nesting. The
    // two-space prefix is added afterwards and does not count towards the 120.
    lines.push_back("  " + context_rules::first_chars(text(&(*outline)[i]), 120));
  }
}

// Requires a truthy isNext as well as an object, so data captured on another kind of page adds
// nothing, not even the blank line.
void next_block(Lines& lines, const Json* next) {
  if (!is_object(next) || !truthy(get(next, "isNext"))) return;
  lines.emplace_back();
  lines.emplace_back("Next.js detected:");
  lines.push_back(std::string("Router: ") + (truthy(get(next, "isAppRouter")) ? "App Router" : "Pages Router"));
  push_if(lines, get(next, "routeFile"), "Route file: ");
  push_if(lines, get(next, "page"), "Page pattern: ");
  if (const Json* route = get(next, "route"); is_object(route)) {
    lines.push_back("Path: " + text(get(route, "pathname")));
    if (const Json* p = get(route, "params"); non_empty_object(p)) lines.push_back("Route params: " + json_text(p));
    if (const Json* s = get(route, "searchParams"); non_empty_object(s)) {
      lines.push_back("Search params: " + json_text(s));
    }
    push_if(lines, get(route, "locale"), "Locale: ");
  }
  // Needs an explicit false. A missing or null value means the boundary is unknown, so a plain
  // truthiness test would claim too much here.
  if (const Json* cs = get(next, "elementIsClientSide"); cs && cs->is_boolean() && !cs->get<bool>()) {
    lines.emplace_back("Element is in a Server Component boundary");
  }
}

// Shared by the theme and its parent so both read alike. Missing fields show as "undefined"
// instead of dropping the line.
std::string theme_line(const char* heading, const Json* theme) {
  return std::string(heading) + text(get(theme, "name")) + " (" + text(get(theme, "slug")) +
         ") — path: " + text(get(theme, "themePath"));
}

void wordpress_block(Lines& lines, const Json* wp) {
  if (!is_object(wp)) return;
  lines.emplace_back();
  lines.emplace_back("WordPress detected:");
  if (const Json* theme = get(wp, "theme"); is_object(theme)) {
    lines.push_back(theme_line("Theme: ", theme));
    // The parent is listed when it is an object and the theme is also flagged as a child; either
    // one alone is not enough.
    if (const Json* parent = get(theme, "parent"); is_object(parent) && truthy(get(theme, "isChild"))) {
      lines.push_back(theme_line("Parent theme: ", parent));
    }
    if (truthy(get(theme, "isBlockTheme"))) lines.emplace_back("Block theme (FSE)");
  }
  if (const Json* tpl = get(wp, "template"); is_object(tpl)) {
    push_if(lines, get(tpl, "file"), "Template file: ");
    if (const Json* h = get(tpl, "hierarchy"); non_empty_array(h)) {
      lines.push_back("Template hierarchy: " + join_strs(h, " → "));
    }
    // The inner lookup may return null, which the outer one passes on, so no separate check for
    // blockTemplate is needed.
    push_if(lines, get(get(tpl, "blockTemplate"), "id"), "Block template: ");
  }
  if (const Json* post = get(wp, "post"); is_object(post)) {
    lines.push_back("Post: " + text(get(post, "type")) + "/" + text(get(post, "slug")) +
                    " (ID: " + text(get(post, "id")) + ", status: " + text(get(post, "status")) + ")");
    push_if(lines, get(post, "template"), "Page template: ");
    // Truthiness is the test here, so an empty object is still printed as "{}", unlike props or
    // route params.
    if (const Json* t = get(post, "taxonomies"); truthy(t)) lines.push_back("Taxonomies: " + json_text(t));
    if (const Json* f = get(post, "customFields"); truthy(f)) lines.push_back("Custom fields: " + json_text(f));
  }
  if (const Json* block = get(wp, "detectedBlock"); is_object(block)) {
    lines.push_back("Detected Gutenberg block: " + text(get(block, "type")) +
                    " (class: " + text(get(block, "className")) + ")");
  }
  if (const Json* plugin = get(wp, "detectedPlugin"); is_object(plugin)) {
    lines.push_back("Detected plugin: " + text(get(plugin, "name")) + " (" + text(get(plugin, "slug")) + ")");
  }
  if (const Json* blocks = get(wp, "blocks"); is_object(blocks) && truthy(get(blocks, "hasBlocks"))) {
    if (const Json* list = get(blocks, "blockList"); list && list->is_array()) {
      // The count comes from the captured data, not from the list's length, so the two can differ.
      lines.push_back("Page blocks (" + text(get(blocks, "blockCount")) + "):");
      // At most 20 blocks are listed. A list of 23 gives 20 lines and then "  ... and 3 more"; a
      // list of exactly 20 gets no closing note.
      std::size_t shown = std::min<std::size_t>(list->size(), 20);
      for (std::size_t i = 0; i < shown; ++i) {
        const Json& entry = (*list)[i];
        std::string line = "  - " + text(get(&entry, "name"));
        if (const Json* attrs = get(&entry, "attrs"); truthy(attrs)) line += " " + json_text(attrs);
        lines.push_back(std::move(line));
      }
      if (list->size() > 20) lines.push_back("  ... and " + std::to_string(list->size() - 20) + " more");
    }
  }
  if (const Json* acf = get(wp, "detectedAcfLayout"); is_object(acf)) {
    lines.push_back("ACF Flexible Content layout: \"" + text(get(acf, "label")) + "\" (" +
                    text(get(acf, "layout")) + ")");
    if (const Json* f = get(acf, "templateFile"); truthy(f)) {
      lines.push_back("  Template file: " + text(f) + " ← START HERE");
    }
    push_if(lines, get(acf, "fieldGroup"), "  Field group: ");
    if (const Json* subs = get(acf, "subFields"); non_empty_array(subs)) {
      // Fields go on one line as name and type, for example "  Sub-fields: title (text), photo
      // (image)".
      std::string line = "  Sub-fields: ";
      bool first = true;
      for (const auto& field : *subs) {
        if (!first) line += ", ";
        first = false;
        line += text(get(&field, "name")) + " (" + text(get(&field, "type")) + ")";
      }
      lines.push_back(std::move(line));
    }
  }
  if (const Json* plugins = get(wp, "plugins"); non_empty_array(plugins)) {
    std::string line = "Active plugins: ";
    bool first = true;
    for (const auto& p : *plugins) {
      if (!first) line += ", ";
      first = false;
      line += text(get(&p, "name"));
    }
    lines.push_back(std::move(line));
  }
}

}  // namespace

// Appends to lines without clearing them. The order runs from the most direct pointers to the
// element down to bulk markup, so moving a call moves its section in the output.
void context_lines_from(Lines& lines, const Json& site_context, const std::optional<std::string>& screenshot) {
  static const Json empty = Json::object();
  // Anything but an object is treated as an empty one, which leaves the screenshot line as the
  // sole possible output. The fallback is static so that ctx can point to it.
  const Json* ctx = site_context.is_object() ? &site_context : &empty;

  // Stricter than truthy: a number or object would pass that test but could not serve as the file
  // location the next line tells the reader to open.
  if (const Json* source = get(ctx, "source"); source && source->is_string() && !source->get_ref<const std::string&>().empty()) {
    lines.push_back("Exact source location (file:line:col): " + text(source));
    lines.emplace_back("Open this file at that location directly — do not search the codebase to find the element.");
  }
  push_if(lines, get(ctx, "template"), "Template: ");
  push_if(lines, get(ctx, "postId"), "Post ID: ");
  push_if(lines, get(ctx, "blockType"), "Block/component type: ");
  if (const Json* tag = get(ctx, "tagName"); truthy(tag)) lines.push_back("Tag: <" + text(tag) + ">");
  push_if(lines, get(ctx, "elementId"), "Element id: #");
  if (const Json* classes = get(ctx, "meaningfulClasses"); non_empty_array(classes)) {
    lines.push_back("Meaningful classes: " + join_strs(classes, ", "));
  }
  if (const Json* data = get(ctx, "dataAttributes"); non_empty_object(data)) {
    lines.push_back("Data attributes: " + json_text(data));
  }
  const Json* element_text = get(ctx, "text");
  if (truthy(element_text)) {
    // One list entry may hold several output lines, as this one does, so the size of the list is
    // not a line count.
    lines.push_back("Element text (use this to grep templates):\n  \"" + text(element_text) + "\"");
  }
  // The heading is skipped when it equals the element text, as when the element is itself the
  // heading. The comparison is exact, so a difference in case or spacing keeps both. The pointer
  // test guards the dereference when there is no text.
  if (const Json* heading = get(ctx, "nearestHeading");
      truthy(heading) && !(element_text && *element_text == *heading)) {
    lines.push_back("Nearest heading: \"" + text(heading) + "\"");
  }
  push_if(lines, get(ctx, "imgSrc"), "Image src: ");
  push_if(lines, get(ctx, "imgAlt"), "Image alt: ");
  push_if(lines, get(ctx, "pageTitle"), "Page title: ");
  push_if(lines, get(ctx, "canonical"), "Canonical: ");
  if (const Json* rect = get(ctx, "rect"); truthy(rect)) lines.push_back("Rendered size: " + json_text(rect));
  if (const Json* vp = get(ctx, "viewport"); truthy(vp)) lines.push_back("Viewport: " + json_text(vp));
  if (screenshot) {
    lines.push_back("Element screenshot (PNG, view it with your file/image reading tool): " + *screenshot);
  }
  if (const Json* styles = get(ctx, "computedStyles"); is_object(styles)) {
    lines.emplace_back();
    lines.emplace_back("Computed styles:");
    for (const auto& [name, value] : styles->items()) lines.push_back("  " + name + ": " + text(&value));
  }
  if (const Json* rules = get(ctx, "matchedRules"); non_empty_array(rules)) {
    lines.emplace_back();
    lines.emplace_back("Matched CSS rules (sheet → selector → cssText). Start your investigation here:");
    for (const auto& rule : *rules) {
      lines.push_back("  - " + text(get(&rule, "sheet")));
      lines.push_back("    " + text(get(&rule, "selector")));
      lines.push_back("    " + text(get(&rule, "cssText")));
    }
  }
  // The Vue and React builders rely on this object check. The builders called after them check
  // their own argument and can be given null.
  if (const Json* vue = get(ctx, "vue"); is_object(vue)) vue_block(lines, vue);
  if (const Json* react = get(ctx, "react"); is_object(react)) react_block(lines, react);
  console_block(lines, get(ctx, "console"));
  network_block(lines, get(ctx, "network"));
  outline_block(lines, get(ctx, "a11yOverview"));
  next_block(lines, get(ctx, "next"));
  wordpress_block(lines, get(ctx, "wp"));
  // The markup goes in whole as a single entry, with no length limit applied here.
  if (const Json* html = get(ctx, "outerHtml"); truthy(html)) {
    lines.emplace_back();
    lines.emplace_back("Element markup:");
    lines.emplace_back("```html");
    lines.push_back(text(html));
    lines.emplace_back("```");
  }
  if (const Json* ancestors = get(ctx, "ancestorsHtml"); non_empty_array(ancestors)) {
    lines.emplace_back();
    lines.emplace_back("Ancestor markup (outer → inner):");
    // Entries keep their array order and each gets its own fence, so the outer to inner order in
    // the heading depends on the captured data.
    for (const auto& entry : *ancestors) {
      lines.emplace_back("```html");
      lines.push_back(text(&entry));
      lines.emplace_back("```");
    }
  }
}

}  // namespace marlevon::server

namespace marlevon::server {

// The screenshot is found by convention: a PNG named after the annotation's id in the project's
// screenshot directory. If there is no directory or no such file, the line is left out.
void context_lines(std::vector<std::string>& lines, const Annotation& annotation) {
  std::optional<std::string> screenshot;
  if (auto dir = store::screenshots_dir(annotation.project_id)) {
    std::error_code ec;
    auto file = *dir / (annotation.id + ".png");
    // The error_code overload makes a failed lookup count as no screenshot instead of throwing.
    if (std::filesystem::is_regular_file(file, ec)) screenshot = file.string();
  }
  static const core::Json empty = core::Json::object();
  // An annotation without a site context is passed on as an empty object, so its screenshot is
  // still mentioned if there is one.
  context_lines_from(lines, annotation.site_context ? *annotation.site_context : empty, screenshot);
}

}  // namespace marlevon::server
