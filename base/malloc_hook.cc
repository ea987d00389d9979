#include "base/malloc_hook.h"

#include <dlfcn.h>
#include <gperftools/malloc_hook_c.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"

// The allocator's C hook interface, referenced weakly: a program that does
// not run on the allocator (the sanitizer builds) links and runs with these
// null, and then has no hooks.
#pragma weak MallocHook_AddNewHook
#pragma weak MallocHook_RemoveNewHook
#pragma weak MallocHook_AddDeleteHook
#pragma weak MallocHook_RemoveDeleteHook
#pragma weak MallocHook_AddMmapHook
#pragma weak MallocHook_RemoveMmapHook
#pragma weak MallocHook_AddMremapHook
#pragma weak MallocHook_RemoveMremapHook
#pragma weak MallocHook_AddMunmapHook
#pragma weak MallocHook_RemoveMunmapHook
#pragma weak MallocHook_AddSbrkHook
#pragma weak MallocHook_RemoveSbrkHook

// The bounds of this adapter's hook code (the trampolines below), which the
// linker defines for the section of that name.
extern "C" char __start_quorix_malloc_hook[] __attribute__((weak));
extern "C" char __stop_quorix_malloc_hook[] __attribute__((weak));

#define QUORIX_MALLOC_HOOK_SECTION __attribute__((section("quorix_malloc_hook"), noinline))

