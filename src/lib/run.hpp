#pragma once
// Start-up of the desktop application. The library cannot know the window (it sits above it),
// so the executable hands in the shell's parts and `run` calls them in start-up order.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace marlevon::lib {

struct Shell {
  // Registers the plug-ins (opener, clipboard, dialogs, process restart), in that order.
  std::function<void()> register_plugins;
  // Builds the application context (configuration + asset table); runs on the context thread.
  std::function<core::Result<void>()> make_context;
  // Opens the window and runs the event loop until it ends; calls `startup_hook` on the main
  // thread once the loop is ready and before the first command is handled. Gives the exit status.
  std::function<core::Result<int>(const std::function<void()>& startup_hook)> run_app;
};

// Runs the application: plug-ins, the start-up hook, the context thread, then the window.
// Exit status 101 when the context or the application fails.
int run(const Shell& shell);

// Clears every recorded running port (a failure is ignored) and fails the tasks of every project
// that were left in progress and that no program runs ("Interrupted").
void startup_hook();

// Runs `job` on a new thread named `name` with an 8 MiB stack and waits for it. Fails only when
// the thread cannot be created, with the system's text.
core::Result<void> run_on_context_thread(const std::string& name, std::function<void()> job);

}  // namespace marlevon::lib
