// A program that fails on purpose, for the tests of the crash report. It is
// linked like the evaluator, runs start-up (InitQuorix, so every flag of the
// failure handling applies) and then fails as its mode says:
//
//   crasher <mode> [flags]
//
//   segv         reads address 0x10
//   overflow     recurses without end in a thread of the thread library
//   fatal        LOG(FATAL)
//   throw        throws an exception nobody catches
//   wait         writes "ready" to standard output and waits for a signal
//   hang-hook    a final hook that never returns, then reads address 0x10
//   two-threads  reads address 0x10; while the report runs, a second thread
//                reads it as well
//   bad-sp       in a plain POSIX thread (no stack record) with an alternate
//                signal stack of its own, points the stack pointer 64 bytes
//                below the end of a readable page whose next page is not
//                mapped, and reads address 0x10
//   threads-segv four threads of the thread library ("worker-0" to
//                "worker-3"); when all run, worker-2 reads address 0x10 (the
//                report ends with the dump of every thread)
//   altstack     fills the main thread's alternate signal stack with a
//                pattern and reads address 0x10; the safe and the unsafe
//                failure callbacks write how many bytes of it were used so far
//                ("altstack used: safe <n> unsafe <n>" to descriptor 2)
//
// Every mode registers an unsafe failure callback that writes
// "unsafe callback ran\n" to descriptor 2.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/strings/str_format.h"
#include "base/examine_stack.h"
#include "base/init_quorix.h"
#include "base/logging.h"
#include "base/process_state.h"
#include "thread/thread.h"

// Points the stack pointer at its first argument and faults. The call-frame
// information ends the unwind in this frame: nothing above it is a frame.
extern "C" void CrasherSetStackPointerAndFault(void* stack_pointer);
asm(R"(
  .text
  .globl CrasherSetStackPointerAndFault
  .type CrasherSetStackPointerAndFault, @function
CrasherSetStackPointerAndFault:
  .cfi_startproc
  movq %rdi, %rsp
  .cfi_undefined rip
  movq 0x10, %rax
  ud2
  .cfi_endproc
  .size CrasherSetStackPointerAndFault, .-CrasherSetStackPointerAndFault
)");

namespace {

void Say(const char* text) { WriteToStderr(text, nullptr); }

ABSL_ATTRIBUTE_NOINLINE int ReadBadAddress() {
  volatile int* const address = reinterpret_cast<volatile int*>(0x10);
  const int value = *address;
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return value;
}

ABSL_ATTRIBUTE_NOINLINE int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  const int result = Recurse(depth + 1) + frame[0];
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return result;
}

void HangForever(const ucontext_t* /*context*/) {
  while (true) pause();
}

// two-threads: the second thread waits for the report to start.
pthread_t g_second_thread;
volatile sig_atomic_t g_report_started = 0;

void* FaultWhenTheReportRuns(void*) {
  while (g_report_started == 0) usleep(1000);
  ReadBadAddress();
  return nullptr;
}

void LetTheSecondThreadFault(FailureCallbackArgs) {
  g_report_started = 1;
  // Time for the second thread to fault and report its signal.
  struct timespec wait = {1, 0};
  while (nanosleep(&wait, &wait) == -1) {
  }
}

// altstack: the stack, the pattern, and what the callbacks found.
constexpr unsigned char kPattern = 0xa5;
stack_t g_altstack;

size_t AltstackUsed() {
  const auto* bytes = static_cast<const unsigned char*>(g_altstack.ss_sp);
  size_t untouched = 0;
  while (untouched < g_altstack.ss_size && bytes[untouched] == kPattern) ++untouched;
  return g_altstack.ss_size - untouched;
}

size_t g_used_in_safe_phase = 0;

void MeasureSafePhase(FailureCallbackArgs) { g_used_in_safe_phase = AltstackUsed(); }

void ReportAltstackUse(FailureCallbackArgs) {
  char line[128];
  absl::SNPrintF(line, sizeof(line), "altstack used: safe %d unsafe %d\n", g_used_in_safe_phase,
                 AltstackUsed());
  Say(line);
}

void* FaultWithBadStackPointer(void*) {
  // Without a stack record the failure handler does not know this thread's
  // stack; an alternate stack of its own lets the signal be delivered at
  // all.
  stack_t altstack = {};
  altstack.ss_size = AlternateSignalStackSize();
  altstack.ss_sp = mmap(nullptr, altstack.ss_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (altstack.ss_sp == MAP_FAILED || sigaltstack(&altstack, nullptr) != 0) abort();
  const size_t page = static_cast<size_t>(getpagesize());
  char* const pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED || munmap(pages + page, page) != 0) abort();
  CrasherSetStackPointerAndFault(pages + page - 64);
  return nullptr;
}

void UnsafeCallbackRan(FailureCallbackArgs) { Say("unsafe callback ran\n"); }

// threads-segv: the workers that are up, and the one that faults.
std::atomic<int> g_workers_up{0};

[[noreturn]] void FaultInOneOfFourThreads() {
  std::vector<std::unique_ptr<ClosureThread>> workers;
  for (int i = 0; i < 4; ++i) {
    workers.push_back(std::make_unique<ClosureThread>(
        ThreadOptions(), absl::StrFormat("worker-%d", i), [i] {
          g_workers_up.fetch_add(1);
          while (g_workers_up.load() < 4) usleep(1000);
          if (i == 2) ReadBadAddress();
          while (true) pause();
        }));
    workers.back()->Start();
  }
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  const std::string mode = argc > 1 ? argv[1] : "";
  RegisterFailureCallback(&UnsafeCallbackRan, nullptr, kUnsafeFailureCallback);
  if (mode == "segv") {
    return ReadBadAddress();
  }
  if (mode == "overflow") {
    ClosureThread thread(ThreadOptions().set_joinable(true), "overflow", [] { Recurse(0); });
    thread.Start();
    thread.Join();
    return 0;
  }
  if (mode == "fatal") {
    LOG(FATAL) << "crasher: a fatal message";
  }
  if (mode == "throw") {
    throw std::runtime_error("crasher: nobody catches this");
  }
  if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) pause();
  }
  if (mode == "hang-hook") {
    SetFailureFinalHook(&HangForever);
    return ReadBadAddress();
  }
  if (mode == "two-threads") {
    RegisterSafeFailureCallback(&LetTheSecondThreadFault, nullptr);
    pthread_create(&g_second_thread, nullptr, &FaultWhenTheReportRuns, nullptr);
    return ReadBadAddress();
  }
  if (mode == "bad-sp") {
    pthread_t thread;
    pthread_create(&thread, nullptr, &FaultWithBadStackPointer, nullptr);
    pthread_join(thread, nullptr);
    return 0;
  }
  if (mode == "threads-segv") FaultInOneOfFourThreads();
  if (mode == "altstack") {
    if (sigaltstack(nullptr, &g_altstack) != 0 || g_altstack.ss_sp == nullptr) {
      std::fprintf(stderr, "no alternate signal stack\n");
      return 2;
    }
    memset(g_altstack.ss_sp, kPattern, g_altstack.ss_size);
    RegisterSafeFailureCallback(&MeasureSafePhase, nullptr);
    RegisterFailureCallback(&ReportAltstackUse, nullptr, kUnsafeFailureCallback);
    return ReadBadAddress();
  }
  std::fprintf(stderr, "usage: crasher segv|overflow|fatal|throw|wait|hang-hook|two-threads|"
                       "bad-sp|threads-segv|altstack [flags]\n");
  return 2;
}
