#include "server/review/changes.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <unordered_map>

#include "core/files.hpp"
#include "core/utf8.hpp"
#include "server/annotation_helpers.hpp"
#include "server/project_paths.hpp"

namespace marlevon::server::changes {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using file_work::Step;
using file_work::Target;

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

// One file as planning sees it: read once, then changed in memory by each change that concerns it.
struct Planned {
  core::ReadState state = core::ReadState::Missing;
  std::string reason;  // Failed: the system's text
  bool text_ok = false;  // read and valid UTF-8
  std::string text;
  core::FileIdentity identity;
  std::optional<std::size_t> target;
};

// Works out one list of changes: each change resolved, its file read the first time it is needed
// (by the path with its links resolved, so a link and its file are one file), then changed in
// memory by `step`, which answers the file's new text, a failure reason, or nothing (skipped).
class Planner {
 public:
  explicit Planner(std::string_view root) : root_(root) {}

  struct StepResult {
    enum { Changed, Failed, Skipped } kind = Skipped;
    std::string text;    // Changed
    std::string reason;  // Failed
    std::optional<std::string> snapshot;
  };

  template <class StepFn>
  void add(std::size_t index, const Change& c, StepFn&& step) {
    auto path = paths::within_project(root_, c.file_path);
    if (!path) {
      plan_.steps.push_back({index, std::nullopt, std::nullopt, paths::failure(root_, c.file_path, path.error().message)});
      return;
    }
    std::error_code ec;
    std::string real = fs::weakly_canonical(fs::path(*path), ec).string();
    if (ec) real = *path;
    if (!core::is_valid_utf8(real)) {
      plan_.steps.push_back({index, std::nullopt, std::nullopt, paths::failure(root_, c.file_path, kPathNotText)});
      return;
    }
    auto [it, fresh] = files_.try_emplace(real);
    Planned& file = it->second;
    if (fresh) {
      core::FileRead r = core::read_file(real);
      file.state = r.state;
      file.reason = r.reason;
      if (r.state == core::ReadState::Ok) {
        file.identity = r.identity;
        file.text_ok = core::is_valid_utf8(r.text);
        if (file.text_ok) file.text = std::move(r.text);
      }
    }
    StepResult out = step(file);
    if (out.kind == StepResult::Skipped) return;
    if (out.kind == StepResult::Failed) {
      plan_.steps.push_back({index, std::nullopt, std::nullopt, paths::failure(root_, c.file_path, out.reason)});
      return;
    }
    if (!file.target) {
      file.target = plan_.targets.size();
      Target t;
      t.path = real;
      t.temp = core::fresh_temp_beside(real).string();
      if (file.state == core::ReadState::Ok) {
        // Only a file read as text gets this far: its text is the one the work replaces.
        t.before = file.identity.text();
        t.before_digest = file_work::digest(file.text);
      }
      plan_.targets.push_back(std::move(t));
    }
    file.state = core::ReadState::Ok;
    file.text_ok = true;
    file.text = std::move(out.text);
    plan_.steps.push_back({index, file.target, std::move(out.snapshot), {}});
  }

  Plan finish() {
    for (auto& [path, file] : files_) {
      if (!file.target) continue;
      plan_.targets[*file.target].text = std::move(file.text);
    }
    return std::move(plan_);
  }

 private:
  std::string root_;
  std::map<std::string, Planned> files_;
  Plan plan_;
};

using StepResult = Planner::StepResult;

StepResult failed(std::string_view reason) { return {StepResult::Failed, {}, std::string(reason), std::nullopt}; }
StepResult changed(std::string text, std::optional<std::string> snapshot = std::nullopt) {
  return {StepResult::Changed, std::move(text), {}, std::move(snapshot)};
}

// `text` with its first `from` replaced by `to`; fails with `missing` when it holds none.
StepResult replace_first(std::string text, const std::string& from, const std::string& to, std::string_view missing) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return failed(missing);
  text.replace(at, from.size(), to);
  return changed(std::move(text));
}

bool not_regular(const Planned& f) { return f.state == core::ReadState::Failed && f.reason == kNotRegular; }

