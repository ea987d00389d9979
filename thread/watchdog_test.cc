#include "thread/watchdog.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/thread_identity.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/live_thread.h"
#include "thread/thread.h"

namespace thread {
namespace {

using thread::testing_util::WaitUntil;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kNow = int64_t{1700000000} * kSecond;

int64_t FixedClock() { return kNow; }

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() { internal::SetWatchdogClockForTesting(&FixedClock); }
  ~WatchdogTest() override { internal::SetWatchdogClockForTesting(nullptr); }
};

// Counts its calls; checks that the registry's mutex is free while it runs
// (registering another watchdog takes it).
class CountingHandler : public Watchdog::ExpiryHandler {
 public:
  void Expired(Watchdog* watchdog) override {
    Watchdog other("other", absl::Seconds(100), nullptr);
    internal::RegisterWatchdog(&other);
    internal::UnregisterWatchdog(&other);
    last = watchdog;
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
  Watchdog* last = nullptr;
};

TEST_F(WatchdogTest, NothingRegisteredDoesNothing) { CheckWatchdogs(); }

// The checks of a case that runs in a child: each failed one is written to
// standard error (which the parent shows), and the child's exit status says
// whether any failed.
class ChildChecks {
 public:
  void Expect(bool ok, const std::string& what) {
    if (ok) return;
    fprintf(stderr, "failed: %s\n", what.c_str());
    ++failures_;
  }
  [[noreturn]] void Exit() const { _exit(failures_ == 0 ? 0 : 1); }

 private:
  int failures_ = 0;
};

// The checks run in a child of this process, which has no liveness watcher
// checking the same registry at its own times.
void ExpiryCases() {
  ChildChecks checks;
  CountingHandler handler;
  Watchdog dog("poller", absl::Seconds(10), &handler);
  internal::RegisterWatchdog(&dog);
  // At last alive + timeout + 4 s exactly: not expired; a nanosecond
  // earlier: expired; while not expired, nothing.
  dog.set_last_alive_ns(kNow - 14 * kSecond);
  CheckWatchdogs();
  checks.Expect(handler.calls.load() == 0, "not expired at the boundary");
  dog.set_last_alive_ns(kNow - 14 * kSecond - 1);
  CheckWatchdogs();
  checks.Expect(handler.calls.load() == 1 && handler.last == &dog, "expired past the boundary");
  // After its handler a watchdog counts as alive at the check's time.
  checks.Expect(dog.last_alive_ns() == kNow, "alive again after the handler");
  CheckWatchdogs();
  checks.Expect(handler.calls.load() == 1, "not expired again");
  // Disabled: never checked.
  dog.set_disabled(true);
  dog.set_last_alive_ns(kNow - 100 * kSecond);
  CheckWatchdogs();
  checks.Expect(handler.calls.load() == 1, "disabled");
  internal::UnregisterWatchdog(&dog);
  // Unregistered: never checked.
  CheckWatchdogs();
  checks.Expect(handler.calls.load() == 1, "unregistered");
  checks.Exit();
}

TEST_F(WatchdogTest, ExpiresStrictlyAfterTimeoutAndGrace) {
  EXPECT_EXIT(ExpiryCases(), ::testing::ExitedWithCode(0), "");
}

// A watchdog destroyed while its expiry is handled: by the handler itself,
// and by its owner on another thread while the handler still runs. The
// checker must not touch the destroyed watchdog afterwards (the sanitized
// build reports any such use), and the owner's destruction waits for the
// handler. Run in a child, as above.
class DestroyingHandler : public Watchdog::ExpiryHandler {
 public:
  void Expired(Watchdog* watchdog) override {
    name = watchdog->name();
    delete watchdog;
    calls.fetch_add(1);
  }
  std::string name;
  std::atomic<int> calls{0};
};

class SlowHandler : public Watchdog::ExpiryHandler {
 public:
  void Expired(Watchdog* watchdog) override {
    entered.Notify();
    // Give the owner time to reach the destructor and wait there.
    absl::SleepFor(absl::Milliseconds(200));
    destroyed_while_running = destroyed.load();
    name = watchdog->name();
  }
  absl::Notification entered;
  std::atomic<bool> destroyed{false};
  bool destroyed_while_running = true;
  std::string name;
};

void DestructionDuringExpiryCases() {
  ChildChecks checks;
  {
    DestroyingHandler handler;
    auto* dog = new Watchdog("self-destroyed", absl::Seconds(1), &handler);
    dog->set_last_alive_ns(kNow - 10 * kSecond);
    internal::RegisterWatchdog(dog);
    CheckWatchdogs();
    checks.Expect(handler.calls.load() == 1 && handler.name == "self-destroyed",
                  "handler ran once");
    // Destroying it unregistered it: the next check finds nothing.
    CheckWatchdogs();
    checks.Expect(handler.calls.load() == 1, "gone from the registry");
  }
  {
    SlowHandler handler;
    auto* dog = new Watchdog("owner-destroyed", absl::Seconds(1), &handler);
    dog->set_last_alive_ns(kNow - 10 * kSecond);
    internal::RegisterWatchdog(dog);
    std::thread owner([&handler, dog] {
      handler.entered.WaitForNotification();
      delete dog;
      handler.destroyed = true;
    });
    CheckWatchdogs();
    owner.join();
    checks.Expect(!handler.destroyed_while_running, "destruction waited for the handler");
    checks.Expect(handler.name == "owner-destroyed", "the handler saw its watchdog");
    checks.Expect(handler.destroyed.load(), "destroyed");
  }
  checks.Exit();
}

TEST_F(WatchdogTest, AWatchdogMayBeDestroyedWhileItsExpiryIsHandled) {
  EXPECT_EXIT(DestructionDuringExpiryCases(), ::testing::ExitedWithCode(0), "");
}

// Watchdogs that expire in the same pass, one of whose handlers destroys
// others of the pass (or itself): a watchdog destroyed before its turn is
// skipped, never handed to its handler (the sanitized build reports the
// freed watchdog's use; every build sees the extra call), and the others
// are handled once. Run in a child, as above.
class PassHandler : public Watchdog::ExpiryHandler {
 public:
  explicit PassHandler(std::vector<std::string>* calls) : calls_(calls) {}
  void Expired(Watchdog* watchdog) override {
    calls_->push_back(watchdog->name());
    if (action) action(watchdog);
  }
  std::function<void(Watchdog*)> action;

