#include "base/heap-checker.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/low_level_alloc.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/leak_check.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/build_info.h"
#include "base/heap-profile-table.h"
#include "base/hostname.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/malloc_hook.h"
#include "base/memory_region_map.h"
#include "base/proc_maps.h"
#include "base/profile-handler.h"
#include "base/raw_syscall.h"
#include "base/regular_file.h"
#include "base/signal-handler.h"
#include "base/sleep.h"
#include "base/sysinfo.h"
#include "base/thread_lister.h"
#include "base/vlog_is_on.h"

// The sanitizer's leak checker is part of AddressSanitizer. gcc says so with
// __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_HAVE_LSAN 1
#endif
#endif

#if defined(QUORIX_HAVE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

// A leak sanitizer's "turned off" query, present only with its runtime.
extern "C" int __lsan_is_turned_off() __attribute__((weak));

namespace {
bool g_heap_check_requested = false;  // --heap_check is set and true
bool g_ignore_global_live = true;     // mirror of --heap_check_ignore_global_live
}  // namespace

ABSL_FLAG(std::optional<bool>, heap_check, std::nullopt,
          "Enables/disables the heap leak checking over the whole executable.Should be *early* "
          "in the command-line. By default heap leak checking is disabled.")
    .OnUpdate([] {
      const std::optional<bool> value = absl::GetFlag(FLAGS_heap_check);
      g_heap_check_requested = value.has_value() && *value;
    });
ABSL_FLAG(bool, heap_check_before_constructors, true,
          "If overall heap check is to start before global constructors or right after "
          "InitQuorix()");
ABSL_FLAG(bool, heap_check_after_destructors, false,
          "If overall heap check is to end after global destructors or right after all "
          "REGISTER_HEAPCHECK_CLEANUP's");
ABSL_FLAG(bool, heap_check_ignore_global_live, true,
          "If overall heap check is to ignore heap objects reachable from the global data")
    .OnUpdate([] { g_ignore_global_live = absl::GetFlag(FLAGS_heap_check_ignore_global_live); });
ABSL_FLAG(bool, heap_check_identify_leaks, false,
          "If heap check should generate the addresses of the leaked objects in the memory leak "
          "profiles.  This may be useful in tracking down leaks where only a small fraction of "
          "objects allocated at the same stack trace are leaked.");
ABSL_FLAG(bool, heap_check_ignore_thread_live, true,
          "If set to true, objects reachable from thread stacks and registers are not reported "
          "as leaks");
ABSL_FLAG(int64_t, heap_check_max_pointer_offset, 2048,
          "Largest pointer offset for which we traverse pointers going inside of heap allocated "
          "objects. Set to -1 to use the actual largest heap object size.");
ABSL_FLAG(bool, heap_check_run_under_gdb, false,
          "If false, turns off heap-checking library when running under gdb (normally, set to "
          "'true' only when debugging the heap-checker)");
ABSL_FLAG(int32_t, heap_check_delay_seconds, 0,
          "Number of seconds to delay on-exit heap checking. If you set this flag, you may also "
          "want to set exit_timeout_seconds in order to avoid exit timeouts.\nNOTE: This flag is "
          "to be used only to help diagnose issues where it is suspected that the heap checker "
          "is reporting false leaks that will disappear if the heap checker delays its checks. "
          "Report any such issues to the heap-checker maintainer(s).");
// Debug heap initialisation has nothing to do in this program: the flag is
// accepted and has no effect.
ABSL_FLAG(bool, debug_heap_init, true, "Enables debug heap initialization. ");

namespace quorix {
namespace {

using absl::base_internal::LowLevelAlloc;
using absl::base_internal::SpinLock;
using absl::base_internal::SpinLockHolder;

// ---------------------------------------------------------------------------
// Process-wide state. Everything is zero- or constant-initialised: the early
// start runs before any static constructor. Guarded by checker_lock unless
// said otherwise.

ABSL_CONST_INIT SpinLock checker_lock(absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);

// Whether this thread holds checker_lock. The hooks never record while it
// does: under the lock nothing calls the process allocator, except the
// failure path of a fatal error, which must not wait for the lock forever.
thread_local bool holding_checker_lock = false;

void LockChecker() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  checker_lock.Lock();
  holding_checker_lock = true;
}
void UnlockChecker() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  holding_checker_lock = false;
  checker_lock.Unlock();
}
struct CheckerLockHolder {
  CheckerLockHolder() { LockChecker(); }
  ~CheckerLockHolder() { UnlockChecker(); }
  CheckerLockHolder(const CheckerLockHolder&) = delete;
  CheckerLockHolder& operator=(const CheckerLockHolder&) = delete;
};

// The lock for a hook, which records nothing when it does not get it: once
// a thread handles a failure (the process dies, and no check comes), a
// hook takes the lock only when it is free. The failing thread may hold it
// for good (a raw fatal message under it), and the threads that do the
// failure's work for it (the end's workers, base/deadline_worker.h: the
// report's log lines, a log file begun for them) must not wait for it.
class HookLockHolder {
 public:
  HookLockHolder() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (FailingThreadId() == kNoFailingThread) {
      LockChecker();
    } else if (checker_lock.TryLock()) {
      holding_checker_lock = true;
    } else {
      held_ = false;
    }
  }
  ~HookLockHolder() {
    if (held_) UnlockChecker();
  }
  HookLockHolder(const HookLockHolder&) = delete;
  HookLockHolder& operator=(const HookLockHolder&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = true;
};

std::atomic<bool> heap_checking_on{false};  // read without the lock by IsActive
bool constructor_heap_profiling = false;    // hooks installed before constructors
bool internal_init_start_has_run = false;
bool early_start_has_run = false;
bool death_test_child = false;
bool skip_stack_traces = false;
// Informational lines are logged when verbose logging reaches this level;
// at 0 they always are.
constexpr int info_level = 0;
bool do_main_heap_check = false;
HeapLeakChecker* main_checker = nullptr;
const char* profile_prefix = nullptr;  // "<dir>/<program>.<pid>", from the heap
HeapProfileTable* heap_profile = nullptr;
LowLevelAlloc::Arena* heap_checker_arena = nullptr;
uintptr_t lowest_heap_address = ~uintptr_t{0};
uintptr_t highest_heap_address = 0;
size_t largest_heap_object = 0;
// 0: towards high addresses, 1: towards low addresses, 2: unknown.
int stack_growth = 2;
std::atomic<int> internal_allocation_count{0};  // outside the lock
thread_local int thread_disable_count = 0;
int prepost_count = 0;

constexpr int kMaxStackDepth = 32;

