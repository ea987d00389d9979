// The heap leak checker seen from outside: `leaker` and `noleaker` run as
// child processes with --heap_check=true, and their exit status, standard
// error, log files and the files the checker writes are read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/strace_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using base_testing::ChildResult;
using base_testing::CommandOutput;
using base_testing::MakeTempDir;
using base_testing::ReadFileOrEmpty;
using base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLeaker[] = QUORIX_LEAKER_PATH;
constexpr char kNoLeaker[] = QUORIX_NOLEAKER_PATH;
constexpr int kLeakExitCode = 66;

int ExitCode(const ChildResult& r) { return WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1; }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// The names of the frames listed under the report block that starts with
// `header` ("\t@ 0x... <name>" lines).
std::vector<std::string> FrameNames(const std::string& text, const std::string& header) {
  std::vector<std::string> names;
  const size_t at = text.find(header);
  if (at == std::string::npos) return names;
  std::istringstream lines(text.substr(at + header.size()));
  std::string line;
  std::getline(lines, line);  // the rest of the header line
  static const std::regex kFrame(R"(^\t@ 0x[0-9a-f]+ ?(.*)$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kFrame)) break;
    names.push_back(m[1]);
  }
  return names;
}

class HeapCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("heapcheck");
    outputs_ = dir_ + "/outputs";
    ASSERT_EQ(mkdir(outputs_.c_str(), 0755), 0);
  }
  // The test variables that make the checker write its files into dir_.
  std::vector<std::string> Env() const {
    return {"QUORIX_LOG_DIR=" + dir_, "TEST_UNDECLARED_OUTPUTS_DIR=" + outputs_,
            "XML_OUTPUT_FILE=" + dir_ + "/result.xml",
            "TEST_WARNINGS_OUTPUT_FILE=" + dir_ + "/warnings.txt"};
  }
  std::string dir_;
  std::string outputs_;
};

