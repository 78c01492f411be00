#include "server/store/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace marlevon::server::store {
namespace fs = std::filesystem;
using core::fail;
using core::Result;

namespace {

// The store lock: held by each operation from before its read until after its write.
std::timed_mutex& store_lock() {
  static std::timed_mutex m;
  return m;
}

fs::path lock_file() { return data_dir() / "store.lock"; }

// What a file that did not parse is renamed to, before the stamp: `<name>.unreadable-<stamp>`.
constexpr std::string_view kSetAside = ".unreadable-";

bool is_dir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One store operation's hold: the store lock of this process, then, across processes sharing
// the data folder, an exclusive flock on its lock file, both from before the read until after
// the rename (which keeps the fixed `<file>.tmp` name safe). A data folder that does not exist
// yet is not created by a read: the file lock is then taken at the first write, when the folder
// is made.
class StoreHold {
 public:
  StoreHold() : in_process_(store_lock()) {
    if (!is_dir(data_dir())) return;
    // A read goes on without the file lock when it cannot be had; a write tries again.
    if (auto lock = core::FileLock::acquire(lock_file())) across_ = std::move(*lock);
  }

  // Call before writing `target`.
  Result<void> before_write(const fs::path& target) {
    if (across_.held()) return {};
    if (auto made = core::create_private_dirs(data_dir()); !made) return made;
    auto lock = core::FileLock::acquire(lock_file());
    if (!lock) return std::unexpected(lock.error());
    across_ = std::move(*lock);
    // Everything read before was missing; another process may have written since.
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) return fail(target.string() + ": written by another process meanwhile");
    return {};
  }

 private:
  std::lock_guard<std::timed_mutex> in_process_;
  core::FileLock across_;
};

enum class FileState {
  Ok,          // read and parsed
  Missing,     // no file: reads empty, may be written
  Failed,      // could not be read (I/O error, a directory): never written over
  Unparsable,  // read but not a valid list (invalid UTF-8 too): set aside before the next write
};

template <class T>
struct Loaded {
  std::vector<T> items;
  FileState state = FileState::Missing;
  std::string error;
  std::size_t bytes = 0;  // the file's size, a hint for the next write
};

template <class T, class Parse>
Loaded<T> parse_read(core::FileRead file, Parse&& parse) {
  Loaded<T> out;
  if (file.state == core::ReadState::Missing) return out;
  if (file.state == core::ReadState::Failed) {
    out.state = FileState::Failed;
    out.error = file.error;
    return out;
  }
  out.bytes = file.text.size();
  auto parsed = parse(file.text);  // invalid UTF-8 included
  if (!parsed) {
    out.state = FileState::Unparsable;
    out.error = parsed.error().message;
    return out;
  }
  out.items = std::move(*parsed);
  out.state = FileState::Ok;
  return out;
}

template <class T, class Parse>
Loaded<T> load(const fs::path& path, Parse&& parse) {
  return parse_read<T>(core::read_file(path), parse);
}

// Makes room for a write over a file read as `state`: refuses a file that could not be read,
// keeps one that did not parse aside under a new name.
Result<void> prepare_overwrite(const fs::path& path, FileState state, const std::string& error) {
  if (state == FileState::Ok || state == FileState::Missing) return {};
  if (state == FileState::Failed) return fail(error);
  std::string base = path.string() + std::string(kSetAside) + core::now_stamp();
  for (int n = 0;; ++n) {
    std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    // Never replace an earlier set-aside file.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      std::cerr << "[server] " << path.string() << " could not be read (" << error << "); kept it as " << aside
                << '\n';
      return {};
    }
    if (errno != EEXIST || n > 100) return fail(path.string() + ": " + std::strerror(errno));
  }
}

// The file form of a list, byte for byte what dump_pretty gives for the array of the records'
// JSON values, written straight from the records.
template <class T>
std::string list_text(const std::vector<T>& items, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 8 + 4096);
  core::JsonWriter w(out);
  write_json(w, items);
  return out;
}

Result<void> write_pieces(StoreHold& hold, const fs::path& path, std::span<const std::string_view> pieces) {
  if (auto ready = hold.before_write(path); !ready) return ready;
  return core::write_file_atomic(path, pieces, core::WriteOptions{});
}

Result<void> write_text(StoreHold& hold, const fs::path& path, std::string_view text) {
  return write_pieces(hold, path, std::span<const std::string_view>(&text, 1));
}

