// marlevon-headless: one JSON command a line on standard input, one JSON answer a line on
// standard output, through the same command table as the window. A tool for tests.
#include <iostream>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "lib/commands.hpp"

using marlevon::core::Json;

int main() {
  std::ios::sync_with_stdio(false);
  std::mutex out_mutex;
  auto answer = [&](const Json& j) {
    std::lock_guard lock(out_mutex);
    std::cout << marlevon::core::dump_compact(j) << '\n' << std::flush;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json call;
    try {
      call = Json::parse(line);
    } catch (const std::exception& e) {
      answer(Json{{"error", std::string("invalid command line: ") + e.what()}});
      continue;
    }
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
      answer(Json{{"error", "invalid command line: expected {\"command\":…,\"args\":{…}}"}});
      continue;
    }
    Json args = call.value("args", Json::object());
    marlevon::lib::dispatch(call["command"].get<std::string>(), args, [&](marlevon::lib::Answer a) {
      if (a) answer(Json{{"ok", *a}});
      else answer(Json{{"error", a.error()}});
    });
  }
  return 0;
}