TEST_F(HeapCheckerTest, LeakerReportsItsLeaksAndExits66) {
  const ChildResult r = RunChild({kLeaker, "--heap_check=true"}, Env());
  ASSERT_EQ(ExitCode(r), kLeakExitCode) << r.stderr_text;
  const std::string& err = r.stderr_text;
  EXPECT_THAT(err, HasSubstr("Leak check _main_ detected leaks of 125 bytes in 4 objects"));
  EXPECT_THAT(err, HasSubstr("The 2 largest leaks:"));
  EXPECT_THAT(err, HasSubstr("If the preceding stack traces are not enough to find the leaks"));
  EXPECT_THAT(err, HasSubstr("Exiting with error code (instead of crashing) because of "
                             "whole-program memory leaks"));

  // The frames are named as the program's symbol table names them.
  const std::string symbols = CommandOutput(absl::StrCat("nm -C ", kLeaker));
  ASSERT_THAT(symbols, HasSubstr("LeakOneHundredBytes"));
  struct Case {
    std::string header;
    std::string function;
  };
  for (const Case& c : {Case{"Leak of 100 bytes in 1 objects allocated from:", "LeakOneHundredBytes"},
                        Case{"Leak of 25 bytes in 3 objects allocated from:", "LeakSmallObjects"}}) {
    SCOPED_TRACE(c.header);
    const std::vector<std::string> frames = FrameNames(err, c.header);
    ASSERT_FALSE(frames.empty()) << err;
    EXPECT_THAT(frames[0], HasSubstr(c.function)) << err;
    for (const std::string& frame : frames) {
      if (frame.empty()) continue;
      const std::string function = frame.substr(0, frame.find('('));
      if (absl::StrContains(function, "main") || absl::StrContains(function, "Leak")) {
        EXPECT_THAT(symbols, HasSubstr(function));
      }
    }
  }

  // The heap profile of the leaks.
  std::string profile;
  for (const std::string& name : ListDir(dir_)) {
    if (absl::StartsWith(name, "leaker.") && absl::EndsWith(name, "._main_-end.heap")) {
      profile = dir_ + "/" + name;
    }
  }
  ASSERT_FALSE(profile.empty()) << "no leaker.<pid>._main_-end.heap in " << dir_;
  const std::string pid = profile.substr(dir_.size() + 8, profile.size() - dir_.size() - 8 -
                                                              strlen("._main_-end.heap"));
  const char* src = getenv("TEST_SRCDIR");
  const std::string check = CommandOutput(
      absl::StrCat("python3 ", src != nullptr ? src : ".", "/scripts/check_heap_profile.py ",
                   profile, " --allocations 4 --bytes 125 2>&1; echo status=$?"));
  EXPECT_THAT(check, HasSubstr("status=0")) << check;

  // The text report, named with the pid.
  const std::string text = ReadFileOrEmpty(absl::StrCat(outputs_, "/HeapLeakChecker.", pid, ".txt"));
  EXPECT_THAT(text, HasSubstr("Leak check _main_ detected leaks of 125 bytes in 4 objects\n"));
  EXPECT_THAT(text, HasSubstr("Leak of 100 bytes in 1 objects allocated from:"));

  // The XML result: well formed, with the fixed header, opener and trailer.
  const std::string xml = ReadFileOrEmpty(dir_ + "/result.xml");
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <testsuites>\n    <testsuite>\n      "
      "<testcase name=\"HeapLeakChecker\">\n      <properties>\n        <property "
      "name=\"heapchecker-report\" value=\"leak\"/>\n      </properties>\n      <failure "
      "message=\"HeapLeakCheckerError\">";
  ASSERT_EQ(header.size(), 254u);
  EXPECT_TRUE(absl::StartsWith(xml, header + "HeapLeakChecker: memory leak in ")) << xml;
  EXPECT_THAT(xml, HasSubstr("</failure>\n      <failure message=\"Details\">Leak check _main_ "
                             "detected leaks of 125 bytes in 4 objects\n"));
  EXPECT_TRUE(absl::EndsWith(
      xml, "</failure>\n      </testcase>\n    </testsuite>\n  </testsuites>\n  "));
  // The pprof hint's quotes are escaped.
  EXPECT_THAT(xml, HasSubstr("&quot;"));
  const std::string parsed = CommandOutput(absl::StrCat(
      "python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); "
      "print(len(d.getElementsByTagName(\"failure\")))' ",
      dir_, "/result.xml 2>&1"));
  EXPECT_EQ(parsed, "2\n");

  // The warning line.
  EXPECT_TRUE(absl::StartsWith(ReadFileOrEmpty(dir_ + "/warnings.txt"),
                               "HeapLeakChecker: memory leak in "));
  EXPECT_TRUE(absl::EndsWith(ReadFileOrEmpty(dir_ + "/warnings.txt"), "\n"));

  // The report reaches the INFO log too, and standard error whatever the
  // logging flags: once each.
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  constexpr char kTotal[] = "Leak check _main_ detected leaks of 125 bytes in 4 objects";
  constexpr char kExiting[] =
      "Exiting with error code (instead of crashing) because of whole-program memory leaks";
  struct FlagCase {
    std::vector<std::string> flags;
    bool log_files;  // --logtostderr turns them off
  } flag_cases[] = {{{}, true}, {{"--stderrthreshold=3"}, true}, {{"--logtostderr"}, false}};
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(absl::StrJoin(c.flags, " "));
    const std::string logs = MakeTempDir("heapcheck_logs");
    std::vector<std::string> args = {kLeaker, "--heap_check=true"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> env = Env();
    for (std::string& e : env) {
      if (absl::StartsWith(e, "QUORIX_LOG_DIR=")) e = "QUORIX_LOG_DIR=" + logs;
    }
    const ChildResult run = RunChild(args, env);
    ASSERT_EQ(ExitCode(run), kLeakExitCode) << run.stderr_text;
    EXPECT_EQ(count(run.stderr_text, kTotal), 1u) << run.stderr_text;
    EXPECT_EQ(count(run.stderr_text, kExiting), 1u) << run.stderr_text;
    const std::string info = ReadFileOrEmpty(logs + "/leaker.INFO");
    EXPECT_EQ(count(info, kTotal), c.log_files ? 1u : 0u) << info;
    EXPECT_EQ(count(info, kExiting), c.log_files ? 1u : 0u) << info;
    if (c.log_files) {
      EXPECT_THAT(info, ::testing::ContainsRegex("\\] HeapChecker started\\.\\.\\.\n"));
      EXPECT_THAT(info, HasSubstr("Leak of 100 bytes in 1 objects allocated from:"));
    }
  }
}

