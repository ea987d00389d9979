// The thread dumps, the exit watcher, threaded logging and the contention
// trace seen from outside, through thread_dump_driver.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/pipe_test_util.h"
#include "base/strace_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

const char* DriverPath() { return QUORIX_THREAD_DUMP_DRIVER_PATH; }

// The text of one file of `directory` whose name contains `part`.
std::string ReadFileNamed(const std::string& directory, const std::string& part) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !entry.is_symlink() && absl::StrContains(name, part)) {
      return base_testing::ReadFileOrEmpty(entry.path().string());
    }
  }
  return "";
}

TEST(StackDumpProcessTest, WithoutTheStackDumpGroupEveryOtherThreadShowsItsKernelStack) {
  const auto r = RunChild({DriverPath(), "dump", "--install_named_signal_handlers=failure"});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  const std::string& out = r.stdout_text;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(std::regex_search(
        out, std::regex(absl::StrCat("--- Thread [0-9a-f]+ \\(name: ", name,
                                     "/[0-9]+\\) stack: ---\nstatus: could not fetch userspace "
                                     "stack trace, showing kernel stack instead\\.\n"))))
        << out;
  }
  // Every other thread fails at once: no time-out is waited for.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("failures (\\d+)\nelapsed_ms (\\d+)")));
  EXPECT_GE(std::stoi(match[1]), 3);
  EXPECT_LT(std::stoi(match[2]), 5000);
  EXPECT_THAT(out, HasSubstr(absl::StrCat("---- No stack trace for ", match[1].str(),
                                          " threads ----\n")));
  // Readable as root; otherwise the error line with its hint.
  EXPECT_TRUE(absl::StrContains(out, "kernel stack of /proc/self/task/") ||
              absl::StrContains(out, "ERROR: Failed to read kernel stack from /proc/self/task/"))
      << out;
}

TEST(StackDumpProcessTest, WithTheGroupEveryThreadIsCaptured) {
  const auto r = RunChild({DriverPath(), "dump"});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("failures 0\n"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("could not fetch userspace stack trace")));
}

// ---------------------------------------------------------------------------
// The exit watcher.

// An exit handler that never returns, registered before start-up (it runs
// after the thread library's own, which arms the watcher) or after it (it
// runs before that one: the watcher is armed as the exit begins, by the
// main thread's exit, before any exit handler). Before, the late one hung
// for good, the watcher never armed (bounded here by `timeout`).
TEST(ExitWatcherProcessTest, AHangingExitGetsSigtrap) {
  for (const char* mode : {"exit-hang", "exit-hang-late"}) {
    SCOPED_TRACE(mode);
    const absl::Time start = absl::Now();
    const auto r = RunChild(
        {"timeout", "--signal=KILL", "60", DriverPath(), mode, "--exit_timeout_seconds=0"});
    const absl::Duration took = absl::Now() - start;
    EXPECT_THAT(r.stdout_text, HasSubstr("exiting\n"));
    EXPECT_THAT(r.stderr_text, HasSubstr("exit() hanging: killing process with SIGTRAP\n"));
    // The failure handler reports the SIGTRAP and ends the process by it.
    EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGTRAP)
        << r.wait_status << "\n" << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr("*** SIGTRAP"));
    // Noticed within about a second; generous for a loaded machine.
    EXPECT_LT(took, absl::Seconds(12));
  }
}

TEST(ExitWatcherProcessTest, WithSigtrapIgnoredTheProcessExitsWithStatusTwo) {
  const absl::Time start = absl::Now();
  const auto r = RunChild({DriverPath(), "exit-hang-notrap", "--exit_timeout_seconds=0"});
  const absl::Duration took = absl::Now() - start;
  EXPECT_THAT(r.stderr_text, HasSubstr("exit() hanging: killing process with SIGTRAP\n"
                                       "exit() hanging: exiting process with _exit()\n"));
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 2) << r.wait_status;
  EXPECT_GE(took, absl::Seconds(14));
}