template <class T>
Result<void> write_list(StoreHold& hold, const fs::path& path, const std::vector<T>& items,
                        std::size_t size_hint = 0) {
  return write_text(hold, path, list_text(items, size_hint));
}

template <class T>
Result<void> rewrite(StoreHold& hold, const fs::path& path, const Loaded<T>& loaded, const std::vector<T>& items) {
  auto ok = prepare_overwrite(path, loaded.state, loaded.error);
  if (!ok) return ok;
  return write_list(hold, path, items, loaded.bytes);
}

Loaded<Project> read_projects() {
  auto loaded = load<Project>(projects_file(), projects_from_text);
  for (auto& p : loaded.items)
    if (p.name.empty()) p.name = folder_name(p.path);
  return loaded;
}

template <class T>
void sort_newest_first(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.created_at > b.created_at; });
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  struct passwd pw{};
  struct passwd* result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && *result->pw_dir)
    return fs::path(result->pw_dir);
  return {};
}

// ---- the owner of each project's annotations file -----------------------------------------
//
// Each project's file is held as it was last read or written: its records without their stored
// events, each record's text as it stands in the file, and the file's identity. Every operation
// first asks the file's identity, under the store lock and the flock: a save by another program
// (a new inode) or an edit in place (a new size or change time) gives a new one, and the file is
// read again. Only what is held here knows the file's form.

// Projects held at once, and the bytes they hold in all; past either, the one used longest ago is
// let go (read again when asked), so that a few long histories cannot pin much memory.
constexpr std::size_t kHeldProjects = 8;
constexpr std::size_t kHeldBytes = std::size_t{256} << 20;

// Where a record's top-level `events` member stands in its text.
struct EventsAt {
  enum class Found { None, One, Unsure };  // Unsure: given twice, or beside a key with escapes
  Found found = Found::None;
  std::size_t member = 0;  // its key's opening quote
  std::size_t value = 0;   // the value's first byte
  std::size_t end = 0;     // just past the value
};

struct Held {
  // The record's text as it stands in the file, from its first byte to its last: in the text
  // read (`in_file`), or of its own once written here.
  std::string_view in_file;
  std::string own;
  std::string_view text() const { return in_file.data() ? in_file : std::string_view(own); }
  Annotation record;  // without its stored events (present and empty when it has them)
  // Whether the text is what the writer gives for the record: told when first needed.
  enum class Form { Unknown, Written, Other } form = Form::Unknown;
  EventsAt events;
};

struct HeldFile {
  std::optional<core::FileIdentity> identity;  // of the version held; none: read again next time
  FileState state = FileState::Missing;
  std::string error;
  std::string reason;      // Failed: the system's text alone
  bool not_utf8 = false;
  std::unique_ptr<const std::string> read;  // the text read, while a record's text is in it
  // The elements' texts of a JSON array (with their records when Ok); none otherwise.
  std::vector<Held> records;
  std::uint64_t used = 0;
  std::size_t bytes = 0;  // about what all of this takes in memory (held_bytes)
};

// The text read, the texts of our own, and each record without its stored events (about as large
// as its text without them).
std::size_t held_bytes(const HeldFile& file) {
  std::size_t n = file.read ? file.read->size() : 0;
  for (const Held& h : file.records) {
    const std::size_t text = h.text().size();
    const std::size_t events = h.events.found == EventsAt::Found::One ? h.events.end - h.events.value : 0;
    n += sizeof(Held) + h.own.size() + (text - std::min(text, events));
  }
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Past the value at t[i], in text the strict reader has accepted.
std::size_t skip_value(std::string_view t, std::size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      for (++i; t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return i;
    }
  }
  return i;
}

EventsAt events_at(std::string_view t) {
  EventsAt at;
  auto space = [&](std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
  };
  if (t.empty() || t[0] != '{') return at;
  bool unsure = false;
  int found = 0;
  for (std::size_t i = space(1); i < t.size() && t[i] == '"';) {
    const std::size_t key = i, key_end = skip_value(t, i);
    const std::string_view name = t.substr(key + 1, key_end - key - 2);
    const std::size_t value = space(space(key_end) + 1);
    const std::size_t end = skip_value(t, value);
    if (name.find('\\') != std::string_view::npos) unsure = true;
    if (name == "events" && found++ == 0) at = {EventsAt::Found::One, key, value, end};
    i = space(end);
    if (i >= t.size() || t[i] != ',') break;
    i = space(i + 1);
  }
  if (unsure || found > 1) at.found = EventsAt::Found::Unsure;
  return at;
}