// Everything the checker owns comes from its private arena, whose calls run
// no allocation hook, so that the hooks never see the checker's own memory
// and the lock is never held while calling the process allocator.
struct CheckerAllocator {
  static void* Allocate(size_t size) {
    void* p = LowLevelAlloc::AllocWithArena(size, heap_checker_arena);
    if (p != nullptr) internal_allocation_count.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  static void Free(void* p) {
    if (p == nullptr) return;
    internal_allocation_count.fetch_sub(1, std::memory_order_relaxed);
    LowLevelAlloc::Free(p);
  }
  template <typename T, typename... Args>
  static T* New(Args&&... args) {
    return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
  }
  template <typename T>
  static void Delete(T* p) {
    if (p == nullptr) return;
    p->~T();
    Free(p);
  }
};

template <typename T>
struct STLAllocator {
  using value_type = T;
  STLAllocator() = default;
  template <typename U>
  STLAllocator(const STLAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(CheckerAllocator::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { CheckerAllocator::Free(p); }
  template <typename U>
  bool operator==(const STLAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const STLAllocator<U>&) const { return false; }
};

enum LiveRangeKind : int32_t {
  HEAP_OBJECT = 0,
  IGNORED_HEAP_OBJECT = 1,
  WRITABLE_MAPPING = 2,
  GLOBAL_DATA = 3,
  THREAD_STACK = 4,
  THREAD_REGISTERS = 5,
};

struct LiveRange {
  uintptr_t address;
  size_t size;
  LiveRangeKind kind;
  bool operator==(const LiveRange& other) const {
    return address == other.address && size == other.size && kind == other.kind;
  }
};
struct LiveRangeHash {
  size_t operator()(const LiveRange& r) const {
    return std::hash<uintptr_t>()(r.address) * 31 + std::hash<size_t>()(r.size);
  }
};

using IgnoredSet =
    std::unordered_set<LiveRange, LiveRangeHash, std::equal_to<LiveRange>, STLAllocator<LiveRange>>;
struct CodeRange {
  uintptr_t start;
  int max_depth;
};
using DisabledRangeMap = std::map<uintptr_t, CodeRange, std::less<uintptr_t>,
                                  STLAllocator<std::pair<const uintptr_t, CodeRange>>>;
using GlobalRegionCallerRangeMap = std::map<uintptr_t, uintptr_t, std::less<uintptr_t>,
                                            STLAllocator<std::pair<const uintptr_t, uintptr_t>>>;
using LiveObjectsStack = std::vector<LiveRange, STLAllocator<LiveRange>>;
using StackTopSet = std::set<uintptr_t, std::less<uintptr_t>, STLAllocator<uintptr_t>>;
using CheckerString = std::basic_string<char, std::char_traits<char>, STLAllocator<char>>;
using LiveRangeList = std::vector<LiveRange, STLAllocator<LiveRange>>;
using LibraryLiveObjectsStacks =
    std::map<CheckerString, LiveRangeList, std::less<CheckerString>,
             STLAllocator<std::pair<const CheckerString, LiveRangeList>>>;
using RegisterList = std::vector<uintptr_t, STLAllocator<uintptr_t>>;

IgnoredSet* ignored_set = nullptr;
DisabledRangeMap* disabled_code_ranges = nullptr;
GlobalRegionCallerRangeMap* global_caller_ranges = nullptr;

// Work state of one scan.
LiveObjectsStack* live_objects = nullptr;
StackTopSet* registered_stack_tops = nullptr;
LibraryLiveObjectsStacks* library_writable_ranges = nullptr;
int64_t reachable_object_count = 0;
int64_t reachable_byte_count = 0;
// 0 not started, 1 started, 2 completed.
std::atomic<int> thread_callback_state{0};
pid_t scanning_thread_id = 0;
uintptr_t scanning_stack_top = 0;

enum ProcMapsTask { RECORD_WRITABLE_DATA = 0, DISABLE_LIBRARY_CODE = 1 };
enum ProcMapsResult { MAPS_USED = 0, MAPS_UNREADABLE = 1, NO_SHARED_LIBRARIES = 2 };

// ---------------------------------------------------------------------------
// Hooks.

// Allocations are recorded with the stack of the code that called the
// allocator (the hook adapter leaves out the hook's and allocator's frames).
void NewHook(const void* ptr, size_t size) {
  if (ptr == nullptr || holding_checker_lock) return;
  const int disable_count = thread_disable_count;
  const void* stack[kMaxStackDepth];
  int depth = 0;
  if (!skip_stack_traces) {
    depth = MallocHook::GetCallerStackTrace(const_cast<void**>(stack), nullptr, kMaxStackDepth,
                                            0);
  }
  HookLockHolder holder;
  if (!holder.held()) return;
  const auto address = reinterpret_cast<uintptr_t>(ptr);
  if (size > largest_heap_object) largest_heap_object = size;
  if (address < lowest_heap_address) lowest_heap_address = address;
  if (address + size > highest_heap_address) highest_heap_address = address + size;
  if (heap_checking_on.load(std::memory_order_relaxed)) {
    heap_profile->RecordAlloc(ptr, size, depth, stack);
    if (disable_count > 0) heap_profile->MarkAsIgnored(ptr);
  }
}

void DeleteHook(const void* ptr) {
  if (ptr == nullptr || holding_checker_lock) return;
  HookLockHolder holder;
  if (!holder.held() || !heap_checking_on.load(std::memory_order_relaxed)) return;
  const void* start = ptr;
  size_t size = 0;
  if (ignored_set != nullptr &&
      heap_profile->FindInsideAlloc(ptr, largest_heap_object, &start, &size)) {
    ignored_set->erase(LiveRange{reinterpret_cast<uintptr_t>(start), size, HEAP_OBJECT});
  }
  heap_profile->RecordFree(start);
}

// ---------------------------------------------------------------------------
// Stages of start-up and turning off.

void BeforeConstructorsLocked() {
  ABSL_RAW_CHECK(!constructor_heap_profiling, "BeforeConstructorsLocked called multiple times");
  // A program that does not run on the allocator's minimal library (a
  // sanitizer's allocator replaces it): nothing can be recorded, and
  // start-up says so once (StartHeapLeakChecker).
  if (!MallocHook::HooksAvailable()) return;
  ABSL_RAW_CHECK(MallocHook::AddNewHook(&NewHook), "");
  ABSL_RAW_CHECK(MallocHook::AddDeleteHook(&DeleteHook), "");
  constructor_heap_profiling = true;
  MemoryRegionMap::Init(1);
  heap_checker_arena = LowLevelAlloc::NewArena(0);
  ABSL_RAW_CHECK(heap_profile == nullptr, "");
  heap_profile = CheckerAllocator::New<HeapProfileTable>(&CheckerAllocator::Allocate,
                                                        &CheckerAllocator::Free);
  heap_checking_on.store(true, std::memory_order_release);
  if (getenv("UNITTEST_ON_ZALT") != nullptr) skip_stack_traces = true;
}

// Removes the hooks and frees the checker's state for good. The caller
// holds checker_lock.
void TurnItselfOff() {
  g_heap_check_requested = false;
  if (constructor_heap_profiling) {
    ABSL_RAW_CHECK(heap_checking_on.load(), "IsActive()");
    ABSL_RAW_LOG(INFO, "Turning heap leak checking off");
    heap_checking_on.store(false, std::memory_order_release);
    ABSL_RAW_CHECK(MallocHook::RemoveNewHook(&NewHook), "");
    ABSL_RAW_CHECK(MallocHook::RemoveDeleteHook(&DeleteHook), "");
    CheckerAllocator::Delete(heap_profile);
    heap_profile = nullptr;
    CheckerAllocator::Delete(ignored_set);
    ignored_set = nullptr;
    CheckerAllocator::Delete(disabled_code_ranges);
    disabled_code_ranges = nullptr;
    CheckerAllocator::Delete(global_caller_ranges);
    global_caller_ranges = nullptr;
    if (!LowLevelAlloc::DeleteArena(heap_checker_arena) ||
        internal_allocation_count.load() != 0) {
      absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, "heap-checker.h", __LINE__,
                                         "Internal heap checker leak of %d objects",
                                         internal_allocation_count.load());
    }
    heap_checker_arena = nullptr;
    MemoryRegionMap::Shutdown();
  }
  ABSL_RAW_CHECK(!heap_checking_on.load(), "");
}

// The death-test child's marker: the test framework starts a death-test
// child with this internal flag (32 bytes with its "=").
constexpr char kDeathTestFlag[] = "--gtest_internal_run_death_test=";
static_assert(sizeof(kDeathTestFlag) - 1 == 32);
constexpr char kHeapCheckFlag[] = "--heap_check=";

// Whether `needle` occurs in text[0..length) (which may hold NULs).
bool ContainsBytes(const char* text, size_t length, const char* needle) {
  const size_t n = strlen(needle);
  if (n > length) return false;
  for (size_t i = 0; i + n <= length; ++i) {
    if (memcmp(text + i, needle, n) == 0) return true;
  }
  return false;
}

// Not inlined: the local must lie in a frame of its own, below the
// caller's.
__attribute__((noinline)) int StackGrowthDirection(const void* address) {
  volatile char local = 0;
  const auto here = reinterpret_cast<uintptr_t>(&local);
  const auto there = reinterpret_cast<uintptr_t>(address);
  if (here < there) return 1;
  if (here > there) return 0;
  ABSL_RAW_CHECK(false, "");
  return 2;
}

// ---------------------------------------------------------------------------
// Library classification and the live-object scan. Everything here runs
// with checker_lock held; the scan also with the region map's lock.

void AddDisabledCodeRangeLocked(uintptr_t start, uintptr_t end, int max_depth) {
  if (disabled_code_ranges == nullptr) disabled_code_ranges = CheckerAllocator::New<DisabledRangeMap>();
  auto [it, inserted] = disabled_code_ranges->emplace(end, CodeRange{start, max_depth});
  if (inserted) return;
  if (it->second.start == start && it->second.max_depth == max_depth) return;
  ABSL_RAW_LOG(FATAL, "Two DisableChecksToHereFrom calls conflict: (%p, %p, %d) vs. (%p, %p, %d)",
               reinterpret_cast<void*>(it->second.start), reinterpret_cast<void*>(end),
               it->second.max_depth, reinterpret_cast<void*>(start),
               reinterpret_cast<void*>(end), max_depth);
}

// Whether the first occurrence of `library` in `filename` is followed by
// '-' or '.'.
bool LibraryMatches(const char* filename, const char* library) {
  const char* p = strstr(filename, library);
  if (p == nullptr) return false;
  const char next = p[strlen(library)];
  return next == '-' || next == '.';
}

void DisableLibraryCodeLocked(const char* filename, uintptr_t start, uintptr_t end) {
  if (LibraryMatches(filename, "/libjvm") || LibraryMatches(filename, "/libzip")) {
    AddDisabledCodeRangeLocked(start, end, 4);
  }
  // Allocations whose innermost recorded frame is the loader's are roots.
  // The loader keeps what it allocates itself; and the hooks leave the
  // allocator's own frames out, so what the allocator allocates from its
  // initialiser shows the loader's initialiser call there: the minimal
  // allocator loses 8 bytes at its registration (valgrind reports them as
  // definitely lost too), which is not the program's leak.
  if (LibraryMatches(filename, "/ld")) AddDisabledCodeRangeLocked(start, end, 1);
  if (LibraryMatches(filename, "/libpthread") || LibraryMatches(filename, "/libdl") ||
      LibraryMatches(filename, "/ld")) {
    if (global_caller_ranges == nullptr) {
      global_caller_ranges = CheckerAllocator::New<GlobalRegionCallerRangeMap>();
    }
    global_caller_ranges->emplace(end, start);
  }
}

ProcMapsResult ScanProcMapsLocked(ProcMapsTask task) {
  char buffer[ProcMapsIterator::kBufferSize];
  ProcMapsIterator it(0, buffer);
  if (!it.Valid()) {
    const int error = errno;
    ABSL_RAW_LOG(ERROR,
                 "Could not open /proc/self/maps: errno=%d. Libraries will not be handled "
                 "correctly.",
                 error);
    return MAPS_UNREADABLE;
  }
  uint64_t start, end, offset;
  int64_t inode;
  char *permissions, *filename;
  bool saw_shared_lib = false;
  bool saw_nonzero_inode = false;
  bool saw_shared_lib_with_nonzero_inode = false;
  while (it.Next(&start, &end, &permissions, &offset, &inode, &filename)) {
    if (start >= end) {
      if (inode != 0) {
        ABSL_RAW_LOG(ERROR,
                     "Errors reading /proc/self/maps. Some global memory regions will not be "
                     "handled correctly.");
      }
      continue;
    }
    if (inode != 0) saw_nonzero_inode = true;
    if ((strstr(filename, "lib") != nullptr && strstr(filename, ".so") != nullptr) ||
        strstr(filename, ".dll") != nullptr || strstr(filename, ".dylib") != nullptr ||
        strstr(filename, ".bundle") != nullptr) {
      saw_shared_lib = true;
      if (inode != 0) saw_shared_lib_with_nonzero_inode = true;
    }
    switch (task) {
      case DISABLE_LIBRARY_CODE:
        if (inode != 0 && strncmp(permissions, "r-xp", 4) == 0) {
          DisableLibraryCodeLocked(filename, start, end);
        }
        break;
      case RECORD_WRITABLE_DATA:
        // Device mappings are left out: their memory need not be plain
        // memory, and reading it may have effects or fault.
        if (strchr(permissions, 'w') != nullptr && HeapCheckerScansMapping(filename)) {
          CheckerString name(filename[0] == '\0' ? "UNNAMED" : filename);
          (*library_writable_ranges)[name].push_back(
              LiveRange{start, end - start, WRITABLE_MAPPING});
        }
        break;
    }
  }
  if (saw_nonzero_inode) saw_shared_lib = saw_shared_lib_with_nonzero_inode;
  if (!saw_shared_lib) {
    ABSL_RAW_LOG(ERROR,
                 "No shared libs detected. Will likely report false leak positives for "
                 "statically linked executables.");
    return NO_SHARED_LIBRARIES;
  }
  return MAPS_USED;
}

// The flood fill: drains live_objects, marking every allocation reached.
void ScanLiveRangesLocked() {
  int64_t live_object_count = 0;
  int64_t live_byte_count = 0;
  while (!live_objects->empty()) {
    const LiveRange range = live_objects->back();
    live_objects->pop_back();
    if (range.kind == HEAP_OBJECT) {
      if (heap_profile->MarkAsLive(reinterpret_cast<const void*>(range.address))) {
        ++live_object_count;
        live_byte_count += range.size;
      }
    }
    uintptr_t address = range.address;
    size_t size = range.size;
    const size_t misalignment = address % sizeof(void*);
    if (misalignment != 0) {
      const size_t shift = sizeof(void*) - misalignment;
      address += shift;
      size = size > shift ? size - shift : 0;
    }
    if (size < sizeof(void*)) continue;
    const uintptr_t last = address + size - sizeof(void*);
    for (uintptr_t p = address; p <= last; p += sizeof(void*)) {
      const uintptr_t value = *reinterpret_cast<const uintptr_t*>(p);
      if (value < lowest_heap_address || value > highest_heap_address) continue;
      const void* object;
      size_t object_size;
      if (heap_profile->FindInsideAlloc(reinterpret_cast<const void*>(value),
                                        largest_heap_object, &object, &object_size) &&
          heap_profile->MarkAsLive(object)) {
        live_objects->push_back(
            LiveRange{reinterpret_cast<uintptr_t>(object), object_size, IGNORED_HEAP_OBJECT});
        ++live_object_count;
        live_byte_count += object_size;
      }
    }
  }
  reachable_object_count += live_object_count;
  reachable_byte_count += live_byte_count;
}

void RegisterThreadStackLocked(uintptr_t stack_top) {
  registered_stack_tops->insert(stack_top);
  if (stack_growth == 2) stack_growth = StackGrowthDirection(reinterpret_cast<void*>(stack_top));
  const bool grows_down = stack_growth == 1;
  MemoryRegionMap::Region region;
  if (MemoryRegionMap::MarkStackRegion(stack_top, &region)) {
    if (grows_down) {
      live_objects->push_back(LiveRange{stack_top, region.end_addr - stack_top, THREAD_STACK});
    } else {
      live_objects->push_back(
          LiveRange{region.start_addr, stack_top - region.start_addr, THREAD_STACK});
    }
    return;
  }
  if (!g_ignore_global_live) return;
  for (auto& [name, list] : *library_writable_ranges) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      const uintptr_t range_start = it->address;
      const uintptr_t range_end = it->address + it->size;
      if (!(range_start <= stack_top && stack_top < range_end)) continue;
      uintptr_t stack_start = range_start;
      uintptr_t stack_end = range_end;
      for (auto r = MemoryRegionMap::RegionsBegin(); r != MemoryRegionMap::RegionsEnd(); ++r) {
        if (stack_top < r->start_addr && r->start_addr < stack_end) stack_end = r->start_addr;
        if (stack_start < r->end_addr && r->end_addr <= stack_top) stack_start = r->end_addr;
      }
      if (grows_down) {
        live_objects->push_back(LiveRange{stack_top, stack_end - stack_top, THREAD_STACK});
      } else {
        live_objects->push_back(LiveRange{stack_start, stack_top - stack_start, THREAD_STACK});
      }
      list.erase(it);
      if (stack_start != range_start) {
        list.push_back(LiveRange{range_start, stack_start - range_start, WRITABLE_MAPPING});
      }
      if (stack_end != range_end) {
        list.push_back(LiveRange{stack_end, range_end - stack_end, WRITABLE_MAPPING});
      }
      return;
    }
  }
  ABSL_RAW_LOG(ERROR, "Memory region for stack at %p not found. Will likely report false leak "
               "positives.", reinterpret_cast<void*>(stack_top));
}

