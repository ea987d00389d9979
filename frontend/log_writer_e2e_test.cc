// End-to-end tests of the log writer's thread ("Logger", thread/logger.h) in
// the real evaluator behind a real socket:
//  - each allocation of the thread failed in turn where it begins a log file
//    (the WARNING file at the run's first WARNING line; the INFO file at a
//    rotation): the evaluator serves on and ends normally, a line the
//    thread could not write is lost and counted, and a later line begins
//    the file;
//  - the thread stuck in a write of its log file (a hung disk: strace holds
//    its write system calls) at the exit: the end comes within the exit's
//    bound, with the normal status, and says how many lines were not
//    written;
//  - every write to the log files held, from any thread: the same end,
//    with the heap check too, and with standard error full besides;
//  - standard error full from the start, with the flags that add raw lines
//    to it at start-up: the evaluator connects and answers;
//  - the thread held while 200,000 requests log: memory stays within the
//    queue's bound and the exit counts every line that is in no file;
//  - a line longer than the queue's record limit: cut in the files the
//    thread writes, it ends with its note and line feed, and the next line
//    is a line of its own.
// The evaluator is placement_evaluator_logger_hooks: the one without
// sanitizers, on the allocation-failure injector, with the hooks of
// thread/logger_test_hooks.cc (QUORIX_FAIL_LOGGER_ALLOCATION fails the n-th
// allocation of the "Logger" thread, QUORIX_EXIT_FLUSH_WAIT_MS shortens the
// exit's bound), set for each evaluator by a script that passes its
// arguments on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/pipe_test_util.h"
#include "base/strace_test_util.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/logger.h"
#include "thread/recording_logger_test_util.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using quorix_client::Controller;

// Only a bound on a hang: many evaluators start at once beside a busy build.
constexpr absl::Duration kBound = absl::Seconds(120);

// What the thread says on standard error, at its first lost line and at
// the exit.
constexpr char kFirstLoss[] = "The \"Logger\" thread ran out of memory writing a log line";
// The exit's one line names the lines lost among those not written.
constexpr char kLostAtExit[] = "the \"Logger\" thread ran out of memory writing them";

// One evaluator of a sweep: the n-th allocation of its "Logger" thread
// fails. Its directory holds its log directory, its standard error and the
// injector's record of the failure.
struct Point {
  int64_t n = 0;
  std::string dir;
  std::unique_ptr<Controller> controller;
  int wait_status = -1;

  std::string Logs() const { return dir + "/logs"; }
  std::string Err() const { return ReadFileOrEmpty(dir + "/stderr"); }
  // Whether the n-th allocation was reached (and failed).
  bool Failed() const { return absl::StrContains(ReadFileOrEmpty(dir + "/failures"), "failed "); }
  std::string Describe() const {
    return absl::StrCat("allocation ", n, " of the \"Logger\" thread failing; failed allocation: ",
                        ReadFileOrEmpty(dir + "/failures"), "\nstandard error:\n", Err());
  }
  // The log files whose names hold `part` (".log.INFO."), in the order they
  // were begun (their names end in the time, then the process id).
  std::vector<std::string> LogFiles(const std::string& part) const {
    std::vector<std::string> paths;
    for (const std::string& name : base_testing::DirectoryNames(Logs())) {
      if (absl::StrContains(name, part)) paths.push_back(Logs() + "/" + name);
    }
    return paths;
  }
};

// How many times `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// How many points' allocations were reached (and failed).
int Reached(const std::vector<Point>& points) {
  return static_cast<int>(
      std::count_if(points.begin(), points.end(), [](const Point& p) { return p.Failed(); }));
}

// How many points lost a line for want of memory, as they said at the exit.
int PointsThatLostALine(const std::vector<Point>& points) {
  return static_cast<int>(std::count_if(points.begin(), points.end(), [](const Point& p) {
    return absl::StrContains(p.Err(), kLostAtExit);
  }));
}

// The kernel id of the thread of process `pid` named `name`; -1 when none is
// seen within kBound.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  return base_testing::ThreadNamed(pid, name, absl::ToChronoMilliseconds(kBound));
}

// A field of /proc/<pid>/status in KiB ("VmRSS:"), 0 when it cannot be read.
int64_t ProcStatusKib(pid_t pid, absl::string_view field) {
  const std::string status = ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/status"));
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    int64_t kib = 0;
    if (absl::ConsumePrefix(&line, field) &&
        absl::SimpleAtoi(absl::StripSuffix(absl::StripAsciiWhitespace(line), " kB"), &kib)) {
      return kib;
    }
  }
  return 0;
}

// The log files of directory `dir` (regular files whose names hold
// ".log."; the links are left out).
std::vector<std::string> LogFilesIn(const std::string& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : base_testing::DirectoryNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (absl::StrContains(name, ".log.") && lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      paths.push_back(path);
    }
  }
  return paths;
}

// Whether `line` begins with a log line's prefix ("W0102 03:04:05.678901 ").
bool BeginsWithLogPrefix(absl::string_view line) {
  return line.size() > 22 && absl::string_view("IWEF").find(line[0]) != absl::string_view::npos &&
         absl::ascii_isdigit(line[1]) && line[5] == ' ' && line[8] == ':' && line[14] == '.' &&
         line[21] == ' ';
}

// How many log lines the log files of `dir` hold whole: lines that begin
// with a line's prefix and end with a line feed (a file's write that failed
// may leave a line in part at its end).
int64_t LogLinesIn(const std::string& dir) {
  int64_t count = 0;
  for (const std::string& path : LogFilesIn(dir)) {
    const std::string text = ReadFileOrEmpty(path);
    for (absl::string_view line :
         absl::StrSplit(absl::string_view(text).substr(0, text.rfind('\n') + 1), '\n')) {
      if (BeginsWithLogPrefix(line)) ++count;
    }
  }
  return count;
}

// N of the exit's "Exiting with N log lines not written: " in `err`; -1
// when there is none.
int64_t NotWrittenCount(const std::string& err) {
  constexpr char kHead[] = "Exiting with ";
  const size_t at = err.find(kHead);
  if (at == std::string::npos) return -1;
  absl::string_view rest = absl::string_view(err).substr(at + sizeof(kHead) - 1);
  rest = rest.substr(0, rest.find(' '));
  int64_t n = -1;
  return absl::SimpleAtoi(rest, &n) ? n : -1;
}

using Strace = base_testing::HeldWrites;

// strace holding the writes it traces (base/strace_test_util.h), attached
// within kBound.
Strace HoldWrites(pid_t pid, const std::vector<std::string>& args,
                  const std::vector<pid_t>& tids) {
  return base_testing::HoldWrites(pid, args, tids, absl::ToChronoMilliseconds(kBound));
}

// How an evaluator whose writes strace holds ended.
struct End {
  absl::StatusOr<int> status = absl::UnknownError("not ended");
  absl::Duration took;  // from the close to the end of its main thread
  std::string err;      // its standard error
};

// Closes the connection and waits for the end: the process has ended once
// its main thread has (exit_group); a thread held in a write then waits
// for strace, which is killed, before the process can be reaped.
End EndWithWritesHeld(Controller* controller, pid_t strace, const std::string& stderr_path) {
  const pid_t pid = controller->evaluator_pid();
  const absl::Time closed = absl::Now();
  controller->CloseConnection();
  while (absl::Now() < closed + kBound &&
         !absl::StrContains(ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/status")),
                            "State:\tZ")) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  End end;
  end.took = absl::Now() - closed;
  kill(strace, SIGKILL);
  waitpid(strace, nullptr, 0);
  end.status = controller->WaitForExit(kBound);
  // (A named pipe is read by its test: a read of its name would wait.)
  if (!stderr_path.empty()) end.err = ReadFileOrEmpty(stderr_path);
  return end;
}

// The normal end (exit status 1 after the close) within the exit's bound
// `bound` ("1s"), no crash report, and the lines not written counted.
void ExpectTheNormalEnd(const End& end, const std::string& bound) {
  ASSERT_TRUE(end.status.ok()) << end.status.status() << "\n" << end.err;
  EXPECT_TRUE(WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 1)
      << quorix_client::DescribeWaitStatus(*end.status) << " after " << end.took << "\n"
      << end.err;
  EXPECT_THAT(end.err, Not(HasSubstr("exit() hanging")));
  EXPECT_THAT(end.err, Not(HasSubstr(" received by PID ")));
  EXPECT_THAT(end.err,
              ::testing::ContainsRegex(absl::StrCat(
                  "Exiting with [1-9][0-9]* log lines not written: the \"Logger\" thread did not "
                  "write (them|[1-9][0-9]* of them) within ",
                  bound)));
}

