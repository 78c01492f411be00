/*
 * Finds the agent programs on disk and turns a run request into a command line, and reports which
 * agents can be used. Every lookup goes through search_path(), either by which() or, for version
 * probes, as the child's PATH. launch() and locate_provider() try the codex adapter and then the
 * program itself in the same order, so what is listed as available is also what gets started. The
 * only shared state is the table of probe rounds in progress, guarded by a mutex.
 */
#include "server/runs/providers.hpp"

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/router.hpp"
#include "server/app_state.hpp"

namespace marlevon::server {

namespace fs = std::filesystem;

namespace {

// Components of a path, so "/usr/local/bin/" equals "/usr/local/bin" and "a//b" equals "a/b".
std::pair<bool, std::vector<std::string>> components(const fs::path& p) {
  // The leading slash is returned as a separate flag, so "/a" and "a" stay different. Nothing is
  // resolved on disk, and ".." is kept as an ordinary part.
  const std::string& s = p.native();
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string c = s.substr(i, j - i);
    // A "." counts only as the first part: "./a/./b" gives ".", "a", "b".
    if (!c.empty() && !(c == "." && !parts.empty())) parts.push_back(std::move(c));
    i = j + 1;
  }
  return {!s.empty() && s.front() == '/', std::move(parts)};
}

// File names are raw bytes, while JSON text must be valid UTF-8.
std::string path_text(const fs::path& p) { return core::to_utf8_lossy(p.native()); }

}  // namespace

std::vector<fs::path> search_path() {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    std::string_view v(path);
    std::size_t i = 0;
    // The loop ends after the piece behind the last colon, so "a::b" gives "a", "", "b" and a
    // trailing colon gives a final empty entry.
    for (;;) {
      auto j = v.find(':', i);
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
  // Each extra folder is compared with everything in `out`, including extras added before it. They
  // go last, so a program found through PATH wins.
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
    // PATH has no way to escape a colon; such a folder would be read as two.
    if (folders[i].native().find(':') != std::string::npos) return "";
    if (i) out += ':';
    out += folders[i].native();
  }
  return out;
}

