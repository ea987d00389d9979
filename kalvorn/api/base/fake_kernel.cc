#include "kalvorn/api/base/fake_kernel.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/debugging/stacktrace.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/tsan_mutex.h"
#include "kalvorn/api/base/switchto.h"

namespace kalvorn {
namespace {

constexpr unsigned long kAuxExtendedCallsBase = 1024;
constexpr int kMaxWaitRecords = 10000;
constexpr long kSchedStatePrctlOption = 0x2ea3a600;
using Backend = KernelBackend;

constexpr size_t kMaxCallRecords = 100000;
// The status of a run member that left the group instead of giving the CPU
// back (never written to the caller).
constexpr int32_t kLeftGroup = INT32_MIN;

thread_local int t_slot = -1;
thread_local pid_t t_slot_pid = 0;
// The calling thread's last SwitchTo call was a group switch that came back
// interrupted: the flags-0 wait that goes on after it passes the switch's
// absolute timespec.
thread_local bool t_group_switch_interrupted = false;
// The index in the call records of the extended call the thread is in
// (FakeKernel::kNoCall beyond the limit).
thread_local size_t t_current_call = FakeKernel::kNoCall;

}  // namespace

FakeKernel::FakeKernel() : interrupt_every_ns_(INT64_MAX), offload_result_(-ETIMEDOUT) {
  std::fill(std::begin(versions_), std::end(versions_), -ENOSYS);
  std::fill(std::begin(group_results_), std::end(group_results_), kNoOverride);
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

std::vector<FakeKernel::CallRecord> FakeKernel::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<FakeKernel::CallRecord> FakeKernel::SwitchToCalls(int operation) const {
  std::vector<CallRecord> out;
  for (const CallRecord& record : Calls()) {
    if (record.call == 1 && record.args[0] == operation) out.push_back(record);
  }
  return out;
}

void FakeKernel::InjectInterrupts(int call, int operation, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  interrupts_.push_back({call, operation, count});
  pending_interrupts_.fetch_add(count);
}

bool FakeKernel::TakeInterrupt(int call, int operation) {
  if (pending_interrupts_.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return TakeInterruptLocked(call, operation);
}

bool FakeKernel::TakeInterruptLocked(int call, int operation) {
  for (Interrupts& entry : interrupts_) {
    if (entry.count > 0 && entry.call == call &&
        (entry.operation == -1 || entry.operation == operation)) {
      --entry.count;
      pending_interrupts_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

uint64_t FakeKernel::CookieOf(uint64_t handle) const {
  const uint64_t index = handle - kFirstHandle;
  if (handle < kFirstHandle || index >= static_cast<uint64_t>(next_slot_.load())) return 0;
  return slots_[index].cookie.load();
}

long FakeKernel::Extended(int call, long a0, long a1, long a2, long a3, long a4, long a5) {
  call_counts_[call].fetch_add(1);
  size_t index = kMaxCallRecords;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_arguments_[call] = {a0, a1, a2, a3, a4, a5};
    // Recorded when issued (a wait comes before the resume that ends it);
    // the result is filled in when the call returns.
    if (calls_.size() < kMaxCallRecords) {
      index = calls_.size();
      calls_.push_back({call, {a0, a1, a2, a3, a4, a5}, kPendingResult});
    }
  }
  const size_t outer_call = t_current_call;
  t_current_call = index == kMaxCallRecords ? kNoCall : index;
  const long result = ExtendedUnrecorded(call, a0, a1, a2, a3, a4, a5);
  t_current_call = outer_call;
  if (index != kMaxCallRecords) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[index].result = result;
  }
  return result;
}

long FakeKernel::ExtendedUnrecorded(int call, long a0, long a1, long a2, long a3, long a4,
                                    long a5) {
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
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 14:
    case 15:
    case 27:
    case 28:
    case 29:
      return GroupCall(call, a0, a1, a2);
    case 31:
      if (versions_[31] < 0) return -ENOSYS;
      return UmcgCall(static_cast<uint32_t>(a0), static_cast<uint32_t>(a1),
                      static_cast<int32_t>(a2), static_cast<uint64_t>(a3),
                      reinterpret_cast<uint64_t*>(a4), static_cast<int32_t>(a5));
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

long FakeKernel::ResumeSlot(uint64_t handle, int call, int operation) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return -ESRCH;
  {
    // Recorded before the count rises, so that the taker finds it.
    ResumeRecord record{};
    record.call = call;
    record.operation = operation;
    record.poster = kFirstHandle + SelfSlot();
    record.target = handle;
    record.posted_by = t_current_call;
    record.taken_by = kNoCall;
    if (trace_stacks_.load()) {
      record.poster_depth = absl::GetStackTrace(record.poster_stack.data(), kTraceDepth, 1);
    }
    std::lock_guard<std::mutex> lock(trace_mu_);
    record.number = resumes_posted_++;
    if (resume_records_.size() < kResumeRecordsKept) {
      resume_records_.push_back(record);
    } else {
      resume_records_[record.number % kResumeRecordsKept] = record;
    }
    slot->pending_records.push_back(record.number);
  }
  slot->pending.fetch_add(1);
  syscall(SYS_futex, &slot->pending, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  return 0;
}

bool FakeKernel::TakeResume(Slot& slot) {
  uint32_t pending = slot.pending.load();
  while (pending > 0) {
    if (slot.pending.compare_exchange_weak(pending, pending - 1)) {
      void* stack[kTraceDepth];
      const int depth = trace_stacks_.load() ? absl::GetStackTrace(stack, kTraceDepth, 1) : 0;
      std::lock_guard<std::mutex> lock(trace_mu_);
      // Which of the pending resumes a wait takes does not matter to the
      // waiter; the oldest is recorded.
      ABSL_RAW_CHECK(!slot.pending_records.empty(), "a resume without its record");
      const uint64_t number = slot.pending_records.front();
      slot.pending_records.pop_front();
      if (number + kResumeRecordsKept >= resumes_posted_) {
        ResumeRecord& record = resume_records_[number % kResumeRecordsKept];
        record.taken = true;
        record.taken_by = t_current_call;
        record.taker_depth = depth;
        std::copy(stack, stack + depth, record.taker_stack.begin());
      }
      return true;
    }
  }
  return false;
}

uint64_t FakeKernel::ResumesPosted() const {
  std::lock_guard<std::mutex> lock(trace_mu_);
  return resumes_posted_;
}

std::vector<FakeKernel::ResumeRecord> FakeKernel::ResumesSince(uint64_t from) const {
  std::lock_guard<std::mutex> lock(trace_mu_);
  const uint64_t oldest =
      resumes_posted_ > kResumeRecordsKept ? resumes_posted_ - kResumeRecordsKept : 0;
  std::vector<ResumeRecord> out;
  for (uint64_t n = std::max(from, oldest); n < resumes_posted_; ++n) {
    out.push_back(resume_records_[n % kResumeRecordsKept]);
  }
  return out;
}

long FakeKernel::SwitchToCall(int operation, uint64_t target, int flags, uint64_t timeout) {
  if (switchto_unavailable_.load()) return -ENOSYS;
  const bool after_group_interrupt = t_group_switch_interrupted;
  t_group_switch_interrupted = false;
  switch (operation) {
    case SwitchTo::kSetSourceTarget:
      slots_[SelfSlot()].cookie.store(target);
      return 0;
    case SwitchTo::kWait: {
      if (group_watch_real_calls_.load()) WatchedMemberWaits();
      if (TakeInterrupt(1, operation)) return -EINTR;
      const long result =
          WaitOnOwnSlot(flags, timeout,
                        after_group_interrupt && flags == 0 ? TimeoutForm::kAbsoluteTimespec
                                                            : TimeoutForm::kByFlags);
      if (group_watch_real_calls_.load()) WatchedMemberWakes();
      return result;
    }
    case SwitchTo::kSwitchToTarget: {
      // The offload form keeps the caller running: no CPU changes hands.
      const bool offload = (flags & kSwitchToOffload) != 0;
      if (offload || !group_watch_real_calls_.load() || !WatchedMemberSwitches(target)) {
        const long resumed = ResumeSlot(target, 1, operation);
        if (resumed != 0) return resumed;
      }
      if (offload) return offload_result_.load();
      if (TakeInterrupt(1, operation)) return -EINTR;
      const long result = WaitOnOwnSlot(flags, timeout);
      if (group_watch_real_calls_.load()) WatchedMemberWakes();
      return result;
    }
    case SwitchTo::kResume: {
      if (group_watch_real_calls_.load()) WatchedMemberResumed(target);
      const long resumed = ResumeSlot(target, 1, operation);
      if (resumed == 0) resumes_.fetch_add(1);
      return resumed;
    }
    case SwitchTo::kGroupSwitch: {
      if (!group_watch_real_calls_.load() || !WatchedMemberSwitches(target)) {
        const long resumed = ResumeSlot(target, 1, operation);
        if (resumed != 0) return resumed;
      }
      if (TakeInterrupt(1, operation)) {
        t_group_switch_interrupted = true;
        return -EINTR;
      }
      const long result = WaitOnOwnSlot(0, timeout, TimeoutForm::kAbsoluteTimespec);
      if (group_watch_real_calls_.load()) WatchedMemberWakes();
      return result;
    }
    default:
      return -ENOSYS;
  }
}

long FakeKernel::WaitOnOwnSlot(int flags, uint64_t timeout, TimeoutForm form) {
  Slot& slot = slots_[SelfSlot()];
  WaitRecord record = {flags, timeout != 0, absl::ZeroDuration(), 0, 0};
  const int64_t start = base::scheduling::SteadyClockNanos();
  int64_t deadline = INT64_MAX;  // on the steady clock
  // An absolute deadline on the steady clock: the wall clock is read first
  // and the steady clock after it, so that a pause between the two reads
  // (a preemption) moves the deadline later, never earlier; measured from
  // `start` instead, the wait would end early by any pause since `start`.
  const auto steady_deadline = [](uint64_t absolute_nanos) {
    const int64_t wall_now = absl::GetCurrentTimeNanos();
    return base::scheduling::SteadyClockNanos() + (static_cast<int64_t>(absolute_nanos) - wall_now);
  };
  if (timeout != 0) {
    if (form == TimeoutForm::kAbsoluteTimespec) {
      const auto* until = reinterpret_cast<const struct timespec*>(timeout);
      record.absolute_nanos = static_cast<uint64_t>(absl::ToUnixNanos(absl::TimeFromTimespec(*until)));
      deadline = steady_deadline(record.absolute_nanos);
    } else if ((flags & kSwitchToAbsoluteNanos) != 0) {
      record.absolute_nanos = timeout;
      deadline = steady_deadline(timeout);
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
    if (TakeResume(slot)) {
      result = 0;
      break;
    }
    const int64_t now = base::scheduling::SteadyClockNanos();
    // An interruption due before the deadline comes first, however late this
    // thread runs again (a loaded machine may hold it past both).
    if (now >= interrupt_at && interrupt_at < deadline) {
      result = -EINTR;
      break;
    }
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

void FakeKernel::SetGroupCallResult(int call, long result) {
  std::lock_guard<std::mutex> lock(mu_);
  group_results_[call] = result;
}

void FakeKernel::SetSwitchToGroupCalls(int level) {
  for (int call : {6, 7, 8, 11, 12, 13, 14, 15}) SetVersion(call, 0, 0);
  SetVersion(9, 1, 0);
  SetVersion(10, 2, level >= 2 ? 1 : 0);
  if (level >= 2) {
    SetVersion(27, 0, 1);
    SetVersion(28, 0, 1);
    SetVersion(29, 0, 0);
  }
}

void FakeKernel::PushGroupEvent(long event, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  PushGroupEventLocked(event, fd);
}

bool FakeKernel::GroupDestroyedLocked(int fd) const {
  return std::find(destroyed_groups_.begin(), destroyed_groups_.end(), fd) !=
         destroyed_groups_.end();
}

void FakeKernel::PushGroupEventLocked(long event, int fd) {
  if (fd == kNewestGroup) {
    for (int g = next_group_fd_ - 1; g >= 0; --g) {
      if (!GroupDestroyedLocked(g)) {
        fd = g;
        break;
      }
    }
    if (fd == kNewestGroup) return;
  }
  if (GroupDestroyedLocked(fd)) return;
  group_events_[fd].push_back(event);
  if (group_watch_real_calls_.load()) FreeVacantCpu();
  group_cv_.notify_all();
}

void FakeKernel::PushRunMemberStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  run_member_statuses_.push_back(status);
}

int FakeKernel::GroupMembers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(members_.size());
}

bool FakeKernel::GiveCpuBack() {
  const uint64_t self = SelfHandle();
  std::lock_guard<std::mutex> lock(mu_);
  for (Running& running : running_) {
    if (running.handle == self && !running.given_back) {
      running.given_back = true;
      if (!run_member_statuses_.empty()) {
        running.status = run_member_statuses_.front();
        run_member_statuses_.pop_front();
      }
      group_cv_.notify_all();
      return true;
    }
  }
  return false;
}

bool FakeKernel::RunByDesignate(uint64_t handle) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Running& running : running_) {
    if (running.handle == handle && !running.given_back) return true;
  }
  return false;
}

void FakeKernel::BlockInKernel(bool woken_at_once) {
  GiveCpuBack();
  if (woken_at_once) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto member = members_.find(SelfHandle());
    if (member != members_.end()) {
      PushGroupEventLocked(static_cast<long>(CookieOf(SelfHandle())), member->second);
    }
  }
  Slot& slot = slots_[SelfSlot()];
  for (;;) {
    if (TakeResume(slot)) return;
    syscall(SYS_futex, &slot.pending, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

long FakeKernel::GroupCall(int call, long a0, long a1, long a2) {
  std::unique_lock<std::mutex> lock(mu_);
  if (group_results_[call] != kNoOverride) return group_results_[call];
  if (TakeInterruptLocked(call)) return -EINTR;
  switch (call) {
    case 6:
      return next_group_fd_++;
    case 27:
      settling_groups_.push_back(next_group_fd_);
      return next_group_fd_++;
    case 7: {
      const uint64_t self = kFirstHandle + SelfSlot();
      members_[self] = static_cast<int>(a0);
      if (group_watch_real_calls_.load()) AddWatchedMember(lock, static_cast<int>(a0));
      return 0;
    }
    case 8: {
      const uint64_t self = kFirstHandle + SelfSlot();
      const auto it = members_.find(self);
      if (it == members_.end()) return -EINVAL;
      const auto queue = group_events_.find(it->second);
      members_.erase(it);
      watched_members_.erase(self);
      // Nothing reports a member that left; a designate running it gets
      // -ESRCH.
      const long cookie = static_cast<long>(slots_[SelfSlot()].cookie.load());
      if (queue != group_events_.end()) {
        std::deque<long>& events = queue->second;
        events.erase(std::remove(events.begin(), events.end(), cookie), events.end());
      }
      for (Running& running : running_) {
        if (running.handle == self && !running.given_back) {
          running.given_back = true;
          running.status = kLeftGroup;
        }
      }
      group_cv_.notify_all();
      return 0;
    }
    case 15:
      // A watched member still waiting for a designate of the group goes
      // on: no designate will come.
      for (auto& [handle, watched] : watched_members_) {
        const auto member = members_.find(handle);
        if (member != members_.end() && member->second == static_cast<int>(a0)) {
          watched.waiting = false;
        }
      }
      destroyed_groups_.push_back(static_cast<int>(a0));
      group_events_.erase(static_cast<int>(a0));
      group_cv_.notify_all();
      return 0;
    case 11:
    case 28: {
      const int fd = static_cast<int>(a0);
      // Looked up each time: Destroy erases the queue.
      const auto ready = [&] { return GroupDestroyedLocked(fd) || !group_events_[fd].empty(); };
      // The tick is read again after every wake-up, so that a change
      // applies to the waits in progress.
      while (!ready()) {
        if (call != 11 || wait_for_member_tick_ == absl::InfiniteDuration()) {
          group_cv_.wait(lock);
        } else if (group_cv_.wait_for(lock, absl::ToChronoNanoseconds(wait_for_member_tick_)) ==
                       std::cv_status::timeout &&
                   !ready()) {
          return -EAGAIN;
        }
      }
      if (GroupDestroyedLocked(fd)) return call == 11 ? 0 : -ESRCH;
      std::deque<long>& events = group_events_[fd];
      const long event = events.front();
      events.pop_front();
      return event;
    }
    case 9: {
      const uint64_t member = static_cast<uint64_t>(a0);
      auto* status = reinterpret_cast<int32_t*>(a1);
      if (members_.count(member) == 0) return -ESRCH;
      if (!group_watch_real_calls_.load() || !RunWatchedMember(member)) {
        const long resumed = ResumeSlot(member, 9, 0);
        if (resumed != 0) return resumed;
      }
      // Found by its number: under the real-call watch the CPU passes from
      // member to member, and the one that gives it back is reported.
      const uint64_t id = next_run_id_++;
      running_.push_back({member, false, 0, false, id});
      const auto mine = [&] {
        return std::find_if(running_.begin(), running_.end(),
                            [&](const Running& running) { return running.id == id; });
      };
      group_cv_.wait(lock, [&] { return mine()->given_back; });
      const auto it = mine();
      const int32_t written = it->status;
      const uint64_t gave_back = it->handle;
      running_.erase(it);
      if (written == kLeftGroup) return -ESRCH;
      *status = written;
      return static_cast<long>(CookieOf(gave_back));
    }
    case 12: {
      const uint64_t cookie = CookieOf(static_cast<uint64_t>(a1));
      if (cookie == 0) return -ESRCH;
      PushGroupEventLocked(static_cast<long>(cookie), static_cast<int>(a0));
      return 0;
    }
    case 29:
      if (group_watch_real_calls_.load()) SettleWatchedMember(static_cast<uint64_t>(a1));
      return 0;
    case 14:
    default:
      (void)a2;
      return 0;
  }
}

// ---- UMCG ----

namespace {

int32_t SelfTid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

int64_t RealTimeNanos() { return absl::GetCurrentTimeNanos(); }

}  // namespace

void FakeKernel::PostUmcgEvent(UmcgThread& w, uint64_t type) {
  const uint64_t event = w.worker_id | type;
  if (w.server_tid != 0) {
    auto it = umcg_threads_.find(w.server_tid);
    w.server_tid = 0;
    if (it != umcg_threads_.end()) {
      it->second.mailbox.push_back(event);
      umcg_cv_.notify_all();
      return;
    }
  }
  umcg_events_.push_back(event);
  umcg_cv_.notify_all();
}

void FakeKernel::HandOnUmcgServer(UmcgThread& from, UmcgThread& to) {
  // A worker switched to by another worker runs on the CPU the switching
  // worker leaves, that is on behalf of its server: the server's switch
  // goes on, and the next event it gets is the new worker's (its block,
  // wait, exit or preemption). The switching worker gives the server up:
  // its wait event goes to the shared queue, as for a worker without one.
  to.server_tid = from.server_tid;
  from.server_tid = 0;
  umcg_worker_switches_.fetch_add(1);
}

long FakeKernel::ParkUmcgWorker(std::unique_lock<std::mutex>& lock, int32_t tid) {
  for (;;) {
    UmcgThread& w = umcg_threads_[tid];
    if (w.resumed) {
      w.resumed = false;
      w.parked = false;
      const bool timed_out = w.timeout_posted;
      w.timeout_posted = false;
      w.deadline = 0;
      return timed_out ? -ETIMEDOUT : 0;
    }
    if (w.deadline != 0 && !w.timeout_posted) {
      const int64_t left = static_cast<int64_t>(w.deadline) - RealTimeNanos();
      if (left <= 0) {
        // The kernel queues a time-out event; the worker runs (and sees the
        // time-out) once a server switches to it.
        w.timeout_posted = true;
        umcg_events_.push_back(w.worker_id | 5);
        umcg_cv_.notify_all();
        continue;
      }
      umcg_cv_.wait_for(lock, std::chrono::nanoseconds(left));
      continue;
    }
    umcg_cv_.wait(lock);
  }
}

long FakeKernel::WaitForUmcgEvents(std::unique_lock<std::mutex>& lock, int32_t tid,
                                   uint64_t timeout, uint64_t* events, int32_t count) {
  for (;;) {
    UmcgThread& server = umcg_threads_[tid];
    if (!umcg_events_.empty() || server.woken) {
      int n = 0;
      while (n < count - 1 && !umcg_events_.empty()) {
        events[n++] = umcg_events_.front();
        umcg_events_.pop_front();
      }
      if (n < count) events[n] = 0;
      server.woken = false;
      server.idle = false;
      return 0;
    }
    const int64_t left =
        timeout == 0 ? INT64_MAX : static_cast<int64_t>(timeout) - RealTimeNanos();
    if (left <= 0) {
      if (count > 0) events[0] = 0;
      server.idle = false;
      return -ETIMEDOUT;
    }
    server.idle = true;
    if (left == INT64_MAX) {
      umcg_cv_.wait(lock);
    } else {
      umcg_cv_.wait_for(lock, std::chrono::nanoseconds(left));
    }
  }
}

long FakeKernel::WaitForWorkerEvent(std::unique_lock<std::mutex>& lock, int32_t tid,
                                    uint64_t* events, int32_t count) {
  for (;;) {
    UmcgThread& server = umcg_threads_[tid];
    if (!server.mailbox.empty()) {
      if (count > 0) events[0] = server.mailbox.front();
      if (count > 1) events[1] = 0;
      server.mailbox.pop_front();
      server.switching = false;
      return 0;
    }
    umcg_cv_.wait(lock);
  }
}

long FakeKernel::UmcgCall(uint32_t flags, uint32_t operation, int32_t next_tid, uint64_t timeout,
                          uint64_t* events, int32_t count) {
  const int32_t self = SelfTid();
  std::unique_lock<std::mutex> lock(umcg_mu_);
  switch (operation) {
    case 1: {  // register worker
      if (umcg_watch_real_calls_.load()) {
        lock.unlock();
        const bool watched = WatchRealCalls();
        ABSL_RAW_CHECK(watched, "the fake kernel cannot watch a worker's real calls here");
        lock.lock();
      }
      UmcgThread& w = umcg_threads_[self];
      w = UmcgThread();
      w.worker_id = timeout;
      w.order_address = base::TsanThreadOrderAddress();
      w.parked = true;
      umcg_events_.push_back(w.worker_id | 2);
      umcg_cv_.notify_all();
      return ParkUmcgWorker(lock, self);
    }
    case 2:  // register server
      umcg_threads_[self] = UmcgThread();
      umcg_threads_[self].server = true;
      return 0;
    case 3: {  // unregister
      auto it = umcg_threads_.find(self);
      if (it == umcg_threads_.end()) return -EINVAL;
      if (!it->second.server) PostUmcgEvent(it->second, 4);
      umcg_threads_.erase(it);
      return 0;
    }
    case 4: {  // wake an idle server
      if (umcg_wake_result_ != kNoOverride) return umcg_wake_result_;
      for (auto& [tid, thread] : umcg_threads_) {
        if (thread.server && thread.idle && !thread.woken) {
          thread.woken = true;
          umcg_cv_.notify_all();
          return 0;
        }
      }
      return -EAGAIN;
    }
    case 5: {  // wait
      if (flags == 1) umcg_continued_waits_.fetch_add(1);
      auto it = umcg_threads_.find(self);
      if (it == umcg_threads_.end()) return -EINVAL;
      if (it->second.server) {
        if (next_tid != 0) {
          // Until that worker is no longer blocked in the kernel.
          for (;;) {
            auto w = umcg_threads_.find(next_tid);
            if (w == umcg_threads_.end() || !w->second.blocked) return 0;
            umcg_cv_.wait(lock);
          }
        }
        if (flags == 1 && it->second.switching) return WaitForWorkerEvent(lock, self, events, count);
        if (TakeInterrupt(31, 5)) return -EINTR;
        return WaitForUmcgEvents(lock, self, timeout, events, count);
      }
      if (flags == 0) {
        UmcgThread& w = it->second;
        PostUmcgEvent(w, 3);
        w.parked = true;
        w.deadline = timeout;
        if (TakeInterrupt(31, 5)) return -EINTR;
      }
      return ParkUmcgWorker(lock, self);
    }
    case 6: {  // context switch
      auto it = umcg_threads_.find(self);
      auto target = umcg_threads_.find(next_tid);
      if (it == umcg_threads_.end() || target == umcg_threads_.end() || target->second.server) {
        return -EINVAL;
      }
      target->second.resumed = true;
      if (it->second.server) {
        target->second.server_tid = self;
        it->second.switching = true;
        umcg_cv_.notify_all();
        if (TakeInterrupt(31, 6)) return -EINTR;
        return WaitForWorkerEvent(lock, self, events, count);
      }
      UmcgThread& w = it->second;
      HandOnUmcgServer(w, target->second);
      PostUmcgEvent(w, 3);
      w.parked = true;
      w.deadline = timeout;
      umcg_cv_.notify_all();
      if (TakeInterrupt(31, 6)) return -EINTR;
      return ParkUmcgWorker(lock, self);
    }
    default:
      return -EINVAL;
  }
}

void FakeKernel::UmcgBlockInKernel(const std::function<void()>& blocking_call) {
  const int32_t self = SelfTid();
  {
    std::lock_guard<std::mutex> lock(umcg_mu_);
    UmcgThread& w = umcg_threads_[self];
    w.blocked = true;
    PostUmcgEvent(w, 1);
  }
  blocking_call();
  std::unique_lock<std::mutex> lock(umcg_mu_);
  UmcgThread& w = umcg_threads_[self];
  w.blocked = false;
  w.parked = true;
  umcg_events_.push_back(w.worker_id | 2);
  umcg_cv_.notify_all();
  ParkUmcgWorker(lock, self);
}

// ---- UMCG: real calls that block ----

namespace {

// The calls a watched worker hands to its watcher: those that wait for
// something outside the thread. Futex waits are left out: the fake parks
// its own threads on futexes.
constexpr int kWatchedCalls[] = {
    SYS_read,       SYS_write,         SYS_pread64,  SYS_pwrite64,   SYS_readv,
    SYS_writev,     SYS_nanosleep,     SYS_clock_nanosleep,          SYS_poll,
    SYS_ppoll,      SYS_select,        SYS_pselect6, SYS_epoll_wait, SYS_epoll_pwait,
    SYS_accept,     SYS_accept4,       SYS_connect,  SYS_recvfrom,   SYS_recvmsg,
    SYS_sendto,     SYS_sendmsg,       SYS_wait4,    SYS_waitid};

// Whether a watched call may wait for something outside the thread. Reads
// and writes of the standard descriptors and of regular files do not count.
// They are the calls a failing worker makes to report (a sanitizer's report,
// a fatal log line, the memory map it reads for one), and the reads of /proc
// and /sys that libraries make once, inside their one-time set-up (the CPU
// count, say), while other threads spin for it: taken as blocks, the report
// would wait for a server, and the spinners would keep every slot from the
// worker they wait for (the fake plays no preemption to end the spin).
bool MayWait(const seccomp_data& call) {
  switch (call.nr) {
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_readv:
    case SYS_writev: {
      const int fd = static_cast<int>(call.args[0]);
      if (fd <= 2) return false;
      // The worker is stopped in the call: its descriptor is this process's.
      struct stat st;
      return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    }
    default:
      return true;
  }
}

// Installs the filter on the calling thread; the listener, or -errno.
int InstallWatchFilter() {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const int n = static_cast<int>(std::size(kWatchedCalls));
  for (int i = 0; i < n; ++i) {
    // Matches jump to the notify return after the last test.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kWatchedCalls[i]),
                               static_cast<uint8_t>(n - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                          &fprog);
  if (listener < 0 && errno == EACCES) {
    // Without CAP_SYS_ADMIN a filter needs the no-new-privileges bit (of
    // this thread only).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
    listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                       &fprog);
  }
  return listener < 0 ? -errno : static_cast<int>(listener);
}

// Runs `body` on a new thread that is detached from its start. A thread
// detached only once it runs (std::thread's detach()) stays joinable to a
// sanitizer runtime that does not see the detach: its record outlives it
// under its thread id, and a later thread given the same id (ids are reused,
// and the watch ends a thread for every call it makes) is taken for the
// ended one, so that the exit-time leak check scans neither that thread's
// stack nor its thread-locals and reports what only they hold. (The
// runtime's detached threads carry its contexts and hooks, which the fake's
// own threads must stay out of.)
void StartFakeThread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* owned = new std::function<void()>(std::move(body));  // the thread's to delete
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  ABSL_RAW_CHECK(error == 0, "the fake kernel cannot start a thread");
}

// Runs `body` on a new thread made by the fake's one spawner thread. A
// thread is under every filter of the thread that made it; the spawner,
// made while the fake is set up (on a thread under no filter), keeps the
// fake's own threads out of the workers' filters.
void SpawnUnfiltered(std::function<void()> body) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> requests;
  };
  static Spawner* const spawner = [] {
    auto* s = new Spawner;  // kept for the process
    StartFakeThread([s] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock<std::mutex> lock(s->mu);
          s->cv.wait(lock, [s] { return !s->requests.empty(); });
          next = std::move(s->requests.front());
          s->requests.pop_front();
        }
        StartFakeThread(std::move(next));
      }
    });
    return s;
  }();
  std::lock_guard<std::mutex> lock(spawner->mu);
  spawner->requests.push_back(std::move(body));
  spawner->cv.notify_one();
}

}  // namespace