// Writes `dir`/`stem`.pb.txt: the tiny netlist and a macro pin named `pin`
// with no offsets, which an export of it as the unclustered netlist logs at
// ERROR ("Macro pin missing offset coords: <pin>"), and `dir`/netlist.part,
// its partition. Returns the netlist's path.
std::string WriteUnclusteredNetlist(const std::string& dir, const std::string& stem,
                                    const std::string& pin) {
  const std::string path = absl::StrCat(dir, "/", stem, ".pb.txt");
  WriteFile(path, absl::StrCat(ReadFileOrEmpty(TinyNetlistPath()), "node {\n  name: \"", pin,
                               "\"\n  attr { key: \"type\" value { placeholder: \"MACRO_PIN\" } }\n"
                               "  attr { key: \"macro_name\" value { placeholder: \"M0\" } }\n}\n"));
  WriteFile(dir + "/netlist.part", "0\n0\n0\n0\n0\n0\n0\n");
  return path;
}

// The export of the placement to `dir`/script.tcl with the unclustered
// netlist `netlist` (and `dir`/netlist.part).
std::string ExportRequest(const std::string& dir, const std::string& netlist) {
  return absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", dir, R"(/script.tcl", ")",
                      netlist, R"(", ")", dir, R"(/netlist.part", "innovus", ""]})");
}

class LogWriterE2eTest : public EvaluatorE2eTest {
 protected:
  // Options that start the hooks evaluator with `flags` and the environment
  // variables `env` ("NAME=value"), its standard error in `dir`/stderr.
  quorix_client::ControllerOptions HooksOptions(const std::string& dir,
                                                std::vector<std::string> flags,
                                                const std::vector<std::string>& env) const {
    const std::string script = dir + "/evaluator.sh";
    std::string variables;
    for (const std::string& variable : env) absl::StrAppend(&variables, " '", variable, "'");
    WriteFile(script, absl::StrCat("#!/bin/sh\nexec env", variables, " ",
                                   QUORIX_EVALUATOR_LOGGER_HOOKS_PATH, " \"$@\"\n"));
    chmod(script.c_str(), 0755);
    quorix_client::ControllerOptions options = Options(std::move(flags));
    options.evaluator_path = script;
    options.evaluator_stderr_path = dir + "/stderr";
    return options;
  }

  // One of the evaluators a test runs side by side: its directory (its
  // standard error in stderr there, its log files in logs/).
  struct Run {
    std::string dir;
    std::unique_ptr<Controller> controller;
    std::string Logs() const { return dir + "/logs"; }
    std::string Err() const { return ReadFileOrEmpty(dir + "/stderr"); }
  };

  // Starts the hooks evaluator of `run` with the environment variables
  // `env`, its directories made; it has answered a request.
  void StartRun(Run* run, const std::vector<std::string>& env) const {
    ASSERT_EQ(mkdir(run->dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run->Logs().c_str(), 0755), 0);
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(HooksOptions(
        run->dir, {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + run->Logs()}, env));
    ASSERT_TRUE(c.ok()) << c.status() << "\n" << run->Err();
    run->controller = *std::move(c);
    absl::StatusOr<std::string> reply = run->controller->Call(R"({"name": "NumNodes"})", kBound);
    ASSERT_TRUE(reply.ok() && *reply == "6") << reply.status();
  }

  // Starts the hooks evaluator as controller_, its log files in `logs`
  // (made here), its standard error in dir_/stderr and the exit's wait for
  // the "Logger" thread shortened to one second; it has answered a request.
  void StartWithShortExitWait(const std::string& logs) {
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
        HooksOptions(dir_, {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs},
                     {"QUORIX_EXIT_FLUSH_WAIT_MS=1000"}));
    ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(dir_ + "/stderr");
    controller_ = *std::move(c);
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  }

  // Once controller_'s evaluator has begun its INFO and WARNING files in
  // `logs`: every write to them held from any thread (strace -f -P on their
  // paths: a log device that stopped answering). `strace->skip` says why
  // it cannot be done here.
  void HoldEveryLogFileWrite(const std::string& logs, Strace* strace) {
    const pid_t pid = controller_->evaluator_pid();
    const pid_t logger = ThreadNamed(pid, "Logger");
    ASSERT_GT(logger, 0) << "no \"Logger\" thread";
    const absl::Time made = absl::Now() + kBound;
    while (LogFilesIn(logs).size() < 2 && absl::Now() < made) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    const std::vector<std::string> files = LogFilesIn(logs);
    ASSERT_EQ(files.size(), 2u) << "the INFO and WARNING files";
    std::vector<std::string> args = {"-f", "-p", std::to_string(pid)};
    for (const std::string& file : files) {
      args.push_back("-P");
      args.push_back(file);
    }
    *strace = HoldWrites(pid, args, {pid, logger});
    if (!strace->skip.empty()) return;
    ASSERT_GT(strace->pid, 0) << strace->error;
  }

  // The options of the point's evaluator with `flags` (besides its log
  // directory), its directory made.
  ::testing::AssertionResult PreparePoint(Point* point, std::vector<std::string> flags,
                                          quorix_client::ControllerOptions* options) const {
    point->dir = absl::StrCat(dir_, "/point", point->n);
    if (mkdir(point->dir.c_str(), 0755) != 0 || mkdir(point->Logs().c_str(), 0755) != 0) {
      return ::testing::AssertionFailure() << "cannot make " << point->dir;
    }
    flags.push_back("--log_dir=" + point->Logs());
    *options = HooksOptions(point->dir, std::move(flags),
                            {absl::StrCat("QUORIX_FAIL_LOGGER_ALLOCATION=", point->n),
                             "QUORIX_ALLOCATION_FAILURES_FILE=" + point->dir + "/failures"});
    return ::testing::AssertionSuccess();
  }

  // Starts the point's evaluator.
  static ::testing::AssertionResult StartPoint(Point* point,
                                               const quorix_client::ControllerOptions& options) {
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    if (!c.ok()) {
      return ::testing::AssertionFailure() << c.status() << "\n" << point->Describe();
    }
    point->controller = *std::move(c);
    return ::testing::AssertionSuccess();
  }

  // The reply to `request`, or the call's failure as text (which no reply
  // reads as).
  static std::string CallAt(Point* point, const std::string& request) {
    absl::StatusOr<std::string> reply = point->controller->Call(request, kBound);
    return reply.ok() ? *reply : absl::StrCat("(no reply: ", reply.status().ToString(), ")");
  }

  // Closes the connection and waits for the end; true when it was the
  // normal one (exit status 1 after the close).
  static bool EndsNormally(Point* point) {
    point->controller->CloseConnection();
    absl::StatusOr<int> ended = point->controller->WaitForExit(kBound);
    if (!ended.ok()) {
      ADD_FAILURE() << "no end within " << kBound << ": " << ended.status() << "\n"
                    << point->Describe();
      return false;
    }
    point->wait_status = *ended;
    return WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1;
  }

  // What every point of a sweep must show: the normal end, no crash, and
  // a lost line said both at once and at the exit.
  static void ExpectServedOnAndEndedNormally(const Point& point) {
    const std::string err = point.Err();
    EXPECT_TRUE(WIFEXITED(point.wait_status) && WEXITSTATUS(point.wait_status) == 1)
        << quorix_client::DescribeWaitStatus(point.wait_status) << "\n" << point.Describe();
    EXPECT_THAT(err, Not(HasSubstr("terminate called"))) << point.Describe();
    EXPECT_THAT(err, Not(HasSubstr(" received by PID "))) << point.Describe();
    EXPECT_EQ(Occurrences(err, kFirstLoss), absl::StrContains(err, kLostAtExit) ? 1 : 0)
        << point.Describe();
  }

  // Runs the points n = 1, 2, ... in batches of evaluators alive at once:
  // each is started with the flags `flags` gives (all of a batch at once,
  // one thread each, once every script is written: a script still open for
  // writing in one thread's hands when another starts its evaluator would
  // be inherited, and its exec refused), then
  // `drive` sends the batch its requests (the evaluators run meanwhile),
  // then each ends and `check` looks at it. Ends after the first batch with
  // a point whose n-th allocation was not reached: the thread made fewer.
  // Returns the points.
  // Choice: batches of 32, more than the thread makes at a file's
  // beginning (26 to 27 here), so that one batch does, in the time of one
  // evaluator's run.
  template <typename Drive, typename Check>
  std::vector<Point> Sweep(const std::vector<std::string>& flags, Drive drive, Check check) {
    constexpr int kBatch = 32;
    constexpr int64_t kMostPoints = 480;
    std::vector<Point> done;
    bool all_reached = true;
    for (int64_t first = 1; all_reached && first <= kMostPoints; first += kBatch) {
      std::vector<Point> batch(kBatch);
      std::vector<quorix_client::ControllerOptions> options(kBatch);
      for (int i = 0; i < kBatch; ++i) {
        batch[i].n = first + i;
        const ::testing::AssertionResult prepared = PreparePoint(&batch[i], flags, &options[i]);
        if (!prepared) {
          ADD_FAILURE() << prepared.message();
          return done;
        }
      }
      std::vector<::testing::AssertionResult> started(kBatch, ::testing::AssertionSuccess());
      {
        std::vector<std::thread> starters;
        for (int i = 0; i < kBatch; ++i) {
          starters.emplace_back([&, i] { started[i] = StartPoint(&batch[i], options[i]); });
        }
        for (std::thread& starter : starters) starter.join();
      }
      for (int i = 0; i < kBatch; ++i) {
        if (!started[i]) {
          ADD_FAILURE() << "point " << batch[i].n << " did not start: " << started[i].message();
          return done;
        }
      }
      drive(&batch);
      for (Point& point : batch) point.controller->CloseConnection();
      for (Point& point : batch) {
        EndsNormally(&point);
        check(point);
        if (!point.Failed()) all_reached = false;
        point.controller.reset();
        done.push_back(std::move(point));
      }
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_FALSE(all_reached) << "the thread's allocations did not run out in "
                              << kMostPoints << " points";
    return done;
  }
};

