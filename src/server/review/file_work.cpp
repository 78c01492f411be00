/*
 * Turns planned file changes into a record that can be saved, and later works out from the disk
 * how far the writing got. work_of reduces a plan to digests, temporary names and steps; to_json
 * and read carry that Work to JSON and back, read refusing whatever does not fit exactly.
 * write_all replaces the files, and fate_of reaches the same kind of verdict from the temporary
 * file, the mark and the file's own text. finish moves those outcomes into the annotation's lists,
 * while set_aside stores the record under another key. Steps refer to list entries and files by
 * position, so the list, the files and the outcomes must keep their order.
 */
#include "server/review/file_work.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json_write.hpp"
#include "server/annotation_helpers.hpp"
#include "server/project_paths.hpp"
#include "server/store/store.hpp"

namespace marlevon::server::file_work {
namespace fs = std::filesystem;

namespace {

// 16 bytes make 32 hex digits, twice the length of the older form, so the length of a digest alone
// tells which form it has.
constexpr std::size_t kDigestBytes = 16;
// The older form's digests: 16 digits of std::hash, whose values the standard promises only
// within one program; a build on the same standard library gives them again.
constexpr std::size_t kOlderDigits = 16;

// Accepts both forms. A caller that needs one particular form must compare lengths as well, as
// file_in does.
bool is_digest(std::string_view s) {
  return (s.size() == 2 * kDigestBytes || s.size() == kOlderDigits) && core::is_hex(s);
}

// Takes the hash's bytes from the highest down, so the digits read like the number itself: a hash
// of 1 gives fifteen zeros and then a 1.
std::string older_digest(std::string_view text) {
  const std::uint64_t v = std::hash<std::string_view>{}(text);
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
  return core::to_hex(bytes);
}

// Each field's presence, length and digest, in order; then the digest of all that.
template <class Digest>
std::string list_digest_by(std::span<const Change> list, Digest&& digest_of) {
  // The length and the sign keep neighbouring fields apart and tell an absent field from an empty
  // one: absent adds "-", an empty text adds "+0:" and its digest, "ab" adds "+2:" and its digest.
  std::string parts;
  auto add = [&](const std::optional<std::string>& field) {
    parts += field ? '+' : '-';
    if (field) parts += std::to_string(field->size()) + ":" + digest_of(*field);
  };
  for (const Change& c : list) {
    parts += c.type == ChangeType::Write ? 'w' : 'e';
    add(c.file_path);
    add(c.old_string);
    add(c.new_string);
    add(c.content);
    add(c.pre_write_snapshot);
    // The reverted mark has three states and is part of the digest, so marking an entry reverted
    // makes a digest taken earlier stop matching the list.
    parts += !c.reverted ? '-' : *c.reverted ? 't' : 'f';
    parts += '\n';
  }
  return digest_of(parts);
}

std::string_view kind_name(Kind k) { return k == Kind::Approve ? "approve" : "revert"; }

// Two failures "a" and "b" under the verb "Applied" give "Applied with 2 failure(s): a; b".
std::string failure_summary(std::string_view verb, const std::vector<std::string>& failures) {
  std::string s(verb);
  s += " with " + std::to_string(failures.size()) + " failure(s): ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) s += "; ";
    s += failures[i];
  }
  return s;
}

// ---- strict reading ---------------------------------------------------------------------------

using core::Json;

// Strict both ways: a missing required key and an unknown key are both errors. Once this has
// passed, callers may use at() on the required keys without checking again.
core::Result<void> keys_are(const Json& v, std::string_view what, std::initializer_list<std::string_view> required,
                            std::initializer_list<std::string_view> optional = {}) {
  if (!v.is_object()) return core::fail(std::string(what) + " is not an object");
  for (auto key : required)
    if (!v.contains(key)) return core::fail(std::string(what) + " has no `" + std::string(key) + "`");
  for (const auto& [key, value] : v.items()) {
    bool known = false;
    for (auto k : required) known = known || k == key;
    for (auto k : optional) known = known || k == key;
    if (!known) return core::fail(std::string(what) + " has an unknown key `" + key + "`");
  }
  return {};
}

// A whole number may be held as signed or unsigned, so both are taken. A negative number, a
// fraction or a value of another type gives nothing.
std::optional<std::size_t> count_in(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::size_t>();
  if (v.is_number_integer() && v.get<long long>() >= 0) return static_cast<std::size_t>(v.get<long long>());
  return std::nullopt;
}

core::Result<std::string> text_in(const Json& v, const std::string& what) {
  if (!v.is_string()) return core::fail(what + " is not a text");
  return v.get<std::string>();
}

// `form`: the digest of the record's list, whose form every digest in it has.
core::Result<File> file_in(const Json& v, const std::string& what, const std::string& real_root,
                           std::string_view form) {
  if (auto k = keys_are(v, what, {"path", "temp", "digest"}, {"before"}); !k) return std::unexpected(k.error());
  File f;
  for (auto [key, out] : {std::pair{"path", &f.path}, std::pair{"temp", &f.temp}, std::pair{"digest", &f.digest}}) {
    auto t = text_in(v.at(key), what + "." + key);
    if (!t) return std::unexpected(t.error());
    *out = std::move(*t);
  }
  // The file itself, as planning resolved it: inside the project, in normal form, not the root.
  auto inside = paths::within_project(real_root, f.path);
  // Demanding that the resolved path equals the recorded one refuses links, ".." and other
  // spellings of the same file. A NUL is refused because c_str() would end the path there and name
  // a different file.
  if (core::has_nul(f.path) || !f.path.starts_with('/') || !inside || *inside != f.path ||
      fs::path(f.path) == fs::path(real_root))
    return core::fail(what + ".path is not a file inside the project");
  // clear() unlinks whatever regular file this names, so a record must not be able to point it at
  // an ordinary project file.
  if (core::has_nul(f.temp) || !core::is_temp_beside(f.path, f.temp))
    return core::fail(what + ".temp is not a temporary file of this program beside its path");
  // A record does not mix forms: with a 32-digit list digest, a 16-digit file digest is refused.
  if (!is_digest(f.digest) || f.digest.size() != form.size()) return core::fail(what + ".digest is not a digest");
  // The older form kept no digest of the text replaced; this one always does (null: no file).
  f.before_known = form.size() != kOlderDigits;
  // `before` must be present in the newer form and absent in the older one. Null is a value of its
  // own, saying that there was no file, and leaves f.before empty.
  if (v.contains("before") != f.before_known) return core::fail(what + ".before does not belong to its form");
  if (f.before_known && !v.at("before").is_null()) {
    const Json& before = v.at("before");
    if (!before.is_string() || before.get<std::string>().size() != form.size() ||
        !is_digest(before.get<std::string>()))
      return core::fail(what + ".before is not a digest");
    f.before = before.get<std::string>();
  }
  return f;
}

// Checks positions against w.count and w.files, so the list and the files must have been read into
// `w` before any step.
core::Result<Step> step_in(const Json& v, const std::string& what, const Work& w) {
  if (auto k = keys_are(v, what, {"index"}, {"file", "failure", "preWriteSnapshot"}); !k)
    return std::unexpected(k.error());
  Step s;
  auto index = count_in(v.at("index"));
  if (!index || *index >= w.count) return core::fail(what + ".index is not an entry of the list");
  s.index = *index;
  // The two tests are equal when both keys are there or neither is, and both cases are refused.
  if (v.contains("file") == v.contains("failure")) return core::fail(what + " needs one of `file` and `failure`");
  if (v.contains("file")) {
    auto file = count_in(v.at("file"));
    if (!file || *file >= w.files.size()) return core::fail(what + ".file is not one of the files");
    s.target = *file;
  } else {
    auto failure = text_in(v.at("failure"), what + ".failure");
    if (!failure) return std::unexpected(failure.error());
    s.failure = std::move(*failure);
  }
  if (v.contains("preWriteSnapshot")) {
    // The replaced text belongs to an approval that has a file to write; a revert or a failed step
    // carrying one is refused.
    if (w.kind != Kind::Approve || !s.target) return core::fail(what + ".preWriteSnapshot does not belong there");
    auto snapshot = text_in(v.at("preWriteSnapshot"), what + ".preWriteSnapshot");
    if (!snapshot) return std::unexpected(snapshot.error());
    s.snapshot = std::move(*snapshot);
  }
  return s;
}

// ---- finishing ---------------------------------------------------------------------------------

// "Changed since it was written: a.js; b.js", naming each file once by the first step on it.
std::optional<std::string> changed_since_note(std::string_view root, const Work& w, const std::vector<Outcome>& files,
                                              std::span<const Change> list) {
  // Indexed by file, not by step: if steps 0 and 2 both concern file 0, the name comes from step 0
  // and step 2 is passed over.
  std::vector<bool> named(files.size(), false);
  std::string names;
  for (const Step& s : w.steps) {
    if (!s.target || files[*s.target].fate != Fate::ChangedSince || named[*s.target]) continue;
    named[*s.target] = true;
    if (!names.empty()) names += "; ";
    names += rel_path(root, list[s.index].file_path);
  }
  if (names.empty()) return std::nullopt;
  return (w.kind == Kind::Approve ? "Changed since it was written: " : "Changed since it was written back: ") + names;
}

}  // namespace