namespace {

// Answers every call of `listener`'s filter with "go on", until every
// thread under the filter ended. A filter's threads must be answered while
// they live: with the listener closed their watched calls fail.
void PassCallsOn(int listener) {
  for (;;) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p.revents & POLLIN) == 0) break;
    seccomp_notif request;
    std::memset(&request, 0, sizeof(request));
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof(response));
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  close(listener);
}

}  // namespace

absl::Status FakeKernel::UmcgCanWatchRealCalls() {
  static const absl::Status status = [] {
    SpawnUnfiltered([] {});  // the spawner starts here, under no filter
    // Probed on a thread of its own: the filter stays on it until it ends.
    int result = 0;
    std::thread([&] {
      result = InstallWatchFilter();
      if (result >= 0) {
        const int listener = result;
        SpawnUnfiltered([listener] { PassCallsOn(listener); });
      }
    }).join();
    if (result < 0) {
      return absl::UnavailableError(
          absl::StrCat("seccomp user notification is refused here: ", std::strerror(-result)));
    }
    return absl::OkStatus();
  }();
  return status;
}

bool FakeKernel::WatchRealCalls() {
  // The libraries' one-time set-ups that other threads spin for, done
  // here, before any thread is watched. Some wait in a watched call (the
  // CPU frequency is measured with sleeps where /sys does not give it): a
  // worker that blocked there would keep the others spinning on their
  // slots, and the fake plays neither the preemption nor the futex block
  // that would free a slot for it on the production kernel.
  absl::base_internal::NumCPUs();
  absl::base_internal::NominalCPUFrequency();
  // The watcher is made first (by the spawner, under no filter): a thread
  // made after the filter would be under it.
  auto listener = std::make_shared<std::atomic<int>>(-1);
  SpawnUnfiltered([this, listener] {
    int fd;
    while ((fd = listener->load()) == -1) {
      syscall(SYS_futex, listener.get(), FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
    }
    if (fd >= 0) WatchLoop(fd);
  });
  int fd = InstallWatchFilter();
  // A thread has at most one listener in its filters: a worker made by a
  // watched thread is under that thread's filter already, whose watcher
  // serves every worker's calls.
  const bool watched = fd >= 0 || fd == -EBUSY;
  listener->store(fd < 0 ? -2 : fd);
  syscall(SYS_futex, listener.get(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return watched;
}

void FakeKernel::WatchLoop(int listener) {
  for (;;) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p.revents & POLLIN) == 0) break;  // every thread under the filter ended
    seccomp_notif request;
    std::memset(&request, 0, sizeof(request));
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      break;
    }
    const int32_t tid = static_cast<int32_t>(request.pid);
    // One watch for both users: a UMCG worker, else a group member. Calls
    // that cannot wait for anything outside the thread go on untouched.
    const bool may_wait = MayWait(request.data);
    const bool umcg = may_wait && BeginRealBlock(tid);
    if (umcg || (may_wait && BeginMemberRealBlock(tid))) {
      // The worker's call is made on a thread of its own, so that the
      // watcher answers the others meanwhile. While the worker waits for
      // the answer, the filter (and so the listener) stays.
      SpawnUnfiltered([this, listener, request, umcg] {
        const auto* a = request.data.args;
        const long r = syscall(request.data.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        seccomp_notif_resp response;
        std::memset(&response, 0, sizeof(response));
        response.id = request.id;
        if (r < 0) {
          response.error = -errno;
        } else {
          response.val = r;
        }
        if (umcg) {
          EndRealBlock(static_cast<int32_t>(request.pid));
        } else {
          EndMemberRealBlock(static_cast<int32_t>(request.pid));
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
      });
      continue;
    }
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof(response));
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // ENOENT: the caller went away meanwhile (a signal ended it, say).
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  close(listener);
}

bool FakeKernel::BeginRealBlock(int32_t tid) {
  std::lock_guard<std::mutex> lock(umcg_mu_);
  auto it = umcg_threads_.find(tid);
  if (it == umcg_threads_.end()) return false;
  UmcgThread& w = it->second;
  if (w.server || w.parked || w.blocked || w.server_tid == 0) return false;
  w.blocked = true;
  PostUmcgEvent(w, 1);
  umcg_real_blocks_.fetch_add(1);
  return true;
}

void FakeKernel::EndRealBlock(int32_t tid) {
  std::unique_lock<std::mutex> lock(umcg_mu_);
  UmcgThread& w = umcg_threads_[tid];
  w.blocked = false;
  w.parked = true;
  umcg_events_.push_back(w.worker_id | 2);
  umcg_cv_.notify_all();
  ParkUmcgWorker(lock, tid);
  // A server switched to the worker: what it did before (moved the
  // worker's slot, say) is ordered before the worker's return from its call
  // by the kernel, which makes the worker runnable only in that switch.
  // Here the answer lets the worker return (SECCOMP_IOCTL_NOTIF_SEND, once
  // this returns), and the worker resumes inside its call, where no
  // instrumented code runs: the release is the half of that order the
  // worker's scheduling core acquires (base/tsan_mutex.h). This thread saw
  // the switch under umcg_mu_.
  base::TsanReleaseThreadOrder(umcg_threads_[tid].order_address);
}

// ---- Switch-to groups: real calls that block ----

void FakeKernel::AddWatchedMember(std::unique_lock<std::mutex>& lock, int fd) {
  const uint64_t self = SelfHandle();
  lock.unlock();
  const bool watched = WatchRealCalls();
  ABSL_RAW_CHECK(watched, "the fake kernel cannot watch a member's real calls here");
  lock.lock();
  WatchedMember& member = watched_members_[self];
  member = WatchedMember();
  member.tid = SelfTid();
  member.order_address = base::TsanThreadOrderAddress();
  // Members run on the designates' CPUs: a new one takes a vacant one, or
  // waits for a designate.
  for (Running& running : running_) {
    if (!running.given_back && running.vacant) {
      running.handle = self;
      running.vacant = false;
      return;
    }
  }
  member.waiting = true;
  PushGroupEventLocked(static_cast<long>(CookieOf(self)), fd);
  WaitForDesignate(lock, self);
}

void FakeKernel::WaitForDesignate(std::unique_lock<std::mutex>& lock, uint64_t handle) {
  group_cv_.wait(lock, [&] {
    const auto it = watched_members_.find(handle);
    return it == watched_members_.end() || !it->second.waiting;
  });
}

FakeKernel::Running* FakeKernel::DesignateCpuOf(uint64_t handle) {
  for (Running& running : running_) {
    if (running.handle == handle && !running.given_back) return &running;
  }
  return nullptr;
}

bool FakeKernel::RunWatchedMember(uint64_t member) {
  const auto it = watched_members_.find(member);
  if (it == watched_members_.end() || (!it->second.waiting && !it->second.in_call)) return false;
  if (it->second.waiting) {
    // Run now: a report of it still queued would be stale.
    const auto group = members_.find(member);
    const auto queue =
        group == members_.end() ? group_events_.end() : group_events_.find(group->second);
    if (queue != group_events_.end()) {
      const long cookie = static_cast<long>(CookieOf(member));
      std::deque<long>& events = queue->second;
      events.erase(std::remove(events.begin(), events.end(), cookie), events.end());
    }
  }
  it->second.wake_pending = false;
  it->second.unsettled = false;
  // A member in a call runs on this CPU once the call returns.
  it->second.waiting = false;
  group_cv_.notify_all();
  return true;
}

void FakeKernel::WatchedMemberWaits() {
  const uint64_t self = SelfHandle();
  std::lock_guard<std::mutex> lock(mu_);
  if (watched_members_.count(self) == 0) return;
  if (Running* cpu = DesignateCpuOf(self)) LeaveCpu(*cpu);
}

void FakeKernel::LeaveCpu(Running& cpu) {
  cpu.vacant = true;
  // A designate is wanted for a queued event: the CPU goes back to it.
  for (const auto& [fd, events] : group_events_) {
    if (!events.empty()) {
      FreeVacantCpu();
      return;
    }
  }
}

void FakeKernel::TakeVacantCpu(uint64_t target) {
  const auto to = watched_members_.find(target);
  if (to == watched_members_.end() || to->second.in_call) return;
  if (Running* own = DesignateCpuOf(target)) {
    own->vacant = false;  // back on the CPU it left vacant
    return;
  }
  for (Running& running : running_) {
    if (!running.given_back && running.vacant) {
      running.handle = target;
      running.vacant = false;
      return;
    }
  }
}

void FakeKernel::FreeVacantCpu() {
  for (Running& running : running_) {
    if (!running.given_back && running.vacant) {
      running.given_back = true;
      running.status = 1;  // nothing to do
      group_cv_.notify_all();
      return;
    }
  }
}

void FakeKernel::WatchedMemberResumed(uint64_t target) {
  std::lock_guard<std::mutex> lock(mu_);
  TakeVacantCpu(target);
}

void FakeKernel::SettleWatchedMember(uint64_t handle) {
  const auto it = watched_members_.find(handle);
  if (it == watched_members_.end()) return;
  WatchedMember& member = it->second;
  member.unsettled = false;
  if (!member.wake_pending) return;
  member.wake_pending = false;
  const auto group = members_.find(handle);
  if (group != members_.end() && member.waiting) {
    PushGroupEventLocked(static_cast<long>(CookieOf(handle)), group->second);
  }
}

void FakeKernel::WatchedMemberWakes() {
  const uint64_t self = SelfHandle();
  std::unique_lock<std::mutex> lock(mu_);
  const auto watched = watched_members_.find(self);
  if (watched == watched_members_.end() || watched->second.in_call) return;
  // Resumed onto a CPU already (a designate's RunMember, a member's switch,
  // a CPU left vacant), or back on the one it left vacant.
  TakeVacantCpu(self);
  if (const Running* cpu = DesignateCpuOf(self); cpu != nullptr && !cpu->vacant) return;
  const auto group = members_.find(self);
  if (group == members_.end() || GroupDestroyedLocked(group->second)) return;
  // Every CPU of the group is busy: the member is runnable inside the
  // group and waits for a designate, as one whose real call returned.
  watched->second.waiting = true;
  PushGroupEventLocked(static_cast<long>(CookieOf(self)), group->second);
  WaitForDesignate(lock, self);
}

bool FakeKernel::WatchedMemberSwitches(uint64_t target) {
  const uint64_t self = SelfHandle();
  std::lock_guard<std::mutex> lock(mu_);
  const auto to = watched_members_.find(target);
  const bool held = to != watched_members_.end() && to->second.waiting;
  if (held) {
    to->second.waiting = false;
    group_cv_.notify_all();
  }
  Running* mine = watched_members_.count(self) != 0 ? DesignateCpuOf(self) : nullptr;
  if (mine != nullptr && to != watched_members_.end() && !to->second.in_call &&
      DesignateCpuOf(target) == nullptr) {
    mine->handle = target;  // the target runs on the caller's CPU
    mine->vacant = false;
  } else {
    if (mine != nullptr) LeaveCpu(*mine);  // the caller waits
    TakeVacantCpu(target);
  }
  return held;
}

bool FakeKernel::BeginMemberRealBlock(int32_t tid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [handle, member] : watched_members_) {
    if (member.tid != tid) continue;
    if (member.in_call || member.waiting) return false;
    Running* cpu = DesignateCpuOf(handle);
    if (cpu == nullptr) return false;
    member.in_call = true;
    const auto group = members_.find(handle);
    member.unsettled = group != members_.end() &&
                       std::find(settling_groups_.begin(), settling_groups_.end(),
                                 group->second) != settling_groups_.end();
    cpu->given_back = true;
    cpu->status = 0;
    group_real_blocks_.fetch_add(1);
    group_cv_.notify_all();
    return true;
  }
  return false;
}

