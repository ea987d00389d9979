#include "base/logger.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Pair;

class RecordingLogger : public Logger {
 public:
  void Write(bool force_flush, absl::string_view line) override {
    lines.emplace_back(force_flush, std::string(line));
  }
  void Flush() override { ++flushes; }
  uint64_t LogSize() override { return 0; }
  std::vector<std::pair<bool, std::string>> lines;
  int flushes = 0;
};

TEST(LoggerTest, InstalledLoggerSeesItsSeverityAndAbove) {
  absl::FlagSaver saver;
  RecordingLogger logger;
  EXPECT_EQ(GetLoggerForSeverity(WARNING), nullptr);
  EXPECT_EQ(SetLoggerForSeverity(WARNING, &logger), nullptr);
  EXPECT_EQ(GetLoggerForSeverity(WARNING), &logger);
  EXPECT_EQ(GetLoggerForSeverity(INFO), nullptr);
  LOG(INFO) << "info";
  LOG(WARNING) << "warning";
  LOG(ERROR) << "error";
  // Lines above --logbuflevel ask for a flush.
  absl::SetFlag(&FLAGS_logbuflevel, WARNING);
  LOG(WARNING) << "buffered";
  LOG(ERROR) << "flushed";
  FlushLogSinks();
  EXPECT_EQ(SetLoggerForSeverity(WARNING, nullptr), &logger);
  EXPECT_EQ(GetLoggerForSeverity(WARNING), nullptr);
  LOG(ERROR) << "after removal";
  EXPECT_THAT(logger.lines, ElementsAre(Pair(true, EndsWith("] warning\n")),
                                        Pair(true, EndsWith("] error\n")),
                                        Pair(false, EndsWith("] buffered\n")),
                                        Pair(true, EndsWith("] flushed\n"))));
  EXPECT_EQ(logger.flushes, 1);
}

TEST(LoggerTest, ReplacingReturnsThePreviousLogger) {
  RecordingLogger first;
  RecordingLogger second;
  EXPECT_EQ(SetLoggerForSeverity(ERROR, &first), nullptr);
  EXPECT_EQ(SetLoggerForSeverity(ERROR, &second), &first);
  LOG(ERROR) << "to second";
  EXPECT_EQ(SetLoggerForSeverity(ERROR, nullptr), &second);
  EXPECT_TRUE(first.lines.empty());
  ASSERT_EQ(second.lines.size(), 1u);
}

TEST(LoggerTest, SeveritiesOutsideTheRangeInstallNothing) {
  RecordingLogger logger;
  for (int severity : {-1, 4, 100}) {
    EXPECT_EQ(SetLoggerForSeverity(severity, &logger), nullptr) << severity;
    EXPECT_EQ(GetLoggerForSeverity(severity), nullptr) << severity;
  }
  LOG(ERROR) << "nowhere";
  EXPECT_TRUE(logger.lines.empty());
}

}  // namespace
}  // namespace base_logging
