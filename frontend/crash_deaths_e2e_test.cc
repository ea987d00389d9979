// End-to-end tests of deaths that must not go unreported: a failure in the
// "Logger" thread, two signals sent at once, and the process limits of
// CPU time, address space, stack size and process count. Each case runs the
// real evaluator behind a real socket (or alone, when it dies in start-up),
// bounds its wait, and reads what a user sees: standard error, the log
// files and the exit status. Either a whole crash report or a clear message
// must come out; never a silent death.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/pipe_test_util.h"
#include "engine/synthetic_netlist.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The parts of a whole crash report that only the log files receive.
constexpr const char* kLoggedReportParts[] = {
    "--- CPU registers: ---",
    "--- Stack contents: ---",
    "--- Memory map: ---",
};

// How long a dying evaluator may take to write its report: the report's own
// bound is 16 seconds with the default flags; a sanitized evaluator beside a
// busy build is many times slower than alone.
constexpr absl::Duration kReportBound = absl::Seconds(90);

class CrashDeathsE2eTest : public EvaluatorE2eTest {
 protected:
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    // The failure handler's own report is what these cases check: they run
    // the evaluator built without sanitizers, whose handler owns every fatal
    // signal (in a sanitized evaluator AddressSanitizer reports SIGSEGV and
    // SIGBUS itself and exits 1).
    evaluator_path_ = QUORIX_EVALUATOR_NOSAN_PATH;
    logs_ = dir_ + "/logs";
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
  }

  // The evaluator's flags for the tiny netlist and the log directory;
  // --alarm_on_failure=false, so that only the report's own bounds end it.
  std::vector<std::string> Flags(const std::string& netlist = TinyNetlistPath()) const {
    return {"--netlist_file=" + netlist, "--log_dir=" + logs_, "--alarm_on_failure=false"};
  }

  // Everything the log files of every severity hold.
  std::string Logs() const { return LogFilesNamed(".log."); }

  // The INFO log, which receives every severity.
  std::string InfoLog() const { return LogFilesNamed(".log.INFO."); }

  // The log files whose names contain `part`, one after another.
  std::string LogFilesNamed(const std::string& part) const {
    std::string text;
    for (const std::string& name : base_testing::DirectoryNames(logs_)) {
      if (absl::StrContains(name, part)) text += ReadFileOrEmpty(logs_ + "/" + name);
    }
    return text;
  }

  // Waits (bounded) for the evaluator to end and returns its wait status;
  // fails the test and returns -1 when it is still running.
  int WaitForDeath() {
    absl::StatusOr<int> status = controller_->WaitForExit(kReportBound);
    EXPECT_TRUE(status.ok()) << "the evaluator did not end within " << kReportBound << ": "
                             << status.status() << "\n"
                             << ReadFileOrEmpty(stderr_path_);
    return status.ok() ? *status : -1;
  }

  // Checks that the evaluator died by `signal` with a whole report: one
  // banner on standard error, and registers, stack contents and memory map
  // in the INFO log.
  void ExpectWholeReport(int wait_status, int signal) {
    const std::string err = ReadFileOrEmpty(stderr_path_);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << quorix_client::DescribeWaitStatus(wait_status)
                                          << "\n" << err;
    EXPECT_EQ(WTERMSIG(wait_status), signal) << err;
    // The banner: a fault's address may stand between the name and the rest.
    EXPECT_THAT(err, ::testing::ContainsRegex(absl::StrCat("\\*\\*\\* ", SignalName(signal),
                                                           "( \\(@0x[0-9a-f]+\\))? received by PID ")));
    const std::string info = InfoLog();
    for (const char* part : kLoggedReportParts) {
      EXPECT_THAT(info, HasSubstr(part)) << "standard error:\n" << err;
    }
  }

  static std::string SignalName(int signal) {
    switch (signal) {
      case SIGSEGV: return "SIGSEGV";
      case SIGABRT: return "SIGABRT";
      case SIGTERM: return "SIGTERM";
      case SIGBUS: return "SIGBUS";
      default: return absl::StrCat("signal ", signal);
    }
  }

  // Options that start the evaluator under `prlimit <limit>`, through a
  // script that passes its arguments on (the controller puts its own flag
  // first, which prlimit would take as one of its options), with the
  // environment variables `env` ("NAME=value") besides the test's. The
  // process keeps its id: the script, env and prlimit replace themselves.
  quorix_client::ControllerOptions LimitedOptions(const std::string& limit,
                                                  std::vector<std::string> flags,
                                                  const std::vector<std::string>& env = {}) const {
    const std::string script = dir_ + "/limited.sh";
    std::string variables;
    for (const std::string& variable : env) absl::StrAppend(&variables, " '", variable, "'");
    WriteFile(script, absl::StrCat("#!/bin/sh\nexec env", variables, " prlimit ", limit, " -- ",
                                   evaluator_path_, " \"$@\"\n"));
    chmod(script.c_str(), 0755);
    quorix_client::ControllerOptions options = Options(std::move(flags));
    options.evaluator_path = script;
    return options;
  }

  // Starts the evaluator with Flags() as controller_, its standard error
  // the named pipe `err`, which is filled once it has answered a request: a
  // reader that stopped reading.
  void StartThenFillStandardError(base_testing::FullFifo* err) {
    ASSERT_TRUE(err->ok()) << err->error();
    quorix_client::ControllerOptions options = Options(Flags());
    options.evaluator_stderr_path = err->path();
    absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
        quorix_client::Controller::Start(options);
    ASSERT_TRUE(c.ok()) << c.status();
    controller_ = *std::move(c);
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
    ASSERT_TRUE(err->Fill()) << err->error();
  }

  std::string logs_;
};