void FakeKernel::EndMemberRealBlock(int32_t tid) {
  std::unique_lock<std::mutex> lock(mu_);
  void* order_address = nullptr;
  for (auto& [handle, member] : watched_members_) {
    if (member.tid != tid) continue;
    order_address = member.order_address;
    WaitForMemberRun(lock, handle, member);
    break;
  }
  // As in EndRealBlock: the designate's run (or the switch to the member)
  // is ordered before the member's return from its call by the kernel, and
  // the answer after this returns lets the member return.
  base::TsanReleaseThreadOrder(order_address);
}

void FakeKernel::WaitForMemberRun(std::unique_lock<std::mutex>& lock, uint64_t handle,
                                  WatchedMember& member) {
  member.in_call = false;
  // Run meanwhile (RunMember during the call): it goes on on that CPU.
  if (DesignateCpuOf(handle) != nullptr) return;
  const auto group = members_.find(handle);
  if (group == members_.end()) return;
  // It woke inside the group: a designate asks for a slot and runs it.
  member.waiting = true;
  if (GroupDestroyedLocked(group->second)) return;
  if (member.unsettled) {
    // Reported once its designate has settled its block.
    member.wake_pending = true;
  } else {
    PushGroupEventLocked(static_cast<long>(CookieOf(handle)), group->second);
  }
  WaitForDesignate(lock, handle);
}

