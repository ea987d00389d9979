#include "thread/fiber/internal/umcg_domain.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/logging.h"
#include "base/scheduling/timed_block.h"
#include "base/sleep.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/internal/switchto_domain.h"
#include "thread/fiber/internal/umcg.h"
#include "thread/thread_stack_trimmer.h"

ABSL_FLAG(bool, fibers_use_umcg_domain, false,
          "Use UMCG domain as the default fiber domain. The flag is ready for beta tests.");
ABSL_FLAG(bool, umcg_domain_enable_with_tsan, false,
          "Make UMCG domains available with tsan runs. See thread::UmcgDomainAvailable().");

namespace thread::internal {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::DomainObservedWakeup;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;

namespace {

constexpr uint32_t kBlocked = UmcgWorker::kBlocked;
constexpr uint32_t kWaiting = UmcgWorker::kWaiting;
constexpr uint32_t kRunning = UmcgWorker::kRunning;
constexpr uint32_t kWoken = UmcgWorker::kWoken;
constexpr uint32_t kResume = UmcgWorker::kResume;

// Events an idle server takes per call, and how many of them (with the
// ending 0) mean that more are probably waiting.
constexpr int32_t kEventArraySize = 16;
constexpr int kNearlyFullEvents = 14;
// Workers the run list may drop in a row before the server turns to the
// wake list.
constexpr int kMaxDropsInARow = 10;
// The counts that end the nudge thread.
constexpr int32_t kStopCount = -1000000000;

void FutexWake(std::atomic<int32_t>* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits while *word is `value`, for at most a second.
void FutexWaitASecond(std::atomic<int32_t>* word, int32_t value) {
  const struct timespec second = {1, 0};
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &second, nullptr, 0);
}

// A deadline as the UMCG calls take it: absolute nanoseconds, at least 1;
// 0 for none.
uint64_t UmcgTimeout(KernelTimeout deadline) {
  if (!deadline.has_timeout()) return 0;
  const int64_t nanos = deadline.MakeAbsNanos();
  return nanos < 1 ? 1 : static_cast<uint64_t>(nanos);
}

UmcgWorker* WorkerOf(CommonFiberDomainThread* thread) {
  return static_cast<UmcgWorkerThread*>(thread)->worker();
}

UmcgWorker* BoundWorker(Schedulable* task) {
  return WorkerOf(
      static_cast<CommonFiberDomainThread*>(task->owner_or_entry.load(std::memory_order_acquire)));
}

// Clears kResume; whether it was set (a resume came before the wait).
bool ConsumeResume(UmcgWorker* w) {
  return (w->status.fetch_and(~kResume, std::memory_order_acq_rel) & kResume) != 0;
}

}  // namespace

// ---- The stacks and lists ----

namespace {
// The resume link of a worker that a server took off the run list and has
// not yet run or dropped.
UmcgWorker* InHand() { return reinterpret_cast<UmcgWorker*>(uintptr_t{2}); }
}  // namespace

void UmcgWorkQueues::WakeWaiters(int32_t old_pending) {
  if (old_pending == 0 || idle_servers.load(std::memory_order_acquire) > 0) {
    FutexWake(&pending);
    FutexWake(&idle_servers);
  }
}

void UmcgWorkQueues::QueueForRunning(UmcgWorker* w) {
  UmcgWorker* unlinked = nullptr;
  while (!w->resume_link.compare_exchange_weak(unlinked, UmcgWorker::EndMark(),
                                               std::memory_order_acq_rel)) {
    if (unlinked != nullptr && unlinked != InHand()) return;  // queued already
    // A server took it off the run list and is deciding whether it runs
    // (a few instructions): its answer may be a drop that this resume must
    // not be lost behind.
    unlinked = nullptr;
  }
  const int32_t old_pending = pending.fetch_add(1, std::memory_order_acq_rel);
  UmcgWorker* head = resume_stack_.load(std::memory_order_acquire);
  do {
    w->resume_link.store(head, std::memory_order_relaxed);
  } while (!resume_stack_.compare_exchange_weak(head, w, std::memory_order_acq_rel));
  WakeWaiters(old_pending);
}

void UmcgWorkQueues::QueueForWake(UmcgWorker* w) {
  UmcgWorker* unlinked = nullptr;
  if (!w->wake_link.compare_exchange_strong(unlinked, UmcgWorker::EndMark(),
                                            std::memory_order_acq_rel)) {
    return;
  }
  const int32_t old_pending = pending.fetch_add(1, std::memory_order_acq_rel);
  UmcgWorker* head = wake_stack_.load(std::memory_order_acquire);
  do {
    w->wake_link.store(head, std::memory_order_relaxed);
  } while (!wake_stack_.compare_exchange_weak(head, w, std::memory_order_acq_rel));
  WakeWaiters(old_pending);
}

UmcgWorker* UmcgWorkQueues::TakeRunnable() {
  for (int drops = 0; drops < kMaxDropsInARow; ++drops) {
    UmcgWorker* w = nullptr;
    {
      absl::base_internal::SpinLockHolder hold(&lock_);
      if (run_list_.empty()) {
        // The stack runs from the latest push to the earliest: insert each
        // at the same place so that the earliest ends up first.
        UmcgWorker* top = resume_stack_.exchange(UmcgWorker::EndMark(), std::memory_order_acq_rel);
        const size_t at = run_list_.size();
        while (top != UmcgWorker::EndMark()) {
          UmcgWorker* below = top->resume_link.load(std::memory_order_acquire);
          top->resume_link.store(UmcgWorker::EndMark(), std::memory_order_relaxed);
          run_list_.insert(run_list_.begin() + at, top);
          top = below;
        }
      }
      if (run_list_.empty()) return nullptr;
      w = run_list_.front();
      run_list_.pop_front();
      pending.fetch_sub(1, std::memory_order_acq_rel);
      w->resume_link.store(InHand(), std::memory_order_release);
    }
    // The status is settled before the link is cleared: an exited worker
    // frees its record once the link reads 0, so nothing of it may be
    // touched after that. A resume queued meanwhile (a wait event handled
    // for a worker with a resume pending) waits for the link to clear, so
    // that a drop does not lose it.
    uint32_t expected = kWaiting | kResume;
    const bool runs =
        w->status.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
    w->resume_link.store(nullptr, std::memory_order_release);
    if (runs) return w;
    // Not waiting with a resume: its owner consumes the resume itself.
  }
  return nullptr;
}

UmcgWorker* UmcgWorkQueues::TakeWoken() {
  absl::base_internal::SpinLockHolder hold(&lock_);
  UmcgWorker* top = wake_stack_.exchange(UmcgWorker::EndMark(), std::memory_order_acq_rel);
  // Onto the front, earliest pushed first: each goes in front of the one
  // pushed after it.
  while (top != UmcgWorker::EndMark()) {
    UmcgWorker* below = top->wake_link.load(std::memory_order_acquire);
    top->wake_link.store(nullptr, std::memory_order_release);
    wake_list_.push_front(top);
    top = below;
  }
  if (wake_list_.empty()) return nullptr;
  UmcgWorker* w = wake_list_.front();
  wake_list_.pop_front();
  pending.fetch_sub(1, std::memory_order_acq_rel);
  return w;
}

// ---- The status machine ----

void RawResume(UmcgWorkQueues* queues, UmcgWorker* w) {
  // kResume is set only on a live worker: an exited one keeps the status 0
  // that its ending thread waits for, and a later resume of it is no
  // double resume.
  uint32_t prev = w->status.load(std::memory_order_acquire);
  do {
    if (prev == 0) return;
    if ((prev & kResume) != 0) {
      ABSL_RAW_LOG(FATAL, "W: RawResume %p: double resume: st 0x%x.", static_cast<void*>(w), prev);
    }
  } while (!w->status.compare_exchange_weak(prev, prev | kResume, std::memory_order_acq_rel));
  queues->QueueForRunning(w);
}

void PushWakeup(UmcgWorkQueues* queues, UmcgWorker* w) {
  uint32_t prev = w->status.load(std::memory_order_acquire);
  for (;;) {
    SCHEDULING_CHECK(!(prev & kWoken), "!(prev_status & WorkerThread::kWoken)", "Double wake.");
    if ((prev & kRunning) == 0) break;
    // Its own server sees the flag.
    if (w->status.compare_exchange_weak(prev, prev | kWoken, std::memory_order_acq_rel)) return;
  }
  queues->QueueForWake(w);
}

bool MarkRunning(UmcgWorker* w) {
  uint32_t prev = w->status.load(std::memory_order_acquire);
  for (;;) {
    if ((prev & kWaiting) == 0) return false;
    SCHEDULING_CHECK(0 == (prev & kWoken), "0 == (prev_status & WorkerThread::kWoken)",
                     "This is the way.");
    const uint32_t next = (prev & kResume) | kRunning;
    if (w->status.compare_exchange_strong(prev, next, std::memory_order_acq_rel)) return true;
    if ((prev & kRunning) != 0) return false;
    // Only a resume may have come in meanwhile.
    SCHEDULING_CHECK(prev & kResume, "prev_status & WorkerThread::kResume", "This is the way.");
    SCHEDULING_CHECK(!(next & kResume), "!(next_status & WorkerThread::kResume)",
                     "This is the way.");
  }
}

void OnWorkerWait(UmcgWorkQueues* queues, UmcgWorker* w) {
  const uint32_t prev = w->status.fetch_xor(kRunning | kWaiting, std::memory_order_acq_rel);
  if ((prev & kRunning) == 0) {
    ABSL_RAW_LOG(FATAL, "OnWorkerWait %p: bad status 0x%x.", static_cast<void*>(w), prev);
  }
  if ((prev & kResume) != 0) queues->QueueForRunning(w);
  if ((prev & kWoken) != 0) {
    w->status.fetch_and(~kWoken, std::memory_order_acq_rel);
    PushWakeup(queues, w);
  }
}

UmcgWorker* OnWorkerWake(UmcgWorkQueues* queues, bool quiesced, UmcgWorker* w,
                         absl::FunctionRef<UmcgWorker*(Schedulable*)> run_or_resume) {
  const uint32_t prev = w->status.fetch_or(kWoken, std::memory_order_acq_rel);
  SCHEDULING_CHECK(!(prev & kWoken), "!(prev_status & WorkerThread::kWoken)", "Double wake.");
  const uint32_t state = prev & ~(kWoken | kResume);
  if (state == kRunning) return nullptr;  // its own server handles the flag
  if (state == kWaiting) {
    SCHEDULING_CHECK(w->timed_out_.exchange(false, std::memory_order_seq_cst),
                     "worker->timed_out_.exchange(false, std::memory_order_seq_cst)",
                     "InWait wakeup without a timeout.");
  } else if (state != kBlocked) {
    ABSL_RAW_LOG(FATAL, "S: OnWorkerWake %p: bad status: 0x%x.", static_cast<void*>(w), prev);
  }

  bool reported = false;
  Schedulable* p = nullptr;
  Schedulable* mine = nullptr;
  const bool dob = w->domain_observed_blocking_.exchange(false, std::memory_order_seq_cst);
  base::scheduling::ThreadState* identity = w->thread_identity_;
  if (dob) {
    SCHEDULING_CHECK(identity != nullptr, "thread_identity_ != nullptr", "missing thread identity");
    mine = identity->link.load(std::memory_order_acquire);
    SCHEDULING_CHECK(mine != nullptr || !dob, "prev != nullptr || !dob", "DOB without schedulable.");
    p = DomainObservedWakeup(mine);
    reported = true;
  } else if (prev == kWaiting && identity != nullptr && identity->rescheduling_disabled_depth == 0 &&
             !quiesced) {
    mine = identity->link.load(std::memory_order_acquire);
    if (mine != nullptr) {
      p = DomainObservedWakeup(mine);
      reported = true;
    }
  }

  const bool loses = reported && p != mine;
  uint32_t toggle;
  if (state == kBlocked) {
    toggle = kBlocked | kWoken | (loses ? kWaiting : kRunning);
  } else {
    toggle = kWoken | (loses ? 0 : kWaiting | kRunning);
  }
  const uint32_t before = w->status.fetch_xor(toggle, std::memory_order_acq_rel);
  if ((before & (kBlocked | kWaiting)) == 0) {
    ABSL_RAW_LOG(FATAL, "S: OnWorkerWake %p: bad status 0x%x.", static_cast<void*>(w), before);
  }
  if ((before & kResume) != 0) queues->QueueForRunning(w);
  if (!loses) return w;
  return p != nullptr ? run_or_resume(p) : nullptr;
}

// ---- The servers ----

class UmcgServerThread : public ::Thread {
 public:
  UmcgServerThread(UmcgDomain* domain, int index)
      : domain_(domain), queues_(domain->queues()) {
    SetNamePrefix(absl::StrFormat("%s_server_%d", domain->name(), index));
    SetJoinable(true);
  }

