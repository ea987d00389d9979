// The crash report seen from outside: the test runs `crasher` (base/crasher.cc)
// in each of its modes and reads what a user of the process sees: standard
// error, the log files, the task status file, the exit status, /proc, and
// what strace, gdb, readelf, nm and addr2line show.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::CommandOutput;
using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCrasher[] = QUORIX_CRASHER_PATH;
constexpr char kLinkService[] = "https://stacktraces.quorix.internal/r/?trace=";

std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// One run of the crasher with its own status and log directories. The
// directory, and the cores the run wrote there, go with the run unless the
// test has failed (then they are kept to look at).
class CrasherRun {
 public:
  CrasherRun() : dir_(MakeTempDir("crash")) {
    mkdir((dir_ + "/st").c_str(), 0755);
    mkdir((dir_ + "/logs").c_str(), 0755);
  }
  ~CrasherRun() {
    if (dir_.empty() || testing::Test::HasFailure()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  CrasherRun(const CrasherRun&) = delete;
  CrasherRun& operator=(const CrasherRun&) = delete;

  const std::string& dir() const { return dir_; }

  std::vector<std::string> Env(std::vector<std::string> extra) const {
    extra.push_back("QUORIX_STATUS_DIR=" + dir_ + "/st");
    extra.push_back("QUORIX_LOG_DIR=" + dir_ + "/logs");
    return extra;
  }

  // Runs the crasher to its end.
  base_testing::ChildResult Run(std::vector<std::string> args,
                                std::vector<std::string> env = {}) const {
    args.insert(args.begin(), kCrasher);
    return base_testing::RunChild(args, Env(std::move(env)));
  }

  std::string Status() const { return ReadFileOrEmpty(dir_ + "/st/STATUS"); }

  // The log file of `severity` ("ERROR"), "" when there is none.
  std::string Log(const std::string& severity) const {
    std::string text;
    if (DIR* d = opendir((dir_ + "/logs").c_str())) {
      while (const dirent* entry = readdir(d)) {
        if (absl::StrContains(entry->d_name, ".log." + severity + ".")) {
          text += ReadFileOrEmpty(dir_ + "/logs/" + entry->d_name);
        }
      }
      closedir(d);
    }
    return text;
  }

 private:
  std::string dir_;
};

// Where a live crasher's standard input comes from: the test's own, a
// file, or a pseudo-terminal (the crasher runs under `script`, whose output
// file then holds what the crasher writes to the terminal).
struct CrasherInput {
  std::string file;
  bool terminal = false;
};

// A crasher that keeps running while the test looks at it.
class LiveCrasher {
 public:
  LiveCrasher(const CrasherRun& run, std::vector<std::string> args,
              std::vector<std::string> env = {}, const CrasherInput& input = {})
      : out_(run.dir() + "/stdout"), err_(run.dir() + "/stderr") {
    args.insert(args.begin(), kCrasher);
    if (input.terminal) {
      std::string command;
      for (const std::string& arg : args) {
        std::string quoted = "'";
        for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        absl::StrAppend(&command, command.empty() ? "" : " ", quoted, "'");
      }
      args = {"/usr/bin/script", "-qefc", command, "/dev/null"};
    }
    // The harness's limits: a soft core-file limit of 0 whatever the
    // caller's shell has (base/child_process_test_util.h).
    pid_ = base_testing::SpawnChild(args, run.Env(std::move(env)),
                                    {.stdin_path = input.file, .stdout_path = out_,
                                     .stderr_path = err_});
  }

  ~LiveCrasher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFileOrEmpty(out_); }
  std::string Stderr() const { return ReadFileOrEmpty(err_); }

  // Waits until the file's text contains `needle`; false after a minute.
  bool AwaitOutput(bool standard_error, const std::string& needle) const {
    for (int i = 0; i < 6000; ++i) {
      if (absl::StrContains(standard_error ? Stderr() : Stdout(), needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reaps the process within `seconds`; its wait status, or -1 (the
  // process is then killed) when it has not ended by then.
  int WaitAtMost(int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = -1;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    Wait();
    return -1;
  }

  // Reaps the process; its wait status.
  int Wait() {
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

bool KilledBy(int wait_status, int signal) {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal;
}

// The symbol names of the "    @ <address> <size> <name>" frames of a trace.
std::vector<std::string> FrameNames(const std::string& text) {
  std::vector<std::string> names;
  static const std::regex kFrame(R"(^    @ +0x[0-9a-f]+ +[0-9]+ +(.+)$)");
  for (const std::string& line : Lines(text)) {
    std::smatch match;
    if (std::regex_match(line, match, kFrame)) names.push_back(match[1]);
  }
  return names;
}

// The lines of the log text from the first one containing `header` on,
// cut at the next log line prefix.
std::vector<std::string> LogBlock(const std::string& log, const std::string& header) {
  std::vector<std::string> block;
  bool in = false;
  static const std::regex kPrefix(R"(^[IWEF][0-9]{4} )");
  for (const std::string& line : Lines(log)) {
    if (!in) {
      if (absl::StrContains(line, header)) in = true;
      continue;
    }
    if (std::regex_search(line, kPrefix)) break;
    block.push_back(line);
  }
  return block;
}

TEST(CrashReportTest, SegmentationFault) {
  CrasherRun run;
  const auto result = run.Run({"segv", "--test_indicate_sighandler_done"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << result.wait_status;
  const std::vector<std::string> lines = Lines(result.stderr_text);
  ASSERT_FALSE(lines.empty());
  // The log lines of start-up come first when they go to stderr; the
  // report opens with its banner.
  size_t first = 0;
  while (first < lines.size() && !absl::StartsWith(lines[first], "***")) ++first;
  ASSERT_LT(first + 1, lines.size()) << result.stderr_text;
  EXPECT_THAT(lines[first],
              ContainsRegex(R"(^\*\*\* SIGSEGV \(@0x10\) received by PID [0-9]+ \(TID [0-9]+\)( on cpu [0-9]+)?; stack trace: \*\*\*$)"));
  EXPECT_THAT(lines[first + 1], ContainsRegex("^PC: @ +0x[0-9a-f]+ "));
  // The faulting function on the "PC: " line, its callers below.
  EXPECT_THAT(lines[first + 1], HasSubstr("ReadBadAddress"));
  const std::vector<std::string> names = FrameNames(result.stderr_text);
  EXPECT_THAT(names, testing::Contains("main"));
  // Both names are the crasher's own symbols.
  const std::string symbols = CommandOutput(absl::StrCat("nm -C ", kCrasher));
  EXPECT_THAT(symbols, HasSubstr("ReadBadAddress"));
  EXPECT_THAT(symbols, ContainsRegex(" T main\n"));
  // The unsafe callbacks, then the end of the handler.
  const size_t callback = result.stderr_text.find("unsafe callback ran\n");
  const size_t done = result.stderr_text.find("Signal handler completed\n");
  ASSERT_NE(callback, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(callback, done);
  EXPECT_EQ(run.Status(), "Killed by signal 11!");

  const std::string error_log = run.Log("ERROR");
  EXPECT_THAT(error_log, HasSubstr("*** SIGSEGV (@0x10) received by PID"));
  EXPECT_THAT(error_log, ContainsRegex("PC: @ +0x[0-9a-f]+ .*ReadBadAddress"));
  EXPECT_THAT(FrameNames(error_log), testing::Contains("main"));

  const std::string warning_log = run.Log("WARNING");
  const std::vector<std::string> registers = LogBlock(warning_log, "--- CPU registers: ---");
  int entries = 0;
  for (const std::string& line : registers) {
    EXPECT_LT(line.size(), 80u) << line;
    entries += CountOf(line, "=");
  }
  EXPECT_EQ(entries, 23) << warning_log;
  const std::vector<std::string> contents = LogBlock(warning_log, "--- Stack contents: ---");
  ASSERT_FALSE(contents.empty()) << warning_log;
  EXPECT_THAT(contents[0], ContainsRegex(R"(^  --- Stack boundaries: \[0x[0-9a-f]+, 0x[0-9a-f]+\) --- \([0-9]+KiB\)$)"));
  int word_lines = 0;
  for (size_t i = 1; i < contents.size(); ++i) {
    EXPECT_THAT(contents[i], ContainsRegex("^  0x[0-9a-f]{16}:( 0x[0-9a-f]{16}){4}$"));
    ++word_lines;
  }
  EXPECT_EQ(word_lines, 14);
  EXPECT_THAT(run.Log("INFO"), HasSubstr("--- Memory map: ---"));
}

TEST(CrashReportTest, TheReportEndsWithEveryThreadsStack) {
  CrasherRun run;
  const auto result = run.Run({"threads-segv"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << result.wait_status;
  const std::string warning_log = run.Log("WARNING");
  for (const char* name : {"main", "worker-0", "worker-1", "worker-2", "worker-3"}) {
    EXPECT_THAT(warning_log,
                ContainsRegex(absl::StrCat("--- Thread [0-9a-f]+ \\(name: ", name,
                                           "/[0-9]+\\) stack: ---")))
        << name << "\n" << warning_log;
  }
  // The failing thread is captured from its signal context.
  const size_t failing = warning_log.find("(name: worker-2/");
  ASSERT_NE(failing, std::string::npos);
  const size_t next = warning_log.find("--- Thread ", failing);
  EXPECT_THAT(warning_log.substr(failing, next == std::string::npos ? next : next - failing),
              HasSubstr("ReadBadAddress"))
      << warning_log;
  EXPECT_THAT(warning_log, ContainsRegex("---- Processed [0-9]+ threads ----"));
}

TEST(CrashReportTest, StackOverflowInALibraryThread) {
  CrasherRun run;
  const auto result = run.Run({"overflow"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << result.wait_status;
  EXPECT_THAT(result.stderr_text,
              ContainsRegex(R"(\*\*\* SIGSEGV STACK OVERFLOW received by PID [0-9]+ )"));
  EXPECT_THAT(run.Log("WARNING"), HasSubstr("STACK OVERFLOW DETECTED in operation on 0x"));
  EXPECT_EQ(run.Status(), "Killed by signal 11!");
}

TEST(CrashReportTest, FatalLogMessage) {
  CrasherRun run;
  const auto result = run.Run({"fatal"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGABRT)) << result.wait_status;
  const std::string& err = result.stderr_text;
  // The message's own trace, once; a banner without "stack trace: ".
  EXPECT_EQ(CountOf(err, "crasher: a fatal message"), 2) << err;
  EXPECT_EQ(CountOf(err, "ReadBadAddress"), 0);
  int main_frames = 0;
  for (const std::string& line : Lines(err)) {
    if (absl::StartsWith(line, "    @ ") && absl::EndsWith(line, " main")) ++main_frames;
  }
  EXPECT_EQ(main_frames, 1) << err;
  EXPECT_THAT(err, ContainsRegex(R"(\*\*\* SIGABRT received by PID [0-9]+ \(TID [0-9]+\)( on cpu [0-9]+)? from PID [0-9]+; \*\*\*)"));
  // The FATAL line again, as the report's last text (raw log lines aside).
  std::vector<std::string> lines = Lines(err);
  std::erase_if(lines, [](const std::string& line) { return absl::StrContains(line, "RAW: "); });
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ContainsRegex(R"(^F[0-9]{4} .*crasher: a fatal message$)"));
  EXPECT_THAT(run.Status(), HasSubstr("crasher: a fatal message"));
  // The log still gets the banner with its trace text.
  EXPECT_THAT(run.Log("ERROR"), HasSubstr("; stack trace: ***"));
}

TEST(CrashReportTest, UncaughtException) {
  CrasherRun run;
  const auto result = run.Run({"throw"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGABRT)) << result.wait_status;
  EXPECT_THAT(result.stderr_text, HasSubstr("Unhandled exception:\n"));
  EXPECT_THAT(result.stderr_text, ContainsRegex(R"(\*\*\* SIGABRT received by PID .*; \*\*\*)"));
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("stack trace: ***")));
  EXPECT_EQ(CountOf(result.stderr_text, "PC: @"), 0);
}

TEST(CrashReportTest, TerminatedByAnotherProcess) {
  CrasherRun run;
  LiveCrasher crasher(run, {"wait"});
  ASSERT_GT(crasher.pid(), 0);
  ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n"));
  ASSERT_EQ(kill(crasher.pid(), SIGTERM), 0);
  EXPECT_TRUE(KilledBy(crasher.Wait(), SIGTERM));
  EXPECT_THAT(crasher.Stderr(), ContainsRegex(absl::StrCat(
                                    R"(\*\*\* SIGTERM received by PID [0-9]+ \(TID [0-9]+\)( on cpu [0-9]+)? from PID )",
                                    getpid(), "; stack trace: ")));
  EXPECT_EQ(run.Status(), "Killed by signal 15!");
}

bool CoresGoToAProgram() {
  return absl::StartsWith(ReadFileOrEmpty("/proc/sys/kernel/core_pattern"), "|");
}

TEST(CrashReportTest, KernelCorePolicy) {
  if (CoresGoToAProgram()) {
    GTEST_SKIP() << "/proc/sys/kernel/core_pattern hands cores to a program";
  }
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  const std::string hard =
      limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    bool core;
  } cases[] = {
      {"default", {}, {"-QUORIX_ALLOW_KERNEL_COREDUMPS"}, true},
      {"flag false", {"--allow_kernel_coredumps=false"}, {}, false},
      {"environment false", {}, {"QUORIX_ALLOW_KERNEL_COREDUMPS=false"}, false},
      {"environment unparsable", {}, {"QUORIX_ALLOW_KERNEL_COREDUMPS=maybe"}, true},
  };
  for (const Case& c : cases) {
    CrasherRun run;
    // The kernel's core alone: the process's own writer would write one
    // and then keep the kernel from writing a second.
    std::string command = absl::StrCat("cd ", run.dir(), " && ulimit -c unlimited && exec ",
                                       kCrasher, " segv --userspace_coredumper=false");
    for (const std::string& flag : c.flags) absl::StrAppend(&command, " ", flag);
    const auto result = base_testing::RunChild({"/bin/sh", "-c", command}, run.Env(c.env));
    EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << c.name;
    EXPECT_EQ(WCOREDUMP(result.wait_status) != 0, c.core) << c.name;
    CommandOutput(absl::StrCat("rm -f ", run.dir(), "/core*"));
    if (absl::StrContains(c.name, "unparsable")) {
      EXPECT_THAT(result.stderr_text, HasSubstr("QUORIX_ALLOW_KERNEL_COREDUMPS"));
    }
  }
  // The soft limit as /proc shows it while the process runs.
  for (const bool allow : {true, false}) {
    CrasherRun run;
    LiveCrasher crasher(run, {"wait", absl::StrCat("--allow_kernel_coredumps=", allow)});
    ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n"));
    const std::string limits = ReadFileOrEmpty(absl::StrCat("/proc/", crasher.pid(), "/limits"));
    // The harness starts every child with a soft limit of 0 whatever the
    // caller's shell has, so only the lowering is visible: 0 and the hard
    // limit kept.
    EXPECT_THAT(limits, ContainsRegex("Max core file size +0 +" + hard + " ")) << allow;
  }
}

// The signal masks of /proc/<pid>/status.
struct SignalMasks {
  uint64_t caught = 0;
  uint64_t ignored = 0;
  bool Caught(int signal) const { return (caught >> (signal - 1)) & 1; }
  bool Ignored(int signal) const { return (ignored >> (signal - 1)) & 1; }
};

SignalMasks MasksOf(pid_t pid) {
  SignalMasks masks;
  for (const std::string& line : Lines(ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/status")))) {
    absl::string_view rest = line;
    if (absl::ConsumePrefix(&rest, "SigCgt:\t")) absl::SimpleHexAtoi(rest, &masks.caught);
    if (absl::ConsumePrefix(&rest, "SigIgn:\t")) absl::SimpleHexAtoi(rest, &masks.ignored);
  }
  return masks;
}

TEST(CrashReportTest, InstalledHandlersByGroup) {
  const std::set<int> failure = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP};
  struct Case {
    const char* flag;
    std::set<int> caught;  // of the failure signals
    bool ignores_hup_and_pipe;
  } cases[] = {
      {"", failure, true},
      {"--install_named_signal_handlers=failure,-11",
       {SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP}, true},
      {"--install_signal_handlers=false", {}, true},
      {"--install_named_signal_handlers=-hup,-pipe", {}, false},
      {"--install_named_signal_handlers=11", {SIGSEGV}, true},
  };
  for (const Case& c : cases) {
    CrasherRun run;
    std::vector<std::string> args = {"wait"};
    if (*c.flag != '\0') args.push_back(c.flag);
    LiveCrasher crasher(run, args);
    ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n")) << c.flag;
    const SignalMasks masks = MasksOf(crasher.pid());
    for (const int signal : failure) {
      EXPECT_EQ(masks.Caught(signal), c.caught.count(signal) == 1) << c.flag << " " << signal;
    }
    EXPECT_EQ(masks.Ignored(SIGHUP), c.ignores_hup_and_pipe) << c.flag;
    EXPECT_EQ(masks.Ignored(SIGPIPE), c.ignores_hup_and_pipe) << c.flag;
  }
  // Without a handler for SIGSEGV the kernel ends the process: no banner.
  CrasherRun run;
  const auto result = run.Run({"segv", "--install_named_signal_handlers=failure,-11"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV));
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("***")));
}

TEST(CrashReportTest, SystemCallsOfInstallationAndCrash) {
  CrasherRun run;
  const auto result = base_testing::RunChild(
      {"strace", "-f", "-e", "trace=rt_sigaction,sigaltstack,alarm", kCrasher, "segv"},
      run.Env({}));
  if (absl::StrContains(result.stderr_text, "Operation not permitted") &&
      !absl::StrContains(result.stderr_text, "rt_sigaction")) {
    GTEST_SKIP() << "strace cannot trace here: " << result.stderr_text;
  }
  const std::string& trace = result.stderr_text;
  for (const char* name : {"SIGSEGV", "SIGILL", "SIGFPE", "SIGABRT", "SIGBUS", "SIGTERM",
                           "SIGTRAP"}) {
    bool installed = false;
    for (const std::string& line : Lines(trace)) {
      if (!absl::StrContains(line, absl::StrCat("rt_sigaction(", name, ", {sa_handler=0x"))) {
        continue;
      }
      installed = absl::StrContains(line, "SA_SIGINFO") && absl::StrContains(line, "SA_NODEFER") &&
                  absl::StrContains(line, "SA_ONSTACK");
      if (installed) break;
    }
    EXPECT_TRUE(installed) << name << "\n" << trace;
  }
  EXPECT_THAT(trace, ContainsRegex(R"(sigaltstack\(\{ss_sp=0x[0-9a-f]+, ss_flags=0, ss_size=65536\}, NULL\))"));
  EXPECT_THAT(trace, HasSubstr("alarm(16)"));
}

TEST(CrashReportTest, HangingFinalHookEndsByTheAlarm) {
  CrasherRun run;
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      run.Run({"hang-hook", "--dump_stack_frames_limit=1", "--stacktrace_timeout=2"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(KilledBy(result.wait_status, SIGABRT)) << result.wait_status;
  // (1 + 9) / 10 + 3 seconds for the report, 2 more for the hook.
  EXPECT_GE(elapsed, std::chrono::seconds(5));
  EXPECT_THAT(result.stderr_text, HasSubstr("*** SIGSEGV (@0x10)"));
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("unsafe callback ran")));
}

TEST(CrashReportTest, SecondFaultingThreadWritesNoSecondBanner) {
  CrasherRun run;
  const auto result = run.Run({"two-threads"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << result.wait_status;
  EXPECT_EQ(CountOf(result.stderr_text, "received by PID"), 1) << result.stderr_text;
  EXPECT_THAT(result.stderr_text,
              ContainsRegex(R"(tid: [0-9]+ raised new signal \(old_tid: [0-9]+\))"));
  EXPECT_THAT(result.stderr_text, HasSubstr("while already in FailureSignalHandler!"));
  EXPECT_EQ(run.Status(), "Killed by signal 11!");
}

TEST(CrashReportTest, CorruptStackPointerStillGivesACompleteReport) {
  CrasherRun run;
  const auto result = run.Run({"bad-sp", "--test_indicate_sighandler_done"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << result.wait_status;
  EXPECT_THAT(result.stderr_text, HasSubstr("*** SIGSEGV (@0x10)"));
  EXPECT_THAT(result.stderr_text, HasSubstr("unsafe callback ran\n"));
  EXPECT_THAT(result.stderr_text, HasSubstr("Signal handler completed\n"));
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("while already in FailureSignalHandler")));
  EXPECT_EQ(run.Status(), "Killed by signal 11!");
  // Unknown bounds: the words up to the end of the readable page, then the
  // dump stops. The stack pointer is 64 bytes below it: 128 + 64 bytes, 24
  // words, 6 lines.
  const std::vector<std::string> contents =
      LogBlock(run.Log("WARNING"), "--- Stack contents: ---");
  ASSERT_FALSE(contents.empty());
  EXPECT_THAT(contents[0], HasSubstr("--- Stack boundaries: [(nil), 0x7)"));
  EXPECT_EQ(contents.size(), 1u + 6u);
}

TEST(CrashReportTest, InfiniteLoopWaitsForADebugger) {
  CrasherRun run;
  LiveCrasher crasher(run, {"segv", "--infinite_loop_on_signal"});
  ASSERT_TRUE(crasher.AwaitOutput(true, "Sleeping for you to attach to me.\n"))
      << crasher.Stderr();
  EXPECT_THAT(crasher.Stderr(), HasSubstr("*** SIGSEGV (@0x10) received by PID"));
  EXPECT_THAT(FrameNames(crasher.Stderr()), testing::Contains("main"));
  const std::string gdb = CommandOutput(absl::StrCat(
      "timeout 120 gdb -nx -batch -p ", crasher.pid(), " -ex 'info threads' 2>&1"));
  if (absl::StrContains(gdb, "ptrace: Operation not permitted")) {
    GTEST_SKIP() << "gdb cannot attach here: " << gdb;
  }
  EXPECT_THAT(gdb, HasSubstr("poll")) << gdb;
}

// The first "<id>:<start>-<end>" entry of a link's map whose id is `id`.
bool FindMapEntry(const std::string& link, const std::string& id, uint64_t* start,
                  uint64_t* end) {
  const size_t map = link.find("&map=");
  if (map == std::string::npos) return false;
  for (absl::string_view entry : absl::StrSplit(link.substr(map + 5), ',')) {
    entry = absl::StripSuffix(absl::StripAsciiWhitespace(entry), "");
    const size_t colon = entry.find(':');
    const size_t dash = entry.find('-');
    if (colon == absl::string_view::npos || dash == absl::string_view::npos) continue;
    if (entry.substr(0, colon) != id) continue;
    absl::string_view end_text = entry.substr(dash + 1);
    end_text = end_text.substr(0, end_text.find('@'));
    return absl::SimpleHexAtoi(entry.substr(colon + 1, dash - colon - 1), start) &&
           absl::SimpleHexAtoi(end_text, end);
  }
  return false;
}

TEST(CrashReportTest, TraceLinksInAStampedBuild) {
  const std::string notes = CommandOutput(absl::StrCat("readelf -n ", kCrasher));
  std::smatch match;
  const std::regex kBuildId("Build ID: ([0-9a-f]+)");
  ASSERT_TRUE(std::regex_search(notes, match, kBuildId)) << notes;
  const std::string build_id = match[1];

  CrasherRun run;
  // Outside a test's environment the hook is installed.
  LiveCrasher crasher(run, {"segv", "--infinite_loop_on_signal"}, {"-TEST_TMPDIR"});
  ASSERT_TRUE(crasher.AwaitOutput(true, "Sleeping for you to attach to me.\n"));
  const std::string err = crasher.Stderr();
  const std::vector<std::string> lines = Lines(err);
  std::vector<size_t> links;
  size_t banner = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (absl::StartsWith(lines[i], kLinkService)) links.push_back(i);
    if (banner == lines.size() && absl::StartsWith(lines[i], "*** SIGSEGV")) banner = i;
  }
  ASSERT_EQ(links.size(), 2u) << err;
  EXPECT_LT(links[0], banner);
  EXPECT_GT(links[1], banner + 2);
  const std::string& link = lines[links[1]];
  uint64_t start = 0, end = 0;
  ASSERT_TRUE(FindMapEntry(link, build_id, &start, &end)) << link;
  // The range is the crasher's first mapping.
  const std::string maps = ReadFileOrEmpty(absl::StrCat("/proc/", crasher.pid(), "/maps"));
  EXPECT_THAT(maps, ContainsRegex(absl::StrFormat("(^|\n)%x-[0-9a-f]+ r--p 00000000 .* %s\n",
                                                  start, kCrasher)));
  // The first address is the faulting instruction: in the crasher's
  // ReadBadAddress, as addr2line names it.
  absl::string_view trace = link;
  trace.remove_prefix(std::strlen(kLinkService));
  uint64_t pc = 0;
  ASSERT_TRUE(absl::SimpleHexAtoi(trace.substr(0, trace.find_first_of(",&")), &pc));
  const std::string function = CommandOutput(
      absl::StrFormat("addr2line -f -C -e %s 0x%x", kCrasher, pc - start));
  EXPECT_THAT(function, HasSubstr("ReadBadAddress")) << function;
}

TEST(CrashReportTest, FatalStatusCarriesTheStackLink) {
  CrasherRun run;
  const auto result = run.Run({"fatal"}, {"-TEST_TMPDIR"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGABRT));
  const std::string status = run.Status();
  EXPECT_THAT(status, HasSubstr("crasher: a fatal message"));
  const size_t link = status.find(absl::StrCat(" <a href=\"", kLinkService));
  ASSERT_NE(link, std::string::npos) << status;
  EXPECT_THAT(status.substr(link),
              ContainsRegex("trace=[0-9a-f,]+&map=[^\"]+\"><b>stack trace</b></a>$"));
}

TEST(CrashReportTest, AlternateStackHighWaterMark) {
  CrasherRun run;
  const auto result = run.Run({"altstack"});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV));
  std::smatch match;
  const std::regex kUse("altstack used: safe ([0-9]+) unsafe ([0-9]+)");
  ASSERT_TRUE(std::regex_search(result.stderr_text, match, kUse)) << result.stderr_text;
  const int safe = std::stoi(match[1]);
  const int unsafe = std::stoi(match[2]);
  testing::Test::RecordProperty("altstack_used_safe_phase", safe);
  testing::Test::RecordProperty("altstack_used_whole_report", unsafe);
  EXPECT_GT(safe, 0);
  EXPECT_GE(unsafe, safe);
  // Well under the 64 KiB of the stack.
  EXPECT_LT(unsafe, 48 * 1024);
}

// ---------------------------------------------------------------------------
// The report of a process that has run out of memory: the crasher's
// --exhaust_memory leaves nothing to allocate or map, but what an
// out-of-memory reserve (--reserve_mb) gives back.

struct OutOfMemoryCase {
  const char* name;
  std::vector<std::string> args;
  int signal;
  // What the status file starts with.
  std::string status;
  // What standard error holds besides the banner.
  std::vector<std::string> stderr_parts;
  // Whether the reserve gave the report its room: the frames are named and
  // the log files hold the report's parts.
  bool with_room;
};

TEST(CrashReportTest, ReportOfAProcessOutOfMemory) {
  const std::string kNoMessage = "A fatal message could not be written: no memory was left for it";
  const OutOfMemoryCase cases[] = {
      {"fault", {"segv", "--exhaust_memory"}, SIGSEGV, "Killed by signal 11!",
       {"*** SIGSEGV (@0x10) received by PID "}, false},
      {"fault with a reserve", {"segv", "--exhaust_memory", "--reserve_mb=8"}, SIGSEGV,
       "Killed by signal 11!", {"*** SIGSEGV (@0x10) received by PID ", "ReadBadAddress"}, true},
      {"fatal message", {"fatal", "--exhaust_memory"}, SIGABRT, "crasher: a fatal message",
       {"] crasher: a fatal message\nStack trace:\n    @ ", "*** SIGABRT received by PID "},
       false},
      {"fatal message with a reserve", {"fatal", "--exhaust_memory", "--reserve_mb=8"}, SIGABRT,
       "crasher: a fatal message",
       {"] crasher: a fatal message\nStack trace:\n    @ ", " main\n",
        "*** SIGABRT received by PID "},
       true},
      {"failed check of two values", {"check-values", "--exhaust_memory"}, SIGABRT,
       "Check failed: argc == -1 (its values could not be written: no memory was left for them) "
       "crasher: a failed check",
       {"] Check failed: argc == -1 (its values could not be written: no memory was left for "
        "them) crasher: a failed check\nStack trace:\n    @ ",
        "*** SIGABRT received by PID "},
       false},
      {"failed check of two values with a reserve", {"check-values", "--exhaust_memory",
                                                     "--reserve_mb=8"},
       SIGABRT, "Check failed: argc == -1 (2 vs. -1) crasher: a failed check",
       {"] Check failed: argc == -1 (2 vs. -1) crasher: a failed check\nStack trace:\n    @ ",
        " main\n", "*** SIGABRT received by PID "},
       true},
      {"failed check in a thread that never logged", {"check-fresh-thread", "--exhaust_memory"},
       SIGABRT, kNoMessage,
       {"crasher.cc:", "] RAW: " + kNoMessage + "\n", "*** SIGABRT received by PID "}, false},
  };
  for (const OutOfMemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrasherRun run;
    const auto result = run.Run(c.args);
    const std::string& err = result.stderr_text;
    EXPECT_TRUE(KilledBy(result.wait_status, c.signal)) << result.wait_status << "\n" << err;
    for (const std::string& part : c.stderr_parts) EXPECT_THAT(err, HasSubstr(part)) << err;
    // The stack: raw addresses at least, named only when there was room.
    if (c.signal == SIGSEGV) {
      EXPECT_THAT(err, ContainsRegex("\nPC: @ +0x[0-9a-f]+ ")) << err;
    }
    EXPECT_THAT(err, ContainsRegex("\n    @ +0x[0-9a-f]+")) << err;
    if (!c.with_room) {
      EXPECT_THAT(err, Not(HasSubstr("ReadBadAddress"))) << err;
      EXPECT_THAT(err, Not(HasSubstr(" main\n"))) << err;
    }
    for (const char* broken :
         {"Unhandled exception", "terminate called", "while already in FailureSignalHandler"}) {
      EXPECT_THAT(err, Not(HasSubstr(broken))) << err;
    }
    EXPECT_TRUE(absl::EndsWith(
        err, absl::StrCat("RAW: Raising signal ", c.signal, " with default behavior\n")))
        << err;
    EXPECT_TRUE(absl::StartsWith(run.Status(), c.status)) << run.Status();
    if (c.with_room) {
      EXPECT_THAT(err, Not(HasSubstr("ran out of memory; the report goes on"))) << err;
      EXPECT_THAT(run.Log("WARNING"), HasSubstr("--- CPU registers: ---"));
      EXPECT_THAT(run.Log("INFO"), HasSubstr("--- Memory map: ---"));
    }
  }
}

// ---------------------------------------------------------------------------
// The process's own core, seen through the core file, gdb, readelf, the
// elfutils readers and the layout checker (base/core_file_check.py).

constexpr char kCoreCheck[] = QUORIX_CORE_FILE_CHECK_PATH;

// One crash run through a shell, in the run's directory, with the core
// limit raised: the shell's own word on how the crasher ended is part of
// what a user sees.
struct ShellCrash {
  base_testing::ChildResult result;
  int status = -1;          // the shell's $? for the crasher
  std::vector<int> tids;    // main thread first, from "tids: ..."
};

ShellCrash CrashInShell(const CrasherRun& run, const std::string& args,
                        std::vector<std::string> env = {}, const std::string& prefix = "") {
  const std::string script =
      absl::StrCat("cd ", run.dir(), " && mkdir -p cores && ulimit -c unlimited && ", prefix,
                   " ", kCrasher, " ", args, "; echo shell-status=$?");
  ShellCrash crash;
  crash.result = base_testing::RunChild({"/bin/bash", "-c", script}, run.Env(std::move(env)));
  std::smatch match;
  static const std::regex kStatus("shell-status=([0-9]+)");
  if (std::regex_search(crash.result.stdout_text, match, kStatus)) {
    crash.status = std::stoi(match[1]);
  }
  static const std::regex kTids("tids:((?: [0-9]+)+)");
  if (std::regex_search(crash.result.stdout_text, match, kTids)) {
    for (absl::string_view tid : absl::StrSplit(std::string(match[1]), ' ', absl::SkipEmpty())) {
      int value = 0;
      if (absl::SimpleAtoi(tid, &value)) crash.tids.push_back(value);
    }
  }
  return crash;
}

// The layout checker's report on `core`; starts with "ok" when every check
// passed.
std::string CheckCore(const std::string& core) {
  return CommandOutput(absl::StrCat("python3 ", kCoreCheck, " ", core, " 2>&1"));
}

// The values of the checker's lines that start with `key` (": " follows).
std::vector<std::string> CheckValues(const std::string& report, const std::string& key) {
  std::vector<std::string> values;
  for (const std::string& line : Lines(report)) {
    if (absl::StartsWith(line, key + ": ")) values.push_back(line.substr(key.size() + 2));
  }
  return values;
}

std::string Gdb(const std::string& core, const std::string& commands) {
  return CommandOutput(absl::StrCat("timeout 300 gdb -nx -batch ", commands, " ", kCrasher, " ",
                                    core, " 2>&1"));
}

// The function names of gdb's backtrace of one thread, innermost first,
// without the "(anonymous namespace)::" qualifiers gdb puts before a function
// of an unnamed namespace (with and without debug information, and so for
// the kernel's cores as well as ours).
std::vector<std::string> GdbFrames(const std::string& backtrace) {
  std::vector<std::string> frames;
  static const std::regex kFrame(
      R"(^#[0-9]+ +(?:0x[0-9a-f]+ in )?(<signal handler called>|(?:\(anonymous namespace\)::|[^ (])+))");
  for (const std::string& line : Lines(backtrace)) {
    std::smatch match;
    if (std::regex_search(line, match, kFrame)) {
      frames.push_back(absl::StrReplaceAll(match[1].str(), {{"(anonymous namespace)::", ""}}));
    }
  }
  return frames;
}

// gdb's "thread apply all bt" by LWP id.
std::map<int, std::string> GdbBacktraces(const std::string& output) {
  std::map<int, std::string> threads;
  static const std::regex kThread(R"(^Thread [0-9]+ \(.*LWP ([0-9]+)\)\):$)");
  int current = 0;
  for (const std::string& line : Lines(output)) {
    std::smatch match;
    if (std::regex_search(line, match, kThread)) {
      current = std::stoi(match[1]);
      continue;
    }
    if (current != 0 && absl::StartsWith(line, "#")) threads[current] += line + "\n";
  }
  return threads;
}

bool GdbReadsCores() {
  static const bool works = !CommandOutput("gdb -nx -batch -ex 'show version' 2>&1").empty() &&
                            absl::StrContains(CommandOutput("gdb -nx -batch -ex 'show version' 2>&1"),
                                              "GNU gdb");
  return works;
}

TEST(CoreDumpTest, FileCoreHoldsEveryThreadAndDebuggersReadIt) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  CrasherRun run;
  const ShellCrash crash = CrashInShell(
      run, "segv --threads=4 --userspace_coredumper_pattern=cores/core.%p --save_maps_to=maps");
  ASSERT_EQ(crash.status, 139) << crash.result.stdout_text << crash.result.stderr_text;
  EXPECT_THAT(crash.result.stderr_text, HasSubstr("Segmentation fault"));
  EXPECT_THAT(crash.result.stderr_text, Not(HasSubstr("core dumped")));
  ASSERT_EQ(crash.tids.size(), 5u) << crash.result.stdout_text;
  const std::string core = absl::StrCat(run.dir(), "/cores/core.", crash.tids[0]);
  struct stat st;
  ASSERT_EQ(stat(core.c_str(), &st), 0) << core;
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The layout.
  const std::string report = CheckCore(core);
  ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report;
  EXPECT_THAT(CheckValues(report, "version"), testing::ElementsAre("0x2001"));
  EXPECT_THAT(CheckValues(report, "fname"), testing::ElementsAre("crasher"));
  const std::string cmdline =
      absl::StrCat(kCrasher, " segv --threads=4 --userspace_coredumper_pattern=cores/core.%p "
                             "--save_maps_to=maps ");
  EXPECT_THAT(CheckValues(report, "psargs"), testing::ElementsAre(cmdline.substr(0, 80)));
  std::vector<int> note_tids;
  for (const std::string& thread : CheckValues(report, "thread")) {
    note_tids.push_back(std::stoi(thread));
  }
  // The failing thread first, then every other one.
  ASSERT_EQ(note_tids.size(), 5u) << report;
  EXPECT_EQ(note_tids[0], crash.tids[0]);
  EXPECT_THAT(note_tids, testing::UnorderedElementsAreArray(crash.tids));

  // The auxiliary vector as the kernel gave it.
  const std::string auxv = ReadFileOrEmpty(run.dir() + "/maps.auxv");
  std::vector<std::string> expected_auxv;
  for (size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    uint64_t pair[2];
    memcpy(pair, auxv.data() + at, 16);
    if (pair[0] == 0) break;
    expected_auxv.push_back(absl::StrFormat("%d %x", pair[0], pair[1]));
  }
  EXPECT_EQ(CheckValues(report, "auxv"), expected_auxv);

  // Every file mapping of the process as it was just before the fault.
  std::set<std::string> mapped_files, noted_files;
  for (const std::string& line : Lines(ReadFileOrEmpty(run.dir() + "/maps"))) {
    std::vector<std::string> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (fields.size() < 6 || fields[5][0] != '/') continue;
    std::vector<std::string> range = absl::StrSplit(fields[0], '-');
    uint64_t offset = 0;
    absl::SimpleHexAtoi(fields[2], &offset);
    mapped_files.insert(absl::StrFormat("%s %s %x %s", range[0], range[1], offset / 4096,
                                        fields[5]));
  }
  for (const std::string& file : CheckValues(report, "file")) {
    if (absl::StrContains(file, " /")) {
      // Shortest hex forms on both sides.
      std::vector<std::string> f = absl::StrSplit(file, ' ');
      uint64_t start = 0, end = 0;
      absl::SimpleHexAtoi(f[0], &start);
      absl::SimpleHexAtoi(f[1], &end);
      noted_files.insert(absl::StrFormat("%012x %012x %s %s", start, end, f[2], f[3]));
    }
  }
  std::set<std::string> mapped_normalised;
  for (const std::string& m : mapped_files) {
    std::vector<std::string> f = absl::StrSplit(m, ' ');
    uint64_t start = 0, end = 0;
    absl::SimpleHexAtoi(f[0], &start);
    absl::SimpleHexAtoi(f[1], &end);
    mapped_normalised.insert(absl::StrFormat("%012x %012x %s %s", start, end, f[2], f[3]));
  }
  EXPECT_EQ(noted_files, mapped_normalised);

  // readelf.
  const std::string readelf = CommandOutput(absl::StrCat("readelf -hlnW ", core, " 2>&1"));
  EXPECT_THAT(readelf, ContainsRegex("Type: +CORE"));
  EXPECT_THAT(readelf, ContainsRegex("Machine: +Advanced Micro Devices X86-64"));
  EXPECT_THAT(readelf, ContainsRegex("OS/ABI: +UNIX - GNU"));
  EXPECT_THAT(readelf, ContainsRegex("Start of program headers: +64 "));
  EXPECT_EQ(CountOf(readelf, "NT_PRSTATUS"), 5) << readelf;
  EXPECT_THAT(readelf, HasSubstr("NT_PRPSINFO"));
  EXPECT_THAT(readelf, HasSubstr("NT_FPREGSET"));
  EXPECT_THAT(readelf, HasSubstr("NT_AUXV"));
  EXPECT_THAT(readelf, HasSubstr("NT_FILE"));
  EXPECT_THAT(readelf, HasSubstr("QUOR"));
  EXPECT_THAT(readelf, Not(HasSubstr("Warning")));

  // elfutils as a second reader.
  const std::string eu_notes = CommandOutput(absl::StrCat("eu-readelf -n ", core, " 2>&1"));
  if (eu_notes.empty() || absl::StrContains(eu_notes, "not found")) {
    ADD_FAILURE() << "eu-readelf is missing (scripts/install-deps.sh installs elfutils)";
  } else {
    EXPECT_EQ(CountOf(eu_notes, "PRSTATUS"), 5) << eu_notes;
    const std::string eu_stack =
        CommandOutput(absl::StrCat("eu-stack --core=", core, " -e ", kCrasher, " 2>&1"));
    for (const int tid : crash.tids) {
      EXPECT_THAT(eu_stack, HasSubstr(absl::StrCat("TID ", tid, ":"))) << eu_stack;
    }
  }

  // gdb: every thread, the writer's frame unwound into the faulting one.
  if (!GdbReadsCores()) GTEST_SKIP() << "gdb does not run here";
  const std::string gdb =
      Gdb(core, "-ex 'info threads' -ex 'thread apply all bt' -ex 'info proc mappings'");
  for (const int tid : crash.tids) EXPECT_THAT(gdb, HasSubstr(absl::StrCat("LWP ", tid, ")")));
  const std::map<int, std::string> backtraces = GdbBacktraces(gdb);
  ASSERT_EQ(backtraces.size(), 5u) << gdb;
  const std::vector<std::string> failing = GdbFrames(backtraces.at(crash.tids[0]));
  EXPECT_THAT(failing, testing::IsSupersetOf({"WriteCoreDumpWith", "MaybeWriteCoreDump",
                                              "FailureSignalHandler", "<signal handler called>",
                                              "ReadBadAddress", "main"}))
      << backtraces.at(crash.tids[0]);
  ASSERT_FALSE(failing.empty());
  EXPECT_EQ(failing[0], "WriteCoreDumpWith");
  for (size_t i = 1; i < crash.tids.size(); ++i) {
    EXPECT_THAT(GdbFrames(backtraces.at(crash.tids[i])), testing::Contains("CrasherWaitingThread"))
        << backtraces.at(crash.tids[i]);
  }
  // The mapped files, read from the core's NT_FILE.
  EXPECT_THAT(gdb, HasSubstr(kCrasher));
}

TEST(CoreDumpTest, KernelCoreOfTheSameCrashAgrees) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  if (CoresGoToAProgram()) GTEST_SKIP() << "/proc/sys/kernel/core_pattern hands cores to a program";
  if (!GdbReadsCores()) GTEST_SKIP() << "gdb does not run here";
  if (CommandOutput("setarch -R true 2>&1; echo $?") != "0\n") {
    GTEST_SKIP() << "address randomisation cannot be turned off here";
  }
  // The same process twice, at the same addresses: once with its own core,
  // once with the kernel's (in the first log directory, where the handler
  // moved before re-raising).
  CrasherRun own, kernel;
  const std::string args = "segv --threads=4 --save_maps_to=maps";
  const ShellCrash a = CrashInShell(own, args + " --userspace_coredumper_pattern=cores/core",
                                    {}, "setarch -R");
  const ShellCrash b = CrashInShell(kernel, args + " --userspace_coredumper=false", {},
                                    "setarch -R");
  ASSERT_EQ(a.tids.size(), 5u);
  ASSERT_EQ(b.tids.size(), 5u);
  EXPECT_THAT(b.result.stderr_text, HasSubstr("core dumped"));
  std::string kernel_core;
  for (const std::string& name : Lines(CommandOutput("ls " + kernel.dir() + "/logs"))) {
    if (absl::StartsWith(name, "core")) kernel_core = kernel.dir() + "/logs/" + name;
  }
  ASSERT_FALSE(kernel_core.empty()) << CommandOutput("ls -la " + kernel.dir() + "/logs");
  const std::string own_core = own.dir() + "/cores/core";

  // The threads that did not fail: the same registers in both cores.
  auto registers = [](const std::string& core, const std::vector<int>& tids) {
    std::vector<std::string> waiting;
    for (const std::string& line : Lines(CommandOutput(
             absl::StrCat("python3 ", kCoreCheck, " --threads ", core, " 2>&1")))) {
      if (!absl::StartsWith(line, "thread: ")) continue;
      const int tid = std::stoi(line.substr(8));
      if (tid == tids[0]) continue;
      // rip, rsp, rbp and fs_base; the thread id differs between the runs.
      waiting.push_back(line.substr(line.find(" rip=")).substr(0, line.find(" utime=") -
                                                                   line.find(" rip=")));
    }
    std::sort(waiting.begin(), waiting.end());
    return waiting;
  };
  const std::vector<std::string> own_registers = registers(own_core, a.tids);
  EXPECT_EQ(own_registers.size(), 4u);
  EXPECT_EQ(own_registers, registers(kernel_core, b.tids));

  // gdb's backtraces agree below the handler's frames.
  auto below_handler = [](const std::string& core, const std::vector<int>& tids) {
    const std::map<int, std::string> traces = GdbBacktraces(Gdb(core, "-ex 'thread apply all bt'"));
    std::vector<std::vector<std::string>> frames;
    for (const int tid : tids) {
      if (traces.count(tid) == 0) continue;
      std::vector<std::string> names = GdbFrames(traces.at(tid));
      const auto handler = std::find(names.begin(), names.end(), "<signal handler called>");
      if (handler != names.end()) names.erase(names.begin(), handler + 1);
      frames.push_back(names);
    }
    return frames;
  };
  const auto own_frames = below_handler(own_core, a.tids);
  ASSERT_EQ(own_frames.size(), 5u);
  EXPECT_THAT(own_frames[0], testing::ElementsAre("ReadBadAddress", "main"));
  EXPECT_EQ(own_frames.size(), below_handler(kernel_core, b.tids).size());
  EXPECT_EQ(own_frames, below_handler(kernel_core, b.tids));
}

TEST(CoreDumpTest, WithoutCollectorTheCoreGoesToTheFirstLogDirectory) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  struct Case {
    const char* flag;
    std::string name;  // "" for core.<tid>
  } cases[] = {{"", "core"}, {"--userspace_coredumper_file_includes_pid", ""}};
  for (const Case& c : cases) {
    CrasherRun run;
    // Its own network namespace when it can: no collector there for sure.
    const std::string prefix =
        CommandOutput("unshare -n true 2>&1; echo $?") == "0\n" ? "unshare -n" : "";
    const ShellCrash crash =
        CrashInShell(run, absl::StrCat("segv --threads=1 --stderrthreshold=0 ", c.flag), {}, prefix);
    ASSERT_EQ(crash.status, 139) << crash.result.stderr_text;
    ASSERT_EQ(crash.tids.size(), 2u);
    if (!prefix.empty()) {
      EXPECT_THAT(crash.result.stderr_text,
                  HasSubstr("RAW: Failed to connect to coredump socket @core"));
    }
    const std::string name =
        c.name.empty() ? absl::StrFormat("core.%05d", crash.tids[0]) : c.name;
    const std::string core = run.dir() + "/logs/" + name;
    EXPECT_TRUE(absl::StartsWith(CheckCore(core), "ok\n")) << c.flag << CheckCore(core);
  }
}

// A collector on the abstract socket "core" (run it in a network namespace
// of its own): it saves the stream to `out` and says "listener-ready" on
// standard output once it listens.
std::string CollectorScript(const std::string& out, const std::string& prefix) {
  const std::string listener = absl::StrCat(
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.bind('\\0core')\n"
      "s.listen(1)\n"
      "open(sys.argv[1]+'.ready','w').close()\n"
      "c,_=s.accept()\n"
      "f=open(sys.argv[1],'wb')\n"
      "while True:\n"
      "  b=c.recv(1<<20)\n"
      "  if not b: break\n"
      "  f.write(b)\n"
      "f.close()\n");
  // The system's python3: another user may not reach a per-user install.
  return absl::StrCat(prefix, " /usr/bin/python3 -c \"", listener, "\" ", out, " & ",
                      "for i in $(seq 300); do [ -e ", out,
                      ".ready ] && echo listener-ready && break; kill -0 $! 2>/dev/null || break; "
                      "sleep 0.1; done; ");
}

TEST(CoreDumpTest, CollectorReceivesTheCoreAndOtherUsersAreRefused) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  if (CommandOutput("unshare -n true 2>&1; echo $?") != "0\n") {
    GTEST_SKIP() << "no private network namespace here (unshare -n)";
  }
  // A listener of this user: the stream is the core.
  {
    CrasherRun run;
    const std::string out = run.dir() + "/stream";
    const std::string script = absl::StrCat(
        CollectorScript(out, ""), "ulimit -c unlimited; ", kCrasher,
        " segv --threads=2 --stderrthreshold=0; echo shell-status=$?; wait");
    const auto result = base_testing::RunChild({"unshare", "-n", "/bin/bash", "-c", script},
                                               run.Env({}));
    ASSERT_THAT(result.stdout_text, HasSubstr("listener-ready")) << result.stderr_text;
    EXPECT_THAT(result.stdout_text, HasSubstr("shell-status=139"));
    EXPECT_THAT(result.stderr_text, HasSubstr("WriteCoreDumpToFD("));
    EXPECT_THAT(result.stderr_text, Not(HasSubstr("Failed to connect")));
    const std::string report = CheckCore(out);
    ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report << result.stderr_text;
    EXPECT_EQ(CheckValues(report, "thread").size(), 3u);
    if (GdbReadsCores()) {
      EXPECT_THAT(GdbFrames(Gdb(out, "-ex bt")),
                  testing::IsSupersetOf({"WriteCoreDumpToFD", "MaybeWriteCoreDump",
                                         "<signal handler called>", "ReadBadAddress", "main"}));
    }
  }
  // A listener of another user: refused, and the core goes to a file.
  {
    CrasherRun run;
    // A directory the other user can write to, whatever the modes above
    // the test's own.
    char other[] = "/tmp/core-collector.XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    chmod(other, 0777);
    const std::string out = std::string(other) + "/stream";
    const std::string script = absl::StrCat(
        CollectorScript(out, "setpriv --reuid=65534 --regid=65534 --clear-groups"),
        "ulimit -c unlimited; ", kCrasher,
        " segv --stderrthreshold=0; echo shell-status=$?; kill %1 2>/dev/null; wait");
    const auto result = base_testing::RunChild({"unshare", "-n", "/bin/bash", "-c", script},
                                               run.Env({}));
    const std::string received = ReadFileOrEmpty(out);
    CommandOutput(absl::StrCat("rm -rf ", other));
    if (!absl::StrContains(result.stdout_text, "listener-ready")) {
      GTEST_SKIP() << "no listener as another user here (setpriv): " << result.stderr_text;
    }
    EXPECT_THAT(result.stderr_text, HasSubstr("Failed to connect to coredump socket @core"));
    EXPECT_TRUE(absl::StartsWith(CheckCore(run.dir() + "/logs/core"), "ok\n"))
        << result.stderr_text;
    EXPECT_EQ(received, "");
  }
}

TEST(CoreDumpTest, SizeLimitKeepsTheMostUsefulMappings) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  CrasherRun run;
  const ShellCrash crash = CrashInShell(
      run, "segv --heap_mb=100 --userspace_coredumper_limit_mb=2 "
           "--userspace_coredumper_pattern=cores/core");
  ASSERT_EQ(crash.status, 139) << crash.result.stderr_text;
  const std::string core = run.dir() + "/cores/core";
  struct stat st;
  ASSERT_EQ(stat(core.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 2 << 20);
  EXPECT_GT(st.st_size, 64 << 10);
  const std::string report = CheckCore(core);
  ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report;
  EXPECT_THAT(CheckValues(report, "version"), testing::ElementsAre("0x2002"));
  if (GdbReadsCores()) {
    EXPECT_THAT(GdbFrames(Gdb(core, "-ex bt")),
                testing::IsSupersetOf({"<signal handler called>", "ReadBadAddress", "main"}));
  }
}

TEST(CoreDumpTest, TerminationWritesNoCore) {
  CrasherRun run;
  LiveCrasher crasher(run, {"wait", "--userspace_coredumper_pattern=" + run.dir() + "/core",
                            "--stderrthreshold=0"});
  ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n"));
  ASSERT_EQ(kill(crasher.pid(), SIGTERM), 0);
  EXPECT_TRUE(KilledBy(crasher.Wait(), SIGTERM));
  struct stat st;
  EXPECT_NE(stat((run.dir() + "/core").c_str(), &st), 0);
  EXPECT_THAT(crasher.Stderr(), Not(HasSubstr("Attempting to dump core")));
}

TEST(CoreDumpTest, KernelCoresOffStillWritesTheProcesssOwn) {
  CrasherRun run;
  LiveCrasher crasher(run, {"wait", "--allow_kernel_coredumps=false",
                            "--userspace_coredumper_pattern=" + run.dir() + "/core"});
  ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n"));
  EXPECT_THAT(ReadFileOrEmpty(absl::StrCat("/proc/", crasher.pid(), "/limits")),
              ContainsRegex("Max core file size +0 "));
  ASSERT_EQ(kill(crasher.pid(), SIGSEGV), 0);
  const int status = crasher.Wait();
  EXPECT_TRUE(KilledBy(status, SIGSEGV));
  EXPECT_FALSE(WCOREDUMP(status));
  // The harness starts the crasher with a soft limit of 0 (saved at
  // start-up), which allows no core at all.
  struct stat st;
  EXPECT_NE(stat((run.dir() + "/core").c_str(), &st), 0);
}

TEST(CoreDumpTest, KernelCoresOffWithARaisedLimit) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  CrasherRun run;
  const ShellCrash crash = CrashInShell(
      run, "segv --allow_kernel_coredumps=false --userspace_coredumper_pattern=cores/core");
  ASSERT_EQ(crash.status, 139);
  EXPECT_THAT(crash.result.stderr_text, Not(HasSubstr("core dumped")));
  EXPECT_TRUE(absl::StartsWith(CheckCore(run.dir() + "/cores/core"), "ok\n"));
}

TEST(CoreDumpTest, SyslogRecordOfTheCrash) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::string name = absl::StrCat("tlog-", getpid());
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  timeval wait = {120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  CrasherRun run;
  const auto result = run.Run({"segv", "--syslog_on_core_dump", "--syslog_util_log_sockaddr=@" + name});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV));
  char record[512] = {};
  const ssize_t got = recv(fd, record, sizeof(record) - 1, 0);
  close(fd);
  ASSERT_GT(got, 0);
  EXPECT_THAT(std::string(record),
              ContainsRegex(absl::StrCat(
                  R"(^<139>crasher: caught SIGSEGV @ PC: +0x[0-9a-f]+ \(addr: +0x10\) \[[0-9]+/)",
                  getuid(), R"(\], dumping core$)")));
}

TEST(CoreDumpTest, PlantedLinkIsNotFollowedAndAnOldFileBecomesPrivate) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  // A symbolic link at the core's name: the link and its target stay as
  // they were, and the core goes to a fresh name beside it, which the
  // report gives.
  {
    CrasherRun run;
    mkdir((run.dir() + "/cores").c_str(), 0755);
    const std::string target = run.dir() + "/target";
    FILE* f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("precious", f);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), (run.dir() + "/cores/core").c_str()), 0);
    const ShellCrash crash =
        CrashInShell(run, "segv --stderrthreshold=0 --userspace_coredumper_pattern=cores/core");
    EXPECT_EQ(crash.status, 139);
    EXPECT_EQ(ReadFileOrEmpty(target), "precious");
    char link_text[4096] = {};
    EXPECT_GT(readlink((run.dir() + "/cores/core").c_str(), link_text, sizeof(link_text) - 1), 0);
    EXPECT_EQ(std::string(link_text), target);
    EXPECT_THAT(crash.result.stderr_text, HasSubstr("WriteCoreDumpWith(cores/core) returns: 0"));
    std::smatch match;
    static const std::regex kFresh(
        "cores/core is taken by a file this process did not create: the core goes to "
        "(cores/core\\.[0-9]+)\n");
    ASSERT_TRUE(std::regex_search(crash.result.stderr_text, match, kFresh))
        << crash.result.stderr_text;
    EXPECT_TRUE(absl::StartsWith(CheckCore(run.dir() + "/" + match[1].str()), "ok\n"));
  }
  // A world-readable file at the name: the core in it is private.
  {
    CrasherRun run;
    mkdir((run.dir() + "/cores").c_str(), 0755);
    const std::string core = run.dir() + "/cores/core";
    FILE* f = fopen(core.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    chmod(core.c_str(), 0644);
    const ShellCrash crash = CrashInShell(run, "segv --userspace_coredumper_pattern=cores/core");
    EXPECT_EQ(crash.status, 139);
    struct stat st;
    ASSERT_EQ(stat(core.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(absl::StartsWith(CheckCore(core), "ok\n"));
  }
}

TEST(CoreDumpTest, StatusTimesAreThoseOfTheCrashedProcess) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  CrasherRun run;
  const ShellCrash crash =
      CrashInShell(run, "segv --burn_cpu_ms=400 --userspace_coredumper_pattern=cores/core");
  ASSERT_EQ(crash.status, 139);
  const std::vector<std::string> threads = CheckValues(CheckCore(run.dir() + "/cores/core"), "thread");
  ASSERT_FALSE(threads.empty());
  std::smatch match;
  static const std::regex kTimes(R"(utime=([0-9]+)\.([0-9]{6}) stime=([0-9]+)\.([0-9]{6}))");
  ASSERT_TRUE(std::regex_search(threads[0], match, kTimes)) << threads[0];
  const double user = std::stoi(match[1]) + std::stoi(match[2]) / 1e6;
  const double system = std::stoi(match[3]) + std::stoi(match[4]) / 1e6;
  // At least the 400 ms the crasher spent, all in user mode or nearly; not
  // ten times more (ticks taken for milliseconds).
  EXPECT_GE(user + system, 0.35) << threads[0];
  EXPECT_LT(user + system, 3.0) << threads[0];
  EXPECT_LT(std::stoi(match[2]), 1000000);
}

TEST(CoreDumpTest, WriteErrorLeavesTheCoreToTheKernel) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  if (CoresGoToAProgram()) GTEST_SKIP() << "/proc/sys/kernel/core_pattern hands cores to a program";
  CrasherRun run;
  // Files of at most 256 KiB: the process's core cannot be written whole.
  const ShellCrash crash = CrashInShell(
      run, "segv --stderrthreshold=0 --userspace_coredumper_pattern=cores/core.%p", {},
      "prlimit --fsize=262144");
  ASSERT_EQ(crash.status, 139) << crash.result.stderr_text;
  EXPECT_THAT(crash.result.stderr_text, ContainsRegex("WriteCoreDumpWith\\(cores/core.[0-9]+\\) returns: -1"));
  // The kernel wrote its core in the core directory.
  EXPECT_THAT(crash.result.stderr_text, HasSubstr("core dumped"));
}

