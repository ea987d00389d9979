#include "base/signal-handler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

DEFINE_V1_FLAG(bool, alarm_on_failure, true,
               "Set an alarm in the crash handler to avoid infinite loops");

namespace {

std::atomic<int32_t> g_failing_thread{kNoFailingThread};

// Written by one thread (an exit hook) and polled by another (the exit
// watcher): an atomic byte. Relaxed order is enough, since nothing is
// published through it.
std::atomic<bool> g_process_exiting{false};

int32_t CurrentTid() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

}  // namespace

int32_t ClaimFailingThread(int32_t tid) {
  int32_t expected = kNoFailingThread;
  g_failing_thread.compare_exchange_strong(expected, tid, std::memory_order_acq_rel);
  return expected;
}

int32_t FailingThreadId() { return g_failing_thread.load(std::memory_order_acquire); }

bool IsFailingThread() {
  const int32_t failing = g_failing_thread.load(std::memory_order_acquire);
  return failing != kNoFailingThread && failing == CurrentTid();
}

void SetProcessExiting() { g_process_exiting.store(true, std::memory_order_relaxed); }

bool IsProcessExiting() { return g_process_exiting.load(std::memory_order_relaxed); }