TEST_F(HeapCheckerTest, ReportLinesAreEscapedInTheXmlResult) {
  // A template's name brings '<' and '>'; in a cluster task the pprof hint
  // starts with a fetch command joined by "&&".
  std::vector<std::string> env = Env();
  env.push_back("ZALT_TASK_HANDLE=cell/user/job/0");
  const ChildResult r = RunChild({kLeaker, "--heap_check=true", "template-leak"}, env);
  ASSERT_EQ(ExitCode(r), kLeakExitCode) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("LeakThrough<"));
  EXPECT_THAT(r.stderr_text, HasSubstr("' && /usr/bin/pprof"));
  const std::string xml = ReadFileOrEmpty(dir_ + "/result.xml");
  EXPECT_THAT(xml, HasSubstr("LeakThrough&lt;"));
  EXPECT_THAT(xml, HasSubstr("&gt;("));
  EXPECT_THAT(xml, HasSubstr("&apos; &amp;&amp; /usr/bin/pprof"));
  EXPECT_THAT(xml, Not(HasSubstr("LeakThrough<")));
}

TEST_F(HeapCheckerTest, NoLeakerExitsWithItsOwnCodeAndWritesNothing) {
  const ChildResult r = RunChild({kNoLeaker, "--heap_check=true", "--stderrthreshold=0", "7"},
                                 Env());
  EXPECT_EQ(ExitCode(r), 7) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("HeapChecker started..."));
  EXPECT_THAT(r.stderr_text, HasSubstr("HeapChecker done."));
  EXPECT_THAT(r.stderr_text, HasSubstr("Heap leak checker is active -- Performance may suffer"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Leak check")));
  EXPECT_TRUE(ListDir(outputs_).empty());
  for (const std::string& name : ListDir(dir_)) {
    EXPECT_FALSE(absl::EndsWith(name, ".heap")) << name;
    EXPECT_NE(name, "result.xml");
    EXPECT_NE(name, "warnings.txt");
  }
}

TEST_F(HeapCheckerTest, AnotherProcessesLeakWarningFailsACleanProcess) {
  struct Case {
    std::string content;
    int exit_code;
  };
  // The last byte read is dropped: a warning without its newline is not
  // recognised.
  for (const Case& c : {Case{"HeapLeakChecker: memory leak in //quorix:other\n", kLeakExitCode},
                        Case{"HeapLeakChecker: memory leak in ", 0}}) {
    SCOPED_TRACE(c.content);
    {
      std::ofstream out(dir_ + "/warnings.txt", std::ios::trunc);
      out << c.content;
    }
    const ChildResult r = RunChild({kNoLeaker, "--heap_check=true"}, Env());
    EXPECT_EQ(ExitCode(r), c.exit_code) << r.stderr_text;
    if (c.exit_code == kLeakExitCode) {
      EXPECT_THAT(r.stderr_text, HasSubstr("HeapLeakChecker: memory leak in other process"));
      EXPECT_THAT(ReadFileOrEmpty(dir_ + "/result.xml"),
                  HasSubstr("HeapLeakChecker: memory leak in other process\n"));
    }
  }
}

// A warnings file that is a named pipe nobody writes is no warning of
// another process, and the clean process's exit does not wait on it.
TEST_F(HeapCheckerTest, AWarningsFileThatIsNoRegularFileIsNotWaitedFor) {
  ASSERT_EQ(mkfifo((dir_ + "/warnings.txt").c_str(), 0600), 0);
  const ChildResult r = RunChild({kNoLeaker, "--heap_check=true", "7"}, Env());
  EXPECT_EQ(ExitCode(r), 7) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("memory leak in other process")));
}