// A process that has used up its memory still leaves a core where the core
// settings ask for one: its own when it can write it, else the kernel's.
TEST(CoreDumpTest, ProcessOutOfMemoryLeavesACore) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  if (CoresGoToAProgram()) GTEST_SKIP() << "/proc/sys/kernel/core_pattern hands cores to a program";
  CrasherRun run;
  const ShellCrash crash = CrashInShell(
      run,
      "segv --exhaust_memory --stderrthreshold=0 --userspace_coredumper_pattern=cores/core.%p");
  ASSERT_EQ(crash.status, 139) << crash.result.stderr_text;
  const std::string& err = crash.result.stderr_text;
  static const std::regex kOwnCore(R"(WriteCoreDumpWith\(cores/core\.[0-9]+\) returns: 0)");
  EXPECT_TRUE(std::regex_search(err, kOwnCore) || absl::StrContains(err, "(core dumped)")) << err;
  EXPECT_FALSE(base_testing::DirectoryNames(run.dir() + "/cores").empty()) << err;
}

TEST(CoreDumpTest, MoreMappingsThanTheHeaderCountHolds) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  CrasherRun run;
  // Every other page of 520 MiB written: one mapping segment per written
  // page, about 66,600 load headers. The length limit keeps the file small.
  const ShellCrash crash = CrashInShell(
      run, "segv --sparse_mb=520 --userspace_coredumper_limit_mb=8 "
           "--userspace_coredumper_pattern=cores/core");
  ASSERT_EQ(crash.status, 139) << crash.result.stderr_text;
  const std::string core = run.dir() + "/cores/core";
  const std::string report = CheckCore(core);
  ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report.substr(0, 2000);
  const std::vector<std::string> phnum = CheckValues(report, "phnum");
  ASSERT_EQ(phnum.size(), 1u);
  EXPECT_GT(std::stoi(phnum[0]), 65535);
  EXPECT_THAT(CommandOutput(absl::StrCat("readelf -h ", core, " 2>&1")),
              ContainsRegex(absl::StrCat("Number of program headers: +65535 \\(", phnum[0], "\\)")));
  if (GdbReadsCores()) {
    EXPECT_THAT(GdbFrames(Gdb(core, "-ex bt")),
                testing::IsSupersetOf({"<signal handler called>", "ReadBadAddress", "main"}));
  }
}

