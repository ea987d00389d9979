/*
 * Tests the process-state library: how failure callbacks are registered and taken, state notices,
 * the failing-thread claim and exit flag, the FATAL path's saved line, crash record and status
 * file, kernel version parsing, the failure banner and stack dump, and how the debugger command is
 * expanded, checked against its pattern and invoked. Death tests run the dying path in a child,
 * and the parent matches the child's standard error and exit code. Status files are read back from
 * a temporary directory named by QUORIX_STATUS_DIR, which is set before each such test and unset
 * after it. Some tests change process-wide state: signal actions, the stack hook, the environment,
 * flags and the main thread's stack record.
 */
#include "base/process_state.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "base/context.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/signal-handler.h"
#include "base/thread_stack.h"
#include "thread/thread_stack_record.h"
#include "diduvezez/tracing/internal/recording_tracer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"


// Declared here so the test can read the flag back with absl::GetFlag after SetFlagValue refuses a
// new value.
ABSL_DECLARE_FLAG(std::string, debugger_command);
namespace {

using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Adds the signal number to the int that the argument points at, so the counter shows how many
// calls ran and with which signal; for example, two SIGSEGV calls leave 2 * SIGSEGV.
void NoteCall(FailureCallbackArgs args) { *static_cast<int*>(args.argument) += args.signal; }

// Ids count from 1 across both lists, in registration order; each list is
// taken whole once, and a registration after that starts a new one.
TEST(FailureCallbackTest, IdsCountAcrossBothListsAndTakenListsStayTaken) {
  // Separate counters show which list each callback landed in; the third registration points at
  // safe_calls because its kind puts it on the safe list.
  int safe_calls = 0, unsafe_calls = 0;
  EXPECT_EQ(RegisterSafeFailureCallback(&NoteCall, &safe_calls), 1);
  EXPECT_EQ(RegisterFailureCallback(&NoteCall, &unsafe_calls, 0), 2);
  // Kind kSafeFailureCallback fills the same list as RegisterSafeFailureCallback, while kind 0 on
  // the line above goes to the other list.
  EXPECT_EQ(RegisterFailureCallback(&NoteCall, &safe_calls, kSafeFailureCallback), 3);

  // The whole list comes back by pointer, and this test goes on reading it through that pointer.
  const std::vector<FailureCallback>* safe = TakeFailureCallbacks(kSafeFailureCallback);
  ASSERT_NE(safe, nullptr);
  ASSERT_EQ(safe->size(), 2u);
  EXPECT_EQ((*safe)[0].id, 1);
  EXPECT_EQ((*safe)[1].id, 3);
  for (const FailureCallback& callback : *safe) {
    callback.function({SIGSEGV, nullptr, nullptr, callback.argument});
  }
  EXPECT_EQ(safe_calls, 2 * SIGSEGV);
  // A second take of the same kind, with nothing registered since, yields null.
  EXPECT_EQ(TakeFailureCallbacks(kSafeFailureCallback), nullptr);

  // Any kind other than kSafeFailureCallback names the other list, so 7 reaches the callback
  // registered with kind 0.
  const std::vector<FailureCallback>* unsafe = TakeFailureCallbacks(7);  // any other kind
  ASSERT_NE(unsafe, nullptr);
  ASSERT_EQ(unsafe->size(), 1u);
  EXPECT_EQ((*unsafe)[0].id, 2);
  EXPECT_EQ((*unsafe)[0].argument, &unsafe_calls);

  // Taking a list does not reset the id counter, so the next id is 4.
  EXPECT_EQ(RegisterSafeFailureCallback(&NoteCall, &safe_calls), 4);
  const std::vector<FailureCallback>* fresh = TakeFailureCallbacks(kSafeFailureCallback);
  ASSERT_NE(fresh, nullptr);
  // The new registration started a new list; the taken one is still held through the old pointer.
  EXPECT_NE(fresh, safe);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].id, 4);
}