TEST_F(HeapCheckerTest, ObjectsReachableOnlyFromAnotherThreadAreLive) {
  const ChildResult live = RunChild({kLeaker, "--heap_check=true", "thread-live"}, Env());
  EXPECT_EQ(ExitCode(live), 0) << live.stderr_text;
  EXPECT_THAT(live.stderr_text, Not(HasSubstr("Leak of 777 bytes")));

  const ChildResult ignored = RunChild(
      {kLeaker, "--heap_check=true", "--heap_check_ignore_thread_live=false",
       "--stderrthreshold=1", "thread-live"},
      Env());
  EXPECT_EQ(ExitCode(ignored), kLeakExitCode) << ignored.stderr_text;
  EXPECT_THAT(ignored.stderr_text, HasSubstr("Not looking for thread stacks"));
  EXPECT_THAT(ignored.stderr_text, HasSubstr("Leak of 777 bytes in 1 objects allocated from:"));
  EXPECT_THAT(FrameNames(ignored.stderr_text, "Leak of 777 bytes in 1 objects allocated from:"),
              ::testing::Contains(HasSubstr("HoldOnStack")));
}

TEST_F(HeapCheckerTest, ExitFromAWorkerScansTheMainThread) {
  const ChildResult kept = RunChild({kLeaker, "--heap_check=true", "exit-from-worker"}, Env());
  EXPECT_EQ(ExitCode(kept), 0) << kept.stderr_text;
  const ChildResult lost =
      RunChild({kLeaker, "--heap_check=true", "exit-from-worker-leak"}, Env());
  EXPECT_EQ(ExitCode(lost), kLeakExitCode) << lost.stderr_text;
  EXPECT_THAT(lost.stderr_text, HasSubstr("Leak of 333 bytes in 1 objects allocated from:"));
}

// The exiting thread's own stack is scanned, also while other threads
// live (they are registered first).
TEST_F(HeapCheckerTest, TheExitingThreadsStackKeepsObjectsLive) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kLeaker, "--heap_check=true", "exit-holding"},
        std::vector<std::string>{kLeaker, "--heap_check=true", "exit-holding", "threads"}}) {
    const ChildResult r = RunChild(args, Env());
    EXPECT_EQ(ExitCode(r), 0) << args.size() << " " << r.stderr_text;
  }
}

TEST_F(HeapCheckerTest, ObjectsKeptOnPurposeAreNotReported) {
  const ChildResult r = RunChild({kLeaker, "--heap_check=true", "kept"}, Env());
  EXPECT_EQ(ExitCode(r), 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("detected leaks")));
}

TEST_F(HeapCheckerTest, RemovingAnUnknownRootRangeIsFatal) {
  const ChildResult r = RunChild({kLeaker, "--heap_check=true", "remove-unknown-root"}, Env());
  ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WTERMSIG(r.wait_status), SIGABRT);
  EXPECT_THAT(r.stderr_text, ::testing::ContainsRegex("Root range at 0x[0-9a-f]+ has not been "
                                                      "registered"));
}

TEST_F(HeapCheckerTest, DisablerUnderflowIsLogged) {
  const ChildResult r =
      RunChild({kLeaker, "--heap_check=true", "--stderrthreshold=0", "underflow"}, Env());
  EXPECT_EQ(ExitCode(r), 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text,
              ::testing::ContainsRegex("Thread disable counter underflow 0x[0-9a-f]+ : 0"));
}

