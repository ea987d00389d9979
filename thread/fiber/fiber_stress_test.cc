// Fibers under load (label "stress"): random trees with random cancels,
// deadlines and joins; contention on mutexes, condition variables and
// channels; blocking system calls inside potentially blocking regions.
// Each case is bounded by an iteration cap and a wall-clock guard. The
// default domain's concurrency comes from FIBER_STRESS_CONCURRENCY, so that
// CTest runs the binary at 1, 2 and 8, and on the fake production kernel's
// SwitchTo and UMCG domains.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/fiber.h"

namespace thread {
namespace {

class FiberStressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* c = getenv("FIBER_STRESS_CONCURRENCY")) {
      FLAGS_fibers_default_domain_concurrency = atoi(c);
    }
  }
  // The wall-clock guard of one case.
  static bool TimeLeft(absl::Time start) { return absl::Now() - start < absl::Seconds(15); }
};

// Grows a random subtree under `parent`: each fiber makes up to 8 children
// while above depth 4, some under a deadline of 0-5 ms, some cancelling
// their own group, some groups joined early.
void Grow(Fiber* parent, int depth, uint32_t seed, std::atomic<int>* ran) {
  std::minstd_rand rng(seed);
  const int children = depth >= 4 ? 0 : static_cast<int>(rng() % 9);
  for (int i = 0; i < children; ++i) {
    const uint32_t child_seed = static_cast<uint32_t>(rng());
    auto body = [depth, child_seed, ran] {
      ++*ran;
      std::minstd_rand r(child_seed);
      if (r() % 3 == 0) {
        // A group of its own, joined before returning.
        Fiber* group = NewDynamicFiber();
        Grow(group, depth + 1, static_cast<uint32_t>(r()), ran);
        if (r() % 4 == 0) group->CancelTree();
        FinishAndJoin(group);
        DeleteFiber(group);
      } else {
        Grow(CurrentFiber(), depth + 1, static_cast<uint32_t>(r()), ran);
      }
      if (r() % 5 == 0) {
        const absl::Time until = absl::Now() + absl::Microseconds(r() % 500);
        while (!Cancelled() && absl::Now() < until) absl::SleepFor(absl::Microseconds(50));
      }
    };
    if (rng() % 3 == 0) {
      base::Context context;
      context.set_deadline(absl::Now() + absl::Microseconds(rng() % 5000));
      base::WithContext scope(std::move(context));
      new Fiber(parent, std::move(body));
    } else {
      new Fiber(parent, std::move(body));
    }
  }
}

TEST_F(FiberStressTest, RandomTreesWithCancelsDeadlinesAndJoins) {
  const absl::Time start = absl::Now();
  std::atomic<int> ran{0};
  for (int round = 0; round < 300 && TimeLeft(start); ++round) {
    Fiber* group = NewDynamicFiber();
    Grow(group, 0, static_cast<uint32_t>(round) * 7919u + 1, &ran);
    if (round % 7 == 0) group->CancelTree();
    FinishAndJoin(group);
    DeleteFiber(group);
  }
  EXPECT_GT(ran.load(), 0);
}

// Fibers contend on one mutex, pass tokens through a condition variable
// and a channel; at concurrency 1 every wait must free the slot.
TEST_F(FiberStressTest, MutexCondVarAndChannelContention) {
  const absl::Time start = absl::Now();
  for (int round = 0; round < 20 && TimeLeft(start); ++round) {
    absl::Mutex mu;
    absl::CondVar cv;
    int64_t counter = 0;  // guarded by mu
    int tokens = 0;       // guarded by mu
    internal::ChannelState<int> channel(round % 3);  // 0: rendezvous
    constexpr int kFibers = 16;
    constexpr int kSteps = 200;
    std::atomic<int64_t> received{0};
    Fiber* group = NewDynamicFiber();
    for (int f = 0; f < kFibers; ++f) {
      new Fiber(group, [&, f] {
        for (int s = 0; s < kSteps; ++s) {
          absl::MutexLock lock(&mu);
          ++counter;
          if (f % 2 == 0) {
            ++tokens;
            cv.Signal();
          } else {
            while (tokens == 0) cv.Wait(&mu);
            --tokens;
          }
        }
      });
    }
    // Channel writers and readers, half each.
    for (int f = 0; f < kFibers; ++f) {
      if (f % 2 == 0) {
        new Fiber(group, [&] {
          for (int s = 0; s < kSteps; ++s) channel.Write(s);
        });
      } else {
        new Fiber(group, [&] {
          int v;
          for (int s = 0; s < kSteps; ++s) {
            if (channel.Read(&v)) received += 1;
          }
        });
      }
    }
    FinishAndJoin(group);
    DeleteFiber(group);
    absl::MutexLock lock(&mu);
    EXPECT_EQ(counter, int64_t{kFibers} * kSteps);
    EXPECT_EQ(tokens, 0);
    EXPECT_EQ(received.load(), int64_t{kFibers / 2} * kSteps);
    channel.Close();
  }
}

// Pairs of fibers pass bytes through pipes with blocking reads and writes
// inside potentially blocking regions, with nanosleeps between: every
// reader's slot goes to a writer meanwhile.
TEST_F(FiberStressTest, BlockingSystemCallsOffload) {
  // On the fake kernel's UMCG and switch-to-group domains a reader's block
  // reaches its server or designate only through the fake's watch of real
  // calls; without it the readers would keep every slot while their writers
  // wait.
  if (auto* fake = dynamic_cast<kalvorn::FakeKernel*>(kalvorn::GetKernelBackend());
      fake != nullptr) {
    const std::string domain = GetDefaultDomain()->name();
    if ((domain == "umcg-default" && !fake->UmcgWatchesRealCalls()) ||
        (domain == "swg-default" && !fake->GroupWatchesRealCalls())) {
      GTEST_SKIP() << "the fake kernel cannot see a worker of " << domain
                   << " block in a real call here: "
                   << kalvorn::FakeKernel::UmcgCanWatchRealCalls();
    }
  }
  const absl::Time start = absl::Now();
  for (int round = 0; round < 20 && TimeLeft(start); ++round) {
    constexpr int kPairs = 8;
    constexpr int kBytes = 100;
    int fds[kPairs][2];
    for (auto& p : fds) ASSERT_EQ(pipe(p), 0);
    std::atomic<int> read_bytes{0};
    Fiber* group = NewDynamicFiber();
    for (int p = 0; p < kPairs; ++p) {
      new Fiber(group, [&, p] {
        char c;
        for (int i = 0; i < kBytes; ++i) {
          if (base::scheduling::RunBlocking([&] { return read(fds[p][0], &c, 1); }) == 1) {
            ++read_bytes;
          }
        }
      });
      new Fiber(group, [&, p] {
        for (int i = 0; i < kBytes; ++i) {
          const char c = static_cast<char>(i);
          base::scheduling::RunBlocking([&] { return write(fds[p][1], &c, 1); });
          if (i % 10 == 0) {
            base::scheduling::RunBlocking([] {
              struct timespec t = {0, 20000};
              return nanosleep(&t, nullptr);
            });
          }
        }
      });
    }
    FinishAndJoin(group);
    DeleteFiber(group);
    EXPECT_EQ(read_bytes.load(), kPairs * kBytes);
    for (auto& p : fds) {
      close(p[0]);
      close(p[1]);
    }
  }
}

}  // namespace
}  // namespace thread
