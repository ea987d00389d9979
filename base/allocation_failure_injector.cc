#include "base/allocation_failure_injector.h"

#include <errno.h>
#include <stdint.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"

// The allocator underneath: the C library's own, under the names it exports
// for programs that replace malloc; under AddressSanitizer, which owns the
// heap, its interceptors (the checks on every block stay).
#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_INJECTOR_OVER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_INJECTOR_OVER_ASAN 1
#endif
#endif

#ifdef QUORIX_INJECTOR_OVER_ASAN
#define QUORIX_REAL(name) __interceptor_##name
#else
#define QUORIX_REAL(name) __libc_##name
#endif

extern "C" {
void* QUORIX_REAL(malloc)(size_t size);
void* QUORIX_REAL(calloc)(size_t count, size_t size);
void* QUORIX_REAL(realloc)(void* block, size_t size);
void* QUORIX_REAL(memalign)(size_t alignment, size_t size);
void* QUORIX_REAL(valloc)(size_t size);
void* QUORIX_REAL(pvalloc)(size_t size);
}

namespace allocation_failure {
namespace {

// The state of one thread. Trivial, so that the thread-local needs no
// constructor call, and initial-exec, so that reaching it never allocates
// (a thread-local of a dynamic model may call malloc on first use).
struct ThreadState {
  bool armed;
  // Inside the injector's own work (recording a stack): nothing is counted.
  bool busy;
  bool failed;
  int64_t target;  // the allocation to fail, 1-based; 0: none
  int64_t count;
  FailureRecord* record;
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadState t_state;

// Counts one allocation of the calling thread; true when it is the one to
// fail (then recorded).
[[gnu::noinline]] bool CountedAllocationFails(const char* entry_point, size_t size) {
  ThreadState& s = t_state;
  if (!s.armed || s.busy) return false;
  ++s.count;
  if (s.count != s.target) return false;
  s.busy = true;
  s.failed = true;
  FailureRecord* const record = s.record;
  record->entry_point = entry_point;
  record->size = size;
  // Skips this function: the entry point is the innermost frame.
  record->depth = absl::GetStackTrace(record->frames, FailureRecord::kMaxFrames, 1);
  s.busy = false;
  return true;
}

// One test for the common case, a thread that is not armed.
inline bool Fails(const char* entry_point, size_t size) {
  return __builtin_expect(t_state.armed, 0) && CountedAllocationFails(entry_point, size);
}

void* NewBlock(size_t size, const char* entry_point) {
  if (size == 0) size = 1;
  for (;;) {
    if (!Fails(entry_point, size)) {
      if (void* block = QUORIX_REAL(malloc)(size)) return block;
    }
    // As the standard operator new: the new-handler, when there is one, may
    // free memory and have the allocation tried again (a new allocation).
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AlignedNewBlock(size_t size, std::align_val_t alignment, const char* entry_point) {
  if (size == 0) size = 1;
  const size_t align = static_cast<size_t>(alignment);
  for (;;) {
    if (!Fails(entry_point, size)) {
      if (void* block = QUORIX_REAL(memalign)(align, size)) return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* NothrowNewBlock(size_t size, const char* entry_point) noexcept {
  try {
    return NewBlock(size, entry_point);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* NothrowAlignedNewBlock(size_t size, std::align_val_t alignment,
                             const char* entry_point) noexcept {
  try {
    return AlignedNewBlock(size, alignment, entry_point);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Out of line, so that the compiler does not pair this free with the
// operator new of a caller and warn about a mismatch.
[[gnu::noinline]] void Release(void* block) noexcept { std::free(block); }

}  // namespace

void Arm(int64_t n, FailureRecord* record) {
  ThreadState& s = t_state;
  s.armed = false;
  s.busy = false;
  s.failed = false;
  s.count = 0;
  s.target = n > 0 ? n : 0;
  s.record = record;
  s.armed = true;
}

Counts Disarm() {
  ThreadState& s = t_state;
  Counts counts;
  if (!s.armed) return counts;
  s.armed = false;
  counts.allocations = s.count;
  counts.failed = s.failed;
  s.record = nullptr;
  return counts;
}

bool IsArmed() { return t_state.armed; }

std::string SymbolizedStack(const FailureRecord& record) {
  std::string text;
  for (int i = 0; i < record.depth && i < FailureRecord::kMaxFrames; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "    @ %p ", record.frames[i]);
    text += line;
    char name[1024];
    // A return address lies just behind its call: the call's own line is
    // named by the byte before it (the innermost frame is the entry point's
    // caller, also a return address).
    const void* const pc = static_cast<const char*>(record.frames[i]) - 1;
    text += absl::Symbolize(pc, name, sizeof(name)) ? name : "(unknown)";
    text += '\n';
  }
  return text;
}

}  // namespace allocation_failure

using allocation_failure::Fails;

// The C allocation functions.
extern "C" {

void* malloc(size_t size) {
  if (Fails("malloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(malloc)(size);
}

void* calloc(size_t count, size_t size) {
  if (Fails("calloc", count * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(calloc)(count, size);
}

void* realloc(void* block, size_t size) {
  // realloc(block, 0) frees; any other call may need a block.
  if ((size != 0 || block == nullptr) && Fails("realloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(realloc)(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

void* memalign(size_t alignment, size_t size) {
  if (Fails("memalign", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(memalign)(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (Fails("aligned_alloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(memalign)(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (Fails("posix_memalign", size)) return ENOMEM;
  void* const p = QUORIX_REAL(memalign)(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

void* valloc(size_t size) {
  if (Fails("valloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(valloc)(size);
}

void* pvalloc(size_t size) {
  if (Fails("pvalloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(pvalloc)(size);
}

}  // extern "C"

// The global operator new and delete, every form.
using allocation_failure::AlignedNewBlock;
using allocation_failure::NewBlock;
using allocation_failure::NothrowAlignedNewBlock;
using allocation_failure::NothrowNewBlock;
using allocation_failure::Release;

void* operator new(size_t size) { return NewBlock(size, "operator new"); }
void* operator new[](size_t size) { return NewBlock(size, "operator new[]"); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return NothrowNewBlock(size, "operator new(nothrow)");
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return NothrowNewBlock(size, "operator new[](nothrow)");
}
void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedNewBlock(size, alignment, "operator new(aligned)");
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedNewBlock(size, alignment, "operator new[](aligned)");
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NothrowAlignedNewBlock(size, alignment, "operator new(aligned, nothrow)");
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NothrowAlignedNewBlock(size, alignment, "operator new[](aligned, nothrow)");
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