TEST(ProcessStateTest, StateNotices) {
  // A null state name is refused, while a null detail is accepted.
  EXPECT_FALSE(LogProcessStateChange(nullptr, "detail"));
  EXPECT_TRUE(LogProcessStateChange("InitQuorixDone", nullptr));
  // The first and last names pin the table's order and the count kNumProcessStates.
  EXPECT_STREQ(kProcessStateNames[0], "InitQuorixDone");
  EXPECT_STREQ(kProcessStateNames[kNumProcessStates - 1], "ShutdownBegin");
}

TEST(ProcessStateTest, FailingThreadAndExitFlag) {
  // In the parent no thread has claimed the failure, so the claim itself runs in a death-test
  // child, where the process-wide claim cannot reach other tests.
  EXPECT_FALSE(IsFailingThread());
  EXPECT_EQ(FailingThreadId(), kNoFailingThread);
  // Each check that fails exits with its own code, so exit code 0 means every check passed.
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
  // Registered with atexit, SetProcessExiting runs during a normal exit, and the child must still
  // end with status 0.
  EXPECT_EXIT(
      {
        std::atexit(SetProcessExiting);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A direct call sets the flag at once.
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
  // Writes only whether frames were given, so the link text is the same on every run; it appears
  // as "frames:some" in the expected STATUS.
  writer(absl::StrCat("frames:", depth > 0 ? "some" : "none").c_str(), argument);
}

// In the dying child: the saved line and the crash record on standard error.
void ReportSavedState(int) {
  // The markers let the parent's regex see exactly what the saved line holds, including its
  // newline.
  std::fputs("<saved>", stderr);
  WriteSavedFatalMessage();
  std::fputs("</saved>\n", stderr);
  const base_logging::CrashReason* reason = base_logging::GetCrashReason();
  if (reason != nullptr) {
    // The record keeps lengths beside its strings, so they are printed with %.*s; depth is printed
    // as 1 or 0 because the frame count varies, and exiting shows whether the FATAL path set the
    // exit flag.
    std::fprintf(stderr, "<record %.*s:%d message_len=%d depth=%d tracing=[%s] exiting=%d>\n",
                 reason->filename_len, reason->filename, reason->line, reason->message_len,
                 reason->depth > 0 ? 1 : 0, reason->tracing_context, IsProcessExiting() ? 1 : 0);
  }
  std::fflush(stderr);
  // Exit code 3 tells the parent that this handler ran rather than the default SIGABRT action.
  _exit(3);
}

// The LOG(FATAL) line is five lines below; moving lines in DieWithMessage breaks both regexes that
// expect this number.
constexpr int kFatalLine = __LINE__ + 5;
ABSL_ATTRIBUTE_NOINLINE void DieWithMessage(const std::string& text) {
  // The hook supplies the text inside the status file's stack-trace link.
  absl::debugging_internal::RegisterDebugStackTraceHook(&EmitTestLink);
  // Replaces the default action for SIGABRT, so the child reports what was saved before it dies.
  signal(SIGABRT, &ReportSavedState);
  // Two FATAL messages cannot both end a process; the hook keeps the first.
  LOG(FATAL) << text;
}

class FatalMessageTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so a STATUS file left by one test cannot satisfy
  // another.
  void SetUp() override {
    dir_ = MakeTempDir("fatal");
    setenv("QUORIX_STATUS_DIR", dir_.c_str(), 1);
  }
  // Unset so that later tests in this process do not write into this directory.
  void TearDown() override { unsetenv("QUORIX_STATUS_DIR"); }
  std::string dir_;
};

TEST_F(FatalMessageTest, SavesTheLineAndWritesTheStatusWithTheStackLink) {
  // The saved line starts with F and four digits, then names this file and kFatalLine; message_len
  // 14 is the 13 bytes of "the end of it" plus its newline, and the tracing brackets are empty
  // because no context is traced.
  EXPECT_EXIT(DieWithMessage("the end of it"), ::testing::ExitedWithCode(3),
              ContainsRegex(absl::StrCat(
                  "<saved>F[0-9]{4} [^\n]* process_state_test\\.cc:", kFatalLine,
                  "\\] the end of it\n</saved>\n<record [^ ]*base/process_state_test\\.cc:",
                  kFatalLine, " message_len=14 depth=1 tracing=\\[\\] exiting=1>")));
  // The status file holds the message, a newline, then the stack link built from EmitTestLink's
  // text.
  EXPECT_EQ(ReadFileOrEmpty(dir_ + "/STATUS"),
            "the end of it\n <a href=\"frames:some\"><b>stack trace</b></a>");
}

// The saved line is cut to 511 bytes plus its newline; the status file gets
// the whole text.
TEST_F(FatalMessageTest, LongMessageIsCutInTheSavedLineOnly) {
  // 2000 bytes is well past the cut; message_len 2001 counts the added newline.
  const std::string text(2000, 'x');
  // F plus 510 more bytes make the 511 bytes kept before the newline.
  EXPECT_EXIT(DieWithMessage(text), ::testing::ExitedWithCode(3),
              ContainsRegex("<saved>F[^\n]{510}\n</saved>\n<record [^ ]* message_len=2001 "));
  const std::string status = ReadFileOrEmpty(dir_ + "/STATUS");
  // Only the first 2001 bytes are compared, because the stack link follows them.
  EXPECT_EQ(status.substr(0, 2001), text + "\n");
}

// A traced execution context is described in the crash record by its trace
// ids.
TEST_F(FatalMessageTest, CrashRecordDescribesATracedContext) {
  // Runs in a child, so the traced context exists only there; the record prints both ids as
  // 16-digit, zero-padded hex.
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
  // Builds a 300-byte run of "0123456789" repeated, so the point where the status file cuts it can
  // be seen.
  for (int i = 0; message.size() < 300; ++i) absl::StrAppend(&message, i % 10);
  WriteFatalUsageError(message);
  // The 7 bytes of "ERROR: " plus 248 of the message make the 255 bytes named in the test.
  EXPECT_EQ(ReadFileOrEmpty(dir + "/STATUS"), "ERROR: " + message.substr(0, 248));
  // A shorter second message replaces the file as a whole, leaving no tail of the longer one.
  WriteFatalUsageError("Unknown command line flag 'x'");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/STATUS"), "ERROR: Unknown command line flag 'x'");
  unsetenv("QUORIX_STATUS_DIR");
}

// ---------------------------------------------------------------------------
// The kernel version.

TEST(KernelVersionTest, ParsesVersionAndPatchNumbers) {
  // Worked cases: "4.15.3-smp #12.3" gives patch 12.3, "#DEV" gives patch_major 0 and patch_minor
  // -1, and nothing after "4.15.3" gives -1 for both; the five numbers are checked only where
  // parsed is true.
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
    // Collects any log entries a failed parse writes, keeping them out of the test output.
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
  // The file's first line has no version number; only that line is kept as the text.
  std::FILE* file = std::fopen(no_dot.c_str(), "w");
  std::fputs("Linux version unknown\nsecond line\n", file);
  std::fclose(file);
  {
    base_logging::LogCapture capture;
    const KernelVersionInfo info = ReadKernelVersion(no_dot.c_str());
    EXPECT_EQ(info.text, "Linux version unknown\n");
    EXPECT_EQ(info.major, -1);
    EXPECT_EQ(info.patch_major, -1);
    // Exactly one log entry: the parse failure, which names the file and the line it read.
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_THAT(capture.entries()[0].text,
                HasSubstr("Failed to parse version string read from " + no_dot +
                          ": Linux version unknown\n"));
  }
  // Without the file: the uname text, which parses.
  const KernelVersionInfo from_uname = ReadKernelVersion((dir + "/missing").c_str());
  EXPECT_THAT(from_uname.text, ::testing::StartsWith("Linux version "));
  EXPECT_GE(from_uname.major, 2);

  // The real info is computed once, and every call returns the same pointer.
  const KernelVersionInfo* real = GetKernelVersionInfo();
  EXPECT_EQ(real, GetKernelVersionInfo());
  // The kept text is a prefix of /proc/version, its first line, and it ends in the newline checked
  // next.
  EXPECT_EQ(real->text, ReadFileOrEmpty("/proc/version").substr(0, real->text.size()));
  EXPECT_EQ(real->text.back(), '\n');
  EXPECT_GE(real->major, 2);
  EXPECT_GE(real->minor, 0);
  EXPECT_GE(real->revision, 0);
  EXPECT_STREQ(GetKernelVersionString(), real->text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// The crash banner and the stack contents.

namespace banner_test {

// The main thread's record, as the thread library gives it one: the bounds
// are then known.
void GiveMainThreadARecord() {
  // Static, so the record outlives this call; the thread-local pointer then keeps pointing at it
  // in every later test on this thread.
  static ThreadStackRecord main_thread_record;
  thread::current_thread_stack_record = &main_thread_record;
  // Fills the bounds after the record is in place; GetCurrentThreadStackBounds in the tests below
  // relies on them.
  InitMainThreadStackBounds();
}

std::string Banner(int signal, const siginfo_t* info, bool with_trace_text, int cpu) {
  char buffer[kFailureBannerSize];
  const int length = FormatFailureBanner(buffer, signal, info, with_trace_text, cpu);
  // Built from the returned length rather than from a terminator.
  return std::string(buffer, static_cast<size_t>(length));
}

siginfo_t Info(int code, uintptr_t address, pid_t sender) {
  siginfo_t info = {};
  info.si_code = code;
  // si_addr and si_pid share storage in siginfo_t's union, so the address is written only when
  // there is one or no sender, and a sender then takes its place.
  if (address != 0 || sender == 0) info.si_addr = reinterpret_cast<void*>(address);
  if (sender != 0) info.si_pid = sender;
  return info;
}

TEST(FailureBannerTest, Table) {
  const std::string ids = absl::StrCat("received by PID ", getpid(), " (TID ", gettid(), ")");
  const siginfo_t at_0x10 = Info(SEGV_MAPERR, 0x10, 0);
  const siginfo_t general_protection = Info(SI_KERNEL, 0, 0);
  const siginfo_t from_init = Info(SI_USER, 0, 1);
  const siginfo_t fpe = Info(FPE_INTDIV, 0x1234, 0);
  struct Case {
    int signal;
    const siginfo_t* info;
    bool with_trace_text;
    int cpu;
    std::string expected;
  } cases[] = {
      {SIGSEGV, &at_0x10, true, 3,
       absl::StrCat("*** SIGSEGV (@0x10) ", ids, " on cpu 3; stack trace: ***\n")},
      {SIGSEGV, &at_0x10, false, -1, absl::StrCat("*** SIGSEGV (@0x10) ", ids, "; ***\n")},
      {SIGTERM, &from_init, true, 0,
       absl::StrCat("*** SIGTERM ", ids, " on cpu 0 from PID 1; stack trace: ***\n")},
      {SIGFPE, &fpe, true, -1, absl::StrCat("*** SIGFPE (@0x1234) ", ids, "; stack trace: ***\n")},
      {SIGABRT, nullptr, true, -1, absl::StrCat("*** SIGABRT ", ids, "; stack trace: ***\n")},
      {SIGIO, &from_init, true, -1, absl::StrCat("*** I/O possible ", ids, "; stack trace: ***\n")},
      {SIGUSR1, &from_init, true, -1,
       absl::StrCat("*** User defined signal 1 ", ids, " from PID 1; stack trace: ***\n")},
      {40, &from_init, true, -1,
       absl::StrCat("*** Signal 40 ", ids, " from PID 1; stack trace: ***\n")},
  };
  // The table shows that cpu -1 drops the "on cpu" part, that with_trace_text false leaves only ";
  // ***", and that the SIGIO case prints no sender although its info has one.
  for (const Case& c : cases) {
    EXPECT_EQ(Banner(c.signal, c.info, c.with_trace_text, c.cpu), c.expected);
  }
  // A general protection fault has no address; the hint takes its place.
  const std::string gp = Banner(SIGSEGV, &general_protection, true, -1);
  // SI_KERNEL with SIGSEGV is reported as a general protection fault.
  EXPECT_THAT(gp, testing::StartsWith("*** SIGSEGV (no fault address: general protection fault"));
  EXPECT_THAT(gp, testing::Not(HasSubstr("@")));
}

TEST(FailureBannerTest, FaultJustBelowTheStackIsAnOverflow) {
  // The overflow check needs known bounds, so the main thread gets its record first.
  GiveMainThreadARecord();
  uint64_t low = 0, high = 0;
  ASSERT_TRUE(GetCurrentThreadStackBounds(&low, &high));
  // How far below the stack's low end a fault still counts as overflow: one page plus 32 KiB,
  // which is 36864 bytes with 4 KiB pages.
  const uint64_t reach = static_cast<uint64_t>(getpagesize()) + 32 * 1024;
  struct Case {
    uint64_t address;
    bool overflow;
  } cases[] = {{low - 8, true}, {low - reach + 1, true}, {low - reach, false}, {low + 64, false}};
  // low - reach + 1 is the farthest address still counted and low - reach the nearest one not
  // counted; an address inside the stack is never an overflow.
  for (const Case& c : cases) {
    const siginfo_t info = Info(SEGV_MAPERR, c.address, 0);
    const std::string banner = Banner(SIGSEGV, &info, true, -1);
    EXPECT_EQ(absl::StartsWith(banner, "*** SIGSEGV STACK OVERFLOW received"), c.overflow)
        << banner;
    // An overflow banner gives its own wording in place of the address.
    EXPECT_EQ(absl::StrContains(banner, "(@0x"), !c.overflow) << banner;
  }
}

// A fake stack: `pages` readable pages followed by an unmapped one.
class FakeStack {
 public:
  explicit FakeStack(size_t pages) : page_(static_cast<size_t>(getpagesize())) {
    // Maps one page more than asked for and unmaps the last one below, so any read past size_
    // faults.
    base_ = static_cast<char*>(mmap(nullptr, (pages + 1) * page_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    munmap(base_ + pages * page_, page_);
    size_ = pages * page_;
    // Each 8-byte word holds its own index, so a dumped value shows which word it came from.
    for (size_t i = 0; i < size_ / 8; ++i) reinterpret_cast<uint64_t*>(base_)[i] = i;
  }
  // Unmaps only the readable pages, because the trailing page is already unmapped.
  ~FakeStack() { munmap(base_, size_); }
  char* end() const { return base_ + size_; }
  ucontext_t Context(const char* sp) const {
    ucontext_t context = {};
    // REG_RSP ties this helper to x86-64 Linux.
    context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(sp);
    return context;
  }

 private:
  size_t page_;
  char* base_;
  size_t size_;
};

std::vector<std::string> ContentsOf(const ucontext_t& context, int signal, const siginfo_t* info,
                                    bool print_contents) {
  std::ostringstream out;
  DumpStackContents(print_contents, &context, signal, info, &out);
  // Only non-empty lines are kept, so the counts below are line counts.
  return absl::StrSplit(out.str(), '\n', absl::SkipEmpty());
}

// In a thread without a stack record: the bounds are unknown.
template <typename F>
void InThreadWithoutRecord(F f) {
  // A fresh std::thread runs without the record that GiveMainThreadARecord gave the main thread.
  std::thread thread(f);
  thread.join();
}

TEST(StackContentsTest, UnknownBoundsFourteenLinesUntilUnreadable) {
  FakeStack stack(2);
  InThreadWithoutRecord([&] {
    const ucontext_t context = stack.Context(stack.end() - 1024);
    const std::vector<std::string> lines = ContentsOf(context, SIGSEGV, nullptr, true);
    // The header, the boundaries line and 14 rows of four words each, read upward from sp - 128
    // over 14 * 32 = 448 bytes.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "--- Stack contents: ---");
    EXPECT_THAT(lines[1], HasSubstr("--- Stack boundaries: [(nil), 0x7) ---"));
    // The first row starts 128 bytes below sp, and each word holds its index: (2 pages - 1024 -
    // 128) / 8 onward.
    EXPECT_EQ(lines[2], absl::StrFormat("  0x%016x: 0x%016x 0x%016x 0x%016x 0x%016x",
                                        reinterpret_cast<uintptr_t>(stack.end() - 1024 - 128),
                                        (2 * getpagesize() - 1024 - 128) / 8,
                                        (2 * getpagesize() - 1024 - 128) / 8 + 1,
                                        (2 * getpagesize() - 1024 - 128) / 8 + 2,
                                        (2 * getpagesize() - 1024 - 128) / 8 + 3));
    for (size_t i = 2; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ContainsRegex("^  0x[0-9a-f]{16}:( 0x[0-9a-f]{16}){4}$"));
    }
    // 64 bytes below the unreadable page: 16 + 8 words can be read, then
    // the dump stops instead of faulting.
    const ucontext_t near_end = stack.Context(stack.end() - 64);
    const std::vector<std::string> cut = ContentsOf(near_end, SIGSEGV, nullptr, true);
    // From sp - 128 = end - 192 only 192 / 8 = 24 words remain, which fill 6 rows before the
    // unmapped page.
    ASSERT_EQ(cut.size(), 2u + 6u);
    // A mis-aligned stack pointer: the warning shows sp - 128 as it is.
    const char* odd = stack.end() - 1021;
    const std::vector<std::string> warned =
        ContentsOf(stack.Context(odd), SIGSEGV, nullptr, true);
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0], absl::StrFormat("WARNING: mis-aligned stack: %p", odd - 128));
    EXPECT_THAT(warned[3], testing::StartsWith(absl::StrFormat(
                               "  0x%016x:", reinterpret_cast<uintptr_t>(odd - 128) & ~7ul)));
    // Unknown bounds: never the overflow box.
    const siginfo_t info = Info(SEGV_MAPERR, 8, 0);
    // With print_contents false and no known bounds, the dump writes nothing at all.
    EXPECT_TRUE(ContentsOf(stack.Context(stack.end() - 1024), SIGSEGV, &info, false).empty());
  });
}

TEST(StackContentsTest, KnownBoundsOverflowBoxAndWords) {
  GiveMainThreadARecord();
  uint64_t low = 0, high = 0;
  ASSERT_TRUE(GetCurrentThreadStackBounds(&low, &high));
  // A fault address just below the stack, within 128 bytes of the stack
  // pointer, is the operation address.
  ucontext_t context = {};
  // sp is 64 bytes above low and the fault is 16 bytes below it, so the fault lies 80 bytes below
  // sp, within 128.
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(low + 64);
  const siginfo_t info = Info(SEGV_MAPERR, low - 16, 0);
  const std::vector<std::string> box = ContentsOf(context, SIGSEGV, &info, false);
  // Three lines, with the box's message in the middle.
  ASSERT_EQ(box.size(), 3u);
  EXPECT_EQ(box[1], absl::StrFormat("STACK OVERFLOW DETECTED in operation on %p (stack ends at %p)",
                                    reinterpret_cast<void*>(low - 16),
                                    reinterpret_cast<void*>(low)));
  // Further away from the stack pointer, the fault address is not the
  // operation's: no box.
  const siginfo_t far = Info(SEGV_MAPERR, low - 256, 0);
  // low - 256 is 320 bytes below sp, past the 128-byte window.
  EXPECT_TRUE(ContentsOf(context, SIGSEGV, &far, false).empty());

  // The words around this frame: 14 lines of 4 from 128 bytes below.
  const auto sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0)) & ~uint64_t{7};
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
  const std::vector<std::string> lines = ContentsOf(context, SIGSEGV, nullptr, true);
  ASSERT_EQ(lines.size(), 2u + 14u);
  // The upper bound is shown as high + 8, and the size is that range in KiB.
  EXPECT_EQ(lines[1], absl::StrFormat("  --- Stack boundaries: [%p, %p) --- (%dKiB)",
                                      reinterpret_cast<void*>(low),
                                      reinterpret_cast<void*>(high + 8), (high + 8 - low) / 1024));
  EXPECT_THAT(lines[2], testing::StartsWith(absl::StrFormat("  0x%016x:", sp - 128)));
}

}  // namespace banner_test

