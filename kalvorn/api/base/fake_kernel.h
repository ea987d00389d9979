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
// thread with that handle, the switch (operation 2) resumes the target and
// then waits as operation 1, its offload form (flag 8) resumes the target and
// returns at once (-ETIMEDOUT unless told otherwise), and the group switch
// (operation 6) resumes the member and waits until an absolute timespec.
// Switch-to groups (calls 6 to 15, 27 to 29) and UMCG (call 31) are
// scripted: see their sections below. Every extended call is recorded in order. Every other
// system call goes to the real kernel.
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
// SetInterruptEvery(), SetBeforeTimeout(), InjectInterrupts(),
// SetOffloadResult(), SetSwitchToUnavailable() and the group scripts, which
// may change any time.
#ifndef KALVORN_API_BASE_FAKE_KERNEL_H_
#define KALVORN_API_BASE_FAKE_KERNEL_H_

#include <array>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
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
    // With the absolute-nanoseconds flag: the time-out value; for a group
    // switch (and the flags-0 wait that goes on after its interruption):
    // its absolute timespec in nanoseconds.
    uint64_t absolute_nanos;
    long result;
  };
  std::vector<WaitRecord> Waits() const;

  // Resumes (operation 3) issued, and the handle of the last one.
  int ResumeCount() const;

  // One record per extended call issued (version queries included), in the
  // order issued, up to 100,000. A call that has not returned yet has the
  // result kPendingResult.
  static constexpr long kPendingResult = LONG_MIN;
  struct CallRecord {
    int call;
    std::array<long, 6> args;
    long result;
  };
  std::vector<CallRecord> Calls() const;
  // The records of call 1 (SwitchTo) with operation `operation`.
  std::vector<CallRecord> SwitchToCalls(int operation) const;

  // The next `count` issues of `call` (for call 1: of its operation
  // `operation`; -1 for any) return -EINTR. A switch is interrupted after it
  // resumed its target, a wait before it waits, a group call before it does
  // anything.
  void InjectInterrupts(int call, int operation, int count);
  // What the offload form of the switch returns (default -ETIMEDOUT).
  void SetOffloadResult(long result) { offload_result_.store(result); }
  // SwitchTo (call 1) answers -ENOSYS from now on, as if the call went away
  // after the probes.
  void SetSwitchToUnavailable(bool unavailable) { switchto_unavailable_.store(unavailable); }

  // The handle of the calling thread (as call 2 would give it).
  uint64_t SelfHandle() { return kFirstHandle + SelfSlot(); }
  // The cookie the thread with `handle` registered (SetSourceTarget), or 0.
  uint64_t CookieOf(uint64_t handle) const;

  // The pending-resume count of the thread with `handle` (0 for an unknown
  // handle).
  int PendingResumes(uint64_t handle) const;

  // ---- Resumes, traced ----
  // One record per resume posted to a thread (Resume, a switch or its
  // offload, a group switch, a designate's RunMember), numbered from 0 in
  // the order posted: who posted it, for whom, and which call of the target
  // took it (a wait, a switch's wait, a member blocked in the kernel). With
  // SetTraceStacks(true), each record also holds the stacks of the posting
  // and the taking call (frames above the fake), so that a test can tell
  // which of a thread's waits consumed which resume. The fake keeps the
  // latest kResumeRecordsKept records: a long test reads them as it goes.
  static constexpr size_t kNoCall = ~size_t{0};
  static constexpr int kTraceDepth = 32;
  static constexpr uint64_t kResumeRecordsKept = 100000;
  struct ResumeRecord {
    uint64_t number;     // in the order posted, from 0
    int call;            // 1 (SwitchTo) or 9 (RunMember)
    int operation;       // the SwitchTo operation (0 for call 9)
    uint64_t poster;     // handle of the posting thread
    uint64_t target;     // handle of the thread resumed
    size_t posted_by;    // index in Calls() of the posting call, or kNoCall
    size_t taken_by;     // index in Calls() of the call that took it, or kNoCall
    bool taken;
    int poster_depth;
    int taker_depth;
    std::array<void*, kTraceDepth> poster_stack;
    std::array<void*, kTraceDepth> taker_stack;
  };
  void SetTraceStacks(bool on) { trace_stacks_.store(on); }
  // Resumes posted so far (the number the next record gets).
  uint64_t ResumesPosted() const;
  // The kept records numbered `from` and later, in order; records already
  // dropped are missing (the first one's number tells).
  std::vector<ResumeRecord> ResumesSince(uint64_t from) const;

  // ---- Switch-to groups, scripted ----
  // Create (call 6) and CreateV2 (call 27) return descriptors 0, 1, ...
  // Add (7) and Leave (8) register and unregister the calling thread as a
  // member of the group Add names. Every group has its own event queue, as
  // the kernel reports a group's members only to that group's designates:
  // WaitForMember (11) and PollWait (28) take the next event of their group
  // pushed with PushGroupEvent (a member's cookie, or an error or 0 as the
  // kernel would report it), waiting for one; a member requeued with
  // RequeueWaiter (12) becomes such an event (its cookie) of its group as
  // well. Destroy (15) drops what is left in the group's queue; a destroyed
  // group's WaitForMember returns 0 and its PollWait -ESRCH. WaitForMember also returns -EAGAIN after waiting
  // SetWaitForMemberTick() (10 ms by default) without an event: the fake
  // wakes its designates now and then, so that a member ending in an idle
  // group is not left waiting for their next pass. RunMember (9) resumes the
  // member and waits until that member gives the CPU back (GiveCpuBack() or
  // BlockInKernel(), which the test calls on the member's thread in place
  // of a blocking system call), writes the status and returns the member's
  // cookie; it returns -ESRCH at once for a thread that is not a member, and
  // when the member leaves meanwhile. Leave also drops the member's queued
  // events. Requeue (14) and Settle (29) are only recorded.

  // Calls 6, 7, 8, 9, 11, 12, 14, 15, 27, 28 and 29 answer `result` from
  // now on without doing anything (a failing create, say); kNoOverride
  // restores the behaviour above.
  static constexpr long kNoOverride = LONG_MIN + 1;
  void SetGroupCallResult(int call, long result);
  // Announces the group calls of interface `level`: 1 is call 10 at 2.0 with
  // calls 6 to 9 and 11 to 15 (9 at 1.0, the others at 0.0); 2 adds call 10
  // at 2.1, calls 27 and 28 at 0.1 and call 29 at 0.0.
  void SetSwitchToGroupCalls(int level);
  // Queues what the next WaitForMember or PollWait of group `fd` returns;
  // without `fd`, of the group made last and not destroyed (tests drive one
  // domain at a time). Dropped when there is no such group.
  static constexpr int kNewestGroup = -1;
  void PushGroupEvent(long event, int fd = kNewestGroup);
  // Queues the status that the next give-back writes (default 0).
  void PushRunMemberStatus(int32_t status);
  // On a member's thread: the member blocks in the kernel and the designate
  // that runs it gets its CPU back. Returns false when no designate runs it.
  bool GiveCpuBack();
  // On a member's thread: the member blocks in the kernel. It gives the CPU
  // back to the designate that runs it (if any), its call completes at once
  // when `woken_at_once` is set (its cookie becomes the next group event, as
  // the kernel reports a member that woke inside the group), and it waits
  // until a designate runs it again (RunMember resumes it).
  void BlockInKernel(bool woken_at_once);
  // Members registered (Add) and not yet left.
  int GroupMembers() const;
  // Whether the thread with `handle` is run by a designate now (RunMember
  // issued, CPU not given back yet).
  bool RunByDesignate(uint64_t handle) const;
  // How long WaitForMember waits for an event before it returns -EAGAIN
  // (InfiniteDuration(): never).
  void SetWaitForMemberTick(absl::Duration tick) {
    std::lock_guard<std::mutex> lock(mu_);
    wait_for_member_tick_ = tick;
    group_cv_.notify_all();
  }

  // With SetGroupWatchesRealCalls(true), a member blocking in a real system
  // call is reported as the kernel would, through the watch of the UMCG
  // section below (the same filter, watcher and list of calls). The fake
  // then keeps track of which member runs on a designate's CPU:
  // - Add puts the member under the filter, queues its cookie (it wants a
  //   CPU) and holds it until a designate runs it (RunMember).
  // - A member on a designate's CPU that switches to another member (the
  //   switch, 2, or the group switch, 6) hands that CPU to it; one that
  //   waits (operation 1) leaves the CPU vacant: the next member made
  //   runnable (a resume, a switch from a member without a CPU) runs on
  //   it. A vacant CPU goes back to its designate with status 1 (nothing
  //   to do) when a group event comes, so that a designate takes it.
  // - A member on a designate's CPU that enters a watched call gives the
  //   CPU back (status 0, its own cookie) and a thread of the fake makes the
  //   call; when the call returns, the member's cookie is queued (it woke
  //   inside the group) and the result reaches the member only once a
  //   designate runs it (RunMember) or a member switches to it (6). A
  //   RunMember issued while the call is still under way runs the member
  //   when it returns, without a group event. In a group of the second
  //   interface (CreateV2) the wake is queued only once the designate has
  //   settled the block (Settle, 29): until then the designate may still be
  //   releasing the member's slot, and the kernel orders the two. Running a
  //   member drops a report of it still queued.
  // - A member whose wait or switch returns (a resume, a time-out) while it
  //   holds no designate's CPU takes a vacant one; with none vacant, every
  //   CPU of the group is busy: its cookie is queued (it is runnable inside
  //   the group) and it goes on only once a designate runs it (RunMember),
  //   so that every member that runs does so on a designate's CPU.
  // A member not on a designate's CPU (before its Add, after its Leave, or
  // once its group is destroyed) makes its calls untouched. A run that the
  // fake holds takes no SwitchTo resume, so it never consumes one meant for
  // a wait. Needs what the UMCG watch needs (UmcgCanWatchRealCalls()).
  void SetGroupWatchesRealCalls(bool on) { group_watch_real_calls_.store(on); }
  bool GroupWatchesRealCalls() const { return group_watch_real_calls_.load(); }
  // Real calls of members reported as blocks so far.
  int GroupRealBlocks() const { return group_real_blocks_.load(); }

  // ---- UMCG (call 31), scripted ----
  // Threads are known by their kernel thread id. Registering a worker (1)
  // records its id and caller, queues a wake event for it, and parks it
  // until a server runs it. A server's context switch (6 with an event
  // array) resumes the worker and parks the server until the fake posts one
  // event for that worker, which it writes into the array. A worker's own
  // calls make its wait (3) and exit (4) events: a wait (5) or a switch to
  // another worker (6, which resumes that worker first) posts a wait event
  // and parks until a server or another worker switches to it; unregister
  // (3) posts an exit event. A worker switched to by another worker runs
  // for the switching worker's server, whose switch goes on until the new
  // worker's event; the switching worker's wait event then goes to the
  // shared queue. An event goes to the server running the worker
  // (one event per run), else onto the shared queue that servers' waits
  // (5 with an event array) take, at most count - 1 at a time, ending with a
  // 0 word; a server's wait with a time-out that passed returns -ETIMEDOUT
  // with no event. When a parked worker's time-out passes the fake queues
  // a time-out event (5) for it, and its wait returns -ETIMEDOUT once a
  // server runs it. Wake (4) wakes a server waiting for events (its wait
  // returns 0 with no event) or returns -EAGAIN when none waits. A server's
  // wait naming a worker (5 with a thread id) returns once that worker is
  // no longer blocked in the kernel. Interruptions are injected with
  // InjectInterrupts(31, operation, n): a switch is interrupted after it
  // resumed its target, a wait before it waits (a worker's wait after its
  // wait event is posted); the wait with flag 1 goes on where the
  // interrupted call stopped. Block, preempt and wake events come only from
  // the test (below).
  //
  // With SetUmcgWatchesRealCalls(true), a worker blocking in a real system
  // call is reported as the kernel would: each worker, as it registers, is
  // put under a seccomp filter that hands its blocking calls (reads and
  // writes, sleeps, polls, socket waits, child waits; not futex waits) to a
  // watcher thread of the fake. While a server runs the worker, the watcher
  // posts a block event for it and a thread of the fake makes the call
  // (same process: same descriptors and memory), then queues a wake event
  // and returns the call's result to the worker only once a server runs it
  // again. A call made while no server runs the worker (or inside
  // UmcgBlockInKernel) goes on untouched, and so do reads and writes of the
  // standard descriptors and of regular files (/proc and /sys included):
  // those are what a failing worker's report is made of, and what
  // libraries read inside one-time set-ups that other threads spin for;
  // neither may wait for a server. A worker made by a watched thread
  // is under that thread's filter (a thread has one listener at most),
  // served by its watcher. Every watched call is reported as blocking, also
  // one that would have returned at once: to the domain that is a block
  // whose wake came early. Needs seccomp user notification (Linux 5.5; root, or the
  // no-new-privileges bit, which the fake sets on the worker's thread).
  //
  // What the fake cannot show: real preempt events, the timing of real
  // block and wake events, which server gets which event, and a server's
  // hold on its CPU.
  void SetUmcgWatchesRealCalls(bool on) { umcg_watch_real_calls_.store(on); }
  bool UmcgWatchesRealCalls() const { return umcg_watch_real_calls_.load(); }
  // Whether this machine lets the fake watch real calls (probed once).
  static absl::Status UmcgCanWatchRealCalls();
  // Real calls reported as blocks so far.
  int UmcgRealBlocks() const { return umcg_real_blocks_.load(); }
  // Switches of a worker to another worker so far (each handing its
  // server on).
  int UmcgWorkerSwitches() const { return umcg_worker_switches_.load(); }
  // Waits issued with flag 1 (the wait that goes on after an interrupted
  // call) so far. Counted apart from Calls(), whose 100,000 records a
  // long-lived program fills sooner the more its threads contend.
  int UmcgContinuedWaits() const { return umcg_continued_waits_.load(); }

  // On a worker's thread, in place of a blocking system call: posts a block
  // event for the worker, runs `blocking_call` (the worker is blocked in
  // the kernel meanwhile), then queues a wake event and parks the worker
  // until a server runs it again.
  void UmcgBlockInKernel(const std::function<void()>& blocking_call);
  // On a worker's thread: posts a preempt event and parks the worker until
  // a server runs it again.
  void UmcgPreemptSelf();
  // Queues `event` for the servers' waits as the kernel would.
  void PushUmcgEvent(uint64_t event);
  // What Wake (4) answers from now on (a negative error number) instead of
  // waking a server; kNoOverride restores the behaviour above.
  void SetUmcgWakeResult(long result);
  // Registered UMCG workers and servers; servers waiting for events.
  int UmcgWorkers() const;
  int UmcgServers() const;
  int UmcgIdleServers() const;

  unsigned long GetAuxval(unsigned long type) override;
  long Syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) override;

 private:
  static constexpr int kMaxThreads = 1024;
  static constexpr uint64_t kFirstHandle = 0x1000;

  struct Slot {
    std::atomic<uint32_t> pending{0};  // resumes not yet consumed
    std::atomic<uint64_t> cookie{0};   // SetSourceTarget
    // The numbers of the pending resumes' records, oldest first; guarded by
    // trace_mu_.
    std::deque<uint64_t> pending_records;
  };

  long Extended(int call, long a0, long a1, long a2, long a3, long a4, long a5);
  long ExtendedUnrecorded(int call, long a0, long a1, long a2, long a3, long a4, long a5);
  long SwitchToCall(int operation, uint64_t target, int flags, uint64_t timeout);
  // How a wait reads its time-out argument.
  enum class TimeoutForm { kByFlags, kAbsoluteTimespec };
  long WaitOnOwnSlot(int flags, uint64_t timeout, TimeoutForm form = TimeoutForm::kByFlags);
  long ResumeSlot(uint64_t handle, int call, int operation);
  // On the calling thread: takes one pending resume of `slot` if there is
  // one (and records which call took it).
  bool TakeResume(Slot& slot);
  long GroupCall(int call, long a0, long a1, long a2);
  long UmcgCall(uint32_t flags, uint32_t operation, int32_t next_tid, uint64_t timeout,
                uint64_t* events, int32_t count);
  // Takes one injected interruption of (call, operation), if any.
  bool TakeInterrupt(int call, int operation);
  bool TakeInterruptLocked(int call, int operation = -1);  // REQUIRES: mu_ held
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
  std::atomic<long> offload_result_;
  std::atomic<bool> switchto_unavailable_{false};
  std::atomic<int> pending_interrupts_{0};  // sum of interrupts_ (a cheap first look)
  static constexpr long kFutexSwapOperation = 60;

  mutable std::mutex mu_;
  // The resume trace, under its own lock (posts happen under mu_).
  mutable std::mutex trace_mu_;
  std::atomic<bool> trace_stacks_{false};
  // The kept records, record n at n % kResumeRecordsKept (grown up to that
  // size), and how many were posted; guarded by trace_mu_.
  std::vector<ResumeRecord> resume_records_;
  uint64_t resumes_posted_ = 0;
  std::array<long, 6> last_arguments_[kExtendedCallCount] = {};  // guarded by mu_
  std::function<void()> before_timeout_;  // guarded by mu_
  std::vector<WaitRecord> waits_;         // guarded by mu_
  std::vector<uint32_t> rseq_registrations_;  // guarded by mu_
  std::vector<long> futex_swap_results_;      // guarded by mu_
  std::vector<CallRecord> calls_;             // guarded by mu_
  struct Interrupts {
    int call;
    int operation;
    int count;
  };
  std::vector<Interrupts> interrupts_;        // guarded by mu_
  // The group script.
  std::condition_variable group_cv_;
  long group_results_[kExtendedCallCount];    // guarded by mu_
  int next_group_fd_ = 0;                     // guarded by mu_
  std::vector<int> destroyed_groups_;         // guarded by mu_
  std::map<int, std::deque<long>> group_events_;  // by descriptor; guarded by mu_
  std::deque<int32_t> run_member_statuses_;   // guarded by mu_
  std::map<uint64_t, int> members_;           // handle to group descriptor; guarded by mu_
  // Queues `event` for group `fd` (kNewestGroup: see PushGroupEvent).
  void PushGroupEventLocked(long event, int fd);  // REQUIRES: mu_ held
  // Whether group `fd` was destroyed (Destroy, 15).
  bool GroupDestroyedLocked(int fd) const;  // REQUIRES: mu_ held
  // Members run by a designate (RunMember) that have not given the CPU back.
  struct Running {
    uint64_t handle;
    bool given_back;
    int32_t status;
    // Under the real-call watch: the member on the CPU waits, and the CPU
    // goes to the next member that becomes runnable.
    bool vacant = false;
    uint64_t id = 0;  // in the order issued
  };
  uint64_t next_run_id_ = 0;                  // guarded by mu_
  std::vector<Running> running_;              // guarded by mu_
  absl::Duration wait_for_member_tick_ = absl::Milliseconds(10);  // guarded by mu_

  // Members under the real-call watch (SetGroupWatchesRealCalls), by
  // handle: their thread id, whether a thread of the fake makes a call of
  // theirs, and whether they wait for a designate to run them.
  struct WatchedMember {
    int32_t tid = 0;
    bool in_call = false;
    bool waiting = false;
    // A block given back to a designate of a group made with CreateV2 and
    // not settled yet (Settle, 29), and a wake held until it is.
    bool unsettled = false;
    bool wake_pending = false;
    // The member thread's address for the order of an answered call
    // (base::TsanThreadOrderAddress(); null without ThreadSanitizer).
    void* order_address = nullptr;
  };
  std::map<uint64_t, WatchedMember> watched_members_;  // guarded by mu_
  std::atomic<bool> group_watch_real_calls_{false};
  std::atomic<int> group_real_blocks_{0};
  std::vector<int> settling_groups_;  // made with CreateV2; guarded by mu_
  // Settle (29) of `handle`: its held wake, if any, is reported now.
  void SettleWatchedMember(uint64_t handle);  // REQUIRES: mu_ held
  // Add of a watched member (on its thread): queues its cookie to group
  // `fd` and holds it until a designate runs it.
  void AddWatchedMember(std::unique_lock<std::mutex>& lock, int fd);  // REQUIRES: mu_ held
  // Until a designate (or a member's group switch) runs `handle`.
  void WaitForDesignate(std::unique_lock<std::mutex>& lock, uint64_t handle);
  // The designate's CPU that `handle` holds (RunMember not returned yet).
  Running* DesignateCpuOf(uint64_t handle);  // REQUIRES: mu_ held
  // RunMember of a member that the fake holds (waiting for a designate, or
  // in a watched call): true when it was such a member and now runs on the
  // caller's CPU (without a resume).
  bool RunWatchedMember(uint64_t member);  // REQUIRES: mu_ held
  // SwitchTo hooks on the calling member: its wait (1) gives its
  // designate's CPU back; a switch (2, 6) hands it to `target`, and true
  // means the target was held by the fake and now runs (no resume due).
  void WatchedMemberWaits();
  bool WatchedMemberSwitches(uint64_t target);
  // SwitchTo::Resume of `target`: it takes a vacant designate CPU, if any.
  void WatchedMemberResumed(uint64_t target);
  // The calling member's wait (1) or switch (2, 6) returned: it runs on a
  // designate's CPU, or takes a vacant one, or else waits for a designate
  // to run it (its cookie queued, as for a member that woke in the kernel).
  void WatchedMemberWakes();
  // Gives `target` a vacant designate CPU, if any and if it has none.
  void TakeVacantCpu(uint64_t target);  // REQUIRES: mu_ held
  // A group event came: a designate whose CPU is vacant gets it back
  // (status 1), so that it takes the event.
  void FreeVacantCpu();  // REQUIRES: mu_ held
  // The member on `cpu` waits: the CPU becomes vacant, or goes back to its
  // designate when a group event waits for one.
  void LeaveCpu(Running& cpu);  // REQUIRES: mu_ held
  // On the watcher, for the member thread `tid` entering a watched call:
  // true (and the CPU given back) when it runs on a designate's CPU.
  bool BeginMemberRealBlock(int32_t tid);
  // On the thread that made the call: reports the member woken and waits
  // until a designate runs it.
  void EndMemberRealBlock(int32_t tid);
  // EndMemberRealBlock's wait, for the watched `member` of `handle`.
  void WaitForMemberRun(std::unique_lock<std::mutex>& lock, uint64_t handle,
                        WatchedMember& member);  // REQUIRES: mu_ held

  // The UMCG script, under its own lock.
  struct UmcgThread {
    bool server = false;
    uint64_t worker_id = 0;
    // A worker: parked (or between an interrupted wait and the wait that
    // goes on), resumed by a switch, its time-out event queued, the server
    // that runs it (0: none), blocked in UmcgBlockInKernel.
    bool parked = false;
    bool resumed = false;
    bool timeout_posted = false;
    uint64_t deadline = 0;  // real-time nanoseconds; 0 = none
    int32_t server_tid = 0;
    bool blocked = false;
    // The worker thread's address for the order of an answered call
    // (base::TsanThreadOrderAddress(); null without ThreadSanitizer).
    void* order_address = nullptr;
    // A server: waiting for events, woken by Wake, the events of the
    // worker it runs, whether a switch of it is under way.
    bool idle = false;
    bool woken = false;
    std::deque<uint64_t> mailbox;
    bool switching = false;
  };
  // Posts `event` of worker `w` to its server, else onto the shared queue.
  void PostUmcgEvent(UmcgThread& w, uint64_t type);                 // REQUIRES: umcg_mu_ held
  // Worker `from` switches to worker `to`: `to` runs for `from`'s server.
  void HandOnUmcgServer(UmcgThread& from, UmcgThread& to);          // REQUIRES: umcg_mu_ held
  // Parks worker `w` until resumed: 0, or -ETIMEDOUT when its time-out
  // event was queued meanwhile.
  long ParkUmcgWorker(std::unique_lock<std::mutex>& lock, int32_t tid);
  long WaitForUmcgEvents(std::unique_lock<std::mutex>& lock, int32_t tid, uint64_t timeout,
                         uint64_t* events, int32_t count);
  long WaitForWorkerEvent(std::unique_lock<std::mutex>& lock, int32_t tid, uint64_t* events,
                          int32_t count);
  // On a worker's thread as it registers: starts its watcher and puts the
  // thread under the filter. False when the machine refuses.
  bool WatchRealCalls();
  // The watcher of one filter, until every thread under it ended: makes
  // the blocking calls of the workers under it on threads of their own.
  void WatchLoop(int listener);
  // On the watcher, for the worker `tid` entering a watched call: true (and
  // the block posted) when a server runs it and it is not blocked already.
  bool BeginRealBlock(int32_t tid);
  // On the watcher, after the worker's call returned: queues its wake event
  // and waits until a server runs it again.
  void EndRealBlock(int32_t tid);
  std::atomic<bool> umcg_watch_real_calls_{false};
  std::atomic<int> umcg_real_blocks_{0};
  std::atomic<int> umcg_worker_switches_{0};
  std::atomic<int> umcg_continued_waits_{0};
  mutable std::mutex umcg_mu_;
  std::condition_variable umcg_cv_;
  std::map<int32_t, UmcgThread> umcg_threads_;  // guarded by umcg_mu_
  std::deque<uint64_t> umcg_events_;            // guarded by umcg_mu_
  long umcg_wake_result_ = kNoOverride;         // guarded by umcg_mu_
};

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_FAKE_KERNEL_H_
