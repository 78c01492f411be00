/*
 * Looks a command up and runs its handler either in place or as a posted task. Both ways share one
 * guarded reply, so a handler that answers and then throws still gives one answer.
 */
#include "lib/dispatch.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "core/runtime.hpp"

namespace marlevon::lib {

Reply answer_once(Reply reply) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, reply = std::move(reply)](Answer a) {
    // `exchange` gives the old value, so of two racing calls just one sees false. Copies of the
    // reply share the flag.
    if (!answered->exchange(true)) reply(std::move(a));
  };
}

namespace {

void run_guarded(const Handler& handler, const Json& args, const Reply& once) {
  try {
    handler(args, once);
  } catch (const std::exception& e) {
    once(std::unexpected(std::string("task failed: ") + e.what()));
  } catch (...) {
    once(std::unexpected(std::string("task failed: unknown error")));
  }
}

}  // namespace

void dispatch_in(const CommandTable& table, const std::string& name, const Json& args, Reply reply) {
  auto it = table.find(name);
  if (it == table.end()) {
    reply(std::unexpected("Command " + name + " not found"));
    return;
  }
  Reply once = answer_once(std::move(reply));
  const Command& command = it->second;
  if (command.placement == Placement::MainThread) {
    run_guarded(command.handler, args, once);
    return;
  }
  // The task may run after the caller's arguments are gone, so it takes copies.
  core::post([handler = command.handler, args, once] { run_guarded(handler, args, once); });
}

}  // namespace marlevon::lib