void ScanNonThreadRootsLocked() {
  RegisterThreadStackLocked(scanning_stack_top);
  ScanLiveRangesLocked();

  if (ignored_set != nullptr && !ignored_set->empty()) {
    for (const LiveRange& range : *ignored_set) {
      if (range.kind == HEAP_OBJECT) {
        size_t size;
        if (!heap_profile->FindAlloc(reinterpret_cast<const void*>(range.address), &size) ||
            size != range.size) {
          ABSL_RAW_LOG(FATAL, "Object at %p of %zu bytes from an IgnoreObject() has disappeared",
                       reinterpret_cast<void*>(range.address), range.size);
        }
      }
      live_objects->push_back(range);
    }
    ScanLiveRangesLocked();
  }

  // Allocations made inside a ThreadDisabler scope.
  heap_profile->IterateAllocs([](const void* ptr, HeapProfileTable::AllocValue* value) {
    if (value->ignored()) {
      live_objects->push_back(
          LiveRange{reinterpret_cast<uintptr_t>(ptr), value->bytes, HEAP_OBJECT});
    }
  });
  ScanLiveRangesLocked();

  // Allocations made from disabled library code.
  if (disabled_code_ranges != nullptr && !disabled_code_ranges->empty()) {
    heap_profile->IterateAllocs([](const void* ptr, HeapProfileTable::AllocValue* value) {
      const HeapProfileTable::Bucket* bucket = value->bucket();
      const auto start = reinterpret_cast<uintptr_t>(ptr);
      for (int depth = 0; depth < bucket->depth; ++depth) {
        const auto pc = reinterpret_cast<uintptr_t>(bucket->stack[depth]);
        auto range = disabled_code_ranges->upper_bound(pc);
        if (range == disabled_code_ranges->end()) continue;
        if (range->second.start < pc && depth < range->second.max_depth) {
          auto top = registered_stack_tops->lower_bound(start);
          if (top == registered_stack_tops->end() || *top >= start + value->bytes) {
            live_objects->push_back(LiveRange{start, value->bytes, HEAP_OBJECT});
          }
          break;
        }
      }
    });
    ScanLiveRangesLocked();
  }

  if (!g_ignore_global_live) return;
  // Global data: the writable mappings less the mapped regions the region
  // map knows of (heap arenas, stacks, other mapping users), unless the
  // loader or the thread library made them.
  bool have_null_region_callers = false;
  MemoryRegionMap::RegionsBegin();  // applies the waiting events
  for (auto& [name, list] : *library_writable_ranges) {
    ABSL_RAW_CHECK(live_objects->empty(), "");
    for (const LiveRange& range : list) {
      uintptr_t w = range.address;
      const uintptr_t e = range.address + range.size;
      for (auto r = MemoryRegionMap::FirstRegionEndingAfter(w);
           r != MemoryRegionMap::RegionsEnd() && r->start_addr < e; ++r) {
        bool subtract = true;
        if (global_caller_ranges != nullptr && !r->is_stack) {
          const uintptr_t caller =
              r->stack_depth >= 1 ? reinterpret_cast<uintptr_t>(r->stack[0]) : 0;
          if (caller == 0) {
            have_null_region_callers = true;
          } else {
            auto global = global_caller_ranges->upper_bound(caller);
            if (global != global_caller_ranges->end() && global->second < caller) {
              subtract = false;
            }
          }
        }
        if (!subtract) continue;
        if (r->start_addr > w) live_objects->push_back(LiveRange{w, r->start_addr - w, GLOBAL_DATA});
        w = std::min<uintptr_t>(r->end_addr, e);
      }
      if (w < e) live_objects->push_back(LiveRange{w, e - w, GLOBAL_DATA});
    }
    ScanLiveRangesLocked();
  }
  if (have_null_region_callers) {
    ABSL_RAW_LOG(ERROR, "Have memory regions w/o callers: might report false leaks");
  }
  CheckerAllocator::Delete(library_writable_ranges);
  library_writable_ranges = nullptr;
}

