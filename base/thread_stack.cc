#include "base/thread_stack.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <mutex>

#include "base/logging.h"
#include "thread/thread_stack_record.h"

namespace {

std::once_flag g_once;
std::atomic<bool> g_recorded{false};
uintptr_t g_bottom = 0;  // written once, before g_recorded
uintptr_t g_top = 0;

}  // namespace

void InitMainThreadStackBounds() {
  std::call_once(g_once, [] {
    pthread_attr_t attr;
    CHECK(pthread_getattr_np(pthread_self(), &attr) == 0) << "pthread_getattr_np";
    void* address = nullptr;
    size_t size = 0;
    CHECK(pthread_attr_getstack(&attr, &address, &size) == 0) << "pthread_attr_getstack";
    pthread_attr_destroy(&attr);
    g_bottom = reinterpret_cast<uintptr_t>(address);
    g_top = g_bottom + size;
    g_recorded.store(true, std::memory_order_release);
  });
}

bool GetMainThreadStackBounds(uintptr_t* bottom, uintptr_t* top) {
  if (!g_recorded.load(std::memory_order_acquire)) return false;
  *bottom = g_bottom;
  *top = g_top;
  return true;
}

namespace {

// One raw write of at most 95 bytes: usable in signal handlers.
void ReportUnknownThread(int line) {
  char buffer[96];
  const int n = snprintf(buffer, sizeof(buffer), "%s:%d: Unable to find current thread %zu\n",
                         __FILE__, line, static_cast<size_t>(::syscall(SYS_gettid)));
  if (n <= 0) return;
  const size_t length = static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : 95;
  (void)!::write(STDERR_FILENO, buffer, length);
}

// [low, top) of the calling thread's usable stack; false without a record.
bool CurrentStackRange(uint64_t* low, uint64_t* top) {
  const ThreadStackRecord* const record = thread::current_thread_stack_record;
  if (record == nullptr) return false;
  if (record->stack_start != 0) {
    *low = record->stack_start + record->guard_size;
    *top = record->stack_start + record->stack_size;
    return true;
  }
  uintptr_t bottom = 0;
  uintptr_t main_top = 0;
  if (!GetMainThreadStackBounds(&bottom, &main_top)) return false;
  *low = bottom;
  *top = main_top;
  return true;
}

}  // namespace

bool GetCurrentThreadStackBounds(uint64_t* low, uint64_t* high) {
  uint64_t top = 0;
  if (!CurrentStackRange(low, &top)) {
    ReportUnknownThread(__LINE__);
    *low = 0;
    *high = 0;
    return false;
  }
  *high = top - 8;
  return true;
}

int64_t GetCurrentThreadStackSize() {
  uint64_t low = 0;
  uint64_t top = 0;
  if (!CurrentStackRange(&low, &top)) {
    ReportUnknownThread(__LINE__);
    return -1;
  }
  return static_cast<int64_t>(top - low);
}

int64_t GetCurrentThreadStackRemaining() {
  uint64_t low = 0;
  uint64_t top = 0;
  if (!CurrentStackRange(&low, &top)) {
    ReportUnknownThread(__LINE__);
    return -1;
  }
  int local = 0;
  const uint64_t here = reinterpret_cast<uintptr_t>(&local);
  if (here > low && here < top - 8) return static_cast<int64_t>(here - low);
  return -1;
}
