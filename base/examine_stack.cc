#include "base/examine_stack.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/debugging/stacktrace.h"

namespace {

// The flags' copies, read by the dumps without touching the flags library,
// which takes locks: a dump may run in a signal handler.
std::atomic<bool> g_symbolize{true};
std::atomic<int32_t> g_frames_limit{128};

// absl's own unwinder follows frame pointers, and most of the code of this
// program (the C++ library, absl itself) is built without them: its stacks
// end after a frame or two. This one walks the call-frame tables through the
// C library's backtrace(). A stack from a signal context is left to absl's.
ABSL_ATTRIBUTE_NOINLINE int UnwindWithCallFrameTables(void** pcs, int* sizes, int max_depth,
                                                      int skip_count, const void* uc,
                                                      int* min_dropped_frames) {
  if (uc != nullptr) {
    return absl::DefaultStackUnwinder(pcs, sizes, max_depth, skip_count, uc, min_dropped_frames);
  }
  constexpr int kMaxFrames = 320;
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  // frames[first] is absl's frame that called this unwinder, which
  // skip_count counts (a sanitizer may put a frame of its own before it).
  const void* const into_caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < depth; ++i) {
    if (frames[i] == into_caller) {
      first = i;
      break;
    }
  }
  int n = 0;
  for (int i = first + skip_count; i < depth && n < max_depth; ++i, ++n) {
    pcs[n] = frames[i];
    if (sizes != nullptr) sizes[n] = 0;
  }
  if (min_dropped_frames != nullptr) {
    const int left = depth - (first + skip_count) - n;
    *min_dropped_frames = left > 0 ? left : 0;
  }
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

// Installed before main. The first backtrace() loads the unwinding library,
// which allocates; doing it here keeps later calls (in a signal handler, in a
// dying process) free of that.
const bool g_unwinder_installed = [] {
  void* warm_up[2];
  ::backtrace(warm_up, 2);
  absl::SetStackUnwinder(&UnwindWithCallFrameTables);
  return true;
}();

}  // namespace

namespace examine_stack_internal {

void SetSymbolize(bool symbolize) { g_symbolize.store(symbolize, std::memory_order_relaxed); }

void SetFramesLimit(int32_t limit) { g_frames_limit.store(limit, std::memory_order_relaxed); }

}  // namespace examine_stack_internal

void WriteToStderr(absl::string_view text) {
  const int saved_errno = errno;
  // A raw system call: nothing that may not run in a dying process.
  while (!text.empty()) {
    const long written = ::syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text.remove_prefix(static_cast<size_t>(written));
  }
  errno = saved_errno;
}

void WriteToStderr(const char* text, void* /*argument*/) {
  WriteToStderr(absl::string_view(text, std::strlen(text)));
}

void AppendToString(const char* text, void* argument) {
  static_cast<std::string*>(argument)->append(text);
}

void WriteToOstream(const char* text, void* argument) {
  *static_cast<std::ostream*>(argument) << text;
}

void DumpMemoryMap(StackTraceWriter writer, void* argument) {
  writer("--- Memory map: ---\n", argument);
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  // Lines are gathered in `line`; one longer than the buffer is cut there.
  char buffer[1024];
  char line[512];
  size_t used = 0;
  bool overlong = false;
  auto emit = [&] {
    line[used] = '\0';
    // Code mappings only: "start-end r-xp ...", the third letter of the
    // permissions.
    const char* space = static_cast<const char*>(std::memchr(line, ' ', used));
    if (space != nullptr && space + 3 < line + used && space[3] == 'x') writer(line, argument);
    used = 0;
    overlong = false;
  };
  while (true) {
    const long n = ::syscall(SYS_read, fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (!overlong) {
        if (used + 2 < sizeof(line)) {
          line[used++] = buffer[i];
        } else {
          overlong = true;
          line[used++] = '\n';
        }
      }
      if (buffer[i] == '\n') emit();
    }
  }
  if (used > 0) {
    line[used++] = '\n';
    emit();
  }
  ::syscall(SYS_close, fd);
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip, StackTraceWriter writer, void* argument) {
  // One more frame dropped: this one.
  absl::debugging_internal::DumpStackTrace(skip + 1, g_frames_limit.load(std::memory_order_relaxed),
                                           g_symbolize.load(std::memory_order_relaxed), writer,
                                           argument);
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
