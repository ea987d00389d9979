#include "base/memory_region_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "absl/base/const_init.h"
#include "absl/base/macros.h"
#include "base/logging.h"
#include "base/malloc_hook.h"

namespace quorix {

using absl::base_internal::LowLevelAlloc;
using absl::base_internal::SpinLock;
using absl::base_internal::SpinLockHolder;

int MemoryRegionMap::client_count_ = 0;
int MemoryRegionMap::max_stack_depth_ = 0;
MemoryRegionMap::RegionSet* MemoryRegionMap::regions_ = nullptr;
LowLevelAlloc::Arena* MemoryRegionMap::arena_ = nullptr;
SpinLock MemoryRegionMap::lock_(absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
SpinLock MemoryRegionMap::state_lock_(absl::kConstInit,
                                      absl::base_internal::SCHEDULE_KERNEL_ONLY);
int MemoryRegionMap::recursion_count_ = 0;
pthread_t MemoryRegionMap::lock_owner_tid_;
MemoryRegionMap::Region MemoryRegionMap::saved_regions[20];
int MemoryRegionMap::saved_regions_count = 0;
bool MemoryRegionMap::inserting_ = false;

namespace {

// Static storage of the set, constructed on the first insertion.
alignas(MemoryRegionMap::RegionSet) char regions_rep[sizeof(MemoryRegionMap::RegionSet)];

// A batch of waiting events is applied once this many wait.
constexpr int kApplyBatch = 10;

bool current_thread_is(pthread_t thread) { return pthread_equal(pthread_self(), thread) != 0; }

uintptr_t RoundUpToPage(uintptr_t size) {
  static const uintptr_t page_size = static_cast<uintptr_t>(getpagesize());
  return (size + page_size - 1) & ~(page_size - 1);
}

// Stands for the allocator in the call stacks of its own mappings; its
// address plus one is the frame recorded (as a return address would be).
// Never called. Its body, an assembler comment of its own, keeps it from
// being merged with another function.
__attribute__((noinline)) void AllocatorMarker() { asm volatile("# allocator marker"); }

}  // namespace

const void* MemoryRegionMap::AllocatorMarkerFrame() {
  return reinterpret_cast<const char*>(&AllocatorMarker) + 1;
}

void MemoryRegionMap::Init(int max_stack_depth, bool use_hooks) {
  RAW_CHECK(max_stack_depth >= 0, "");
  RAW_CHECK(max_stack_depth <= kMaxStackDepth, "need to increase kMaxStackDepth?");
  LockHolder holder;
  client_count_ += 1;
  max_stack_depth_ = std::max(max_stack_depth_, max_stack_depth);
  if (client_count_ > 1) return;
  if (use_hooks) {
    RAW_CHECK(MallocHook::AddMmapHook(&MmapHook), "");
    RAW_CHECK(MallocHook::AddMremapHook(&MremapHook), "");
    RAW_CHECK(MallocHook::AddSbrkHook(&SbrkHook), "");
    RAW_CHECK(MallocHook::AddMunmapHook(&MunmapHook), "");
  }
  // The arena's own mappings raise hook events: only save them.
  inserting_ = true;
  arena_ = LowLevelAlloc::NewArena(0);
  inserting_ = false;
  // The (empty) set exists from here on, not only from the first
  // insertion: a reader of a map that has recorded nothing yet iterates
  // over nothing instead of failing the readers' "regions_ != nullptr"
  // check. An empty set allocates nothing.
  if (regions_ == nullptr) regions_ = new (regions_rep) RegionSet();
}

bool MemoryRegionMap::Shutdown(bool use_hooks) {
  LockHolder holder;
  RAW_CHECK(client_count_ > 0, "");
  client_count_ -= 1;
  if (client_count_ > 0) return true;
  if (use_hooks) {
    RAW_CHECK(MallocHook::RemoveMmapHook(&MmapHook), "");
    RAW_CHECK(MallocHook::RemoveMremapHook(&MremapHook), "");
    RAW_CHECK(MallocHook::RemoveSbrkHook(&SbrkHook), "");
    RAW_CHECK(MallocHook::RemoveMunmapHook(&MunmapHook), "");
  }
  if (regions_ != nullptr) {
    regions_->~RegionSet();  // every node back into the arena
    regions_ = nullptr;
  }
  // Events still waiting describe the set just freed; a later Init starts
  // from none.
  saved_regions_count = 0;
  if (!LowLevelAlloc::DeleteArena(arena_)) {
    RAW_LOG(WARNING, "Can't delete LowLevelAlloc arena: it's being used");
    return false;
  }
  arena_ = nullptr;
  return true;
}

void MemoryRegionMap::Lock() {
  state_lock_.Lock();
  if (recursion_count_ > 0 && current_thread_is(lock_owner_tid_)) {
    RAW_CHECK(lock_.IsHeld(), "Invariants violated");
    recursion_count_++;
    RAW_CHECK(recursion_count_ <= 5, "recursive lock nesting unexpectedly deep");
    state_lock_.Unlock();
    return;
  }
  state_lock_.Unlock();
  lock_.Lock();
  state_lock_.Lock();
  RAW_CHECK(recursion_count_ == 0, "Last Unlock didn't reset recursion_count_");
  lock_owner_tid_ = pthread_self();
  recursion_count_ = 1;
  state_lock_.Unlock();
}

void MemoryRegionMap::Unlock() {
  SpinLockHolder holder(&state_lock_);
  RAW_CHECK(recursion_count_ > 0, "unlock when not held");
  RAW_CHECK(lock_.IsHeld(), "unlock when not held, and recursion_count_ is wrong");
  RAW_CHECK(current_thread_is(lock_owner_tid_), "unlock by non-holder");
  recursion_count_--;
  if (recursion_count_ == 0) lock_.Unlock();
}

bool MemoryRegionMap::LockIsHeld() {
  SpinLockHolder holder(&state_lock_);
  return lock_.IsHeld() && current_thread_is(lock_owner_tid_);
}

bool MemoryRegionMap::MarkStackRegion(uintptr_t address, Region* result) {
  LockHolder holder;
  ApplySavedRegionsLocked();
  if (regions_ == nullptr) return false;
  const auto region = regions_->upper_bound(address);
  if (region == regions_->end() || !region->Contains(address)) return false;
  // is_stack is not part of the set's key.
  const_cast<Region&>(*region).is_stack = true;
  *result = *region;
  return true;
}

void MemoryRegionMap::CheckReaderLocked() {
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  RAW_CHECK(regions_ != nullptr, "");
}

MemoryRegionMap::RegionIterator MemoryRegionMap::RegionsBegin() {
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  ApplySavedRegionsLocked();
  CheckReaderLocked();
  return regions_->begin();
}

MemoryRegionMap::RegionIterator MemoryRegionMap::RegionsEnd() {
  CheckReaderLocked();
  return regions_->end();
}

MemoryRegionMap::RegionIterator MemoryRegionMap::FirstRegionEndingAfter(uintptr_t address) {
  CheckReaderLocked();
  return regions_->upper_bound(address);
}

void MemoryRegionMap::MmapHook(const void* result, const void* /*start*/, size_t size,
                               int protection, int flags, int /*fd*/, off_t /*offset*/) {
  if (result == MAP_FAILED || size == 0) return;
  RecordRegionAddition(reinterpret_cast<uintptr_t>(result), RoundUpToPage(size), protection,
                       flags);
}

void MemoryRegionMap::MremapHook(const void* result, const void* old_addr, size_t old_size,
                                 size_t new_size, int /*flags*/, const void* /*new_addr*/) {
  if (result == MAP_FAILED) return;
  RecordRegionRemoval(reinterpret_cast<uintptr_t>(old_addr), RoundUpToPage(old_size));
  RecordRegionAddition(reinterpret_cast<uintptr_t>(result), RoundUpToPage(new_size), 0, 0);
}

void MemoryRegionMap::MunmapHook(const void* ptr, size_t size, int result) {
  if (result != 0 || size == 0) return;
  RecordRegionRemoval(reinterpret_cast<uintptr_t>(ptr), RoundUpToPage(size));
}

void MemoryRegionMap::SbrkHook(const void* result, ptrdiff_t increment) {
  if (result == reinterpret_cast<const void*>(-1)) return;
  const auto old_break = reinterpret_cast<uintptr_t>(result);
  if (increment > 0) {
    const auto new_break = reinterpret_cast<uintptr_t>(sbrk(0));
    RecordRegionAddition(old_break, new_break - old_break, 0, 0);
  } else if (increment < 0) {
    const auto new_break = reinterpret_cast<uintptr_t>(sbrk(0));
    RecordRegionRemoval(new_break, old_break - new_break);
  }
}

void MemoryRegionMap::RecordRegionAddition(uintptr_t start, size_t size, int prot, int flags) {
  LockHolder holder;
  // Events that reach a map without clients (a hook still running on
  // another thread while the last client shut it down) have no set to go to.
  if (client_count_ == 0) return;
  Region* region = SaveEventLocked(start, size, prot, flags, 0);
  CaptureCallStack(region);
  if (inserting_ || saved_regions_count < kApplyBatch) return;
  ApplySavedRegionsLocked();
}

void MemoryRegionMap::RecordRegionRemoval(uintptr_t start, size_t size) {
  LockHolder holder;
  if (client_count_ == 0) return;
  SaveEventLocked(start, size, 0, 0, 1);
  if (inserting_ || saved_regions_count < kApplyBatch) return;
  ApplySavedRegionsLocked();
}

MemoryRegionMap::Region* MemoryRegionMap::SaveEventLocked(uintptr_t start, size_t size, int prot,
                                                          int flags, int op) {
  if (saved_regions_count == static_cast<int>(ABSL_ARRAYSIZE(saved_regions))) {
    RAW_LOG(FATAL, "saved_regions_count: %d, ABSL_ARRAYSIZE(saved_regions): %d",
            saved_regions_count, static_cast<int>(ABSL_ARRAYSIZE(saved_regions)));
  }
  Region* region = &saved_regions[saved_regions_count++];
  region->start_addr = start;
  region->end_addr = start + size;
  region->is_stack = false;
  region->prot = prot;
  region->flags = flags;
  region->stack_depth = 0;
  region->op = op;
  return region;
}

void MemoryRegionMap::CaptureCallStack(Region* region) {
  const int max_depth = max_stack_depth_;
  region->stack_depth = 0;
  if (max_depth == 0) return;
  // The trace starts at the allocator's mapping function that made the
  // system call (MallocHook::GetCallerStackTrace leaves out the frames of
  // the hook itself), so nothing is skipped here.
  void* frames[kMaxStackDepth];
  MallocHook::Section sections[kMaxStackDepth];
  const int n = MallocHook::GetCallerStackTrace(frames, sections, max_depth, 0);
  int first_named_section = n;    // the wrapper that made the system call
  int quorix_malloc_section = n;  // the first frame of the allocator
  for (int i = 0; i < n; ++i) {
    if (sections[i] != MallocHook::Section::kOther && first_named_section == n) {
      first_named_section = i;
    }
    if (sections[i] == MallocHook::Section::kAllocator && quorix_malloc_section == n) {
      quorix_malloc_section = i;
    }
  }
  RAW_CHECK(first_named_section <= quorix_malloc_section, "");
  int depth = 0;
  if (first_named_section == n) {
    depth = 0;  // not made through a mapping function
  } else if (quorix_malloc_section < n) {
    // The allocator mapped this for itself: keep the frames between the
    // wrapper and the allocator, then the marker.
    for (int i = first_named_section + 1; i < quorix_malloc_section; ++i) {
      region->stack[depth++] = frames[i];
    }
    region->stack[depth++] = AllocatorMarkerFrame();
  } else {
    for (int i = first_named_section + 1; i < n; ++i) region->stack[depth++] = frames[i];
  }
  // A full trace that kept fewer frames than asked for (the wrapper and
  // the frames above it took room) goes on from where it ended.
  if (depth < max_depth && n == max_depth &&
      (depth == 0 || region->stack[depth - 1] != AllocatorMarkerFrame())) {
    depth += MallocHook::GetCallerStackTrace(const_cast<void**>(region->stack + depth), nullptr,
                                             max_depth - depth, n);
  }
  region->stack_depth = depth;
}

void MemoryRegionMap::ApplySavedRegionsLocked() {
  if (saved_regions_count == 0) return;
  inserting_ = true;
  // Events raised while these are applied (the arena mapping pages for new
  // nodes) are appended behind them and applied in the same pass.
  for (int i = 0; i < saved_regions_count; ++i) {
    const Region& event = saved_regions[i];
    switch (event.op) {
      case 1:
        RemoveRangeLocked(event.start_addr, event.end_addr);
        break;
      case 0:
        RemoveRangeLocked(event.start_addr, event.end_addr);
        InsertRegionLocked(event);
        break;
      default:
        RAW_LOG(FATAL, "Invalid region op %d.", event.op);
    }
  }
  inserting_ = false;
  saved_regions_count = 0;
}

void MemoryRegionMap::InsertRegionLocked(const Region& region) {
  if (regions_ == nullptr) regions_ = new (regions_rep) RegionSet();
  // A region that contains the new range, or ends where it ends, keeps its
  // place.
  const auto next = regions_->lower_bound(region.end_addr);
  if (next != regions_->end() &&
      (next->start_addr <= region.start_addr || next->end_addr == region.end_addr)) {
    return;
  }
  regions_->insert(region);
}

void MemoryRegionMap::RemoveRangeLocked(uintptr_t start, uintptr_t end) {
  if (regions_ == nullptr) return;
  auto region = regions_->upper_bound(start);
  while (region != regions_->end() && region->start_addr < end) {
    // Only start_addr changes in place: the key (end_addr) stays.
    Region& r = const_cast<Region&>(*region);
    if (start <= r.start_addr && r.end_addr <= end) {
      region = regions_->erase(region);  // wholly inside
    } else if (start <= r.start_addr) {
      r.start_addr = end;  // starts inside, ends after
      ++region;
    } else if (end < r.end_addr) {
      // Starts before and ends after: split around the hole.
      Region before = r;
      before.end_addr = start;
      r.start_addr = end;
      regions_->insert(before);
      ++region;
    } else {
      // Starts before and ends inside: cut at start.
      Region before = r;
      before.end_addr = start;
      region = regions_->erase(region);
      regions_->insert(before);
    }
  }
}

}  // namespace quorix