// The WARNING file is begun by the "Logger" thread at the run's first
// WARNING line ("SetCongestionSmoothRange" -1 is refused with one). With
// each allocation of the thread failing in turn: the evaluator answers the
// next requests and ends normally; the WARNING file holds the second
// WARNING line at least (a later line begins the file when the first could
// not), both when nothing failed on the way; the INFO file ends with the
// "Stopping:" line. Some point loses its line, and says so.
TEST_F(LogWriterE2eTest, EachAllocationFailingAtAFilesFirstLine) {
  const std::string refuse = R"({"name": "SetCongestionSmoothRange", "args": [-1]})";
  const std::string kRefused = "Refusing congestion smoothing range";
  std::string refused_reply;
  const std::vector<Point> points = Sweep(
      {"--netlist_file=" + TinyNetlistPath()},
      [&](std::vector<Point>* batch) {
        for (Point& point : *batch) {
          const std::string first = CallAt(&point, refuse);
          if (refused_reply.empty()) refused_reply = first;
          EXPECT_EQ(first, refused_reply) << point.Describe();
          EXPECT_EQ(CallAt(&point, refuse), refused_reply) << point.Describe();
          EXPECT_EQ(CallAt(&point, R"({"name": "NumNodes"})"), "6") << point.Describe();
        }
      },
      [&](const Point& point) {
        ExpectServedOnAndEndedNormally(point);
        const std::string err = point.Err();
        std::string warnings;
        for (const std::string& path : point.LogFiles(".log.WARNING.")) {
          warnings += ReadFileOrEmpty(path);
        }
        const int lines = Occurrences(warnings, kRefused);
        const bool said_a_failure =
            absl::StrContains(err, kFirstLoss) || absl::StrContains(err, "Could not ");
        EXPECT_EQ(lines, said_a_failure ? 1 : 2) << point.Describe();
        const std::vector<std::string> infos = point.LogFiles(".log.INFO.");
        ASSERT_EQ(infos.size(), 1u) << point.Describe();
        EXPECT_THAT(ReadFileOrEmpty(infos[0]), HasSubstr("] Stopping: ")) << point.Describe();
      });
  ASSERT_FALSE(points.empty());
  EXPECT_TRUE(points[0].Failed()) << "the thread allocated nothing\n" << points[0].Describe();
  const int lost = PointsThatLostALine(points);
  EXPECT_GT(lost, 0) << "no point lost a line: the sweep did not reach the file's beginning";
  std::cout << points.size() << " evaluators, " << Reached(points) << " allocations failed, " << lost
            << " lines lost\n";
}

// A netlist of the tiny netlist's nodes and `count` standard cells that no
// net reaches, each named by `name_bytes` bytes: at verbose level 2 of the
// netlist builder, each is a line "Unconnected node found: <name>" of the
// INFO log.
std::string UnconnectedCellsNetlist(int count, size_t name_bytes) {
  std::string text = ReadFileOrEmpty(TinyNetlistPath());
  for (int i = 0; i < count; ++i) {
    absl::StrAppend(&text, "node {\n  name: \"U", i, std::string(name_bytes, 'u'),
                    "\"\n  attr { key: \"type\" value { placeholder: \"STDCELL\" } }\n"
                    "  attr { key: \"width\" value { f: 1 } }\n"
                    "  attr { key: \"height\" value { f: 1 } }\n}\n");
  }
  return text;
}

// The INFO file is begun anew by the "Logger" thread at a rotation: the
// netlist's load fills it past --max_log_size=1 (MiB), and the first INFO
// line a second after its beginning closes it and begins the next. With
// each allocation of the thread failing in turn: the evaluator answers on
// and ends normally, the next INFO file is begun (by the same line or a
// later one) and ends with the "Stopping:" line.
TEST_F(LogWriterE2eTest, EachAllocationFailingAtARotation) {
  constexpr int kCells = 24;
  const std::string netlist = dir_ + "/unconnected.pb.txt";
  WriteFile(netlist, UnconnectedCellsNetlist(kCells, 48 << 10));
  const std::string num_nodes = std::to_string(6 + kCells);
  const std::vector<Point> points = Sweep(
      // Every line flushed at once (--logbuflevel=-1): the thread writes
      // each when it is queued, not within the second.
      {"--netlist_file=" + netlist, "--max_log_size=1", "--vmodule=netlist_builder=2",
       "--logbuflevel=-1"},
      [&](std::vector<Point>* batch) {
        // Served once loaded: the INFO file holds the load's lines.
        for (Point& point : *batch) {
          EXPECT_EQ(CallAt(&point, R"({"name": "NumNodes"})"), num_nodes) << point.Describe();
        }
        // An INFO line to each evaluator whose next file is not begun yet,
        // every tenth of a second, until every one's is.
        const absl::Time end = absl::Now() + kBound;
        for (bool all_begun = false; !all_begun && absl::Now() < end;) {
          all_begun = true;
          for (Point& point : *batch) {
            if (point.LogFiles(".log.INFO.").size() >= 2) continue;
            all_begun = false;
            EXPECT_EQ(CallAt(&point, R"({"name": "SetPlacementGrid", "args": [10, 10]})"), kOk)
                << point.Describe();
          }
          if (!all_begun) absl::SleepFor(absl::Milliseconds(100));
        }
        for (Point& point : *batch) {
          EXPECT_EQ(CallAt(&point, R"({"name": "NumNodes"})"), num_nodes) << point.Describe();
        }
      },
      [&](const Point& point) {
        ExpectServedOnAndEndedNormally(point);
        const std::vector<std::string> infos = point.LogFiles(".log.INFO.");
        ASSERT_EQ(infos.size(), 2u) << point.Describe();
        EXPECT_GE(ReadFileOrEmpty(infos[0]).size(), size_t{1} << 20) << point.Describe();
        EXPECT_THAT(ReadFileOrEmpty(infos[0]), Not(HasSubstr("] Stopping: "))) << point.Describe();
        EXPECT_THAT(ReadFileOrEmpty(infos[1]), HasSubstr("] Stopping: ")) << point.Describe();
      });
  ASSERT_FALSE(points.empty());
  EXPECT_TRUE(points[0].Failed()) << "the thread allocated nothing\n" << points[0].Describe();
  const int lost = PointsThatLostALine(points);
  EXPECT_GT(lost, 0) << "no point lost a line: the sweep did not reach the file's beginning";
  std::cout << points.size() << " evaluators, " << Reached(points) << " allocations failed, " << lost
            << " lines lost\n";
}

