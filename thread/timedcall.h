// TimedCall: a closure run once at an absolute time on the process's one
// "timedcall" thread.
//
//   TimedCall timer;
//   timer.Schedule([] { CancelTheWork(); }, /*no_wait=*/false,
//                  absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()) + 5);
//   ...
//   timer.Schedule(nullptr, /*no_wait=*/false, 0);  // disarmed before it ran
//
// Times are doubles of wall-clock seconds since the Unix epoch, so a step of
// the clock shifts pending timers. Pending timers live in one min-heap;
// scheduling and cancelling cost O(log n). Timers with equal times run in
// no particular order. The thread starts at the first Schedule, sleeps until
// the earliest time (at most 10 s at once) and lives until the process
// ends. A closure that blocks delays every later timer.
//
// Thread-safety: any thread may schedule, re-schedule and destroy timers,
// closures included (they run without the timers' lock, and may act on any
// timer, their own too). Re-scheduling or destroying a timer whose closure
// is running on the timer thread waits until the run ends, unless the
// caller is the timer thread itself or passes no_wait.
#ifndef THREAD_TIMEDCALL_H_
#define THREAD_TIMEDCALL_H_

#include <cstdint>

#include "absl/functional/any_invocable.h"

class TimedCall {
 public:
  using Closure = absl::AnyInvocable<void()>;

  // Idle, no closure.
  TimedCall() = default;
  // Cancels a pending run (waiting for a run in progress on another thread),
  // then destroys the closure.
  ~TimedCall();
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;

  // Cancels a pending run (waiting as above unless `no_wait`), stores
  // `closure` and, when `when` is above 0, arms the timer to run it at
  // `when`; otherwise only stores it. Starts the timer thread on first use.
  void Schedule(Closure closure, bool no_wait, double when);

  // The state: above 0 the time it is armed for; 0 running now; -1 has run;
  // -2 idle (initially and after a cancellation).
  double when() const;

 private:
  friend struct TimedCallQueue;

  double when_ = -2;
  Closure closure_;
  int64_t heap_index_ = -1;
  bool scheduled_ = false;
};

#endif  // THREAD_TIMEDCALL_H_
