// The crash report's cost, measured in the same run against the kernel's
// own handling of the same fault:
//  - the time from a fault to the death of the process (its reaping by the
//    parent), in a forked child that reads address 0x10: with the failure
//    handler and symbolized frames, with raw addresses
//    (--symbolize_stacktrace=false), and with the signal's default action
//    (the baseline). The report goes to /dev/null; the log copy, the
//    registers, the stack contents and the memory map go to the log files
//    of --log_dir (or nowhere without one). Far below the 16 s alarm.
//  - the bytes of the alternate signal stack the whole report used (counter
//    "altstack_bytes"), from a pattern written over it before the fault;
//    the stack is 64 KiB.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/examine_stack.h"
#include "base/init_quorix.h"
#include "base/process_state.h"
#include "benchmark/benchmark.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the children: the moment of the fault and the bytes used.
struct Shared {
  Clock::time_point fault;
  size_t altstack_used;
};
Shared* g_shared = nullptr;

constexpr unsigned char kPattern = 0x5a;
stack_t g_altstack;

void MeasureAltstack(FailureCallbackArgs) {
  const auto* bytes = static_cast<const unsigned char*>(g_altstack.ss_sp);
  size_t untouched = 0;
  while (untouched < g_altstack.ss_size && bytes[untouched] == kPattern) ++untouched;
  g_shared->altstack_used = g_altstack.ss_size - untouched;
}

enum class Handling { kReport, kReportRawAddresses, kDefaultAction };

[[noreturn]] void FaultInChild(Handling handling) {
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  if (handling == Handling::kDefaultAction) signal(SIGSEGV, SIG_DFL);
  examine_stack_internal::SetSymbolize(handling == Handling::kReport);
  if (sigaltstack(nullptr, &g_altstack) == 0 && g_altstack.ss_sp != nullptr) {
    memset(g_altstack.ss_sp, kPattern, g_altstack.ss_size);
    RegisterFailureCallback(&MeasureAltstack, nullptr, kUnsafeFailureCallback);
  }
  g_shared->fault = Clock::now();
  *reinterpret_cast<volatile int*>(0x10) = 1;
  _exit(1);
}

void BM_FaultToDeath(benchmark::State& state) {
  const auto handling = static_cast<Handling>(state.range(0));
  size_t used = 0;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) FaultInChild(handling);
    int status = 0;
    waitpid(pid, &status, 0);
    const Clock::time_point dead = Clock::now();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
      state.SkipWithError("the child did not die by SIGSEGV");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(dead - g_shared->fault).count());
    used = g_shared->altstack_used;
  }
  if (handling != Handling::kDefaultAction) {
    state.counters["altstack_bytes"] = static_cast<double>(used);
  }
}
BENCHMARK(BM_FaultToDeath)
    ->ArgName("handling")
    ->Arg(static_cast<int>(Handling::kReport))
    ->Arg(static_cast<int>(Handling::kReportRawAddresses))
    ->Arg(static_cast<int>(Handling::kDefaultAction))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Start-up installs the handlers (and the alternate stack) that the
// children inherit.
int main(int argc, char** argv) {
  g_shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  benchmark::Initialize(&argc, argv);
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