TEST_F(HeapCheckerTest, TheLastLogLinesReachTheLogFileBeforeExit66) {
  const ChildResult r = RunChild({kLeaker, "--heap_check=true", "log-and-leak"}, Env());
  ASSERT_EQ(ExitCode(r), kLeakExitCode) << r.stderr_text;
  std::string info;
  for (const std::string& name : ListDir(dir_)) {
    if (absl::StrContains(name, ".log.INFO.")) info += ReadFileOrEmpty(dir_ + "/" + name);
  }
  EXPECT_THAT(info, HasSubstr("leaker: last log line"));
}

TEST_F(HeapCheckerTest, StartUpCases) {
  // Only in a flag file: the early scan never saw it.
  const std::string flagfile = dir_ + "/flags";
  {
    std::ofstream out(flagfile);
    out << "--heap_check=true\n";
  }
  const ChildResult late = RunChild({kLeaker, "--flagfile=" + flagfile}, Env());
  ASSERT_TRUE(WIFSIGNALED(late.wait_status)) << late.stderr_text;
  EXPECT_EQ(WTERMSIG(late.wait_status), SIGABRT);
  EXPECT_THAT(late.stderr_text,
              HasSubstr("Cannot start so late. You have to enable heap checking with "
                        "--heap_check=true *early* (in the first 4Kb) on the command line"));

  // --heap_check=false: the hooks installed before the constructors are
  // removed at start-up, and nothing is checked.
  const ChildResult off =
      RunChild({kLeaker, "--heap_check=false", "--stderrthreshold=0"}, Env());
  EXPECT_EQ(ExitCode(off), 0) << off.stderr_text;
  EXPECT_THAT(off.stderr_text, HasSubstr("Turning heap leak checking off"));
  EXPECT_THAT(off.stderr_text, Not(HasSubstr("HeapChecker started")));

  // Without the flag nothing is hooked at all.
  const ChildResult none = RunChild({kLeaker, "--stderrthreshold=0"}, Env());
  EXPECT_EQ(ExitCode(none), 0) << none.stderr_text;
  EXPECT_THAT(none.stderr_text, Not(HasSubstr("Turning heap leak checking off")));
}

