// marlevon: the desktop application.
#include "core/heap.hpp"
#include "lib/run.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  marlevon::core::start_with_huge_page_heap(argv);
  return marlevon::lib::run(marlevon::shell::desktop_shell(marlevon::shell::parse_options(argc, argv)));
}
