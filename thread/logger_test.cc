#include "thread/logger.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/logger.h"
#include "base/signal-handler.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/notification_for_test.h"
#include "thread/recording_logger_test_util.h"
#include "thread/thread.h"

namespace threadlogger {
namespace {

using threadlogger_testing::CutLine;
using threadlogger_testing::ReadCutNote;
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
    bool cut;
  };
  const std::vector<Case> cases = {
      {internal::kBlockBytes, false},       // fills a fresh block
      {1, false},                           // then a new block
      {internal::kBlockBytes - 31, false},
      {internal::kBlockBytes + 1, false},   // a block of its own
      {600000, true},                       // cut, and says so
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
    const std::string message(cases[i].size, static_cast<char>('a' + i));
    if (!cases[i].cut) {
      EXPECT_TRUE(lines[i].text == message) << i << ": " << lines[i].text.size() << " bytes";
    } else {
      CutLine cut;
      ASSERT_TRUE(ReadCutNote(lines[i].text, &cut)) << i;
      EXPECT_LE(lines[i].text.size(), internal::kMaxMessageBytes) << i;
      EXPECT_TRUE(lines[i].text.compare(0, cut.kept, message, 0, cut.kept) == 0) << i;
      // Every byte not kept is counted but the last, which a logged line's
      // line feed is (the note ends the line with its own).
      EXPECT_EQ(static_cast<int64_t>(cut.kept) + cut.not_logged + 1,
                static_cast<int64_t>(message.size()))
          << i;
    }
    EXPECT_EQ(lines[i].timestamp, static_cast<int64_t>(i));
  }
}