// ---------------------------------------------------------------------------
// The debugger command.

TEST(ExpandDebuggerCommandTest, Table) {
  // With a two-byte token, 1015 bytes of tail fit in the buffer as written but run past it once
  // the token expands: "%f" becomes 14 bytes, giving 1029.
  const std::string long_tail(1015, 'x');
  struct Case {
    std::string command;
    bool ok;
    std::string expanded;  // when ok
  } cases[] = {
      {"gdb -p %p %f", true, "gdb -p 1234 /proc/1234/exe"},
      {"x %%p", true, "x %p"},
      {"%%%%", true, "%%"},
      {"%w %p", true, "FailureSignalHandler 1234"},
      {"echo %p%p%f", true, "echo 12341234/proc/1234/exe"},
      {"no tokens", true, "no tokens"},
      {"", true, ""},
      {"x %", false, ""},
      {"x %q", false, ""},
      // The text after a replacement moves right: a long command with a
      // token near its start must not run past the buffer.
      {"%f" + long_tail, false, ""},
      {"%p%w" + long_tail, false, ""},
      {"%w" + std::string(1021 - 20, 'y'), true,
       "FailureSignalHandler" + std::string(1021 - 20, 'y')},  // exactly 1,021 bytes
      {"%p" + std::string(1019, 'z'), true, "1234" + std::string(1019, 'z')},  // 1,023
      {"%p" + std::string(1020, 'z'), false, ""},                              // 1,024
  };
  // Limits: "%p" followed by 1019 bytes expands to 4 + 1019 = 1023 bytes, which fits with the
  // terminator; with 1020 bytes the result is 1024 and is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40));
    // Every input fits before expansion, so a refusal can only come from the expansion itself.
    ASSERT_LT(c.command.size(), static_cast<size_t>(kDebuggerCommandSize));
    // A buffer of exactly the documented size, so that AddressSanitizer
    // sees any write past it.
    auto buffer = std::make_unique<char[]>(kDebuggerCommandSize);
    // Copies the terminator too.
    memcpy(buffer.get(), c.command.c_str(), c.command.size() + 1);
    // %p becomes the pid text, %f becomes /proc/<pid>/exe, %w becomes the invoker name and %%
    // becomes one percent sign.
    EXPECT_EQ(ExpandDebuggerCommand(buffer.get(), "1234", "FailureSignalHandler"), c.ok);
    // After a refusal the buffer's contents are not checked.
    if (c.ok) {
      EXPECT_EQ(std::string(buffer.get()), c.expanded);
    }
  }
}

