// The allocator's hooks: code that must hear of every allocation and free
// (the heap leak checker) or of every mmap, munmap, mremap and sbrk of the
// process (the memory region map) registers here.
//
//   void OnMmap(const void* result, const void* start, size_t size, int protection,
//               int flags, int fd, off_t offset) { ... }
//   RAW_CHECK(quorix::MallocHook::AddMmapHook(&OnMmap), "");
//   ...
//   RAW_CHECK(quorix::MallocHook::RemoveMmapHook(&OnMmap), "");
//
// The hooks come from the allocator's minimal library (libtcmalloc_minimal),
// which interposes mmap, mmap64, munmap, mremap and sbrk and calls its hook
// lists around each call. This adapter keeps the hook signatures the
// region map is written against over that library's C hook interface. The
// library is looked up at run time: in a program that does not run on it
// (the sanitizer builds, whose allocator replaces it) every Add* returns
// false and no hook is ever called.
//
// What the hooks see, and what they do not:
//   - Only calls that go through the dynamic symbol look-up reach the
//     interposed functions: the C library's own mappings (the stacks it
//     makes for its threads, say) and the allocator's mappings for its own
//     heap are made with direct system calls and are never reported.
//   - The munmap hook runs before the unmap and is not told its result: the
//     adapter passes 0 (done) for every reported unmap.
//   - sbrk(0) is not reported.
//
// Hook context: a hook runs on whichever thread maps memory, inside the
// allocator's mapping function. It must not allocate through the process
// allocator nor wait for a lock that a thread may hold while it allocates.
//
// Thread-safety: Add*/Remove* may be called from any thread, but not from
// inside a hook. GetCallerStackTrace may be called from any thread and from
// a hook; it allocates nothing and takes no lock of its own (the unwinder
// reads the loaded objects' tables as the C++ runtime does for exceptions).
#ifndef BASE_MALLOC_HOOK_H_
#define BASE_MALLOC_HOOK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quorix {

class MallocHook {
 public:
  MallocHook() = delete;

  // After each allocation (malloc, calloc, realloc, memalign, operator new
  // and their kin) of `size` bytes at `ptr`.
  using NewHook = void (*)(const void* ptr, size_t size);
  // Before each free (free, realloc, operator delete and their kin) of the
  // block at `ptr`.
  using DeleteHook = void (*)(const void* ptr);

  // After each mmap or mmap64 (also a failed one: `result` is MAP_FAILED).
  using MmapHook = void (*)(const void* result, const void* start, size_t size, int protection,
                            int flags, int fd, off_t offset);
  // After each mremap (also a failed one).
  using MremapHook = void (*)(const void* result, const void* old_addr, size_t old_size,
                              size_t new_size, int flags, const void* new_addr);
  // For each munmap; `result` is always 0 (see above).
  using MunmapHook = void (*)(const void* ptr, size_t size, int result);
  // After each sbrk with a non-zero increment (also a failed one: `result`
  // is (void*)-1).
  using SbrkHook = void (*)(const void* result, ptrdiff_t increment);

  // Each Add* returns false when the allocator's hooks are not in the
  // process, when `hook` is already registered, or when all
  // kMaxHooksPerKind slots of its kind are taken. Each Remove* returns
  // false when `hook` was not registered. Hooks of one kind run in the
  // order they were added.
  static constexpr int kMaxHooksPerKind = 4;
  static bool AddNewHook(NewHook hook);
  static bool RemoveNewHook(NewHook hook);
  static bool AddDeleteHook(DeleteHook hook);
  static bool RemoveDeleteHook(DeleteHook hook);
  static bool AddMmapHook(MmapHook hook);
  static bool RemoveMmapHook(MmapHook hook);
  static bool AddMremapHook(MremapHook hook);
  static bool RemoveMremapHook(MremapHook hook);
  static bool AddMunmapHook(MunmapHook hook);
  static bool RemoveMunmapHook(MunmapHook hook);
  static bool AddSbrkHook(SbrkHook hook);
  static bool RemoveSbrkHook(SbrkHook hook);

  // Whether the process runs on the allocator whose hooks these are.
  static bool HooksAvailable();

  // The code a frame of a stack trace lies in.
  enum class Section : uint8_t {
    kOther,
    // The allocator library's code, its mapping functions aside.
    kAllocator,
    // The allocator's interposed mapping functions (mmap, mmap64, munmap,
    // mremap, sbrk), and this adapter's own hook code.
    kHook,
  };

  // Writes up to `max_depth` return addresses of the calling thread,
  // innermost first, after skipping `skip_count` frames, and returns how
  // many were written. When `sections` is not null, sections[i] tells
  // which code result[i] lies in.
  //
  // Inside a hook that this adapter runs, the trace starts at the
  // allocator's mapping function that made the system call (a kHook
  // frame), or, in a new or delete hook, at the caller of the allocator:
  // the frames of the hook itself, this adapter's and the allocator's code
  // that called it are left out. Elsewhere it starts at
  // the caller of this function. `skip_count` counts from that start.
  static int GetCallerStackTrace(void** result, Section* sections, int max_depth,
                                 int skip_count);

  // Test seam: code in [begin, end) counts as the allocator's
  // (Section::kAllocator) from now on, besides the allocator library
  // itself, which never reports its own mappings. Null and null clears.
  static void SetExtraAllocatorCodeForTesting(const void* begin, const void* end);
};

}  // namespace quorix

#endif  // BASE_MALLOC_HOOK_H_