// x86-64 general registers as PTRACE_GETREGSET returns them: 27 words,
// the stack pointer 20th.
constexpr size_t kRegisterSetSize = 27 * sizeof(uint64_t);
constexpr int kStackPointerIndex = 19;

int IgnoreLiveThreadsLocked(void* /*parameter*/, int num_threads, const pid_t* thread_ids,
                            va_list /*arguments*/) {
  thread_callback_state.store(1);
  if (g_ignore_global_live) ScanProcMapsLocked(RECORD_WRITABLE_DATA);
  int failures = 0;
  RegisterList* registers = CheckerAllocator::New<RegisterList>();
  for (int i = 0; i < num_threads; ++i) {
    if (thread_ids[i] == scanning_thread_id) continue;
    uint64_t regs[27];
    struct iovec iov = {regs, kRegisterSetSize};
    const long result =
        quorix_raw::RawSyscall(SYS_ptrace, PTRACE_GETREGSET, thread_ids[i], NT_PRSTATUS,
                               quorix_raw::Arg(&iov));
    if (quorix_raw::RawFailed(result)) {
      const int error = static_cast<int>(-result);
      ABSL_RAW_LOG(ERROR, "ptrace failed: %s(%d)", strerrordesc_np(error), error);
      ++failures;
      continue;
    }
    if (iov.iov_len != kRegisterSetSize) {
      ABSL_RAW_LOG(ERROR, "Unexpected registers size %zd != %zd", iov.iov_len, kRegisterSetSize);
      ++failures;
      continue;
    }
    for (uint64_t word : regs) registers->push_back(word);
    const uintptr_t stack_top = regs[kStackPointerIndex] - 128;  // below the red zone
    if (stack_top == 0) {
      ++failures;
    } else {
      RegisterThreadStackLocked(stack_top);
    }
  }
  ScanLiveRangesLocked();
  if (!registers->empty()) {
    live_objects->push_back(LiveRange{reinterpret_cast<uintptr_t>(registers->data()),
                                      registers->size() * sizeof(uintptr_t), THREAD_REGISTERS});
    ScanLiveRangesLocked();
  }
  ScanNonThreadRootsLocked();
  ResumeAllThreads(num_threads, thread_ids);
  thread_callback_state.store(2);
  CheckerAllocator::Delete(registers);
  return failures;
}

// The stack pointer of a stopped thread, less the red zone below it; 0
// when its registers cannot be read.
uintptr_t StoppedThreadStackTop(pid_t tid, uint64_t (&regs)[27], long* error) {
  struct iovec iov = {regs, kRegisterSetSize};
  const long result = quorix_raw::RawSyscall(SYS_ptrace, PTRACE_GETREGSET, tid, NT_PRSTATUS,
                                             quorix_raw::Arg(&iov));
  *error = 0;
  if (quorix_raw::RawFailed(result)) {
    *error = -result;
    return 0;
  }
  if (iov.iov_len != kRegisterSetSize) {
    *error = -1;
    ABSL_RAW_LOG(ERROR, "Unexpected registers size %zd != %zd", iov.iov_len, kRegisterSetSize);
    return 0;
  }
  return regs[kStackPointerIndex] - 128;
}

// With thread scanning off: removes every other thread's stack mapping from
// the writable ranges, so that it is not scanned as global data.
int DropThreadStacksLocked(void* /*parameter*/, int num_threads, const pid_t* thread_ids,
                           va_list /*arguments*/) {
  for (int i = 0; i < num_threads; ++i) {
    if (thread_ids[i] == scanning_thread_id) continue;
    uint64_t regs[27];
    long error;
    const uintptr_t stack_top = StoppedThreadStackTop(thread_ids[i], regs, &error);
    if (stack_top == 0) continue;
    for (auto& [name, list] : *library_writable_ranges) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->address <= stack_top && stack_top < it->address + it->size) {
          list.erase(it);
          break;
        }
      }
    }
  }
  ResumeAllThreads(num_threads, thread_ids);
  return 0;
}

int CountThreads(void* /*parameter*/, int num_threads, const pid_t* thread_ids,
                 va_list /*arguments*/) {
  if (num_threads != 1) {
    ABSL_RAW_LOG(WARNING, "Have threads: Won't CPU-profile the bulk of leak checking work "
                 "happening in IgnoreLiveThreadsLocked!");
  }
  ResumeAllThreads(num_threads, thread_ids);
  return num_threads;
}

int CallIgnoreLiveThreads(void* parameter, int num_threads, const pid_t* thread_ids, ...) {
  va_list arguments;
  va_start(arguments, thread_ids);
  const int result = IgnoreLiveThreadsLocked(parameter, num_threads, thread_ids, arguments);
  va_end(arguments);
  return result;
}

void FindLiveObjectsLocked(const void* self_stack_top, bool run_in_this_thread) {
  ABSL_RAW_CHECK(live_objects == nullptr, "");
  live_objects = CheckerAllocator::New<LiveObjectsStack>();
  registered_stack_tops = CheckerAllocator::New<StackTopSet>();
  reachable_object_count = 0;
  reachable_byte_count = 0;
  const size_t old_largest = largest_heap_object;
  const int64_t max_offset = absl::GetFlag(FLAGS_heap_check_max_pointer_offset);
  if (max_offset != -1) {
    largest_heap_object = std::min<size_t>(largest_heap_object, static_cast<size_t>(max_offset));
  }
  if (g_ignore_global_live) library_writable_ranges = CheckerAllocator::New<LibraryLiveObjectsStacks>();
  thread_callback_state.store(0);
  // The scanning thread's own kernel id: its stack is registered from
  // `self_stack_top` and it is not read through ptrace. (The process id
  // would name the main thread, whose registers would then be skipped when
  // the check runs on another thread.)
  scanning_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  scanning_stack_top = reinterpret_cast<uintptr_t>(self_stack_top);
  // The direction is learnt here, from a frame of this very stack: learnt
  // from the first stack registered, which may be another thread's (its
  // stack pointer compared with a local of the lister's frame on this
  // thread's stack), it could come out reversed and every stack would be
  // scanned on its dead side.
  if (stack_growth == 2) stack_growth = StackGrowthDirection(self_stack_top);
  bool need_non_thread_roots = true;
  bool maps_recorded = false;
  if (absl::GetFlag(FLAGS_heap_check_ignore_thread_live)) {
    int r;
    if (run_in_this_thread && ListAllThreads(nullptr, &CountThreads) == 1) {
      r = CallIgnoreLiveThreads(nullptr, 1, &scanning_thread_id);
    } else {
      r = ListAllThreads(nullptr, &IgnoreLiveThreadsLocked);
    }
    if (r >= 0) {
      if (r > 0) {
        ABSL_RAW_LOG(ERROR, "Thread stacks not found for %d threads. Will likely report false "
                     "leak positives.", r);
      }
      need_non_thread_roots = false;
    } else {
      const int error = errno;
      ABSL_RAW_LOG(WARNING, "Thread finding failed with %d errno=%d", r, error);
      const int state = thread_callback_state.load();
      if (state == 2) {
        ABSL_RAW_LOG(INFO, "Thread finding callback finished ok; hopefully everything is fine");
        need_non_thread_roots = false;
      } else if (state == 1) {
        ABSL_RAW_LOG(FATAL, "Thread finding callback was interrupted or crashed; can't fix this");
      } else {
        ABSL_RAW_LOG(ERROR, "Could not find thread stacks. Will likely report false leak "
                     "positives.");
      }
    }
  } else {
    ABSL_RAW_LOG(WARNING, "Not looking for thread stacks; objects reachable only from there will "
                 "be reported as leaks");
    if (g_ignore_global_live) {
      // The C library maps its threads' stacks itself, out of the region
      // map's sight: they would count as global data. Their mappings are
      // left out, found from each thread's stack pointer.
      ScanProcMapsLocked(RECORD_WRITABLE_DATA);
      maps_recorded = true;
      ListAllThreads(nullptr, &DropThreadStacksLocked);
    }
  }
  if (need_non_thread_roots) {
    if (g_ignore_global_live && !maps_recorded) ScanProcMapsLocked(RECORD_WRITABLE_DATA);
    ScanNonThreadRootsLocked();
  }
  // The lister may have been interrupted before the roots were done with.
  CheckerAllocator::Delete(library_writable_ranges);
  library_writable_ranges = nullptr;
  CheckerAllocator::Delete(live_objects);
  live_objects = nullptr;
  CheckerAllocator::Delete(registered_stack_tops);
  registered_stack_tops = nullptr;
  if (max_offset != -1) largest_heap_object = old_largest;
}

