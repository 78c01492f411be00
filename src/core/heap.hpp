#pragma once
// The process's heap on transparent huge pages, through glibc's own switch for it
// (`glibc.malloc.hugetlb=1`), which glibc reads only when a program starts.
//
// Every fresh 4 KiB page costs a fault and its accounting when first touched; a large approve or
// a long run's save touches hundreds of megabytes of fresh memory, and on a virtual machine those
// faults were most of their time (a 200 MB approve and revert: 3.1 s, against 1.3 s on huge
// pages).

namespace marlevon::core {

// Call first thing in main: starts the program again in place (same process, arguments and
// descriptors) with the switch set, unless it is set already or cannot be (a sanitizer or a
// preloaded allocator such as valgrind's owns the heap then). In the started program it puts
// the environment back as it was, so the programs this one starts do not inherit the switch.
// Returns where the program goes on as it is.
void start_with_huge_page_heap(char** argv);

}  // namespace marlevon::core