  void RequestStop() { stop_.store(true, std::memory_order_release); }
  bool exited() const { return exited_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  // Runs `w` (and whatever it hands the CPU to) until the server goes back
  // to its main loop.
  void RunWorker(UmcgWorker* w);
  // Hands the events of an array to the machine; returns how many entries
  // were used (the ending 0 included).
  int HandleEvents(const uint64_t* events);
  // Releases the slot of `w`, which blocked or was preempted; returns what
  // the core gave the slot to, and the status before the change in *prev.
  Schedulable* ReleaseSlot(UmcgWorker* w, bool preempt, uint32_t* prev);
  UmcgWorker* Wake(UmcgWorker* w) {
    return OnWorkerWake(queues_, domain_->quiesced(), w,
                        [this](Schedulable* p) { return domain_->RunOrResume(p); });
  }

  UmcgDomain* const domain_;
  UmcgWorkQueues* const queues_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{false};
  uint64_t events_[kEventArraySize] = {};
};

void UmcgServerThread::Run() {
  sigset_t disable, prev;
  sigfillset(&disable);
  SCHEDULING_CHECK(sigprocmask(SIG_BLOCK, &disable, &prev) == 0,
                   "sigprocmask(SIG_BLOCK, &disable, &prev) == 0", "sigprocmask");
  UmcgRegisterServer();
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) {
      exited_.store(true, std::memory_order_release);
      UmcgUnregister();
      return;
    }
    if (UmcgWorker* w = queues_->TakeRunnable()) {
      RunWorker(w);
      continue;
    }
    bool ran = false;
    while (UmcgWorker* w = queues_->TakeWoken()) {
      if (UmcgWorker* r = Wake(w)) {
        RunWorker(r);
        ran = true;
        break;
      }
    }
    if (ran) continue;
    int used;
    do {
      queues_->idle_servers.fetch_add(1, std::memory_order_acq_rel);
      FutexWake(&queues_->pending);
      FutexWake(&queues_->idle_servers);
      events_[0] = 0;
      UmcgWaitForEvents(0, events_, kEventArraySize);
      queues_->idle_servers.fetch_sub(1, std::memory_order_acq_rel);
      used = HandleEvents(events_);
    } while (used >= kNearlyFullEvents);
  }
}

