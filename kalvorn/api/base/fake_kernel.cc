#include "kalvorn/api/base/fake_kernel.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/time/clock.h"
#include "base/scheduling/kernel_timeout.h"
#include "kalvorn/api/base/switchto.h"

namespace kalvorn {
namespace {

constexpr unsigned long kAuxExtendedCallsBase = 1024;
constexpr int kMaxWaitRecords = 10000;
constexpr long kSchedStatePrctlOption = 0x2ea3a600;
using Backend = KernelBackend;

thread_local int t_slot = -1;
thread_local pid_t t_slot_pid = 0;

}  // namespace

FakeKernel::FakeKernel() : interrupt_every_ns_(INT64_MAX) {
  std::fill(std::begin(versions_), std::end(versions_), -ENOSYS);
}

void FakeKernel::SetVersion(int call, int major, int minor) {
  versions_[call] = static_cast<long>(major) << 16 | minor;
}

void FakeKernel::SetInterruptEvery(absl::Duration every, absl::Duration for_at_most) {
  interrupt_until_ns_.store(for_at_most == absl::InfiniteDuration()
                                ? INT64_MAX
                                : base::scheduling::SteadyClockNanos() +
                                      absl::ToInt64Nanoseconds(for_at_most));
  interrupt_every_ns_.store(every == absl::InfiniteDuration() ? INT64_MAX
                                                              : absl::ToInt64Nanoseconds(every));
}

void FakeKernel::SetBeforeTimeout(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mu_);
  before_timeout_ = std::move(callback);
}

int FakeKernel::CallCount(int call) const { return call_counts_[call].load(); }

std::vector<FakeKernel::WaitRecord> FakeKernel::Waits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_;
}

void FakeKernel::SetFutexSwapResults(std::vector<long> results) {
  std::lock_guard<std::mutex> lock(mu_);
  futex_swap_results_ = std::move(results);
}

int FakeKernel::ResumeCount() const { return resumes_.load(); }

int FakeKernel::PendingResumes(uint64_t handle) const {
  const uint64_t index = handle - kFirstHandle;
  if (handle < kFirstHandle || index >= static_cast<uint64_t>(next_slot_.load())) return 0;
  return static_cast<int>(slots_[index].pending.load());
}

unsigned long FakeKernel::GetAuxval(unsigned long type) {
  if (type == kAuxExtendedCallsBase) return announced_ ? kBase : 0;
  return KernelBackend::Default()->GetAuxval(type);
}

long FakeKernel::Syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
  if (announced_ && number >= kBase && number < kBase + kExtendedCallCount) {
    return Extended(static_cast<int>(number - kBase), a0, a1, a2, a3, a4, a5);
  }
  if (number == SYS_rseq) return Rseq(a0, a1, a2, a3);
  if (number == SYS_futex && (a1 & FUTEX_CMD_MASK) == kFutexSwapOperation) {
    futex_swaps_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    if (!futex_swap_results_.empty()) {
      const long r = futex_swap_results_.front();
      futex_swap_results_.erase(futex_swap_results_.begin());
      return r;
    }
  }
  if (number == SYS_prctl && a0 == kSchedStatePrctlOption) return SchedStatePrctl(a1, a2, a3);
  return KernelBackend::Default()->Syscall(number, a0, a1, a2, a3, a4, a5);
}

long FakeKernel::Rseq(long area, long length, long flags, long signature) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    rseq_registrations_.push_back(static_cast<uint32_t>(flags));
  }
  Backend* real = KernelBackend::Default();
  if (flags == 0) return real->Syscall(SYS_rseq, area, length, 0, signature, 0, 0);
  if (rseq_flags_error_ != 0) return -rseq_flags_error_;
  if (!rseq_virtual_cpus_ || (flags & 0x80000000L) == 0) {
    return real->Syscall(SYS_rseq, area, length, flags, signature, 0, 0);
  }
  const long r = real->Syscall(SYS_rseq, area, length, 0, signature, 0, 0);
  if (r != 0 && r != -EBUSY) return r;
  // The virtual CPU number: here simply the CPU the thread runs on now.
  const int cpu = sched_getcpu();
  *reinterpret_cast<uint16_t*>(area + 30) = static_cast<uint16_t>(cpu < 0 ? 0 : cpu);
  return 0;
}

long FakeKernel::SchedStatePrctl(long area, long size, long result) {
  sched_state_calls_.fetch_add(1);
  if (sched_state_id_ < 0 || area == 0 || size != 8200) return -EINVAL;
  *reinterpret_cast<int32_t*>(result) = sched_state_id_;
  return 0;
}