// ---------------------------------------------------------------------------
// Reports.

constexpr char kLeakWarning[] = "HeapLeakChecker: memory leak in ";  // 32 bytes
static_assert(sizeof(kLeakWarning) - 1 == 32);

void RawWriteString(int fd, const char* text) { RawWriteAll(fd, text, strlen(text)); }

constexpr char kXmlHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <testsuites>\n    <testsuite>\n      "
    "<testcase name=\"HeapLeakChecker\">\n      <properties>\n        <property "
    "name=\"heapchecker-report\" value=\"leak\"/>\n      </properties>\n      <failure "
    "message=\"HeapLeakCheckerError\">";
static_assert(sizeof(kXmlHeader) - 1 == 254);
constexpr char kXmlDetails[] = "</failure>\n      <failure message=\"Details\">";
static_assert(sizeof(kXmlDetails) - 1 == 44);
constexpr char kXmlTrailer[] =
    "</failure>\n      </testcase>\n    </testsuite>\n  </testsuites>\n  ";
static_assert(sizeof(kXmlTrailer) - 1 == 64);

void WriteXmlEscaped(int fd, const char* text, size_t length) {
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: break;
    }
    if (entity == nullptr) continue;
    if (i > run) RawWriteAll(fd, text + run, i - run);
    RawWriteString(fd, entity);
    run = i + 1;
  }
  if (length > run) RawWriteAll(fd, text + run, length - run);
}

int WriteLeakWarning() {
  const char* path = getenv("TEST_WARNINGS_OUTPUT_FILE");
  if (path == nullptr) return 0;
  const int fd = RawOpenForWrite(path);
  if (fd < 0) return -1;
  RawWriteString(fd, kLeakWarning);
  const absl::string_view target = BuildTarget();
  RawWriteAll(fd, target.data(), target.size());
  RawWriteString(fd, "\n");
  return static_cast<int>(quorix_raw::RawSyscall(SYS_close, fd));
}

// What ReadWarningsFile read. Static: a read that the end's deadline
// overtook may still fill it, and nothing reads it then.
char g_warnings[1024];

// Reads the warnings file `path` into g_warnings (at most 1023 bytes, then
// a NUL); returns how many bytes, or -1 when it is no regular file or
// cannot be opened. Only a regular file, judged as opened: a named pipe at
// the name would hold the exit in open() or read(). Anything else, a file
// of the kernel's pseudo file systems included, is no warning of another
// process.
int ReadWarningsFileHere(const char* path) {
  const long fd = OpenRegularFileForReading(path, KernelFiles::kRefused);
  if (fd < 0) return -1;
  size_t total = 0;
  while (total < sizeof(g_warnings) - 1) {
    const long n = quorix_raw::RawSyscall(SYS_read, fd, quorix_raw::Arg(g_warnings + total),
                                          sizeof(g_warnings) - 1 - total);
    if (n == -EINTR) continue;
    if (quorix_raw::RawFailed(n) || n == 0) break;
    total += static_cast<size_t>(n);
  }
  quorix_raw::RawSyscall(SYS_close, fd);
  g_warnings[total] = '\0';
  return static_cast<int>(total);
}

int ReadWarningsFileJob(const base_logging::DeadlineWorker::Arguments& /*arguments*/,
                        const char* bytes, size_t /*length*/) {
  return ReadWarningsFileHere(bytes);
}

// ReadWarningsFileHere, by the end's worker for other files once the end
// has begun (the file may be on a device that stopped answering): -1 when
// it was not read by the end's deadline.
int ReadWarningsFile(const char* path) {
  int total = -1;
  switch (base_logging::RunForTheEnd(&ReadWarningsFileJob, {}, path, strlen(path) + 1, &total)) {
    case base_logging::DeadlineWorker::Outcome::kDone:
      return total;
    case base_logging::DeadlineWorker::Outcome::kNotRun:
    case base_logging::DeadlineWorker::Outcome::kOverran:
      return -1;
    case base_logging::DeadlineWorker::Outcome::kNoWorker:
      break;
  }
  return ReadWarningsFileHere(path);
}

// Set once the static destructors have run (the check after them,
// --heap_check_after_destructors): the log's sinks may be gone with them.
std::atomic<bool> log_sinks_may_be_gone{false};

// One line of a check's outcome: its start and end, the no-leak summary and
// the leak report. A log line, so that the log files (the INFO log holds
// every line) keep the outcome whatever the logging flags: a raw line
// reaches standard error alone, and INFO only below the stderr threshold.
// The check was asked for, so its outcome is never dropped: it passes
// `minloglevel`, and it reaches standard error whatever the threshold where
// no file would keep it, every line while the log files are off
// (`logtostderr`). An ERROR line (a leak) reaches standard error whatever
// the threshold in any case, as the raw lines always did. After the static
// destructors, a raw line.
// Not for a signal handler: the log line allocates and takes locks.
void LogCheckLine(int severity, int line, const char* text) {
  if (log_sinks_may_be_gone.load(std::memory_order_acquire)) {
    absl::raw_logging_internal::RawLog(static_cast<absl::LogSeverity>(severity), __FILE__, line,
                                       "%s", text);
    return;
  }
  const int threshold = base_logging::StderrThreshold();
  const bool lower = (severity >= base_logging::ERROR || !base_logging::LogFilesEnabled()) &&
                     threshold > severity;
  if (lower) base_logging::SetStderrThreshold(severity);
  base_logging::LogMessage(__FILE__, line, severity).IgnoringMinLogLevel() << text;
  if (lower) base_logging::SetStderrThreshold(threshold);
}

// Hands the check's log lines to the log files before the process ends
// (the "Logger" thread may still hold them, and its own flush at exit may
// have run already).
void FlushCheckLines() {
  if (!log_sinks_may_be_gone.load(std::memory_order_acquire)) base_logging::FlushLogSinks();
}

void DefaultPrint(void*, const char* text) { LogCheckLine(base_logging::ERROR, __LINE__, text); }

// Several printers given the same text in turn.
struct CombinedPrinter {
  HeapLeakChecker::Printer printers[3];
  int count;
  static void Print(void* self, const char* text) {
    auto* combined = static_cast<CombinedPrinter*>(self);
    for (int i = 0; i < combined->count; ++i) combined->printers[i](text);
  }
  HeapLeakChecker::Printer AsPrinter() { return {&Print, this}; }
};

