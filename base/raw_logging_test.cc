// Raw logging, the logging start-up and the assertion entry points: seen from
// a child process (standard error, how it ends) and, where the state of one
// process suffices, in-process.
#undef NDEBUG  // the assertion entry points are declared only without it
#include <assert.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/pipe_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::RunChild;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// "Lmmdd hh:mm:ss.uuuuuu threadid file:line] ".
constexpr char kPrefix[] = "[IWEF][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ ";

ChildResult RunDriver(const std::string& command, std::vector<std::string> flags = {}) {
  std::vector<std::string> argv = {QUORIX_LOGGING_DRIVER_PATH, command};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return RunChild(argv);
}

TEST(RawLoggingDriverTest, RawLinesBeforeAndAfterStartUp) {
  struct Case {
    std::vector<std::string> flags;
    bool info_after, warning_after, error_after;
  } cases[] = {
      // After start-up only the standard-error threshold (ERROR) lets lines
      // through; before it, every line shows.
      {{}, false, false, true},
      {{"--stderrthreshold=0"}, true, true, true},
      {{"--stderrthreshold=1"}, false, true, true},
      {{"--logtostderr"}, true, true, true},
      // Given explicitly, the threshold wins over the one --logtostderr sets.
      {{"--logtostderr", "--stderrthreshold=2"}, false, false, true},
      {{"--stderrthreshold=1", "--alsologtostderr"}, false, true, true},
      // The minimum level drops raw lines too, whatever the threshold.
      {{"--stderrthreshold=0", "--minloglevel=2"}, false, false, true},
  };
  for (const Case& c : cases) {
    const std::string flags = absl::StrJoin(c.flags, " ");
    // Start-up's own lines (kernel, banner, locking) are left out: every line
    // of standard error is then a raw line.
    std::vector<std::string> quiet_flags = c.flags;
    quiet_flags.push_back("--silent_init");
    const ChildResult r = RunDriver("raw", quiet_flags);
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0)
        << flags << "\n" << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr("RAW: raw info before start-up")) << flags;
    EXPECT_EQ(absl::StrContains(r.stderr_text, "raw info after"), c.info_after) << flags;
    EXPECT_EQ(absl::StrContains(r.stderr_text, "raw warning after"), c.warning_after) << flags;
    EXPECT_EQ(absl::StrContains(r.stderr_text, "raw error after"), c.error_after) << flags;
    for (absl::string_view line : absl::StrSplit(r.stderr_text, '\n', absl::SkipEmpty())) {
      EXPECT_THAT(std::string(line),
                  MatchesRegex(absl::StrCat(kPrefix, "logging_driver\\.cc:[0-9]+\\] RAW: raw ",
                                            "(info|warning|error) (before|after) start-up")))
          << flags;
    }
  }
}

TEST(RawLoggingDriverTest, FatalPathsEndInSigabrtWithTheStack) {
  struct Case {
    std::string command;
    std::string line;  // the FATAL line after its prefix
  } cases[] = {
      {"raw-fatal", "logging_driver\\.cc:[0-9]+\\] RAW: raw fatal 7"},
      {"assert",
       "logging\\.cc:62\\] assert\\.h assertion failed at [^ ]*logging_driver\\.cc:[0-9]+ in "
       "int [^ ]*CheckedValue\\(int\\): x > 0"},
      {"assert-perror",
       "logging\\.cc:70\\] assert\\.h assert_perror failed at [^ ]*logging_driver\\.cc:[0-9]+ "
       "int main\\(int, char\\*\\*\\): No such file or directory \\[2\\]"},
      {"initialize-unparsed",
       "logging\\.cc:178\\] RAW: Check logging_internal::LoggingFlagsParsed\\(\\) failed: "
       "base_logging::Initialize\\(\\) must be called after flag parsing"},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunDriver(c.command);
    EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGABRT)
        << c.command << " ended with " << r.wait_status << "\n" << r.stderr_text;
    EXPECT_THAT(r.stderr_text, ContainsRegex(absl::StrCat("(^|\n)F[0-9]{4} [0-9:.]+ [0-9]+ ",
                                                          c.line, "\n")))
        << c.command << "\n" << r.stderr_text;
    // The stack of the dying thread follows, down to main.
    EXPECT_THAT(r.stderr_text, ContainsRegex("\n    @ +0x[0-9a-f]+ .*main"))
        << c.command << "\n" << r.stderr_text;
  }
}

