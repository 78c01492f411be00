/*
 * Applies proposed changes to project files, undoes them and describes rejected ones. Every path
 * first goes through within_project, which checks it as text and then with symbolic links
 * resolved, so that a change stays under the project root. apply returns a record holding what
 * undo needs: the earlier text for a whole-file write, or the old and new strings for an edit.
 * undo works from that record alone, while roll_back also uses the created flag of a fresh apply
 * to delete a file that did not exist before. Failures come back as messages that start with the
 * path relative to the root.
 */
#include "server/changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "core/utf8.hpp"
#include "server/annotation_helpers.hpp"

namespace marlevon::server::changes {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The path as messages show it: relative to the root, by whole path components.
std::string display_path(std::string_view root, std::string_view path) { return rel_path(root, path); }

// For root "/p/app" and file "/p/app/src/x.js" this gives "src/x.js: file not found".
std::string failure(std::string_view root, const Change& c, std::string_view reason) {
  std::string m = display_path(root, c.file_path);
  m += ": ";
  m += reason;
  return m;
}

// Empty pieces are dropped, so "/p//app/" and "p/app" both give p and app; a caller that cares
// about the leading slash must check it separately. The views point into `p`, which must outlive
// them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Compares whole components, so "/p/app2" does not pass for "/p/app". A root of "/" has no
// components and matches every path.
bool has_prefix(const std::vector<std::string_view>& path, const std::vector<std::string_view>& root) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i]) return false;
  return true;
}

// The same whole-component test for resolved paths; the root itself counts as under the root.
bool under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing "/" on the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// `text` may be used only when `ok` is set: a read that breaks off midway returns with part of the
// file in it. `missing` is set only when the open reports that no such file exists.
struct TextRead {
  bool ok = false;
  bool missing = false;
  bool not_utf8 = false;
  std::string text;
  std::string error;
};

TextRead read_text(const std::string& path) {
  TextRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.missing = errno == ENOENT;
    r.error = errno_text(errno);
    return r;
  }
  struct stat st{};
  // The size only saves reallocations. The loop below reads to the end of the file, whatever size
  // was reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) r.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may overwrite errno.
      r.error = errno_text(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(r.text)) {
    r.not_utf8 = true;
    r.error = "stream did not contain valid UTF-8";
    r.text.clear();
    return r;
  }
  r.ok = true;
  return r;
}

// Replaces the file's whole text in place (same file, so its mode and links are kept).
core::Result<void> write_text(const std::string& path, std::string_view text) {
  // The mode counts only when the file is created here, and the process's umask still narrows it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(errno_text(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(errno_text(err));
    }
    // A write may take fewer bytes than it was given; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return core::fail(errno_text(errno));
  return {};
}

// Adds one prefixed line per piece between newlines. "a\nb\n" gives three, the last being the bare
// prefix, and an empty text gives one. With a limit of 30, a text of 30 pieces is shown whole, and
// one of 31 shows 30 and then the truncation mark.
void split_lines(std::vector<std::string>& out, std::string_view prefix, std::string_view text,
                 std::size_t max_pieces) {
  std::size_t count = 0, i = 0;
  for (;;) {
    std::size_t j = text.find('\n', i);
    std::string_view piece = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (count == max_pieces) {
      out.emplace_back("\xE2\x80\xA6 truncated");
      return;
    }
    out.push_back(std::string(prefix) + std::string(piece));
    ++count;
    if (j == std::string_view::npos) return;
    i = j + 1;
  }
}

}  // namespace

