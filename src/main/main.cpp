// marlevon: the desktop application.
#include "lib/run.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  // The value run returns becomes the exit status of the process.
  return marlevon::lib::run(marlevon::shell::desktop_shell(marlevon::shell::parse_options(argc, argv)));
}
