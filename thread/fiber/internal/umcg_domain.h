// UmcgDomain: the cooperative fiber domain of a production kernel that
// offers UMCG (user-managed concurrency groups, umcg.h). Every fiber runs on
// a worker thread of its own ("<domain>-WorkerT"); a fixed set of server
// threads ("<domain>_server_<i>"), one per unit of concurrency, each runs
// at most one worker at a time on its CPU by context-switching into it, and
// learns from the kernel when that worker blocks, waits, exits or is
// preempted; idle servers learn from the kernel when other workers wake up
// or time out. On a block or preemption the server gives the fiber's slot to
// the fiber the scheduling core picks; on a wake-up it asks the core for a
// slot again. Potentially blocking regions need no work in the fiber: the
// kernel reports the block.
//
//   base::scheduling::Domain* d = thread::internal::CreateUmcgDomain("umcg-default", 8);
//   if (d == nullptr) ...;  // no UMCG here, or a UMCG domain exists already
//
// At most one UMCG domain exists in the process at a time.
//
// What wakes a worker goes through two lock-free stacks (resume: the
// worker is to run; wake: its wake-up is to be handled by a server), which
// servers move onto a run list and a wake list under a short spin lock.
// A worker's status word says which of blocked, waiting or running it is
// (exactly one from registration to exit), plus a pending wake-up and a
// pending resume; every change is one atomic operation, and transitions
// that no correct interleaving makes are fatal.
//
// There are no recoverable errors: a state the domain does not allow ends
// the process with a raw fatal line or a fatal check.
//
// Thread-safety: any thread may create and wake fibers; Block, HandOff and
// the thread operations run on the calling worker. The lists are touched
// only under the domain's spin lock; everything else is atomic.
#ifndef THREAD_FIBER_INTERNAL_UMCG_DOMAIN_H_
#define THREAD_FIBER_INTERNAL_UMCG_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/flags/declare.h"
#include "absl/functional/function_ref.h"
#include "base/scheduling/thread_state.h"
#include "thread/fiber/internal/common_fiber_domain.h"
#include "thread/thread.h"

ABSL_DECLARE_FLAG(bool, umcg_domain_enable_with_tsan);

namespace thread::internal {

class UmcgDomain;
class UmcgServerThread;
class UmcgWorkerThread;

// The scheduling record of one worker. Its address is the worker id that
// the kernel hands back in event words: on a 32-byte boundary, so that the
// low 5 bits of an event word are free for the type.
struct alignas(32) UmcgWorker {
  // Status bits.
  static constexpr uint32_t kBlocked = 1;   // blocked in the kernel, or just registered
  static constexpr uint32_t kWaiting = 2;   // waits in the UMCG wait, does not run
  static constexpr uint32_t kRunning = 4;   // a server runs it
  static constexpr uint32_t kWoken = 0x100;   // a wake-up arrived, not yet handled
  static constexpr uint32_t kResume = 0x200;  // a resume was asked for, not yet consumed

  // The link value of the last element of a stack (and of the empty
  // stack's head), and of a worker moved onto the run list.
  static UmcgWorker* EndMark() { return reinterpret_cast<UmcgWorker*>(uintptr_t{1}); }

  uint64_t id() const { return reinterpret_cast<uintptr_t>(this); }
  static UmcgWorker* FromEvent(uint64_t event) {
    return reinterpret_cast<UmcgWorker*>(static_cast<uintptr_t>(event & ~uint64_t{31}));
  }

  // 0 before registration and once the worker has exited.
  std::atomic<uint32_t> status{0};
  // Its server released the fiber's slot because it blocked or was
  // preempted.
  std::atomic<bool> domain_observed_blocking_{false};
  // A time-out event arrived for its wait.
  std::atomic<bool> timed_out_{false};
  // 0 while on neither the resume stack nor the run list; the next element
  // or EndMark() while it is; 2 for the moment a server that took it off
  // the run list decides whether it runs.
  std::atomic<UmcgWorker*> resume_link{nullptr};
  // The same for the wake stack; 0 again as soon as it moves to the wake
  // list.
  std::atomic<UmcgWorker*> wake_link{nullptr};
  // The worker thread's per-thread scheduling record (its link and
  // rescheduling-disabled depth).
  base::scheduling::ThreadState* thread_identity_ = nullptr;
  // Kernel thread id.
  int32_t tid = 0;
  // The worker's thread; null for the records of tests.
  UmcgWorkerThread* thread = nullptr;
};

// The two lock-free stacks, the run and wake lists, and the counts that
// servers and the nudge thread sleep on.
class UmcgWorkQueues {
 public:
  UmcgWorkQueues() = default;
  UmcgWorkQueues(const UmcgWorkQueues&) = delete;
  UmcgWorkQueues& operator=(const UmcgWorkQueues&) = delete;

  // Queues `w` to run: claims its resume link (returns at once when it is
  // queued already; waits while a server decides about it), raises pending, pushes it onto the resume stack, and
  // wakes the nudge thread and a server when no work was pending or a
  // server is idle. Lock-free; any thread.
  void QueueForRunning(UmcgWorker* w);
  // Queues `w` for its wake-up to be handled, as QueueForRunning on the
  // wake stack.
  void QueueForWake(UmcgWorker* w);

