/*
 * Finds the command-line programs of the agents on this machine and works out how to start one.
 * Folders come from PATH and a few usual install places, a name is tried in each of them in turn,
 * and a path set in the settings replaces that search. The launch step builds on this lookup and
 * fills in program, arguments, environment changes and output parser for the requested agent. No
 * result is kept between calls, so each search reads the environment and the disk again.
 */
#include "server/providers.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "core/utf8.hpp"

namespace marlevon::server {

namespace fs = std::filesystem;

namespace {

// Components of a path, so "/usr/local/bin/" equals "/usr/local/bin" and "a//b" equals "a/b".
std::pair<bool, std::vector<std::string>> components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string c = s.substr(i, j - i);
    // A "." goes only once a part is kept: "a/./b" gives a, b, while "./a" keeps its dot. ".."
    // stays as written, since no link is resolved here.
    if (!c.empty() && !(c == "." && !parts.empty())) parts.push_back(std::move(c));
    i = j + 1;
  }
  // The flag keeps "/bin" and "bin" apart, whose parts are the same.
  return {!s.empty() && s.front() == '/', std::move(parts)};
}

std::string path_text(const fs::path& p) { return core::to_utf8_lossy(p.native()); }

}  // namespace

std::vector<fs::path> search_path() {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    std::string_view v(path);
    std::size_t i = 0;
    for (;;) {
      auto j = v.find(':', i);
      // Empty entries are kept: "/a::/b" gives "/a", "" and "/b". Joining a name to the empty one
      // leaves a path relative to the current folder.
      out.emplace_back(std::string(v.substr(i, j == std::string_view::npos ? v.size() - i : j - i)));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  std::vector<fs::path> extra = {"/opt/homebrew/bin", "/usr/local/bin"};
  // Without a home folder these would be relative folders: leave them out.
  const char* home = std::getenv("HOME");
  if (home && *home) {
    fs::path h(home);
    for (const char* sub : {".local/bin", ".bun/bin", ".npm-global/bin", ".cargo/bin"}) extra.push_back(h / sub);
  }
  // Extras go behind the PATH entries, so a program found through PATH wins. One that PATH already
  // names, even with a trailing slash, is not added again.
  for (auto& e : extra) {
    auto ce = components(e);
    bool present = false;
    for (auto& o : out)
      if (components(o) == ce) {
        present = true;
        break;
      }
    if (!present) out.push_back(e);
  }
  return out;
}

std::string joined_search_path(const std::vector<fs::path>& folders) {
  std::string out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // A colon inside a folder would read as two entries, so one such folder makes the whole answer
    // empty.
    if (folders[i].native().find(':') != std::string::npos) return "";
    if (i) out += ':';
    out += folders[i].native();
  }
  return out;
}

bool is_executable(const fs::path& path) {
  struct stat st {};
  // Links are followed: a link to a program counts, a dangling one does not.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> which(std::string_view name) {
  for (auto& folder : search_path()) {
    fs::path cand = folder / std::string(name);
    if (is_executable(cand)) return cand;
  }
  return std::nullopt;
}

std::optional<std::string> custom_path(const Settings& settings, std::string_view id) {
  return settings.custom_path(id);
}

std::optional<fs::path> locate(const Settings& settings, std::string_view id) {
  if (auto custom = custom_path(settings, id)) {
    if (is_executable(*custom)) return fs::path(*custom);
    // A set path that cannot be run ends the lookup; there is no fallback to the search.
    return std::nullopt;
  }
  return which(id);
}

std::optional<fs::path> codex_acp(const Settings& settings) {
  // A path set for codex rules the adapter out, so the program the user chose is the one started.
  if (custom_path(settings, "codex")) return std::nullopt;
  return which("codex-acp");
}

std::optional<fs::path> locate_provider(const Settings& settings, std::string_view id) {
  if (id == "codex") {
    if (auto a = codex_acp(settings)) return a;
  }
  return locate(settings, id);
}

bool is_provider_enabled(const Settings& settings, std::string_view id) {
  return is_known_agent(id) && settings.is_enabled(id);
}

std::string default_provider_name(const Settings& settings, std::string_view preferred) {
  return pick_default(settings, preferred, [&](const std::string& id) {
    // Checked in this order, a disabled agent costs no disk search.
    return is_provider_enabled(settings, id) && locate_provider(settings, id).has_value();
  });
}

core::Result<Launch> launch(const Settings& settings, const RunRequest& request, const fs::path& root,
                            const std::optional<fs::path>& screenshots) {
  const std::string& id = request.provider;
  if (!is_known_agent(id)) {
    return core::fail("Unknown provider \"" + id + "\". Available: claude, codex, gemini, opencode");
  }
  auto not_found = [&] {
    return core::fail(id + " CLI not found. Install it or set its path in Settings \u203A Agents.");
  };
  Launch l;
  if (id == "codex") {
    if (auto adapter = codex_acp(settings)) {
      l.program = *adapter;
      // The adapter is started without arguments; it is told where the codex program is only if
      // the search finds one.
      if (auto codex = which("codex")) l.env.emplace_back("CODEX_PATH", path_text(*codex));
      return l;
    }
  }
  auto program = locate(settings, id);
  if (!program) return not_found();
  l.program = *program;
  if (id == "claude") {
    l.args = {"-p", "--output-format", "stream-json", "--verbose", "--add-dir", path_text(root)};
    if (screenshots) {
      l.args.push_back("--add-dir");
      l.args.push_back(path_text(*screenshots));
    }
    if (request.auto_approve) l.args.push_back("--dangerously-skip-permissions");
    if (request.resume_session_id) {
      l.args.push_back("--resume");
      l.args.push_back(*request.resume_session_id);
    }
    l.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
    l.parser = &parse_claude;
    l.prompt_on_stdin = true;
  } else if (id == "codex") {
    l.args = {"exec", "--json"};
    if (request.auto_approve) l.args.push_back("--full-auto");
    if (request.resume_session_id) {
      // Options come before the subcommand and the prompt comes last: exec --json --full-auto
      // resume <id> <prompt>.
      l.args.push_back("resume");
      l.args.push_back(*request.resume_session_id);
    }
    l.args.push_back(request.prompt);
    l.parser = &parse_codex;
  } else if (id == "gemini") {
    l.args = {"--acp"};
  } else {
    l.args = {"acp"};
  }
  return l;
}

}  // namespace marlevon::server
