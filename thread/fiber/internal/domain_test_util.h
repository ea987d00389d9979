// Helpers for tests of fiber domains: tasks that run a closure, and a
// bounded wait for a condition that other threads make true.
//
//   Schedulable* task = thread::testing_util::NewClosureTask(domain, root, [&] { ... });
//   base::scheduling::DomainWakeupAndDispatch(task);
//   ASSERT_TRUE(thread::testing_util::WaitUntil([&] { return done.load(); }));
//
// Thread-safety: as the domain's own calls.
#ifndef THREAD_FIBER_INTERNAL_DOMAIN_TEST_UTIL_H_
#define THREAD_FIBER_INTERNAL_DOMAIN_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/domain.h"

namespace thread::testing_util {

// Polls `done` every millisecond; false when `limit` passed first.
template <typename Done>
bool WaitUntil(Done done, absl::Duration limit = absl::Seconds(60)) {
  const absl::Time deadline = absl::Now() + limit;
  while (!done()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

// A task of `domain` in `scheduler` whose entry runs `body` once.
inline base::scheduling::Schedulable* NewClosureTask(base::scheduling::Domain* domain,
                                                     base::scheduling::Scheduler* scheduler,
                                                     std::function<void()> body) {
  return domain->CreateSchedulable(
      scheduler,
      [](void* closure) {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(closure));
        (*f)();
      },
      new std::function<void()>(std::move(body)));
}

// Two tasks, started through `run` (a callable taking a std::function<void()>),
// hand a turn to each other `rounds` times each through one mutex and
// condition variable, so that every wait blocks its task. `each_turn(me,
// round)`, when given, runs inside the task under the lock after each turn.
// Returns the turns taken once both tasks finished (2 * rounds when none was
// lost), or -1 when they did not finish within WaitUntil's limit (the tasks
// may then still use this frame: the caller's test has failed).
template <typename RunFn>
int PlayCondVarPingPong(RunFn run, int rounds,
                        std::function<void(int me, int round)> each_turn = nullptr) {
  absl::Mutex mu;
  absl::CondVar cv;
  int turn = 0;  // guarded by mu
  std::atomic<int> finished{0};
  auto player = [&](int me) {
    for (int i = 0; i < rounds; ++i) {
      absl::MutexLock lock(&mu);
      while (turn % 2 != me) cv.Wait(&mu);
      ++turn;
      if (each_turn) each_turn(me, i);
      cv.SignalAll();
    }
    ++finished;
  };
  run([&] { player(0); });
  run([&] { player(1); });
  if (!WaitUntil([&] { return finished.load() == 2; })) return -1;
  absl::MutexLock lock(&mu);
  return turn;
}

}  // namespace thread::testing_util

#endif  // THREAD_FIBER_INTERNAL_DOMAIN_TEST_UTIL_H_
