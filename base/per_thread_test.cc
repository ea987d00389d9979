#include "base/per_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/fresh_process_test_util.h"
#include "base/synch_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

TEST(PerThreadTest, SlotsHoldOneValuePerThread) {
  static PerThread::Key key;
  static std::atomic<int> destroyed{0};
  PerThread::NewKey(&key, [](void* value) {
    destroyed.fetch_add(1);
    delete static_cast<int*>(value);
  });
  const uint32_t allocated = key.load();
  ASSERT_NE(allocated, 0u);
  EXPECT_EQ(allocated % 8, 0u);
  PerThread::NewKey(&key, nullptr);  // already set: left alone
  EXPECT_EQ(key.load(), allocated);

  EXPECT_EQ(PerThread::Get(key), nullptr);
  PerThread::Set(key, new int(1));
  std::thread([] {
    EXPECT_EQ(PerThread::Get(key), nullptr);
    PerThread::Set(key, new int(2));
    EXPECT_EQ(*static_cast<int*>(PerThread::Get(key)), 2);
  }).join();
  EXPECT_EQ(destroyed.load(), 1);  // the other thread's value, at its exit
  EXPECT_EQ(*static_cast<int*>(PerThread::Get(key)), 1);
  delete static_cast<int*>(PerThread::Get(key));
  PerThread::Set(key, nullptr);

  static const PerThread::Key unallocated{0};
  EXPECT_EQ(PerThread::Get(unallocated), nullptr);
}

// Thread exit destroys in passes: a slot that a destructor sets is destroyed
// in the next pass; a destructor that keeps setting its slot runs in 4
// passes, and the value set in the last stays.
TEST(PerThreadTest, DestructorPassesAtThreadExit) {
  static PerThread::Key first;
  static PerThread::Key second;
  static PerThread::Key forever;
  static std::vector<std::string> events;
  static std::atomic<int> forever_runs{0};
  // `second` gets the lower slot: the first pass has passed it when `first`'s
  // destructor sets it.
  PerThread::NewKey(&second, [](void*) { events.push_back("second"); });
  PerThread::NewKey(&first, [](void* value) {
    events.push_back("first");
    PerThread::Set(second, value);  // destroyed in the next pass
  });
  ASSERT_LT(second.load(), first.load());
  PerThread::NewKey(&forever, [](void* value) {
    forever_runs.fetch_add(1);
    PerThread::Set(forever, value);
  });

  static int token;
  std::thread([] { PerThread::Set(first, &token); }).join();
  EXPECT_THAT(events, testing::ElementsAre("first", "second"));

  std::thread([] { PerThread::Set(forever, &token); }).join();
  EXPECT_EQ(forever_runs.load(), 4);
}

// Exit callbacks run newest first, after their node's data is cleared, and
// may free their own nodes.
TEST(PerThreadTest, ExitNodesRunNewestFirstAndMayFreeThemselves) {
  static std::vector<std::string> ran;
  struct Record {
    PerThread::ExitNode node;
    std::string name;
  };
  std::thread([] {
    for (const char* name : {"oldest", "middle", "newest"}) {
      auto* record = new Record{{}, name};
      record->node.data = record;
      PerThread::AtExit(&record->node, [](void* data) {
        auto* record = static_cast<Record*>(data);
        EXPECT_EQ(record->node.data, nullptr);
        ran.push_back(record->name);
        delete record;  // frees the node too
      });
    }
    EXPECT_TRUE(ran.empty());
  }).join();
  EXPECT_THAT(ran, testing::ElementsAre("newest", "middle", "oldest"));
}

// Exit callbacks run among the pthread-key destructors, in no fixed order
// with absl's, which takes the thread's identity back: a callback may still
// block on a contended absl::Mutex and be woken.
TEST(PerThreadTest, ExitCallbacksMayBlockOnMutexes) {
  static absl::Mutex mu;
  static std::atomic<pid_t> tid{0};
  static std::atomic<bool> ran{false};
  static PerThread::ExitNode node;
  mu.Lock();
  std::thread thread([] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    PerThread::AtExit(&node, [](void*) {
      absl::MutexLock lock(&mu);
      ran.store(true);
    });
  });
  while (tid.load() == 0 || !synch_testing::BlockedInFutex(tid.load())) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_FALSE(ran.load());
  mu.Unlock();
  thread.join();
  EXPECT_TRUE(ran.load());
}

// 63 keys exist (slot 0 is reserved); asking for a 64th ends the process.
TEST(PerThreadDeathTest, SixtyThreeKeysAtMost) {
  EXPECT_DIES_IN_FRESH_PROCESS(
      {
        static PerThread::Key keys[PerThread::kPerThreadSlots];
        for (int i = 0; i < PerThread::kPerThreadSlots - 1; ++i) {
          PerThread::NewKey(&keys[i], nullptr);
        }
        // The 63rd key has the last slot, and it works.
        if (keys[62].load() == 63 * 8) {
          PerThread::Set(keys[62], &keys);
          if (PerThread::Get(keys[62]) == &keys) fprintf(stderr, "63rd key works\n");
        }
        PerThread::NewKey(&keys[63], nullptr);
      },
      testing::AllOf(
          testing::HasSubstr("63rd key works"),
          testing::HasSubstr(
              "Check next_free_key < kPerThreadSlots failed: too many PerThread keys in use")));
}

}  // namespace
