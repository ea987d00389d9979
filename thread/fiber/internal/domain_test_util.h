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

#include <functional>
#include <memory>
#include <utility>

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

}  // namespace thread::testing_util

#endif  // THREAD_FIBER_INTERNAL_DOMAIN_TEST_UTIL_H_
