#include "base/init_quorix.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "base/init_quorix_flags.h"
#include "gtest/gtest.h"

ABSL_FLAG(int, init_quorix_test_number, 0, "A flag of this test.");

namespace {

TEST(InitQuorixTest, ParsesAndRemovesFlagsOnce) {
  std::vector<std::string> args = {"prog", "--init_quorix_test_number=7", "first",
                                   "--silent_init", "second"};
  std::vector<char*> argv_storage;
  for (std::string& arg : args) argv_storage.push_back(arg.data());
  argv_storage.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv = argv_storage.data();

  ASSERT_FALSE(InitQuorixDone());
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  EXPECT_TRUE(InitQuorixDone());
  EXPECT_EQ(absl::GetFlag(FLAGS_init_quorix_test_number), 7);
  // argv[0] and the positional arguments stay, in order.
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "first");
  EXPECT_STREQ(argv[2], "second");
  EXPECT_EQ(argv[3], nullptr);
  // Start-up resets silent_init when it ends.
  EXPECT_FALSE(absl::GetFlag(FLAGS_silent_init));

  // A second call ends the process.
  EXPECT_DEATH(InitQuorix(argv[0], &argc, &argv, true),
               "previous_init_quorix_state == BEFORE_INIT_QUORIX");
}

}  // namespace
