// util::FakeClock: a util::Clock for tests whose time moves only when told.
//
//   util::FakeClock clock(absl::FromUnixSeconds(1000));
//   capper.SetClock(&clock);
//   clock.Advance(absl::Milliseconds(100));
//
// Sleep and SleepUntil return at once, moving the time on by the requested
// amount plus a chosen error (set_sleep_error: positive for a sleep that ends
// late, negative for one that ends early) and recording each request. Each
// Now may move the time on by a fixed step (set_read_step), so that code
// that spins on the clock sees it move. AwaitWithDeadline returns at once
// when the condition holds and otherwise jumps to the deadline.
//
// For tests only. Thread-safe.
#ifndef UTIL_TIME_FAKE_CLOCK_H_
#define UTIL_TIME_FAKE_CLOCK_H_

#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace util {

class FakeClock : public Clock {
 public:
  explicit FakeClock(absl::Time start) : now_(start) {}

  absl::Time Now() override {
    absl::MutexLock lock(&mu_);
    const absl::Time now = now_;
    now_ += read_step_;
    ++reads_;
    return now;
  }

  void Sleep(absl::Duration d) override {
    absl::MutexLock lock(&mu_);
    sleeps_.push_back(d);
    if (d > absl::ZeroDuration()) now_ += d + sleep_error_;
  }

  void SleepUntil(absl::Time t) override {
    absl::MutexLock lock(&mu_);
    sleeps_.push_back(t - now_);
    if (t > now_) now_ = t + sleep_error_;
  }

  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& condition,
                         absl::Time deadline) override {
    if (condition.Eval()) return true;
    {
      absl::MutexLock lock(&mu_);
      if (deadline > now_) now_ = deadline;
    }
    return condition.Eval();
  }

  void Advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }
  void SetTime(absl::Time t) {
    absl::MutexLock lock(&mu_);
    now_ = t;
  }
  void set_sleep_error(absl::Duration e) {
    absl::MutexLock lock(&mu_);
    sleep_error_ = e;
  }
  void set_read_step(absl::Duration step) {
    absl::MutexLock lock(&mu_);
    read_step_ = step;
  }
  // The durations asked of Sleep and SleepUntil so far, oldest first.
  std::vector<absl::Duration> sleeps() const {
    absl::MutexLock lock(&mu_);
    return sleeps_;
  }
  int reads() const {
    absl::MutexLock lock(&mu_);
    return reads_;
  }

 private:
  mutable absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  absl::Duration sleep_error_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  absl::Duration read_step_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  std::vector<absl::Duration> sleeps_ ABSL_GUARDED_BY(mu_);
  int reads_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace util

#endif  // UTIL_TIME_FAKE_CLOCK_H_