// The default of --exit_timeout_seconds as --helpfull shows it.
std::string ExitTimeoutDefault(const std::vector<std::string>& env) {
  const auto r = RunChild({DriverPath(), "dump", "--helpfull"}, env);
  const std::string all = r.stdout_text + r.stderr_text;
  std::smatch match;
  if (!std::regex_search(all, match,
                         std::regex("--exit_timeout_seconds \\([\\s\\S]*?\\);\\s+default: ([^;]+);"))) {
    return "not found in:\n" + all.substr(0, 2000);
  }
  return match[1];
}

TEST(ExitWatcherProcessTest, TheDefaultTimeoutComesFromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  for (const Case& c : {Case{{"-ZALT_TASK_HANDLE", "-QUORIX_EXIT_TIMEOUT_SECONDS"}, "30"},
                        Case{{"ZALT_TASK_HANDLE=task/7", "-QUORIX_EXIT_TIMEOUT_SECONDS"}, "180"},
                        Case{{"ZALT_TASK_HANDLE=task/7", "QUORIX_EXIT_TIMEOUT_SECONDS=7"}, "7"}}) {
    EXPECT_EQ(ExitTimeoutDefault(c.env), c.expected) << c.env[0] << " " << c.env[1];
  }
}

TEST(ExitWatcherProcessTest, AnEnvironmentValueThatDoesNotParseEndsTheProcess) {
  const auto r = RunChild({DriverPath(), "dump"}, {"QUORIX_EXIT_TIMEOUT_SECONDS=soon"});
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 1) << r.wait_status;
  EXPECT_THAT(r.stderr_text, HasSubstr("ERROR: error parsing env variable "
                                       "'QUORIX_EXIT_TIMEOUT_SECONDS' with value 'soon'"));
}

// ---------------------------------------------------------------------------
// Threaded logging.

TEST(ThreadedLoggingProcessTest, EveryLineLoggedBeforeExitReachesTheLogFile) {
  const std::string dir = base_testing::MakeTempDir("threaded_log");
  constexpr int kLines = 5000;
  const auto r = RunChild({DriverPath(), "log", std::to_string(kLines), "--log_dir=" + dir});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("logger thread 1\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("wrapped INFO 1 WARNING 1 ERROR 0\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("same after enabling again 1\n"));
  const std::string info = ReadFileNamed(dir, ".log.INFO.");
  EXPECT_THAT(info, HasSubstr("Enabling threaded logging for severity WARNING\n"));
  int lines = 0;
  for (absl::string_view line : absl::StrSplit(info, '\n')) {
    if (absl::StrContains(line, "] line ")) ++lines;
  }
  EXPECT_EQ(lines, kLines);
  EXPECT_THAT(info, HasSubstr(absl::StrCat("] line ", kLines - 1, "\n")));
}

TEST(ThreadedLoggingProcessTest, DisabledTheThreadRunsButNothingIsWrapped) {
  const std::string dir = base_testing::MakeTempDir("threaded_log_off");
  const auto r =
      RunChild({DriverPath(), "log", "10", "--log_dir=" + dir, "--disable_threaded_logging"});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("logger thread 1\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("wrapped INFO 0 WARNING 0 ERROR 0\n"));
  EXPECT_THAT(ReadFileNamed(dir, ".log.INFO."), HasSubstr("] line 9\n"));
}

// A fatal message while the "Logger" thread is stuck in a write (its
// destination never returns): the fatal message's flush of the log sinks
// waits no longer than the end's bound (one second here), and the process
// ends by SIGABRT with the fatal line on standard error. Before, that flush
// waited for the thread with no deadline: the process never ended.
TEST(ThreadedLoggingProcessTest, AFatalMessageWithTheThreadStuckEndsWithinTheBound) {
  const std::string dir = base_testing::MakeTempDir("fatal_stuck_logger");
  const std::string out = dir + "/stdout";
  const std::string err = dir + "/stderr";
  const pid_t child = base_testing::SpawnChild(
      {DriverPath(), "fatal-stuck-logger", "--log_dir=" + dir}, {}, {"", out, err});
  ASSERT_GT(child, 0);
  // Only a bound on a hang: a busy machine.
  const absl::Time end = absl::Now() + absl::Seconds(120);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && absl::Now() < end) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  const std::string err_text = base_testing::ReadFileOrEmpty(err);
  ASSERT_EQ(reaped, child) << "no end within 120 s\n" << err_text;
  EXPECT_EQ(base_testing::ReadFileOrEmpty(out), "fatal\n");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << "\n" << err_text;
  EXPECT_THAT(err_text, HasSubstr("fatal with the \"Logger\" thread stuck"));
}