// ---- the plan ---------------------------------------------------------------------------------

std::optional<std::string> write(const Target& t, const std::optional<fs::path>& mark) {
  // Returns nothing on success and the reason on failure. Missing parent folders are made first,
  // since the temporary file is created beside the target.
  const fs::path path(t.path);
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
  }
  core::ReplaceOptions options;
  options.mark = mark;
  // Only the version the new text was made from is replaced (or nothing, for a new file).
  options.check = [&]() -> core::Result<void> {
    // With an earlier version known, a missing file or another identity stops the replacement;
    // with none, the mere presence of a file does. Without this, an edit made between planning and
    // writing would be lost.
    auto now = core::file_identity(path);
    if (t.before ? !now || now->text() != *t.before : now.has_value())
      return core::fail(std::string(kChangedMeanwhile));
    return {};
  };
  std::string_view text = t.text;
  if (auto r = core::replace_file(path, t.temp, std::span<const std::string_view>(&text, 1), options); !r)
    return r.error().message;
  return std::nullopt;
}

// Keeps just the fields that fit the type: a write loses its edit strings and takes the snapshot,
// anything else loses content and snapshot, and the snapshot passed in is ignored. Clearing
// `reverted` makes the record start as a change in force.
Change applied_record(Change proposal, std::optional<std::string> snapshot) {
  proposal.reverted.reset();
  if (proposal.type == ChangeType::Write) {
    proposal.old_string.reset();
    proposal.new_string.reset();
    proposal.pre_write_snapshot = std::move(snapshot);
  } else {
    proposal.content.reset();
    proposal.pre_write_snapshot.reset();
  }
  return proposal;
}