TEST_F(HeapCheckerTest, ATracedProcessTurnsTheCheckerOff) {
  if (CommandOutput("strace -o /dev/null true 2>&1; echo $?") != "0\n") {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const ChildResult r =
      RunChild({"strace", "-f", "-o", "/dev/null", kLeaker, "--heap_check=true",
                "--stderrthreshold=1"},
               Env());
  EXPECT_EQ(ExitCode(r), 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Someone is ptrace()ing us; will turn itself off"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("detected leaks")));
}

// The leak report's files on a device that stops answering: strace holds
// every write to them (the heap profile beside the log files, the text and
// XML reports, the warnings file), as a hard network mount holds a writer
// until SIGKILL. The check's exit handler begins the end first, and each
// of those files' calls waits no longer than a tenth of the end's bound
// (then the worker that makes them is held, and every later call fails at
// once): the leaker ends with its leak status within the end's bound, the
// whole report on standard error and in the log files. Before, the
// report's writes held the exit for good.
TEST_F(HeapCheckerTest, ReportFilesThatHangHoldTheEndNoLongerThanItsBound) {
  const std::string in = dir_ + "/stdin";
  const std::string out = dir_ + "/stdout";
  const std::string err = dir_ + "/stderr";
  ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
  // Held open for reading and writing, so that the child's open of its end
  // does not wait for a writer.
  const int go = open(in.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go, 0);
  const pid_t child =
      base_testing::SpawnChild({kLeaker, "--heap_check=true", "leak-on-input"}, Env(),
                               {in, out, err});
  ASSERT_GT(child, 0);
  struct Reaper {
    pid_t child;
    int go;
    ~Reaper() {
      if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
      close(go);
    }
  } reaper{child, go};
  const absl::Time bound = absl::Now() + absl::Seconds(120);
  while (ReadFileOrEmpty(out) != "ready\n" && absl::Now() < bound) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  ASSERT_EQ(ReadFileOrEmpty(out), "ready\n") << ReadFileOrEmpty(err);

  const std::vector<std::string> held = {
      absl::StrCat(dir_, "/leaker.", child, "._main_-end.heap"),
      absl::StrCat(outputs_, "/HeapLeakChecker.", child, ".txt"), dir_ + "/result.xml",
      dir_ + "/warnings.txt"};
  std::vector<std::string> args = {"-f", "-p", std::to_string(child)};
  for (const std::string& path : held) {
    args.push_back("-P");
    args.push_back(path);
  }
  std::vector<pid_t> tids;
  for (const std::string& task : base_testing::DirectoryNames(absl::StrCat("/proc/", child, "/task"))) {
    tids.push_back(std::stoi(task));
  }
  const base_testing::HeldWrites strace =
      base_testing::HoldWrites(child, args, tids, std::chrono::seconds(120));
  if (!strace.skip.empty()) GTEST_SKIP() << strace.skip;
  ASSERT_GT(strace.pid, 0) << strace.error;

  ASSERT_EQ(write(go, "go\n", 3), 3);
  // The process has ended once its main thread has; a thread held in a
  // write then waits for strace, which is killed, before it can be reaped.
  const absl::Time asked = absl::Now();
  while (absl::Now() < asked + absl::Seconds(120) &&
         !absl::StrContains(ReadFileOrEmpty(absl::StrCat("/proc/", child, "/status")),
                            "State:\tZ")) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  const absl::Duration took = absl::Now() - asked;
  kill(strace.pid, SIGKILL);
  waitpid(strace.pid, nullptr, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reaper.child = -1;
  const std::string err_text = ReadFileOrEmpty(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kLeakExitCode)
      << status << " after " << took << "\n" << err_text;
  EXPECT_LT(took, absl::Seconds(15)) << err_text;
  // The report whole, to its last line, on standard error and in the log.
  for (const char* line : {"Leak check _main_ detected leaks of 125 bytes in 4 objects",
                           "Exiting with error code (instead of crashing) because of "
                           "whole-program memory leaks"}) {
    EXPECT_THAT(err_text, HasSubstr(line));
    EXPECT_THAT(ReadFileOrEmpty(dir_ + "/leaker.ERROR"), HasSubstr(line));
  }
  EXPECT_THAT(err_text, Not(HasSubstr("exit() hanging")));
  std::cout << "ended " << took << " after the leaks were made\n";
}

// An independent oracle: valgrind's memcheck, on the same program without
// the checker (the allocator's functions replaced by valgrind's), finds the
// same blocks definitely lost, from the same functions.
TEST_F(HeapCheckerTest, ValgrindFindsTheSameLeaks) {
  if (CommandOutput("valgrind --version >/dev/null 2>&1; echo $?") != "0\n") {
    GTEST_SKIP() << "valgrind is not installed";
  }
  const ChildResult r = RunChild({"valgrind", "--leak-check=full",
                                  "--soname-synonyms=somalloc=*tcmalloc*", kLeaker},
                                 Env());
  ASSERT_EQ(ExitCode(r), 0) << r.stderr_text;
  const std::string& err = r.stderr_text;
  struct Case {
    std::string record;
    std::string function;
  };
  for (const Case& c : {Case{"100 bytes in 1 blocks are definitely lost", "LeakOneHundredBytes"},
                        Case{"25 bytes in 3 blocks are definitely lost", "LeakSmallObjects"},
                        // The allocator's own, which the checker leaves out.
                        Case{"8 bytes in 1 blocks are definitely lost", "MallocExtension"}}) {
    SCOPED_TRACE(c.record);
    const size_t at = err.find(c.record);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t end = err.find("\n==", err.find("by 0x", at));
    EXPECT_THAT(err.substr(at, end - at + 200), HasSubstr(c.function));
  }
  EXPECT_THAT(err, HasSubstr("definitely lost: 133 bytes in 5 blocks"));
}

}  // namespace
