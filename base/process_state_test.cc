#include "base/process_state.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "base/context.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/signal-handler.h"
#include "diduvezez/tracing/internal/recording_tracer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

void NoteCall(FailureCallbackArgs args) { *static_cast<int*>(args.argument) += args.signal; }

// Ids count from 1 across both lists, in registration order; each list is
// taken whole once, and a registration after that starts a new one.
TEST(FailureCallbackTest, IdsCountAcrossBothListsAndTakenListsStayTaken) {
  int safe_calls = 0, unsafe_calls = 0;
  EXPECT_EQ(RegisterSafeFailureCallback(&NoteCall, &safe_calls), 1);
  EXPECT_EQ(RegisterFailureCallback(&NoteCall, &unsafe_calls, 0), 2);
  EXPECT_EQ(RegisterFailureCallback(&NoteCall, &safe_calls, kSafeFailureCallback), 3);

  const std::vector<FailureCallback>* safe = TakeFailureCallbacks(kSafeFailureCallback);
  ASSERT_NE(safe, nullptr);
  ASSERT_EQ(safe->size(), 2u);
  EXPECT_EQ((*safe)[0].id, 1);
  EXPECT_EQ((*safe)[1].id, 3);
  for (const FailureCallback& callback : *safe) {
    callback.function({SIGSEGV, nullptr, nullptr, callback.argument});
  }
  EXPECT_EQ(safe_calls, 2 * SIGSEGV);
  EXPECT_EQ(TakeFailureCallbacks(kSafeFailureCallback), nullptr);

  const std::vector<FailureCallback>* unsafe = TakeFailureCallbacks(7);  // any other kind
  ASSERT_NE(unsafe, nullptr);
  ASSERT_EQ(unsafe->size(), 1u);
  EXPECT_EQ((*unsafe)[0].id, 2);
  EXPECT_EQ((*unsafe)[0].argument, &unsafe_calls);

  EXPECT_EQ(RegisterSafeFailureCallback(&NoteCall, &safe_calls), 4);
  const std::vector<FailureCallback>* fresh = TakeFailureCallbacks(kSafeFailureCallback);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, safe);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].id, 4);
}

TEST(ProcessStateTest, StateNotices) {
  EXPECT_FALSE(LogProcessStateChange(nullptr, "detail"));
  EXPECT_TRUE(LogProcessStateChange("InitQuorixDone", nullptr));
  EXPECT_STREQ(kProcessStateNames[0], "InitQuorixDone");
  EXPECT_STREQ(kProcessStateNames[kNumProcessStates - 1], "ShutdownBegin");
}