// The "Logger" thread stuck in a write of its log file (strace holds each
// of its write system calls for 100 s, as a hung disk would) when the
// evaluator exits: the exit's wait for the thread, shortened to one second,
// ends at its bound, the log sinks' flush that follows does not wait again,
// and the process ends with its normal status, long before the exit
// watcher's 30 s, saying on standard error how many lines were not
// written.
TEST_F(LogWriterE2eTest, StuckLoggerThreadDoesNotHoldTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWithShortExitWait(dir_ + "/logs"));
  const pid_t pid = controller_->evaluator_pid();
  const pid_t logger = ThreadNamed(pid, "Logger");
  ASSERT_GT(logger, 0) << "no \"Logger\" thread";
  Strace strace = HoldWrites(pid, {"-p", std::to_string(logger)}, {logger});
  if (!strace.skip.empty()) GTEST_SKIP() << strace.skip;
  ASSERT_GT(strace.pid, 0) << strace.error;
  // A WARNING line is flushed at once: the thread's write of it stays
  // stuck. The requests are answered all the same.
  const std::string refused = Call(R"({"name": "SetCongestionSmoothRange", "args": [-1]})");
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  // The thread, slowed by the tracing, may not have begun that write yet;
  // once the end has begun, its writes go to the end's own writer, which
  // nothing holds here, and the end would rightly be a quick one.
  ASSERT_TRUE(base_testing::HoldsAWrite(strace, absl::ToChronoMilliseconds(kBound)))
      << "the \"Logger\" thread never wrote: " << ReadFileOrEmpty(strace.output);
  const End end = EndWithWritesHeld(controller_.get(), strace.pid, dir_ + "/stderr");
  ExpectTheNormalEnd(end, "1s");
  std::cout << "ended " << end.took << " after the close\n";
}

// Every write to the log files held, from any thread (strace -f -P on
// their paths: a log device that stopped answering): the "Logger" thread
// sticks in its write of the next line, and the end after the controller
// closes is the normal one within the exit's bound (one second here), not
// the exit watcher's SIGTRAP and crash report at 30 s. Before the log
// files had their own buffers, the C library's exit flush wrote their
// streams from the main thread and hung there.
TEST_F(LogWriterE2eTest, EveryWriteToTheLogFilesHeldTheEndIsTheNormalOne) {
  const std::string logs = dir_ + "/logs";
  ASSERT_NO_FATAL_FAILURE(StartWithShortExitWait(logs));
  // The WARNING line makes the WARNING file and flushes both files.
  const std::string refuse = R"({"name": "SetCongestionSmoothRange", "args": [-1]})";
  const std::string refused = Call(refuse);
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  Strace strace;
  ASSERT_NO_FATAL_FAILURE(HoldEveryLogFileWrite(logs, &strace));
  if (!strace.skip.empty()) GTEST_SKIP() << strace.skip;
  EXPECT_EQ(Call(refuse), refused);
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  const End end = EndWithWritesHeld(controller_.get(), strace.pid, dir_ + "/stderr");
  ExpectTheNormalEnd(end, "1s");
  std::cout << "ended " << end.took << " after the close\n";
}

// The same with the heap check on (--heap_check=true, the evaluator on the
// allocator whose hooks the check needs): the check's exit handler, which
// runs before every other, begins the end and arms the exit watcher first,
// so that its flushes wait for the "Logger" thread no longer than the end's
// bound (10 s); the end is the normal one, long before the watcher's 30 s.
// Before, the check's flush waited for the thread with no bound, before the
// end had begun and before the watcher was armed. And the same again with
// standard error, besides, a pipe that nobody reads once the evaluator
// serves (full): the check's lines, raw ones too, are copied to it as
// every line is, within the copy's bound, and the end is the same. Before,
// a raw line's plain write held the check's thread until the watcher.
TEST_F(LogWriterE2eTest, WithTheHeapCheckEveryWriteToTheLogFilesHeldTheEndIsTheNormalOne) {
  for (const bool full_stderr : {false, true}) {
    SCOPED_TRACE(full_stderr ? "standard error full" : "standard error a file");
    const std::string dir = absl::StrCat(dir_, full_stderr ? "/full" : "/file");
    const std::string logs = dir + "/logs";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    base_testing::FullFifo fifo(dir + "/stderr.fifo");
    ASSERT_TRUE(fifo.ok()) << fifo.error();
    const std::string stderr_path = full_stderr ? fifo.path() : dir + "/stderr";
    quorix_client::ControllerOptions options = Options(
        {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs, "--heap_check=true"});
    options.evaluator_path = QUORIX_EVALUATOR_NOSAN_PATH;
    options.evaluator_stderr_path = stderr_path;
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    ASSERT_TRUE(c.ok()) << c.status();
    controller_ = *std::move(c);
    // The WARNING line makes the WARNING file and flushes both files.
    EXPECT_EQ(Call(R"({"name": "SetCongestionSmoothRange", "args": [-1]})"), "null");
    std::string warnings;
    for (const std::string& file : LogFilesIn(logs)) {
      if (absl::StrContains(file, ".log.WARNING.")) warnings = ReadFileOrEmpty(file);
    }
    ASSERT_THAT(warnings, HasSubstr("Heap leak checker is active"));
    if (full_stderr) {
      ASSERT_TRUE(fifo.Fill()) << fifo.error();
    }
    Strace strace;
    ASSERT_NO_FATAL_FAILURE(HoldEveryLogFileWrite(logs, &strace));
    if (!strace.skip.empty()) GTEST_SKIP() << strace.skip;
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
    End end = EndWithWritesHeld(controller_.get(), strace.pid, full_stderr ? "" : stderr_path);
    if (full_stderr) {
      // Nothing more was taken: the exit's count line too was given up.
      fifo.Drain(&end.err);
      ASSERT_TRUE(end.status.ok()) << end.status.status();
      EXPECT_TRUE(WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 1)
          << quorix_client::DescribeWaitStatus(*end.status) << " after " << end.took;
    } else {
      ExpectTheNormalEnd(end, "10s");
    }
    // The end's 10 s, and the copies' and the report files' shares of
    // them, with room for a loaded machine; the watcher would come at 30 s.
    EXPECT_LT(end.took, absl::Seconds(25));
    std::cout << "ended " << end.took << " after the close\n";
    controller_.reset();
  }
}