// A stored event's data may be any value: a record reads or not whatever they are, and they are
// not needed until the events are asked for.
void drop_event_data(core::JsonNode& record) {
  if (!record.is_object()) return;
  for (auto& m : record.members) {
    if (m.key != "events" || !m.value.is_array()) continue;
    for (auto& e : m.value.items)
      if (e.is_object())
        for (auto& f : e.members)
          if (f.key == "data") f.value = core::JsonNode{};
  }
}

HeldFile read_held(const fs::path& path) {
  HeldFile out;
  auto file = core::read_file(path);
  if (file.state == core::ReadState::Missing) return out;
  if (file.state == core::ReadState::Failed) {
    out.state = FileState::Failed;
    out.error = file.error;
    out.reason = file.reason;
    return out;
  }
  out.identity = file.identity;
  out.state = FileState::Ok;
  out.read = std::make_unique<const std::string>(std::move(file.text));
  std::optional<core::Error> refused;
  auto parsed = core::parse_array_element_texts(
      *out.read,
      [&](core::JsonNode&& node, std::string_view text) -> Result<void> {
        Held& h = out.records.emplace_back();
        h.in_file = text;
        h.events = events_at(text);
        if (refused) return {};
        drop_event_data(node);
        auto a = annotation_from_node(std::move(node));
        if (!a) {
          refused = a.error();
          return {};
        }
        if (a->events) a->events.emplace();
        h.record = std::move(*a);
        return {};
      },
      core::ParseOptions{core::kMaxFileDepth});
  if (!parsed) {
    out.state = FileState::Unparsable;
    out.error = parsed.error().message;
    out.not_utf8 = !core::is_valid_utf8(*out.read);
    out.records.clear();
    out.read.reset();
    return out;
  }
  if (refused) {
    out.state = FileState::Unparsable;
    out.error = refused->message;
  }
  out.bytes = held_bytes(out);
  return out;
}

struct Owner {
  std::map<std::string, HeldFile, std::less<>> files;
  std::uint64_t clock = 0;
};

// Touched only under the store lock.
Owner& owner() {
  static Owner o;
  return o;
}

// The project's file as it is now: the one held while its identity is the same, else read again.
HeldFile& held_file(std::string_view project_id) {
  Owner& o = owner();
  const fs::path path = annotations_file(project_id);
  auto it = o.files.find(project_id);
  if (it == o.files.end()) it = o.files.emplace(std::string(project_id), HeldFile{}).first;
  HeldFile& file = it->second;
  auto now = core::file_identity(path);
  if (!now || !file.identity || *file.identity != *now) file = read_held(path);
  file.used = ++o.clock;
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& [id, f] : o.files) n += f.bytes;
    return n;
  };
  // The one asked for now is the one used last: it stays.
  while (o.files.size() > 1 && (o.files.size() > kHeldProjects || total() > kHeldBytes))
    o.files.erase(std::min_element(o.files.begin(), o.files.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  return file;
}

// A held record read whole, its stored events included.
Result<Annotation> full_record(const Held& h) {
  auto tree = core::parse_tree(h.text(), core::ParseOptions{core::kMaxFileDepth});
  if (!tree) return std::unexpected(tree.error());
  return annotation_from_node(std::move(*tree));
}

// A record as the writer gives it in the file's list, and where its `events` value stands.
// `size_hint`: about how long it will be (the text it replaces); room for a little more, so that
// a record holding whole files is not copied as its text grows.
std::string record_text(const Annotation& a, std::pair<std::size_t, std::size_t>& events, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 8 + 4096);
  core::JsonWriter w(out, core::JsonWriter::kPretty, 2);
  events = write_json_locating_events(w, a);
  return out;
}

// Whether the held text is what the writer gives for its record (read whole once to tell).
bool in_writers_form(Held& h) {
  if (h.form == Held::Form::Unknown) {
    auto a = full_record(h);
    std::pair<std::size_t, std::size_t> at;
    h.form = a && record_text(*a, at, h.text().size()) == h.text() ? Held::Form::Written : Held::Form::Other;
  }
  return h.form == Held::Form::Written;
}