// A driver that goes on when told to on its standard input ("fatal-on-input",
// "late-line"): started, and ready, with its log files begun in `dir`; the
// log files' writes may be held meanwhile (strace on their paths, a log
// device that stopped answering) before it is told to go on.
class DriverOnInput {
 public:
  DriverOnInput(const std::string& mode, const std::string& stem)
      : dir_(base_testing::MakeTempDir(stem)), out_(dir_ + "/stdout"), err_(dir_ + "/stderr") {
    const std::string in = dir_ + "/stdin";
    if (mkfifo(in.c_str(), 0600) != 0) return;
    // Held open for reading and writing first, so that the child's open of
    // its end does not wait for a writer.
    go_ = open(in.c_str(), O_RDWR | O_CLOEXEC);
    if (go_ < 0) return;
    // The leak check at exit cannot run under strace, which may trace it.
    child_ = base_testing::SpawnChild({DriverPath(), mode, "--log_dir=" + dir_},
                                      {"ASAN_OPTIONS=detect_leaks=0"}, {in, out_, err_});
  }
  ~DriverOnInput() {
    if (strace_ > 0) {
      kill(strace_, SIGKILL);
      waitpid(strace_, nullptr, 0);
    }
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (go_ >= 0) close(go_);
  }
  DriverOnInput(const DriverOnInput&) = delete;
  DriverOnInput& operator=(const DriverOnInput&) = delete;

  // Whether it started and said "ready" (within two minutes: a busy machine).
  ::testing::AssertionResult Ready() {
    if (child_ <= 0) return ::testing::AssertionFailure() << "the driver did not start";
    const absl::Time bound = absl::Now() + absl::Seconds(120);
    while (base_testing::ReadFileOrEmpty(out_) != "ready\n" && absl::Now() < bound) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    if (base_testing::ReadFileOrEmpty(out_) == "ready\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not ready\n" << Err();
  }

  // The log files of the directory (the links left out).
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_symlink() && entry.is_regular_file() && absl::StrContains(name, ".log.")) {
        files.push_back(entry.path().string());
      }
    }
    return files;
  }

  // The names a severity's file, not begun yet, may take within the next
  // minute (<...>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>), named after the
  // file of `begun` ("INFO").
  std::vector<std::string> NamesOfALaterFile(const std::string& begun,
                                             const std::string& severity) const {
    std::vector<std::string> names;
    const std::string part = ".log." + begun + ".";
    for (const std::string& file : LogFiles()) {
      if (!absl::StrContains(file, part)) continue;
      const std::string prefix = file.substr(0, file.find(part)) + ".log." + severity + ".";
      const absl::Time now = absl::Now();
      for (int second = -2; second <= 60; ++second) {
        names.push_back(absl::StrCat(
            prefix,
            absl::FormatTime("%Y%m%d-%H%M%S", now + absl::Seconds(second), absl::LocalTimeZone()),
            ".", child_));
      }
    }
    return names;
  }

  // Holds every write to `paths`, from any thread. An empty string when
  // held; otherwise why the test must skip (strace cannot run here).
  std::string HoldWritesTo(const std::vector<std::string>& paths, std::string* error) {
    std::vector<std::string> args = {"-f", "-p", std::to_string(child_)};
    for (const std::string& path : paths) {
      args.push_back("-P");
      args.push_back(path);
    }
    std::vector<pid_t> tids;
    for (const std::string& task :
         base_testing::DirectoryNames(absl::StrCat("/proc/", child_, "/task"))) {
      tids.push_back(std::stoi(task));
    }
    const base_testing::HeldWrites held =
        base_testing::HoldWrites(child_, args, tids, std::chrono::seconds(120));
    strace_ = held.pid;
    *error = held.error;
    return held.skip;
  }

  // Tells it to go on and waits for its end: the process has ended once
  // its main thread has; a thread held in a write then waits for strace,
  // which is killed, before the process can be reaped. Returns the wait
  // status, and in *took how long the main thread took to end.
  int GoAndWait(absl::Duration* took) {
    const absl::Time asked = absl::Now();
    if (write(go_, "go\n", 3) != 3) return -1;
    while (absl::Now() < asked + absl::Seconds(120) &&
           !absl::StrContains(
               base_testing::ReadFileOrEmpty(absl::StrCat("/proc/", child_, "/status")),
               "State:\tZ")) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    *took = absl::Now() - asked;
    if (strace_ > 0) {
      kill(strace_, SIGKILL);
      waitpid(strace_, nullptr, 0);
      strace_ = -1;
    }
    int status = -1;
    if (waitpid(child_, &status, 0) == child_) child_ = -1;
    return status;
  }

  std::string Err() const { return base_testing::ReadFileOrEmpty(err_); }
  // The text of the log files whose names hold `part` (".log.INFO.").
  std::string LogText(const std::string& part) const {
    std::string text;
    for (const std::string& file : LogFiles()) {
      if (absl::StrContains(file, part)) text += base_testing::ReadFileOrEmpty(file);
    }
    return text;
  }

 private:
  const std::string dir_;
  const std::string out_;
  const std::string err_;
  int go_ = -1;
  pid_t child_ = -1;
  pid_t strace_ = -1;
};

