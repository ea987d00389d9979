// FakeKernel: a kernel backend for tests that plays the production kernel's
// extended calls in user space, so that the paths taken only on that kernel
// run here.
//
// It announces a block of extended calls in auxiliary entry 1024 and answers
// call 0's version queries from a per-call table; calls without a version
// (the default) are absent. SwitchTo (call 1) is played with one futex word
// per thread: call 2 gives the calling thread a handle (a forked child's
// threads get new ones), Wait (operation 1) waits on the thread's own word
// with the time-out it is given, Resume (operation 3) posts the word of the
// thread with that handle. Every other system call goes to the real kernel.
//
//   kalvorn::FakeKernel* fake = new kalvorn::FakeKernel;  // kept for the process
//   fake->SetVersion(1, 1, 6);
//   fake->SetVersion(2, 0, 0);
//   kalvorn::SetKernelBackendForTesting(fake);
//
// What the set-up probes is fixed once per process: install the fake in a
// fresh process (a death-test child, say) before anything uses the backend,
// and configure the table before that.
//
// Thread-safety: every operation may be called from any thread; the
// configuration setters are meant for before the first use, except
// SetInterruptEvery() and SetBeforeTimeout(), which may change any time.
#ifndef KALVORN_API_BASE_FAKE_KERNEL_H_
#define KALVORN_API_BASE_FAKE_KERNEL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/quorix_syscalls.h"

namespace kalvorn {

class FakeKernel : public KernelBackend {
 public:
  // The system-call number the fake announces for call 0.
  static constexpr long kBase = 0x51000;

  FakeKernel();

  // Call `call` reports major.minor; a call without one is absent (its
  // version query fails with -ENOSYS).
  void SetVersion(int call, int major, int minor);
  // Whether auxiliary entry 1024 announces the block (default true).
  void SetAnnounced(bool announced) { announced_ = announced; }

  // A SwitchTo wait still blocked after `every` returns -EINTR (as under a
  // periodic signal), for `for_at_most` from now (after that, a wait that
  // would never end under the interruptions ends late instead of hanging a
  // test). InfiniteDuration() as `every` (the default) turns it off.
  void SetInterruptEvery(absl::Duration every,
                         absl::Duration for_at_most = absl::InfiniteDuration());
  // Runs on the waiting thread when a SwitchTo wait's time-out has passed,
  // just before the wait returns -ETIMEDOUT.
  void SetBeforeTimeout(std::function<void()> callback);

  // The restartable-sequence extensions. With virtual CPUs on, an rseq
  // registration with the flat or l3 flags (0x80000000, 0x90000000)
  // registers the area with the real kernel (or finds it registered) and
  // fills the virtual CPU number at byte 30. With the scheduler-state call
  // on, prctl(0x2ea3a600, ...) stores `id` in the result word and succeeds.
  // A non-zero rseq error makes every registration with flags fail with it.
  void SetRseqVirtualCpus(bool on) { rseq_virtual_cpus_ = on; }
  void SetSchedStateId(int32_t id) { sched_state_id_ = id; }
  void SetRseqFlagsError(int error) { rseq_flags_error_ = error; }
  // The flags of every rseq registration issued, in order.
  std::vector<uint32_t> RseqRegistrations() const;
  // prctl(0x2ea3a600) calls issued.
  int SchedStateCalls() const { return sched_state_calls_.load(); }

  // The futex swap operation (60): the next calls answer `results` in
  // order without touching any word (as the production kernel would when
  // the wait word no longer held the expected value, say); once they are
  // used up the real kernel answers (-ENOSYS on a standard kernel).
  void SetFutexSwapResults(std::vector<long> results);
  // Futex swap operations issued, scripted or not.
  int FutexSwapCalls() const { return futex_swaps_.load(); }

  // Per call number: how many times it was issued (version queries count
  // under call 0).
  int CallCount(int call) const;

  // The arguments of the last issue of `call` (all six).
  std::array<long, 6> LastArguments(int call) const;

  // One record per SwitchTo wait issued (operation 1).
  struct WaitRecord {
    int flags;
    bool has_timeout;
    // With flags 0 and a time-out: the relative span passed.
    absl::Duration relative;
    // With the absolute-nanoseconds flag: the time-out value.
    uint64_t absolute_nanos;
    long result;
  };
  std::vector<WaitRecord> Waits() const;

  // Resumes (operation 3) issued, and the handle of the last one.
  int ResumeCount() const;

  // The pending-resume count of the thread with `handle` (0 for an unknown
  // handle).
  int PendingResumes(uint64_t handle) const;

  unsigned long GetAuxval(unsigned long type) override;
  long Syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) override;

 private:
  static constexpr int kMaxThreads = 1024;
  static constexpr uint64_t kFirstHandle = 0x1000;

  struct Slot {
    std::atomic<uint32_t> pending{0};  // resumes not yet consumed
  };

  long Extended(int call, long a0, long a1, long a2, long a3, long a4, long a5);
  long SwitchToCall(int operation, uint64_t target, int flags, uint64_t timeout);
  long WaitOnOwnSlot(int flags, uint64_t timeout);
  // The calling thread's slot in this process, made on first use.
  int SelfSlot();
  Slot* SlotOf(uint64_t handle);

  long Rseq(long area, long length, long flags, long signature);
  long SchedStatePrctl(long area, long size, long result);

  bool announced_ = true;
  bool rseq_virtual_cpus_ = false;
  int32_t sched_state_id_ = -1;
  int rseq_flags_error_ = 0;
  std::atomic<int> sched_state_calls_{0};
  long versions_[kExtendedCallCount];
  std::atomic<int> call_counts_[kExtendedCallCount] = {};
  std::atomic<int> next_slot_{0};
  Slot slots_[kMaxThreads];
  std::atomic<int64_t> interrupt_every_ns_;
  std::atomic<int64_t> interrupt_until_ns_{INT64_MAX};  // steady clock
  std::atomic<int> resumes_{0};
  std::atomic<int> futex_swaps_{0};
  static constexpr long kFutexSwapOperation = 60;

  mutable std::mutex mu_;
  std::array<long, 6> last_arguments_[kExtendedCallCount] = {};  // guarded by mu_
  std::function<void()> before_timeout_;  // guarded by mu_
  std::vector<WaitRecord> waits_;         // guarded by mu_
  std::vector<uint32_t> rseq_registrations_;  // guarded by mu_
  std::vector<long> futex_swap_results_;      // guarded by mu_
};

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_FAKE_KERNEL_H_
