// Test helper: runs a program as a child process and returns how it ended
// and what it wrote to standard error.
//
//   ChildResult r = RunChild({DriverPath(), "raw-fatal"}, {"QUORIX_STATUS_DIR=/x"});
//   EXPECT_TRUE(WIFSIGNALED(r.wait_status));
//   EXPECT_THAT(r.stderr_text, HasSubstr("RAW: "));
//
// For tests only. argv[0] is looked up in PATH when it has no slash. The
// child inherits the environment plus `extra_env` ("NAME=value"; "NAME="
// sets an empty value, "-NAME" removes NAME) and starts with core dumps off
// (see SpawnChild). Standard output and standard error go through files
// under the test's temporary directory.
//
// Core-file limits: every child of RunChild and SpawnChild starts with a
// soft limit of 0 and the test process's hard limit, whatever the shell
// that ran the test allows (`ulimit -c unlimited` is common): a child that
// crashes on purpose writes no core, and one whose test needs a core raises
// its soft limit itself (`ulimit -c unlimited` in its shell, setrlimit in a
// forked child) after the test checked CoreLimitCanBeRaised.
#ifndef BASE_CHILD_PROCESS_TEST_UTIL_H_
#define BASE_CHILD_PROCESS_TEST_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace base_testing {

struct ChildResult {
  int wait_status = -1;  // as waitpid gives it; -1 when the child did not start
  std::string stderr_text;
  std::string stdout_text;
};

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {});

// Where a child of SpawnChild reads and writes: a file for each standard
// stream ("" leaves the test's own). Output files are made or truncated.
struct ChildFiles {
  std::string stdin_path;
  std::string stdout_path;
  std::string stderr_path;
};

// Starts `argv` as RunChild does (PATH, environment, core-file limits) and
// returns at once: the child's pid, which the caller reaps, or -1 when it
// could not be started.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const ChildFiles& files);

// Whether a child may raise its core-file limit to unlimited, as a test
// whose child must write a core does (`ulimit -c unlimited`): the hard limit
// is unlimited, or the process may raise it. When not, `why` says which
// limit stops it (SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED, below, skips a test
// with it).
bool CoreLimitCanBeRaised(std::string* why);


// $TEST_TMPDIR (or /tmp when run without CTest): the test's own
// scratch directory.
std::string TestTmpDir();

// A new empty directory under TestTmpDir() whose name starts with `stem`.
std::string MakeTempDir(const std::string& stem);

// What the shell command `command` writes to its standard output (run
// through popen, to its end), or "" when it cannot be started.
std::string CommandOutput(const std::string& command);

// The whole content of `path`, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

// The names in the directory `dir`, sorted, without "." and ".."; none when
// it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& dir);

// Binds a new Unix stream socket to `path`, so that a socket node stands
// at that name. Returns the socket (close it when done), or -1 with errno
// set when it cannot be made or bound (the name too long for a socket
// address: ENAMETOOLONG).
int BindUnixSocketAt(const std::string& path);

// The log lines in `text` (a child's standard error, say) that were written
// from one of the source files `basenames` ("hostname.cc"), as
// "<severity letter> <message>" ("E Unable to ..."), in order. A line counts
// when it has the prefix "Lmmdd hh:mm:ss.uuuuuu threadid file:line] ".
std::vector<std::string> LogLinesFrom(const std::string& text,
                                      const std::vector<std::string>& basenames);

// How a child ended, split into lines for tests that compare them.
struct ChildLines {
  int exit_code = -1;               // -1 when it did not exit by itself
  std::vector<std::string> out;     // its standard output, by line (empty ones left out)
  std::vector<std::string> logged;  // LogLinesFrom(its standard error, the basenames)
  std::string err;                  // its whole standard error
};
ChildLines SplitChildOutput(const ChildResult& result, const std::vector<std::string>& basenames);

// The whole content of `relative` under the source tree ($TEST_SRCDIR), or
// "" when TEST_SRCDIR is unset or the file cannot be read.
std::string ReadSourceFileOrEmpty(const std::string& relative);

// The path of a program that a test runs as a child: the environment
// variable `name` when it is set, else `built_in` (the path the build gives
// the test, as the macro of the same name: quorix_test_program). A CTest
// run of the same cases against another build of the program (one without
// sanitizers, say) sets the variable (quorix_test_run's PROGRAM).
std::string ProgramPath(const char* name, const char* built_in);

}  // namespace base_testing

// In a test body: skips the test, saying why, unless its children may raise
// their core-file limit (CoreLimitCanBeRaised).
#define SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED()                              \
  do {                                                                      \
    std::string core_limit_why;                                             \
    if (!::base_testing::CoreLimitCanBeRaised(&core_limit_why)) {           \
      GTEST_SKIP() << core_limit_why;                                       \
    }                                                                       \
  } while (0)

#endif  // BASE_CHILD_PROCESS_TEST_UTIL_H_
