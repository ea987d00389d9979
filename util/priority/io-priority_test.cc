#include "util/priority/io-priority.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/base/internal/strerror.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using base_logging::LogCapture;
using ::testing::ElementsAre;

int Tid() { return static_cast<int>(syscall(SYS_gettid)); }
int GetIoPriority(int tid) { return static_cast<int>(syscall(SYS_ioprio_get, 1, tid)); }
int Value(int io_class, int level, int hint) { return (io_class << 13) | (hint << 3) | level; }

// Runs `body` on a thread of its own, so that the priorities it sets do not
// stay with the test's main thread.
template <typename F>
void OnFreshThread(F body) {
  std::thread thread(body);
  thread.join();
}

struct Line {
  base_logging::LogSeverity severity;
  int line;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.severity << " io-priority.cc:" << l.line << "] " << l.message;
  }
};

std::vector<Line> LinesOf(const LogCapture& capture) {
  std::vector<Line> lines;
  for (const LogCapture::Entry& e : capture.entries()) {
    if (e.basename != "io-priority.cc") continue;
    lines.push_back({e.severity, e.line, e.message});
  }
  return lines;
}

// Arguments out of range, each compared as unsigned: refused with one ERROR
// line, and nothing reaches the kernel. A level of 8 would otherwise spill
// into the hint bits and be taken as hint 1, level 0.
TEST(SetIoPriorityTest, OutOfRangeArgumentsAreRefusedBeforeTheKernel) {
  struct Case {
    int io_class, level, hint;
    Line expected;
  };
  const Case cases[] = {
      {2, 8, 0, {base_logging::ERROR, 32, "Requested I/O priority 8 is out of range [0-7]"}},
      {2, -1, 0, {base_logging::ERROR, 32, "Requested I/O priority -1 is out of range [0-7]"}},
      {4, 0, 0,
       {base_logging::ERROR, 39,
        "Requested I/O priority class 4 cannot be used for setting io-priority"}},
      {-1, 0, 0,
       {base_logging::ERROR, 39,
        "Requested I/O priority class -1 cannot be used for setting io-priority"}},
      {2, 0, 1024,
       {base_logging::ERROR, 45, "Requested I/O priority hint 1024 is out of range [0-1023]"}},
      {2, 0, -1,
       {base_logging::ERROR, 45, "Requested I/O priority hint -1 is out of range [0-1023]"}},
  };
  for (const Case& c : cases) {
    OnFreshThread([&] {
      const int before = GetIoPriority(Tid());
      LogCapture capture;
      EXPECT_FALSE(SetIoPriority(Tid(), c.io_class, c.level, c.hint));
      EXPECT_THAT(LinesOf(capture), ElementsAre(c.expected));
      EXPECT_EQ(GetIoPriority(Tid()), before) << c.expected;
    });
  }
}

// The largest level with the best-effort and idle classes is taken, and the
// thread then has that priority.
TEST(SetIoPriorityTest, LargestLevelIsSetForBestEffortAndIdle) {
  for (int io_class : {2, 3}) {
    OnFreshThread([&] {
      const int tid = Tid();
      LogCapture capture;
      EXPECT_TRUE(SetIoPriority(tid, io_class, 7, 0));
      EXPECT_EQ(GetIoPriority(tid), Value(io_class, 7, 0));
      EXPECT_THAT(LinesOf(capture),
                  ElementsAre(Line{base_logging::INFO, 76,
                                   absl::StrCat("Process ", tid, " I/O priority set: class ",
                                                io_class, " level 7 hint 0")}));
    });
  }
}

// The largest hint is passed on; whether the kernel takes it depends on its
// version, and either answer comes with its own lines: the hint warning only
// for the best-effort class.
TEST(SetIoPriorityTest, LargestHintIsPassedOnAndEitherAnswerIsLogged) {
  for (int io_class : {2, 3}) {
    OnFreshThread([&] {
      const int tid = Tid();
      const int before = GetIoPriority(tid);
      LogCapture capture;
      errno = 0;
      const bool taken = SetIoPriority(tid, io_class, 7, 1023);
      const std::vector<Line> lines = LinesOf(capture);
      if (taken) {
        EXPECT_EQ(GetIoPriority(tid), Value(io_class, 7, 1023));
        EXPECT_THAT(lines, ElementsAre(Line{base_logging::INFO, 76,
                                            absl::StrCat("Process ", tid,
                                                         " I/O priority set: class ", io_class,
                                                         " level 7 hint 1023")}));
        return;
      }
      EXPECT_EQ(GetIoPriority(tid), before);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].severity, base_logging::WARNING);
      EXPECT_EQ(lines[0].line, 52);
      EXPECT_THAT(lines[0].message,
                  ::testing::StartsWith(absl::StrCat(
                      "Failed to set process I/O priority to class ", io_class,
                      " priority 7 hint 1023: ")));
      if (io_class == 2) {
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], (Line{base_logging::WARNING, 70,
                                  "Kernel might not have a support for I/O priority hints."}));
      } else {
        EXPECT_EQ(lines.size(), 1u);
      }
    });
  }
}

// The kernel's refusals, made certain with a thread id that cannot exist
// (above the largest pid_max): one WARNING with the system's error text, and
// the second one only for a best-effort class with a hint.
TEST(SetIoPriorityTest, KernelRefusalsAreWarnings) {
  struct Case {
    int io_class, level, hint;
    bool hint_warning;
  };
  const Case cases[] = {
      {2, 4, 0, false}, {2, 4, 1, true}, {2, 0, 1023, true},
      {3, 0, 1, false}, {1, 0, 5, false}, {0, 0, 1, false},
  };
  for (const Case& c : cases) {
    // The system's own answer to the same request (no such process, or a
    // value this kernel refuses first), for the text it must log.
    errno = 0;
    ASSERT_NE(syscall(SYS_ioprio_set, 1, INT_MAX, Value(c.io_class, c.level, c.hint)), 0);
    const std::string error_text = absl::base_internal::StrError(errno);
    LogCapture capture;
    EXPECT_FALSE(SetIoPriority(INT_MAX, c.io_class, c.level, c.hint));
    std::vector<Line> expected = {
        {base_logging::WARNING, 52,
         absl::StrCat("Failed to set process I/O priority to class ", c.io_class, " priority ",
                      c.level, " hint ", c.hint, ": ", error_text)}};
    if (c.hint_warning) {
      expected.push_back(
          {base_logging::WARNING, 70, "Kernel might not have a support for I/O priority hints."});
    }
    EXPECT_EQ(LinesOf(capture), expected);
  }
}

// Every thread that asks for a priority sets its own, so only the first 32
// successes of the process are logged. Run in a fresh process, whose count
// starts at 0.
TEST(SetIoPriorityDeathTest, OnlyTheFirst32SuccessesAreLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture capture;
        int successes = 0;
        for (int i = 0; i < 40; ++i) successes += SetIoPriority(Tid(), 2, i % 8, 0) ? 1 : 0;
        int logged = 0;
        for (const Line& line : LinesOf(capture)) logged += line.severity == base_logging::INFO;
        std::fprintf(stderr, "successes %d logged %d\n", successes, logged);
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "successes 40 logged 32\n");
}

TEST(SetIoPriorityTest, DeprecatedFlagIsRegistered) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("use_io_priority");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefaultValue(), "true");
  EXPECT_EQ(flag->Help(), "DEPRECATED: this flag has no effect.");
}

}  // namespace
