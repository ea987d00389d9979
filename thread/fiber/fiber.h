// Fibers: units of concurrent work placed in a tree (parent and children)
// that carries cancellation, deadlines and completion.
//
// A closure fiber runs its closure to completion, then waits for its own
// children and deletes itself; a dynamic fiber has no closure and parents a
// group; every thread that touches the API has a root fiber that stands for
// the thread itself. In cooperative mode (--fibers_use_cooperative_scheduling,
// the default) fibers are tasks of the process's default fiber domain
// (default_domain.h) and run on its threads; otherwise each runs on a kernel
// thread of the pool "default-preemptive-thread-pool".
//
//   thread::Fiber* group = thread::NewDynamicFiber();
//   for (int i = 0; i < n; ++i) new thread::Fiber(group, [i] { Work(i); });
//   thread::FinishAndJoin(group);   // waits for every child
//   thread::DeleteFiber(group);
//
// Cancellation never interrupts code: a fiber observes it through
// thread::Cancelled() or by selecting on thread::OnCancel(). A fiber is
// cancelled with its whole subtree (children first) by an ancestor's
// cancellation or when the deadline of the execution context it was made
// under passes (a timed call on the "timedcall" thread). A context deadline
// in the infinite past cancels a new fiber at once; an infinite one arms no
// timer.
//
// Misuse is fatal: a child of a fiber that is not running ("state_ ==
// RUNNING"), joining oneself or another's child, destroying a fiber that was
// not joined ("JOINED == state_").
//
// Thread-safety: each fiber's mutex guards its state, children, events and
// deadline; lock order is parent before child. Counters are atomic.
#ifndef THREAD_FIBER_FIBER_H_
#define THREAD_FIBER_FIBER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "thread/fiber/internal/per_domain_counters.h"
#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "base/context.h"
#include "base/scheduling/domain.h"
#include "thread/select.h"
#include "thread/timedcall.h"

DECLARE_V1_FLAG(bool, fibers_use_cooperative_scheduling);
DECLARE_V1_FLAG(int32, fiber_scheduler_default_slots);

namespace thread {

// What a fiber is made with besides its closure.
struct FiberAttributes {
  std::string name;
  // Stack bytes; 0: the domain's default.
  int64_t stack_size = 0;
};

class alignas(16) Fiber {
 public:
  enum Kind : int32_t { kRoot = 2, kDynamic = 4, kClosure = 5 };
  enum State : uint8_t { kNew = 0, RUNNING = 1, kFinished = 2, JOINED = 3 };

  // A closure fiber under `parent` (null: none; it then takes the current
  // fiber's tree): takes `closure`, copies the calling thread's execution
  // context, attaches to the parent and starts. It deletes itself once it
  // and its children are done; do not Join it.
  Fiber(Fiber* parent, absl::AnyInvocable<void()> closure,
        const FiberAttributes& attributes = FiberAttributes());
  // A root fiber finishes and waits for its children first. Fatal unless
  // joined.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Waits until the fiber and its children are done and marks it joined
  // (deletes it when it is self-owned and not a root). Only from the parent
  // (or anyone, without a parent); never from the fiber itself.
  void Join();

  // Marks the fiber finished (dynamic fibers: no more children).
  void Finish();

  Kind kind() const { return kind_; }
  Fiber* parent() const { return parent_; }
  const FiberAttributes& attributes() const { return attributes_; }
  bool cancelled() const { return cancel_.HasBeenNotified(); }
  absl::Time deadline() const;
  internal::SelectCase OnCancelCase() { return cancel_.OnNotified(); }
  base::scheduling::Scheduler* tree_scheduler() const { return tree_scheduler_; }

  // Cancels the fiber and its subtree, children first.
  void CancelTree();

  // Used by NewDynamicFiber and CurrentFiber.
  struct RootTag {};
  struct DynamicTag {};
  Fiber(RootTag, const FiberAttributes& attributes);
  Fiber(DynamicTag, const FiberAttributes& attributes);

 private:
  void AttachToParent(absl::Time context_deadline, bool arm);
  // The domain's counters (cooperative mode), or null: counting skipped.
  internal::PerDomainCounters* GetCounters();
  // Adds `delta` to this kind's entry of the counter group `group` picks.
  void Count(std::atomic<int64_t> (internal::PerDomainCounters::*group)[8], int64_t delta,
             Kind kind);
  void Start();
  static void RunBodyEntry(void* fiber);
  void RunBody();
  void MarkJoined();
  void ReapWhenDone();
  void OnDeadline();
  void Disarm();

  // Set once, before the fiber is shared (the domain's counters).
  std::shared_ptr<internal::PerDomainCounters> counters_;
  mutable absl::Mutex mu_;
  const Kind kind_;
  const bool self_owned_;
  bool deadline_armed_ ABSL_GUARDED_BY(mu_) = false;
  State state_ ABSL_GUARDED_BY(mu_) = kNew;
  Fiber* parent_ = nullptr;
  // Ring of children, guarded by this fiber's mu_; the sibling links of a
  // child are guarded by its parent's.
  Fiber* first_child_ ABSL_GUARDED_BY(mu_) = nullptr;
  Fiber* next_sibling_ = nullptr;
  Fiber* prev_sibling_ = nullptr;
  PermanentEvent cancel_;
  PermanentEvent done_;
  absl::AnyInvocable<void()> closure_;
  base::scheduling::Scheduler* tree_scheduler_ = nullptr;
  base::Context context_;
  FiberAttributes attributes_;
  absl::Time deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  // Made when a deadline is armed.
  std::unique_ptr<TimedCall> timer_;
};

// The calling thread's current fiber; makes the thread's root fiber when
// there is none (and the default domain, at the first fiber operation of the
// process, in cooperative mode).
Fiber* CurrentFiber();
// The current fiber without making one; null when none.
Fiber* CurrentFiberIfAny();
// The select case of the current fiber's cancellation (makes the root fiber
// when needed).
internal::SelectCase OnCancel();
// Whether the current fiber is cancelled; false without a current fiber.
bool Cancelled();

// A dynamic fiber under the current fiber, with its attributes, attached
// with the deadline of the calling thread's execution context.
Fiber* NewDynamicFiber();
// Finish, then Join.
void FinishAndJoin(Fiber* fiber);
// Destroys a joined dynamic fiber.
void DeleteFiber(Fiber* fiber);

namespace internal {
// The stack size a fiber task asks for (its attributes'), or 0.
int64_t FiberStackSize(const base::scheduling::Schedulable* task);
}  // namespace internal

}  // namespace thread

#endif  // THREAD_FIBER_FIBER_H_
