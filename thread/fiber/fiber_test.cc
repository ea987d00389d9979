// Fibers: the root fiber of a thread, groups under a dynamic fiber,
// cancellation and deadlines through the tree, misuse, and the
// non-cooperative mode.
#include "thread/fiber/fiber.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/internal/domain_test_util.h"

namespace thread {
namespace {

using testing_util::WaitUntil;

// Runs `body` under an execution context whose deadline is `deadline`.
template <typename Body>
void WithDeadline(absl::Time deadline, Body body) {
  base::Context context;
  context.set_deadline(deadline);
  base::WithContext scope(std::move(context));
  body();
}

// Loops until the calling fiber is cancelled (bounded); returns whether it
// was.
bool AwaitCancelled() {
  const absl::Time limit = absl::Now() + absl::Seconds(60);
  while (!Cancelled()) {
    if (absl::Now() > limit) return false;
    absl::SleepFor(absl::Microseconds(200));
  }
  return true;
}

// QUORIX_FAKE_KERNEL=switchto runs these tests on the fake production
// kernel, whose SwitchTo makes the default domain a SwitchTo domain; with
// QUORIX_FAKE_KERNEL=swg or swg2 and FIBER_TEST_USE_SWG_DOMAIN (see
// internal/domain_flags_from_environment.cc) it is a switch-to-group domain,
// and with QUORIX_FAKE_KERNEL=umcg and FIBER_TEST_USE_UMCG_DOMAIN=1 a UMCG
// domain.
TEST(FiberTest, TheDefaultDomainFollowsTheKernel) {
  const char* fake = getenv("QUORIX_FAKE_KERNEL");
  const std::string kernel = fake != nullptr ? fake : "";
  const char* expected = "futex-default";
  if (kernel.rfind("swg", 0) == 0 && absl::GetFlag(FLAGS_fibers_experimental_use_swg_domain)) {
    expected = "swg-default";
  } else if (kernel == "umcg" && absl::GetFlag(FLAGS_fibers_use_umcg_domain)) {
    expected = "umcg-default";
  } else if (kernel.rfind("switchto", 0) == 0 || kernel == "umcg") {
    expected = "switchto-default";
  }
  EXPECT_EQ(GetDefaultDomain()->name(), expected);
}

TEST(FiberTest, AThreadGetsItsRootFiberOnFirstUse) {
  std::thread t([] {
    EXPECT_FALSE(Cancelled());
    EXPECT_EQ(CurrentFiberIfAny(), nullptr);  // asking made none
    OnCancel();
    Fiber* root = CurrentFiberIfAny();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind(), Fiber::kRoot);
    EXPECT_EQ(CurrentFiber(), root);
    Fiber* group = NewDynamicFiber();
    EXPECT_EQ(group->parent(), root);
    FinishAndJoin(group);
    DeleteFiber(group);
  });
  t.join();
}

TEST(FiberTest, JoiningAGroupWaitsForEveryChild) {
  absl::Mutex mu;
  bool release = false;
  std::atomic<int> finished{0};
  constexpr int kChildren = 20;
  Fiber* group = NewDynamicFiber();
  for (int i = 0; i < kChildren; ++i) {
    new Fiber(group, [&] {
      // A grandchild too: the child is done only once it is.
      new Fiber(CurrentFiber(), [&] {
        absl::MutexLock lock(&mu);
        mu.Await(absl::Condition(&release));
        ++finished;
      });
      ++finished;
    });
  }
  std::thread releaser([&] {
    absl::SleepFor(absl::Milliseconds(20));
    absl::MutexLock lock(&mu);
    release = true;
  });
  FinishAndJoin(group);
  EXPECT_EQ(finished.load(), 2 * kChildren);
  DeleteFiber(group);
  releaser.join();
}

TEST(FiberTest, AContextDeadlineCancelsTheWholeTree) {
  std::atomic<int> saw_cancel{0};
  constexpr int kChildren = 6;
  Fiber* group = nullptr;
  WithDeadline(absl::Now() + absl::Milliseconds(30), [&] {
    group = NewDynamicFiber();
    for (int i = 0; i < kChildren; ++i) {
      new Fiber(group, [&] {
        new Fiber(CurrentFiber(), [&] { saw_cancel += AwaitCancelled() ? 1 : 0; });
        saw_cancel += AwaitCancelled() ? 1 : 0;
      });
    }
  });
  FinishAndJoin(group);
  EXPECT_TRUE(group->cancelled());
  EXPECT_EQ(saw_cancel.load(), 2 * kChildren);
  DeleteFiber(group);
  EXPECT_FALSE(Cancelled());  // the caller's own fiber is not in the tree
}

TEST(FiberTest, AChildOfACancelledParentStartsCancelled) {
  Fiber* group = NewDynamicFiber();
  group->CancelTree();
  std::atomic<int> seen{-1};
  new Fiber(group, [&] { seen = Cancelled() ? 1 : 0; });
  FinishAndJoin(group);
  EXPECT_EQ(seen.load(), 1);
  DeleteFiber(group);
}

TEST(FiberTest, ContextDeadlinesAtTheEdges) {
  // The infinite past cancels at once; the infinite future arms nothing and
  // keeps the inherited deadline.
  WithDeadline(absl::InfinitePast(), [] {
    Fiber* group = NewDynamicFiber();
    EXPECT_TRUE(group->cancelled());
    FinishAndJoin(group);
    DeleteFiber(group);
  });
  Fiber* group = NewDynamicFiber();
  EXPECT_FALSE(group->cancelled());
  EXPECT_EQ(group->deadline(), absl::InfiniteFuture());
  // An earlier deadline of a child replaces the inherited one and cancels
  // the child alone.
  std::atomic<int> child_cancelled{-1};
  WithDeadline(absl::Now() + absl::Milliseconds(5), [&] {
    new Fiber(group, [&] { child_cancelled = AwaitCancelled() ? 1 : 0; });
  });
  FinishAndJoin(group);
  EXPECT_EQ(child_cancelled.load(), 1);
  EXPECT_FALSE(group->cancelled());
  DeleteFiber(group);
}

// A deadline firing while an ancestor cancels the tree: the walk holds the
// fiber's lock while it disarms the timer whose callback waits for that
// lock. Disarming does not wait for the callback, so neither hangs.
// On the fake production kernel: the resumes recorded from number `*next`
// on that a wait of the other kind took: a post of a per-thread semaphore
// taken by a wait of the fiber domain, or the reverse. A thread's
// semaphore waits and its domain's waits share its SwitchTo handle, so a
// resume taken by the wrong one is a wake-up lost there and a stray one
// later. Each is described with the two stacks. Moves `*next` past the
// records read, except a resume not yet taken among the latest
// kStillPending (read again by the next call); records the fake dropped
// before they were read are reported too.
std::vector<std::string> ResumesTakenByTheWrongWait(kalvorn::FakeKernel* fake, uint64_t* next) {
  constexpr uint64_t kStillPending = 1000;
  enum Kind { kOther, kSemaphore, kDomain };
  static auto* names = new std::map<void*, std::string>;
  auto name_of = [&](void* pc) -> const std::string& {
    auto [it, inserted] = names->try_emplace(pc);
    if (inserted) {
      char buffer[1024];
      it->second = absl::Symbolize(pc, buffer, sizeof(buffer)) ? buffer : "?";
    }
    return it->second;
  };
  // The innermost frame that is a domain operation or a semaphore hook
  // decides (a domain's wait or wake-up made for a semaphore of a thread
  // that runs a task lies inside the hook).
  auto kind_of = [&](void* const* stack, int depth) {
    static const char* const kDomainOperations[] = {
        "SwitchToDomain::", "SwitchToDomainThread::Stop", "BetweenTasks", "SwgDomain::",
        "DesignateThread::", "SwgWorkerThread::Stop", "UmcgDomain::",
        // The scheduling core's downcalls (a domain's own frame may be a
        // tail call).
        "base::scheduling::Domain", "RegainSlotAfterTimeout"};
    for (int i = 0; i < depth; ++i) {
      const std::string& name = name_of(stack[i]);
      for (const char* operation : kDomainOperations) {
        if (name.find(operation) != std::string::npos) return kDomain;
      }
      if (name.find("AbslInternalPerThreadSem") != std::string::npos) return kSemaphore;
    }
    return kOther;
  };
  auto describe = [&](void* const* stack, int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) absl::StrAppend(&out, "\n    ", name_of(stack[i]));
    return out;
  };
  absl::InitializeSymbolizer("/proc/self/exe");
  std::vector<std::string> wrong;
  const std::vector<kalvorn::FakeKernel::ResumeRecord> records = fake->ResumesSince(*next);
  if (records.empty()) return wrong;
  if (records.front().number != *next) {
    wrong.push_back(absl::StrCat("resumes ", *next, " to ", records.front().number - 1,
                                 " were dropped before they were read"));
  }
  const uint64_t last = records.back().number;
  uint64_t first_pending = last + 1;
  for (const kalvorn::FakeKernel::ResumeRecord& r : records) {
    if (!r.taken) {
      if (r.number + kStillPending > last) first_pending = std::min(first_pending, r.number);
      continue;
    }
    const Kind posted = kind_of(r.poster_stack.data(), r.poster_depth);
    const Kind taken = kind_of(r.taker_stack.data(), r.taker_depth);
    if (posted == kOther || taken == kOther || posted == taken) continue;
    wrong.push_back(absl::StrCat("resume ", r.number, " of handle ", r.target, " posted by",
                                 describe(r.poster_stack.data(), r.poster_depth), "\n  taken by",
                                 describe(r.taker_stack.data(), r.taker_depth)));
  }
  // A pending resume read again must not be checked twice.
  *next = first_pending;
  return wrong;
}

