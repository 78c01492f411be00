/*
 * Judges a change's path in two passes, first as text, then against the disk. within_project_text
 * folds the dots and compares components; within_project takes that result, resolves links and
 * repeats the containment and .git tests on the real location. The disk is read only for paths
 * that already passed as text. Refusals come back as error values, and no state is kept between
 * calls.
 */
#include "server/project_paths.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "server/annotation_helpers.hpp"

namespace marlevon::server::paths {
namespace fs = std::filesystem;

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the text behind
// `p`, which must outlive them.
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

// Whole components must match, so "/work/app2" is not under "/work/app".
bool has_prefix(const std::vector<std::string_view>& path, const std::vector<std::string_view>& root) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i]) return false;
  return true;
}

bool under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing "/" on the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_git_name(std::string_view c) {
  if (c.size() != 4 || c[0] != '.') return false;
  // OR with 0x20 turns 'G' (0x47) into 'g' (0x67) and leaves 'g' unchanged.
  for (std::size_t i = 1; i < 4; ++i)
    if ((c[i] | 0x20) != "git"[i - 1]) return false;
  return true;
}

// Whether a component of `path` after its first `skip` ones is ".git".
bool git_below(std::string_view path, std::size_t skip) {
  auto parts = components(path);
  for (std::size_t i = skip; i < parts.size(); ++i)
    if (is_git_name(parts[i])) return true;
  return false;
}

}  // namespace

std::string failure(std::string_view root, std::string_view file_path, std::string_view reason) {
  std::string m = rel_path(root, file_path);
  m += ": ";
  m += reason;
  return m;
}

bool names_git_folder(std::string_view path) { return git_below(path, 0); }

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
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  // `root` is split but not folded, so it must hold no "." or "..", or nothing matches. With root
  // "/p", "a/../../q" folds to "/q" and is refused.
  if (absolute != root.starts_with('/') || !has_prefix(parts, components(root)))
    return core::fail(std::string(kOutsideRoot));
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

core::Result<std::string> within_project(std::string_view root, std::string_view file_path) {
  auto lexical = within_project_text(root, file_path);
  if (!lexical) return lexical;
  // The root's own components are skipped, so a project that itself lies below a .git folder still
  // works.
  if (git_below(*lexical, components(root).size())) return core::fail(std::string(kInsideGit));

  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(fs::path(root), ec);
  if (ec) return core::fail(std::string(kOutsideRoot));

  // The longest part of the path that exists (a link counts as existing, dangling or not).
  fs::path existing(*lexical);
  fs::path rest;
  for (;;) {
    // symlink_status does not follow the link, so a dangling one ends the walk here and makes
    // canonical fail below, instead of passing as a missing name.
    auto st = fs::symlink_status(existing, ec);
    if (!ec && st.type() != fs::file_type::not_found) break;
    if (!existing.has_relative_path()) break;
    // With only /p/a on disk, "/p/a/b/c" ends with `existing` at /p/a and b/c in `rest`.
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) return core::fail(std::string(kOutsideRoot));  // a dangling or looping link
  if (!rest.empty()) real /= rest;
  if (!under(real, real_root)) return core::fail(std::string(kOutsideRoot));
  if (git_below(real.string(), components(real_root.string()).size())) return core::fail(std::string(kInsideGit));
  // The caller gets the textual path; the resolved one serves the checks only.
  return lexical;
}

}  // namespace marlevon::server::paths