// A fatal message with every write to the log files held (strace on their
// paths: a log device that stopped answering, as a hard network mount
// holds a writer until SIGKILL), the FATAL file's among them: the fatal
// line's own writes to the ERROR and FATAL files no longer hold its thread
// past the end's bound (one second here). The process ends as a fatal
// message ends it, by SIGABRT with the fatal line on standard error, long
// before the exit watcher's SIGTRAP at 30 s. Before, the fatal thread stuck
// in its write of the ERROR file, and the watcher ended the process.
TEST(ThreadedLoggingProcessTest, AFatalMessageWithEveryLogFileWriteHeldEndsAsAFatalMessage) {
  DriverOnInput driver("fatal-on-input", "fatal_held_files");
  ASSERT_TRUE(driver.Ready());
  std::vector<std::string> held = driver.LogFiles();
  ASSERT_EQ(held.size(), 3u) << "the INFO, WARNING and ERROR files";
  for (const std::string& name : driver.NamesOfALaterFile("ERROR", "FATAL")) held.push_back(name);
  std::string error;
  const std::string skip = driver.HoldWritesTo(held, &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(error.empty()) << error;
  absl::Duration took;
  const int status = driver.GoAndWait(&took);
  const std::string err = driver.Err();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
      << status << " after " << took << "\n" << err;
  EXPECT_THAT(err, HasSubstr("fatal with the log files held"));
  EXPECT_THAT(err, HasSubstr("SIGABRT"));
  EXPECT_THAT(err, Not(HasSubstr("exit() hanging")));
  EXPECT_THAT(err, Not(HasSubstr("SIGTRAP")));
  std::cout << "ended " << took << " after the fatal message was asked for\n";
}

// A line logged by an exit handler that runs after the log files' end. When
// the exit's flush came in time, the line is written through to the file.
// When every write to the log files is held, the end passes its bound, the
// files end, and the exit's line counts what was not written: the late
// line, in no count then, is said on standard error on its own. Before, it
// was dropped silently.
TEST(ThreadedLoggingProcessTest, ALineAfterTheExitsEndIsWrittenOrSaid) {
  {
    DriverOnInput driver("late-line", "late_line_written");
    ASSERT_TRUE(driver.Ready());
    absl::Duration took;
    const int status = driver.GoAndWait(&took);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Err();
    EXPECT_THAT(driver.LogText(".log.INFO."), HasSubstr("] a line after the exit's count\n"));
    EXPECT_THAT(driver.Err(), Not(HasSubstr("log lines not written")));
  }
  DriverOnInput driver("late-line", "late_line_held");
  ASSERT_TRUE(driver.Ready());
  std::string error;
  const std::string skip = driver.HoldWritesTo(driver.LogFiles(), &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(error.empty()) << error;
  absl::Duration took;
  const int status = driver.GoAndWait(&took);
  const std::string err = driver.Err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " after " << took
                                                             << "\n" << err;
  const size_t count = err.find("Exiting with ");
  ASSERT_NE(count, std::string::npos) << err;
  const size_t late = err.find(
      "A log line was logged after the exit counted its lines, and it was not written: the "
      "end's bound for the log files had passed\n");
  ASSERT_NE(late, std::string::npos) << err;
  EXPECT_LT(count, late) << err;
  EXPECT_THAT(driver.LogText(".log.INFO."), Not(HasSubstr("a line after the exit's count")));
}

// A failure with standard error a pipe that nobody reads (full): an
// exception that nobody catches begins the end and arms the exit watcher,
// writes its lines within the end's deadline and ends by its abort (whose
// report dies by SIGABRT at its alarm, the banner not taken); a raw fatal
// message, whose own line is a plain write of the raw logging layer, is
// ended by the exit watcher, armed as the message began. Before, each
// hung for good, with neither an alarm nor the watcher (bounded here by
// `timeout`).
TEST(FailureProcessTest, AFailureWithStandardErrorNobodyReadsEnds) {
  struct Case {
    const char* mode;
    std::vector<std::string> flags;
    std::vector<int> signals;  // how it may end
  };
  const Case cases[] = {
      {"throw", {}, {SIGABRT}},
      {"raw-fatal", {"--exit_timeout_seconds=1"}, {SIGABRT, SIGTRAP}},
  };
  const std::string dir = base_testing::MakeTempDir("failure_full_stderr");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    base_testing::FullFifo err(absl::StrCat(dir, "/", c.mode, ".stderr"));
    ASSERT_TRUE(err.ok()) << err.error();
    ASSERT_TRUE(err.Fill()) << err.error();
    std::vector<std::string> argv = {"timeout", "--signal=KILL", "60", DriverPath(), c.mode,
                                     "--dump_stack_frames_limit=1"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const absl::Time start = absl::Now();
    const pid_t child =
        base_testing::SpawnChild(argv, {}, {"", dir + "/stdout", err.path()});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const absl::Duration took = absl::Now() - start;
    ASSERT_TRUE(WIFSIGNALED(status)) << status << " after " << took;
    EXPECT_THAT(c.signals, ::testing::Contains(WTERMSIG(status))) << " after " << took;
    EXPECT_NE(WTERMSIG(status), SIGKILL) << "it did not end within 60 s";
    EXPECT_LT(took, absl::Seconds(30));
    std::cout << c.mode << ": ended by signal " << WTERMSIG(status) << " after " << took << "\n";
  }
}

// ---------------------------------------------------------------------------
// The contention trace file.

TEST(ContentionTraceProcessTest, TheTraceFileGoesToTheFirstLogDirectory) {
  const std::string dir = base_testing::MakeTempDir("synch_trace");
  const auto r = RunChild({DriverPath(), "contend", "--log_dir=" + dir, "--synch_trace_to_file",
                           "--synch_contend_trace=1", "--synch_stack_depth=100"});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  const std::string trace = base_testing::ReadFileOrEmpty(dir + "/quorix_synch.trace");
  ASSERT_THAT(trace, HasSubstr("--- Memory map: ---\n"));
  EXPECT_THAT(trace, HasSubstr("--- Trace: ---\nsampling period = 1\n"));
  EXPECT_LT(trace.find("--- Memory map: ---"), trace.find("--- Trace: ---"));
  int traced = 0;
  const std::regex full(" *[0-9]+\\.[0-9]{6} .+  obj 0x[0-9a-f]+ thread [0-9]+ -?[0-9]+ [0-9]+ @"
                        "((\t0x[0-9a-f]+)*)");
  const std::vector<std::string> lines =
      absl::StrSplit(trace.substr(trace.find("--- Trace: ---")), '\n', absl::SkipEmpty());
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, full)) continue;
    ++traced;
    // At most 40 addresses, whatever --synch_stack_depth asks.
    EXPECT_LE(std::count(line.begin(), line.end(), '\t'), 40) << line;
  }
  EXPECT_GE(traced, 1) << trace.substr(trace.find("--- Trace: ---"));
}

}  // namespace