// Works on text alone, without asking the file system. With root "/p/app", "src/../lib/x.js" gives
// "/p/app/lib/x.js", while "../app2/x.js" becomes "/p/app2/x.js" and is refused. The root is not
// normalized, so it must come without "." or ".." components: normalized paths would never match
// it.
core::Result<std::string> within_project_text(std::string_view root, std::string_view file_path) {
  std::string joined;
  if (file_path.empty()) {
    joined = root;
  } else if (file_path.starts_with('/')) {
    joined = file_path;
  } else {
    joined = root;
    joined += '/';
    joined += file_path;
  }
  bool absolute = joined.starts_with('/');
  std::vector<std::string_view> parts;
  for (std::string_view c : components(joined)) {
    if (c == ".") continue;
    if (c == "..") {
      // On an absolute path, ".." at the top stays at the top, as it does in the file system.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  // Splitting loses the leading slash, so without the first test "/p/app/x" would pass for a
  // relative root "p/app".
  if (absolute != root.starts_with('/') || !has_prefix(parts, components(root)))
    return core::fail(std::string(kOutsideRoot));
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Catches what the text check cannot: if "/p/app/out" links to "/etc", "/p/app/out/x" looks fine
// as text but resolves to "/etc/x". The result is still the textual path, not the resolved one.
core::Result<std::string> within_project(std::string_view root, std::string_view file_path) {
  auto lexical = within_project_text(root, file_path);
  if (!lexical) return lexical;

  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(fs::path(root), ec);
  if (ec) return core::fail(std::string(kOutsideRoot));

  // The longest part of the path that exists (a link counts as existing, dangling or not).
  fs::path existing(*lexical);
  fs::path rest;
  // Moves missing trailing names into `rest`, since canonical needs a path that exists. If only
  // "/p/app" exists, "/p/app/new/x.js" ends with "/p/app" in `existing` and "new/x.js" in `rest`.
  for (;;) {
    auto st = fs::symlink_status(existing, ec);
    if (!ec && st.type() != fs::file_type::not_found) break;
    if (!existing.has_relative_path()) break;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) return core::fail(std::string(kOutsideRoot));  // a dangling or looping link
  if (!rest.empty()) real /= rest;
  if (!under(real, real_root)) return core::fail(std::string(kOutsideRoot));
  return lexical;
}

// A write replaces the whole file and an edit replaces one occurrence of a string. A change
// lacking the texts its type needs touches no file and returns the default result.
Applied apply(std::string_view root, Change change) {
  Applied out;
  auto path = within_project(root, change.file_path);
  if (!path) {
    out.outcome = Outcome::Failed;
    out.message = failure(root, change, path.error().message);
    return out;
  }
  // Reads `change`, so it must not be called once that has been moved into the record.
  auto fail_with = [&](std::string_view reason) {
    out.outcome = Outcome::Failed;
    out.message = failure(root, change, reason);
    return out;
  };

  if (change.type == ChangeType::Write) {
    if (!change.content) return out;
    // Read before anything is written, because this text becomes the snapshot that undo restores.
    TextRead before = read_text(*path);
    // Without a snapshot a revert could never bring such a file back.
    if (before.not_utf8) return fail_with("existing file is not UTF-8 text, not overwritten");
    std::error_code ec;
    fs::path parent = fs::path(*path).parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return fail_with(ec.message());
    }
    if (auto w = write_text(*path, *change.content); !w) return fail_with(w.error().message);
    out.outcome = Outcome::Done;
    out.created = before.missing;
    out.record = std::move(change);
    // The record is built from a proposal, which may carry members of the other type or a stale
    // flag. A leftover `reverted` would make a later revert skip this change.
    out.record.old_string.reset();
    out.record.new_string.reset();
    out.record.reverted.reset();
    // An existing empty file gives an empty but present snapshot and can be restored; a new file
    // gives none.
    out.record.pre_write_snapshot =
        before.ok ? std::optional<std::string>(std::move(before.text)) : std::nullopt;
    return out;
  }

  if (!change.old_string || !change.new_string) return out;
  TextRead file = read_text(*path);
  if (!file.ok) return fail_with("file not found");
  // Only the first occurrence is replaced: "a" to "c" turns "a b a" into "c b a". An empty
  // old_string matches at 0, so the new text goes in at the start of the file.
  std::size_t at = file.text.find(*change.old_string);
  if (at == std::string::npos) return fail_with("old_string not found in file");
  file.text.replace(at, change.old_string->size(), *change.new_string);
  if (auto w = write_text(*path, file.text); !w) return fail_with(w.error().message);
  out.outcome = Outcome::Done;
  out.record = std::move(change);
  out.record.content.reset();
  out.record.pre_write_snapshot.reset();
  out.record.reverted.reset();
  return out;
}

Undone undo(std::string_view root, const Change& change) {
  Undone out;
  auto fail_with = [&](std::string_view reason) {
    out.outcome = Outcome::Failed;
    out.message = failure(root, change, reason);
    return out;
  };
  // Checked again because directories and links may have changed since the change was applied.
  auto path = within_project(root, change.file_path);
  if (!path) return fail_with(path.error().message);

  if (change.type == ChangeType::Write) {
    // This is also the case of a file that apply created: undo refuses it, and only roll_back
    // removes such a file.
    if (!change.pre_write_snapshot) return fail_with("no pre-write snapshot, cannot revert");
    // Only a file that still holds what was written goes back; later work is never thrown away.
    TextRead now = read_text(*path);
    if (!now.ok || !change.content || now.text != *change.content)
      return fail_with("file changed since the write, not reverted");
    if (auto w = write_text(*path, *change.pre_write_snapshot); !w) return fail_with(w.error().message);
    out.outcome = Outcome::Done;
    return out;
  }

  if (!change.old_string || !change.new_string) return out;
  // An empty new text matches everywhere: the place of the edit is unknown.
  if (change.new_string->empty()) return fail_with("new_string is empty, cannot locate the edit");
  TextRead file = read_text(*path);
  if (!file.ok) return fail_with(file.error);
  std::size_t at = file.text.find(*change.new_string);
  if (at == std::string::npos) return fail_with("new_string no longer present");
  file.text.replace(at, change.new_string->size(), *change.old_string);
  if (auto w = write_text(*path, file.text); !w) return fail_with(w.error().message);
  out.outcome = Outcome::Done;
  return out;
}

// Returns a message only when the change could not be taken back; nothing means it was undone or
// there was nothing to undo.
std::optional<std::string> roll_back(std::string_view root, const Applied& applied) {
  if (applied.outcome != Outcome::Done) return std::nullopt;
  const Change& c = applied.record;
  if (c.type == ChangeType::Write && applied.created) {
    auto path = within_project(root, c.file_path);
    if (!path) return failure(root, c, path.error().message);
    TextRead now = read_text(*path);
    if (!now.ok || !c.content || now.text != *c.content)
      return failure(root, c, "file changed since the write, not reverted");
    std::error_code ec;
    // Only the file is removed; directories that apply made for it stay.
    fs::remove(*path, ec);
    if (ec) return failure(root, c, ec.message());
    return std::nullopt;
  }
  Undone u = undo(root, c);
  if (u.outcome == Outcome::Failed) return u.message;
  return std::nullopt;
}

// An edit of a to b in "/p/app/x.js" gives the heading, an empty line, "x.js", "- a" and "+ b".
// Only whole-file contents are shortened; edits are shown in full.
std::string describe_rejected(std::string_view root, const std::vector<Change>& proposals) {
  // Groups by display path, in first-seen order; members keep list order.
  std::vector<std::string> names;
  std::vector<std::vector<const Change*>> members;
  std::unordered_map<std::string, std::size_t> index;
  for (const Change& c : proposals) {
    std::string d = display_path(root, c.file_path);
    // The size before the push is the index the new group will get. The key is a copy of `d`,
    // which is why `d` can still be moved into `names` below.
    auto [it, fresh] = index.try_emplace(d, names.size());
    if (fresh) {
      names.push_back(std::move(d));
      members.emplace_back();
    }
    members[it->second].push_back(&c);
  }
  std::vector<std::string> lines{"Proposed changes rejected:"};
  for (std::size_t g = 0; g < names.size(); ++g) {
    lines.push_back("\n" + names[g]);
    for (const Change* c : members[g]) {
      if (c->type == ChangeType::Write) {
        lines.emplace_back("[new file]");
        split_lines(lines, "+ ", c->content.value_or(""), 30);
      } else {
        split_lines(lines, "- ", c->old_string.value_or(""), std::string::npos);
        split_lines(lines, "+ ", c->new_string.value_or(""), std::string::npos);
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace marlevon::server::changes