// The kernel id of the thread of process `pid` named `name`; -1 when none
// is seen within `bound`. A thread names itself once it runs, which may be
// after the process has answered its first request.
pid_t ThreadNamed(pid_t pid, const std::string& name,
                  absl::Duration bound = absl::Seconds(30)) {
  const std::string tasks = absl::StrCat("/proc/", pid, "/task");
  const absl::Time end = absl::Now() + bound;
  while (true) {
    pid_t found = -1;
    if (DIR* d = opendir(tasks.c_str())) {
      while (const dirent* entry = readdir(d)) {
        const std::string comm =
            std::string(absl::StripTrailingAsciiWhitespace(
                ReadFileOrEmpty(tasks + "/" + entry->d_name + "/comm")));
        int tid = 0;
        if (absl::StartsWith(comm, name) && absl::SimpleAtoi(entry->d_name, &tid)) found = tid;
      }
      closedir(d);
    }
    if (found > 0 || absl::Now() >= end) return found;
    absl::SleepFor(absl::Milliseconds(10));
  }
}

// ---------------------------------------------------------------------------
// A failure in the "Logger" thread.

// A fatal signal sent to the "Logger" thread alone: the report, whose log
// lines that thread would otherwise write, is whole and ends in time.
TEST_F(CrashDeathsE2eTest, SignalToLoggerThreadGivesWholeReport) {
  for (const int signal : {SIGSEGV, SIGABRT, SIGTERM, SIGBUS}) {
    SCOPED_TRACE(SignalName(signal));
    std::error_code ignored;
    std::filesystem::remove_all(logs_, ignored);
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    ASSERT_TRUE(StartEvaluator(Flags()));
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
    const pid_t pid = controller_->evaluator_pid();
    const pid_t logger = ThreadNamed(pid, "Logger");
    ASSERT_GT(logger, 0) << "no \"Logger\" thread in " << pid << "\n"
                         << ReadFileOrEmpty(stderr_path_);
    ASSERT_EQ(syscall(SYS_tgkill, pid, logger, signal), 0);
    const int status = WaitForDeath();
    ExpectWholeReport(status, signal);
    EXPECT_THAT(ReadFileOrEmpty(stderr_path_), HasSubstr(absl::StrCat("(TID ", logger, ")")));
  }
}

// The "Logger" thread fails a raw check at its first wait (the extended
// calls' requirement list is malformed): the process reports and ends
// without the watchdog alarm, which is off.
TEST_F(CrashDeathsE2eTest, RawCheckInLoggerThreadEndsInTime) {
  const base_testing::ChildResult r = base_testing::RunChild(
      {"timeout", "--signal=KILL", absl::StrCat(absl::ToInt64Seconds(kReportBound)),
       evaluator_path_, "--netlist_file=" + TinyNetlistPath(),
       "--pipe_address=" + dir_ + "/nobody-listens", "--log_dir=" + logs_,
       "--alarm_on_failure=false"},
      {"KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION=99"});
  ASSERT_TRUE(WIFSIGNALED(r.wait_status))
      << quorix_client::DescribeWaitStatus(r.wait_status) << "\n" << r.stderr_text;
  ASSERT_NE(WTERMSIG(r.wait_status), SIGKILL) << "the report did not end:\n" << r.stderr_text;
  EXPECT_EQ(WTERMSIG(r.wait_status), SIGABRT) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Invalid separator."));
  EXPECT_THAT(r.stderr_text, HasSubstr("*** SIGABRT received by PID "));
  const std::string info = InfoLog();
  EXPECT_THAT(info, HasSubstr("--- CPU registers: ---")) << r.stderr_text;
  EXPECT_THAT(info, HasSubstr("--- Memory map: ---")) << r.stderr_text;
}