// ---- the record -------------------------------------------------------------------------------

std::string digest(std::string_view text) {
  // Picks the fastest implementation; safe to call from any thread, any number of times.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // No key is passed, so the same text gives the same digest in a later run of the program, which
  // comparing a saved record with a file depends on.
  unsigned char out[kDigestBytes];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// The recorded digest's length picks the function: 16 digits are compared with the older form, any
// other length with the newer.
bool digest_matches(std::string_view recorded, std::string_view text) {
  return recorded == (recorded.size() == kOlderDigits ? older_digest(text) : digest(text));
}

std::string list_digest(std::span<const Change> list) {
  return list_digest_by(list, [](std::string_view t) { return digest(t); });
}

bool list_digest_matches(std::string_view recorded, std::span<const Change> list) {
  if (recorded.size() == kOlderDigits) return recorded == list_digest_by(list, older_digest);
  return recorded == list_digest(list);
}

// Requires the whole list to match, with nothing appended; finish() is looser and compares the
// first w.count entries.
bool is_list_of(std::span<const Change> list, const Work& w) {
  return list.size() == w.count && list_digest_matches(w.list_digest, list);
}

Work work_of(Kind kind, Plan& plan, std::span<const Change> list) {
  Work w;
  w.kind = kind;
  w.count = list.size();
  w.list_digest = list_digest(list);
  // Files keep the order of the targets, so index i means the same file in both; write_all and the
  // steps' `target` rely on it. The texts stay in the plan, where write_all still needs them.
  for (const Target& t : plan.targets) w.files.push_back({t.path, t.temp, digest(t.text), t.before_digest, true});
  // Snapshots are moved, not copied: after this the plan's steps no longer hold them and the Work
  // is their owner.
  for (Step& s : plan.steps) w.steps.push_back({s.index, s.target, std::move(s.snapshot), s.failure});
  return w;
}

core::Json to_json(const Work& w) {
  Json files = Json::array();
  for (const File& f : w.files) {
    Json file = {{"path", f.path}, {"temp", f.temp}, {"digest", f.digest}};
    // Three cases stay distinct: no key when the earlier state is unknown, null when there was no
    // file, a digest when there was one. file_in reads them back the same way.
    if (f.before_known) file["before"] = f.before ? Json(*f.before) : Json();
    files.push_back(std::move(file));
  }
  Json steps = Json::array();
  for (const Step& s : w.steps) {
    // Writes exactly one of `file` and `failure`, which step_in insists on.
    Json step = {{"index", s.index}};
    if (s.target) step["file"] = *s.target;
    else step["failure"] = s.failure;
    if (s.snapshot) step["preWriteSnapshot"] = *s.snapshot;
    steps.push_back(std::move(step));
  }
  return {{"kind", kind_name(w.kind)},
          {"list", {{"count", w.count}, {"digest", w.list_digest}}},
          {"files", std::move(files)},
          {"steps", std::move(steps)}};
}

// Compares the temporary names in order and nothing else, so a changed digest or step goes
// unnoticed here.
bool is_record_of(const core::Json& v, const Work& w) {
  if (!v.is_object() || !v.contains("files") || !v.at("files").is_array() || v.at("files").size() != w.files.size())
    return false;
  for (std::size_t i = 0; i < w.files.size(); ++i) {
    const Json& f = v.at("files")[i];
    if (!f.is_object() || !f.contains("temp") || f.at("temp") != w.files[i].temp) return false;
  }
  return true;
}

// The order of reading matters: the list's digest sets the form the files must have, and the files
// and the count bound what the steps may refer to. Nothing partly read is returned.
core::Result<Work> read(const core::Json& v, std::string_view root) {
  if (auto k = keys_are(v, "fileWork", {"kind", "list", "files", "steps"}); !k) return std::unexpected(k.error());
  Work w;
  const Json& kind = v.at("kind");
  if (kind == "approve") w.kind = Kind::Approve;
  else if (kind == "revert") w.kind = Kind::Revert;
  else return core::fail("fileWork.kind is neither \"approve\" nor \"revert\"");

  const Json& list = v.at("list");
  if (auto k = keys_are(list, "fileWork.list", {"count", "digest"}); !k) return std::unexpected(k.error());
  auto count = count_in(list.at("count"));
  if (!count) return core::fail("fileWork.list.count is not a count");
  w.count = *count;
  if (!list.at("digest").is_string() || !is_digest(list.at("digest").get<std::string>()))
    return core::fail("fileWork.list.digest is not a digest");
  w.list_digest = list.at("digest").get<std::string>();

  std::error_code ec;
  // Recorded paths are resolved ones, so the root has its links resolved too before they are
  // compared.
  const std::string real_root = fs::weakly_canonical(fs::path(root), ec).string();
  if (ec) return core::fail("the project folder cannot be resolved: " + ec.message());
  if (!v.at("files").is_array()) return core::fail("fileWork.files is not a list");
  // Paths and temporary names share one set, so a temporary name equal to another entry's path is
  // refused as well as a plain repeat.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < v.at("files").size(); ++i) {
    auto f = file_in(v.at("files")[i], "fileWork.files[" + std::to_string(i) + "]", real_root, w.list_digest);
    if (!f) return std::unexpected(f.error());
    if (!seen.insert(f->path).second || !seen.insert(f->temp).second)
      return core::fail("fileWork.files[" + std::to_string(i) + "] names a file twice");
    w.files.push_back(std::move(*f));
  }
  if (!v.at("steps").is_array()) return core::fail("fileWork.steps is not a list");
  for (std::size_t i = 0; i < v.at("steps").size(); ++i) {
    auto s = step_in(v.at("steps")[i], "fileWork.steps[" + std::to_string(i) + "]", w);
    if (!s) return std::unexpected(s.error());
    w.steps.push_back(std::move(*s));
  }
  return w;
}

