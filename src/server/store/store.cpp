#include "server/store/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/mman.h>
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

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "server/store/record_scan.hpp"

namespace marlevon::server::store {
namespace fs = std::filesystem;
using core::fail;
using core::Result;

namespace {

// The store lock: held by each operation from before its read until after its write.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_sync{true};

fs::path lock_file() { return data_dir() / "store.lock"; }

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
  std::lock_guard<std::mutex> in_process_;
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
  std::string base = path.string() + ".unreadable-" + core::now_stamp();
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
  core::WriteOptions opts;
  opts.sync = g_sync.load(std::memory_order_relaxed);
  return core::write_file_atomic(path, pieces, opts);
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

// The text of the last annotations file read is kept for the next read: a large file then costs
// no fresh memory each time (first touching fresh pages cost more than the read on a virtual
// machine). A text beyond kKeptText is let go. One spare for the whole process, not one per
// thread: every store operation holds the store lock, and each of the blocking pool's threads
// keeping its own would hold many large texts at once.
constexpr std::size_t kKeptText = 64u << 20;

// Touched only under the store lock.
std::string& spare_text() {
  static std::string text;
  return text;
}

// The same for the text of a record written anew (approving a review writes records of tens of
// megabytes).
std::string& spare_record() {
  static std::string text;
  return text;
}

// Makes room for `need` bytes in a kept text. A file that grows (a run appends to it with every
// save) would otherwise move to fresh memory at each step: the room is doubled, up to the kept
// size, and pages are touched only as they are used. The room asks for 2 MiB pages, for this
// buffer alone: on a virtual machine first touching a 4 KiB page costs about 16 µs, so a file
// of 27 MB read into fresh memory cost 0.1 s in faults alone.
void room_for(std::string& s, std::size_t need) {
  if (s.capacity() >= need) return;
  std::string().swap(s);  // the old memory goes first
  s.reserve(std::max(need, std::min(2 * need, kKeptText)));
  constexpr std::uintptr_t kHugePage = 2u << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  auto end = (begin + s.capacity()) & ~(kHugePage - 1);
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

core::FileRead read_reusing(const fs::path& path) {
  std::string& spare = spare_text();
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec) room_for(spare, size + 1);
  return core::read_file(path, std::move(spare));
}

void keep(std::string& spare, std::string&& text) {
  if (text.capacity() > spare.capacity() && text.capacity() <= kKeptText) spare = std::move(text);
}

void give_back(std::string&& text) { keep(spare_text(), std::move(text)); }

Loaded<Annotation> read_annotations(std::string_view project_id) {
  if (!valid_project_id(project_id)) return {};
  auto file = read_reusing(annotations_file(project_id));
  // The writer's own form is read straight into records; any other goes to the strict reader.
  if (file.state == core::ReadState::Ok) {
    if (auto written = read_written_annotations(file.text)) {
      Loaded<Annotation> out;
      out.items = std::move(*written);
      out.state = FileState::Ok;
      out.bytes = file.text.size();
      give_back(std::move(file.text));
      return out;
    }
  }
  return parse_read<Annotation>(std::move(file), annotations_from_text);
}

// An annotations file read for a lookup or a change. When the whole text is in the writer's own
// form, `spans` says where each record is: records are then read only when needed and the others
// copied unchanged, byte for byte what writing them again would give. Otherwise (`spans` empty)
// the file is read the strict way, with its errors.
struct AnnotationsText {
  core::FileRead file;
  std::optional<std::vector<RecordSpan>> spans;

  AnnotationsText() = default;
  AnnotationsText(AnnotationsText&&) = default;
  ~AnnotationsText() { give_back(std::move(file.text)); }

  Loaded<Annotation> parse_all() {
    return parse_read<Annotation>(std::move(file), annotations_from_text);
  }

  // The first record with this id.
  const RecordSpan* find(std::string_view id) const {
    std::string written = written_string(id);
    for (const auto& s : *spans)
      if (s.id == written) return &s;
    return nullptr;
  }