void PrintPprofHint(HeapLeakChecker::Printer printer, const char* profile_name) {
  std::string file = profile_name;
  std::string prefix;
  std::string note;
  static constexpr char kRemoteParagraph[] =
      "This program is being executed remotely and therefore the pprof\ncommand printed above "
      "will not work.  Either run this program\nlocally, or adjust the pprof command as follows "
      "to allow it to\nwork on your local machine:\n";
  // The remote test runner marks its runs with QUORIX_REMOTE_TEST_RUN.
  if (getenv("QUORIX_REMOTE_TEST_RUN") != nullptr) {
    note = std::string(kRemoteParagraph) +
           "The remote test runner has already fetched the heap profile file with the test's "
           "outputs;\nedit the pprof command above to point to the fetched file.\n\n";
  } else if (getenv("UNITTEST_ON_ZALT") != nullptr) {
    note = std::string(kRemoteParagraph) +
           "Rerun the brivo command and pass it\n--test_env='RUNTEST_FETCH_PATHS=tmp/*.heap*'\n"
           "This will cause brivo to fetch a .zip archive to the local machine,\ntypically "
           "placed under brivo-testlogs/...\nYou can extract the *.heap-end file from that "
           "archive and edit \nthe pprof command listed above to point to the extracted "
           "file.\nSymbol resolution of shared libraries will be broken in this \ncase and "
           "therefore you should prefer to run locally instead.\n\n";
  } else if (const char* task = getenv("ZALT_TASK_HANDLE"); task != nullptr) {
    const char* slash = strrchr(profile_name, '/');
    const std::string base = slash != nullptr ? slash + 1 : profile_name;
    file = "/tmp/" + base;
    // The task's files are served by the machine's file server on port 4901.
    prefix = "curl -s -o " + file + " 'http://" + std::string(GetCachedHostname()) + ":4901/" +
             task + "/" + base + "' && ";
  }
  const absl::string_view binary = BuildTargetBinaryPath();
  std::string program;
  if (!binary.empty() && binary[0] == '/') {
    program = std::string(binary);
  } else {
    program = std::string(BuildClientDir()) + "/" + std::string(binary);
  }
  const std::string text =
      "\n\nIf the preceding stack traces are not enough to find the leaks, try running THIS "
      "shell command:\n\n" +
      prefix + "/usr/bin/pprof" + " --inuse_objects --lines --web  --edgefraction=1e-10 "
      "--nodefraction=1e-10 " + program + " \"" + file + "\" \n\n" + note +
      "If you are still puzzled about why the leaks are there, try rerunning this program with "
      "--heap_check_max_pointer_offset=-1\n";
  printer(text.c_str());
}

bool Symbolize(const void* pc, char* out, int out_size) {
  return absl::Symbolize(pc, out, out_size);
}

[[noreturn]] void SelfTestFailed() {
  absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, __FILE__, __LINE__,
                                     "Check %s failed: %s",
                                     "heap_profile->FindAlloc(test_str, &size)",
                                     "our own new/delete not linked?");
  abort();
}

// Exit-time triggers. Each begins the end of the process first: the exit
// handler runs before every other of the runtime (it is registered last,
// at start-up), so that the check's flushes of the log files, its copies
// on standard error and its report's files (written through the end's
// worker for other files, a tenth of the bound at most: base/thread_lister.h)
// end by the end's deadline (10 s), and the exit watcher counts from here.
// Choice: from the check's start, its own time included: the check itself
// (a scan of the heap, under a second for the evaluator's designs) is part
// of the exit that the watcher bounds, and the check's first log line may
// be a write to a log file that hangs.
void RunMainHeapCheckAtExit() {
  base_logging::BeginTheEnd();
  if (!absl::GetFlag(FLAGS_heap_check_after_destructors)) HeapLeakChecker::DoMainHeapCheck();
}

void HeapCheckAfterDestructors() {
  base_logging::BeginTheEnd();
  log_sinks_may_be_gone.store(true, std::memory_order_release);
  if (absl::GetFlag(FLAGS_heap_check_after_destructors) && HeapLeakChecker::DoMainHeapCheck()) {
    ::SleepFor(absl::Milliseconds(500));
  }
  CheckerLockHolder holder;
  ABSL_RAW_CHECK(!do_main_heap_check, "should have done it");
}

// Counted by a static initialiser; its exit-time handler (run with the
// destructors of static objects, in reverse order of registration) runs the
// check after the destructors when the count drops to 0.
struct HeapCheckerPrePost {
  HeapCheckerPrePost() { ++prepost_count; }
  ~HeapCheckerPrePost() {
    if (prepost_count <= 0) abort();
    if (--prepost_count == 0) HeapCheckAfterDestructors();
  }
};
HeapCheckerPrePost heap_checker_prepost;

}  // namespace

bool HeapCheckerScansMapping(const char* filename) {
  if (strncmp(filename, "/dev/", 5) != 0) return true;
  return strcmp(filename, "/dev/zero") == 0 || strncmp(filename, "/dev/zero ", 10) == 0 ||
         strncmp(filename, "/dev/shm/", 9) == 0;
}

// ---------------------------------------------------------------------------
// HeapLeakChecker.

bool HeapLeakChecker::IsActive() { return heap_checking_on.load(std::memory_order_acquire); }

int HeapLeakChecker::InternalAllocationCountForTesting() {
  return internal_allocation_count.load();
}

HeapLeakChecker::HeapLeakChecker()
    : lock_(absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL), symbolizer_(&Symbolize) {
  StartCheck("_main_", !absl::GetFlag(FLAGS_heap_check_before_constructors));
}

void HeapLeakChecker::StartCheck(const char* name, bool take_start_snapshot) {
  SpinLockHolder l(&lock_);
  name_ = nullptr;
  start_snapshot_ = nullptr;
  has_checked_ = false;
  inuse_bytes_increase_ = 0;
  inuse_allocs_increase_ = 0;
  const size_t length = strlen(name) + 1;
  char* copy = new char[length];
  IgnoreObject(copy);
  bool kept = false;
  {
    CheckerLockHolder holder;
    MemoryRegionMap::LockHolder region_holder;
    if (heap_checking_on.load() && profile_prefix != nullptr) {
      memcpy(copy, name, length);
      name_ = copy;
      kept = true;
      if (take_start_snapshot) start_snapshot_ = heap_profile->SnapshotAllocations();
    } else {
      ABSL_RAW_LOG(WARNING, "Heap checker is not active, hence checker \"%s\" will do nothing!",
                   name);
      ABSL_RAW_LOG(WARNING,
                   "To activate depend on //base:heapcheck or specify --heap_check=<mode> on the "
                   "command line or define HEAPCHECK=<mode> in the environment.");
    }
  }
  if (!kept) delete[] copy;
}

HeapLeakChecker::Printer HeapLeakChecker::GetDefaultPrinter() { return {&DefaultPrint, nullptr}; }

bool HeapLeakChecker::CheckForLeaks(Printer printer) {
  const bool run_in_this_thread = ProfilingRegistrationActive();
  SpinLockHolder l(&lock_);
  LockChecker();
  if (!heap_checking_on.load()) {
    if (name_ != nullptr) {
      ABSL_RAW_LOG(WARNING,
                   "Heap leak checker got turned off after checker \"%s\" has been created, no "
                   "leak check is being done for it!",
                   name_);
    }
    UnlockChecker();
    return true;
  }
  CheckerAllocator::Delete(global_caller_ranges);
  global_caller_ranges = nullptr;
  if (ScanProcMapsLocked(DISABLE_LIBRARY_CODE) != MAPS_USED) {
    ABSL_RAW_LOG(ERROR, "Something broke in /proc/self/maps while this process was running; "
                 "reporting no leaks");
    UnlockChecker();
    return true;
  }
  const int allocation_count_before = internal_allocation_count.load();
  if (name_ == nullptr) {
    ABSL_RAW_LOG(FATAL, "Heap leak checker must not be turned on after construction of a "
                 "HeapLeakChecker");
  }
  MemoryRegionMap::Lock();
  FindLiveObjectsLocked(&printer, run_in_this_thread);
  auto* leaks = heap_profile->SnapshotUnmarked(
      static_cast<const HeapProfileTable::AllocationSnapshot*>(start_snapshot_));
  inuse_bytes_increase_ = leaks->total().alloc_size;
  inuse_allocs_increase_ = leaks->total().allocs;
  const bool have_leaks = leaks->total().allocs != 0 || leaks->total().alloc_size != 0;
  char* profile_name = nullptr;
  if (have_leaks) {
    const size_t size = strlen(profile_prefix) + strlen(name_) + 11;
    profile_name = static_cast<char*>(CheckerAllocator::Allocate(size));
    snprintf(profile_name, size, "%s.%s-end%s", profile_prefix, name_, ".heap");
  } else {
    heap_profile->FreeSnapshot(leaks);
    leaks = nullptr;
    const int after = internal_allocation_count.load();
    if (after != allocation_count_before) {
      ABSL_RAW_LOG(FATAL, "Internal HeapChecker leak of %d objects ; %d -> %d",
                   after - allocation_count_before, allocation_count_before, after);
    }
  }
  const int64_t allocs_live = heap_profile->total().allocs - heap_profile->total().frees;
  const int64_t bytes_live = heap_profile->total().alloc_size - heap_profile->total().free_size;
  MemoryRegionMap::Unlock();
  UnlockChecker();
  has_checked_ = true;
  if (!have_leaks) {
    if (absl::GetFlag(FLAGS_heap_check_max_pointer_offset) == -1) {
      ABSL_RAW_LOG(WARNING,
                   "Found no leaks without max_pointer_offset restriction: it's possible that the "
                   "default value of heap_check_max_pointer_offset flag is too low. Do you use "
                   "pointers with larger than that offsets pointing in the middle of "
                   "heap-allocated objects?");
    }
    const std::string summary = absl::StrFormat(
        "No leaks found for check \"%s\" (but no 100%% guarantee that there aren't any): found "
        "%d reachable heap objects of %d bytes",
        name_, allocs_live, bytes_live);
    LogCheckLine(base_logging::INFO, __LINE__, summary.c_str());
    return true;
  }
  leaks->WriteLeakReport(symbolizer_, printer, name_, profile_name);
  if (absl::GetFlag(FLAGS_heap_check_identify_leaks)) leaks->ListLeakedObjects(printer);
  const int collected_depth = skip_stack_traces ? 0 : kMaxStackDepth;
  if (disabled_code_ranges != nullptr) {
    for (const auto& [end, range] : *disabled_code_ranges) {
      if (range.max_depth > collected_depth) {
        printer(
            "\n\nHeap leak checker does not collect deep enough stack traces to apply "
            "suppressions. Add deppendency on '//base:heapchecker-stack_trace'\n");
        break;
      }
    }
  }
  if (skip_stack_traces) {
    printer("\n\nUse --config=leak_backtraces or --config=asan for better reports\n");
  } else {
    PrintPprofHint(printer, profile_name);
  }
  {
    CheckerLockHolder holder;
    heap_profile->FreeSnapshot(leaks);
    CheckerAllocator::Free(profile_name);
  }
  return false;
}