// A raw fatal message, and an exception nobody catches after a line the
// INFO file buffers, while standard error is a pipe that nobody reads (full
// from the start): the log files are flushed first, the copies on standard
// error wait no longer than the end's bound (10 s), and the process ends by
// its own SIGABRT, the failure handler's report (whose own writes are
// plain) within its alarm (16 s), the buffered line in its file. Before, the
// raw logging layer's plain write of the raw line held the thread for good
// (the driver starts no thread, so no exit watcher ends it; in a program
// that has one, its SIGTRAP would, at 30 s); and the exception's text used
// the end's bound before the failure handler's flush, which never came:
// the line was in no file.
TEST(RawLoggingDriverTest, FatalEndsWithAStandardErrorNobodyReadsEndBySigabrt) {
  struct Case {
    std::string command;
    std::string buffered;  // a line the INFO file must hold, or ""
  } cases[] = {
      {"raw-fatal", ""},
      {"log-then-throw", "] before the throw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string dir = base_testing::MakeTempDir("fatal_full_stderr");
    base_testing::FullFifo err(dir + "/stderr");
    ASSERT_TRUE(err.Fill()) << err.error();
    const absl::Time start = absl::Now();
    const pid_t pid = base_testing::SpawnChild(
        {QUORIX_LOGGING_DRIVER_PATH, c.command, "--log_dir=" + dir}, {}, {"", "", err.path()});
    ASSERT_GT(pid, 0);
    // Only a bound on a hang.
    constexpr absl::Duration kHang = absl::Seconds(120);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && absl::Now() < start + kHang) {
      absl::SleepFor(absl::Milliseconds(50));
    }
    const absl::Duration took = absl::Now() - start;
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "no end within " << kHang;
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        << "ended with wait status " << status << " after " << took;
    // The end's 10 s and the report's alarm of 16 s, with room for a
    // loaded machine.
    EXPECT_LT(took, absl::Seconds(45));
    if (!c.buffered.empty()) {
      std::string info;
      for (const std::string& name : base_testing::DirectoryNames(dir)) {
        if (absl::StrContains(name, ".log.INFO.")) {
          info += base_testing::ReadFileOrEmpty(dir + "/" + name);
        }
      }
      EXPECT_THAT(info, HasSubstr(c.buffered));
    }
    std::cout << c.command << " ended " << took << " after the start\n";
  }
}

TEST(AssertFailTest, MessageTexts) {
  struct Case {
    const char* function;
    const char* expected;
  } cases[] = {
      {"f", "assert.h assertion failed at a.cc:12 in f: x > 0"},
      {nullptr, "assert.h assertion failed at a.cc:12: x > 0"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(__assert_fail("x > 0", "a.cc", 12, c.function),
                 absl::StrCat("logging\\.cc:62\\] ", c.expected));
  }
  EXPECT_DEATH(__assert_perror_fail(EACCES, "b.cc", 3, nullptr),
               "logging\\.cc:70\\] assert.h assert_perror failed at b.cc:3 : Permission denied "
               "\\[13\\]");
}

// The raw logging layer's entry point is the program's (base/logging.cc):
// its definition is the one this program uses, and it writes the bytes the
// layer's own (in its shared library, found past the program's) writes:
// the prefix, the message and its line feed, or the layer's cut mark for a
// message longer than its buffer, at every length around that limit. The
// time in the prefix differs between two lines, and is left out.
TEST(RawLogTest, WritesTheBytesTheLayersOwnWrites) {
  using RawLogFunction = void (*)(absl::LogSeverity, const char*, int, const char*, ...);
  Dl_info ours;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&absl::raw_logging_internal::RawLog), &ours), 0);
  ASSERT_NE(ours.dli_sname, nullptr);
  void* const program = dlopen(nullptr, RTLD_NOW);
  EXPECT_EQ(dlsym(program, ours.dli_sname),
            reinterpret_cast<void*>(&absl::raw_logging_internal::RawLog))
      << "the program's own definition is not the one the dynamic linker binds";
  const auto layers = reinterpret_cast<RawLogFunction>(dlsym(RTLD_NEXT, ours.dli_sname));
  ASSERT_NE(layers, nullptr) << ours.dli_sname << " in no library after the program";
  ASSERT_NE(reinterpret_cast<void*>(layers),
            reinterpret_cast<void*>(&absl::raw_logging_internal::RawLog));

  const std::string dir = base_testing::MakeTempDir("raw_log_bytes");
  // Both write to descriptor 2: a file for each, in turn.
  auto written = [&](RawLogFunction raw_log, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    raw_log(absl::LogSeverity::kError, "raw_file.cc", 77, "%s", text.c_str());
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    return std::regex_replace(base_testing::ReadFileOrEmpty(path),
                              std::regex("^E[0-9]{4} [0-9:.]{15} "), "E<time> ");
  };
  std::vector<size_t> lengths = {0, 1, 100};
  for (size_t n = 2880; n <= 3010; ++n) lengths.push_back(n);
  lengths.push_back(100000);
  for (const size_t n : lengths) {
    const std::string text(n, 'r');
    const std::string theirs = written(layers, "theirs", text);
    const std::string mine = written(&absl::raw_logging_internal::RawLog, "ours", text);
    ASSERT_THAT(theirs, HasSubstr("raw_file.cc:77] RAW: ")) << n;
    EXPECT_EQ(mine, theirs) << "a message of " << n << " bytes";
  }
}

