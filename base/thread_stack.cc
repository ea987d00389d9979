#include "base/thread_stack.h"
#include "base/examine_stack.h"
#include "base/sysinfo.h"

#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "thread/thread_stack_record.h"

extern char** environ;

namespace {

// The main thread's bounds, published by `g_done`.
uint64_t g_main_low = 0;
uint64_t g_main_top = ~uint64_t{0};
std::atomic<bool> g_done{false};
// The thread computing the bounds; 0 while none is.
std::atomic<int32_t> g_initializing_thread{0};


}  // namespace

// A sampling sanitizer's view of the current stack, when one is linked in;
// nothing in this program defines it.
extern "C" bool SanitizerCurrentStackLimits(uint64_t* low, uint64_t* high) __attribute__((weak));

namespace {

bool SanitizerStackLimits(uint64_t* low, uint64_t* high) {
  return SanitizerCurrentStackLimits != nullptr && SanitizerCurrentStackLimits(low, high);
}

void ComputeMainBounds() {
  // The kernel puts the program's file name, the platform string, the
  // random bytes and the environment strings at the very top of the main
  // stack: the highest of them bounds it.
  uint64_t highest = 0;
  const auto note = [&highest](uint64_t address) {
    if (address > highest) highest = address;
  };
  if (const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) {
    note(reinterpret_cast<uint64_t>(execfn) + std::strlen(execfn));
  }
  note(getauxval(AT_PLATFORM));
  note(getauxval(AT_RANDOM));
  if (environ != nullptr) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      note(reinterpret_cast<uint64_t>(*entry));
    }
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t top = (highest + page - 1) / page * page;
  uint64_t low = 0;
  struct rlimit limit;
  // A soft limit larger than the top would wrap below address 0: the stack
  // may then reach all the way down.
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < top) {
    low = top - limit.rlim_cur;
  }
  if (low > g_main_low) g_main_low = low;
  if (top < g_main_top) g_main_top = top;
}

// The bounds of the stack described by `record`: [*low, *top).
void RecordBounds(const ThreadStackRecord& record, uint64_t* low, uint64_t* top) {
  if (record.stack_start != 0) {
    *low = record.stack_start + record.guard_size;
    *top = record.stack_start + record.stack_size;
  } else {
    InitMainThreadStackBounds();
    *low = g_main_low;
    *top = g_main_top;
  }
}

}  // namespace

void InitMainThreadStackBounds() {
  if (g_done.load(std::memory_order_acquire)) return;
  const int32_t tid = GetTid();
  int32_t holder = 0;
  if (!g_initializing_thread.compare_exchange_strong(holder, tid, std::memory_order_acq_rel) &&
      holder != tid) {
    while (!g_done.load(std::memory_order_acquire)) usleep(1000);
    return;
  }
  ComputeMainBounds();
  g_done.exchange(true, std::memory_order_acq_rel);
}

namespace {

// The calling thread's bounds [*low, *top) from its record; false, after
// the report, for a thread without one.
bool CurrentRecordBounds(uint64_t* low, uint64_t* top) {
  const ThreadStackRecord* record = thread::current_thread_stack_record;
  if (record == nullptr) {
    ReportUnknownThread();
    return false;
  }
  RecordBounds(*record, low, top);
  return true;
}

}  // namespace

bool GetCurrentThreadStackBounds(uint64_t* low, uint64_t* high) {
  uint64_t top;
  if (!CurrentRecordBounds(low, &top)) {
    *low = 0;
    *high = 0;
    return false;
  }
  *high = top - 8;
  return true;
}

int64_t GetCurrentThreadStackSize() {
  uint64_t low, high;
  if (SanitizerStackLimits(&low, &high)) return static_cast<int64_t>(high - low);
  uint64_t top;
  if (!CurrentRecordBounds(&low, &top)) return -1;
  return static_cast<int64_t>(top - low);
}

int64_t GetCurrentThreadStackRemaining() {
  // The frame itself, not a local variable, which a sanitizer may keep off
  // the stack.
  const uint64_t position = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  uint64_t low, high;
  if (SanitizerStackLimits(&low, &high)) return static_cast<int64_t>(position - low);
  uint64_t top;
  if (!CurrentRecordBounds(&low, &top)) return -1;
  if (position > low && position < top - 8) return static_cast<int64_t>(position - low);
  return -1;
}

bool CurrentThreadUsesMainStack() {
  const ThreadStackRecord* record = thread::current_thread_stack_record;
  return record != nullptr && record->stack_start == 0;
}

void ReportUnknownThread() {
  char line[96];
  const int length = std::snprintf(line, sizeof(line), "%s:%d: Unable to find current thread %zu\n",
                                   __FILE__, __LINE__, static_cast<size_t>(GetTid()));
  if (length <= 0) return;
  const size_t size = static_cast<size_t>(length) < sizeof(line) ? length : sizeof(line) - 1;
  WriteToStderr(absl::string_view(line, size));
}
