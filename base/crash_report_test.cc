// The crash report seen from outside: the test runs `crasher` (base/crasher.cc)
// in each of its modes and reads what a user of the process sees: standard
// error, the log files, the task status file, the exit status, /proc, and
// what strace, gdb, readelf, nm and addr2line show.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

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

// One run of the crasher with its own status and log directories.
class CrasherRun {
 public:
  CrasherRun() : dir_(MakeTempDir("crash")) {
    mkdir((dir_ + "/st").c_str(), 0755);
    mkdir((dir_ + "/logs").c_str(), 0755);
  }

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
    std::string program = kCrasher;
    if (input.terminal) {
      std::string command;
      for (const std::string& arg : args) {
        std::string quoted = "'";
        for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        absl::StrAppend(&command, command.empty() ? "" : " ", quoted, "'");
      }
      program = "/usr/bin/script";
      args = {program, "-qefc", command, "/dev/null"};
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    for (const std::string& change : run.Env(std::move(env))) {
      const std::string name = change[0] == '-' ? change.substr(1)
                                                : change.substr(0, change.find('='));
      std::erase_if(environment, [&](const std::string& e) {
        return e.compare(0, name.size() + 1, name + "=") == 0;
      });
      if (change[0] != '-') environment.push_back(change);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!input.file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 0, input.file.c_str(), O_RDONLY, 0);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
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
  rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  if (limit.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard core limit is not unlimited";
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
    std::string command = absl::StrCat("cd ", run.dir(), " && ulimit -c unlimited && exec ",
                                       kCrasher, " segv");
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
    // The harness starts every child with a soft limit of 0, so only the
    // lowering is visible: 0 and the hard limit kept.
    EXPECT_THAT(limits, ContainsRegex("Max core file size +0 +unlimited")) << allow;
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
                       "Debugger \\(pid=[0-9]+\\) exited with status=256\n"
                       "You have 60 seconds to re-attach to pid=", crasher.pid(), "\n")));
  // The command never ran: the process sleeps, it did not stop itself.
  EXPECT_NE(ProcessState(crasher.pid()), 'T');
  EXPECT_THAT(err, Not(HasSubstr("Debugger attached")));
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