// Deadlines firing while the tree is cancelled from outside. On the fake
// kernel every resume is traced, and each must be taken by a wait of its
// own kind; the trace is read every 100 rounds, before the fake drops it.
TEST(FiberTest, ADeadlineFiringDuringACancelDoesNotHang) {
  auto* fake = dynamic_cast<kalvorn::FakeKernel*>(kalvorn::GetKernelBackend());
  uint64_t next = fake != nullptr ? fake->ResumesPosted() : 0;
  std::vector<std::string> wrong;
  if (fake != nullptr) fake->SetTraceStacks(true);
  for (int i = 0; i < 10000; ++i) {
    Fiber* group = nullptr;
    const absl::Time now = absl::Now();
    WithDeadline(now + absl::Microseconds(40), [&] {
      group = NewDynamicFiber();
      WithDeadline(now + absl::Microseconds(20 + i % 20), [&] {
        new Fiber(group, [] {});
        new Fiber(group, [] { absl::SleepFor(absl::Microseconds(30)); });
      });
    });
    absl::SleepFor(absl::Microseconds(i % 25));
    group->CancelTree();
    FinishAndJoin(group);
    DeleteFiber(group);
    if (fake != nullptr && (i % 100 == 99 || i == 9999)) {
      for (std::string& w : ResumesTakenByTheWrongWait(fake, &next)) wrong.push_back(std::move(w));
    }
  }
  if (fake != nullptr) fake->SetTraceStacks(false);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " taken by the wrong wait; the first: "
                             << wrong.front();
}

