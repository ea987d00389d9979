// The signal-safe paths of the failure report allocate nothing: they run
// inside a signal handler while an allocator that ends the process on any
// allocation is armed. Built only without sanitizers (AddressSanitizer
// brings its own allocator, which this one would not replace).
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "absl/strings/match.h"
#include "base/examine_stack.h"
#include "base/proc_maps.h"
#include "base/signal-handler.h"
#include "gtest/gtest.h"

// ---------------------------------------------------------------------------
// The allocator: the C library's, unless armed.

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<bool> g_armed{false};

void DieOfAllocation() {
  static constexpr char kMessage[] = "allocation while armed\n";
  syscall(SYS_write, STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  syscall(SYS_exit_group, 99);
}

void CheckNotArmed() {
  if (g_armed.load(std::memory_order_relaxed)) DieOfAllocation();
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  CheckNotArmed();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  CheckNotArmed();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  CheckNotArmed();
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  CheckNotArmed();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) { return memalign(static_cast<size_t>(getpagesize()), size); }
void free(void* pointer) {
  // Freeing is no allocation, but nothing on these paths should do it
  // either.
  if (pointer != nullptr) CheckNotArmed();
  __libc_free(pointer);
}
}  // extern "C"

namespace {

// What the paths wrote, in a buffer made beforehand.
char g_output[1 << 20];
size_t g_output_length = 0;

void AppendToOutput(const char* text, void*) {
  const size_t length = std::min(std::strlen(text), sizeof(g_output) - g_output_length);
  std::memcpy(g_output + g_output_length, text, length);
  g_output_length += length;
}

int g_maps_lines = 0;
int g_proc_path_length = 0;
bool g_dump_map = false;

void RunArmed(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  g_armed = true;
  DumpStackTraceFromContext(uc, AppendToOutput, nullptr);
  DumpCpuRegisters(uc, AppendToOutput, nullptr);
  WriteToStderr("a line from the armed handler\n", nullptr);
  char path[256];
  g_proc_path_length = FormatProcPath("/proc/%d/status", 0, path, sizeof(path));
  static char buffer[ProcMapsIterator::kBufferSize];
  {
    ProcMapsIterator maps(0, buffer);
    uint64_t start, end, offset, device;
    int64_t inode;
    char* permissions;
    char* file;
    g_maps_lines = 0;
    while (maps.NextExt(&start, &end, &permissions, &offset, &inode, &file, &device)) {
      char line[512];
      if (ProcMapsIterator::FormatLine(line, sizeof(line), start, end, permissions, offset,
                                       inode, file, device) > 0) {
        ++g_maps_lines;
      }
    }
  }
  // In the failing thread the memory map uses its static buffers.
  if (g_dump_map) DumpMemoryMap(AppendToOutput, nullptr);
  g_armed = false;
}

void RunInHandler() {
  struct sigaction action = {};
  action.sa_sigaction = &RunArmed;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &action, nullptr);
  g_output_length = 0;
  raise(SIGUSR1);
}

TEST(AllocationFreeTest, AllocatorStopsAnArmedAllocation) {
  EXPECT_EXIT(
      {
        g_armed = true;
        // Through the C++ library's operator new, in its shared library.
        std::string* volatile p = new std::string(100, 'x');
        (void)p;
        std::exit(0);
      },
      ::testing::ExitedWithCode(99), "allocation while armed");
}

TEST(AllocationFreeTest, SignalPathsAllocateNothing) {
  // The first time in a fresh process, and again.
  EXPECT_EXIT(
      {
        RunInHandler();
        RunInHandler();
        const std::string output(g_output, g_output_length);
        std::exit(absl::StartsWith(output, "PC: @ ") &&
                          absl::StrContains(output, "--- CPU registers: ---\n") &&
                          g_maps_lines > 5 && g_proc_path_length > 6
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "a line from the armed handler\n");
}

TEST(AllocationFreeTest, MemoryMapOfTheFailingThreadAllocatesNothing) {
  EXPECT_EXIT(
      {
        ClaimFailingThread(static_cast<int32_t>(gettid()));
        g_dump_map = true;
        RunInHandler();
        const std::string output(g_output, g_output_length);
        std::exit(absl::StrContains(output, "--- Memory map: ---\n  ") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