void FakeKernel::UmcgPreemptSelf() {
  const int32_t self = SelfTid();
  std::unique_lock<std::mutex> lock(umcg_mu_);
  UmcgThread& w = umcg_threads_[self];
  w.parked = true;
  PostUmcgEvent(w, 6);
  ParkUmcgWorker(lock, self);
}

void FakeKernel::PushUmcgEvent(uint64_t event) {
  std::lock_guard<std::mutex> lock(umcg_mu_);
  umcg_events_.push_back(event);
  umcg_cv_.notify_all();
}

void FakeKernel::SetUmcgWakeResult(long result) {
  std::lock_guard<std::mutex> lock(umcg_mu_);
  umcg_wake_result_ = result;
}

int FakeKernel::UmcgWorkers() const {
  std::lock_guard<std::mutex> lock(umcg_mu_);
  int n = 0;
  for (const auto& [tid, thread] : umcg_threads_) n += thread.server ? 0 : 1;
  return n;
}

int FakeKernel::UmcgServers() const {
  std::lock_guard<std::mutex> lock(umcg_mu_);
  int n = 0;
  for (const auto& [tid, thread] : umcg_threads_) n += thread.server ? 1 : 0;
  return n;
}

int FakeKernel::UmcgIdleServers() const {
  std::lock_guard<std::mutex> lock(umcg_mu_);
  int n = 0;
  for (const auto& [tid, thread] : umcg_threads_) n += thread.server && thread.idle ? 1 : 0;
  return n;
}

}  // namespace kalvorn
