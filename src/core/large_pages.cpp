// Large blocks on transparent huge pages. glibc maps every block above its mmap threshold (at
// most 32 MiB, 64 MiB in a thread's arena) from fresh pages, and each fresh 4 KiB page costs a
// fault when first touched: a 200 MB approve touches gigabytes that way, and on a virtual machine
// the faults were most of its time. Asking for huge pages makes that one fault per 2 MiB; the
// memory is still handed back on free as before.
//
// Not under the sanitizers, whose own operator new must stay in place.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MARLEVON_NO_LARGE_PAGES
#endif
#endif
#else
#define MARLEVON_NO_LARGE_PAGES
#endif

#ifndef MARLEVON_NO_LARGE_PAGES
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this a block is likely to come from memory the allocator already holds.
constexpr std::size_t kAdvised = 4 * kHugePage;

void advise(void* p, std::size_t n) {
  auto at = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void* allocate(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p && n >= kAdvised) advise(p, n);
  return p;
}

void* allocate_or_throw(std::size_t n) {
  for (;;) {
    if (void* p = allocate(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