TEST(CoreDumpTest, MappingPastTheEndOfItsFileDoesNotCutTheCore) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  CrasherRun run;
  const ShellCrash crash = CrashInShell(
      run, absl::StrCat("segv --past_eof_file=", run.dir(),
                        "/short --userspace_coredumper_pattern=cores/core"));
  ASSERT_EQ(crash.status, 139);
  EXPECT_THAT(crash.result.stderr_text, HasSubstr("has unreadable pages, written as zeros"));
  const std::string report = CheckCore(run.dir() + "/cores/core");
  ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report;
  EXPECT_THAT(CheckValues(report, "truncated_data"), testing::ElementsAre("no"));
  EXPECT_THAT(CheckValues(report, "version"), testing::ElementsAre("0x2001"));
}

TEST(CoreDumpTest, RelocatedReadOnlyTablesOfLibrariesAreInTheCore) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  if (!GdbReadsCores()) GTEST_SKIP() << "gdb does not run here";
  CrasherRun run;
  const ShellCrash crash = CrashInShell(
      run, absl::StrCat("segv --relro_lib=", QUORIX_CRASHER_RELRO_LIB_PATH,
                        " --userspace_coredumper_pattern=cores/core"));
  ASSERT_EQ(crash.status, 139) << crash.result.stderr_text;
  const std::string core = run.dir() + "/cores/core";
  ASSERT_TRUE(absl::StartsWith(CheckCore(core), "ok\n"));
  // The table's values as the core holds them, and the functions' addresses.
  // (The library carries no debug information: the table is read as words.)
  const std::string gdb =
      Gdb(core, "-ex 'printf \"table %lx %lx\\n\", ((long*)&crasher_relro_table)[0], "
                "((long*)&crasher_relro_table)[1]' -ex 'printf \"functions %lx %lx\\n\", "
                "&CrasherRelroFirst, &CrasherRelroSecond'");
  std::smatch table, functions;
  const std::regex kTable("table ([0-9a-f]+) ([0-9a-f]+)");
  const std::regex kFunctions("functions ([0-9a-f]+) ([0-9a-f]+)");
  ASSERT_TRUE(std::regex_search(gdb, table, kTable)) << gdb;
  ASSERT_TRUE(std::regex_search(gdb, functions, kFunctions)) << gdb;
  EXPECT_EQ(table[1], functions[1]) << gdb;
  EXPECT_EQ(table[2], functions[2]) << gdb;
  EXPECT_NE(table[1], "0");
}