// ---- files ------------------------------------------------------------------------------------

fs::path marks_dir(std::string_view project_id) {
  return store::data_dir() / "projects" / std::string(project_id) / "file-work";
}

namespace {
// The temporary name's own digits: each file's mark is as new as its temporary file.
std::string mark_name(const std::string& temp) {
  // A name like "x-0123456789abcdef.tmp" gives "0123456789abcdef". With no "-", find() returns
  // npos, adding 1 wraps to 0, and the first 16 characters are taken, so a name of any length is
  // accepted without throwing.
  std::string name = fs::path(temp).filename().string();
  return name.substr(name.find('-') + 1, 16);
}
}  // namespace

fs::path mark_of(const fs::path& marks, const File& file) { return marks / mark_name(file.temp); }

// `work` must come from work_of on this same plan. One file's failure does not stop the others,
// and the result has an entry per target in the same order, as finish() expects.
std::vector<Outcome> write_all(const Plan& plan, const Work& work, const fs::path& marks) {
  std::vector<Outcome> out;
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    auto reason = write(plan.targets[i], mark_of(marks, work.files[i]));
    out.push_back(reason ? Outcome{Fate::NotWritten, std::move(*reason)} : Outcome{Fate::Written, {}});
  }
  return out;
}

// An error means that the disk could not be asked, which is different from a file that was not
// written. Must run before clear(), since a removed mark reads as not written.
core::Result<Outcome> fate_of(const File& file, const fs::path& marks) {
  auto cannot_tell = [](const std::string& path) { return core::fail(path + ": " + std::strerror(errno)); };
  struct stat st{};
  // The rename uses up the temporary file, so one that is still there shows that the replacement
  // did not happen, whatever the file now holds.
  if (::lstat(file.temp.c_str(), &st) == 0) return Outcome{Fate::NotWritten, std::string(kInterrupted)};
  if (errno != ENOENT && errno != ENOTDIR) return cannot_tell(file.temp);
  const fs::path mark = mark_of(marks, file);
  // Without a mark the file's text is not consulted: a file that happens to hold the new text
  // still counts as not written.
  if (::lstat(mark.c_str(), &st) != 0) {
    if (errno != ENOENT) return cannot_tell(mark.string());
    return Outcome{Fate::NotWritten, std::string(kInterrupted)};
  }
  // The temporary file is gone and the mark stands: the file tells.
  core::FileRead now = core::read_file(file.path);
  // Asked before the earlier text is compared, so when old and new text are the same the file
  // counts as written.
  if (now.state == core::ReadState::Ok && digest_matches(file.digest, now.text)) return Outcome{Fate::Written, {}};
  // Exactly the text it had before: not replaced (someone removed the temporary file), or put back
  // as it was; either way the proposal or the change stands as it did.
  if (file.before_known &&
      (file.before ? now.state == core::ReadState::Ok && digest_matches(*file.before, now.text)
                   : now.state == core::ReadState::Missing))
    return Outcome{Fate::NotWritten, std::string(kInterrupted)};
  // Also reached when a file that existed before is now missing, or when it cannot be read.
  // finish() treats this as written and adds a note.
  return Outcome{Fate::ChangedSince, {}};
}

