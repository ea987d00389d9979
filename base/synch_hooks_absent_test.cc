// A program without the runtime's blocking hooks: absl's own definitions
// serve its mutexes. Built without base_synch (and without anything that
// links it), and left out of the check that every program has the hooks.
#include <dlfcn.h>

#include <string>

#include "absl/synchronization/internal/per_thread_sem.h"
#include "base/synch_test_util.h"
#include "gtest/gtest.h"

namespace {

TEST(SynchHooksAbsentTest, AbslsOwnHooksServeTheMutexes) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)),
                   &info),
            0);
  EXPECT_NE(std::string(info.dli_fname).find("libabsl_synchronization"), std::string::npos)
      << info.dli_fname;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)), &info),
            0);
  EXPECT_NE(std::string(info.dli_fname).find("libabsl_time"), std::string::npos) << info.dli_fname;

  // And they serve every kind of lock.
  synch_testing::ContendEveryLock();
}

}  // namespace