  // One record the scan found, with its stored events or without; it reads, as the scan has
  // checked it already.
  Result<Annotation> read(const RecordSpan& s, bool events = true) const {
    std::string_view text = file.text;
    auto a = events ? read_written_annotation(text.substr(s.begin, s.end - s.begin))
                    : read_written_annotation_without_events(text, s);
    if (a) return std::move(*a);
    return fail("a record the scan found could not be read");
  }
};

AnnotationsText read_annotations_text(std::string_view project_id) {
  AnnotationsText out;
  out.file = read_reusing(annotations_file(project_id));
  if (out.file.state == core::ReadState::Ok) out.spans = scan_annotation_records(out.file.text);
  return out;
}

// A record as it stands in the file's list; `size_hint`: about the size of its text before.
// With `events_at`, also where its `events` value starts.
std::string record_text(const Annotation& a, std::size_t size_hint = 0, std::size_t* events_at = nullptr) {
  std::string out = std::move(spare_record());
  out.clear();
  room_for(out, size_hint + size_hint / 8 + 4096);
  core::JsonWriter w(out, core::JsonWriter::kPretty, 2);
  if (events_at) *events_at = write_json_locating_events(w, a);
  else write_json(w, a);
  return out;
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

// The pieces of a record whose stored events were left aside (`stored`, their text in the file):
// `record` is its new text, where `events` (starting at `at`) holds only the appended ones. The
// appended events follow the stored ones, as writing them all would give.
void splice_events(std::string_view record, std::size_t at, std::string_view stored,
                   std::vector<std::string_view>& pieces) {
  if (stored == "[]") {
    pieces.push_back(record);
    return;
  }
  pieces.push_back(record.substr(0, at));
  if (record.substr(at, 2) == "[]") {
    pieces.push_back(stored);
    pieces.push_back(record.substr(at + 2));
    return;
  }
  // "[\n  {stored}\n]" and "[\n  {new}\n]" make "[\n  {stored},\n  {new}\n]".
  pieces.push_back(stored.substr(0, stored.rfind('\n')));
  pieces.push_back(",");
  pieces.push_back(record.substr(at + 1));
}

// update_annotations over a file in the writer's form: only the records looked up are read, and
// only they are written anew. With `saved_text`, the stored events are left aside (see
// update_annotations_appending_events) and each saved record's text goes there.
Result<std::vector<Annotation>> update_in_place(StoreHold& hold, std::string_view project_id,
                                                const AnnotationsText& text,
                                                const std::function<void(const AnnotationLookup&)>& change,
                                                const SavedText* saved_text = nullptr) {
  const bool aside = saved_text != nullptr;
  struct Looked {
    std::size_t place;  // in the file's list
    std::unique_ptr<Annotation> record;
  };
  std::vector<Looked> looked;  // first lookup first
  Annotation* last = nullptr;  // a batch looks up the same record over and over
  std::optional<core::Error> unreadable;
  change([&](std::string_view id) -> Annotation* {
    if (last && last->id == id) return last;
    const RecordSpan* s = text.find(id);
    if (!s) return nullptr;
    auto place = static_cast<std::size_t>(s - text.spans->data());
    for (auto& l : looked)
      if (l.place == place) return last = l.record.get();
    auto a = text.read(*s, !aside);
    if (!a) {
      unreadable = a.error();
      return nullptr;
    }
    looked.push_back({place, std::make_unique<Annotation>(std::move(*a))});
    return last = looked.back().record.get();
  });
  std::vector<Annotation> saved;
  // Not expected of a text the scan accepted; nothing is written then.
  if (unreadable) return std::unexpected(*unreadable);
  if (looked.empty()) return saved;
  std::vector<const Looked*> in_order;
  for (const auto& l : looked) in_order.push_back(&l);
  std::sort(in_order.begin(), in_order.end(), [](const Looked* a, const Looked* b) { return a->place < b->place; });
  std::string_view file = text.file.text;
  std::vector<std::string> records;
  records.reserve(in_order.size());
  std::vector<std::string_view> pieces;
  std::vector<std::pair<std::size_t, std::size_t>> record_pieces(looked.size());  // first, count
  std::size_t from = 0;
  for (const Looked* l : in_order) {
    const RecordSpan& s = (*text.spans)[l->place];
    pieces.push_back(file.substr(from, s.begin - from));
    std::size_t first = pieces.size();
    if (aside && s.events_end != 0) {
      std::string_view stored = file.substr(s.events_begin, s.events_end - s.events_begin);
      Annotation& a = *l->record;
      if (!a.events) a.events.emplace();  // the stored ones stay whatever the change did
      std::size_t at = 0;
      records.push_back(record_text(a, (s.end - s.begin) - stored.size() + a.events->size() * 384, &at));
      splice_events(records.back(), at, stored, pieces);
    } else {
      records.push_back(record_text(*l->record, s.end - s.begin));
      pieces.push_back(records.back());
    }
    record_pieces[static_cast<std::size_t>(l - looked.data())] = {first, pieces.size() - first};
    from = s.end;
  }
  pieces.push_back(file.substr(from));
  auto written = write_pieces(hold, annotations_file(project_id), pieces);
  if (!written) return std::unexpected(written.error());
  if (saved_text) {
    for (auto [first, count] : record_pieces)
      (*saved_text)(std::span<const std::string_view>(pieces).subspan(first, count));
  }
  saved.reserve(looked.size());
  for (auto& l : looked) saved.push_back(std::move(*l.record));
  for (auto& r : records) keep(spare_record(), std::move(r));
  return saved;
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

void set_sync_writes(bool on) { g_sync.store(on, std::memory_order_relaxed); }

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
  StoreHold hold;
  auto items = std::move(read_annotations(project_id).items);
  if (status) std::erase_if(items, [&](const Annotation& a) { return a.status != *status; });
  sort_newest_first(items);
  if (limit && *limit < items.size()) items.resize(*limit);
  return items;
}

std::vector<Annotation> list_annotations_without_events(std::string_view project_id) {
  if (!valid_project_id(project_id)) return {};
  StoreHold hold;
  auto text = read_annotations_text(project_id);
  if (!text.spans) {
    auto items = std::move(text.parse_all().items);
    for (auto& a : items)
      if (a.events) a.events->clear();
    return items;
  }
  std::vector<Annotation> out;
  out.reserve(text.spans->size());
  for (const auto& s : *text.spans)
    if (auto a = text.read(s, false)) out.push_back(std::move(*a));
  return out;
}

std::optional<Annotation> get_annotation(std::string_view project_id, std::string_view annotation_id) {
  if (!valid_project_id(project_id)) return std::nullopt;
  StoreHold hold;
  auto text = read_annotations_text(project_id);
  if (text.spans) {
    const RecordSpan* s = text.find(annotation_id);
    if (!s) return std::nullopt;
    auto a = text.read(*s);
    if (!a) return std::nullopt;
    return std::move(*a);
  }
  auto loaded = text.parse_all();
  for (auto& a : loaded.items)
    if (a.id == annotation_id) return std::move(a);
  return std::nullopt;
}

Result<void> insert_annotation(const Annotation& a) {
  if (!valid_project_id(a.project_id)) return fail("Invalid project id");
  StoreHold hold;
  auto text = read_annotations_text(a.project_id);
  if (text.spans) {
    std::string_view file = text.file.text;
    std::string record = record_text(a);
    if (text.spans->empty()) {
      std::string_view pieces[] = {"[\n  ", record, "\n]"};
      return write_pieces(hold, annotations_file(a.project_id), pieces);
    }
    std::size_t end = text.spans->back().end;
    std::string_view pieces[] = {file.substr(0, end), ",\n  ", record, file.substr(end)};
    return write_pieces(hold, annotations_file(a.project_id), pieces);
  }
  auto loaded = text.parse_all();
  auto items = loaded.items;
  items.push_back(a);
  return rewrite(hold, annotations_file(a.project_id), loaded, items);
}

Result<void> save_annotation(const Annotation& a) {
  if (!valid_project_id(a.project_id)) return fail("Invalid project id");
  StoreHold hold;
  auto text = read_annotations_text(a.project_id);
  if (text.spans) {
    const RecordSpan* s = text.find(a.id);
    if (!s) return {};
    std::string_view file = text.file.text;
    std::string record = record_text(a, s->end - s->begin);
    std::string_view pieces[] = {file.substr(0, s->begin), record, file.substr(s->end)};
    auto written = write_pieces(hold, annotations_file(a.project_id), pieces);
    keep(spare_record(), std::move(record));
    return written;
  }
  auto loaded = text.parse_all();
  // A file that could not be read holds records we cannot see: the save must not claim success.
  if (loaded.state == FileState::Failed || loaded.state == FileState::Unparsable)
    return fail(loaded.state == FileState::Failed ? loaded.error
                                                   : annotations_file(a.project_id).string() +
                                                         ": could not be read: " + loaded.error);
  auto it = std::find_if(loaded.items.begin(), loaded.items.end(), [&](const Annotation& x) { return x.id == a.id; });
  if (it == loaded.items.end()) return {};
  *it = a;
  return write_list(hold, annotations_file(a.project_id), loaded.items, loaded.bytes);
}

Result<std::optional<core::Json>> update_annotation(std::string_view project_id, std::string_view annotation_id,
                                                   const std::function<void(Annotation&)>& change) {
  auto saved = update_annotations(project_id, [&](const AnnotationLookup& find) {
    if (Annotation* a = find(annotation_id)) change(*a);
  });
  if (!saved) return std::unexpected(saved.error());
  if (saved->empty()) return std::optional<core::Json>();
  return std::optional<core::Json>(to_json(saved->front()));
}

namespace {

Result<std::vector<Annotation>> update_some(std::string_view project_id,
                                            const std::function<void(const AnnotationLookup&)>& change,
                                            const SavedText* saved_text) {
  auto write_lock = annotation_write_lock(project_id);
  if (!valid_project_id(project_id)) return std::vector<Annotation>();
  StoreHold hold;
  auto text = read_annotations_text(project_id);
  if (text.spans) return update_in_place(hold, project_id, text, change, saved_text);
  // A file that could not be read or parsed reads empty: nothing found, nothing written over.
  auto loaded = text.parse_all();
  std::vector<std::size_t> found;  // indexes of the records looked up, first lookup first
  Annotation* last = nullptr;      // a batch looks up the same record over and over
  change([&](std::string_view id) -> Annotation* {
    if (last && last->id == id) return last;
    auto it = std::find_if(loaded.items.begin(), loaded.items.end(), [&](const Annotation& x) { return x.id == id; });
    if (it == loaded.items.end()) return nullptr;
    auto index = static_cast<std::size_t>(it - loaded.items.begin());
    if (std::find(found.begin(), found.end(), index) == found.end()) found.push_back(index);
    return last = &*it;
  });
  std::vector<Annotation> saved;
  if (found.empty()) return saved;
  auto written = write_list(hold, annotations_file(project_id), loaded.items, loaded.bytes);
  if (!written) return std::unexpected(written.error());
  saved.reserve(found.size());
  for (std::size_t index : found) {
    if (saved_text) {
      std::string record = record_text(loaded.items[index]);
      std::string_view piece = record;
      (*saved_text)(std::span<const std::string_view>(&piece, 1));
    }
    saved.push_back(std::move(loaded.items[index]));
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

core::Json read_annotation_values(std::string_view project_id) {
  if (!valid_project_id(project_id)) return core::Json::array();
  StoreHold hold;
  auto file = core::read_file(annotations_file(project_id));
  if (file.state != core::ReadState::Ok) return core::Json::array();
  auto value = core::parse_json_last_wins(file.text, core::ParseOptions{core::kMaxFileDepth});
  if (!value || !value->is_array()) return core::Json::array();
  return std::move(*value);
}

std::unique_lock<std::mutex> annotation_write_lock(std::string_view project_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  std::mutex* m;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(project_id);
    if (it == registry.end()) it = registry.emplace(std::string(project_id), std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace marlevon::server::store