TEST(ProcessStateTest, FailingThreadAndExitFlag) {
  EXPECT_FALSE(IsFailingThread());
  EXPECT_EQ(FailingThreadId(), kNoFailingThread);
  EXPECT_EXIT(
      {
        const int32_t tid = static_cast<int32_t>(gettid());
        if (ClaimFailingThread(tid) != kNoFailingThread) _exit(2);
        // Claimed once: a second claim sees the first thread.
        if (ClaimFailingThread(tid + 1) != tid) _exit(3);
        if (!IsFailingThread() || FailingThreadId() != tid) _exit(4);
        _exit(IsProcessExiting() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(IsProcessExiting());
  EXPECT_EXIT(
      {
        std::atexit(SetProcessExiting);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        SetProcessExiting();
        _exit(IsProcessExiting() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The FATAL path.

void EmitTestLink(void* const stack[], int depth, absl::debugging_internal::OutputWriter* writer,
                  void* argument) {
  writer(absl::StrCat("frames:", depth > 0 ? "some" : "none").c_str(), argument);
}

// In the dying child: the saved line and the crash record on standard error.
void ReportSavedState(int) {
  std::fputs("<saved>", stderr);
  WriteSavedFatalMessage();
  std::fputs("</saved>\n", stderr);
  const base_logging::CrashReason* reason = base_logging::GetCrashReason();
  if (reason != nullptr) {
    std::fprintf(stderr, "<record %.*s:%d message_len=%d depth=%d tracing=[%s] exiting=%d>\n",
                 reason->filename_len, reason->filename, reason->line, reason->message_len,
                 reason->depth > 0 ? 1 : 0, reason->tracing_context, IsProcessExiting() ? 1 : 0);
  }
  std::fflush(stderr);
  _exit(3);
}

constexpr int kFatalLine = __LINE__ + 5;
ABSL_ATTRIBUTE_NOINLINE void DieWithMessage(const std::string& text) {
  absl::debugging_internal::RegisterDebugStackTraceHook(&EmitTestLink);
  signal(SIGABRT, &ReportSavedState);
  // Two FATAL messages cannot both end a process; the hook keeps the first.
  LOG(FATAL) << text;
}

class FatalMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("fatal");
    setenv("QUORIX_STATUS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORIX_STATUS_DIR"); }
  std::string dir_;
};

TEST_F(FatalMessageTest, SavesTheLineAndWritesTheStatusWithTheStackLink) {
  EXPECT_EXIT(DieWithMessage("the end of it"), ::testing::ExitedWithCode(3),
              ContainsRegex(absl::StrCat(
                  "<saved>F[0-9]{4} [^\n]* process_state_test\\.cc:", kFatalLine,
                  "\\] the end of it\n</saved>\n<record [^ ]*base/process_state_test\\.cc:",
                  kFatalLine, " message_len=14 depth=1 tracing=\\[\\] exiting=1>")));
  EXPECT_EQ(ReadFileOrEmpty(dir_ + "/STATUS"),
            "the end of it\n <a href=\"frames:some\"><b>stack trace</b></a>");
}

// The saved line is cut to 511 bytes plus its newline; the status file gets
// the whole text.
TEST_F(FatalMessageTest, LongMessageIsCutInTheSavedLineOnly) {
  const std::string text(2000, 'x');
  EXPECT_EXIT(DieWithMessage(text), ::testing::ExitedWithCode(3),
              ContainsRegex("<saved>F[^\n]{510}\n</saved>\n<record [^ ]* message_len=2001 "));
  const std::string status = ReadFileOrEmpty(dir_ + "/STATUS");
  EXPECT_EQ(status.substr(0, 2001), text + "\n");
}

// A traced execution context is described in the crash record by its trace
// ids.
TEST_F(FatalMessageTest, CrashRecordDescribesATracedContext) {
  EXPECT_EXIT(
      {
        diduvezez::tracing::RecordingTracer tracers;
        base::Context context;
        context.set_trace_context({.rpc_id = 0xabc, .global_id = 0x1234});
        context.set_tracer(tracers.NewNode("tracer"));
        base::WithContext scope(std::move(context));
        DieWithMessage("traced");
      },
      ::testing::ExitedWithCode(3),
      "tracing=\\[rpc_id=0000000000000abc global_id=0000000000001234\\]");
}

TEST(FatalUsageErrorTest, StatusTakesTheFirst255Bytes) {
  const std::string dir = MakeTempDir("usage");
  setenv("QUORIX_STATUS_DIR", dir.c_str(), 1);
  std::string message;
  for (int i = 0; message.size() < 300; ++i) absl::StrAppend(&message, i % 10);
  WriteFatalUsageError(message);
  EXPECT_EQ(ReadFileOrEmpty(dir + "/STATUS"), "ERROR: " + message.substr(0, 248));
  WriteFatalUsageError("Unknown command line flag 'x'");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/STATUS"), "ERROR: Unknown command line flag 'x'");
  unsetenv("QUORIX_STATUS_DIR");
}

// ---------------------------------------------------------------------------
// The kernel version.

TEST(KernelVersionTest, ParsesVersionAndPatchNumbers) {
  struct Case {
    const char* text;
    bool parsed;
    int major, minor, revision, patch_major, patch_minor;
  } cases[] = {
      {"Linux version 6.1.0-18-amd64 (gcc) #1 SMP PREEMPT_DYNAMIC\n", true, 6, 1, 0, 1, 0},
      {"Linux version 5.10 #DEV", true, 5, 10, 0, 0, -1},
      {"Linux version 5.10.7 #gg12 SMP", true, 5, 10, 7, 0, -1},
      {"Linux version 4.15.3-smp #12.3 SMP", true, 4, 15, 3, 12, 3},
      {"Linux version 4.15.3", true, 4, 15, 3, -1, -1},
      {"Linux version 3.2.1 #experimental", false, -1, -1, -1, -1, -1},
      {"Linux version six", false, -1, -1, -1, -1, -1},
      {"Linux version 7 only", false, -1, -1, -1, -1, -1},
      {"1.2.3 (no space before the dot)", false, -1, -1, -1, -1, -1},
      {"Linux version -1.2.3", false, -1, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    KernelVersionInfo info;
    base_logging::LogCapture capture;
    EXPECT_EQ(ParseKernelVersion(c.text, &info), c.parsed) << c.text;
    if (!c.parsed) continue;
    EXPECT_EQ(info.major, c.major) << c.text;
    EXPECT_EQ(info.minor, c.minor) << c.text;
    EXPECT_EQ(info.revision, c.revision) << c.text;
    EXPECT_EQ(info.patch_major, c.patch_major) << c.text;
    EXPECT_EQ(info.patch_minor, c.patch_minor) << c.text;
  }
}

TEST(KernelVersionTest, ReadFailuresAndTheRealVersion) {
  const std::string dir = MakeTempDir("version");
  const std::string no_dot = dir + "/no_dot";
  std::FILE* file = std::fopen(no_dot.c_str(), "w");
  std::fputs("Linux version unknown\nsecond line\n", file);
  std::fclose(file);
  {
    base_logging::LogCapture capture;
    const KernelVersionInfo info = ReadKernelVersion(no_dot.c_str());
    EXPECT_EQ(info.text, "Linux version unknown\n");
    EXPECT_EQ(info.major, -1);
    EXPECT_EQ(info.patch_major, -1);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_THAT(capture.entries()[0].text,
                HasSubstr("Failed to parse version string read from " + no_dot +
                          ": Linux version unknown\n"));
  }
  // Without the file: the uname text, which parses.
  const KernelVersionInfo from_uname = ReadKernelVersion((dir + "/missing").c_str());
  EXPECT_THAT(from_uname.text, ::testing::StartsWith("Linux version "));
  EXPECT_GE(from_uname.major, 2);

  const KernelVersionInfo* real = GetKernelVersionInfo();
  EXPECT_EQ(real, GetKernelVersionInfo());
  EXPECT_EQ(real->text, ReadFileOrEmpty("/proc/version").substr(0, real->text.size()));
  EXPECT_EQ(real->text.back(), '\n');
  EXPECT_GE(real->major, 2);
  EXPECT_GE(real->minor, 0);
  EXPECT_GE(real->revision, 0);
  EXPECT_STREQ(GetKernelVersionString(), real->text.c_str());
}

}  // namespace