int UmcgServerThread::HandleEvents(const uint64_t* events) {
  int i = 0;
  for (; i < kEventArraySize && events[i] != 0; ++i) {
    const uint64_t event = events[i];
    UmcgWorker* w = UmcgWorker::FromEvent(event);
    switch (event & kUmcgEventTypeMask) {
      case kUmcgEventWake:
        SCHEDULING_CHECK(w != nullptr, "worker != nullptr", "nullptr");
        PushWakeup(queues_, w);
        break;
      case kUmcgEventWait:
        SCHEDULING_CHECK(w != nullptr, "worker != nullptr", "nullptr");
        OnWorkerWait(queues_, w);
        break;
      case kUmcgEventTimeout:
        SCHEDULING_CHECK(w != nullptr, "worker != nullptr", "nullptr");
        w->timed_out_.store(true, std::memory_order_seq_cst);
        PushWakeup(queues_, w);
        break;
      default:
        ABSL_RAW_LOG(FATAL, "Unexpected worker event: 0x%lx", static_cast<unsigned long>(event));
    }
  }
  return i < kEventArraySize ? i + 1 : i;
}

Schedulable* UmcgServerThread::ReleaseSlot(UmcgWorker* w, bool preempt, uint32_t* prev) {
  SCHEDULING_CHECK(!w->domain_observed_blocking_.exchange(true, std::memory_order_seq_cst),
                   "!worker->domain_observed_blocking_.exchange( true, std::memory_order_seq_cst)",
                   "Double DOB.");
  Schedulable* p = DomainLeaveSlot(w->thread_identity_->link.load(std::memory_order_acquire));
  *prev = w->status.fetch_xor(kRunning | kBlocked, std::memory_order_acq_rel);
  if ((*prev & kRunning) == 0 || (preempt && (*prev & kBlocked) != 0)) {
    ABSL_RAW_LOG(FATAL,
                 preempt ? "S: OnWorkerPreempt: worker %p: bad status 0x%x."
                         : "S: OnWorkerBlock: worker %p: bad status 0x%x.",
                 static_cast<void*>(w), *prev);
  }
  return p;
}

