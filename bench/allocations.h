#pragma once
// Heap allocations made through C++ new, for benchmarks that report what an
// operation costs in allocations. Linking bench_allocations replaces the
// global operator new and delete of the whole program (memory that C
// libraries take with malloc is not counted).
#include <cstdint>

namespace bench {

// Since the process started, on every thread.
uint64_t Allocations();
// Since the calling thread started: a thread's own work, whatever the
// program's other threads do meanwhile.
uint64_t ThreadAllocations();
// Counts the calling thread's allocations from now on in
// CountedThreadAllocations(): the threads of the code measured, not those of
// the bench's own peers.
void CountThisThread();
uint64_t CountedThreadAllocations();

}  // namespace bench
