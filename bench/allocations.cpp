#include "bench/allocations.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_total{0};
std::atomic<uint64_t> g_counted{0};
thread_local uint64_t t_own = 0;
thread_local bool t_counted = false;

void Count() {
  g_total.fetch_add(1, std::memory_order_relaxed);
  if (t_counted) g_counted.fetch_add(1, std::memory_order_relaxed);
  ++t_own;
}

}  // namespace

namespace bench {

uint64_t Allocations() { return g_total.load(std::memory_order_relaxed); }
uint64_t ThreadAllocations() { return t_own; }
void CountThisThread() { t_counted = true; }
uint64_t CountedThreadAllocations() { return g_counted.load(std::memory_order_relaxed); }

}  // namespace bench

// The arrays' forms call these. In a file of their own, so the compiler never
// sees a new and its delete inlined together and warns that memory from
// malloc goes to free.
void* operator new(std::size_t n) {
  Count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  Count();
  size_t align = std::max(size_t(a), sizeof(void*));
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