void UmcgServerThread::RunWorker(UmcgWorker* w) {
  while (w != nullptr) {
    if ((w->status.load(std::memory_order_acquire) & ~kResume) != kRunning) {
      usleep(1000);
      ABSL_RAW_LOG(FATAL, "UMCG kRunning invariant broken.");
    }
    uint64_t event = 0;
    UmcgSwitchToForEvent(w->tid, &event, 1);
    // The event names the worker it is of. Which server gets a worker's
    // events is the kernel's choice; ours is that a worker switched to by
    // another worker (SwitchToWorker, which marked it running) runs on the
    // switching worker's server, so the switch may end with the event of
    // the worker that now holds this server's CPU: that worker is the one
    // this server runs from here on. The switching worker's wait event
    // reaches an idle server's event array.
    if (UmcgWorker* of = UmcgWorker::FromEvent(event)) w = of;
    switch (event & kUmcgEventTypeMask) {
      case kUmcgEventBlock: {
        const uint32_t status = w->status.load(std::memory_order_acquire);
        if ((status & ~kResume) == (kRunning | kWoken)) {
          // Woken before the block was handled: it runs on at once.
          const uint32_t before = w->status.fetch_and(~kWoken, std::memory_order_acq_rel);
          SCHEDULING_CHECK(
              (before & ~kResume) == (kRunning | kWoken),
              "(prev_status & ~WorkerThread::kResume) == (WorkerThread::kRunning | "
              "WorkerThread::kWoken)",
              "...");
          continue;
        }
        base::scheduling::ThreadState* identity = w->thread_identity_;
        SCHEDULING_CHECK(identity != nullptr, "thread_identity_ != nullptr",
                         "missing thread identity");
        if (identity->link.load(std::memory_order_acquire) != nullptr &&
            (status & kResume) == 0 && identity->rescheduling_disabled_depth == 0 &&
            !domain_->quiesced()) {
          uint32_t prev;
          Schedulable* p = ReleaseSlot(w, /*preempt=*/false, &prev);
          if ((prev & kWoken) != 0) {
            w->status.fetch_and(~kWoken, std::memory_order_acq_rel);
            if (p == nullptr) {
              w = Wake(w);
            } else {
              PushWakeup(queues_, w);
              w = domain_->RunOrResume(p);
            }
          } else {
            w = p == nullptr ? nullptr : domain_->RunOrResume(p);
          }
          continue;
        }
        // The fiber may not be moved off its slot (a section that disables
        // rescheduling, a pending resume, a quiesced domain): the server
        // keeps its CPU for this worker until it wakes.
        UmcgWaitFor(w->tid);
        while ((w->status.load(std::memory_order_acquire) & kWoken) == 0) {
          int used;
          do {
            events_[0] = 0;
            UmcgWaitForEvents(1, events_, kEventArraySize);
            used = HandleEvents(events_);
          } while (used >= kNearlyFullEvents);
        }
        const uint32_t before = w->status.fetch_and(~kWoken, std::memory_order_acq_rel);
        SCHEDULING_CHECK((before & ~kResume) == (kRunning | kWoken),
                         "(prev_status & ~WorkerThread::kResume) == (WorkerThread::kRunning | "
                         "WorkerThread::kWoken)",
                         "...");
        continue;
      }
      case kUmcgEventWait: {
        const uint32_t before = w->status.fetch_and(~kResume, std::memory_order_acq_rel);
        if ((before & kResume) != 0) {
          // Resumed before it waited: it runs on.
          if ((before & kRunning) == 0) {
            ABSL_RAW_LOG(FATAL, "OnWorkerWait %p: bad status 0x%x.", static_cast<void*>(w),
                         before);
          }
          continue;
        }
        OnWorkerWait(queues_, w);
        return;
      }
      case kUmcgEventExit: {
        uint32_t expected = kRunning;
        if (!w->status.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
          ABSL_RAW_LOG(FATAL, "S: OnWorkerExit %p: bad status 0x%x.", static_cast<void*>(w),
                       expected);
        }
        return;
      }
      case kUmcgEventPreempt: {
        base::scheduling::ThreadState* identity = w->thread_identity_;
        SCHEDULING_CHECK(identity != nullptr, "thread_identity_ != nullptr",
                         "missing thread identity");
        if (identity->link.load(std::memory_order_acquire) == nullptr ||
            (w->status.load(std::memory_order_acquire) & kResume) != 0 ||
            identity->rescheduling_disabled_depth != 0 || domain_->quiesced()) {
          continue;  // runs on
        }
        uint32_t prev;
        Schedulable* p = ReleaseSlot(w, /*preempt=*/true, &prev);
        if (p == nullptr) {
          w = Wake(w);  // no other fiber wants the slot: it comes straight back
        } else {
          PushWakeup(queues_, w);
          w = domain_->RunOrResume(p);
        }
        continue;
      }
      case kUmcgEventWake:
        ABSL_RAW_LOG(FATAL, "Unexpected wake event");
      case kUmcgEventTimeout:
        ABSL_RAW_LOG(FATAL, "Unexpected timeout event");
      default:
        ABSL_RAW_LOG(FATAL, "Unexpected event: 0x%lx", static_cast<unsigned long>(event));
    }
  }
}

