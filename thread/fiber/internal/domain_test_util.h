// Helpers for tests of fiber domains: tasks that run a closure, a bounded
// wait for a condition that other threads make true, and the fiber thread
// pools' idle-thread flags set for one test.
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
#include "thread/fiber/internal/fiber_thread_pool.h"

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

// Sets the fiber thread pools' idle-thread flags for one test and restores
// them (through StorePoolFlag: other pools' threads may read them
// meanwhile). They are the process's: every pool of the program follows
// them while they are set, so a test makes the pool or domain it looks at
// after this and destroys it before this goes.
class PoolFlags {
 public:
  PoolFlags(int32_t min_idle, int64_t timeout_ms,
            int64_t death_ms = LoadPoolFlag(FLAGS_switchto_domain_idle_thread_death_interval_ms),
            int64_t cooldown_ms = LoadPoolFlag(FLAGS_fiber_thread_reaper_cooldown_ms))
      : min_idle_(LoadPoolFlag(FLAGS_switchto_domain_min_idle_threads)),
        timeout_ms_(LoadPoolFlag(FLAGS_switchto_domain_idle_thread_timeout_ms)),
        death_ms_(LoadPoolFlag(FLAGS_switchto_domain_idle_thread_death_interval_ms)),
        cooldown_ms_(LoadPoolFlag(FLAGS_fiber_thread_reaper_cooldown_ms)) {
    Set(min_idle, timeout_ms, death_ms, cooldown_ms);
  }
  ~PoolFlags() { Set(min_idle_, timeout_ms_, death_ms_, cooldown_ms_); }
  PoolFlags(const PoolFlags&) = delete;
  PoolFlags& operator=(const PoolFlags&) = delete;

 private:
  static void Set(int32_t min_idle, int64_t timeout_ms, int64_t death_ms, int64_t cooldown_ms) {
    StorePoolFlag(FLAGS_switchto_domain_min_idle_threads, min_idle);
    StorePoolFlag(FLAGS_switchto_domain_idle_thread_timeout_ms, timeout_ms);
    StorePoolFlag(FLAGS_switchto_domain_idle_thread_death_interval_ms, death_ms);
    StorePoolFlag(FLAGS_fiber_thread_reaper_cooldown_ms, cooldown_ms);
  }

  const int32_t min_idle_;
  const int64_t timeout_ms_, death_ms_, cooldown_ms_;
};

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