// A line longer than the queue's record limit is cut: it keeps as much of
// its text as the limit leaves room for beside the note, ends with the note
// (how many bytes of its text were not logged) and its line feed, and the
// next line is a record of its own; a line up to the limit goes whole. A
// cut never splits a UTF-8 character. Lengths just under, at and over the
// limit, and far over it.
TEST(ThreadLogWrapperTest, ALineOverTheRecordLimitEndsWithItsNoteAndLineFeed) {
  constexpr size_t kLimit = internal::kMaxMessageBytes;
  const std::string e_acute = "\xc3\xa9";  // two bytes
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string line;  // ends with its line feed, as every logged line does
    bool cut;
  };
  auto ascii = [](size_t length) { return std::string(length - 1, 'x') + "\n"; };
  // `unit` repeated after `lead` to at least `length` bytes, then "\n".
  auto text = [](const std::string& lead, const std::string& unit, size_t length) {
    std::string line = lead;
    while (line.size() < length) line += unit;
    return line + "\n";
  };
  const std::vector<Case> cases = {
      {"one byte under the limit", ascii(kLimit - 1), false},
      {"at the limit", ascii(kLimit), false},
      {"one byte over the limit", ascii(kLimit + 1), true},
      {"two bytes over the limit", ascii(kLimit + 2), true},
      {"600,000 bytes", ascii(600000), true},
      {"2,000,083 bytes", ascii(2000083), true},
      {"two-byte characters", text("", e_acute, 600000), true},
      {"two-byte characters after one byte", text("y", e_acute, 600000), true},
      {"three-byte characters", text("", euro, 600000), true},
      {"three-byte characters after one byte", text("y", euro, 600000), true},
      {"three-byte characters after two bytes", text("yy", euro, 600000), true},
  };
  Wrapped w;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string next = absl::StrCat("next ", i, "\n");
    w.wrapper->Write(false, static_cast<int64_t>(i), cases[i].line.data(),
                     static_cast<uint32_t>(cases[i].line.size()));
    w.wrapper->Write(false, static_cast<int64_t>(i), next.data(),
                     static_cast<uint32_t>(next.size()));
  }
  w.wrapper->Flush();
  const auto lines = w.destination.lines();
  ASSERT_EQ(lines.size(), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& line = cases[i].line;
    const std::string& written = lines[2 * i].text;
    EXPECT_EQ(lines[2 * i + 1].text, absl::StrCat("next ", i, "\n"));
    ASSERT_TRUE(absl::EndsWith(written, "\n"));
    EXPECT_LE(written.size(), kLimit);
    CutLine cut;
    const bool noted = ReadCutNote(written, &cut);
    EXPECT_EQ(noted, cases[i].cut);
    if (!cases[i].cut) {
      EXPECT_TRUE(written == line) << "not whole: " << written.size() << " bytes";
      continue;
    }
    if (!noted) continue;
    // The bytes kept are the line's first ones, nearly as many as the
    // limit allows, and end at a character's boundary.
    EXPECT_TRUE(written.compare(0, cut.kept, line, 0, cut.kept) == 0);
    EXPECT_GE(cut.kept, kLimit - 64);
    ASSERT_LT(cut.kept, line.size());
    EXPECT_NE(static_cast<unsigned char>(line[cut.kept]) & 0xC0, 0x80)
        << "cut inside a character";
    // Every byte of its text is either kept or counted; its line feed ends
    // the note.
    EXPECT_EQ(static_cast<int64_t>(cut.kept) + cut.not_logged + 1,
              static_cast<int64_t>(line.size()));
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

// A destination that runs out of memory writing the lines that begin with
// "oom" (a log file begun at that line, say) and records the others.
class OutOfMemoryAtSomeLines : public RecordingLogger {
 public:
  void Write(bool force_flush, int64_t timestamp, const char* message,
             uint32_t length) override {
    if (absl::StartsWith(absl::string_view(message, length), "oom")) throw std::bad_alloc();
    RecordingLogger::Write(force_flush, timestamp, message, length);
  }
};

// The texts of `lines`, and whether each was written by thread `tid`.
std::vector<std::string> Texts(const std::vector<RecordingLogger::Line>& lines, pid_t tid,
                               bool* all_by_tid) {
  std::vector<std::string> texts;
  *all_by_tid = true;
  for (const RecordingLogger::Line& line : lines) {
    texts.push_back(line.text);
    *all_by_tid = *all_by_tid && line.tid == tid;
  }
  return texts;
}

// Ends the process with status 0 when `ok`, else says `what` on standard
// error and ends with 1 (the death test shows it).
[[noreturn]] void ExitWith(bool ok, const std::string& what) {
  if (!ok) fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(ok ? 0 : 1);
}

// A failure claims the process once for good, and an exit ends it: each
// case runs in a fresh process (the "threadsafe" style runs the test
// program again), which has the "Logger" thread that a forked child lacks.
class ThreadLogWrapperDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The "Logger" thread fails inside a write to destination A (whose lock
// the interrupted write would hold) with lines for A and for B queued
// behind it: its report's first line writes the queue for B, and A's
// queued lines, like the report's own line to A, are counted dropped, once
// each; nothing reaches A again.
[[noreturn]] void DrainOfTheInterruptedDestination() {
  RecordingLogger a;
  RecordingLogger b;
  std::unique_ptr<base_logging::Logger> to_a(internal::NewThreadLogWrapperForTesting(&a));
  std::unique_ptr<base_logging::Logger> to_b(internal::NewThreadLogWrapperForTesting(&b));
  thread_testing::Notification in_write;
  thread_testing::Notification queued;
  thread_testing::Notification reported;
  std::atomic<bool> first{true};
  pid_t failing = 0;
  a.set_on_write([&] {
    if (!first.exchange(false)) return;
    in_write.Notify();
    queued.WaitForNotification();
    // The failure, inside A's write on the "Logger" thread.
    failing = Tid();
    ClaimFailingThread(failing);
    to_b->Write(true, 9, "report to b\n", 12);
    to_a->Write(true, 9, "report to a\n", 12);
    reported.Notify();
  });
  to_a->Write(false, 1, "a0\n", 3);
  in_write.WaitForNotification();
  for (const char* line : {"a1\n", "b1\n", "a2\n", "b2\n", "a3\n"}) {
    (line[0] == 'a' ? to_a : to_b)->Write(false, 2, line, 3);
  }
  to_b->Write(false, 2, "b3\n", 3);
  const int64_t dropped_before = base_logging::DroppedLogLines();
  queued.Notify();
  reported.WaitForNotification();
  const int64_t dropped = base_logging::DroppedLogLines() - dropped_before;
  bool by_failing = false;
  const std::vector<std::string> to_a_lines = Texts(a.lines(), failing, &by_failing);
  const std::vector<std::string> to_b_lines = Texts(b.lines(), failing, &by_failing);
  const std::vector<std::string> want_b = {"b1\n", "b2\n", "b3\n", "report to b\n"};
  ExitWith(to_a_lines == std::vector<std::string>{"a0\n"} && to_b_lines == want_b &&
               by_failing && dropped == 4,
           absl::StrCat("A got ", to_a_lines.size(), " lines, B got ", to_b_lines.size(),
                        " lines (", absl::StrJoin(to_b_lines, ""), "), by the failing "
                        "thread: ", by_failing, "; dropped: ", dropped));
}

TEST_F(ThreadLogWrapperDeathTest, TheDrainCountsTheLinesOfTheDestinationItInterrupted) {
  EXPECT_EXIT(DrainOfTheInterruptedDestination(), ::testing::ExitedWithCode(0), "");
}

// The failing thread's lines go straight to their destination; one that
// runs out of memory there is counted dropped, once, throws nothing (the
// thread is writing its crash report), and the report goes on.
[[noreturn]] void DirectLineOutOfMemory() {
  OutOfMemoryAtSomeLines destination;
  std::unique_ptr<base_logging::Logger> wrapper(
      internal::NewThreadLogWrapperForTesting(&destination));
  wrapper->Write(false, 1, "before\n", 7);
  wrapper->Flush();
  ClaimFailingThread(Tid());
  const int64_t dropped_before = base_logging::DroppedLogLines();
  bool threw = false;
  try {
    wrapper->Write(false, 2, "report 1\n", 9);
    wrapper->Write(false, 2, "oom line\n", 9);
    wrapper->Write(true, 2, "report 2\n", 9);
    wrapper->Flush();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  const int64_t dropped = base_logging::DroppedLogLines() - dropped_before;
  bool all_by_me = false;  // "before" was written by the "Logger" thread
  const std::vector<std::string> texts = Texts(destination.lines(), Tid(), &all_by_me);
  const std::vector<std::string> want = {"before\n", "report 1\n", "report 2\n"};
  ExitWith(!threw && dropped == 1 && texts == want,
           absl::StrCat("threw: ", threw, ", dropped: ", dropped, ", lines: ",
                        absl::StrJoin(texts, "")));
}

TEST_F(ThreadLogWrapperDeathTest, ADirectLineThatRunsOutOfMemoryIsCounted) {
  EXPECT_EXIT(DirectLineOutOfMemory(), ::testing::ExitedWithCode(0), "");
}

// A child made by fork() writes its lines straight through and counts only
// its own: the line the parent's "Logger" thread lost for want of memory is
// the parent's to count, and the child's exit (its exit handler's count
// line, on the standard error it reads back here) does not count it again.
[[noreturn]] void ForkedChildCountsOnlyItsOwnLines() {
  OutOfMemoryAtSomeLines destination;
  std::unique_ptr<base_logging::Logger> wrapper(
      internal::NewThreadLogWrapperForTesting(&destination));
  wrapper->Write(false, 1, "oom in the parent\n", 18);
  wrapper->Flush();
  int err[2];
  if (pipe(err) != 0) ExitWith(false, "no pipe");
  const pid_t child = fork();
  if (child < 0) ExitWith(false, "no fork");
  if (child == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    wrapper->Write(false, 2, "child\n", 6);
    if (destination.lines().size() == 1) fputs("the child's line written\n", stderr);
    // The exit handlers run (what the stack holds is not freed: a leak
    // checker may say so, after the line looked for).
    std::exit(0);
  }
  close(err[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof(buffer))) != 0;) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(err[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ExitWith(WIFEXITED(status) && absl::StrContains(text, "the child's line written\n") &&
               !absl::StrContains(text, "log lines not written"),
           absl::StrCat("child's wait status ", status, ", its standard error:\n", text));
}

TEST_F(ThreadLogWrapperDeathTest, AForkedChildCountsOnlyItsOwnLines) {
  EXPECT_EXIT(ForkedChildCountsOnlyItsOwnLines(), ::testing::ExitedWithCode(0), "");
}

// The wrapper and destination of the exit handler below.
base_logging::Logger* g_after_exit_wrapper = nullptr;
RecordingLogger* g_after_exit_destination = nullptr;

// An exit handler that runs after the exit's account of the queue (it was
// registered before the queue's own): the line it logs goes straight to
// its destination, at once, on this thread. Through the queue it would
// wait for the "Logger" thread, which nothing waits for any more: the
// process would end without it, and without a count of it.
void LogAfterTheExitsAccount() {
  g_after_exit_wrapper->Write(false, 3, "after the exit\n", 15);
  const std::vector<RecordingLogger::Line> lines = g_after_exit_destination->lines();
  const bool direct =
      !lines.empty() && lines.back().text == "after the exit\n" && lines.back().tid == Tid();
  if (!direct) fputs("the line logged after the exit's account did not reach its destination\n", stderr);
  std::_Exit(direct ? 0 : 1);
}

// The exit with the "Logger" thread stuck in a write (it never returns)
// and a line queued behind it: the exit's line counts that line as not
// written, and a line logged after the exit's account (by a later exit
// handler) is written straight through.
[[noreturn]] void ExitWithALineQueuedBehindAStuckWrite() {
  std::atexit(&LogAfterTheExitsAccount);  // before the queue starts: runs after its handler
  // Left to the end of the process, which the stuck thread outlives.
  auto* const stuck = new RecordingLogger;
  auto* const in_write = new thread_testing::Notification;
  stuck->set_on_write([in_write] {
    in_write->Notify();
    while (true) pause();
  });
  base_logging::Logger* const to_stuck = internal::NewThreadLogWrapperForTesting(stuck);
  g_after_exit_destination = new RecordingLogger;
  g_after_exit_wrapper = internal::NewThreadLogWrapperForTesting(g_after_exit_destination);
  to_stuck->Write(false, 1, "stuck\n", 6);
  in_write->WaitForNotification();
  to_stuck->Write(false, 2, "queued\n", 7);
  std::exit(0);
}

TEST_F(ThreadLogWrapperDeathTest, AtTheExitEveryLineIsWrittenOrCountedOnce) {
  EXPECT_EXIT(ExitWithALineQueuedBehindAStuckWrite(), ::testing::ExitedWithCode(0),
              "Exiting with 1 log lines not written: ");
}

TEST(ThreadLogWrapperTest, ANullDestinationTakesNothing) {
  std::unique_ptr<base_logging::Logger> wrapper(internal::NewThreadLogWrapperForTesting(nullptr));
  wrapper->Write(false, 0, "x\n", 2);
  wrapper->Flush();
  EXPECT_EQ(wrapper->LogSize(), 0u);
}

}  // namespace
}  // namespace threadlogger