TEST(LogInternalMessageTest, SeverityMappingAndLocation) {
  struct Case {
    int severity;
    base_logging::LogSeverity logged;
  } cases[] = {
      {7, base_logging::ERROR}, {4, base_logging::ERROR},   {2, base_logging::ERROR},
      {1, base_logging::WARNING}, {0, base_logging::INFO}, {-1, base_logging::INFO},
  };
  for (const Case& c : cases) {
    base_logging::LogCapture capture;
    base_logging::LogInternalMessage(static_cast<absl::LogSeverity>(c.severity), "mutex.cc", 42,
                                     "internal text");
    ASSERT_EQ(capture.entries().size(), 1u) << c.severity;
    EXPECT_EQ(capture.entries()[0].severity, c.logged) << c.severity;
    EXPECT_EQ(capture.entries()[0].message, "internal text");
    EXPECT_THAT(capture.entries()[0].text, HasSubstr(" mutex.cc:42] internal text"));
  }
}

TEST(WriteStatusFileMessageTest, FailureIsAWarningFromTheLoggingFile) {
  const std::string dir = base_testing::MakeTempDir("status_message");
  struct Case {
    std::string status_dir;
    bool warned;
  } cases[] = {{dir, false}, {dir + "/missing", true}};
  for (const Case& c : cases) {
    setenv("QUORIX_STATUS_DIR", c.status_dir.c_str(), 1);
    base_logging::LogCapture capture;
    WriteStatusFileMessage("flag error text");
    ASSERT_EQ(capture.entries().size(), c.warned ? 1u : 0u) << c.status_dir;
    if (c.warned) {
      EXPECT_EQ(capture.entries()[0].severity, base_logging::WARNING);
      EXPECT_THAT(capture.entries()[0].text,
                  HasSubstr(" logging.cc:165] Couldn't write status file, msg: flag error text\n"));
    } else {
      EXPECT_EQ(base_testing::ReadFileOrEmpty(dir + "/STATUS"), "flag error text");
    }
  }
  unsetenv("QUORIX_STATUS_DIR");
}

// In the dying child: prints the recorded crash reason and exits 3.
void PrintCrashReason(int) {
  const base_logging::CrashReason* reason = base_logging::GetCrashReason();
  if (reason == nullptr) _exit(4);
  static base_logging::CrashReason later;
  const bool replaced = base_logging::PublishCrashReason(&later);
  std::fprintf(stderr, "reason %.*s:%d [%.*s] depth %d replaced %d\n", reason->filename_len,
               reason->filename, reason->line, reason->message_len, reason->message,
               reason->depth > 0 ? 1 : 0, replaced ? 1 : 0);
  _exit(3);
}

TEST(RawLogAbortHookTest, RecordsTheFirstCrashReason) {
  EXPECT_EXIT(
      {
        signal(SIGABRT, PrintCrashReason);
        RAW_LOG(FATAL, "first %s", "reason");
      },
      testing::ExitedWithCode(3),
      "RAW: first reason\n(.|\n)*reason [^ ]*raw_logging_test\\.cc:[0-9]+ \\[first reason\n?\\] "
      "depth 1 replaced 0");
}

}  // namespace
