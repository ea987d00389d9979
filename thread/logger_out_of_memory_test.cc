// The logging queue when memory runs out: a line whose queue block cannot be
// had is dropped whole and counted (its caller goes on: nothing is thrown)
// and leaves the queue readable, and
// a failing thread whose flush cannot even be queued writes its lines
// straight to the destination. Allocations fail through the injector of
// base/allocation_failure_injector.h, which replaces the allocator of
// this program.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/signal-handler.h"
#include "base/allocation_failure_injector.h"
#include "gtest/gtest.h"
#include "thread/logger.h"
#include "thread/recording_logger_test_util.h"
#include "thread/thread.h"

namespace threadlogger {
namespace {

using threadlogger_testing::RecordingLogger;
using threadlogger_testing::Tid;

// Larger than a queue block: its message always takes a block of its own,
// after its header went into the block before.
const std::string& LongLine() {
  static const std::string* const line = new std::string(internal::kBlockBytes + 100, 'x');
  return *line;
}

// Fails each allocation of a long line's write in turn: a write that
// fails takes nothing, throws nothing and counts the line dropped, and the
// lines around it arrive whole and in order.
TEST(LoggingQueueOutOfMemoryTest, ALineWithoutItsBlockIsDroppedWholeAndCounted) {
  LongLine();  // made before any allocation fails
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    RecordingLogger destination;
    std::unique_ptr<base_logging::Logger> wrapper(
        internal::NewThreadLogWrapperForTesting(&destination));
    wrapper->Write(false, 1, "before\n", 7);
    const int64_t dropped_before = base_logging::DroppedLogLines();
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    bool threw = false;
    try {
      wrapper->Write(false, 2, LongLine().data(), static_cast<uint32_t>(LongLine().size()));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    EXPECT_FALSE(threw);
    const bool refused = base_logging::DroppedLogLines() != dropped_before;
    EXPECT_EQ(base_logging::DroppedLogLines() - dropped_before, counts.failed ? 1 : 0);
    wrapper->Write(false, 3, "after\n", 6);
    wrapper->Flush();
    std::vector<std::string> texts;
    for (const RecordingLogger::Line& line : destination.lines()) texts.push_back(line.text);
    if (refused) {
      EXPECT_EQ(texts, (std::vector<std::string>{"before\n", "after\n"}));
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{"before\n", LongLine(), "after\n"}));
    }
    if (!counts.failed) break;
    ASSERT_LT(n, 100) << "the write never completed";
  }
}

// A log statement whose message cannot grow for want of memory (each
// allocation of a message longer than the thread's buffer failed in turn)
// throws nothing, so that the request that logs it is not failed for it:
// the line is dropped and counted.
TEST(LoggingQueueOutOfMemoryTest, ALogStatementWithoutMemoryThrowsNothingAndIsCounted) {
  const std::string long_text(5000, 'y');
  LOG(INFO) << "the thread's message data, made before any allocation fails";
  int dropped_points = 0;
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    const int64_t dropped_before = base_logging::DroppedLogLines();
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    bool threw = false;
    try {
      LOG(INFO) << "long " << long_text;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    EXPECT_FALSE(threw);
    const int64_t dropped = base_logging::DroppedLogLines() - dropped_before;
    EXPECT_LE(dropped, counts.failed ? 1 : 0);
    dropped_points += static_cast<int>(dropped);
    if (!counts.failed) break;
    ASSERT_LT(n, 100) << "the statement never completed";
  }
  EXPECT_GT(dropped_points, 0) << "no allocation of the message failed";
}

// A runtime thread's log statements need no memory to begin: what they
// build their lines in is made as the thread starts, so that its first
// line, whichever of its allocations fails, throws nothing out of the
// statement (a line without room is dropped and counted), and the thread
// goes on.
TEST(LoggingQueueOutOfMemoryTest, ARuntimeThreadsFirstLineThrowsNothing) {
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    bool threw = false;
    bool failed = false;
    bool went_on = false;
    ClosureThread thread(ThreadOptions(), "first_line", [&] {
      allocation_failure::FailureRecord record;
      allocation_failure::Arm(n, &record);
      try {
        LOG(INFO) << "the first line of a thread, " << n;
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = allocation_failure::Disarm().failed;
      went_on = true;
    });
    thread.SetJoinable(true);
    thread.Start();
    thread.Join();
    EXPECT_FALSE(threw);
    EXPECT_TRUE(went_on);
    if (!failed) break;
    ASSERT_LT(n, 100) << "the statement never completed";
  }
}

// The exit handler's flush with each of its allocations failed in turn: it
// throws nothing (it is noexcept: an exception would end the program), and
// the line queued before it reaches the destination, which is then
// flushed (thread/logger.cc checks at compile time that the handler is
// noexcept). Its flush record needs a block of its own (the last one is full
// or written and freed), so that running out there is tried too: the
// handler then waits until the "Logger" thread has written the queue and
// flushes the destination itself.
TEST(LoggingQueueOutOfMemoryTest, ExitFlushNeedsNoMemory) {
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    RecordingLogger destination;
    std::unique_ptr<base_logging::Logger> wrapper(
        internal::NewThreadLogWrapperForTesting(&destination));
    wrapper->Write(false, 1, LongLine().data(), static_cast<uint32_t>(LongLine().size()));
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    internal::FlushAtExitForTesting(wrapper.get());
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    const std::vector<RecordingLogger::Line> lines = destination.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, LongLine());
    EXPECT_GE(destination.flushes(), 1);
    if (!counts.failed) break;
    ASSERT_LT(n, 100) << "the flush never completed";
  }
}

// A fresh process (the "threadsafe" death-test style runs the test program
// again) has the "Logger" thread that a forked child lacks.
class LoggingQueueOutOfMemoryDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The failing thread (the crash report's) cannot queue the flush that would
// hand the queue over: its lines go straight to the destination instead of
// into a queue that cannot grow.
TEST_F(LoggingQueueOutOfMemoryDeathTest, FailingThreadWithoutRoomWritesDirectly) {
  EXPECT_EXIT(
      {
        RecordingLogger destination;
        std::unique_ptr<base_logging::Logger> wrapper(
            internal::NewThreadLogWrapperForTesting(&destination));
        // The last block is full (or freed once written): the flush request
        // needs a new one.
        wrapper->Write(false, 0, LongLine().data(), static_cast<uint32_t>(LongLine().size()));
        wrapper->Flush();
        ClaimFailingThread(Tid());
        allocation_failure::FailureRecord record;
        allocation_failure::Arm(1, &record);
        wrapper->Write(false, 1, "report\n", 7);
        const bool failed = allocation_failure::Disarm().failed;
        const std::vector<RecordingLogger::Line> lines = destination.lines();
        std::exit(failed && lines.size() == 2 && lines[1].text == "report\n" &&
                          lines[1].tid == Tid()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace threadlogger