// ---- The domain ----

std::atomic<bool> UmcgDomain::created_{false};

bool UmcgDomain::Exists() { return created_.load(std::memory_order_acquire); }

UmcgDomain::UmcgDomain(std::string name, int32_t concurrency)
    : CommonFiberDomain(std::move(name), concurrency) {}

UmcgDomain* UmcgDomain::Create(std::string name, int32_t concurrency) {
  SCHEDULING_CHECK(!created_.exchange(true, std::memory_order_seq_cst),
                   "!created_.exchange(true, std::memory_order_seq_cst)",
                   "Only a single UMCG domain per process is currently allowed.");
  return Build(std::move(name), concurrency);
}

UmcgDomain* UmcgDomain::Build(std::string name, int32_t concurrency) {
  base::WithContext empty_context{base::Context()};
  auto* domain = new UmcgDomain(std::move(name), concurrency);
  // The claim on created_ is ours already: what is left to check is the
  // kernel.
  SCHEDULING_CHECK(UmcgKernelAvailable(), "UmcgDomainAvailable()", "UmcgDomainAvailable() == false");
  LOG(INFO) << absl::StrFormat("UmcgDomain created with max_concurrency %d", concurrency);
  domain->SpawnServers();
  domain->nudge_thread_ = new ClosureThread(ThreadOptions(), domain->name() + "_nudge",
                                            [domain] { domain->NudgeLoop(); });
  domain->nudge_thread_->SetJoinable(true);
  domain->nudge_thread_->Start();
  base::scheduling::RegisterDomain(domain);
  return domain;
}

