#include "thread/fiber/internal/umcg.h"

#include <cerrno>

#include "base/logging.h"
#include "kalvorn/api/base/quorix_syscalls.h"

namespace thread::internal {
namespace {

// The check that errno holds `expected`, written as the UMCG calls' checks
// read ("errno == EINTR"), with both values.
void CheckErrno(int expected, const char* expected_name) {
  const int actual = errno;
  if (actual == expected) return;
  LOG(FATAL) << "Check failed: errno == " << expected_name << " (" << actual << " vs. " << expected
             << ") ";
}

// Waits on after an interrupted wait or switch: the wait with the continue
// flag and the same time-out and events, until it is not interrupted.
// True at the time-out, false when resumed.
bool ContinueInterruptedWait(uint64_t abs_timeout, uint64_t* events, int32_t event_count) {
  for (;;) {
    if (sys_umcg(kUmcgWaitContinue, kUmcgWait, 0, abs_timeout, events, event_count) == 0) {
      return false;
    }
    if (errno == ETIMEDOUT) return true;
    CheckErrno(EINTR, "EINTR");
  }
}

// The end of a wait or switch that returned `result` (errno set when -1).
bool EndOfWait(long result, uint64_t abs_timeout, uint64_t* events, int32_t event_count) {
  if (result == 0) return false;
  if (errno == ETIMEDOUT) return true;
  CheckErrno(EINTR, "EINTR");
  return ContinueInterruptedWait(abs_timeout, events, event_count);
}

}  // namespace

long sys_umcg(uint32_t flags, uint32_t operation, int32_t next_tid, uint64_t abs_timeout,
              uint64_t* events, int32_t event_count) {
  const long result =
      kalvorn::QsyscallUmcg(flags, operation, next_tid, abs_timeout, events, event_count);
  if (result >= 0) return result;
  errno = static_cast<int>(-result);
  return -1;
}

void UmcgRegisterWorker(uint64_t umcg_worker_id) {
  CHECK_EQ(0, umcg_worker_id & 7);
  CHECK_EQ(0, sys_umcg(0, kUmcgRegisterWorker, 0, umcg_worker_id, nullptr, 0));
}

void UmcgRegisterServer() { CHECK_EQ(0, sys_umcg(0, kUmcgRegisterServer, 0, 0, nullptr, 0)); }

void UmcgUnregister() { CHECK_EQ(0, sys_umcg(0, kUmcgUnregister, 0, 0, nullptr, 0)); }

bool UmcgWakeServer() {
  if (sys_umcg(0, kUmcgWake, 0, 0, nullptr, 0) == 0) return true;
  CheckErrno(EAGAIN, "EAGAIN");
  return false;
}

bool UmcgWait(uint64_t abs_timeout) {
  return EndOfWait(sys_umcg(0, kUmcgWait, 0, abs_timeout, nullptr, 0), abs_timeout, nullptr, 0);
}

bool UmcgWaitForEvents(uint64_t abs_timeout, uint64_t* events, int32_t event_sz) {
  CHECK_GE(event_sz, 2);
  return EndOfWait(sys_umcg(0, kUmcgWait, 0, abs_timeout, events, event_sz), abs_timeout, events,
                   event_sz);
}

void UmcgWaitFor(int32_t tid) {
  while (sys_umcg(0, kUmcgWait, tid, 0, nullptr, 0) != 0) CheckErrno(EINTR, "EINTR");
}

bool UmcgSwitchTo(int32_t tid, uint64_t abs_timeout) {
  return EndOfWait(sys_umcg(0, kUmcgCtxSwitch, tid, abs_timeout, nullptr, 0), abs_timeout, nullptr,
                   0);
}

bool UmcgSwitchToForEvent(int32_t tid, uint64_t* event, int32_t event_count) {
  return EndOfWait(sys_umcg(0, kUmcgCtxSwitch, tid, 0, event, event_count), 0, event, event_count);
}

}  // namespace thread::internal
