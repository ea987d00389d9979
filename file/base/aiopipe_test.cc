/*
 * Checks that the module's flags are registered with their help text, default and type, and that
 * each thread gets its own flag and pending-owner stack, starting false and empty.
 */
#include "file/base/aiopipe.h"

#include <thread>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"

namespace {

TEST(AIOPipeTest, FlagsAreRegistered) {
  EXPECT_EQ(absl::GetFlag(FLAGS_aiopipe_log), 0);
  const absl::CommandLineFlag* aiopipe_log = absl::FindCommandLineFlag("aiopipe_log");
  ASSERT_NE(aiopipe_log, nullptr);
  EXPECT_EQ(aiopipe_log->Help(), "Logging level for AIOPipe");
  const absl::CommandLineFlag* threshold =
      absl::FindCommandLineFlag("databuffer_copy_threshold_percent");
  ASSERT_NE(threshold, nullptr);
  EXPECT_EQ(threshold->DefaultValue(), "75");
  EXPECT_TRUE(threshold->IsOfType<int64_t>());
}

TEST(AIOPipeTest, PerThreadValuesStartFresh) {
  aiopipe::ThreadFlag() = true;
  // Only the alternative held is checked below, so a null AIOPipe* is enough.
  aiopipe::PendingOwners().push(static_cast<AIOPipe*>(nullptr));
  bool other_flag = true;
  size_t other_size = 1;
  std::thread([&] {
    other_flag = aiopipe::ThreadFlag();
    other_size = aiopipe::PendingOwners().size();
  }).join();
  EXPECT_FALSE(other_flag);
  EXPECT_EQ(other_size, 0u);
  EXPECT_TRUE(aiopipe::ThreadFlag());
  ASSERT_EQ(aiopipe::PendingOwners().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AIOPipe*>(aiopipe::PendingOwners().top()));
  // Restores this thread's values so later tests on the same thread start from false and empty.
  aiopipe::PendingOwners().pop();
  aiopipe::ThreadFlag() = false;
}

}  // namespace
