#include "base/examine_stack.h"

#include <poll.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "base/init_quorix_flags.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/out_of_memory_reserve.h"
#include "base/proc_maps.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/signal-handler.h"
#include "base/stderr_writer.h"

namespace {

// The flags' copies, read by the dumps without touching the flags library,
// which takes locks: a dump may run in a signal handler.
std::atomic<bool> g_symbolize{true};
std::atomic<int32_t> g_frames_limit{128};

// The room the symbolizer may need for one dump: its arena grows by
// mappings of 64 KiB and more (the names it caches, the table of loaded
// files), and a mapping that fails there ends the process ("mmap error").
constexpr size_t kSymbolizerRoom = size_t{1} << 20;

// Whether a dump names its frames: --symbolize_stacktrace, and room for the
// symbolizer. Choice: when the process has run out of memory (a failure
// under an address-space limit that even the reserves given back do not
// relieve), the frames are shown by their addresses alone, which need no
// memory, rather than risk the report on a mapping that fails.
bool SymbolizeFrames() {
  return g_symbolize.load(std::memory_order_relaxed) && CanMapMemory(kSymbolizerRoom);
}

// ---------------------------------------------------------------------------
// The unwinder.
//
// absl's own unwinder follows frame pointers, and most of the code of this
// program (the C library, the C++ library, absl itself, and everything in a
// build without -fno-omit-frame-pointer) has none: its stacks end after a
// frame or two. This one walks the call-frame tables with the compiler
// runtime's _Unwind_Backtrace, which also steps through the kernel's signal
// frame (the C library describes its signal return trampoline), so from a
// signal handler it reaches the interrupted code and on to main.

// Threading: a walk shares nothing with other walks. Its state is a
// WalkState on Walk's own frame; the only memory it writes that is not its
// own is the caller's buffer of program counters (and frame sizes), which
// the caller guards. absl's deadlock detection, for one, passes the stack
// records of its lock graph, under its internal spin lock.
struct WalkState {
  // The frame to count from: the one whose program counter is `anchor`; 0
  // counts from Walk's own frame.
  uintptr_t anchor;
  bool anchor_found = false;
  int frames_to_skip;
  void** pcs;
  int* sizes;
  int max_depth;
  int depth = 0;
  int dropped = 0;
  uintptr_t previous_cfa = 0;
};

_Unwind_Reason_Code VisitFrame(_Unwind_Context* context, void* argument) {
  WalkState& state = *static_cast<WalkState*>(argument);
  int before_instruction = 0;
  const uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // A frame spans from its caller's call-frame address down to its own.
  const uintptr_t cfa = _Unwind_GetCFA(context);
  const uintptr_t previous_cfa = state.previous_cfa;
  state.previous_cfa = cfa;
  if (!state.anchor_found) {
    if (state.anchor != 0 && pc != state.anchor) return _URC_NO_REASON;
    state.anchor_found = true;
  }
  if (state.frames_to_skip > 0) {
    --state.frames_to_skip;
    return _URC_NO_REASON;
  }
  if (state.depth == state.max_depth) {
    ++state.dropped;
    return _URC_NO_REASON;
  }
  state.pcs[state.depth] = reinterpret_cast<void*>(pc);
  if (state.sizes != nullptr) {
    state.sizes[state.depth] =
        previous_cfa != 0 && cfa > previous_cfa ? static_cast<int>(cfa - previous_cfa) : 0;
  }
  ++state.depth;
  return _URC_NO_REASON;
}

// Walks from the frame whose program counter is `anchor` (0: Walk's own
// frame), skipping `frames_to_skip` frames from it on. False when no frame
// has that counter.
ABSL_ATTRIBUTE_NOINLINE bool Walk(uintptr_t anchor, int frames_to_skip, void** pcs, int* sizes, int max_depth,
          int* depth, int* dropped) {
  WalkState state{.anchor = anchor,
                  .frames_to_skip = frames_to_skip,
                  .pcs = pcs,
                  .sizes = sizes,
                  .max_depth = max_depth};
  _Unwind_Backtrace(&VisitFrame, &state);
  *depth = state.depth;
  *dropped = state.dropped;
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();  // the frame counted for anchor 0 must exist
  return state.anchor_found;
}

// absl's unwinder interface. `skip_count` counts the frames to leave out
// from absl's frame that called this unwinder on (that frame included).
//
// With a signal context the walk starts at the interrupted frame, the one
// whose program counter is the context's, and absl's own frame is not on
// that path: the interrupted frame and skip_count - 2 more are left out, so
// that absl::GetStackFramesWithContext(..., skip 1, context) gives the
// callers of the interrupted function, whose own counter the "PC: " line
// shows. A context whose counter is not on this thread's stack (taken on
// another thread) is left to absl's frame-pointer walk.
ABSL_ATTRIBUTE_NOINLINE int UnwindWithCallFrameTables(void** pcs, int* sizes, int max_depth,
                                                      int skip_count, const void* uc,
                                                      int* min_dropped_frames) {
  int depth = 0;
  int dropped = 0;
  if (uc != nullptr) {
    const auto* context = static_cast<const ucontext_t*>(uc);
    const uintptr_t pc = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
    const int skip_from_interrupted = skip_count > 1 ? skip_count - 1 : 0;
    if (pc == 0 || !Walk(pc, skip_from_interrupted, pcs, sizes, max_depth, &depth, &dropped)) {
      return absl::DefaultStackUnwinder(pcs, sizes, max_depth, skip_count, uc,
                                        min_dropped_frames);
    }
  } else {
    // The frame of absl's that called this one returns to here.
    const uintptr_t into_caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (!Walk(into_caller, skip_count, pcs, sizes, max_depth, &depth, &dropped)) {
      // Never seen (a sanitizer's frame in between, say): count from absl's
      // frame as the one after Walk's and this one.
      Walk(0, skip_count + 2, pcs, sizes, max_depth, &depth, &dropped);
    }
  }
  if (min_dropped_frames != nullptr) *min_dropped_frames = dropped;
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return depth;
}

// Installed before main. The first walk loads what the unwinder caches;
// doing it here keeps later walks (in a signal handler, in a dying process)
// free of that.
const bool g_unwinder_installed = [] {
  void* warm_up[2];
  int depth = 0, dropped = 0;
  Walk(0, 0, warm_up, nullptr, 2, &depth, &dropped);
  absl::SetStackUnwinder(&UnwindWithCallFrameTables);
  return true;
}();

// ---------------------------------------------------------------------------
// Register and memory-map dumps.

// The general registers of the x86-64 signal context, in the order of its
// gregs array; three characters each.
constexpr const char* kRegisterNames[] = {
    " r8", " r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "efl", "cgf", "err", "trp", "msk", "cr2"};
static_assert(sizeof(kRegisterNames) / sizeof(kRegisterNames[0]) == NGREG);

// Text buffers of the memory-map dump: a line, and the last build prefix.
constexpr size_t kMapTextSize = 4346;
// The failing thread's buffers; no other thread touches them.
char g_failure_maps_buffer[ProcMapsIterator::kBufferSize];
char g_failure_line[kMapTextSize];
char g_failure_build_prefix[kMapTextSize];

void WriteMemoryMap(char* maps_buffer, char* line, char* build_prefix, StackTraceWriter writer,
                    void* argument) {
  ProcMapsIterator maps(0, maps_buffer);
  if (!maps.Valid()) return;
  writer("--- Memory map: ---\n", argument);
  build_prefix[0] = '\0';
  uint64_t start, end, offset;
  char* permissions;
  char* file;
  while (maps.Next(&start, &end, &permissions, &offset, nullptr, &file)) {
    const char* name = file;
    if (name[0] == '\0') ProcMapsIterator::ApplyFileMappingHint(&start, &end, &offset, &name);
    if (!FLAGS_dump_all_maps_on_failure && (permissions[2] != 'x' || name[0] == '\0')) continue;
    const char* marker = std::strstr(name, "-dbg/");
    if (marker == nullptr) marker = std::strstr(name, "-opt/");
    if (marker != nullptr) {
      const size_t prefix_length = static_cast<size_t>(marker + 4 - name);
      if (prefix_length < kMapTextSize &&
          std::strncmp(build_prefix, name, prefix_length) != 0) {
        std::memcpy(build_prefix, name, prefix_length);
        build_prefix[prefix_length] = '\0';
        snprintf(line, kMapTextSize, "  build=%s\n", build_prefix);
        writer(line, argument);
      }
    }
    int length;
    if (marker != nullptr) {
      length = snprintf(line, kMapTextSize, "  %08llx-%08llx: $build%s",
                        static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(end), marker + 4);
    } else {
      length = snprintf(line, kMapTextSize, "  %08llx-%08llx: %s",
                        static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(end), name);
    }
    if (length < 0) continue;
    // A name too long for the line keeps what fits, and the line its end.
    if (static_cast<size_t>(length) >= kMapTextSize - 32) length = kMapTextSize - 32;
    if (offset != 0) {
      snprintf(line + length, kMapTextSize - length, " (@%llx)\n",
               static_cast<unsigned long long>(offset));
    } else {
      snprintf(line + length, kMapTextSize - length, "\n");
    }
    writer(line, argument);
  }
}

}  // namespace

namespace examine_stack_internal {

void SetSymbolize(bool symbolize) { g_symbolize.store(symbolize, std::memory_order_relaxed); }

void SetFramesLimit(int32_t limit) { g_frames_limit.store(limit, std::memory_order_relaxed); }

int32_t FramesLimit() { return g_frames_limit.load(std::memory_order_relaxed); }

}  // namespace examine_stack_internal

void WriteToStderr(absl::string_view text) {
  if (text.empty()) return;
  // Through the standard-error writer, within a copy's bound: nothing that
  // may not run in a dying process, and no wait standard error can make
  // longer.
  WriteToStderrBefore(text, base_logging::StderrCopyDeadline());
}

bool StderrWritableWithin(int timeout_ms) {
  const int saved_errno = errno;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline_ms =
      int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000 + std::max(timeout_ms, 0);
  pollfd descriptor = {STDERR_FILENO, POLLOUT, 0};
  int ready;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline_ms - (int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000);
    ready = ::poll(&descriptor, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  errno = saved_errno;
  return ready == 1 && (descriptor.revents & POLLOUT) != 0 &&
         (descriptor.revents & (POLLERR | POLLNVAL)) == 0;
}

bool WriteToStderrWithin(absl::string_view text, int timeout_ms) {
  // Choice: no wait shorter than 100 ms: the writer's thread takes a
  // moment to be woken, and a standard error that takes bytes takes them
  // well within it.
  constexpr int64_t kLeastWaitNs = 100 * 1000 * 1000;
  return WriteToStderrBefore(text, base::scheduling::SteadyClockNanos() +
                                       std::max<int64_t>(int64_t{timeout_ms} * 1000000,
                                                         kLeastWaitNs));
}

void WriteToStderr(const char* text, void* /*argument*/) {
  WriteToStderr(absl::string_view(text, std::strlen(text)));
}

void WriteToOstream(const char* text, void* argument) {
  static_cast<std::ostream*>(argument)->write(text, static_cast<std::streamsize>(std::strlen(text)));
}

void WriteToFile(const char* text, void* argument) {
  std::fwrite(text, 1, std::strlen(text), static_cast<FILE*>(argument));
}

void AppendToString(const char* text, void* argument) {
  static_cast<std::string*>(argument)->append(text);
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip, StackTraceWriter writer, void* argument) {
  // One more frame dropped: this one.
  absl::debugging_internal::DumpStackTrace(skip + 1, g_frames_limit.load(std::memory_order_relaxed),
                                           SymbolizeFrames(), writer, argument);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();  // the frame counted above must exist
}

ABSL_ATTRIBUTE_NOINLINE std::string GetCurrentStackTrace() {
  std::string trace = "Stack trace:\n";
  DumpStackTrace(1, AppendToString, &trace);
  return trace;
}

ABSL_ATTRIBUTE_NOINLINE void CaptureStackTrace(StackTraceRecord* record, int skip) {
  record->depth = absl::GetStackTrace(record->pcs, StackTraceRecord::kMaxDepth, skip + 1);
}

void DumpStackFrames(void* pc, void* const* frames, int count, StackTraceWriter writer,
                     void* argument) {
  constexpr int kWidth = 18;
  const bool symbolize = SymbolizeFrames();
  char line[1024 + 64];
  char symbol[1024];
  for (int i = pc != nullptr ? -1 : 0; i < count; ++i) {
    void* const address = i < 0 ? pc : frames[i];
    if (symbolize) {
      const char* name = "(unknown)";
      // The call instruction of a return address first.
      const void* const before = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) - 1);
      if (absl::Symbolize(before, symbol, sizeof(symbol)) ||
          absl::Symbolize(address, symbol, sizeof(symbol))) {
        name = symbol;
      }
      snprintf(line, sizeof(line), "    @ %*p  %s\n", kWidth, address, name);
    } else {
      snprintf(line, sizeof(line), "    @ %*p\n", kWidth, address);
    }
    writer(line, argument);
  }
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceFromContext(const ucontext_t* context,
                                                       StackTraceWriter writer, void* argument) {
  void* const pc =
      context != nullptr
          ? absl::debugging_internal::GetProgramCounter(const_cast<ucontext_t*>(context))
          : nullptr;
  constexpr int kStackFrames = 128;
  void* stack_frames[kStackFrames];
  int stack_sizes[kStackFrames];
  void** frames = stack_frames;
  int* sizes = stack_sizes;
  int limit = g_frames_limit.load(std::memory_order_relaxed);
  void* area = nullptr;
  size_t area_size = 0;
  if (limit > kStackFrames) {
    // An address and a frame size per frame.
    area_size = static_cast<size_t>(limit) * (sizeof(void*) + sizeof(int));
    area = mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
      area = nullptr;
      limit = kStackFrames;
    } else {
      frames = static_cast<void**>(area);
      sizes = reinterpret_cast<int*>(frames + limit);
    }
  }
  // Slot 0 is kept for the program counter, which the link emitter takes
  // as the first frame.
  int dropped = 0;
  const int depth = limit > 1 ? absl::GetStackFramesWithContext(frames + 1, sizes + 1, limit - 1,
                                                                 1, context, &dropped)
                              : 0;
  absl::debugging_internal::DumpPCAndFrameSizesAndStackTrace(
      pc, frames + 1, sizes + 1, depth, dropped, SymbolizeFrames(), writer, argument);
  if (const absl::debugging_internal::SymbolizeUrlEmitter emitter =
          absl::debugging_internal::GetDebugStackTraceHook()) {
    if (pc != nullptr) {
      frames[0] = pc;
      emitter(frames, depth + 1, writer, argument);
    } else {
      emitter(frames + 1, depth, writer, argument);
    }
  }
  if (area != nullptr) munmap(area, area_size);
}