  // The next worker of the run list that waits with a resume, now
  // running; null when the list and stack are empty, or after 10 workers
  // in a row were dropped (not waiting with a resume: their owner consumes
  // the resume). When the list is empty it takes the whole resume stack,
  // earliest pushed first.
  UmcgWorker* TakeRunnable();
  // The first worker of the wake list after the wake stack went onto its
  // front (earliest pushed first); null when both are empty.
  UmcgWorker* TakeWoken();

  // Futex words: servers waiting for events, and workers on the stacks
  // not yet taken off the lists.
  std::atomic<int32_t> idle_servers{0};
  std::atomic<int32_t> pending{0};

 private:
  void WakeWaiters(int32_t old_pending);

  absl::base_internal::SpinLock lock_{absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL};
  std::deque<UmcgWorker*> run_list_;   // guarded by lock_
  std::deque<UmcgWorker*> wake_list_;  // guarded by lock_
  std::atomic<UmcgWorker*> resume_stack_{UmcgWorker::EndMark()};
  std::atomic<UmcgWorker*> wake_stack_{UmcgWorker::EndMark()};
};

// The worker-status machine. None of these needs the kernel.

// Asks for `w` to run: sets kResume (fatal "double resume" when it was
// set) and queues it, unless it has exited (status 0, left as it is).
void RawResume(UmcgWorkQueues* queues, UmcgWorker* w);
// A wake-up of `w` for a server to handle: a running worker only gets
// kWoken (its own server sees it), any other is queued on the wake stack.
// Fatal when kWoken is set already ("Double wake.").
void PushWakeup(UmcgWorkQueues* queues, UmcgWorker* w);
// A waiting worker becomes running (keeping kResume); false when it is not
// waiting or became running meanwhile.
bool MarkRunning(UmcgWorker* w);
// The kernel reported that `w` waits: running becomes waiting; a pending
// resume queues it to run, a pending wake-up is handed on.
void OnWorkerWait(UmcgWorkQueues* queues, UmcgWorker* w);
// The handling of a wake-up or time-out of `w` by a server. `run_or_resume`
// gives a schedulable the core handed a slot to its thread, returning the
// worker the server runs next (or null). Returns the worker the server runs
// next, or null.
UmcgWorker* OnWorkerWake(UmcgWorkQueues* queues, bool quiesced, UmcgWorker* w,
                         absl::FunctionRef<UmcgWorker*(base::scheduling::Schedulable*)>
                             run_or_resume);

class UmcgDomain : public CommonFiberDomain {
 public:
  // Builds and registers the domain. Fatal where the kernel lacks UMCG or
  // when a UMCG domain exists already (a caller that may race another uses
  // CreateUmcgDomain, production_domains.h, which returns null instead).
  static UmcgDomain* Create(std::string name, int32_t concurrency);
  // Stops the pool's threads, then the servers (waking each until it has
  // exited), then the nudge thread.
  ~UmcgDomain() override;

  // Whether a UMCG domain exists in the process.
  static bool Exists();

  void Wakeup(Schedulable* task) override;
  bool Block(Schedulable* self, KernelTimeout deadline) override;
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override;
  // Empty: the kernel reports a worker that blocks.
  void DomainStartPBR(Schedulable*) override {}
  void DomainEndPBR(Schedulable*) override {}
  void Quiesce() override { quiesced_.store(true, std::memory_order_release); }

  void SpawnThread(Schedulable* task) override;
  bool WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) override;
  void ResumeThread(CommonFiberDomainThread* thread) override;
  bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                      KernelTimeout deadline) override;

  UmcgWorkQueues* queues() { return &queues_; }
  int32_t num_servers() const { return static_cast<int32_t>(servers_.size()); }

 private:
  friend class UmcgWorkerThread;
  friend class UmcgServerThread;
  friend base::scheduling::Domain* CreateUmcgDomain(const std::string& name, int32_t concurrency);

  UmcgDomain(std::string name, int32_t concurrency);
  // Construction after `created_` was claimed.
  static UmcgDomain* Build(std::string name, int32_t concurrency);
  void SpawnServers();
  void NudgeLoop();

  // `w` is `self`'s worker: runs `t` in its place and waits; false at the
  // deadline.
  bool SwitchToWorker(UmcgWorker* w, UmcgWorker* t, KernelTimeout deadline);
  // A schedulable the core gave a slot: its waiting thread becomes running
  // and is returned (the server runs it), any other is resumed.
  UmcgWorker* RunOrResume(Schedulable* p);
  bool quiesced() const { return quiesced_.load(std::memory_order_acquire); }

  static std::atomic<bool> created_;

  std::vector<UmcgServerThread*> servers_;
  std::atomic<bool> quiesced_{false};
  UmcgWorkQueues queues_;
  ClosureThread* nudge_thread_ = nullptr;
};

// A worker thread of a UMCG domain.
class UmcgWorkerThread : public CommonFiberDomainThread {
 public:
  UmcgWorkerThread(UmcgDomain* domain, base::scheduling::Schedulable* first_task);

  UmcgWorker* worker() { return &worker_; }

  // Asks the idle worker to end, and resumes it.
  void Stop() override;

 protected:
  void ThreadLoop() override;

 private:
  UmcgWorker worker_;
  // Set by Stop(): an idle worker ends only when asked.
  std::atomic<bool> stop_requested_{false};
};

}  // namespace thread::internal

#endif  // THREAD_FIBER_INTERNAL_UMCG_DOMAIN_H_