void clear(const Work& work, const fs::path& marks) {
  for (const File& f : work.files) {
    struct stat st{};
    // lstat does not follow links, so a link or folder that has taken the temporary name is left
    // alone. Failed removals are ignored, and calling this twice does no more than calling it
    // once.
    if (::lstat(f.temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(f.temp.c_str());
    ::unlink(mark_of(marks, f).c_str());
  }
}

// ---- the outcome ------------------------------------------------------------------------------

bool finish(std::string_view root, Annotation& a, Work& w, const std::vector<Outcome>& files) {
  const bool approving = w.kind == Kind::Approve;
  std::optional<std::vector<Change>>& held = approving ? a.proposed_changes : a.changes;
  const std::vector<Change> none;
  // Refers into the annotation itself, not to a copy. An approval must therefore stop using it
  // before proposed_changes is replaced below. Returning false happens before anything is changed,
  // so the annotation is then as it was.
  const std::vector<Change>& list = held ? *held : none;
  // Entries appended since (proposals of a later run, changes a run applied) may follow.
  if (list.size() < w.count || !list_digest_matches(w.list_digest, std::span<const Change>(list.data(), w.count)))
    return false;

  std::vector<std::string> failures;
  auto failure_of = [&](const Step& s) {
    return s.target ? paths::failure(root, list[s.index].file_path, files[*s.target].reason) : s.failure;
  };
  // ChangedSince counts as written: the new text did reach the file, and someone edited it
  // afterwards.
  auto written = [&](const Step& s) { return s.target && files[*s.target].fate != Fate::NotWritten; };
  auto note = changed_since_note(root, w, files, list);

  if (approving) {
    if (!a.changes) a.changes.emplace();
    std::vector<Change> kept;
    // Follows the order of the steps, so applied records are appended in the order the work was
    // planned. The snapshots are moved out, and `w` cannot be finished a second time.
    for (Step& s : w.steps) {
      if (written(s)) {
        a.changes->push_back(applied_record(list[s.index], std::move(s.snapshot)));
      } else {
        failures.push_back(failure_of(s));
        kept.push_back(list[s.index]);
      }
    }
    // What was not applied waits to be approved again; proposals that came meanwhile follow it.
    for (std::size_t i = w.count; i < list.size(); ++i) kept.push_back(list[i]);
    // With a count of 3, five proposals now and step 1 failed, entries 1, 3 and 4 remain, in that
    // order.
    a.proposed_changes = std::move(kept);
    if (note) push_activity(a, *note);
    // Success alone does not complete the annotation: proposals that arrived during the work keep
    // it in review.
    if (failures.empty())
      set_stage(a, a.proposed_changes->empty() ? Status::Completed : Status::Review, "Completed",
                "All proposed changes applied");
    else
      set_stage(a, Status::Review, "Applied (with errors)", failure_summary("Applied", failures));
  } else {
    for (const Step& s : w.steps) {
      // Changes the entry in place without resizing the list, so `list` and the remaining indices
      // stay valid.
      if (written(s)) (*a.changes)[s.index].reverted = true;
      else failures.push_back(failure_of(s));
    }
    if (note) push_activity(a, *note);
    if (failures.empty())
      set_stage(a, Status::Completed, "Reverted", "All changes reverted");
    else
      set_stage(a, Status::Completed, "Reverted (with errors)", failure_summary("Reverted", failures));
  }
  // The record goes in the same update that stores its outcome; left behind, it would describe
  // work already accounted for.
  a.extra.erase(kKey);
  a.updated_at = store::now();
  return true;
}

void set_aside(Annotation& a, std::string_view why) {
  // A missing record becomes null and is still added to the ones set aside.
  Json value = a.extra.contains(kKey) ? std::move(a.extra[kKey]) : Json();
  a.extra.erase(kKey);
  // The older form held the proposals being applied; they are proposed again, before any others.
  std::vector<Change> restored;
  if (value.is_object() && value.contains("proposals") && value["proposals"].is_array()) {
    for (const Json& p : value["proposals"]) {
      // Parsing proposals one at a time lets a malformed one be dropped without losing its
      // neighbours.
      auto one = parse_changes(core::dump_compact(Json::array({p})));
      if (one && one->size() == 1) restored.push_back(std::move(one->front()));
    }
  }
  Json& kept = a.extra[kSetAsideKey];
  // An earlier value that is not a list becomes the first element of one, so nothing set aside
  // before is overwritten.
  if (!kept.is_array()) kept = kept.is_null() ? Json::array() : Json::array({std::move(kept)});
  kept.push_back(std::move(value));
  std::string text(why);
  text += "; it was set aside under ";
  text += kSetAsideKey;
  if (!restored.empty()) {
    text += ", and its " + std::to_string(restored.size()) + " proposal(s) are proposed again";
    for (Change& p : a.proposed_changes.value_or(std::vector<Change>{})) restored.push_back(std::move(p));
    a.proposed_changes = std::move(restored);
  }
  push_activity(a, std::move(text));
  a.updated_at = store::now();
}

void set_aside(std::string_view root, Annotation& a, std::string_view why, Work& w, const std::vector<Outcome>& files) {
  std::vector<Change> kept;
  // An approval's record holds the replaced texts, which would otherwise be lost from the
  // annotation's changes; a revert's steps have none to keep.
  if (w.kind == Kind::Approve) {
    std::error_code ec;
    const std::string real_root = fs::weakly_canonical(fs::path(root), ec).string();
    std::vector<bool> seen(w.files.size(), false);
    for (Step& s : w.steps) {
      if (!s.target || seen[*s.target]) continue;
      // Marked before the snapshot is looked at, so if the first step on a file has none, a later
      // step's snapshot is not taken in its place.
      seen[*s.target] = true;
      // Only the first step on a file holds the text the file had before the work.
      if (!s.snapshot || files[*s.target].fate == Fate::NotWritten) continue;
      const File& f = w.files[*s.target];
      Change c;
      c.type = ChangeType::Write;
      // f.path has its links resolved, so it is made relative to the resolved root; the root as
      // given serves when resolving fails.
      c.file_path = rel_path(ec ? std::string(root) : real_root, f.path);
      core::FileRead now = core::read_file(f.path);
      // The content is filled in just when the file still holds the text that was written. After a
      // later edit it stays absent, and the replaced text is kept all the same.
      if (now.state == core::ReadState::Ok && digest_matches(f.digest, now.text)) c.content = std::move(now.text);
      c.pre_write_snapshot = std::move(*s.snapshot);
      kept.push_back(std::move(c));
    }
  }
  std::string text(why);
  if (!kept.empty())
    text += "; the text that each of its " + std::to_string(kept.size()) +
            " written file(s) replaced is kept as an applied change";
  set_aside(a, text);
  if (kept.empty()) return;
  if (!a.changes) a.changes.emplace();
  for (Change& c : kept) a.changes->push_back(std::move(c));
}

// Covers the current record and those set aside. They may be ones that read() refused, so the
// shape is tested at each level and entries that do not fit are skipped.
std::vector<std::string> marks_named(const Annotation& a) {
  std::vector<std::string> names;
  auto add = [&](const Json& work) {
    if (!work.is_object() || !work.contains("files") || !work.at("files").is_array()) return;
    for (const Json& f : work.at("files"))
      if (f.is_object() && f.contains("temp") && f.at("temp").is_string())
        names.push_back(mark_name(f.at("temp").get<std::string>()));
  };
  if (a.extra.contains(kKey)) add(a.extra.at(kKey));
  if (a.extra.contains(kSetAsideKey)) {
    const Json& aside = a.extra.at(kSetAsideKey);
    if (aside.is_array())
      for (const Json& one : aside) add(one);
    else
      add(aside);
  }
  return names;
}

}  // namespace marlevon::server::file_work