// Standard error a pipe that nobody reads (full before the start), with
// the flags that add lines to it at start-up: the raw lines of the
// runtime's threads as they start (--v=2; the heap check's own with
// --heap_check=true) are copied as every line is, each within the copy's
// bound, and the evaluator connects and answers. Before, the first raw
// line's plain write held start-up for good: no connection at all.
TEST_F(LogWriterE2eTest, StartUpRawLinesToAStandardErrorNobodyReadsHoldNoStart) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string evaluator;
  } cases[] = {
      {"v2", {"--alsologtostderr", "--v=2"}, evaluator_path_},
      {"heap_check", {"--heap_check=true", "--alsologtostderr"}, QUORIX_EVALUATOR_NOSAN_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + c.name;
    const std::string logs = dir + "/logs";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    base_testing::FullFifo fifo(dir + "/stderr.fifo");
    ASSERT_TRUE(fifo.Fill()) << fifo.error();
    std::vector<std::string> flags = {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    quorix_client::ControllerOptions options = Options(flags);
    options.evaluator_path = c.evaluator;
    options.evaluator_stderr_path = fifo.path();
    // Choice: 60 s, some hundred copies' bounds, far above a start of the
    // evaluator with a standard error that reads (2 s here): a start
    // held by a copy is told from one that is not.
    options.connect_timeout = absl::Seconds(60);
    const absl::Time start = absl::Now();
    absl::StatusOr<std::unique_ptr<Controller>> connected = Controller::Start(options);
    ASSERT_TRUE(connected.ok()) << "no connection: " << connected.status();
    std::unique_ptr<Controller> controller = *std::move(connected);
    absl::StatusOr<std::string> reply = controller->Call(R"({"name": "NumNodes"})", kBound);
    std::string info;
    for (const std::string& file : LogFilesIn(logs)) {
      if (absl::StrContains(file, ".log.INFO.")) info += ReadFileOrEmpty(file);
    }
    ASSERT_TRUE(reply.ok() && *reply == "6") << reply.status() << "\nINFO file:\n" << info;
    std::cout << c.name << ": answered " << absl::Now() - start << " after the start\n";
    controller->CloseConnection();
    absl::StatusOr<int> end = controller->WaitForExit(kBound);
    ASSERT_TRUE(end.ok()) << end.status();
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
        << quorix_client::DescribeWaitStatus(*end);
  }
}

// A netlist that cannot be loaded ends the evaluator with one FATAL line
// and exit status 1, no stack and no core, also when the task status file
// (QUORIX_STATUS_DIR) is on a device that stops answering (strace holds
// every write to it): the status is written by a thread of the end's, which
// the fatal message waits for no longer than a tenth of the end's bound
// (which is one second here), and its line is on standard error and in the
// log files. Before, the fatal message wrote the status itself, with nothing to
// bound it: the exit watcher's SIGTRAP and crash report ended the process
// 30 s later. The netlist is a named pipe, so that strace is attached
// before the load fails.
TEST_F(LogWriterE2eTest, AStatusFileThatHangsHoldsTheNetlistsFatalEndNoLongerThanTheBound) {
  const std::string logs = dir_ + "/logs";
  const std::string status_dir = dir_ + "/status";
  const std::string netlist = dir_ + "/netlist.pb.txt";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(status_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(netlist.c_str(), 0600), 0) << std::strerror(errno);
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      HooksOptions(dir_, {"--netlist_file=" + netlist, "--log_dir=" + logs},
                   {"QUORIX_EXIT_FLUSH_WAIT_MS=1000", "QUORIX_STATUS_DIR=" + status_dir}));
  ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(dir_ + "/stderr");
  controller_ = *std::move(c);
  // Connected: it now waits for the netlist's writer.
  const pid_t pid = controller_->evaluator_pid();
  std::vector<pid_t> tids;
  for (const std::string& task : base_testing::DirectoryNames(absl::StrCat("/proc/", pid, "/task"))) {
    tids.push_back(std::stoi(task));
  }
  Strace strace = HoldWrites(pid, {"-f", "-p", std::to_string(pid), "-P", status_dir + "/STATUS.new"},
                             tids);
  if (!strace.skip.empty()) GTEST_SKIP() << strace.skip;
  ASSERT_GT(strace.pid, 0) << strace.error;
  const int writer = open(netlist.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const std::string malformed = "node { name: \"unclosed\"\n";
  ASSERT_EQ(write(writer, malformed.data(), malformed.size()),
            static_cast<ssize_t>(malformed.size()));
  const absl::Time written = absl::Now();
  close(writer);
  while (absl::Now() < written + kBound &&
         !absl::StrContains(ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/status")),
                            "State:\tZ")) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  const absl::Duration took = absl::Now() - written;
  kill(strace.pid, SIGKILL);
  waitpid(strace.pid, nullptr, 0);
  const absl::StatusOr<int> status = controller_->WaitForExit(kBound);
  const std::string err = ReadFileOrEmpty(dir_ + "/stderr");
  ASSERT_TRUE(status.ok()) << status.status() << "\n" << err;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << quorix_client::DescribeWaitStatus(*status) << " after " << took << "\n" << err;
  EXPECT_LT(took, absl::Seconds(20)) << err;
  EXPECT_THAT(err, HasSubstr("Cannot load the netlist: "));
  std::string logged;
  for (const std::string& file : LogFilesIn(logs)) logged += ReadFileOrEmpty(file);
  EXPECT_THAT(logged, HasSubstr("] Cannot load the netlist: "));
  EXPECT_THAT(err, Not(HasSubstr("Stack trace")));
  EXPECT_THAT(err, Not(HasSubstr(" received by PID ")));
  EXPECT_THAT(err, Not(HasSubstr("exit() hanging")));
  std::cout << "ended " << took << " after the netlist was written\n";
}

// The "Logger" thread held in a write (a hung log disk) while 200,000
// requests each log a WARNING line (in the INFO and the WARNING file: two
// lines each, some 60 MiB in the queue as it was): the evaluator answers
// every one, its memory grows by less than 12 MiB (the queue's bound is 8
// MiB), and the exit counts every line that is in no file. How many lines
// were logged is known from a twin evaluator whose writes nobody holds,
// given 100 of the same requests: its files hold the lines of its start and
// end and two lines per request.
TEST_F(LogWriterE2eTest, HeldLoggerThreadBoundsMemoryAndCountsEveryLine) {
  constexpr int kRequests = 200000;
  constexpr int kTwinRequests = 100;
  const std::string refuse = R"({"name": "SetCongestionSmoothRange", "args": [-1]})";
  constexpr char kRefused[] = "Refusing congestion smoothing range";
  Run held{dir_ + "/held", nullptr};
  Run twin{dir_ + "/twin", nullptr};
  for (Run* run : {&held, &twin}) {
    ASSERT_NO_FATAL_FAILURE(StartRun(run, {"QUORIX_EXIT_FLUSH_WAIT_MS=1000"}));
  }
  // The twin: its requests, its normal end with every line written.
  for (int i = 0; i < kTwinRequests; ++i) {
    absl::StatusOr<std::string> reply = twin.controller->Call(refuse, kBound);
    ASSERT_TRUE(reply.ok() && *reply == "null") << reply.status() << " " << reply.value_or("");
  }
  twin.controller->CloseConnection();
  absl::StatusOr<int> twin_end = twin.controller->WaitForExit(kBound);
  const std::string twin_err = ReadFileOrEmpty(twin.dir + "/stderr");
  ASSERT_TRUE(twin_end.ok()) << twin_end.status() << "\n" << twin_err;
  EXPECT_TRUE(WIFEXITED(*twin_end) && WEXITSTATUS(*twin_end) == 1) << twin_err;
  EXPECT_THAT(twin_err, Not(HasSubstr("log lines not written")));
  int64_t twin_refusals = 0;
  for (const std::string& path : LogFilesIn(twin.Logs())) {
    twin_refusals += Occurrences(ReadFileOrEmpty(path), kRefused);
  }
  ASSERT_EQ(twin_refusals, 2 * kTwinRequests) << "two lines per request";
  const int64_t other_lines = LogLinesIn(twin.Logs()) - twin_refusals;

  const pid_t pid = held.controller->evaluator_pid();
  const pid_t logger = ThreadNamed(pid, "Logger");
  ASSERT_GT(logger, 0) << "no \"Logger\" thread";
  Strace strace = HoldWrites(pid, {"-p", std::to_string(logger)}, {logger});
  if (!strace.skip.empty()) GTEST_SKIP() << strace.skip;
  ASSERT_GT(strace.pid, 0) << strace.error;
  const int64_t rss_before = ProcStatusKib(pid, "VmRSS:");
  // One request at a time: a read of the evaluator's is one request.
  for (int i = 0; i < kRequests; ++i) {
    absl::StatusOr<std::string> reply = held.controller->Call(refuse, kBound);
    ASSERT_TRUE(reply.ok() && *reply == "null")
        << "request " << i << ": " << reply.status() << " " << reply.value_or("") << "\n"
        << ReadFileOrEmpty(held.dir + "/stderr");
  }
  const int64_t rss_after = ProcStatusKib(pid, "VmRSS:");
  ASSERT_GT(rss_before, 0);
  EXPECT_LT(rss_after - rss_before, 12 << 10)
      << "the held evaluator grew from " << rss_before << " to " << rss_after << " KiB";
  const End end = EndWithWritesHeld(held.controller.get(), strace.pid, held.dir + "/stderr");
  ExpectTheNormalEnd(end, "1s");
  // Said at the first drop, and the drops counted at the exit.
  EXPECT_EQ(Occurrences(end.err, "A log line was dropped: "), 1) << end.err;
  EXPECT_THAT(end.err, ::testing::ContainsRegex("; [1-9][0-9]* were dropped: "));
  const int64_t not_written = NotWrittenCount(end.err);
  const int64_t logged = other_lines + 2 * kRequests;
  const int64_t in_files = LogLinesIn(held.Logs());
  EXPECT_EQ(not_written, logged - in_files)
      << logged << " lines logged, " << in_files << " in the files\n" << end.err;
  std::cout << "grew by " << rss_after - rss_before << " KiB; " << logged << " lines logged, "
            << in_files << " in the files, " << not_written << " counted at the exit\n";
}

// Log files that cannot take their lines (writes past the file-size limit
// fail with "File too large"; the evaluator ignores SIGXFSZ): every line
// that is not whole in a file is counted at the exit, a line cut by the
// limit among them, and the first failure is said at once. How many lines
// were logged is known from a twin evaluator without the limit, given the
// same requests.
TEST_F(LogWriterE2eTest, LinesTheLogFilesCannotTakeAreCounted) {
  constexpr int kRequests = 2000;
  const std::string refuse = R"({"name": "SetCongestionSmoothRange", "args": [-1]})";
  Run limited{dir_ + "/limited", nullptr};
  Run twin{dir_ + "/twin", nullptr};
  for (Run* run : {&limited, &twin}) ASSERT_NO_FATAL_FAILURE(StartRun(run, {}));
  // Start-up ignores SIGXFSZ before the first request is read.
  const base_testing::ChildResult limit = base_testing::RunChild(
      {"prlimit", absl::StrCat("--pid=", limited.controller->evaluator_pid()), "--fsize=65536"});
  if (!WIFEXITED(limit.wait_status) || WEXITSTATUS(limit.wait_status) != 0) {
    GTEST_SKIP() << "prlimit cannot set the evaluator's file-size limit here: "
                 << limit.stderr_text;
  }
  for (Run* run : {&limited, &twin}) {
    for (int i = 0; i < kRequests; ++i) {
      absl::StatusOr<std::string> reply = run->controller->Call(refuse, kBound);
      ASSERT_TRUE(reply.ok() && *reply == "null")
          << "request " << i << ": " << reply.status() << "\n" << run->Err();
    }
    run->controller->CloseConnection();
    absl::StatusOr<int> end = run->controller->WaitForExit(kBound);
    ASSERT_TRUE(end.ok()) << end.status() << "\n" << run->Err();
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
        << quorix_client::DescribeWaitStatus(*end) << "\n" << run->Err();
  }
  EXPECT_THAT(twin.Err(), Not(HasSubstr("log lines not written")));
  const std::string err = limited.Err();
  EXPECT_EQ(Occurrences(err, "A log file could not be written: File too large; "), 1) << err;
  const int64_t logged = LogLinesIn(twin.Logs());
  const int64_t in_files = LogLinesIn(limited.Logs());
  const int64_t counted = NotWrittenCount(err);
  EXPECT_LT(in_files, logged);
  EXPECT_EQ(counted, logged - in_files)
      << logged << " lines logged, " << in_files << " in the files\n" << err;
  EXPECT_THAT(err, HasSubstr(" log lines not written: no log file could be begun for them, or "
                             "its write failed"));
  for (const std::string& path : LogFilesIn(limited.Logs())) {
    EXPECT_LE(ReadFileOrEmpty(path).size(), 65536u) << path;
  }
  std::cout << logged << " lines logged, " << in_files << " in the files, " << counted
            << " counted at the exit\n";
}

// Standard error on a pipe whose reader has stopped (full before the
// start): the logging layer's notices, said by the "Logger" thread when the
// log files turn a line away and by the exit when it counts the lines, are
// skipped rather than written into it. Every request is answered and the
// end is the normal one (status 1, for the lines not written), not the exit
// watcher's; before, the "Logger" thread hung on its notice, then the exit
// on its line, then the watcher on its own.
TEST_F(LogWriterE2eTest, AStandardErrorNobodyReadsHoldsNeitherRequestsNorTheEnd) {
  const std::string dir = dir_ + "/stuck_stderr";
  const std::string logs = dir + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // Never read.
  base_testing::FullFifo full_stderr(dir + "/stderr");
  ASSERT_TRUE(full_stderr.Fill()) << full_stderr.error();
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      HooksOptions(dir, {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs},
                   {"QUORIX_EXIT_FLUSH_WAIT_MS=1000"}));
  ASSERT_TRUE(c.ok()) << c.status();
  std::unique_ptr<Controller> controller = *std::move(c);
  absl::StatusOr<std::string> first = controller->Call(R"({"name": "NumNodes"})", kBound);
  ASSERT_TRUE(first.ok() && *first == "6") << first.status();
  // The log files take 64 KiB at most: later lines fail, and are counted.
  const base_testing::ChildResult limit = base_testing::RunChild(
      {"prlimit", absl::StrCat("--pid=", controller->evaluator_pid()), "--fsize=65536"});
  if (!WIFEXITED(limit.wait_status) || WEXITSTATUS(limit.wait_status) != 0) {
    GTEST_SKIP() << "prlimit cannot set the evaluator's file-size limit here: "
                 << limit.stderr_text;
  }
  const std::string refuse = R"({"name": "SetCongestionSmoothRange", "args": [-1]})";
  for (int i = 0; i < 2000; ++i) {
    absl::StatusOr<std::string> reply = controller->Call(refuse, kBound);
    ASSERT_TRUE(reply.ok() && *reply == "null") << "request " << i << ": " << reply.status();
  }
  controller->CloseConnection();
  absl::StatusOr<int> end = controller->WaitForExit(kBound);
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
      << quorix_client::DescribeWaitStatus(*end);
  // The files hold what they took; the rest went into the count.
  EXPECT_LT(LogLinesIn(logs), 4000);
}