bool HeapLeakChecker::CheckWholeProgram(Printer printer) {
  HeapLeakChecker* checker;
  {
    CheckerLockHolder holder;
    checker = main_checker;
  }
  if (checker == nullptr) return true;
  return checker->CheckForLeaks(printer);
}

bool HeapLeakChecker::WholeProgramCheckPending() {
  CheckerLockHolder holder;
  return heap_checking_on.load() && do_main_heap_check &&
         !(__lsan_is_turned_off != nullptr && __lsan_is_turned_off() != 0);
}

bool HeapLeakChecker::DoMainHeapCheck() {
  const int32_t delay = absl::GetFlag(FLAGS_heap_check_delay_seconds);
  if (delay > 0) ::SleepFor(absl::Seconds(delay));
  {
    CheckerLockHolder holder;
    if (!do_main_heap_check) return false;
    do_main_heap_check = false;
  }
  if (__lsan_is_turned_off != nullptr && __lsan_is_turned_off() != 0) return false;
  LogCheckLine(base_logging::INFO, __LINE__, "HeapChecker started...");
  FileLeakPrinter file_printer;
  CombinedPrinter full{{GetDefaultPrinter(), file_printer.GetProcessPrinter(),
                        file_printer.GetXmlPrinter()},
                       3};
  if (CheckWholeProgram(full.AsPrinter())) {
    CombinedPrinter log_and_xml{{GetDefaultPrinter(), file_printer.GetXmlPrinter()}, 2};
    if (const char* path = getenv("TEST_WARNINGS_OUTPUT_FILE"); path != nullptr) {
      const int total = ReadWarningsFile(path);
      if (total >= 0) {
        char* const buffer = g_warnings;
        // The last byte read is dropped (it is the warning line's newline).
        if (total > 0) buffer[total - 1] = '\0';
        if (strstr(buffer, kLeakWarning) != nullptr) {
          log_and_xml.AsPrinter()("HeapLeakChecker: memory leak in other process");
          log_and_xml.AsPrinter()(buffer);
          file_printer.Close();
          FlushCheckLines();
          base_logging::FlushAllLogFiles();
          fflush(nullptr);
          _exit(66);
        }
      }
    }
    LogCheckLine(base_logging::INFO, __LINE__, "HeapChecker done.");
    FlushCheckLines();
    // Nothing was printed: the printer's destructor checks that no file
    // was opened.
    return true;
  }
  if (absl::GetFlag(FLAGS_heap_check_identify_leaks)) {
    if (getenv("QUORIX_DEBUG_ON_FAILURE") != nullptr) {
      ABSL_RAW_LOG(FATAL, "Whole-program memory leaks found.");
    }
    const std::string target(BuildTarget());
    const std::string hint = absl::StrFormat(
        "Whole-program memory leaks found.\nTo inspect leaked objects, use:\n  sudo sysctl -w "
        "kernel.yama.ptrace_scope=0\n  brivo run -c dbg %s --dynamic_mode=off "
        "--test_env=QUORIX_DEBUG_ON_FAILURE=gdb\n",
        target);
    LogCheckLine(base_logging::ERROR, __LINE__, hint.c_str());
  }
  LogCheckLine(base_logging::ERROR, __LINE__,
               "Exiting with error code (instead of crashing) because of whole-program memory "
               "leaks");
  WriteLeakWarning();
  file_printer.Close();
  // No exit handlers and no destructors run; the log's lines and the
  // standard streams are flushed first, so that their last lines are kept.
  FlushCheckLines();
  base_logging::FlushAllLogFiles();
  fflush(nullptr);
  _exit(66);
}

// File printer.

HeapLeakChecker::FileLeakPrinter::~FileLeakPrinter() {
  ABSL_RAW_CHECK(!process_fd_.has_value(), "");
  ABSL_RAW_CHECK(!xml_fd_.has_value(), "");
}

HeapLeakChecker::Printer HeapLeakChecker::FileLeakPrinter::GetProcessPrinter() {
  return {&PrintToProcessFile, this};
}

HeapLeakChecker::Printer HeapLeakChecker::FileLeakPrinter::GetXmlPrinter() {
  return {&PrintToXmlFile, this};
}

void HeapLeakChecker::FileLeakPrinter::PrintToProcessFile(void* context, const char* text) {
  auto* self = static_cast<FileLeakPrinter*>(context);
  if (!self->process_fd_.has_value()) {
    int fd = -1;
    if (const char* dir = getenv("TEST_UNDECLARED_OUTPUTS_DIR"); dir != nullptr) {
      char path[1024];
      snprintf(path, sizeof(path), "%s/HeapLeakChecker.%d.txt", dir, getpid());
      fd = RawOpenForWrite(path);
    }
    self->process_fd_ = fd;
  }
  if (*self->process_fd_ == -1) return;
  RawWriteString(*self->process_fd_, text);
  RawWriteString(*self->process_fd_, "\n");
}

void HeapLeakChecker::FileLeakPrinter::PrintToXmlFile(void* context, const char* text) {
  auto* self = static_cast<FileLeakPrinter*>(context);
  if (!self->xml_fd_.has_value()) {
    int fd = -1;
    if (const char* path = getenv("XML_OUTPUT_FILE"); path != nullptr) {
      fd = RawOpenForWrite(path);
      if (fd != -1) {
        RawWriteString(fd, kXmlHeader);
        WriteXmlEscaped(fd, kLeakWarning, strlen(kLeakWarning));
        const absl::string_view target = BuildTarget();
        WriteXmlEscaped(fd, target.data(), target.size());
        RawWriteString(fd, kXmlDetails);
      }
    }
    self->xml_fd_ = fd;
  }
  if (*self->xml_fd_ == -1) return;
  if (text == nullptr) text = "";
  WriteXmlEscaped(*self->xml_fd_, text, strlen(text));
  RawWriteString(*self->xml_fd_, "\n");
}

void HeapLeakChecker::FileLeakPrinter::Close() {
  if (process_fd_.has_value()) {
    if (*process_fd_ != -1) RawClose(*process_fd_);
    process_fd_.reset();
  }
  if (xml_fd_.has_value()) {
    if (*xml_fd_ != -1) {
      RawWriteString(*xml_fd_, kXmlTrailer);
      RawClose(*xml_fd_);
    }
    xml_fd_.reset();
  }
}

// ---------------------------------------------------------------------------
// The leak-check interface.

void HeapLeakChecker::IgnoreObject(const void* ptr) {
  if (!heap_checking_on.load(std::memory_order_relaxed)) return;
  // Asked before the lock: the first question of a site may allocate.
  const bool verbose = VLOG_IS_ON(1);
  CheckerLockHolder holder;
  if (!heap_checking_on.load(std::memory_order_relaxed)) return;
  const void* start;
  size_t size;
  if (!heap_profile->FindInsideAlloc(ptr, largest_heap_object, &start, &size)) {
    ABSL_RAW_LOG(ERROR, "No live heap object at %p to ignore", ptr);
    return;
  }
  if (ignored_set == nullptr) ignored_set = CheckerAllocator::New<IgnoredSet>();
  if (!ignored_set->insert(LiveRange{reinterpret_cast<uintptr_t>(start), size, HEAP_OBJECT})
           .second) {
    if (verbose) ABSL_RAW_LOG(INFO, "Object at %p has already been added", start);
  }
}

