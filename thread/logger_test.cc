#include "thread/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/notification_for_test.h"
#include "thread/recording_logger_test_util.h"
#include "thread/thread.h"

namespace threadlogger {
namespace {

using threadlogger_testing::RecordingLogger;
using threadlogger_testing::Tid;

struct Wrapped {
  Wrapped() : wrapper(internal::NewThreadLogWrapperForTesting(&destination)) {}
  RecordingLogger destination;
  std::unique_ptr<base_logging::Logger> wrapper;
};

TEST(ThreadLogWrapperTest, LinesReachTheDestinationOnTheLoggerThread) {
  Wrapped w;
  w.wrapper->Write(false, 17, "one\n", 4);
  w.wrapper->Write(true, 18, "two\n", 4);
  w.wrapper->Flush();
  const auto lines = w.destination.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "one\n");
  EXPECT_EQ(lines[0].timestamp, 17);
  EXPECT_FALSE(lines[0].force_flush);
  EXPECT_EQ(lines[1].text, "two\n");
  EXPECT_TRUE(lines[1].force_flush);
  EXPECT_NE(lines[0].tid, Tid());
  EXPECT_EQ(w.destination.flushes(), 1);
  EXPECT_EQ(w.destination.flush_tid(), lines[0].tid);
  EXPECT_EQ(w.wrapper->LogSize(), 8u);
}

TEST(ThreadLogWrapperTest, AFlushWithNothingQueuedWaitsForTheFlush) {
  Wrapped w;
  w.wrapper->Flush();
  EXPECT_EQ(w.destination.flushes(), 1);
  EXPECT_TRUE(w.destination.lines().empty());
}

TEST(ThreadLogWrapperTest, MessageSizesAtTheBlockAndTheCut) {
  Wrapped w;
  struct Case {
    size_t size;
    size_t written;
  };
  const std::vector<Case> cases = {
      {internal::kBlockBytes, internal::kBlockBytes},  // fills a fresh block
      {1, 1},                                          // then a new block
      {internal::kBlockBytes - 31, internal::kBlockBytes - 31},
      {internal::kBlockBytes + 1, internal::kBlockBytes + 1},  // a block of its own
      {600000, internal::kMaxMessageBytes},                    // cut
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string message(cases[i].size, static_cast<char>('a' + i));
    w.wrapper->Write(false, static_cast<int64_t>(i), message.data(),
                     static_cast<uint32_t>(message.size()));
  }
  w.wrapper->Flush();
  const auto lines = w.destination.lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].text, std::string(cases[i].written, static_cast<char>('a' + i))) << i;
    EXPECT_EQ(lines[i].timestamp, static_cast<int64_t>(i));
  }
}

TEST(ThreadLogWrapperTest, ADestinationThatFlushesWhileWritingDoesNotDeadlock) {
  Wrapped w;
  std::atomic<int> nested{0};
  base_logging::Logger* const wrapper = w.wrapper.get();
  // The destination logs through the wrapper and flushes it, on the
  // "Logger" thread.
  w.destination.set_on_write([&nested, wrapper] {
    if (nested.fetch_add(1) == 0) {
      wrapper->Write(true, 2, "nested\n", 7);
      wrapper->Flush();
    }
  });
  w.wrapper->Write(false, 1, "outer\n", 6);
  w.wrapper->Flush();
  w.wrapper->Flush();
  const auto lines = w.destination.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "outer\n");
  EXPECT_EQ(lines[1].text, "nested\n");
  EXPECT_GE(w.destination.flushes(), 3);
}

TEST(ThreadLogWrapperTest, ManyWritersEveryLineOnceInOrder) {
  Wrapped w;
  constexpr int kWriters = 8;
  constexpr int kLines = 10000;
  std::vector<std::unique_ptr<ClosureThread>> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(std::make_unique<ClosureThread>(
        ThreadOptions().set_joinable(true), absl::StrCat("writer-", writer), [&w, writer] {
          std::mt19937 random(writer);
          for (int i = 0; i < kLines; ++i) {
            const std::string line = absl::StrCat(writer, " ", i, "\n");
            w.wrapper->Write(false, 0, line.data(), static_cast<uint32_t>(line.size()));
            if (random() % 1000 == 0) w.wrapper->Flush();
          }
        }));
    writers.back()->Start();
  }
  for (auto& writer : writers) writer->Join();
  w.wrapper->Flush();
  std::vector<int> next(kWriters, 0);
  int total = 0;
  for (const auto& line : w.destination.lines()) {
    const std::vector<std::string> fields = absl::StrSplit(line.text, absl::ByAnyChar(" \n"),
                                                           absl::SkipEmpty());
    ASSERT_EQ(fields.size(), 2u) << line.text;
    int writer = 0;
    int i = 0;
    ASSERT_TRUE(absl::SimpleAtoi(fields[0], &writer));
    ASSERT_TRUE(absl::SimpleAtoi(fields[1], &i));
    ASSERT_LT(writer, kWriters);
    EXPECT_EQ(i, next[writer]) << "writer " << writer;
    next[writer] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kWriters * kLines);
}

// The destination stuck in its first write (a hung log disk) while 100,000
// lines of 300 bytes (30 MB) are logged: every write returns (the caller is
// never held for room), the queue's blocks stay within its bound, and each
// line is either written, once the destination comes back, or counted
// dropped; those written are the first ones, in order.
TEST(ThreadLogWrapperTest, AStuckDestinationBoundsTheQueueAndCountsWhatItDrops) {
  Wrapped w;
  thread_testing::Notification in_write;
  thread_testing::Notification release;
  std::atomic<bool> first{true};
  w.destination.set_on_write([&] {
    if (first.exchange(false)) {
      in_write.Notify();
      release.WaitForNotification();
    }
  });
  w.wrapper->Write(false, 0, "stuck\n", 6);
  in_write.WaitForNotification();
  const int64_t dropped_before = base_logging::DroppedLogLines();
  constexpr int kLines = 100000;
  size_t most_blocks = 0;
  for (int i = 0; i < kLines; ++i) {
    std::string line = absl::StrCat(i, " ");
    line.resize(299, 'x');
    line.push_back('\n');
    w.wrapper->Write(false, 0, line.data(), static_cast<uint32_t>(line.size()));
    if (i % 1000 == 0) most_blocks = std::max(most_blocks, internal::QueueBlockCountForTesting());
  }
  most_blocks = std::max(most_blocks, internal::QueueBlockCountForTesting());
  const int64_t dropped = base_logging::DroppedLogLines() - dropped_before;
  release.Notify();
  w.wrapper->Flush();
  EXPECT_LE(most_blocks * internal::kBlockBytes, internal::kQueueBytes);
  EXPECT_GE(most_blocks * internal::kBlockBytes, internal::kQueueBytes / 2)
      << "the queue never filled: the test shows nothing";
  const auto lines = w.destination.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "stuck\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(absl::StartsWith(lines[i].text, absl::StrCat(i - 1, " "))) << i;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<int64_t>(lines.size() - 1) + dropped, kLines);
}

TEST(ThreadLogWrapperTest, ANullDestinationTakesNothing) {
  std::unique_ptr<base_logging::Logger> wrapper(internal::NewThreadLogWrapperForTesting(nullptr));
  wrapper->Write(false, 0, "x\n", 2);
  wrapper->Flush();
  EXPECT_EQ(wrapper->LogSize(), 0u);
}

}  // namespace
}  // namespace threadlogger
