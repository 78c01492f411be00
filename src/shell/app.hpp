#pragma once
// The desktop shell handed to start-up: GTK window, web view, asset scheme, bridge, plug-ins.
#include <string>
#include <vector>

#include "lib/run.hpp"

namespace marlevon::shell {

struct Options {
  bool automation = false;  // let WebKitWebDriver drive the window (--automation)
  std::string start_page = "marlevon://localhost/";
  std::vector<std::string> argv;  // for process restart
};

// Reads the shell's own command-line flags.
Options parse_options(int argc, char** argv);

lib::Shell desktop_shell(Options options);

}  // namespace marlevon::shell