// Standard error on a pipe whose reader has stopped (full before the
// start), and an export whose unclustered netlist has a macro pin with no
// offsets: it logs "Macro pin missing offset coords: P" at ERROR, a line
// copied to standard error (--stderrthreshold). The copy is given up after
// its short bound (100 ms): the export's reply comes, and so do the later
// requests' replies; the ERROR file holds the line whole. Once standard
// error is read again, the writer finishes the copy, whole, and the end is
// the normal one with nothing counted (the copy was made). Before, the
// copy's write held the request for as long as nobody read: no reply
// came, and no end after the close either.
TEST_F(LogWriterE2eTest, AnErrorLineCopiedToAStandardErrorNobodyReadsHoldsNoRequest) {
  const std::string dir = dir_ + "/copy";
  const std::string logs = dir + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // Read only once the export has been answered.
  base_testing::FullFifo full_stderr(dir + "/stderr");
  ASSERT_TRUE(full_stderr.Fill()) << full_stderr.error();
  const std::string netlist = WriteUnclusteredNetlist(dir, "unclustered", "P");
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      HooksOptions(dir, {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs}, {}));
  ASSERT_TRUE(c.ok()) << c.status();
  std::unique_ptr<Controller> controller = *std::move(c);
  absl::StatusOr<std::string> first = controller->Call(R"({"name": "NumNodes"})", kBound);
  ASSERT_TRUE(first.ok() && *first == "6") << first.status();
  // Choice: 20 s, far above the copy's bound, far below a hang's.
  constexpr absl::Duration kReplyWait = absl::Seconds(20);
  const absl::StatusOr<std::string> exported =
      controller->Call(ExportRequest(dir, netlist), kReplyWait);
  ASSERT_TRUE(exported.ok()) << "no reply to the export: " << exported.status();
  EXPECT_THAT(*exported, HasSubstr("Macro pin missing offset coords: P"));
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<std::string> reply = controller->Call(R"({"name": "NumNodes"})", kReplyWait);
    ASSERT_TRUE(reply.ok() && *reply == "6") << reply.status();
  }
  // Standard error read again: what waited in it, then the end's line.
  std::string err;
  auto drain = [&] { full_stderr.Drain(&err); };
  drain();
  controller->CloseConnection();
  absl::StatusOr<int> end = absl::UnknownError("not ended");
  for (const absl::Time bound = absl::Now() + kBound; absl::Now() < bound;) {
    drain();
    end = controller->WaitForExit(absl::Milliseconds(100));
    if (end.ok()) break;
  }
  drain();
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
      << quorix_client::DescribeWaitStatus(*end);
  EXPECT_THAT(err, HasSubstr("] Macro pin missing offset coords: P\n"));
  EXPECT_THAT(err, Not(HasSubstr("Exiting with")));
  std::string errors;
  for (const std::string& path : LogFilesIn(logs)) {
    if (absl::StrContains(path, ".log.ERROR.")) errors += ReadFileOrEmpty(path);
  }
  EXPECT_THAT(errors, HasSubstr("] Macro pin missing offset coords: P\n"));
}