TEST(ExpandDebuggerCommandTest, TokenErrorsAreReportedOnStandardError) {
  const struct {
    const char* command;
    const char* message;
  } cases[] = {
      {"x %", "Unexpected trailing '%'\n"},
      {"gdb %q", "Unknown token '%q'\n"},
  };
  for (const auto& c : cases) {
    char buffer[kDebuggerCommandSize];
    strcpy(buffer, c.command);
    // The message is captured and compared whole, newline included.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ExpandDebuggerCommand(buffer, "1", "InitQuorix"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(DebuggerCommandPatternTest, Table) {
  const struct {
    const char* command;
    bool allowed;
  } cases[] = {
      {"/usr/lib/quorix/remote_debug_agent --port=1234 --pid=%p", true},
      {"/usr/lib/quorix/remote_debug_agent --noattach_only --log_to_stderr", true},
      {"/usr/lib/quorix/remote_debug_agent --executable=\"/proc/%p/exe\" "
       "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0",
       true},
      {"/usr/lib/quorix/remote_debug_agent --log_dir=", true},
      {"/usr/lib/quorix/remote_debug_agent --log_dir=\"\"", true},
      {"gdb -p %p", false},
      {"/usr/lib/quorix/remote_debug_agent  --port=1", false},  // two spaces
      {"/usr/lib/quorix/remote_debug_agent --port=1;rm", false},
      {"/usr/lib/quorix/remote_debug_agent --port=$(id)", false},
      {"/usr/lib/quorix/remote_debug_agent --unknown=1", false},
      {"/usr/lib/quorix/remote_debug_agent --port=\"a b\"", false},
      {"", false},
  };
  // The table shows that only the remote_debug_agent path followed by single-space-separated known
  // options passes; quoted values may be empty but may not hold a space, and ";", "$(" and the
  // empty command are refused.
  for (const auto& c : cases) {
    EXPECT_EQ(base::internal::DebuggerCommandFollowsAllowedPattern(c.command), c.allowed)
        << c.command;
  }
}

// Children of this process that ended while the counting handler was set.
std::atomic<int> g_ended_children{0};
// Runs as a signal handler, so it does nothing but add to an atomic counter.
void CountEndedChild(int) { g_ended_children.fetch_add(1); }

// "At once": every call returns, well within the 60 seconds that a debugger
// command which fails leaves to attach by hand, and none starts a process (the
// end of a child raises SIGCHLD, counted here; the plain fork at the end shows
// that the count sees one).
TEST(InvokeDebuggerTest, NothingConfiguredReturnsAtOnce) {
  struct sigaction counting = {};
  counting.sa_handler = CountEndedChild;
  sigemptyset(&counting.sa_mask);
  struct sigaction previous;
  // The previous action is kept and put back at the end, so other tests see the handler they had
  // before.
  ASSERT_EQ(sigaction(SIGCHLD, &counting, &previous), 0);
  g_ended_children.store(0);
  const absl::Time start = absl::Now();
  unsetenv("QUORIX_DEBUG_ON_FAILURE");
  // With nothing configured, neither invoker name starts a process.
  InvokeDebugger("InitQuorix");
  InvokeDebugger("FailureSignalHandler");
  // The environment's debugger is for fatal signals only.
  setenv("QUORIX_DEBUG_ON_FAILURE", "/bin/false", 1);
  InvokeDebugger("InitQuorix");
  unsetenv("QUORIX_DEBUG_ON_FAILURE");
  const absl::Duration elapsed = absl::Now() - start;
  EXPECT_LT(elapsed, absl::Seconds(30));
  EXPECT_EQ(g_ended_children.load(), 0);
  errno = 0;
  // ECHILD from a non-blocking wait for any child shows that no child was left unreaped either.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Another thread of the process may take the signal a little later.
  for (int i = 0; i < 2000 && g_ended_children.load() == 0; ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  // Exactly one SIGCHLD was counted: the forked child's.
  EXPECT_EQ(g_ended_children.load(), 1);
  ASSERT_EQ(sigaction(SIGCHLD, &previous, nullptr), 0);
}

TEST(InvokeDebuggerDeathTest, NullInvokerIsFatal) {
  // The death message names the failed check on the invoker name.
  EXPECT_DEATH(InvokeDebugger(nullptr), "invoker_name != nullptr");
}

// A command longer than the failure handler's buffer is refused by the flag's
// value check, at start-up (exit status 1, see the start-up tests) and when
// set later: the flag keeps its value and the process goes on.
TEST(InvokeDebuggerTest, OverlongCommandIsRefusedAndTheOldOneKept) {
  // SetFlagValue returns an empty string when it refuses a value, so a non-empty result means
  // "true" was set.
  ASSERT_NE(SetFlagValue("debugger_command", "true"), "");
  testing::internal::CaptureStderr();
  // kDebuggerCommandSize bytes, one more than the 1023 that are taken.
  EXPECT_EQ(SetFlagValue("debugger_command", std::string(kDebuggerCommandSize, 'x')), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("ERROR: "));
  EXPECT_THAT(err, testing::HasSubstr("1024 bytes long; at most 1023 are taken"));
  EXPECT_EQ(absl::GetFlag(FLAGS_debugger_command), "true");
  // Reset to empty, so later tests start with no debugger command.
  ASSERT_NE(SetFlagValue("debugger_command", ""), "");
}
