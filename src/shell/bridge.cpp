/*
 * Carries one named call from the page to its handler and shapes the answer. handle_call
 * recognises plug-in names, applies the grant list, finds the handler in the table it is given and
 * passes other names to lib::dispatch. add_core_plugins puts the window-free handlers into such a
 * table, and they answer through the Reply they receive. reply_text turns an answer into the JSON
 * text for the page.
 */
#include "shell/bridge.hpp"

#include <cstdlib>
#include <filesystem>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "shell/acl.hpp"
#include "shell/identity.hpp"

namespace marlevon::shell {

namespace fs = std::filesystem;

PluginTable& plugins() {
  static PluginTable table;
  return table;
}

std::string reply_text(const lib::Answer& answer) {
  Json out = answer ? Json{{"ok", *answer}} : Json{{"error", answer.error()}};
  return core::dump_compact(out);
}

// Parts that are not strings are skipped. An absolute part replaces what came before it, as
// fs::path does: "/a" then "/b" gives "/b".
std::string join_paths(const Json& parts) {
  fs::path joined;
  for (const Json& p : parts) {
    if (p.is_string()) joined /= p.get<std::string>();
  }
  std::string out = joined.lexically_normal().string();
  // Normalising "a/b/" keeps its last slash, which is dropped here; the size test spares the root
  // "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

std::string env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : fallback.string();
}

// Base folders by the numbers the page's path helper uses.
std::optional<fs::path> base_directory(int id) {
  const char* home_env = std::getenv("HOME");
  // Without a home folder no number resolves, not even those that would not use it.
  if (!home_env || !*home_env) return std::nullopt;
  const fs::path home = home_env;
  const fs::path data = env_or("XDG_DATA_HOME", home / ".local/share");
  const fs::path config = env_or("XDG_CONFIG_HOME", home / ".config");
  const fs::path cache = env_or("XDG_CACHE_HOME", home / ".cache");
  const std::string app(kIdentifier);
  switch (id) {
    case 2: return cache;
    case 3: return config;
    case 4: return data;
    case 5: return data;
    case 6: return home / "Documents";
    case 7: return home / "Downloads";
    // This call can throw; the exception becomes an error answer in handle_call.
    case 12: return fs::temp_directory_path();
    case 13: return config / app;
    case 14: return data / app;
    case 15: return data / app;
    case 16: return cache / app;
    case 18: return home / "Desktop";
    case 21: return home;
    default: return std::nullopt;
  }
}

}  // namespace

void add_core_plugins(PluginTable& table) {
  table["app|version"] = [](const Json&, Reply reply) { reply(Json(std::string(kVersion))); };
  table["path|join"] = [](const Json& a, Reply reply) {
    auto parts = lib::args::value(a, "plugin:path|join", "paths");
    if (!parts) return reply(std::unexpected(parts.error()));
    if (!parts->is_array()) {
      return reply(std::unexpected(lib::args::arg_error("plugin:path|join", "paths",
                                                        lib::args::invalid_type(*parts, "a sequence"))));
    }
    reply(Json(join_paths(*parts)));
  };
  table["path|resolve_directory"] = [](const Json& a, Reply reply) {
    constexpr std::string_view cmd = "plugin:path|resolve_directory";
    auto dir = lib::args::value(a, cmd, "directory");
    if (!dir) return reply(std::unexpected(dir.error()));
    if (!dir->is_number_integer()) {
      return reply(std::unexpected(lib::args::arg_error(cmd, "directory", lib::args::invalid_type(*dir, "u16"))));
    }
    auto sub = lib::args::optional_string(a, cmd, "path");
    if (!sub) return reply(std::unexpected(sub.error()));
    auto base = base_directory(dir->get<int>());
    if (!base) return reply(std::unexpected(std::string("unknown path")));
    fs::path out = *base;
    // An absent or empty path leaves the base folder alone.
    if (*sub && !(*sub)->empty()) out /= **sub;
    reply(Json(out.lexically_normal().string()));
  };
}

void handle_call(const PluginTable& table, const std::string& name, const Json& args, Reply reply) {
  if (auto call = parse_plugin_call(name)) {
    // The grant is tested before the table, so a refused name gets the same answer whether or not
    // a handler exists for it.
    if (!granted(call->group, call->command)) return reply(std::unexpected(acl_refusal(name)));
    auto it = table.find(call->group + "|" + call->command);
    if (it == table.end()) return reply(std::unexpected("Command " + name + " not found"));
    // The handler and the catch below share this reply, and a handler that answers and then throws
    // must not answer twice.
    Reply once = lib::answer_once(std::move(reply));
    try {
      // The catch covers the handler until it returns; work it has posted to another thread must
      // report its own failures.
      it->second(args, once);
    } catch (const std::exception& e) {
      once(std::unexpected(std::string(e.what())));
    }
    return;
  }
  lib::dispatch(name, args, std::move(reply));
}

}  // namespace marlevon::shell
