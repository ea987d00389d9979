/*
 * Wraps each switch-to group call: the factories turn a non-negative descriptor from a create call
 * into a handle, the instance calls pass that descriptor first, and every result comes back raw.
 * Add and Leave make any nonzero result fatal. Destroy is the only path to kDestroyed, which the
 * destructor checks. Requeue alone repeats on -EINTR.
 */
#include "kalvorn/api/base/switchto_group.h"

#include <cerrno>

#include "absl/base/internal/raw_logging.h"
#include "kalvorn/api/base/quorix_syscalls.h"
#include "kalvorn/api/base/switchto.h"

namespace kalvorn {
namespace {

// The argument of the second interface's create call.
constexpr uint64_t kCreateV2Argument = 3;
// The size of the (absent) signal mask of PollWait.
constexpr uint64_t kSignalMaskSize = 8;

}  // namespace

std::unique_ptr<SwitchToGroup> SwitchToGroup::Create() {
  const long fd = QsyscallSwgCreate();
  if (fd < 0) return nullptr;
  return std::unique_ptr<SwitchToGroup>(new SwitchToGroup(static_cast<int32_t>(fd)));
}

std::unique_ptr<SwitchToGroup> SwitchToGroup::CreateV2() {
  const long fd = QsyscallSwgCreateV2(kCreateV2Argument);
  if (fd < 0) return nullptr;
  return std::unique_ptr<SwitchToGroup>(new SwitchToGroup(static_cast<int32_t>(fd)));
}

SwitchToGroup::~SwitchToGroup() {
  ABSL_RAW_CHECK(state_.load() == kDestroyed, "Destroy() must be called first");
}

void SwitchToGroup::Add() {
  // Ensures the thread has a SwitchTo handle before it joins; the result is not checked here.
  CurrentSwitchToHandle();
  const long result = QsyscallSwgAdd(fd_);
  if (result != 0) ABSL_RAW_LOG(FATAL, "swg_add: %d", static_cast<int>(result));
}

void SwitchToGroup::Leave() {
  const long result = QsyscallSwgLeave();
  if (result != 0) ABSL_RAW_LOG(FATAL, "swg_leave: %d", static_cast<int>(result));
}

bool SwitchToGroup::Destroy() {
  // On any nonzero result the state stays kLive, so deleting the handle still fails the
  // destructor's check.
  if (QsyscallSwgDestroy(fd_) != 0) return false;
  state_.exchange(kDestroyed);
  return true;
}

long SwitchToGroup::WaitForMember() { return QsyscallSwgWaitForMember(fd_); }

long SwitchToGroup::PollWait() { return QsyscallSwgPollWait(fd_, nullptr, kSignalMaskSize); }

long SwitchToGroup::RunMember(uint64_t handle, int32_t* status) {
  *status = -1;
  return QsyscallSwgRunMember(handle, status);
}

long SwitchToGroup::RequeueWaiter(uint64_t handle) { return QsyscallSwgRequeueWaiter(fd_, handle); }

long SwitchToGroup::Requeue(uint64_t handle, int32_t status) {
  long result;
  // Repeats until the result is anything but -EINTR; RequeueWaiter and the others hand -EINTR back
  // at once.
  do {
    result = QsyscallSwgRequeue(fd_, handle, status);
  } while (result == -EINTR);
  return result;
}

long SwitchToGroup::Settle(uint64_t handle) { return QsyscallSwgSettle(fd_, handle); }

int SwgApiLevel() {
  // Call 10 at 2.0 with calls 27 to 29 present still gives 1, since level 2 needs 2.1.
  if (ExtendedCallAvailable(10, 2, 1) && ExtendedCallAvailable(27, 0, 1) &&
      ExtendedCallAvailable(28, 0, 1) && ExtendedCallAvailable(29, 0, 0)) {
    return 2;
  }
  // Call 10 at 3.0 gives 0.
  return ExtendedCallAvailable(10, 2, 0) ? 1 : 0;
}

}  // namespace kalvorn