// `"events": ` before the value, in the writer's form.
constexpr std::size_t kEventsKey = 10;

Held held_of(std::string text, std::pair<std::size_t, std::size_t> events, const Annotation& a) {
  Held h;
  h.own = std::move(text);
  h.form = Held::Form::Written;
  if (events.second != 0) h.events = {EventsAt::Found::One, events.first - kEventsKey, events.first, events.second};
  h.record = a;
  return h;
}

// `a` written anew (`size_hint` as for record_text); `a` itself is left as it was.
Held written_held(Annotation& a, std::size_t size_hint) {
  std::pair<std::size_t, std::size_t> at;
  std::string text = record_text(a, at, size_hint);
  auto events = std::move(a.events);
  if (events) a.events.emplace();
  Held h = held_of(std::move(text), at, a);
  a.events = std::move(events);
  return h;
}

// `a` holds only the events appended to those `old` has stored: these are kept as they stand,
// before the appended ones, as writing the whole record would place them; `a` keeps only its
// appended events. The text is changed where it is (a long run's record is megabytes, and fresh
// memory for it at every save would cost more than the write): `old` gives its text up.
Held spliced_held(Held& old, Annotation& a) {
  if (old.events.found != EventsAt::Found::One) return written_held(a, old.text().size());
  if (!a.events) a.events.emplace();  // the stored ones stay whatever the change did
  std::pair<std::size_t, std::size_t> at;
  std::string r = record_text(a, at, old.text().size() - (old.events.end - old.events.value));
  const std::string_view fresh = r;
  const std::string_view value = fresh.substr(at.first, at.second - at.first);
  std::string text = old.in_file.data() ? std::string(old.in_file) : std::move(old.own);
  const std::string_view stored = std::string_view(text).substr(old.events.value, old.events.end - old.events.value);
  std::pair<std::size_t, std::size_t> events = at;
  if (stored == "[]") {
    text = std::move(r);
  } else {
    // "[\n  {stored}\n]" and "[\n  {new}\n]" make "[\n  {stored},\n  {new}\n]".
    const std::size_t kept = value == "[]" ? stored.size() : stored.rfind('\n');
    text.resize(old.events.value + kept);
    if (value != "[]") text.append(",").append(value.substr(1));
    text.append(fresh.substr(at.second));
    text.replace(0, old.events.value, fresh.substr(0, at.first));
    events.second = at.first + kept + (value == "[]" ? 0 : value.size());
  }
  auto appended = std::move(a.events);
  a.events.emplace();
  Held h = held_of(std::move(text), events, a);
  a.events = std::move(appended);
  return h;
}

// Writes the held list with `changed` (by place) in their places and `added` after the rest.
// Records left alone are copied as they stand, those not in the writer's form written anew. On
// success the held file is the one written; on failure it is read again next time.
Result<void> save(StoreHold& hold, std::string_view project_id, HeldFile& file,
                  std::vector<std::pair<std::size_t, Held>> changed, std::optional<Held> added = std::nullopt) {
  const fs::path path = annotations_file(project_id);
  file.identity.reset();
  if (auto ready = prepare_overwrite(path, file.state, file.error); !ready) return ready;
  if (file.state != FileState::Ok) file.records.clear();
  std::vector<bool> replaced(file.records.size(), false);
  for (const auto& [i, h] : changed) replaced[i] = true;
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    Held& h = file.records[i];
    if (replaced[i] || in_writers_form(h)) continue;
    auto a = full_record(h);
    if (!a) return std::unexpected(a.error());
    changed.emplace_back(i, written_held(*a, h.text().size()));
  }
  std::vector<std::string_view> texts(file.records.size());
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = file.records[i].text();
  for (const auto& [i, h] : changed) texts[i] = h.text();
  if (added) texts.push_back(added->text());
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.size() + 2);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pieces.push_back(i == 0 ? "[\n  " : ",\n  ");
    pieces.push_back(texts[i]);
  }
  pieces.push_back(texts.empty() ? "[]" : "\n]");
  if (auto written = write_pieces(hold, path, pieces); !written) return written;
  for (auto& [i, h] : changed) file.records[i] = std::move(h);
  if (added) file.records.push_back(std::move(*added));
  if (std::none_of(file.records.begin(), file.records.end(), [](const Held& h) { return h.in_file.data(); }))
    file.read.reset();
  file.state = FileState::Ok;
  file.error.clear();
  file.not_utf8 = false;
  file.identity = core::file_identity(path);
  file.bytes = held_bytes(file);
  return {};
}