void DumpCpuRegisters(const ucontext_t* context, StackTraceWriter writer, void* argument) {
  if (context == nullptr) return;
  writer("--- CPU registers: ---\n", argument);
  constexpr size_t kLineLimit = 80;
  char line[kLineLimit + 2] = " ";
  size_t length = 1;
  for (int i = 0; i < NGREG; ++i) {
    if (kRegisterNames[i] == nullptr) continue;
    char entry[250];
    const int entry_length =
        snprintf(entry, sizeof(entry), "%s=%lx", kRegisterNames[i],
                 static_cast<unsigned long>(context->uc_mcontext.gregs[i]));
    if (entry_length <= 0) continue;
    if (length + 1 + static_cast<size_t>(entry_length) >= kLineLimit) {
      line[length] = '\n';
      line[length + 1] = '\0';
      writer(line, argument);
      line[0] = ' ';
      length = 1;
    }
    line[length++] = ' ';
    std::memcpy(line + length, entry, static_cast<size_t>(entry_length));
    length += static_cast<size_t>(entry_length);
  }
  line[length] = '\n';
  line[length + 1] = '\0';
  writer(line, argument);
}

void DumpMemoryMap(StackTraceWriter writer, void* argument) {
  if (IsFailingThread()) {
    WriteMemoryMap(g_failure_maps_buffer, g_failure_line, g_failure_build_prefix, writer,
                   argument);
    return;
  }
  const std::unique_ptr<char[]> line(new char[kMapTextSize]);
  const std::unique_ptr<char[]> build_prefix(new char[kMapTextSize]);
  // The iterator allocates its own read buffer.
  WriteMemoryMap(nullptr, line.get(), build_prefix.get(), writer, argument);
}

void DumpAddressMapOnFailure(const ucontext_t* /*context*/) {
  if (FLAGS_skip_address_map) return;
  base_logging::LogMessage message(__FILE__, __LINE__, base_logging::INFO);
  DumpMemoryMap(WriteToOstream, &message.stream());
}