 private:
  std::vector<std::string>* const calls_;
};

void DestructionWithinAPassCases() {
  ChildChecks checks;
  struct Case {
    const char* what;
    int count;                 // watchdogs, expiring together
    int destroyer;             // whose handler destroys
    std::vector<int> victims;  // in this order
    bool on_another_thread;    // the handler waits for another thread to destroy them
    std::vector<std::string> handled;
  };
  const Case cases[] = {
      {"the first destroys the second", 2, 0, {1}, false, {"dog0"}},
      {"the second destroys the first", 2, 1, {0}, false, {"dog0", "dog1"}},
      {"the first destroys itself", 2, 0, {0}, false, {"dog0", "dog1"}},
      {"the first destroys itself, then the second", 2, 0, {0, 1}, false, {"dog0"}},
      {"the first destroys the second, then itself", 2, 0, {1, 0}, false, {"dog0"}},
      {"the second destroys itself and the first", 2, 1, {1, 0}, false, {"dog0", "dog1"}},
      {"the first destroys the middle one of three", 3, 0, {1}, false, {"dog0", "dog2"}},
      // The destruction of a watchdog whose handler has not begun does not
      // wait for the handlers before it.
      {"the first waits for the second's destruction elsewhere", 2, 0, {1}, true, {"dog0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    PassHandler handler(&calls);
    std::vector<Watchdog*> dogs;
    for (int i = 0; i < c.count; ++i) {
      dogs.push_back(new Watchdog("dog" + std::to_string(i), absl::Seconds(1), &handler));
      dogs.back()->set_last_alive_ns(kNow - 10 * kSecond);
      internal::RegisterWatchdog(dogs.back());
    }
    std::vector<Watchdog*> victims;
    absl::Notification destroyed;
    std::thread owner;
    bool destroyed_in_time = true;
    handler.action = [&](Watchdog* watchdog) {
      if (watchdog != dogs[c.destroyer]) return;
      for (int v : c.victims) {
        victims.push_back(dogs[v]);
        dogs[v] = nullptr;
      }
      if (!c.on_another_thread) {
        for (Watchdog* victim : victims) delete victim;
        return;
      }
      owner = std::thread([&victims, &destroyed] {
        for (Watchdog* victim : victims) delete victim;
        destroyed.Notify();
      });
      // Bounded, so that a destruction that waits for this handler fails
      // the case instead of hanging it.
      destroyed_in_time = destroyed.WaitForNotificationWithTimeout(absl::Seconds(10));
    };
    CheckWatchdogs();
    if (owner.joinable()) owner.join();
    const std::string what = c.what;
    checks.Expect(calls == c.handled, what + ": handled " + absl::StrJoin(calls, ","));
    checks.Expect(destroyed_in_time, what + ": the destruction waited for the handler");
    for (Watchdog* dog : dogs) {
      if (dog != nullptr) {
        checks.Expect(dog->last_alive_ns() == kNow, what + ": alive after the pass");
      }
    }
    // The survivors count as alive; the destroyed ones left the registry.
    calls.clear();
    CheckWatchdogs();
    checks.Expect(calls.empty(), what + ": a second pass handled nothing");
    for (Watchdog* dog : dogs) delete dog;
  }
  checks.Exit();
}

TEST_F(WatchdogTest, AHandlerMayDestroyOtherWatchdogsOfTheSamePass) {
  EXPECT_EXIT(DestructionWithinAPassCases(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WatchdogTest, ExpiryWithoutAHandlerEndsTheProcess) {
  EXPECT_DEATH(
      {
        Watchdog dog("stuck-dog", absl::Seconds(1), nullptr);
        dog.set_last_alive_ns(kNow - 10 * kSecond);
        internal::RegisterWatchdog(&dog);
        CheckWatchdogs();
      },
      "Watchdog: stuck-dog \\(pthread id: [0-9a-f]+, tid: [0-9]+\\) expired; Thread id [0-9]+ "
      "last called Alive\\(\\) 10s ago \\([0-9]{2}:[0-9]{2}:[0-9]{2}\\); timeout is 1s; "
      "cached_time_diff=0ms");
}

TEST_F(WatchdogTest, AliveMovesTheTime) {
  Watchdog dog("alive", absl::Seconds(1), nullptr);
  dog.set_last_alive_ns(0);
  dog.Alive();
  EXPECT_EQ(dog.last_alive_ns(), kNow);
  EXPECT_EQ(TaskMigrationCount(), 0);
}

TEST(LivenessWatcherTest, TicksEveryRegisteredThread) {
  // The first thread start starts the watchers.
  ClosureThread started(ThreadOptions().set_joinable(true), "starter", [] {});
  started.Start();
  started.Join();
  ASSERT_TRUE(FLAGS_watch_thread_liveness);
  absl::base_internal::ThreadIdentity* const identity = CurrentLiveThread()->identity();
  const int before = identity->ticker.load();
  EXPECT_TRUE(WaitUntil([&] { return identity->ticker.load() >= before + 2; }));
}

}  // namespace
}  // namespace thread