// A write of the INFO file that the file-size limit cuts in a line's
// middle (the limit set 40 bytes past the file's end, then lifted): the
// line is counted as not written, and the next line written begins with the
// note that ends the cut one, " [line cut: N bytes not logged]", N the
// bytes of it the file lacks, and its line feed. Every line of the file
// then begins with a log line's prefix. Before, the next line went on at
// the end of the cut one.
TEST_F(LogWriterE2eTest, ALineAFailedWriteCutIsEndedBeforeTheNext) {
  Run run{dir_ + "/cut", nullptr};
  ASSERT_NO_FATAL_FAILURE(StartRun(&run, {}));
  const std::string refuse = R"({"name": "SetCongestionSmoothRange", "args": [-1]})";
  auto call = [&] {
    absl::StatusOr<std::string> reply = run.controller->Call(refuse, kBound);
    ASSERT_TRUE(reply.ok() && *reply == "null") << reply.status();
  };
  ASSERT_NO_FATAL_FAILURE(call());
  // The INFO file, once the "Logger" thread has written the WARNING line
  // (flushed at once) and nothing more comes.
  auto info_file = [&] {
    for (const std::string& path : LogFilesIn(run.Logs())) {
      if (absl::StrContains(path, ".log.INFO.")) return path;
    }
    return std::string();
  };
  std::string info;
  int64_t size = -1;
  for (const absl::Time bound = absl::Now() + kBound; absl::Now() < bound;) {
    info = info_file();
    struct stat st;
    if (!info.empty() && stat(info.c_str(), &st) == 0 &&
        absl::StrContains(ReadFileOrEmpty(info), "Refusing congestion smoothing range")) {
      if (st.st_size == size) break;
      size = st.st_size;
    }
    absl::SleepFor(absl::Milliseconds(200));
  }
  ASSERT_GT(size, 0);
  auto limit = [&](const std::string& fsize) {
    return base_testing::RunChild({"prlimit", absl::StrCat("--pid=", run.controller->evaluator_pid()),
                                   "--fsize=" + fsize});
  };
  // The soft limit only ("N:"): the hard one stays, so that it can be lifted.
  const base_testing::ChildResult limited = limit(absl::StrCat(size + 40, ":"));
  if (!WIFEXITED(limited.wait_status) || WEXITSTATUS(limited.wait_status) != 0) {
    GTEST_SKIP() << "prlimit cannot set the evaluator's file-size limit here: "
                 << limited.stderr_text;
  }
  ASSERT_NO_FATAL_FAILURE(call());
  // The cut write has happened once the file has grown to the limit.
  for (const absl::Time bound = absl::Now() + kBound; absl::Now() < bound;) {
    struct stat st;
    if (stat(info.c_str(), &st) == 0 && st.st_size == size + 40) break;
    absl::SleepFor(absl::Milliseconds(20));
  }
  const base_testing::ChildResult lifted = limit("unlimited:");
  ASSERT_TRUE(WIFEXITED(lifted.wait_status) && WEXITSTATUS(lifted.wait_status) == 0)
      << lifted.stderr_text;
  ASSERT_NO_FATAL_FAILURE(call());
  run.controller->CloseConnection();
  absl::StatusOr<int> end = run.controller->WaitForExit(kBound);
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << run.Err();
  // The cut line: its first 40 bytes, then the note.
  const std::string text = ReadFileOrEmpty(info);
  ASSERT_GT(text.size(), static_cast<size_t>(size) + 40);
  const size_t end_of_cut = text.find('\n', size);
  ASSERT_NE(end_of_cut, std::string::npos);
  const std::string cut_line = text.substr(size, end_of_cut + 1 - size);
  EXPECT_TRUE(BeginsWithLogPrefix(cut_line)) << cut_line;
  EXPECT_THAT(cut_line, ::testing::MatchesRegex(".{40} \\[line cut: [0-9]+ bytes not logged\\]\n"));
  // Every line of the file begins with a prefix: none goes on at the end of
  // another.
  for (absl::string_view line : absl::StrSplit(absl::string_view(text).substr(0, text.size() - 1), '\n')) {
    EXPECT_TRUE(BeginsWithLogPrefix(line) || absl::StartsWith(line, "Log file created at") ||
                absl::StartsWith(line, "Running on machine") || absl::StartsWith(line, "Binary: ") ||
                absl::StartsWith(line, "Log line format"))
        << line;
  }
  // The whole line after it is the next request's.
  EXPECT_THAT(text.substr(end_of_cut + 1), HasSubstr("Refusing congestion smoothing range"));
  EXPECT_THAT(run.Err(), HasSubstr("A log file could not be written: File too large"));
}

// The lines of `text` that hold `part`, each with its line feed (or
// without, at the end of a text that lacks one), and the text that follows
// each.
struct LineWith {
  std::string line;
  absl::string_view after;
};
std::vector<LineWith> LinesWith(const std::string& text, const std::string& part) {
  std::vector<LineWith> found;
  for (size_t at = text.find(part); at != std::string::npos;) {
    const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const size_t feed = text.find('\n', at);
    const size_t end = feed == std::string::npos ? text.size() : feed + 1;
    found.push_back({text.substr(begin, end - begin), absl::string_view(text).substr(end)});
    at = text.find(part, end);
  }
  return found;
}