namespace quorix {
namespace {

// How deep the calling thread is inside hooks that the trampolines run.
// GetCallerStackTrace looks for the hook path only when it is above 0.
thread_local int hook_depth = 0;

struct HookDepthScope {
  HookDepthScope() { ++hook_depth; }
  ~HookDepthScope() { --hook_depth; }
};

// One kind of hook: the registered hooks in fixed slots, read by the
// trampoline without a lock; Add and Remove serialise on `lock`. The
// trampoline is registered with the allocator while any slot is taken, so
// that the allocator's mapping functions take their fast path otherwise.
template <typename Hook>
struct HookList {
  std::atomic<Hook> slots[MallocHook::kMaxHooksPerKind];
};

absl::base_internal::SpinLock hook_lists_lock(absl::kConstInit,
                                              absl::base_internal::SCHEDULE_KERNEL_ONLY);

template <typename Hook, typename CHook>
bool AddToList(HookList<Hook>& list, Hook hook, CHook trampoline, int (*add)(CHook)) {
  if (hook == nullptr || add == nullptr) return false;
  absl::base_internal::SpinLockHolder holder(&hook_lists_lock);
  int free_slot = -1;
  bool empty = true;
  for (int i = 0; i < MallocHook::kMaxHooksPerKind; ++i) {
    const Hook current = list.slots[i].load(std::memory_order_relaxed);
    if (current == hook) return false;
    if (current == nullptr) {
      if (free_slot < 0) free_slot = i;
    } else {
      empty = false;
    }
  }
  if (free_slot < 0) return false;
  list.slots[free_slot].store(hook, std::memory_order_release);
  if (empty && add(trampoline) == 0) {
    list.slots[free_slot].store(nullptr, std::memory_order_relaxed);
    return false;
  }
  return true;
}

template <typename Hook, typename CHook>
bool RemoveFromList(HookList<Hook>& list, Hook hook, CHook trampoline, int (*remove)(CHook)) {
  if (hook == nullptr || remove == nullptr) return false;
  absl::base_internal::SpinLockHolder holder(&hook_lists_lock);
  bool found = false;
  bool empty = true;
  for (int i = 0; i < MallocHook::kMaxHooksPerKind; ++i) {
    const Hook current = list.slots[i].load(std::memory_order_relaxed);
    if (current == hook) {
      list.slots[i].store(nullptr, std::memory_order_release);
      found = true;
    } else if (current != nullptr) {
      empty = false;
    }
  }
  if (found && empty) remove(trampoline);
  return found;
}

HookList<MallocHook::NewHook> new_hooks;
HookList<MallocHook::DeleteHook> delete_hooks;
HookList<MallocHook::MmapHook> mmap_hooks;
HookList<MallocHook::MremapHook> mremap_hooks;
HookList<MallocHook::MunmapHook> munmap_hooks;
HookList<MallocHook::SbrkHook> sbrk_hooks;

// The trampolines the allocator calls. They live in their own section so
// that stack traces can tell their frames (see GetCallerStackTrace).
extern "C" {

QUORIX_MALLOC_HOOK_SECTION void QuorixNewTrampoline(const void* ptr, size_t size) {
  HookDepthScope scope;
  for (auto& slot : new_hooks.slots) {
    if (const auto hook = slot.load(std::memory_order_acquire)) hook(ptr, size);
  }
}

QUORIX_MALLOC_HOOK_SECTION void QuorixDeleteTrampoline(const void* ptr) {
  HookDepthScope scope;
  for (auto& slot : delete_hooks.slots) {
    if (const auto hook = slot.load(std::memory_order_acquire)) hook(ptr);
  }
}

QUORIX_MALLOC_HOOK_SECTION void QuorixMmapTrampoline(const void* result, const void* start,
                                                     size_t size, int protection, int flags,
                                                     int fd, off_t offset) {
  HookDepthScope scope;
  for (auto& slot : mmap_hooks.slots) {
    if (const auto hook = slot.load(std::memory_order_acquire)) {
      hook(result, start, size, protection, flags, fd, offset);
    }
  }
}

QUORIX_MALLOC_HOOK_SECTION void QuorixMremapTrampoline(const void* result, const void* old_addr,
                                                       size_t old_size, size_t new_size,
                                                       int flags, const void* new_addr) {
  HookDepthScope scope;
  for (auto& slot : mremap_hooks.slots) {
    if (const auto hook = slot.load(std::memory_order_acquire)) {
      hook(result, old_addr, old_size, new_size, flags, new_addr);
    }
  }
}

// The allocator calls its munmap hooks before the unmap and without its
// result: every reported unmap counts as done.
QUORIX_MALLOC_HOOK_SECTION void QuorixMunmapTrampoline(const void* ptr, size_t size) {
  HookDepthScope scope;
  for (auto& slot : munmap_hooks.slots) {
    if (const auto hook = slot.load(std::memory_order_acquire)) hook(ptr, size, 0);
  }
}

QUORIX_MALLOC_HOOK_SECTION void QuorixSbrkTrampoline(const void* result, ptrdiff_t increment) {
  HookDepthScope scope;
  for (auto& slot : sbrk_hooks.slots) {
    if (const auto hook = slot.load(std::memory_order_acquire)) hook(result, increment);
  }
}

}  // extern "C"

// Code ranges that classify frames, found once.
struct CodeRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool Contains(uintptr_t pc) const { return begin <= pc && pc < end; }
};

struct CodeRanges {
  CodeRange allocator;         // the allocator library's executable segment
  CodeRange interposers[5];    // its mmap, mmap64, munmap, mremap, sbrk
  CodeRange adapter;           // the trampolines above
};

CodeRanges code_ranges;
absl::once_flag code_ranges_once;
std::atomic<uintptr_t> extra_allocator_begin{0};
std::atomic<uintptr_t> extra_allocator_end{0};

int FindExecutableSegment(struct dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<CodeRange*>(data);
  const uintptr_t probe = range->begin;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD || (phdr.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + phdr.p_vaddr;
    const uintptr_t end = begin + phdr.p_memsz;
    if (begin <= probe && probe < end) {
      range->begin = begin;
      range->end = end;
      return 1;
    }
  }
  return 0;
}

// The extent of the function at `address`, from its dynamic symbol.
CodeRange FunctionRange(const void* address) {
  Dl_info info;
  void* symbol_entry = nullptr;
  if (dladdr1(address, &info, &symbol_entry, RTLD_DL_SYMENT) == 0 || symbol_entry == nullptr ||
      info.dli_saddr == nullptr) {
    return {};
  }
  const auto* symbol = static_cast<const ElfW(Sym)*>(symbol_entry);
  const auto begin = reinterpret_cast<uintptr_t>(info.dli_saddr);
  const size_t size = symbol->st_size > 0 ? symbol->st_size : 1;
  return {begin, begin + size};
}

void FindCodeRanges() {
  if (__start_quorix_malloc_hook != nullptr) {
    code_ranges.adapter = {reinterpret_cast<uintptr_t>(__start_quorix_malloc_hook),
                           reinterpret_cast<uintptr_t>(__stop_quorix_malloc_hook)};
  }
  if (!MallocHook::HooksAvailable()) return;
  // The allocator library is the object that holds its hook interface.
  CodeRange allocator;
  allocator.begin = reinterpret_cast<uintptr_t>(&MallocHook_AddMmapHook);
  if (dl_iterate_phdr(&FindExecutableSegment, &allocator) == 0) return;
  code_ranges.allocator = allocator;
  // Its mapping functions are the ones the dynamic look-up finds for these
  // names, when they lie in it: it comes before the C library.
  using MmapFunction = void* (*)(void*, size_t, int, int, int, off_t);
  using Mmap64Function = void* (*)(void*, size_t, int, int, int, off64_t);
  using MunmapFunction = int (*)(void*, size_t);
  using MremapFunction = void* (*)(void*, size_t, size_t, int, ...);
  using SbrkFunction = void* (*)(intptr_t);
  const void* functions[5] = {
      reinterpret_cast<const void*>(static_cast<MmapFunction>(&::mmap)),
      reinterpret_cast<const void*>(static_cast<Mmap64Function>(&::mmap64)),
      reinterpret_cast<const void*>(static_cast<MunmapFunction>(&::munmap)),
      reinterpret_cast<const void*>(static_cast<MremapFunction>(&::mremap)),
      reinterpret_cast<const void*>(static_cast<SbrkFunction>(&::sbrk)),
  };
  for (int i = 0; i < 5; ++i) {
    if (allocator.Contains(reinterpret_cast<uintptr_t>(functions[i]))) {
      code_ranges.interposers[i] = FunctionRange(functions[i]);
    }
  }
}

const CodeRanges& GetCodeRanges() {
  absl::call_once(code_ranges_once, &FindCodeRanges);
  return code_ranges;
}

MallocHook::Section Classify(const CodeRanges& ranges, uintptr_t pc) {
  if (ranges.adapter.Contains(pc)) return MallocHook::Section::kHook;
  for (const CodeRange& range : ranges.interposers) {
    if (range.Contains(pc)) return MallocHook::Section::kHook;
  }
  if (ranges.allocator.Contains(pc)) return MallocHook::Section::kAllocator;
  const uintptr_t extra_begin = extra_allocator_begin.load(std::memory_order_acquire);
  if (extra_begin <= pc && pc < extra_allocator_end.load(std::memory_order_acquire)) {
    return MallocHook::Section::kAllocator;
  }
  return MallocHook::Section::kOther;
}

struct TraceState {
  const CodeRanges* ranges;
  void** result;
  MallocHook::Section* sections;
  int max_depth;
  int skip;
  int depth;
  bool own_frame;        // the first frame is GetCallerStackTrace's own
  bool before_adapter;   // inside a hook, above this adapter's frames
  bool in_hook_path;     // between this adapter's frames and the mapping function
};

_Unwind_Reason_Code TraceFrame(struct _Unwind_Context* context, void* argument) {
  auto* state = static_cast<TraceState*>(argument);
  int before_instruction = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (state->own_frame) {
    state->own_frame = false;
    return _URC_NO_REASON;
  }
  // A return address may be one past its call's function: classify the
  // call instruction's last byte.
  const uintptr_t pc = before_instruction ? ip : ip - 1;
  const bool in_adapter = state->ranges->adapter.Contains(pc);
  if (state->before_adapter) {
    if (!in_adapter) return _URC_NO_REASON;
    state->before_adapter = false;
    state->in_hook_path = true;
    return _URC_NO_REASON;
  }
  const MallocHook::Section section = Classify(*state->ranges, pc);
  if (state->in_hook_path) {
    // The adapter's frames, then the allocator's code that called them, up
    // to its mapping function.
    if (in_adapter || section == MallocHook::Section::kAllocator) return _URC_NO_REASON;
    state->in_hook_path = false;
  }
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  state->result[state->depth] = reinterpret_cast<void*>(ip);
  if (state->sections != nullptr) state->sections[state->depth] = section;
  ++state->depth;
  return state->depth < state->max_depth ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

bool MallocHook::HooksAvailable() { return &MallocHook_AddMmapHook != nullptr; }

bool MallocHook::AddNewHook(NewHook hook) {
  GetCodeRanges();
  return AddToList(new_hooks, hook, &QuorixNewTrampoline, MallocHook_AddNewHook);
}
bool MallocHook::RemoveNewHook(NewHook hook) {
  return RemoveFromList(new_hooks, hook, &QuorixNewTrampoline, MallocHook_RemoveNewHook);
}
bool MallocHook::AddDeleteHook(DeleteHook hook) {
  GetCodeRanges();
  return AddToList(delete_hooks, hook, &QuorixDeleteTrampoline, MallocHook_AddDeleteHook);
}
bool MallocHook::RemoveDeleteHook(DeleteHook hook) {
  return RemoveFromList(delete_hooks, hook, &QuorixDeleteTrampoline,
                        MallocHook_RemoveDeleteHook);
}

bool MallocHook::AddMmapHook(MmapHook hook) {
  GetCodeRanges();
  return AddToList(mmap_hooks, hook, &QuorixMmapTrampoline, MallocHook_AddMmapHook);
}
bool MallocHook::RemoveMmapHook(MmapHook hook) {
  return RemoveFromList(mmap_hooks, hook, &QuorixMmapTrampoline, MallocHook_RemoveMmapHook);
}
bool MallocHook::AddMremapHook(MremapHook hook) {
  GetCodeRanges();
  return AddToList(mremap_hooks, hook, &QuorixMremapTrampoline, MallocHook_AddMremapHook);
}
bool MallocHook::RemoveMremapHook(MremapHook hook) {
  return RemoveFromList(mremap_hooks, hook, &QuorixMremapTrampoline,
                        MallocHook_RemoveMremapHook);
}
bool MallocHook::AddMunmapHook(MunmapHook hook) {
  GetCodeRanges();
  return AddToList(munmap_hooks, hook, &QuorixMunmapTrampoline, MallocHook_AddMunmapHook);
}
bool MallocHook::RemoveMunmapHook(MunmapHook hook) {
  return RemoveFromList(munmap_hooks, hook, &QuorixMunmapTrampoline,
                        MallocHook_RemoveMunmapHook);
}
bool MallocHook::AddSbrkHook(SbrkHook hook) {
  GetCodeRanges();
  return AddToList(sbrk_hooks, hook, &QuorixSbrkTrampoline, MallocHook_AddSbrkHook);
}
bool MallocHook::RemoveSbrkHook(SbrkHook hook) {
  return RemoveFromList(sbrk_hooks, hook, &QuorixSbrkTrampoline, MallocHook_RemoveSbrkHook);
}

__attribute__((noinline)) int MallocHook::GetCallerStackTrace(void** result, Section* sections,
                                                              int max_depth, int skip_count) {
  if (max_depth <= 0) return 0;
  TraceState state;
  state.ranges = &GetCodeRanges();
  state.result = result;
  state.sections = sections;
  state.max_depth = max_depth;
  state.skip = skip_count > 0 ? skip_count : 0;
  state.depth = 0;
  state.own_frame = true;
  state.before_adapter = hook_depth > 0 && state.ranges->adapter.begin != 0;
  state.in_hook_path = false;
  _Unwind_Backtrace(&TraceFrame, &state);
  return state.depth;
}

void MallocHook::SetExtraAllocatorCodeForTesting(const void* begin, const void* end) {
  extra_allocator_end.store(0, std::memory_order_release);
  extra_allocator_begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
  extra_allocator_end.store(reinterpret_cast<uintptr_t>(end), std::memory_order_release);
}

}  // namespace quorix
