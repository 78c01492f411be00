/*
 * Finds agent programs by searching the login shell's folders, runs them to learn their version,
 * and checks a path typed by the user. `check_agent` does the work for one agent; the callers
 * gather the folders and settings first, and `collect_agents` lets its threads share them
 * read-only. The check of a typed path is stricter: it needs a recognisable version and a mention
 * of the agent's id.
 */
#include "lib/detect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>

#include "core/files.hpp"

namespace marlevon::lib {

namespace {

// None becomes null, so the keys are present in every record.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

AgentCheck not_found(std::string_view id) { return AgentCheck{std::string(id), std::string(id), false, {}, {}}; }

}  // namespace

Json to_json(const AgentCheck& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["bin"] = c.bin;
  out["found"] = c.found;
  out["version"] = opt(c.version);
  out["path"] = opt(c.path);
  return out;
}

Json to_json(const std::vector<AgentCheck>& checks) {
  Json out = Json::array();
  for (const auto& c : checks) out.push_back(to_json(c));
  return out;
}

std::string_view agent_label(std::string_view id) {
  if (id == "claude") return "Claude Code";
  if (id == "codex") return "Codex";
  if (id == "gemini") return "Gemini CLI";
  return id;
}

AgentCheck check_agent(std::string_view id, const server::Settings& settings, const std::vector<std::string>& dirs,
                       const Platform& platform) {
  AgentCheck check;
  check.id = std::string(id);
  check.bin = std::string(id);
  // A saved path that is blank normalises to none and leaves the id as the name to search.
  if (auto it = settings.agents.find(std::string(id)); it != settings.agents.end() && it->second.custom_path)
    if (auto custom = normalize_custom_path(*it->second.custom_path)) check.bin = *custom;

  // A custom path that leads nowhere makes the agent not found: no fall back to the id.
  auto located = locate_bin(check.bin, dirs);
  if (!located) return check;
  check.found = true;
  check.path = display_path(*located);
  // A program that gives no version line stays found, with no version. A line in which no version
  // is recognised is shown whole.
  if (auto line = bin_version(*located, dirs, platform)) {
    auto version = parse_version(*line);
    check.version = version ? *version : *line;
  }
  return check;
}

std::vector<AgentCheck> collect_agents(const Platform& platform) {
  const auto dirs = search_dirs(login_shell_path(platform));
  const server::Settings settings = server::store::read_settings();

  std::vector<AgentCheck> results;
  // Filled to full size before a thread starts: each thread then writes its own slot, the vector
  // never reallocates, and no lock is needed. The order stays that of the catalogue.
  for (auto id : kAgentIds) results.push_back(not_found(id));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kAgentIds.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. The catch is needed since an
    // exception leaving a thread's function ends the process.
    auto work = [&, i] {
      try {
        results[i] = check_agent(kAgentIds[i], settings, dirs, platform);
      } catch (...) {
        results[i] = not_found(kAgentIds[i]);
      }
    };
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      work();  // no thread to be had: check it here instead
    }
  }
  // The threads hold references to this function's locals, so all must end before it returns.
  for (auto& t : threads) t.join();
  return results;
}

AgentCheck detect_agent(std::string_view id, const Platform& platform) {
  const auto dirs = search_dirs(login_shell_path(platform));
  return check_agent(id, server::store::read_settings(), dirs, platform);
}

core::Result<std::string> validate_agent_path(std::string_view id, std::string_view typed, const Platform& platform) {
  const std::string not_it = "This runs, but it isn't " + std::string(agent_label(id));
  if (core::has_nul(typed)) return core::fail("The path contains a NUL character");
  auto path = normalize_custom_path(typed);
  struct stat st {};
  // `stat` follows links, so a link to a regular file passes; a folder, a relative path and a
  // blank text do not.
  if (!path || path->front() != '/' || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail("Nothing at this path");
  if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return core::fail("Not executable. Run chmod +x on it.");

  const auto dirs = search_dirs(login_shell_path(platform));
  ChildCommand cmd{*path, {"--version"}, {}};
  // Gives the program the search folders as its PATH, so that a script starting with
  // `#!/usr/bin/env node` can find its interpreter there.
  if (auto value = join_path_value(dirs)) cmd.env.emplace_back("PATH", *value);
  auto run = run_with_timeout(std::move(cmd), platform.probe_timeout);
  if (!run || !run->success) return core::fail(not_it);

  const std::string output = run->stdout_text + "\n" + run->stderr_text;
  auto version = parse_version(output);
  if (!version) return core::fail(not_it);

  std::error_code ec;
  // The resolved path joins the test below, so a link called "my-tool" that leads to
  // "/opt/codex/run" still mentions "codex". If it cannot be resolved, the typed path stands in.
  std::string canonical = std::filesystem::canonical(*path, ec).string();
  if (ec) canonical = *path;
  std::string test = output + " " + *path + " " + canonical;
  // Lowered because the catalogue ids are lower case and `find` is case-sensitive. The unsigned
  // char matters: `tolower` is undefined for negative values other than EOF.
  std::transform(test.begin(), test.end(), test.begin(), [](unsigned char c) { return std::tolower(c); });
  if (test.find(id) == std::string::npos) return core::fail(not_it);
  return *version;
}

}  // namespace marlevon::lib