// ---------------------------------------------------------------------------
// Two signals at once.

// The same signal sent twice by another process within a moment: the second
// does not cut the first one's report.
TEST_F(CrashDeathsE2eTest, TwoSignalsAtOnceGiveOneWholeReport) {
  for (const int signal : {SIGTERM, SIGSEGV}) {
    SCOPED_TRACE(SignalName(signal));
    std::error_code ignored;
    std::filesystem::remove_all(logs_, ignored);
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    ASSERT_TRUE(StartEvaluator(Flags()));
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
    const pid_t pid = controller_->evaluator_pid();
    ASSERT_EQ(kill(pid, signal), 0);
    kill(pid, signal);  // may find the process gone already
    const int status = WaitForDeath();
    ExpectWholeReport(status, signal);
    const std::string err = ReadFileOrEmpty(stderr_path_);
    size_t banners = 0;
    for (size_t at = err.find(" received by PID "); at != std::string::npos;
         at = err.find(" received by PID ", at + 1)) {
      ++banners;
    }
    EXPECT_EQ(banners, 1u) << err;
  }
}

// ---------------------------------------------------------------------------
// Process limits.

// A netlist file of `stdcells` standard cells (and a few macros and ports).
std::string WriteSyntheticNetlistFile(const std::string& path, int32_t stdcells) {
  veldrana::SyntheticNetlistOptions options;
  options.num_macros = 20;
  options.num_ports = 20;
  options.num_stdcells = stdcells;
  WriteFile(path, veldrana::MakeSyntheticNetlist(options).ToText());
  return path;
}

// The CPU-time limit (`ulimit -t`, soft and hard alike) ends the evaluator
// while it optimises standard cells: standard error and the log say so.
TEST_F(CrashDeathsE2eTest, CpuTimeLimitIsReported) {
  const std::string netlist = WriteSyntheticNetlistFile(dir_ + "/cells.pb.txt", 2000);
  const quorix_client::ControllerOptions options = LimitedOptions("--cpu=3", Flags(netlist));
  absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
      quorix_client::Controller::Start(options);
  // A slow (sanitized) start-up may use the limit up before it connects.
  if (c.ok()) {
    controller_ = *std::move(c);
    const absl::Time end = absl::Now() + kReportBound;
    while (absl::Now() < end) {
      absl::StatusOr<std::string> reply = controller_->Call(
          R"({"name": "OptimizeStdcells", "args":
              [false, true, false, false, false, 1.0, [50, 50], [0.5, 0.2], [1.0, 2.0],
               [0.0, 0.0]]})",
          kReportBound);
      if (!reply.ok()) break;
    }
    const int status = WaitForDeath();
    ASSERT_TRUE(WIFSIGNALED(status)) << quorix_client::DescribeWaitStatus(status);
    EXPECT_EQ(WTERMSIG(status), SIGXCPU);
  }
  const std::string err = ReadFileOrEmpty(stderr_path_);
  EXPECT_THAT(err, HasSubstr("the CPU-time limit (3 seconds of CPU time, ulimit -t) ended the "
                             "process"));
  EXPECT_THAT(Logs(), HasSubstr("SIGXCPU: the CPU-time limit (3 seconds of CPU time, ulimit -t) "
                                "ended the process"))
      << err;
}

