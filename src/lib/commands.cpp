/*
 * Owns the process's one command table and sends each call through it. The table is filled by the
 * register functions on first use and is const from then on, so later calls share it without
 * building it again.
 */
#include "lib/commands.hpp"

#include <boost/asio/post.hpp>
#include <exception>

#include "core/runtime.hpp"

#include "lib/desktop_commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/server_commands.hpp"
#include "lib/setup_commands.hpp"

namespace marlevon::lib {

void on_blocking_pool(Reply reply, std::function<Answer()> work) {
  boost::asio::post(core::blocking_pool(), [reply = std::move(reply), work = std::move(work)]() mutable {
    Answer answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string("task failed: ") + e.what());
    } catch (...) {
      answer = std::unexpected(std::string("task failed: unknown error"));
    }
    // Called outside the try block, on the pool's thread: a throw from `reply` itself is not
    // turned into a second answer.
    reply(std::move(answer));
  });
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_project_commands(t);
    register_desktop_commands(t);
    register_server_commands(t);
    register_setup_commands(t);
    return t;
  }();
  return table;
}

void dispatch(const std::string& name, const Json& args, Reply reply) {
  dispatch_in(command_table(), name, args, std::move(reply));
}

}  // namespace marlevon::lib