TEST(FiberTest, CountersFollowTheFibers) {
  Fiber* group = NewDynamicFiber();
  const auto& counters = GetDefaultDomain()->counters();
  ASSERT_NE(counters, nullptr);
  const int64_t created = counters->created[Fiber::kClosure].load();
  const int64_t finished = counters->finished[Fiber::kClosure].load();
  for (int i = 0; i < 10; ++i) new Fiber(group, [] {});
  FinishAndJoin(group);
  DeleteFiber(group);
  EXPECT_GE(counters->created[Fiber::kClosure].load() - created, 10);
  EXPECT_GE(counters->finished[Fiber::kClosure].load() - finished, 10);
}

TEST(FiberDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(DeleteFiber(NewDynamicFiber()), "attempting to destroy an unjoined Fiber");
  EXPECT_DEATH(
      {
        Fiber* group = NewDynamicFiber();
        group->Finish();
        std::thread([&] { group->Join(); }).join();
      },
      "Join\\(\\) called from non-parent fiber");
  EXPECT_DEATH(
      {
        Fiber* group = NewDynamicFiber();
        group->Finish();
        new Fiber(group, [] {});
      },
      "state_ == RUNNING");
}

// Without cooperative scheduling each fiber runs on a pool thread of its
// stack class.
TEST(FiberTest, NonCooperativeFibersRunOnThreadsOfTheirStackClass) {
  std::thread t([] {
    FLAGS_fibers_use_cooperative_scheduling = false;
    Fiber* group = NewDynamicFiber();
    FLAGS_fibers_use_cooperative_scheduling = true;
    std::atomic<size_t> small{0}, large{0};
    std::atomic<int> named{0};
    auto stack_of = [](std::atomic<size_t>* out, std::atomic<int>* named) {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      *out = size;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      if (std::string(name) == "noncooperative-") ++*named;
    };
    FiberAttributes small_attributes{"small", 256 * 1024};
    FiberAttributes large_attributes{"large", 4 * 1024 * 1024};
    new Fiber(group, [&] { stack_of(&small, &named); }, small_attributes);
    new Fiber(group, [&] { stack_of(&large, &named); }, large_attributes);
    FinishAndJoin(group);
    DeleteFiber(group);
    // Sanitizers may add to a thread's stack; the classes stay apart.
    EXPECT_GE(small.load(), 256u * 1024);
    EXPECT_GE(large.load(), 4u * 1024 * 1024);
    EXPECT_LT(small.load(), large.load());
    EXPECT_EQ(named.load(), 2);
  });
  t.join();
}

}  // namespace
}  // namespace thread