// A SIGXCPU that no limit sent (kill, sigqueue) names its sender instead of
// a CPU-time limit of 0 seconds, and ends the process as the limit would.
TEST_F(CrashDeathsE2eTest, CpuSignalFromAnotherProcessNamesItsSender) {
  struct Case {
    const char* call;
    std::function<int(pid_t)> send;
  } cases[] = {
      {"kill()", [](pid_t pid) { return kill(pid, SIGXCPU); }},
      {"sigqueue()", [](pid_t pid) { return sigqueue(pid, SIGXCPU, sigval{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(StartEvaluator(Flags()));
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
    ASSERT_EQ(c.send(controller_->evaluator_pid()), 0);
    const int status = WaitForDeath();
    const std::string err = ReadFileOrEmpty(stderr_path_);
    ASSERT_TRUE(WIFSIGNALED(status)) << quorix_client::DescribeWaitStatus(status) << "\n" << err;
    EXPECT_EQ(WTERMSIG(status), SIGXCPU);
    const std::string cause =
        absl::StrCat("the signal, sent by PID ", getpid(), " (uid ", getuid(), ") with ", c.call,
                     " and not by a CPU-time limit, ended the process");
    EXPECT_THAT(err, HasSubstr(absl::StrCat("*** SIGXCPU received by PID ",
                                            controller_->evaluator_pid(), " (TID ")));
    EXPECT_THAT(err, HasSubstr(": " + cause + " ***\n"));
    EXPECT_THAT(err, Not(HasSubstr("CPU-time limit (")));
    EXPECT_THAT(Logs(), HasSubstr("] SIGXCPU: " + cause + "\n")) << err;
    controller_.reset();
    std::filesystem::remove_all(logs_);
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
  }
}

// A SIGXCPU while standard error is a pipe that nobody reads (full): the
// handler arms its alarm before it says anything, its line on standard
// error holds it no longer than a short bound, and the process ends by
// SIGXCPU at once, its ERROR line in the log files. Before, the handler
// wrote its line before its alarm, and the process hung in that write for
// good (a blocked process uses no CPU: no limit's SIGKILL came either).
TEST_F(CrashDeathsE2eTest, CpuSignalWithStandardErrorNobodyReadsEndsBySigxcpu) {
  base_testing::FullFifo err(dir_ + "/stderr.fifo");
  ASSERT_NO_FATAL_FAILURE(StartThenFillStandardError(&err));
  const absl::Time sent = absl::Now();
  ASSERT_EQ(kill(controller_->evaluator_pid(), SIGXCPU), 0);
  // The handler's alarm is 16 s with the default flags.
  const absl::StatusOr<int> status = controller_->WaitForExit(absl::Seconds(30));
  const absl::Duration took = absl::Now() - sent;
  ASSERT_TRUE(status.ok()) << "no end within 30 s of the signal: " << status.status();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXCPU)
      << quorix_client::DescribeWaitStatus(*status);
  EXPECT_LT(took, absl::Seconds(16));
  EXPECT_THAT(Logs(), HasSubstr(absl::StrCat("] SIGXCPU: the signal, sent by PID ", getpid())));
  std::cout << "ended " << took << " after the signal\n";
}

// A fatal end with standard error a pipe that nobody reads (full from the
// start) and a healthy log disk: the fatal line is in the log file of every
// severity up to its own (INFO, WARNING, ERROR and FATAL), and the end is
// its own (SIGABRT for a failed check; exit status 1 for a netlist that
// cannot be loaded, whose reason the controller's reader is told nowhere
// else), well within the end's bound (10 s): the line goes to its log files
// first, and its copy on standard error then waits a share of the bound,
// not all of it. Before, the copy came first and used the whole bound, and
// from then on nothing wrote the log files: the line was in none of them
// (no WARNING, ERROR or FATAL file at all), and the check's SIGABRT came
// after 26 s.
TEST_F(CrashDeathsE2eTest, AFatalLineIsInEveryLogFileWhenStandardErrorTakesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // besides --log_dir
    std::string line;                // the fatal line's text
    bool connects;                   // it dies after it has connected
    std::string end;                 // DescribeWaitStatus of the end
  };
  const Case cases[] = {
      {"no netlist flag", {"--alarm_on_failure=false"},
       "Check failed: !absl::GetFlag(FLAGS_netlist_file).empty() Flag 'netlist_file' is "
       "required!",
       false, absl::StrCat("killed by signal ", SIGABRT)},
      {"a netlist that does not exist",
       {"--netlist_file=" + dir_ + "/missing.pb.txt", "--alarm_on_failure=false"},
       "Cannot load the netlist: plc_or.status() is OK does not hold (NOT_FOUND: ", true,
       "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = absl::StrCat(dir_, "/logs-", c.connects ? "load" : "check");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    base_testing::FullFifo err(absl::StrCat(logs, ".stderr"));
    ASSERT_TRUE(err.Fill()) << err.error();
    std::vector<std::string> flags = c.flags;
    flags.push_back("--log_dir=" + logs);
    quorix_client::ControllerOptions options = Options(flags);
    options.evaluator_stderr_path = err.path();
    const absl::Time started = absl::Now();
    absl::StatusOr<std::unique_ptr<quorix_client::Controller>> controller =
        quorix_client::Controller::Start(options);
    std::string ended;
    if (c.connects) {
      ASSERT_TRUE(controller.ok()) << controller.status();
      const absl::StatusOr<int> status = (*controller)->WaitForExit(kReportBound);
      ASSERT_TRUE(status.ok()) << "no end within " << kReportBound;
      ended = quorix_client::DescribeWaitStatus(*status);
    } else {
      ASSERT_FALSE(controller.ok());
      ended = std::string(controller.status().message());
    }
    const absl::Duration took = absl::Now() - started;
    EXPECT_THAT(ended, HasSubstr(c.end));
    // The end's bound is 10 s; the copy's share of it is 1 s.
    EXPECT_LT(took, absl::Seconds(10)) << ended;
    for (const char* severity : {"INFO", "WARNING", "ERROR", "FATAL"}) {
      std::string text;
      for (const std::string& name : base_testing::DirectoryNames(logs)) {
        if (absl::StrContains(name, absl::StrCat(".log.", severity, "."))) {
          text += ReadFileOrEmpty(logs + "/" + name);
        }
      }
      EXPECT_THAT(text, HasSubstr(c.line)) << severity << " file";
    }
    std::cout << c.name << ": " << ended << " " << took << " after the start\n";
  }
}

// A fatal signal while standard error is a pipe that nobody reads (full):
// the report's lines on standard error (its banner, the stack) each hold
// it no longer than a copy's bound, so that the report's log-file parts
// all come and the death is by the signal, well before the report's alarm
// (16 s). Before, the banner was a plain write that held the handler until
// its alarm, which aborted it: a SIGABRT after 16 s, and none of the
// report in the log files.
TEST_F(CrashDeathsE2eTest, ASignalWithStandardErrorNobodyReadsGivesTheLogFilesTheReport) {
  base_testing::FullFifo err(dir_ + "/stderr.fifo");
  ASSERT_NO_FATAL_FAILURE(StartThenFillStandardError(&err));
  const absl::Time sent = absl::Now();
  ASSERT_EQ(kill(controller_->evaluator_pid(), SIGTERM), 0);
  const absl::StatusOr<int> status = controller_->WaitForExit(kReportBound);
  const absl::Duration took = absl::Now() - sent;
  ASSERT_TRUE(status.ok()) << "no end within " << kReportBound << ": " << status.status();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
      << quorix_client::DescribeWaitStatus(*status);
  EXPECT_LT(took, absl::Seconds(16));
  const std::string info = InfoLog();
  for (const char* part : kLoggedReportParts) EXPECT_THAT(info, HasSubstr(part));
  EXPECT_THAT(Logs(), HasSubstr("*** SIGTERM received by PID "));
  std::cout << "ended " << took << " after the signal\n";
}

// Too small a stack limit (`ulimit -s 16`): a message and exit status 1,
// not a SIGSEGV in start-up.
// The evaluator runs with an empty environment: the limit counts the
// arguments and the environment too, and at 16 KiB a large environment
// leaves the dynamic loader too little to reach the program at all.
TEST_F(CrashDeathsE2eTest, TooSmallStackLimitIsRefused) {
  for (const int kib : {64, 16}) {
    SCOPED_TRACE(absl::StrCat(kib, " KiB"));
    const base_testing::ChildResult r = base_testing::RunChild(
        {"timeout", "--signal=KILL", absl::StrCat(absl::ToInt64Seconds(kReportBound)), "env",
         "-i", "prlimit", absl::StrCat("--stack=", kib * 1024), evaluator_path_,
         "--netlist_file=" + TinyNetlistPath(), "--pipe_address=" + dir_ + "/nobody-listens",
         "--log_dir=" + logs_});
    if (kib == 16 && WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGSEGV &&
        r.stderr_text.empty()) {
      GTEST_SKIP() << "the dynamic loader used up the 16 KiB stack before the program's first "
                      "instruction (the 64 KiB case shows the refusal)";
    }
    ASSERT_TRUE(WIFEXITED(r.wait_status))
        << quorix_client::DescribeWaitStatus(r.wait_status) << "\n" << r.stderr_text;
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 1) << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr(absl::StrCat("the stack size limit (ulimit -s) of ", kib,
                                                      " KiB is too small to start")));
  }
}

// The address-space limit (`ulimit -v`) with a netlist of 100,000 nodes:
// the load fails with a message naming what ran out, or, when the netlist
// fits, requests that run out fail with their status; a death always comes
// with a whole report (the dump of every thread included: the report used
// to need a fresh mapping there, and dies without it).
TEST_F(CrashDeathsE2eTest, AddressSpaceLimitIsReported) {
  const std::string netlist = WriteSyntheticNetlistFile(dir_ + "/big.pb.txt", 100000);
  for (const int mib : {200, 256, 384}) {
    SCOPED_TRACE(absl::StrCat(mib, " MiB"));
    std::error_code ignored;
    std::filesystem::remove_all(logs_, ignored);
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    const quorix_client::ControllerOptions options = LimitedOptions(
        absl::StrCat("--as=", static_cast<uint64_t>(mib) << 20), Flags(netlist));
    absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
        quorix_client::Controller::Start(options);
    std::string err = ReadFileOrEmpty(stderr_path_);
    if (!c.ok()) {
      // Start-up itself did not fit: it must say so.
      std::cout << mib << " MiB: start-up refused\n";
      EXPECT_THAT(err, HasSubstr("ulimit -v")) << c.status();
      continue;
    }
    controller_ = *std::move(c);
    absl::StatusOr<std::string> reply = controller_->Call(R"({"name": "NumNodes"})", kReportBound);
    if (reply.ok()) {
      // The netlist fits; a request that runs out fails with its status.
      std::cout << mib << " MiB: the netlist fits\n";
      absl::StatusOr<std::string> costs =
          controller_->Call(R"({"name": "GetCongestionCost"})", kReportBound);
      if (costs.ok() && absl::StrContains(*costs, "\"ok\":false")) {
        EXPECT_THAT(*costs, HasSubstr("Out of memory"));
      }
      controller_.reset();
      continue;
    }
    std::cout << mib << " MiB: the load ran out of memory\n";
    const int status = WaitForDeath();
    err = ReadFileOrEmpty(stderr_path_);
    ASSERT_TRUE(WIFSIGNALED(status)) << quorix_client::DescribeWaitStatus(status) << "\n" << err;
    EXPECT_EQ(WTERMSIG(status), SIGABRT) << err;
    EXPECT_THAT(err, HasSubstr("Out of memory while loading the netlist from " + netlist +
                               ": the address-space limit (ulimit -v) of " +
                               absl::StrCat(mib) + " MiB is used up"));
    EXPECT_THAT(err, HasSubstr("*** SIGABRT received by PID "));
    EXPECT_THAT(err, Not(HasSubstr("mmap error")));
    // A fatal message's report: registers, every thread's stack, the map
    // (no raw stack words after a fatal message).
    const std::string info = InfoLog();
    EXPECT_THAT(info, HasSubstr("--- CPU registers: ---")) << err;
    EXPECT_THAT(info, ::testing::ContainsRegex("---- Processed [0-9]+ threads ----")) << err;
    EXPECT_THAT(info, HasSubstr("--- Memory map: ---")) << err;
    controller_.reset();
  }
}

// The bytes of address space process `pid` maps (VmSize, what the
// address-space limit is held against); 0 when it cannot be read.
uint64_t MappedBytes(pid_t pid) {
  for (absl::string_view line :
       absl::StrSplit(ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/status")), '\n')) {
    uint64_t kib = 0;
    if (absl::ConsumePrefix(&line, "VmSize:") &&
        absl::SimpleAtoi(absl::StripSuffix(absl::StripAsciiWhitespace(line), " kB"), &kib)) {
      return kib << 10;
    }
  }
  return 0;
}

// A fault in an evaluator that may map nothing more: started under
// `prlimit --as` a little above the size it maps once it serves, then held
// to exactly what it maps. Only the out-of-memory reserve that the failure
// handler gives back at its start leaves the report room; the report is
// whole all the same, its frames named, the status file written, and the
// process dies by the signal received.
TEST_F(CrashDeathsE2eTest, FaultAtTheAddressSpaceLimitGivesWholeReport) {
  ASSERT_TRUE(StartEvaluator(Flags()));
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  const uint64_t idle = MappedBytes(controller_->evaluator_pid());
  ASSERT_GT(idle, 0u);
  controller_.reset();

  const std::string status_dir = dir_ + "/status";
  ASSERT_EQ(mkdir(status_dir.c_str(), 0755), 0);
  absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
      quorix_client::Controller::Start(
          LimitedOptions(absl::StrCat("--as=", idle + (uint64_t{4} << 20)), Flags(),
                         {"QUORIX_STATUS_DIR=" + status_dir}));
  ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
  controller_ = *std::move(c);
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  const pid_t pid = controller_->evaluator_pid();
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = MappedBytes(pid);
  ASSERT_GT(limit.rlim_cur, 0u);
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &limit, nullptr), 0) << strerror(errno);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  const int status = WaitForDeath();
  ExpectWholeReport(status, SIGSEGV);
  const std::string err = ReadFileOrEmpty(stderr_path_);
  EXPECT_THAT(err, ::testing::ContainsRegex("\n    @ +0x[0-9a-f]+ +[0-9]+ +main\n")) << err;
  for (const char* broken :
       {"Unhandled exception", "terminate called", "while already in FailureSignalHandler",
        "ran out of memory; the report goes on"}) {
    EXPECT_THAT(err, Not(HasSubstr(broken))) << err;
  }
  EXPECT_EQ(ReadFileOrEmpty(status_dir + "/STATUS"), "Killed by signal 11!");
}