void UmcgDomain::SpawnServers() {
  SCHEDULING_CHECK(servers_.empty(), "servers_.empty()", "Cannot spawn servers twice.");
  for (int i = 0; i < concurrency(); ++i) servers_.push_back(new UmcgServerThread(this, i));
  for (UmcgServerThread* server : servers_) server->Start();
}

UmcgDomain::~UmcgDomain() {
  WaitForThreads();
  for (UmcgServerThread* server : servers_) {
    server->RequestStop();
    UmcgWakeServer();
  }
  for (UmcgServerThread* server : servers_) {
    while (!server->exited()) UmcgWakeServer();
    server->Join();
  }
  queues_.idle_servers.store(kStopCount, std::memory_order_release);
  queues_.pending.store(kStopCount, std::memory_order_release);
  FutexWake(&queues_.idle_servers);
  FutexWake(&queues_.pending);
  nudge_thread_->Join();
  created_.store(false, std::memory_order_release);
  delete nudge_thread_;
  for (UmcgServerThread* server : servers_) delete server;
  servers_.clear();
}

void UmcgDomain::NudgeLoop() {
  for (;;) {
    const int32_t idle = queues_.idle_servers.load(std::memory_order_acquire);
    const int32_t pending = queues_.pending.load(std::memory_order_acquire);
    if (idle < 0 || pending < 0) return;
    if (pending == 0) {
      FutexWaitASecond(&queues_.pending, 0);
    } else if (idle > 0) {
      UmcgWakeServer();
    } else {
      FutexWaitASecond(&queues_.idle_servers, 0);
    }
  }
}

