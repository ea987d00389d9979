// The signal-safe paths of the failure report allocate nothing: they run
// inside a signal handler under the counting allocator of
// bench/allocation_count.cc, and the process ends the moment the count has
// moved. Built only without sanitizers (AddressSanitizer brings its own
// allocator, which the counting one does not replace).
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "absl/strings/match.h"
#include "base/examine_stack.h"
#include "base/out_of_memory_reserve.h"
#include "base/proc_maps.h"
#include "base/signal-handler.h"
#include "bench/allocation_count.h"
#include "gtest/gtest.h"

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
bool g_could_map = false;

void DieOfAllocation() {
  static constexpr char kMessage[] = "allocation in the handler\n";
  syscall(SYS_write, STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  syscall(SYS_exit_group, 99);
}

void RunArmed(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const int64_t allocations = bench::MallocCount();
  // What the failure handler does first.
  ReleaseOutOfMemoryReserves();
  g_could_map = CanMapMemory(size_t{1} << 20);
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
  if (bench::MallocCount() != allocations) DieOfAllocation();
}

void RunInHandler() {
  struct sigaction action = {};
  action.sa_sigaction = &RunArmed;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &action, nullptr);
  g_output_length = 0;
  raise(SIGUSR1);
}

// The count sees the allocations of the shared libraries too.
TEST(AllocationFreeTest, CountSeesAllocationsInSharedLibraries) {
  const int64_t before = bench::MallocCount();
  ASSERT_GE(before, 0);
  // Through the C++ library's operator new, in its shared library.
  std::string* volatile text = new std::string(100, 'x');
  EXPECT_GT(bench::MallocCount(), before);
  delete text;
}

TEST(AllocationFreeTest, SignalPathsAllocateNothing) {
  // The first time in a fresh process, and again.
  EXPECT_EXIT(
      {
        OutOfMemoryReserve reserve(size_t{1} << 20);
        RunInHandler();
        RunInHandler();
        const std::string output(g_output, g_output_length);
        std::exit(absl::StartsWith(output, "PC: @ ") &&
                          absl::StrContains(output, "--- CPU registers: ---\n") &&
                          g_maps_lines > 5 && g_proc_path_length > 6 && !reserve.held() &&
                          g_could_map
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