// ---------------------------------------------------------------------------
// Cores the process writes of itself through WriteCoreDumpWith (the crasher's
// write-core mode): compressors and the record's hooks.

struct OwnCore {
  base_testing::ChildResult result;
  int value = -2;  // WriteCoreDumpWith's result
  int error = -1;
  int selected = -2;
  int thread_state = -2;
  uint64_t sanitized_page = 0;
  uint64_t filtered_page = 0;
  int descriptors_before = -1;  // open descriptors around the call
  int descriptors_after = -2;
};

OwnCore WriteOwnCore(const CrasherRun& run, const std::string& path,
                     std::vector<std::string> flags, std::vector<std::string> env = {}) {
  flags.insert(flags.begin(), {"write-core", path});
  OwnCore core;
  core.result = run.Run(flags, std::move(env));
  std::smatch match;
  static const std::regex kOutcome(
      R"(write-core: result=(-?[0-9]+) errno=([0-9]+) selected=(-?[0-9]+) thread_state=(-?[0-9]+))");
  if (std::regex_search(core.result.stdout_text, match, kOutcome)) {
    core.value = std::stoi(match[1]);
    core.error = std::stoi(match[2]);
    core.selected = std::stoi(match[3]);
    core.thread_state = std::stoi(match[4]);
  }
  static const std::regex kPages(R"(pages: 0x([0-9a-f]+) 0x([0-9a-f]+))");
  if (std::regex_search(core.result.stdout_text, match, kPages)) {
    absl::SimpleHexAtoi(std::string(match[1]), &core.sanitized_page);
    absl::SimpleHexAtoi(std::string(match[2]), &core.filtered_page);
  }
  static const std::regex kDescriptors(R"(descriptors: ([0-9]+) ([0-9]+))");
  if (std::regex_search(core.result.stdout_text, match, kDescriptors)) {
    core.descriptors_before = std::stoi(match[1]);
    core.descriptors_after = std::stoi(match[2]);
  }
  return core;
}

