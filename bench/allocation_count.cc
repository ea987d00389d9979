#include "bench/allocation_count.h"

#include <errno.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Under AddressSanitizer, which owns malloc and free, malloc is not
// replaced (a block of ours would reach its free).
#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_COUNT_MALLOC 0
#endif
#endif
#ifndef QUORIX_COUNT_MALLOC
#define QUORIX_COUNT_MALLOC 1
#endif

#if QUORIX_COUNT_MALLOC
// The C library's own allocator, under the names it exports for programs
// that replace malloc.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}
#endif

namespace {

std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_mallocs{0};

[[maybe_unused]] void CountMalloc() { g_mallocs.fetch_add(1, std::memory_order_relaxed); }

// Out of line, so that the compiler does not pair this free with the
// operator new of a caller and warn about a mismatch.
[[gnu::noinline]] void Release(void* block) { std::free(block); }

}  // namespace

namespace bench {

int64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
int64_t MallocCount() {
  return QUORIX_COUNT_MALLOC ? g_mallocs.load(std::memory_order_relaxed) : -1;
}

}  // namespace bench

#if QUORIX_COUNT_MALLOC
extern "C" {

void* malloc(size_t size) {
  CountMalloc();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  CountMalloc();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  void* moved = __libc_realloc(block, size);
  if (moved != block) CountMalloc();
  return moved;
}

void* memalign(size_t alignment, size_t size) {
  CountMalloc();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

}  // extern "C"
#endif  // QUORIX_COUNT_MALLOC

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
