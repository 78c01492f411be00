#include "core/heap.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace marlevon::core {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kSwitch = "glibc.malloc.hugetlb=1";
// Set for the started program: what GLIBC_TUNABLES was before, after a '=' ("-" when unset).
constexpr const char* kBefore = "MARLEVON_TUNABLES_BEFORE";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnHeap = false;
#else
constexpr bool kOwnHeap = true;
#endif
#else
constexpr bool kOwnHeap = true;
#endif

void put_back(const char* before) {
  if (before[0] == '=') ::setenv(kTunables, before + 1, 1);
  else ::unsetenv(kTunables);
}

}  // namespace

void start_with_huge_page_heap(char** argv) {
  if (const char* before = std::getenv(kBefore)) {
    std::string saved = before;
    ::unsetenv(kBefore);
    put_back(saved.c_str());
    return;
  }
  if (!kOwnHeap || std::getenv("LD_PRELOAD") || !argv || !argv[0]) return;
  const char* tunables = std::getenv(kTunables);
  if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;  // chosen by whoever started us
  std::string before = tunables ? std::string("=") + tunables : std::string("-");
  std::string with = tunables && *tunables ? std::string(tunables) + ":" + kSwitch : std::string(kSwitch);
  ::setenv(kBefore, before.c_str(), 1);
  ::setenv(kTunables, with.c_str(), 1);
  // By its own path, so the process keeps its name; the link itself when that is gone.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    ::execv(self, argv);
  }
  ::execv("/proc/self/exe", argv);
  // Could not start again: go on as we are.
  ::unsetenv(kBefore);
  put_back(before.c_str());
}

}  // namespace marlevon::core