// ---------------------------------------------------------------------------
// The process-count limit (`ulimit -u`, counted per user) at each thread the
// start makes.

// A user id that runs no process here: RLIMIT_NPROC counts every process and
// thread of the real user on the machine. 0 when none of a few is free.
uid_t UnusedUserId() {
  std::set<uid_t> used;
  for (const std::string& name : base_testing::DirectoryNames("/proc")) {
    const std::string status = ReadFileOrEmpty("/proc/" + name + "/status");
    for (absl::string_view line : absl::StrSplit(status, '\n')) {
      if (!absl::ConsumePrefix(&line, "Uid:")) continue;
      uid_t uid = 0;
      const std::vector<absl::string_view> ids =
          absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
      if (!ids.empty() && absl::SimpleAtoi(ids[0], &uid)) used.insert(uid);
    }
  }
  for (const uid_t uid : {54323u, 54329u, 54337u, 54347u}) {
    if (used.count(uid) == 0) return uid;
  }
  return 0;
}

// The threads that keep a request and the end within their bounds
// (base/logger.h, StartEndWriters): the evaluator serves only with all of
// them.
constexpr const char* kEndWriters[] = {"LogFilesAtEnd", "EndFiles", "StderrWriter"};

// How long a refused start may take at most: the end's bound (10 s, which
// a copy on a standard error that takes nothing may use up) and a slow
// start beside a busy build. The exit watcher's SIGTRAP, 30 s after the
// end began, tells an end past the bound apart by its status.
constexpr absl::Duration kRefusalBound = absl::Seconds(60);

