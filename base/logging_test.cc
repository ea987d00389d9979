#include "base/logging.h"

#include <string>
#include <vector>

#include "base/logger.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

class CapturingLogger : public Logger {
 public:
  void Write(bool, absl::string_view line) override { lines.emplace_back(line); }
  void Flush() override {}
  uint64_t LogSize() override { return 0; }
  std::vector<std::string> lines;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int s = 0; s < kNumSeverities; ++s) saved_[s] = SetLoggerForSeverity(s, &info_);
    SetLoggerForSeverity(WARNING, &warning_);
    SetLoggerForSeverity(ERROR, &warning_);
  }
  void TearDown() override {
    for (int s = 0; s < kNumSeverities; ++s) SetLoggerForSeverity(s, saved_[s]);
  }
  CapturingLogger info_;
  CapturingLogger warning_;
  Logger* saved_[kNumSeverities];
};

TEST_F(LoggingTest, LineHasPrefixAndReachesLowerSeverities) {
  LOG(WARNING) << "hello " << 42;
  ASSERT_EQ(warning_.lines.size(), 1u);
  ASSERT_EQ(info_.lines.size(), 1u);
  const std::string& line = info_.lines[0];
  EXPECT_EQ(line[0], 'W');
  EXPECT_NE(line.find("logging_test.cc:"), std::string::npos);
  EXPECT_NE(line.find("] hello 42\n"), std::string::npos);
  LOG(INFO) << "only info";
  EXPECT_EQ(warning_.lines.size(), 1u);
  EXPECT_EQ(info_.lines.size(), 2u);
}

TEST_F(LoggingTest, EveryNLogsFirstAndEveryNth) {
  for (int i = 0; i < 7; ++i) {
    LOG_EVERY_N(INFO, 3) << "n=" << i;
  }
  ASSERT_EQ(info_.lines.size(), 3u);
  EXPECT_NE(info_.lines[0].find("n=0"), std::string::npos);
  EXPECT_NE(info_.lines[1].find("n=3"), std::string::npos);
  EXPECT_NE(info_.lines[2].find("n=6"), std::string::npos);
}

TEST_F(LoggingTest, EveryNSecLogsOnceWithinPeriod) {
  for (int i = 0; i < 5; ++i) {
    LOG_EVERY_N_SEC(INFO, 60.0) << "timed";
  }
  EXPECT_EQ(info_.lines.size(), 1u);
}

TEST(LoggingDeathTest, CheckFailureAborts) {
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "arithmetic", "Check failed: 1 \\+ 1 == 3 arithmetic");
  EXPECT_DEATH(CHECK_EQ(2, 3), "Check failed: 2 == 3 \\(2 vs. 3\\)");
  EXPECT_DEATH(CHECK_OK(absl::InternalError("boom")), "boom");
  EXPECT_DEATH(LOG(FATAL) << "fatal line", "fatal line");
}

TEST(LoggingTest2, PassingChecksDoNothing) {
  int evaluated = 0;
  CHECK(++evaluated == 1);
  CHECK_LT(1, 2) << "never";
  CHECK_OK(absl::OkStatus());
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace base_logging