bool is_executable(const fs::path& path) {
  // c_str() would end at the NUL, and stat would then test a different file.
  if (core::has_nul(path.native())) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first match in folder order wins; the folders are read again on each call.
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

// A custom path is final: when it is set but not executable the agent counts as missing, with no
// fallback to the search.
std::optional<fs::path> locate(const Settings& settings, std::string_view id) {
  if (auto custom = custom_path(settings, id)) {
    if (is_executable(*custom)) return fs::path(*custom);
    return std::nullopt;
  }
  return which(id);
}

// Setting a custom codex path turns the adapter off, so that the chosen program itself is run.
std::optional<fs::path> codex_acp(const Settings& settings) {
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

// An agent passes when it is enabled and found. If none passes, pick_default still returns a name,
// so the result does not prove that the agent can start.
std::string default_provider_name(const Settings& settings, std::string_view preferred) {
  return pick_default(settings, preferred, [&](const std::string& id) {
    return is_provider_enabled(settings, id) && locate_provider(settings, id).has_value();
  });
}

// Does not look at whether the agent is enabled; that is up to the caller. Leaving `parser` empty
// selects the Agent Client Protocol, and then the prompt is not sent as plain text on standard
// input.
core::Result<Launch> launch(const Settings& settings, const RunRequest& request, const fs::path& root,
                            const std::optional<fs::path>& screenshots) {
  const std::string& id = request.provider;
  // Must come first, because the last branch below takes every id not handled before it.
  if (!is_known_agent(id)) {
    return core::fail("Unknown provider \"" + id + "\". Available: claude, codex, gemini, opencode");
  }
  auto not_found = [&] {
    return core::fail(id + " CLI not found. Install it or set its path in Settings \u203A Agents.");
  };
  Launch l;
  // The adapter gets no arguments: approval and resume settings of the request do not appear in
  // this launch. CODEX_PATH is added only when a codex program is found.
  if (id == "codex") {
    if (auto adapter = codex_acp(settings)) {
      l.program = *adapter;
      if (auto codex = which("codex")) l.env.emplace_back("CODEX_PATH", path_text(*codex));
      return l;
    }
  }
  auto program = locate(settings, id);
  if (!program) return not_found();
  l.program = *program;
  if (id == "claude") {
    // In print mode (-p), Claude Code needs --verbose for stream-json output.
    l.args = {"-p", "--output-format", "stream-json", "--verbose", "--add-dir", path_text(root)};
    // A second --add-dir opens the screenshots folder to the agent besides the project root.
    if (screenshots) {
      l.args.push_back("--add-dir");
      l.args.push_back(path_text(*screenshots));
    }
    if (request.auto_approve) l.args.push_back("--dangerously-skip-permissions");
    if (request.resume_session_id) {
      l.args.push_back("--resume");
      l.args.push_back(*request.resume_session_id);
    }
    // If these were inherited, Claude Code would use them in place of the user's own login.
    l.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
    l.parser = &parse_claude;
    l.prompt_on_stdin = true;
  } else if (id == "codex") {
    l.args = {"exec", "--json"};
    if (request.auto_approve) l.args.push_back("--full-auto");
    // The order is fixed: options of exec, then the resume subcommand with its id, then the prompt
    // marker, as in "exec --json --full-auto resume ID -".
    if (request.resume_session_id) {
      l.args.push_back("resume");
      l.args.push_back(*request.resume_session_id);
    }
    // "-": the prompt comes on standard input, so no argument size limit applies and a prompt
    // that begins with "-" is not read as an option.
    l.args.push_back("-");
    l.parser = &parse_codex;
    l.prompt_on_stdin = true;
  } else if (id == "gemini") {
    l.args = {"--acp"};
  } else {
    l.args = {"acp"};
  }
  return l;
}

// ---- agent availability ------------------------------------------------------------------

core::Json to_json(const ProviderStatus& p) {
  // Both branches build a Json so that the conditional has one type; an absent text becomes null
  // and its key stays in the object.
  auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  core::Json j = core::Json::object();
  j["name"] = p.name;
  j["label"] = p.label;
  j["available"] = p.available;
  j["enabled"] = p.enabled;
  j["path"] = opt(p.path);
  j["version"] = opt(p.version);
  j["customPath"] = opt(p.custom_path);
  j["isDefault"] = p.is_default;
  return j;
}

std::optional<std::string> semver(std::string_view text) {
  // Tokens end at Unicode white space and at ( ) , : / " '.
  std::string lossy = core::to_utf8_lossy(text);
  // Starts with one empty token so that back() is valid from the first character. Neighbouring
  // separators leave empty tokens, which are rejected later for having no dot.
  std::vector<std::string> tokens(1);
  std::string_view rest(lossy);
  while (!rest.empty()) {
    // One code point at a time: white space may be more than one byte.
    std::string_view cp = core::take_chars(rest, 1);
    std::size_t len = cp.size();
    bool sep = len == 1 && std::string_view("(),:/\"'").find(cp[0]) != std::string_view::npos;
    if (!sep && core::trim(cp).empty()) sep = true;
    if (sep) tokens.emplace_back();
    else tokens.back().append(cp);
    rest.remove_prefix(len);
  }
  for (auto& t : tokens) {
    std::string_view v(t);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    // Needs digits before the first dot and a digit right after it. "v2.1.0" has lost its "v" and
    // passes as "2.1.0", while ".5", "2.x" and "file.txt" are skipped.
    auto dot = v.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    bool digits = true;
    for (char c : v.substr(0, dot)) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    if (dot + 1 >= v.size() || v[dot + 1] < '0' || v[dot + 1] > '9') continue;
    // The rest of the token is not checked, so "1.2.3-beta" is returned whole.
    return std::string(v);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> probe_version(const std::string& program, const std::string& path_value) {
  core::SpawnOptions o;
  o.program = program;
  o.args = {"--version"};
  // The child gets the same folders that found the program, so a tool that is a script can find
  // its interpreter there too.
  o.env_set = {{"PATH", path_value}};
  o.pipe_stdin = false;
  core::CaptureOptions c;
  c.timeout = std::chrono::seconds(3);
  c.kill_grace = std::chrono::milliseconds(0);
  c.max_output = 1 << 20;
  auto r = core::run_capture(o, c);
  if (!r || !r->ok()) return std::nullopt;
  // Standard output is searched first. The line feed keeps the last word of one stream from
  // merging with the first of the other: "1.2" and "3.4" would otherwise read "1.23.4".
  return semver(r->out + "\n" + r->err);
}

using Versions = std::vector<std::optional<std::string>>;

// One round of probes per set of programs at a time; later callers wait for it.
Versions probe_all(const std::vector<std::string>& programs) {
  static std::mutex mutex;
  // Keyed by the exact program list, order included. An entry exists only while its round is
  // running.
  static std::map<std::vector<std::string>, std::shared_future<Versions>> rounds;
  std::shared_future<Versions> round;
  std::promise<Versions> mine;
  bool owner = false;
  {
    std::lock_guard lock(mutex);
    auto it = rounds.find(programs);
    if (it != rounds.end()) {
      round = it->second;
    } else {
      round = mine.get_future().share();
      rounds.emplace(programs, round);
      owner = true;
    }
  }
  // Waits outside the lock; holding it would stop the owner from removing the entry and finishing.
  if (!owner) return round.get();
  std::string path_value = joined_search_path(search_path());
  Versions out(programs.size());
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
  // `i` is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < programs.size(); ++i)
    threads.emplace_back([&, i] { out[i] = probe_version(programs[i], path_value); });
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mutex);
    // Removed before the result is published, so a later caller starts a fresh round instead of
    // reading an old one. Callers already waiting hold their own copy of the future.
    rounds.erase(programs);
  }
  mine.set_value(out);
  return out;
}

}  // namespace

std::vector<ProviderStatus> detect_providers(const Settings& settings, std::string_view preferred) {
  std::vector<ProviderStatus> list;
  std::vector<std::string> programs;
  // Maps probe results back to `list`. If only codex and opencode are found, it holds {1, 3}, and
  // versions[0] goes to list[1], versions[1] to list[3].
  std::vector<std::size_t> probed;
  for (auto& p : kProviders) {
    ProviderStatus s;
    s.name = std::string(p.id);
    s.label = std::string(p.label);
    if (auto found = locate_provider(settings, p.id)) {
      s.path = path_text(*found);
      s.available = true;
      // The native path is kept for starting the probe, as path_text may alter bytes. For codex
      // this can be the adapter, and the version shown is then the adapter's.
      programs.push_back(found->native());
      probed.push_back(list.size());
    }
    s.enabled = settings.is_enabled(p.id);
    s.custom_path = custom_path(settings, p.id);
    list.push_back(std::move(s));
  }
  if (!programs.empty()) {
    auto versions = probe_all(programs);
    for (std::size_t i = 0; i < probed.size(); ++i) list[probed[i]].version = versions[i];
  }
  // Judges by the list just built instead of searching the disk again, so the default agrees with
  // the states reported beside it.
  std::string def = pick_default(settings, preferred, [&](const std::string& id) {
    for (auto& s : list)
      if (s.name == id) return s.available && s.enabled;
    return false;
  });
  for (auto& s : list) s.is_default = s.name == def;
  return list;
}

net::Router providers_router(const std::shared_ptr<AppState>& state) {
  net::Router r;
  r.get("/providers", [state](net::Request&) -> boost::asio::awaitable<net::Response> {
    std::string preferred = state->provider ? *state->provider : "claude";
    // Detection starts processes and waits for them, so it runs off the event loop. `preferred`
    // can be passed by reference because the coroutine holds it until the call is done.
    auto list = co_await core::run_blocking([&preferred] {
      return detect_providers(store::read_settings(), preferred);
    });
    core::Json out = core::Json::array();
    for (auto& s : list)
      if (s.available && s.enabled) out.push_back(to_json(s));
    co_return net::Response::json(200, out);
  });
  return r;
}

}  // namespace marlevon::server
