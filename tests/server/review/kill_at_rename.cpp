// Preloaded into a real program (LD_PRELOAD) to end it with SIGKILL at the rename of one of its
// temporary files beside a project file (".marlevon-<digits>.tmp"): just before the rename when
// KILL_AT_RENAME is "before", just after it when "after". Nothing else is changed.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

bool is_project_temp(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const std::size_t n = std::strlen(name);
  return n > 14 && std::strncmp(name, ".marlevon-", 10) == 0 && std::strcmp(name + n - 4, ".tmp") == 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char* when = std::getenv("KILL_AT_RENAME");
  const bool kill = when && is_project_temp(from);
  if (kill && std::strcmp(when, "before") == 0) ::raise(SIGKILL);
  const int r = real(from, to);
  if (kill && std::strcmp(when, "after") == 0) ::raise(SIGKILL);
  return r;
}