std::vector<uint32_t> FakeKernel::RseqRegistrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rseq_registrations_;
}

std::array<long, 6> FakeKernel::LastArguments(int call) const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_arguments_[call];
}

long FakeKernel::Extended(int call, long a0, long a1, long a2, long a3, long a4, long a5) {
  call_counts_[call].fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_arguments_[call] = {a0, a1, a2, a3, a4, a5};
  }
  switch (call) {
    case 0:
      if (a0 < 0 || a0 >= kExtendedCallCount) return -ENOSYS;
      return versions_[a0];
    case 1:
      return SwitchToCall(static_cast<int>(a0), static_cast<uint64_t>(a1), static_cast<int>(a2),
                          static_cast<uint64_t>(a3));
    case 2:
      *reinterpret_cast<uint64_t*>(a0) = kFirstHandle + SelfSlot();
      return 0;
    default:
      return versions_[call] >= 0 ? 0 : -ENOSYS;
  }
}

int FakeKernel::SelfSlot() {
  const pid_t pid = getpid();
  if (t_slot_pid != pid) {
    t_slot = next_slot_.fetch_add(1);
    ABSL_RAW_CHECK(t_slot < kMaxThreads, "too many threads for the fake kernel");
    slots_[t_slot].pending.store(0);
    t_slot_pid = pid;
  }
  return t_slot;
}

FakeKernel::Slot* FakeKernel::SlotOf(uint64_t handle) {
  const uint64_t index = handle - kFirstHandle;
  if (handle < kFirstHandle || index >= static_cast<uint64_t>(next_slot_.load())) return nullptr;
  return &slots_[index];
}

long FakeKernel::SwitchToCall(int operation, uint64_t target, int flags, uint64_t timeout) {
  switch (operation) {
    case SwitchTo::kSetSourceTarget:
      return 0;
    case SwitchTo::kWait:
      return WaitOnOwnSlot(flags, timeout);
    case SwitchTo::kResume: {
      Slot* slot = SlotOf(target);
      if (slot == nullptr) return -ESRCH;
      resumes_.fetch_add(1);
      slot->pending.fetch_add(1);
      syscall(SYS_futex, &slot->pending, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      return 0;
    }
    default:
      return -ENOSYS;
  }
}

long FakeKernel::WaitOnOwnSlot(int flags, uint64_t timeout) {
  Slot& slot = slots_[SelfSlot()];
  WaitRecord record = {flags, timeout != 0, absl::ZeroDuration(), 0, 0};
  const int64_t start = base::scheduling::SteadyClockNanos();
  int64_t deadline = INT64_MAX;  // on the steady clock
  if (timeout != 0) {
    if ((flags & kSwitchToAbsoluteNanos) != 0) {
      record.absolute_nanos = timeout;
      deadline = start + (static_cast<int64_t>(timeout) - absl::GetCurrentTimeNanos());
    } else {
      const auto* span = reinterpret_cast<const struct timespec*>(timeout);
      record.relative = absl::DurationFromTimespec(*span);
      deadline = start + absl::ToInt64Nanoseconds(record.relative);
    }
  }
  const int64_t interrupt_every = interrupt_every_ns_.load();
  const int64_t interrupt_at = interrupt_every == INT64_MAX || start >= interrupt_until_ns_.load()
                                   ? INT64_MAX
                                   : start + interrupt_every;

  long result;
  while (true) {
    uint32_t pending = slot.pending.load();
    if (pending > 0) {
      if (slot.pending.compare_exchange_weak(pending, pending - 1)) {
        result = 0;
        break;
      }
      continue;
    }
    const int64_t now = base::scheduling::SteadyClockNanos();
    if (now >= deadline) {
      std::function<void()> before_timeout;
      {
        std::lock_guard<std::mutex> lock(mu_);
        before_timeout = before_timeout_;
      }
      if (before_timeout) before_timeout();
      result = -ETIMEDOUT;
      break;
    }
    if (now >= interrupt_at) {
      result = -EINTR;
      break;
    }
    const int64_t until = std::min(deadline, interrupt_at);
    struct timespec wait_for;
    struct timespec* wait_for_ptr = nullptr;
    if (until != INT64_MAX) {
      const int64_t left = until - now;
      wait_for = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      wait_for_ptr = &wait_for;
    }
    syscall(SYS_futex, &slot.pending, FUTEX_WAIT_PRIVATE, 0, wait_for_ptr, nullptr, 0);
  }
  record.result = result;
  std::lock_guard<std::mutex> lock(mu_);
  if (waits_.size() < kMaxWaitRecords) waits_.push_back(record);
  return result;
}

}  // namespace kalvorn