// The evaluator run as a user of its own under `prlimit --nproc=N`, for
// every N from 1 up to the first that lets it serve: each N either stops
// the start at once, with exit status 1 and one line naming the thread
// that could not be made and why, in its log files and on standard error,
// or lets it serve with every thread that keeps its bounds. The limit
// lands in turn on the runtime's watcher threads, the "Logger" thread (with
// --threaded_logging only) and each of the end's writers. With standard error a pipe that nobody reads (full), the
// refusal still ends within the end's bound (not by the exit watcher): its
// line is short, and a pipe that takes no byte costs it its copy only.
TEST_F(CrashDeathsE2eTest, ProcessCountLimitAtEachThreadOfTheStart) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the evaluator as another user (root is exempt from the "
                    "process-count limit)";
  }
  const uid_t uid = UnusedUserId();
  if (uid == 0) GTEST_SKIP() << "no user id here that runs no process";
  const std::string user = absl::StrCat(uid);
  // The user must read the netlist, write the logs and connect to the
  // socket (made in a short path of its own: the test's may be too long).
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string netlist = dir_ + "/tiny.pb.txt";
  WriteFile(netlist, ReadFileOrEmpty(TinyNetlistPath()));
  ASSERT_EQ(chmod(netlist.c_str(), 0644), 0);
  char socket_dir[] = "/tmp/nproc-socket.XXXXXX";
  ASSERT_NE(mkdtemp(socket_dir), nullptr) << strerror(errno);
  ASSERT_EQ(chmod(socket_dir, 0755), 0);
  const std::string script = dir_ + "/as_user.sh";

  struct Case {
    bool threaded_logging;
    bool stderr_full;
    // The threads a limit must have landed on, in the order the start makes
    // them (the runtime's watchers and the "Logger" thread with threaded
    // logging, then the end's writers).
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {true, false,
       {"ExitTimeoutWatcher", "ThreadLivenessWatcher", "Logger", "LogFilesAtEnd", "EndFiles",
        "StderrWriter"}},
      {false, false,
       {"ExitTimeoutWatcher", "ThreadLivenessWatcher", "LogFilesAtEnd", "EndFiles",
        "StderrWriter"}},
      {true, true,
       {"ExitTimeoutWatcher", "ThreadLivenessWatcher", "Logger", "LogFilesAtEnd", "EndFiles",
        "StderrWriter"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> refused;
    size_t refusals = 0;
    bool served = false;
    for (int limit = 1; limit <= 16 && !served; ++limit) {
      SCOPED_TRACE(absl::StrCat("--threaded_logging=", c.threaded_logging,
                                c.stderr_full ? ", standard error full" : "",
                                ", prlimit --nproc=", limit));
      std::error_code ignored;
      std::filesystem::remove_all(logs_, ignored);
      ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
      ASSERT_EQ(chmod(logs_.c_str(), 0777), 0);
      // The script, env, setpriv and prlimit replace themselves: the
      // process keeps its id. A sanitized program's leak check at exit
      // makes a thread too (the evaluator here has none).
      WriteFile(script, absl::StrCat("#!/bin/sh\nexec env ASAN_OPTIONS=detect_leaks=0 setpriv "
                                     "--reuid=", user, " --regid=", user,
                                     " --clear-groups prlimit --nproc=", limit, " -- ",
                                     evaluator_path_, " \"$@\"\n"));
      ASSERT_EQ(chmod(script.c_str(), 0755), 0);
      std::vector<std::string> flags = Flags(netlist);
      flags.push_back(absl::StrCat("--threaded_logging=", c.threaded_logging));
      quorix_client::ControllerOptions options = Options(flags);
      options.evaluator_path = script;
      options.socket_path = absl::StrCat(socket_dir, "/socket");
      options.connect_timeout = kRefusalBound;
      std::unique_ptr<base_testing::FullFifo> full;
      if (c.stderr_full) {
        full = std::make_unique<base_testing::FullFifo>(dir_ + "/stderr.fifo");
        ASSERT_TRUE(full->ok()) << full->error();
        ASSERT_TRUE(full->Fill());
        options.evaluator_stderr_path = full->path();
      }
      // A socket the user may connect to.
      const mode_t mask = umask(0);
      absl::StatusOr<std::unique_ptr<quorix_client::Controller>> started =
          quorix_client::Controller::Start(options);
      umask(mask);
      const std::string err = c.stderr_full ? "" : ReadFileOrEmpty(stderr_path_);
      if (absl::StrContains(err, "setpriv:") || absl::StrContains(err, "prlimit:")) {
        GTEST_SKIP() << "setpriv or prlimit is refused here: " << err;
      }
      if (started.ok()) {
        served = true;
        controller_ = *std::move(started);
        EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
        const pid_t pid = controller_->evaluator_pid();
        for (const char* writer : kEndWriters) {
          EXPECT_GT(ThreadNamed(pid, writer, absl::Seconds(10)), 0)
              << "served without its \"" << writer << "\" thread\n" << err;
        }
        controller_.reset();
        continue;
      }
      // Ended before it connected: refused, at once and with exit status 1
      // (not by the exit watcher, nor killed for want of an end).
      if (!absl::StrContains(started.status().message(),
                             "ended before it connected: exit status 1")) {
        ADD_FAILURE() << "neither served nor refused: " << started.status() << "\n" << err;
        continue;
      }
      ++refusals;
      // The line names the thread and the system's reason, in the log files
      // (first, whatever standard error does) and on standard error (unless
      // it is full).
      const std::string fatal = LogFilesNamed(".log.FATAL.");
      static constexpr char kPrefix[] = "] Cannot start the runtime's ";
      const size_t at = fatal.find(kPrefix);
      ASSERT_NE(at, std::string::npos) << "no refusal in the log files\n" << Logs() << err;
      const size_t name = at + sizeof(kPrefix) - 1;
      const std::string thread = fatal.substr(name, fatal.find(' ', name) - name);
      EXPECT_THAT(fatal.substr(name),
                  ::testing::StartsWith(absl::StrCat(
                      thread, " thread: Resource temporarily unavailable (the limit of processes "
                              "and threads, ulimit -u, may be reached)\n")));
      const std::string line = fatal.substr(at, fatal.find('\n', at) + 1 - at);
      EXPECT_THAT(InfoLog(), HasSubstr(line)) << Logs();
      if (!c.stderr_full) EXPECT_THAT(err, HasSubstr(line)) << err;
      refused.push_back(thread);
    }
    EXPECT_TRUE(served) << "the evaluator never served under a process limit";
    EXPECT_EQ(refusals, c.refused.size());
    EXPECT_EQ(refused, c.refused);
  }
  rmdir(socket_dir);
}

}  // namespace
}  // namespace frontend
