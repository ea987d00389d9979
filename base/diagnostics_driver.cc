// A small program for the tests of the diagnostics that must be seen from
// outside a process: its stack, register and memory-map dumps, its stack
// bounds and whether it is traced.
//
//   diagnostics_driver <command>
//
// Commands (output on standard output):
//   dumps         sections "== <name>" with DumpStackTrace (symbolized and
//                 not), GetCurrentStackTrace, DumpCpuRegisters and
//                 DumpStackTraceFromContext of the context of a SIGUSR1 it
//                 sends itself (written in the handler), DumpMemoryMap, and
//                 a copy of /proc/self/maps read right after it
//   stack-bounds  the main thread's stack bounds ("low=<hex> high=<hex>
//                 size=<n> remaining=<n>"), the highest environment string
//                 ("environ=<hex>") and the soft RLIMIT_STACK ("limit=<n>",
//                 -1 for unlimited), one per line
//   traced        "traced=1" when a tracer is attached, else "traced=0"
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/debugging/symbolize.h"
#include "base/examine_stack.h"
#include "base/sysinfo.h"
#include "base/thread_stack.h"
#include "thread/thread_stack_record.h"

extern char** environ;

namespace {

// One line to standard output with raw writes: usable in the handler.
void WriteToStdout(const char* text, void* /*argument*/) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(STDOUT_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

void Section(const char* name) {
  WriteToStdout("== ", nullptr);
  WriteToStdout(name, nullptr);
  WriteToStdout("\n", nullptr);
}

void DumpContext(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  Section("DumpCpuRegisters");
  DumpCpuRegisters(uc, WriteToStdout, nullptr);
  Section("DumpStackTraceFromContext");
  DumpStackTraceFromContext(uc, WriteToStdout, nullptr);
}

ABSL_ATTRIBUTE_NOINLINE void RaiseFromNamedFrame() {
  raise(SIGUSR1);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

ABSL_ATTRIBUTE_NOINLINE void DumpFromNamedFrame() {
  Section("DumpStackTrace symbolized");
  DumpStackTrace(0, WriteToStdout, nullptr);
  Section("DumpStackTrace addresses");
  // Not through the flag: this program parses none.
  examine_stack_internal::SetSymbolize(false);
  DumpStackTrace(0, WriteToStdout, nullptr);
  examine_stack_internal::SetSymbolize(true);
  Section("GetCurrentStackTrace");
  WriteToStdout(GetCurrentStackTrace().c_str(), nullptr);
  RaiseFromNamedFrame();
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

ABSL_ATTRIBUTE_NOINLINE int RunDumps() {
  struct sigaction action = {};
  action.sa_sigaction = &DumpContext;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &action, nullptr);
  DumpFromNamedFrame();
  Section("DumpMemoryMap");
  DumpMemoryMap(WriteToStdout, nullptr);
  Section("/proc/self/maps");
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) WriteToStdout((line + "\n").c_str(), nullptr);
  return 0;
}

int PrintStackBounds() {
  // The thread library gives the main thread a record with stack start 0
  // (thread/live_thread.cc); the driver does not link it, so it does the
  // same.
  static ThreadStackRecord main_thread_record;
  thread::current_thread_stack_record = &main_thread_record;
  InitMainThreadStackBounds();
  uint64_t low = 0, high = 0;
  if (!GetCurrentThreadStackBounds(&low, &high)) return 1;
  uint64_t highest_environment = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const uint64_t address = reinterpret_cast<uint64_t>(*entry) + std::strlen(*entry);
    if (address > highest_environment) highest_environment = address;
  }
  struct rlimit limit;
  getrlimit(RLIMIT_STACK, &limit);
  std::printf("low=%llx\nhigh=%llx\nsize=%lld\nremaining=%lld\nenviron=%llx\nlimit=%lld\n",
              static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
              static_cast<long long>(GetCurrentThreadStackSize()),
              static_cast<long long>(GetCurrentThreadStackRemaining()),
              static_cast<unsigned long long>(highest_environment),
              limit.rlim_cur == RLIM_INFINITY ? -1LL : static_cast<long long>(limit.rlim_cur));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s dumps|stack-bounds|traced\n", argv[0]);
    return 2;
  }
  absl::InitializeSymbolizer(argv[0]);
  const std::string command = argv[1];
  if (command == "dumps") return RunDumps();
  if (command == "stack-bounds") return PrintStackBounds();
  if (command == "traced") {
    std::printf("traced=%d\n", IsBeingTraced() ? 1 : 0);
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