void HeapLeakChecker::AddRootRange(const void* ptr, size_t size) {
  if (!heap_checking_on.load(std::memory_order_relaxed)) return;
  CheckerLockHolder holder;
  if (!heap_checking_on.load(std::memory_order_relaxed)) return;
  if (ignored_set == nullptr) ignored_set = CheckerAllocator::New<IgnoredSet>();
  if (!ignored_set->insert(LiveRange{reinterpret_cast<uintptr_t>(ptr), size, GLOBAL_DATA})
           .second) {
    ABSL_RAW_LOG(WARNING, "Root range at %p has already been added", ptr);
  }
}

void HeapLeakChecker::RemoveRootRange(const void* ptr, size_t size) {
  if (!heap_checking_on.load(std::memory_order_relaxed)) return;
  CheckerLockHolder holder;
  if (!heap_checking_on.load(std::memory_order_relaxed)) return;
  if (ignored_set == nullptr ||
      ignored_set->erase(LiveRange{reinterpret_cast<uintptr_t>(ptr), size, GLOBAL_DATA}) == 0) {
    ABSL_RAW_LOG(FATAL, "Root range at %p has not been registered", ptr);
  }
}

HeapLeakChecker::ThreadDisabler::ThreadDisabler() : counter_(&thread_disable_count) {
  ++*counter_;
}

HeapLeakChecker::ThreadDisabler::~ThreadDisabler() {
  if (*counter_ > 0) {
    --*counter_;
  } else {
    if (VLOG_IS_ON(0)) {
      ABSL_RAW_LOG(INFO, "Thread disable counter underflow %p : %d", static_cast<void*>(counter_),
                   *counter_);
    }
  }
}

// ---------------------------------------------------------------------------
// The project's leak-check functions: every checker the process may run is
// told. absl's interface is told in every case; in a sanitized build the
// sanitizer's leak checker, which absl's build here does not reach, is told
// directly.

void DoIgnoreLeak(const void* ptr) {
  if (ptr == nullptr) return;
  if (HeapLeakChecker::IsActive()) HeapLeakChecker::IgnoreObject(ptr);
  absl::IgnoreLeak(ptr);
#if defined(QUORIX_HAVE_LSAN)
  __lsan_ignore_object(ptr);
#endif
}

void RegisterLivePointers(const void* ptr, size_t size) {
  if (HeapLeakChecker::IsActive()) HeapLeakChecker::AddRootRange(ptr, size);
  absl::RegisterLivePointers(ptr, size);
#if defined(QUORIX_HAVE_LSAN)
  __lsan_register_root_region(ptr, size);
#endif
}

void UnRegisterLivePointers(const void* ptr, size_t size) {
  if (HeapLeakChecker::IsActive()) HeapLeakChecker::RemoveRootRange(ptr, size);
  absl::UnRegisterLivePointers(ptr, size);
#if defined(QUORIX_HAVE_LSAN)
  __lsan_unregister_root_region(ptr, size);
#endif
}

LeakCheckDisabler::LeakCheckDisabler() {
#if defined(QUORIX_HAVE_LSAN)
  __lsan_disable();
#endif
}

LeakCheckDisabler::~LeakCheckDisabler() {
#if defined(QUORIX_HAVE_LSAN)
  __lsan_enable();
#endif
}

}  // namespace quorix

// ---------------------------------------------------------------------------
// Start-up.

void HeapCheckerEarlyStart() {
  using namespace quorix;  // NOLINT: the checker's own state
  CheckerLockHolder holder;
  if (early_start_has_run) return;
  early_start_has_run = true;
  if (absl::HaveLeakSanitizer()) return;
  // The raw command line, with system calls only: this runs before any
  // constructor, and may run inside the first allocation.
  char cmdline[8192];
  size_t length = 0;
  const long fd = quorix_raw::RawSyscall(SYS_openat, AT_FDCWD,
                                         quorix_raw::Arg("/proc/self/cmdline"), O_RDONLY);
  if (!quorix_raw::RawFailed(fd)) {
    while (length < sizeof(cmdline) - 1) {
      const long n = quorix_raw::RawSyscall(SYS_read, fd, quorix_raw::Arg(cmdline + length),
                                            sizeof(cmdline) - 1 - length);
      if (n == -EINTR) continue;
      if (quorix_raw::RawFailed(n) || n == 0) break;
      length += static_cast<size_t>(n);
    }
    quorix_raw::RawSyscall(SYS_close, fd);
  }
  cmdline[length] = '\0';
  death_test_child = ContainsBytes(cmdline, length, kDeathTestFlag);
  if (ContainsBytes(cmdline, length, kHeapCheckFlag)) BeforeConstructorsLocked();
}

void StartHeapLeakChecker() {
  using namespace quorix;  // NOLINT: the checker's own state
  {
    CheckerLockHolder holder;
    ABSL_RAW_CHECK(!internal_init_start_has_run,
                   "Heap-check constructor called twice.  Perhaps you both linked in the heap "
                   "checker, and also used LD_PRELOAD to load it?");
    internal_init_start_has_run = true;
    if (!g_heap_check_requested || death_test_child) {
      TurnItselfOff();
      return;
    }
  }
  if (!absl::GetFlag(FLAGS_heap_check_run_under_gdb) && IsBeingTraced()) {
    ABSL_RAW_LOG(WARNING, "Someone is ptrace()ing us; will turn itself off");
    CheckerLockHolder holder;
    TurnItselfOff();
    return;
  }
  {
    CheckerLockHolder holder;
    // Without the allocator's hooks nothing can be recorded. Choice: one
    // warning line and the process goes on unchecked, as a traced process
    // does (above); the fatal self-test below stays for hooks that are
    // there but miss the program's allocations, a broken build. Programs
    // of a build without sanitizers run on the minimal allocator
    // (QUORIX_USE_TCMALLOC); a sanitized build brings its own allocator and
    // its own leak checker.
    // A log line, not a raw one: start-up has set the log up by now, and a
    // raw WARNING reaches only standard error, and only below the stderr
    // threshold.
    if (!MallocHook::HooksAvailable()) {
      LOG(WARNING) << "Heap leak checker cannot hook this program's allocator; heap checking "
                      "stays off";
      TurnItselfOff();
      return;
    }
    if (!constructor_heap_profiling) {
      ABSL_RAW_LOG(FATAL,
                   "Cannot start so late. You have to enable heap checking with "
                   "--heap_check=true *early* (in the first 4Kb) on the command line or via a "
                   "dependency on //base:heapcheck.The leak checking mode can be changed via "
                   "HeapLeakChecker::SetEnabled before InitQuorix() is called.");
    }
    heap_checking_on.store(true);
    if (ScanProcMapsLocked(DISABLE_LIBRARY_CODE) != MAPS_USED) {
      TurnItselfOff();
      return;
    }
  }
  // The directory of the leak profiles.
  std::string dir;
  bool have_dir = false;
  if (getenv("ZALT_TASK_HANDLE") == nullptr && getenv("UNITTEST_ON_ZALT") == nullptr) {
    if (const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("test_tmpdir");
        flag != nullptr && !flag->IsRetired()) {
      dir = flag->CurrentValue();
      have_dir = true;
    }
  }
  if (!have_dir) {
    if (const char* log_dir = getenv("QUORIX_LOG_DIR"); log_dir != nullptr) {
      dir = log_dir;
    } else if (const char* tmp = getenv("TEST_TMPDIR"); tmp != nullptr) {
      dir = tmp;
    } else {
      dir = "/tmp";  // our default: the system temporary directory
    }
  }
  char pid_text[15];
  snprintf(pid_text, sizeof(pid_text), ".%d", static_cast<int>(getpid()));
  const std::string prefix =
      dir + "/" + absl::flags_internal::ShortProgramInvocationName() + pid_text;
  char* prefix_copy = new char[prefix.size() + 1];
  memcpy(prefix_copy, prefix.c_str(), prefix.size() + 1);
  {
    CheckerLockHolder holder;
    profile_prefix = prefix_copy;
  }
  // Self-test: the hooks see this program's allocations.
  void* (*volatile allocate)(size_t) = &::operator new;
  void (*volatile deallocate)(void*) = &::operator delete;
  void* test_str = allocate(5);
  {
    CheckerLockHolder holder;
    size_t size;
    if (!heap_profile->FindAlloc(test_str, &size)) SelfTestFailed();
  }
  deallocate(test_str);
  // The thread that writes the report's files at the end (see
  // RunMainHeapCheckAtExit), made now: the end makes none.
  base_logging::StartWorkerForTheEnd();
  atexit(&RunMainHeapCheckAtExit);
  HeapLeakChecker* checker = new HeapLeakChecker();
  {
    CheckerLockHolder holder;
    main_checker = checker;
    do_main_heap_check = true;
    ABSL_RAW_CHECK(heap_checking_on.load() && constructor_heap_profiling,
                   "Leak checking is expected to be fully turned on now");
  }
}
