// MemoryRegionMap: the memory regions the process has mapped with mmap,
// mremap and sbrk and not unmapped since, each with the call stack that
// mapped it. The heap leak checker reads it to find thread stacks and other
// mapped memory that may hold pointers.
//
//   MemoryRegionMap::Init(1);        // one caller frame per region
//   ...
//   {
//     MemoryRegionMap::LockHolder holder;
//     for (auto r = MemoryRegionMap::RegionsBegin(); r != MemoryRegionMap::RegionsEnd(); ++r)
//       Scan(r->start_addr, r->end_addr);
//   }
//   MemoryRegionMap::Shutdown();
//
// It learns of mappings only through the allocator's memory hooks
// (base/malloc_hook.h), so it sees what goes through the allocator's
// interposed mapping functions and nothing else (see there). It is one
// process-wide set of static state, made for hook context: it never
// allocates through the process allocator (the set's nodes come from a
// private low-level arena, waiting hook events from a fixed array), and
// while its own bookkeeping runs, hook events raised by that bookkeeping
// (the arena mapping pages) are only saved, to be applied later.
//
// Hook events wait in a fixed array of 20 and are applied to the set in
// batches: when the tenth waits, or when a reader needs the set
// (RegionsBegin, MarkStackRegion). More than 20 waiting events, or any
// broken invariant, end the process with a raw "Check ... failed" line.
//
// Thread-safety: the hooks run on any thread and take the map's lock. The
// lock is recursive for its owner, up to 5 levels, so that a hook raised
// while the owner is inside the map does not deadlock. Readers hold it
// (Lock/Unlock or LockHolder) around RegionsBegin..RegionsEnd and
// FirstRegionEndingAfter, which check that they do. Init and Shutdown may be
// called from any thread.
#ifndef BASE_MEMORY_REGION_MAP_H_
#define BASE_MEMORY_REGION_MAP_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>

#include <pthread.h>

#include "absl/base/internal/low_level_alloc.h"
#include "absl/base/internal/spinlock.h"

namespace quorix {

class MemoryRegionMap {
 public:
  MemoryRegionMap() = delete;

  // The deepest call stack a region keeps.
  static constexpr int kMaxStackDepth = 32;

  // One mapped range [start_addr, end_addr). Copied by value.
  struct Region {
    uintptr_t start_addr;
    uintptr_t end_addr;  // the set's key
    int32_t stack_depth;  // valid entries of `stack`
    const void* stack[kMaxStackDepth];  // innermost first
    bool is_stack;  // the heap checker found a thread stack here
    int32_t prot;   // mmap's protection; 0 for mremap and sbrk
    int32_t flags;  // mmap's flags; 0 for mremap and sbrk
    int32_t op;     // while waiting to be applied: 0 add, 1 remove

    bool Contains(uintptr_t address) const {
      return start_addr <= address && address < end_addr;
    }
  };

 private:
  struct RegionCmp {
    using is_transparent = void;
    bool operator()(const Region& a, const Region& b) const { return a.end_addr < b.end_addr; }
    bool operator()(const Region& a, uintptr_t b) const { return a.end_addr < b; }
    bool operator()(uintptr_t a, const Region& b) const { return a < b.end_addr; }
  };

  // Node storage of the set: the private arena.
  template <typename T>
  struct ArenaAllocator {
    using value_type = T;
    ArenaAllocator() = default;
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>&) {}  // NOLINT: rebinding
    T* allocate(size_t n) {
      return static_cast<T*>(
          absl::base_internal::LowLevelAlloc::AllocWithArena(n * sizeof(T), arena_));
    }
    void deallocate(T* p, size_t) { absl::base_internal::LowLevelAlloc::Free(p); }
    template <typename U>
    bool operator==(const ArenaAllocator<U>&) const { return true; }
  };

 public:
  // Ordered by end_addr; no two regions overlap.
  using RegionSet = std::set<Region, RegionCmp, ArenaAllocator<Region>>;
  using RegionIterator = RegionSet::const_iterator;

  // Adds a client that wants call stacks of up to `max_stack_depth` frames
  // (0 to kMaxStackDepth; the largest any client asked for holds). The
  // first client registers the four hooks (with `use_hooks`) and creates
  // the arena and the (empty) set.
  static void Init(int max_stack_depth, bool use_hooks);
  static void Init(int max_stack_depth) { Init(max_stack_depth, true); }

  // Removes a client. The last one removes the hooks (with `use_hooks`),
  // frees the set and deletes the arena: false, with a WARNING line, when
  // the arena cannot be deleted because it is still in use. Fatal without
  // a client.
  static bool Shutdown(bool use_hooks);
  static bool Shutdown() { return Shutdown(true); }

  // The recursive lock (see above).
  static void Lock();
  static void Unlock();
  // Whether the calling thread holds the lock.
  static bool LockIsHeld();

  class LockHolder {
   public:
    LockHolder() { Lock(); }
    ~LockHolder() { Unlock(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
  };

  // Applies the waiting events, then finds the region that contains
  // `address`: marks it as a thread stack, copies it to `*result` and
  // returns true; false when no region contains it. Takes the lock.
  static bool MarkStackRegion(uintptr_t address, Region* result);

  // Iteration in ascending end_addr order. REQUIRES: the caller holds the
  // lock. RegionsBegin applies the waiting events first.
  static RegionIterator RegionsBegin();
  static RegionIterator RegionsEnd();
  // The first region whose end_addr is above `address`, or RegionsEnd().
  // REQUIRES: the caller holds the lock. Waiting events are not applied.
  static RegionIterator FirstRegionEndingAfter(uintptr_t address);

  // The hooks, as the allocator calls them after each mapping call.
  static void MmapHook(const void* result, const void* start, size_t size, int protection,
                       int flags, int fd, off_t offset);
  static void MremapHook(const void* result, const void* old_addr, size_t old_size,
                         size_t new_size, int flags, const void* new_addr);
  static void MunmapHook(const void* ptr, size_t size, int result);
  static void SbrkHook(const void* result, ptrdiff_t increment);

  // The frame that stands for the allocator in the call stack of a region
  // the allocator mapped for itself: that stack holds this frame alone.
  static const void* AllocatorMarkerFrame();

 private:
  static void RecordRegionAddition(uintptr_t start, size_t size, int prot, int flags);
  static void RecordRegionRemoval(uintptr_t start, size_t size);
  static Region* SaveEventLocked(uintptr_t start, size_t size, int prot, int flags, int op);
  static void CaptureCallStack(Region* region);
  static void ApplySavedRegionsLocked();
  static void InsertRegionLocked(const Region& region);
  static void RemoveRangeLocked(uintptr_t start, uintptr_t end);
  // The checks of every reader: the caller holds the lock, the set exists.
  static void CheckReaderLocked();

  // Process-wide state; everything but the two locks is guarded by lock_,
  // recursion_count_ and lock_owner_tid_ by state_lock_.
  static int client_count_;     // Init calls not yet matched by Shutdown
  static int max_stack_depth_;  // the largest depth any client asked for
  static RegionSet* regions_;   // made by the first Init, freed by the last Shutdown
  static absl::base_internal::LowLevelAlloc::Arena* arena_;
  static absl::base_internal::SpinLock lock_;
  static absl::base_internal::SpinLock state_lock_;
  static int recursion_count_;
  static pthread_t lock_owner_tid_;
  // Hook events not yet applied to the set.
  static Region saved_regions[20];
  static int saved_regions_count;
  // Saved events are being applied: new events are only saved.
  static bool inserting_;
};

}  // namespace quorix

#endif  // BASE_MEMORY_REGION_MAP_H_