StepResult apply_step(const Change& c, Planned& file) {
  if (c.type == ChangeType::Write) {
    if (!c.content) return {};
    if (not_regular(file)) return failed(kNotRegular);
    if (file.state == core::ReadState::Failed && file.reason == errno_text(EISDIR)) return failed(file.reason);
    // Without a snapshot a revert could never bring such a file back.
    if (file.state == core::ReadState::Ok && !file.text_ok)
      return failed("existing file is not UTF-8 text, not overwritten");
    std::optional<std::string> snapshot;
    if (file.text_ok) snapshot = file.text;
    return changed(*c.content, std::move(snapshot));
  }
  if (!c.old_string || !c.new_string) return {};
  if (not_regular(file)) return failed(kNotRegular);
  if (!file.text_ok) return failed("file not found");
  return replace_first(file.text, *c.old_string, *c.new_string, "old_string not found in file");
}

StepResult undo_step(const Change& c, Planned& file) {
  if (c.type == ChangeType::Write) {
    if (!c.pre_write_snapshot) return failed("no pre-write snapshot, cannot revert");
    if (not_regular(file)) return failed(kNotRegular);
    // Only a file that still holds what was written goes back; later work is never thrown away.
    if (!file.text_ok || !c.content || file.text != *c.content)
      return failed("file changed since the write, not reverted");
    return changed(*c.pre_write_snapshot);
  }
  if (!c.old_string || !c.new_string) return {};
  // An empty new text matches everywhere: the place of the edit is unknown.
  if (c.new_string->empty()) return failed("new_string is empty, cannot locate the edit");
  if (file.state == core::ReadState::Missing) return failed(errno_text(ENOENT));
  if (file.state == core::ReadState::Failed) return failed(file.reason);
  if (!file.text_ok) return failed("stream did not contain valid UTF-8");
  return replace_first(file.text, *c.new_string, *c.old_string, "new_string no longer present");
}

}  // namespace

Plan plan_apply(std::string_view root, const std::vector<Change>& proposals) {
  Planner planner(root);
  for (std::size_t i = 0; i < proposals.size(); ++i)
    planner.add(i, proposals[i], [&](Planned& file) { return apply_step(proposals[i], file); });
  return planner.finish();
}

Plan plan_undo(std::string_view root, const std::vector<Change>& changes) {
  Planner planner(root);
  for (std::size_t i = changes.size(); i-- > 0;) {
    if (changes[i].reverted == true) continue;
    planner.add(i, changes[i], [&](Planned& file) { return undo_step(changes[i], file); });
  }
  return planner.finish();
}

namespace {
// The one change of a plan made for it, written.
struct Single {
  Outcome outcome = Outcome::Skipped;
  std::optional<std::string> snapshot;
  std::string message;
};

Single run_single(std::string_view root, const Change& change, Plan plan) {
  Single out;
  if (plan.steps.empty()) return out;
  Step& step = plan.steps.front();
  out.outcome = Outcome::Failed;
  if (!step.target) {
    out.message = std::move(step.failure);
    return out;
  }
  if (auto reason = file_work::write(plan.targets[*step.target])) {
    out.message = paths::failure(root, change.file_path, *reason);
    return out;
  }
  out.outcome = Outcome::Done;
  out.snapshot = std::move(step.snapshot);
  return out;
}
}  // namespace

Applied apply(std::string_view root, const Change& change) {
  Single s = run_single(root, change, plan_apply(root, {change}));
  Applied out;
  out.outcome = s.outcome;
  out.message = std::move(s.message);
  if (s.outcome == Outcome::Done) out.record = file_work::applied_record(change, std::move(s.snapshot));
  return out;
}

Undone undo(std::string_view root, const Change& change) {
  Single s = run_single(root, change, plan_undo(root, {change}));
  return {s.outcome, std::move(s.message)};
}

std::string describe_rejected(std::string_view root, const std::vector<Change>& proposals) {
  // Groups by display path, in first-seen order; members keep list order.
  std::vector<std::string> names;
  std::vector<std::vector<const Change*>> members;
  std::unordered_map<std::string, std::size_t> index;
  for (const Change& c : proposals) {
    std::string d = rel_path(root, c.file_path);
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