// A file that could not be read or did not parse may hold any record: looking one up in it is an
// error, never "no such record".
Result<void> readable(const HeldFile& file, std::string_view project_id) {
  if (file.state == FileState::Failed) return fail(file.error);
  if (file.state == FileState::Unparsable)
    return fail(annotations_file(project_id).string() + ": could not be read: " + file.error);
  return {};
}

// The place of the first record with the id; none when the file holds no such record.
std::optional<std::size_t> place_of(const HeldFile& file, std::string_view id) {
  if (file.state != FileState::Ok) return std::nullopt;
  for (std::size_t i = 0; i < file.records.size(); ++i)
    if (file.records[i].record.id == id) return i;
  return std::nullopt;
}

Json parse_value(std::string_view text) {
  auto v = core::parse_json_last_wins(text, core::ParseOptions{core::kMaxFileDepth});
  return v ? std::move(*v) : Json();
}

// A held element as a plain value in the window's form, made from its record where the file read
// whole (its stored events are read only when it failed), from its value otherwise.
Json window_value(const HeldFile& file, const Held& h) {
  if (file.state == FileState::Ok) {
    if (h.record.status != Status::Failed || !h.record.events) return parse_value(window_form_text(h.record));
    if (auto whole = full_record(h)) return parse_value(window_form_text(*whole));
  }
  Json v = parse_value(h.text());
  to_window_form(v);
  return v;
}

}  // namespace

// ---- paths --------------------------------------------------------------------------------

fs::path data_dir() {
  fs::path home = home_dir();
  if (home.empty()) return fs::path("Marlevon");
  return home / "Marlevon";
}

fs::path projects_file() { return data_dir() / "projects.json"; }
fs::path settings_file() { return data_dir() / "settings.json"; }

fs::path annotations_file(std::string_view project_id) {
  return data_dir() / "projects" / std::string(project_id) / "annotations.json";
}

bool valid_project_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Result<fs::path> screenshots_dir(std::string_view project_id) {
  if (!valid_project_id(project_id)) return fail("Invalid project id");
  fs::path dir = data_dir() / std::string(project_id) / "screenshots";
  auto r = core::create_private_dirs(dir);
  if (!r) return std::unexpected(r.error());
  return dir;
}

std::string now() { return core::now_stamp(); }

// ---- projects -----------------------------------------------------------------------------

std::vector<Project> list_projects() {
  StoreHold hold;
  auto loaded = read_projects();
  sort_newest_first(loaded.items);
  return std::move(loaded.items);
}

Result<Project> get_or_create_project(std::string_view folder) {
  StoreHold hold;
  auto loaded = read_projects();
  for (const auto& p : loaded.items)
    if (p.path == folder) return p;
  Project p;
  p.id = core::new_uuid();
  p.path = std::string(folder);
  p.name = folder_name(folder);
  p.token = core::new_token();
  p.created_at = now();
  p.updated_at = p.created_at;
  auto items = loaded.items;
  items.push_back(p);
  auto w = rewrite(hold, projects_file(), loaded, items);
  if (!w) return std::unexpected(w.error());
  return p;
}

Result<void> update_project(std::string_view project_id, std::string_view name, std::optional<std::string_view> url) {
  StoreHold hold;
  auto loaded = read_projects();
  // A list that could not be read may well hold the project: that is no unknown id.
  if (loaded.state == FileState::Failed) return fail(loaded.error);
  auto it = std::find_if(loaded.items.begin(), loaded.items.end(), [&](const Project& p) { return p.id == project_id; });
  if (it == loaded.items.end()) return {};
  auto trimmed = core::trim(name);
  it->name = trimmed.empty() ? folder_name(it->path) : std::string(trimmed);
  it->url.reset();
  if (url) {
    auto u = core::trim(*url);
    if (!u.empty()) it->url = std::string(u);
  }
  it->updated_at = now();
  return rewrite(hold, projects_file(), loaded, loaded.items);
}

Result<void> delete_project(std::string_view project_id) {
  StoreHold hold;
  auto loaded = read_projects();
  auto items = loaded.items;
  std::erase_if(items, [&](const Project& p) { return p.id == project_id; });
  return rewrite(hold, projects_file(), loaded, items);
}