// An export whose unclustered netlist names a macro pin of 600,000 bytes
// with no offsets logs "Macro pin missing offset coords: <name>" at ERROR,
// a line longer than the "Logger" thread's record limit; the next request
// logs a WARNING line. The ERROR file, written by the thread that logs,
// holds the line whole. The INFO and WARNING files, written by the "Logger"
// thread, hold it cut: the bytes kept are the line's first ones, then the
// note " [line cut: N bytes not logged]" and the line feed, N counting
// every byte of its text that is not there; the line that follows begins a
// line of its own, the WARNING line among them. Before, the cut line lost
// its line feed and the next request's WARNING line was glued to its end.
TEST_F(LogWriterE2eTest, ALineCutAtTheRecordLimitEndsWithItsNoteAndTheNextIsItsOwn) {
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  const std::string pin(600000, 'N');
  const std::string netlist = WriteUnclusteredNetlist(dir_, "unclustered", pin);
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs}));
  const std::string missing = "Macro pin missing offset coords: " + pin;
  const std::string reply = Call(ExportRequest(dir_, netlist));
  EXPECT_THAT(reply, HasSubstr(R"("ok":false)"));
  EXPECT_THAT(reply, HasSubstr(missing));
  constexpr char kRefused[] = "Refusing congestion smoothing range";
  EXPECT_EQ(Call(R"({"name": "SetCongestionSmoothRange", "args": [-1]})"), "null");
  controller_->CloseConnection();
  const absl::StatusOr<int> end = controller_->WaitForExit(kBound);
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
      << quorix_client::DescribeWaitStatus(*end) << "\n"
      << ReadFileOrEmpty(stderr_path_).substr(0, 2000);

  auto file_of = [&](const std::string& severity) {
    const std::vector<std::string> paths = LogFilesIn(logs);
    for (const std::string& path : paths) {
      if (absl::StrContains(path, ".log." + severity + ".")) return ReadFileOrEmpty(path);
    }
    ADD_FAILURE() << "no " << severity << " file";
    return std::string();
  };
  // The ERROR file: the line whole.
  const std::vector<LineWith> whole = LinesWith(file_of("ERROR"), missing);
  ASSERT_EQ(whole.size(), 1u);
  ASSERT_TRUE(absl::EndsWith(whole[0].line, missing + "\n"));
  ASSERT_TRUE(BeginsWithLogPrefix(whole[0].line));
  ASSERT_GT(whole[0].line.size(), threadlogger::internal::kMaxMessageBytes);

  // Standard error: the copy cut to the longest line a log file is given
  // whole (512 KiB), with the same note and its line feed; the next line is
  // a line of its own. Before, the copy went out in pieces of 64 KiB, whole.
  {
    const std::string err = ReadFileOrEmpty(stderr_path_);
    const std::vector<LineWith> copies = LinesWith(err, missing.substr(0, 1000));
    ASSERT_EQ(copies.size(), 1u);
    threadlogger_testing::CutLine cut;
    EXPECT_TRUE(BeginsWithLogPrefix(copies[0].line));
    ASSERT_TRUE(threadlogger_testing::ReadCutNote(copies[0].line, &cut))
        << copies[0].line.substr(copies[0].line.size() - std::min<size_t>(copies[0].line.size(), 200));
    EXPECT_LE(copies[0].line.size(), size_t{512} << 10);
    EXPECT_TRUE(copies[0].line.compare(0, cut.kept, whole[0].line, 0, cut.kept) == 0);
    EXPECT_EQ(static_cast<int64_t>(cut.kept) + cut.not_logged + 1,
              static_cast<int64_t>(whole[0].line.size()));
    EXPECT_TRUE(copies[0].after.empty() || BeginsWithLogPrefix(copies[0].after))
        << copies[0].after.substr(0, 200);
  }

  for (const std::string severity : {"INFO", "WARNING"}) {
    SCOPED_TRACE(severity);
    const std::string text = file_of(severity);
    EXPECT_TRUE(absl::EndsWith(text, "\n"));
    const std::vector<LineWith> cut_lines = LinesWith(text, missing.substr(0, 1000));
    ASSERT_EQ(cut_lines.size(), 1u);
    const std::string& line = cut_lines[0].line;
    threadlogger_testing::CutLine cut;
    EXPECT_TRUE(threadlogger_testing::ReadCutNote(line, &cut))
        << "the line holding the pin's name, " << line.size() << " bytes, ends with "
        << line.substr(line.size() - std::min<size_t>(line.size(), 200));
    EXPECT_LE(line.size(), threadlogger::internal::kMaxMessageBytes);
    EXPECT_TRUE(line.compare(0, cut.kept, whole[0].line, 0, cut.kept) == 0)
        << "the bytes kept are not the line's first ones";
    EXPECT_EQ(static_cast<int64_t>(cut.kept) + cut.not_logged + 1,
              static_cast<int64_t>(whole[0].line.size()));
    // The next line is a log line of its own, and so is the WARNING line
    // of the next request.
    EXPECT_TRUE(BeginsWithLogPrefix(cut_lines[0].after))
        << cut_lines[0].after.substr(0, 200);
    const std::vector<LineWith> refused = LinesWith(text, kRefused);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(BeginsWithLogPrefix(refused[0].line) && refused[0].line[0] == 'W')
        << refused[0].line.substr(0, 200);
    if (severity == "WARNING") {
      EXPECT_TRUE(absl::StartsWith(cut_lines[0].after, refused[0].line));
    }
    std::cout << severity << ": the line of " << whole[0].line.size() << " bytes in "
              << line.size() << ", ending \""
              << absl::CEscape(line.substr(line.size() - std::min<size_t>(line.size(), 48)))
              << "\"\n";
  }
}


// What a standard error read late shows: every line of it whole, and the
// copies it shows plus those the exit counts as not made are the lines
// logged. Standard error is a pipe whose reader has stopped (full before the
// start). An export whose unclustered netlist names a macro pin of 180,000
// bytes with no offsets logs an ERROR line longer than the pipe holds; its
// copy is given up after its bound while the writer is still writing it;
// five more exports with a pin of a short name log five ERROR lines whose
// copies are not made. Then the reader comes back, and two more exports log
// two lines. Standard error then holds the long line whole (the writer
// finishes it), the two late lines, the notice of the copies not made and
// the exit's count of five. Before, the long copy was written in pieces of
// 64 KiB under one bound: the piece in hand when the bound came was
// finished and the rest never written, so the next copy was glued to it
// without a line feed; and the long copy was counted as not made although
// most of it was on standard error (2 copies seen plus 6 counted for 8
// lines logged).
TEST_F(LogWriterE2eTest, AStandardErrorReadLateShowsWholeLinesAndATrueCount) {
  const std::string dir = dir_ + "/late";
  const std::string logs = dir + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  base_testing::FullFifo full_stderr(dir + "/stderr");
  ASSERT_TRUE(full_stderr.Fill()) << full_stderr.error();
  const std::string long_pin = "L" + std::string(180000, 'l');
  const std::string long_netlist = WriteUnclusteredNetlist(dir, "long", long_pin);
  const std::string short_netlist = WriteUnclusteredNetlist(dir, "short", "S");
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      HooksOptions(dir, {"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs}, {}));
  ASSERT_TRUE(c.ok()) << c.status();
  std::unique_ptr<Controller> controller = *std::move(c);
  constexpr absl::Duration kReplyWait = absl::Seconds(20);
  auto export_with = [&](const std::string& netlist) {
    const absl::StatusOr<std::string> reply =
        controller->Call(ExportRequest(dir, netlist), kReplyWait);
    ASSERT_TRUE(reply.ok()) << "no reply to the export: " << reply.status();
    EXPECT_THAT(*reply, HasSubstr("Macro pin missing offset coords: "));
  };
  ASSERT_NO_FATAL_FAILURE(export_with(long_netlist));
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(export_with(short_netlist));
  // The reader comes back: the long copy is finished.
  std::string err;
  const std::string long_line_end = long_pin.substr(long_pin.size() - 100) + "\n";
  for (const absl::Time bound = absl::Now() + kBound;
       absl::Now() < bound && !absl::StrContains(err, long_line_end);) {
    full_stderr.Drain(&err);
    absl::SleepFor(absl::Milliseconds(10));
  }
  ASSERT_THAT(err, HasSubstr(long_line_end)) << "the long copy was not finished";
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(export_with(short_netlist));
  controller->CloseConnection();
  absl::StatusOr<int> end = absl::UnknownError("not ended");
  for (const absl::Time bound = absl::Now() + kBound; absl::Now() < bound;) {
    full_stderr.Drain(&err);
    end = controller->WaitForExit(absl::Milliseconds(100));
    if (end.ok()) break;
  }
  full_stderr.Drain(&err);
  ASSERT_TRUE(end.ok()) << end.status();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
      << quorix_client::DescribeWaitStatus(*end);

  // Every line whole: a log line with one message, the notice or the
  // exit's count. (The fill's bytes come first, without a line feed.)
  const size_t fill = err.find_first_not_of('x');
  ASSERT_NE(fill, std::string::npos);
  int64_t copies = 0;
  int64_t counted = -1;
  for (absl::string_view line : absl::StrSplit(absl::string_view(err).substr(fill), '\n')) {
    if (line.empty()) continue;
    const std::string shown(line.substr(0, std::min<size_t>(line.size(), 200)));
    if (BeginsWithLogPrefix(line)) {
      EXPECT_EQ(Occurrences(std::string(line), "] "), 1) << "a line glued to another: " << shown;
      if (absl::StrContains(line, "] Macro pin missing offset coords: ")) ++copies;
      continue;
    }
    if (absl::StartsWith(line, "A log line's copy on standard error was not made")) continue;
    int64_t n = 0;
    if (absl::ConsumePrefix(&line, "Exiting with ") &&
        absl::SimpleAtoi(line.substr(0, line.find(' ')), &n) &&
        absl::EndsWith(line, "log lines not written: standard error did not take their copies "
                             "within 0.1s")) {
      counted = n;
      continue;
    }
    ADD_FAILURE() << "not a whole line: " << shown;
  }
  EXPECT_THAT(err, HasSubstr("] Macro pin missing offset coords: " + long_pin + "\n"));
  int64_t logged = 0;
  for (const std::string& path : LogFilesIn(logs)) {
    if (absl::StrContains(path, ".log.ERROR.")) {
      logged += Occurrences(ReadFileOrEmpty(path), "] Macro pin missing offset coords: ");
    }
  }
  EXPECT_EQ(logged, 8);
  EXPECT_EQ(counted, 5) << "the exit's count";
  EXPECT_EQ(copies + std::max<int64_t>(counted, 0), logged)
      << copies << " copies on standard error";
}

}  // namespace
}  // namespace frontend