UmcgWorker* UmcgDomain::RunOrResume(Schedulable* p) {
  if (!IsBoundToThread(p)) {
    Wakeup(p);
    return nullptr;
  }
  UmcgWorker* t = BoundWorker(p);
  if ((t->status.load(std::memory_order_acquire) & kWaiting) != 0) {
    if (!MarkRunning(t)) {
      ABSL_RAW_LOG(FATAL, "RunOrResume: MarkRunning failed for w %p.", static_cast<void*>(t));
    }
    return t;
  }
  RawResume(&queues_, t);
  return nullptr;
}

bool UmcgDomain::SwitchToWorker(UmcgWorker* w, UmcgWorker* t, KernelTimeout deadline) {
  if (ConsumeResume(w)) {
    RawResume(&queues_, t);
    return true;
  }
  if (MarkRunning(t)) return !UmcgSwitchTo(t->tid, UmcgTimeout(deadline));
  RawResume(&queues_, t);
  return !UmcgWait(UmcgTimeout(deadline));
}

void UmcgDomain::Wakeup(Schedulable* task) {
  if (CommonFiberDomainThread* thread = ThreadOf(task)) RawResume(&queues_, WorkerOf(thread));
}

bool UmcgDomain::Block(Schedulable* self, KernelTimeout deadline) {
  if (ConsumeResume(BoundWorker(self))) return true;
  if (!UmcgWait(UmcgTimeout(deadline))) return true;
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

bool UmcgDomain::HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) {
  CommonFiberDomainThread* thread = ThreadOf(next);
  if (thread == nullptr) return Block(self, deadline);
  if (SwitchToWorker(BoundWorker(self), WorkerOf(thread), deadline)) return true;
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

void UmcgDomain::SpawnThread(Schedulable* task) { (new UmcgWorkerThread(this, task))->Start(); }

bool UmcgDomain::WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) {
  if (ConsumeResume(WorkerOf(self))) return true;
  return !UmcgWait(UmcgTimeout(deadline));
}

void UmcgDomain::ResumeThread(CommonFiberDomainThread* thread) {
  RawResume(&queues_, WorkerOf(thread));
}

bool UmcgDomain::SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                                KernelTimeout deadline) {
  return SwitchToWorker(WorkerOf(self), WorkerOf(thread), deadline);
}

// ---- The workers ----

void UmcgWorkerThread::Stop() {
  stop_requested_.store(true, std::memory_order_release);
  domain()->ResumeThread(this);
}

UmcgWorkerThread::UmcgWorkerThread(UmcgDomain* domain, Schedulable* first_task)
    : CommonFiberDomainThread(domain, domain->name() + "-WorkerT", first_task) {
  worker_.thread = this;
}

void UmcgWorkerThread::ThreadLoop() {
  ThreadStackTrimmer trimmer;
  if (reclaims_stack()) trimmer.Init();
  worker_.thread_identity_ = base::scheduling::GetOrCreateCurrentThreadState();
  SCHEDULING_CHECK(worker_.thread_identity_ != nullptr, "thread_identity_ != nullptr",
                   "thread identity");
  worker_.tid = static_cast<int32_t>(gettid());
  worker_.status.store(kBlocked, std::memory_order_release);
  UmcgRegisterWorker(worker_.id());
  // The run loop of the domains that hand the CPU from thread to thread;
  // between tasks the domain's SwitchToThread, WaitThread and Wakeup are
  // SwitchToWorker, the resume-or-wait of a worker and RawResume.
  for (;;) {
    Schedulable* task = TakeNextSchedulable();
    switchto_internal::RunTask(this, task);
    Schedulable* next = DomainLeaveSlot(task);
    if (reclaims_stack()) trimmer.MaybeReclaim();
    if (!switchto_internal::BetweenTasks(this, task, next, stop_requested_)) break;
  }
  UmcgUnregister();
  // Its server handles the exit event; a resume queued meanwhile leaves
  // the run list before the record goes.
  while (worker_.status.load(std::memory_order_acquire) != 0) {
    ::SleepFor(absl::Milliseconds(1));
  }
  while (worker_.resume_link.load(std::memory_order_acquire) != nullptr) {
    ::SleepFor(absl::Milliseconds(1));
  }
}

}  // namespace thread::internal
