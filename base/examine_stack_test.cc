#include "base/examine_stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_split.h"
#include "base/init_quorix_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ABSL_ATTRIBUTE_NOINLINE std::string DumpFromNamedCaller() {
  std::string text;
  DumpStackTrace(0, AppendToString, &text);
  return text;
}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentTraceFromNamedCaller() {
  return GetCurrentStackTrace();
}

ABSL_ATTRIBUTE_NOINLINE std::string FirstCapturedFrameName() {
  StackTraceRecord record;
  CaptureStackTrace(&record, 0);
  if (record.depth <= 0) return "";
  char name[512];
  const char* pc = static_cast<const char*>(record.pcs[0]);
  if (!absl::Symbolize(pc - 1, name, sizeof(name))) return "";
  return name;
}

TEST(ExamineStackTest, TracesStartAtTheCaller) {
  const std::string dump = DumpFromNamedCaller();
  const std::vector<std::string> lines = absl::StrSplit(dump, '\n', absl::SkipEmpty());
  ASSERT_GE(lines.size(), 2u) << dump;
  EXPECT_THAT(lines[0], HasSubstr("DumpFromNamedCaller")) << dump;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex("    @ +0x[0-9a-f]+  .+")) << dump;
  }

  const std::string trace = CurrentTraceFromNamedCaller();
  ASSERT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  EXPECT_THAT(trace.substr(0, trace.find('\n', 14)), HasSubstr("CurrentTraceFromNamedCaller"))
      << trace;

  EXPECT_THAT(FirstCapturedFrameName(), HasSubstr("FirstCapturedFrameName"));
}

TEST(ExamineStackTest, FlagsSetLimitAndSymbolisation) {
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  const std::string dump = DumpFromNamedCaller();
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  absl::SetFlag(&FLAGS_symbolize_stacktrace, true);
  const std::vector<std::string> lines = absl::StrSplit(dump, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 2u) << dump;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex("    @ +0x[0-9a-f]+")) << dump;
  }
}

TEST(ExamineStackTest, WriteToStderrIsOneWriteAndKeepsErrno) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(pipe_fds[1], STDERR_FILENO);
  errno = EDOM;
  WriteToStderr("one line\n", nullptr);
  const int errno_after = errno;
  WriteToStderr("", nullptr);
  // The form for log lines writes NUL bytes too.
  WriteToStderr(absl::string_view("a\0b\n", 4));
  const int errno_after_view = errno;
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(pipe_fds[1]);
  char buffer[64];
  const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
  close(pipe_fds[0]);
  EXPECT_EQ(errno_after, EDOM);
  EXPECT_EQ(errno_after_view, EDOM);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), std::string("one line\na\0b\n", 13));
}

}  // namespace