// The first 32 bytes of the crasher's pattern page with `seed`.
std::string CorePattern(uint64_t seed) {
  std::string bytes(32, '\0');
  for (uint64_t k = 0; k < 4; ++k) {
    const uint64_t word = (k + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    memcpy(bytes.data() + 8 * k, &word, 8);
  }
  return bytes;
}

// Whether a load header of the checker's report covers `address`.
bool LoadCovers(const std::string& report, uint64_t address) {
  for (const std::string& load : CheckValues(report, "load")) {
    std::vector<std::string> f = absl::StrSplit(load, ' ');
    uint64_t start = 0, memsz = 0;
    absl::SimpleHexAtoi(f[0], &start);
    absl::SimpleHexAtoi(f[2], &memsz);
    if (start <= address && address < start + memsz) return true;
  }
  return false;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(CoreDumpTest, CompressedCoreDecompressesToACoreDebuggersRead) {
  struct Case {
    std::string compressors;
    std::string suffix;
    std::string decompress;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"gzip -1:.gz", ".gz", "gzip -dc", {}},
      // Found through $PATH past a directory that does not exist.
      {"zstd -1 -q:.zst", ".zst", "zstd -dcq", {"PATH=/nonexistent-dir:/usr/bin:/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressors);
    CrasherRun run;
    const std::string base = run.dir() + "/core";
    const OwnCore own = WriteOwnCore(run, base, {"--core_compressors=" + c.compressors}, c.env);
    ASSERT_EQ(own.value, 0) << own.result.stdout_text << own.result.stderr_text;
    EXPECT_EQ(own.selected, 0);
    EXPECT_FALSE(FileExists(base));
    struct stat st;
    ASSERT_EQ(stat((base + c.suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(CommandOutput(absl::StrCat(c.decompress, " ", base, c.suffix, " > ", base,
                                         " 2>&1; echo $?")),
              "0\n");
    struct stat plain;
    ASSERT_EQ(stat(base.c_str(), &plain), 0);
    EXPECT_LT(st.st_size, plain.st_size);
    const std::string report = CheckCore(base);
    ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report;
    EXPECT_THAT(CheckValues(report, "version"), testing::ElementsAre("0x2001"));
    EXPECT_THAT(CheckValues(report, "truncated_data"), testing::ElementsAre("no"));
    EXPECT_THAT(CommandOutput(absl::StrCat("readelf -h ", base, " 2>&1")),
                ContainsRegex("Type: +CORE"));
    if (GdbReadsCores()) {
      const std::vector<std::string> frames = GdbFrames(Gdb(base, "-ex bt"));
      EXPECT_THAT(frames, testing::IsSupersetOf({"WriteCoreDumpWith", "main"}));
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0], "WriteCoreDumpWith");
    }
  }
}

TEST(CoreDumpTest, CompressorListTakesTheFirstEntryThatRuns) {
  struct Case {
    std::string compressors;
    std::string limit;  // --core_limit_bytes
    int value;
    int error;
    int selected;
    std::string file;  // what the writer created, "" for nothing
  };
  const std::vector<Case> cases = {
      // A program that does not exist, then "uncompressed": the core as it is.
      {"/nonexistent/zz:.zz,", "-1", 0, 0, 1, "core"},
      {"no-such-compressor-here:.zz,gzip:.gz", "-1", 0, 0, 1, "core.gz"},
      // Nothing that runs and no uncompressed entry: no core at all.
      {"/nonexistent/zz:.zz,no-such-compressor-here:.zz", "-1", -1, ENOENT, -1, ""},
      // A length of 0: the compressor is chosen, and nothing is written.
      {"gzip:.gz", "0", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressors);
    CrasherRun run;
    const OwnCore own = WriteOwnCore(
        run, run.dir() + "/core",
        {"--core_compressors=" + c.compressors, "--core_limit_bytes=" + c.limit});
    EXPECT_EQ(own.value, c.value) << own.result.stdout_text << own.result.stderr_text;
    EXPECT_EQ(own.error, c.error);
    EXPECT_EQ(own.selected, c.selected);
    EXPECT_EQ(own.descriptors_after, own.descriptors_before);
    std::vector<std::string> files;
    for (const char* name : {"core", "core.zz", "core.gz"}) {
      if (FileExists(run.dir() + "/" + name)) files.emplace_back(name);
    }
    if (c.file.empty()) {
      EXPECT_THAT(files, testing::IsEmpty());
      if (c.value != 0) {
        EXPECT_THAT(own.result.stderr_text, HasSubstr("Failed to establish compression pipeline: "
                                                      "No such file or directory"));
      }
      continue;
    }
    EXPECT_THAT(files, testing::ElementsAre(c.file));
    const std::string core = run.dir() + "/core";
    if (c.file != "core") {
      ASSERT_EQ(CommandOutput(absl::StrCat("gzip -dc ", core, ".gz > ", core, "; echo $?")), "0\n");
    }
    EXPECT_TRUE(absl::StartsWith(CheckCore(core), "ok\n"));
  }
}

TEST(CoreDumpTest, CompressorThatFailsIsAFailedCore) {
  CrasherRun run;
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"exits-at-once", "exit 0"},
      {"stops-reading", "head -c 1000"},
      {"fails-at-the-end", "cat; exit 3"},
      {"killed", "cat >/dev/null; kill -9 $$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = run.dir() + "/" + c.name;
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\n%s\n", c.script.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);
    const std::string core = run.dir() + "/core-" + c.name;
    const OwnCore own = WriteOwnCore(run, core, {"--core_compressors=" + script + ":.x"});
    EXPECT_EQ(own.value, -1) << own.result.stdout_text << own.result.stderr_text;
    EXPECT_NE(own.error, 0);
    EXPECT_EQ(own.selected, 0);
    EXPECT_EQ(own.descriptors_after, own.descriptors_before);
    EXPECT_EQ(WEXITSTATUS(own.result.wait_status), 1);
  }
}

TEST(CoreDumpTest, CompressorStartsWithItsPipesAndNoBlockedSignal) {
  // The compressor notes what it was given, then compresses nothing but
  // copies: standard input and output are pipes, standard error /dev/null,
  // no other descriptor of the process is open, and no signal is blocked
  // (the core is written while the process blocks nearly every signal).
  CrasherRun run;
  const std::string info = run.dir() + "/info";
  const std::string script = run.dir() + "/notes-then-copies";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%s", R"(#!/usr/bin/python3
import os, shutil, sys
fds = []
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        target = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        continue  # the listing's own descriptor, closed by now
    fds.append(fd + ":" + target.split("[")[0])
blocked = [l.split()[1] for l in open("/proc/self/status") if l.startswith("SigBlk:")]
with open(sys.argv[1], "w") as out:
    out.write(" ".join(fds) + "\nblocked=" + blocked[0] + "\n")
shutil.copyfileobj(sys.stdin.buffer, sys.stdout.buffer)
)");
  fclose(f);
  chmod(script.c_str(), 0755);
  const OwnCore own = WriteOwnCore(
      run, run.dir() + "/core", {absl::StrCat("--core_compressors=", script, " ", info, ":.copy")});
  ASSERT_EQ(own.value, 0) << own.result.stdout_text << own.result.stderr_text;
  EXPECT_EQ(ReadFileOrEmpty(info), "0:pipe: 1:pipe: 2:/dev/null\nblocked=0000000000000000\n");
  EXPECT_TRUE(absl::StartsWith(CheckCore(run.dir() + "/core.copy"), "ok\n"));
}

TEST(CoreDumpTest, LengthLimitCutsTheCompressedStream) {
  CrasherRun run;
  const std::string core = run.dir() + "/core";
  const OwnCore own = WriteOwnCore(
      run, core, {"--core_compressors=gzip -1:.gz", "--core_limit_bytes=20000"});
  ASSERT_EQ(own.value, 0) << own.result.stdout_text << own.result.stderr_text;
  EXPECT_EQ(own.descriptors_after, own.descriptors_before);
  struct stat st;
  ASSERT_EQ(stat((core + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 20000);
  // The start of a core, cut short.
  const std::string head = CommandOutput(absl::StrCat("gzip -dc ", core, ".gz 2>/dev/null | head -c 4"));
  EXPECT_EQ(head, "\x7f" "ELF");
}

TEST(CoreDumpTest, AuxiliaryVectorAgreesWithTheDynamicLinker) {
  // What the dynamic linker shows of another run of the same program: the
  // same entries in the same order, equal values except addresses, which
  // differ from run to run.
  CrasherRun run;
  const OwnCore own = WriteOwnCore(run, run.dir() + "/core", {});
  ASSERT_EQ(own.value, 0) << own.result.stderr_text;
  const base_testing::ChildResult shown = run.Run({"noop"}, {"LD_SHOW_AUXV=1"});
  const std::map<std::string, uint64_t> kTypes = {
      {"AT_SYSINFO_EHDR", 33}, {"AT_MINSIGSTKSZ", 51}, {"AT_HWCAP", 16}, {"AT_PAGESZ", 6},
      {"AT_CLKTCK", 17},       {"AT_PHDR", 3},         {"AT_PHENT", 4},  {"AT_PHNUM", 5},
      {"AT_BASE", 7},          {"AT_FLAGS", 8},        {"AT_ENTRY", 9},  {"AT_UID", 11},
      {"AT_EUID", 12},         {"AT_GID", 13},         {"AT_EGID", 14},  {"AT_SECURE", 23},
      {"AT_RANDOM", 25},       {"AT_HWCAP2", 26},      {"AT_EXECFN", 31}, {"AT_PLATFORM", 15}};
  const std::set<uint64_t> kAddresses = {33, 3, 7, 9, 25, 31, 15};
  auto entry = [&](uint64_t type, uint64_t value) {
    return kAddresses.count(type) != 0 ? absl::StrCat(type, " address")
                                       : absl::StrFormat("%d %x", type, value);
  };
  std::vector<std::string> expected;
  static const std::regex kLine(R"(^(AT_[A-Z0-9_]+|AT_\?\?\? \(0x([0-9a-f]+)\)): +(\S+)$)");
  for (const std::string& line : Lines(shown.stdout_text + shown.stderr_text)) {
    std::smatch match;
    if (!std::regex_search(line, match, kLine)) continue;
    uint64_t type = 0;
    if (match[2].matched) {
      absl::SimpleHexAtoi(std::string(match[2]), &type);
    } else {
      ASSERT_TRUE(kTypes.count(match[1]) != 0) << line;
      type = kTypes.at(match[1]);
    }
    const std::string text = match[3];
    uint64_t value = 0;
    if (kAddresses.count(type) == 0) {
      const bool hex = absl::StartsWith(text, "0x") || type == 16;
      ASSERT_TRUE(hex ? absl::SimpleHexAtoi(text, &value) : absl::SimpleAtoi(text, &value))
          << line;
    }
    expected.push_back(entry(type, value));
  }
  ASSERT_GT(expected.size(), 10u) << shown.stdout_text << shown.stderr_text;
  std::vector<std::string> noted;
  for (const std::string& pair : CheckValues(CheckCore(run.dir() + "/core"), "auxv")) {
    std::vector<std::string> f = absl::StrSplit(pair, ' ');
    uint64_t type = 0, value = 0;
    absl::SimpleAtoi(f[0], &type);
    absl::SimpleHexAtoi(f[1], &value);
    noted.push_back(entry(type, value));
  }
  EXPECT_EQ(noted, expected);
}

TEST(CoreDumpTest, RecordHooksShapeTheCore) {
  CrasherRun run;
  const std::string sanitized = CorePattern(0xA), filtered = CorePattern(0xB);
  // Without hooks both pattern pages are in the core, and the user area.
  const OwnCore plain = WriteOwnCore(run, run.dir() + "/plain", {});
  ASSERT_EQ(plain.value, 0) << plain.result.stderr_text;
  EXPECT_EQ(plain.thread_state, -1);
  const std::string plain_bytes = ReadFileOrEmpty(run.dir() + "/plain");
  EXPECT_THAT(plain_bytes, HasSubstr(sanitized));
  EXPECT_THAT(plain_bytes, HasSubstr(filtered));
  const std::string plain_report = CheckCore(run.dir() + "/plain");
  ASSERT_TRUE(absl::StartsWith(plain_report, "ok\n")) << plain_report;
  EXPECT_THAT(CheckValues(plain_report, "user_area"), testing::ElementsAre("yes"));
  EXPECT_THAT(CheckValues(plain_report, "extra"), testing::IsEmpty());
  EXPECT_TRUE(LoadCovers(plain_report, plain.filtered_page));

  // With them: the sanitized page is written as zeros, the filtered one is
  // left out, the callback saw every thread and left the user area out, and
  // the extra note comes after the standard ones.
  const OwnCore hooked =
      WriteOwnCore(run, run.dir() + "/hooked", {"--core_hooks", "--threads=2"});
  ASSERT_EQ(hooked.value, 0) << hooked.result.stderr_text;
  EXPECT_EQ(hooked.thread_state, 3);
  const std::string hooked_bytes = ReadFileOrEmpty(run.dir() + "/hooked");
  EXPECT_THAT(hooked_bytes, Not(HasSubstr(sanitized)));
  EXPECT_THAT(hooked_bytes, Not(HasSubstr(filtered)));
  const std::string report = CheckCore(run.dir() + "/hooked");
  ASSERT_TRUE(absl::StartsWith(report, "ok\n")) << report;
  EXPECT_EQ(CheckValues(report, "thread").size(), 3u);
  EXPECT_THAT(CheckValues(report, "user_area"), testing::ElementsAre("no"));
  EXPECT_THAT(CheckValues(report, "extra"), testing::ElementsAre("QTST 51 extra note"));
  EXPECT_TRUE(LoadCovers(report, hooked.sanitized_page));
  EXPECT_FALSE(LoadCovers(report, hooked.filtered_page));
  EXPECT_THAT(CommandOutput(absl::StrCat("readelf -nW ", run.dir(), "/hooked 2>&1")),
              HasSubstr("QTST"));
}

// ---------------------------------------------------------------------------
// The debugger on failure.

// The process id of the crash banner in `text`, or 0.
int BannerPid(const std::string& text) {
  std::smatch match;
  static const std::regex kBanner(R"(received by PID ([0-9]+) )");
  int pid = 0;
  if (std::regex_search(text, match, kBanner)) (void)absl::SimpleAtoi(match[1].str(), &pid);
  return pid;
}

// Waits up to a minute for `path` to hold `lines` lines.
std::vector<std::string> AwaitLines(const std::string& path, size_t lines) {
  std::vector<std::string> read;
  for (int i = 0; i < 6000; ++i) {
    read = Lines(ReadFileOrEmpty(path));
    if (read.size() >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read;
}

// The state letter of /proc/<pid>/stat ('S', 'T', ...), or 0.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/stat"));
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A file to give the crasher as standard input: not a terminal.
std::string InputFile(const CrasherRun& run) {
  const std::string path = run.dir() + "/input";
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) fclose(f);
  return path;
}

TEST(DebuggerOnFailureTest, CommandRunsAtStartUpAndAtTheCrashWithoutWaiting) {
  CrasherRun run;
  const std::string out = run.dir() + "/dbg.txt";
  const auto result =
      run.Run({"segv", "--stderrthreshold=0",
               "--debugger_command=echo %p %f %w INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0 >> " + out});
  EXPECT_TRUE(KilledBy(result.wait_status, SIGSEGV)) << result.stderr_text;
  const int pid = BannerPid(result.stderr_text);
  ASSERT_GT(pid, 0) << result.stderr_text;
  EXPECT_EQ(CountOf(result.stderr_text, "Not waiting for debugger to attach"), 2);
  // The shells run on their own: the lines come in either order.
  const std::string exe = absl::StrCat(pid, " /proc/", pid, "/exe ");
  EXPECT_THAT(AwaitLines(out, 2),
              testing::UnorderedElementsAre(testing::StartsWith(exe + "InitQuorix"),
                                            testing::StartsWith(exe + "FailureSignalHandler")));
}

TEST(DebuggerOnFailureTest, EnvironmentDebuggerRunsOnlyAtTheCrash) {
  CrasherRun run;
  const std::string script = run.dir() + "/dbg.sh";
  const std::string record = run.dir() + "/dbg.txt";
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Standard input is not a terminal, so the process stops itself once
    // the command runs: the command continues it.
    fprintf(f,
            "#!/bin/sh\n"
            "echo \"$@\" >> %s\n"
            "while ! grep -q '^State:[[:space:]]*T' /proc/$2/status; do sleep 0.05; done\n"
            "kill -CONT $2\n",
            record.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);
  }
  // Raw INFO lines reach standard error with the threshold at INFO.
  LiveCrasher crasher(run, {"segv", "--stderrthreshold=0"}, {"QUORIX_DEBUG_ON_FAILURE=" + script},
                      {.file = InputFile(run)});
  const int status = crasher.WaitAtMost(120);
  EXPECT_TRUE(KilledBy(status, SIGSEGV)) << crasher.Stderr();
  const int pid = BannerPid(crasher.Stderr());
  ASSERT_GT(pid, 0) << crasher.Stderr();
  EXPECT_THAT(Lines(ReadFileOrEmpty(record)),
              testing::ElementsAre(absl::StrCat("/proc/", pid, "/exe ", pid)));
  EXPECT_THAT(crasher.Stderr(), HasSubstr("Starting debugger with command: " + script +
                                          " %f %p"));
}

TEST(DebuggerOnFailureTest, GdbAttachesToTheStoppedProcessBeforeTheReport) {
  if (CommandOutput("command -v gdb").empty()) GTEST_SKIP() << "gdb is not installed";
  CrasherRun run;
  LiveCrasher crasher(
      run,
      {"segv", "--stderrthreshold=0",
       "--debugger_command=gdb -batch -p %p -ex \"info threads\" -ex detach; kill -CONT %p"},
      {}, {.file = InputFile(run)});
  const int status = crasher.WaitAtMost(300);
  const std::string out = crasher.Stdout();
  const std::string err = crasher.Stderr();
  if (absl::StrContains(out + err, "ptrace: Operation not permitted")) {
    GTEST_SKIP() << "gdb cannot attach here: " << out;
  }
  EXPECT_TRUE(KilledBy(status, SIGSEGV)) << err;
  // Once at start-up, once at the crash: each time gdb listed the threads.
  EXPECT_GE(CountOf(out, "(LWP "), 2) << out;
  EXPECT_EQ(CountOf(err, "Debugger attached"), 2) << err;
  const size_t attached = err.rfind("Debugger attached");
  const size_t banner = err.find("*** SIGSEGV");
  ASSERT_NE(banner, std::string::npos) << err;
  EXPECT_LT(attached, banner) << err;
}

TEST(DebuggerOnFailureTest, BadCommandLeavesTimeToAttachAndNeverStops) {
  CrasherRun run;
  LiveCrasher crasher(run, {"segv", "--debugger_command=x %"}, {}, {.file = InputFile(run)});
  ASSERT_TRUE(crasher.AwaitOutput(true, "seconds to re-attach")) << crasher.Stderr();
  const std::string err = crasher.Stderr();
  EXPECT_THAT(err, HasSubstr("Unexpected trailing '%'\n"));
  EXPECT_THAT(err, ContainsRegex(absl::StrCat(
                       "Debugger \\(pid=[0-9]+\\) exited with status=1\n"
                       "You have 60 seconds to re-attach to pid=", crasher.pid(), "\n")));
  // The command never ran: the process sleeps, it did not stop itself.
  EXPECT_NE(ProcessState(crasher.pid()), 'T');
  EXPECT_THAT(err, Not(HasSubstr("Debugger attached")));
}

// How the command ended, in the notice that leaves time to attach: the exit
// status (the shell's 127 for a command it cannot find, 128 + the signal
// for a command killed), or the signal that killed the command's watcher;
// never a raw wait status.
TEST(DebuggerOnFailureTest, TheNoticeShowsTheExitStatusOrTheSignal) {
  struct Case {
    std::string command;
    std::string end;
  } cases[] = {
      {"exit 3", "exited with status=3"},
      {"no_such_debugger_program %p", "exited with status=127"},
      {"kill -KILL $$", "exited with status=137"},
      // The watcher (the shell's parent) killed: the process continued first.
      {"kill -CONT %p; kill -KILL $PPID", "was killed by signal 9 \\(SIGKILL\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CrasherRun run;
    LiveCrasher crasher(run, {"segv", "--debugger_command=" + c.command}, {},
                        {.file = InputFile(run)});
    ASSERT_TRUE(crasher.AwaitOutput(true, "seconds to re-attach")) << crasher.Stderr();
    EXPECT_THAT(crasher.Stderr(),
                ContainsRegex(absl::StrCat("Debugger \\(pid=[0-9]+\\) ", c.end,
                                           "\nYou have 60 seconds to re-attach to pid=",
                                           crasher.pid(), "\n")));
  }
}

TEST(DebuggerOnFailureTest, BadCommandUnderATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) is missing";
  CrasherRun run;
  LiveCrasher crasher(run, {"segv", "--debugger_command=x %"}, {}, {.terminal = true});
  ASSERT_TRUE(crasher.AwaitOutput(false, "seconds to re-attach")) << crasher.Stdout();
  const std::string out = crasher.Stdout();
  EXPECT_THAT(out, HasSubstr("Unexpected trailing '%'"));
  std::smatch match;
  static const std::regex kNotice(R"(You have 60 seconds to re-attach to pid=([0-9]+))");
  ASSERT_TRUE(std::regex_search(out, match, kNotice)) << out;
  int pid = 0;
  ASSERT_TRUE(absl::SimpleAtoi(match[1].str(), &pid));
  EXPECT_NE(ProcessState(pid), 'T');
  // The crasher ignores the terminal's hang-up: end it here.
  kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------
// The profiling timers, seen from outside.

// The thread ids that the thread-notify timers of /proc/<pid>/timers with
// `signal` deliver to.
std::vector<int> TimerThreads(pid_t pid, int signal) {
  std::vector<int> tids;
  const std::vector<std::string> lines =
      absl::StrSplit(ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/timers")), '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    absl::string_view notify = lines[i + 1];
    int tid = 0;
    if (absl::StartsWith(lines[i], absl::StrCat("signal: ", signal, "/")) &&
        absl::ConsumePrefix(&notify, "notify: signal/tid.") && absl::SimpleAtoi(notify, &tid)) {
      tids.push_back(tid);
    }
  }
  return tids;
}

TEST(ProfilingTimersTest, PerThreadTimersAndTheProfilingGroup) {
  const std::vector<std::string> env = {"CPUPROFILE_USE_PER_THREAD_TIMERS=1",
                                        "CPUPROFILE_FREQUENCY=250"};
  {
    CrasherRun run;
    LiveCrasher crasher(run, {"wait"}, env);
    ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n"));
    // One timer per registered thread: the main thread (registered by
    // start-up) and each thread the thread library started, all of them
    // threads of this process.
    const std::vector<int> tids = TimerThreads(crasher.pid(), SIGPROF);
    EXPECT_THAT(tids, testing::Contains(crasher.pid()));
    for (int tid : tids) {
      EXPECT_TRUE(access(absl::StrCat("/proc/", crasher.pid(), "/task/", tid).c_str(), F_OK) == 0)
          << tid;
    }
    EXPECT_EQ(std::set<int>(tids.begin(), tids.end()).size(), tids.size());
    EXPECT_TRUE(MasksOf(crasher.pid()).Ignored(SIGPROF));
  }
  {
    CrasherRun run;
    LiveCrasher crasher(run, {"wait", "--install_named_signal_handlers=failure,stackdump"}, env);
    ASSERT_TRUE(crasher.AwaitOutput(false, "ready\n"));
    EXPECT_THAT(TimerThreads(crasher.pid(), SIGPROF), testing::IsEmpty());
    const SignalMasks masks = MasksOf(crasher.pid());
    EXPECT_FALSE(masks.Ignored(SIGPROF));
    EXPECT_FALSE(masks.Caught(SIGPROF));
  }
}

}  // namespace