Result<void> set_project_running(std::string_view project_id, bool running, std::uint16_t port) {
  StoreHold hold;
  auto loaded = read_projects();
  if (loaded.state == FileState::Failed) return fail(loaded.error);
  auto it = std::find_if(loaded.items.begin(), loaded.items.end(), [&](const Project& p) { return p.id == project_id; });
  if (it == loaded.items.end()) return {};
  if (running) {
    it->running_port = port;
    it->port = port;
  } else {
    it->running_port.reset();
  }
  return rewrite(hold, projects_file(), loaded, loaded.items);
}

bool hold_for_exit(std::chrono::milliseconds within) { return store_lock().try_lock_for(within); }

bool annotations_set_aside(std::string_view project_id) {
  const fs::path file = annotations_file(project_id);
  const std::string prefix = file.filename().string() + std::string(kSetAside);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix)) return true;
  return false;
}

Result<void> clear_running_ports() {
  StoreHold hold;
  auto loaded = read_projects();
  bool any = false;
  for (auto& p : loaded.items) {
    if (p.running_port) any = true;
    p.running_port.reset();
  }
  if (!any) return {};
  return rewrite(hold, projects_file(), loaded, loaded.items);
}

// ---- annotations --------------------------------------------------------------------------

std::vector<Annotation> list_annotations(std::string_view project_id, std::optional<Status> status,
                                         std::optional<std::size_t> limit) {
  if (!valid_project_id(project_id)) return {};
  StoreHold hold;
  const HeldFile& file = held_file(project_id);
  if (file.state != FileState::Ok) return {};
  std::vector<const Held*> chosen;
  for (const Held& h : file.records)
    if (!status || h.record.status == *status) chosen.push_back(&h);
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Held* a, const Held* b) { return a->record.created_at > b->record.created_at; });
  if (limit && *limit < chosen.size()) chosen.resize(*limit);
  std::vector<Annotation> out;
  out.reserve(chosen.size());
  for (const Held* h : chosen)
    if (auto a = full_record(*h)) out.push_back(std::move(*a));
  return out;
}

std::vector<Annotation> list_annotations_without_events(std::string_view project_id) {
  auto read = read_annotations_without_events(project_id);
  return read && *read ? std::move(**read) : std::vector<Annotation>();
}

Result<std::optional<std::vector<Annotation>>> read_annotations_without_events(std::string_view project_id) {
  if (!valid_project_id(project_id)) return fail("Invalid project id");
  StoreHold hold;
  const HeldFile& file = held_file(project_id);
  if (auto ok = readable(file, project_id); !ok) return std::unexpected(ok.error());
  if (file.state != FileState::Ok) return std::optional<std::vector<Annotation>>();
  std::vector<Annotation> out;
  out.reserve(file.records.size());
  for (const Held& h : file.records) out.push_back(h.record);
  return std::optional<std::vector<Annotation>>(std::move(out));
}

Result<std::optional<Annotation>> get_annotation(std::string_view project_id, std::string_view annotation_id) {
  if (!valid_project_id(project_id)) return std::optional<Annotation>();
  StoreHold hold;
  const HeldFile& file = held_file(project_id);
  if (auto ok = readable(file, project_id); !ok) return std::unexpected(ok.error());
  auto place = place_of(file, annotation_id);
  if (!place) return std::optional<Annotation>();
  auto a = full_record(file.records[*place]);
  if (!a) return std::unexpected(a.error());
  return std::optional<Annotation>(std::move(*a));
}

Result<void> insert_annotation(const Annotation& a) {
  if (!valid_project_id(a.project_id)) return fail("Invalid project id");
  StoreHold hold;
  HeldFile& file = held_file(a.project_id);
  Annotation copy = a;
  return save(hold, a.project_id, file, {}, written_held(copy, 0));
}

