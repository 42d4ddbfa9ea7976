#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace pbx::bench {
namespace {

// Plain atomics with static storage: constant-initialised, so they work
// before any constructor has run and after every destructor.
std::atomic<long long> g_news{0};
std::atomic<long long> g_mallocs{0};

}  // namespace

AllocCounts CurrentAllocCounts() {
  return {g_news.load(std::memory_order_relaxed), g_mallocs.load(std::memory_order_relaxed)};
}

#if defined(PBX_BENCH_NO_ALLOC_HOOKS)

bool AllocCountingEnabled() { return false; }

}  // namespace pbx::bench

#else

bool AllocCountingEnabled() { return true; }

}  // namespace pbx::bench

// glibc's own entry points. Forwarding to them keeps a single allocator, so
// memory from the functions not replaced here (memalign, aligned_alloc, ...)
// may still be freed through the free below.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
  pbx::bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  pbx::bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  pbx::bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }
}

namespace {

void* CountedNew(std::size_t size) {
  pbx::bench::g_news.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = __libc_malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* CountedNewNoThrow(std::size_t size) noexcept {
  try {
    return CountedNew(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedNewNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedNewNoThrow(size);
}
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { __libc_free(block); }

#endif