namespace {

// With `saved_text`, a record held in the writer's form whose `events` stand for certain is looked
// up without its stored events, and what the change appends is spliced after them (see
// update_annotations_appending_events).
Result<std::vector<Annotation>> update_some(std::string_view project_id,
                                            const std::function<void(const AnnotationLookup&)>& change,
                                            const SavedText* saved_text) {
  if (!valid_project_id(project_id)) return std::vector<Annotation>();
  StoreHold hold;
  HeldFile& file = held_file(project_id);
  if (auto ok = readable(file, project_id); !ok) return std::unexpected(ok.error());
  struct Looked {
    std::size_t place;
    std::unique_ptr<Annotation> record;
    bool spliced;
    // As looked up, to tell whether the change changed it. A spliced record has it in its held
    // record (without its stored events).
    std::optional<Annotation> before;
  };
  std::vector<Looked> looked;  // first lookup first
  Annotation* last = nullptr;  // a batch looks up the same record over and over
  std::optional<core::Error> unreadable;
  change([&](std::string_view id) -> Annotation* {
    if (last && last->id == id) return last;
    auto place = place_of(file, id);
    if (!place) return nullptr;
    for (auto& l : looked)
      if (l.place == *place) return last = l.record.get();
    Held& h = file.records[*place];
    // Spliced only where the stored events stand for certain: otherwise they are read, and the
    // record is written whole with them.
    const bool splice = saved_text && h.events.found != EventsAt::Found::Unsure && in_writers_form(h);
    std::unique_ptr<Annotation> a;
    std::optional<Annotation> before;
    if (splice) {
      a = std::make_unique<Annotation>(h.record);
    } else {
      auto full = full_record(h);
      if (!full) {
        unreadable = full.error();
        return nullptr;
      }
      a = std::make_unique<Annotation>(*full);
      before = std::move(*full);
    }
    looked.push_back({*place, std::move(a), splice, std::move(before)});
    return last = looked.back().record.get();
  });
  std::vector<Annotation> saved;
  if (unreadable) return std::unexpected(*unreadable);  // read once already: not expected
  if (looked.empty()) return saved;
  // Only what the change changed is written; a change that changed nothing saves nothing.
  std::vector<std::pair<std::size_t, Held>> changed;
  std::vector<bool> was_changed;
  for (auto& l : looked) {
    Held& h = file.records[l.place];
    was_changed.push_back(l.spliced ? *l.record != h.record : *l.record != *l.before);
    l.before.reset();  // told: not kept while the record is written
    if (!was_changed.back()) continue;
    changed.emplace_back(l.place, l.spliced ? spliced_held(h, *l.record) : written_held(*l.record, h.text().size()));
  }
  if (!changed.empty()) {
    if (auto written = save(hold, project_id, file, std::move(changed)); !written)
      return std::unexpected(written.error());
  }
  saved.reserve(looked.size());
  for (std::size_t k = 0; k < looked.size(); ++k) {
    auto& l = looked[k];
    if (saved_text && was_changed[k]) {
      const Held& h = file.records[l.place];
      std::string_view piece = h.text();
      std::optional<Annotation> whole;
      auto for_window = [&]() -> const Annotation& {
        // The window's form of a failed record keeps the agent's error output among its events.
        if (!l.spliced || h.record.status != Status::Failed) return *l.record;
        if (!whole) {
          auto full = full_record(h);
          whole = full ? std::move(*full) : h.record;
        }
        return *whole;
      };
      (*saved_text)(SavedRecord{std::span<const std::string_view>(&piece, 1), h.record.id, for_window});
    }
    saved.push_back(std::move(*l.record));
  }
  return saved;
}

}  // namespace

Result<std::vector<Annotation>> update_annotations(std::string_view project_id,
                                                   const std::function<void(const AnnotationLookup&)>& change) {
  return update_some(project_id, change, nullptr);
}

Result<std::size_t> update_annotations_appending_events(std::string_view project_id,
                                                        const std::function<void(const AnnotationLookup&)>& change,
                                                        const SavedText& saved) {
  auto records = update_some(project_id, change, &saved);
  if (!records) return std::unexpected(records.error());
  return records->size();
}

Result<core::Json> annotation_values(std::string_view project_id, bool events, const std::optional<std::string>& id) {
  Json out = Json::array();
  if (!valid_project_id(project_id)) return out;
  StoreHold hold;
  const HeldFile& file = held_file(project_id);
  if (file.state == FileState::Failed) return fail(file.reason);
  if (file.not_utf8) return fail("stream did not contain valid UTF-8");
  for (const Held& h : file.records) {
    // Records that read have the ids the plain values have.
    if (id && file.state == FileState::Ok && h.record.id != *id) continue;
    Json v = events ? parse_value(h.text()) : window_value(file, h);
    if (id && file.state != FileState::Ok && !(v.is_object() && v.value("id", Json()) == *id)) continue;
    out.push_back(std::move(v));
  }
  return out;
}


}  // namespace marlevon::server::store
