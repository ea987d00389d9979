// The local back end seen from outside: the system calls it makes (strace),
// start-up, and opens as an unprivileged user, each in a driver process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/pipe_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::ReadFileOrEmpty;
using ::base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

bool ExitedZero(const ChildResult& r) {
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

void WriteAll(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

class LocalFileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base_testing::MakeTempDir("process"); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the driver with `flags` then `args`; with a non-empty `syscalls`,
  // under strace tracing them, and `*trace` gets strace's output.
  ChildResult Driver(const std::vector<std::string>& flags, const std::vector<std::string>& args,
                     const std::string& syscalls = "", std::string* trace = nullptr) {
    std::vector<std::string> argv;
    const std::string trace_path = Path("trace");
    if (!syscalls.empty()) {
      argv = {"strace", "-f", "-qq", "-e", "trace=" + syscalls, "-o", trace_path};
    }
    argv.push_back(QUORIX_LOCALFILE_DRIVER_PATH);
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer traces the process itself at exit, which it cannot do
    // under strace.
    ChildResult result =
        RunChild(argv, syscalls.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
    if (trace != nullptr) *trace = ReadFileOrEmpty(trace_path);
    return result;
  }

  // Skips the test when strace cannot trace a child here.
  void RequireStrace() {
    const ChildResult probe = RunChild({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!ExitedZero(probe)) {
      GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
    }
  }

  std::string dir_;
};

// The flags and permission bits of the openat call for `path` in `trace`.
struct OpenCall {
  std::set<std::string> flags;
  std::string permissions;
};
OpenCall FindOpen(const std::string& trace, const std::string& path) {
  OpenCall call;
  std::string flags;
  RE2::PartialMatch(trace,
                    "openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(path) +
                        "\", ([A-Z_|]+)(?:, (0[0-7]*))?\\) = ",
                    &flags, &call.permissions);
  for (absl::string_view flag : absl::StrSplit(flags, '|', absl::SkipEmpty())) {
    call.flags.insert(std::string(flag));
  }
  return call;
}

// The flags of the fcntl(F_SETFL) that follows the openat of `path` in
// `trace` on its descriptor, empty when there is none.
std::set<std::string> FlagsSetAfterOpen(const std::string& trace, const std::string& path) {
  std::string fd;
  if (!RE2::PartialMatch(trace,
                         "openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(path) + "\", [^)]*\\) = ([0-9]+)",
                         &fd)) {
    return {};
  }
  const size_t opened = trace.find("openat(AT_FDCWD, \"" + path + "\"");
  std::string flags;
  RE2::PartialMatch(trace.substr(opened),
                    "fcntl\\(" + fd + ", F_SETFL, ([A-Z_|]+)\\) = 0", &flags);
  std::set<std::string> set;
  for (absl::string_view flag : absl::StrSplit(flags, '|', absl::SkipEmpty())) {
    set.insert(std::string(flag));
  }
  return set;
}

// Every mode's open flags. A file is opened non-blocking, so that a named
// pipe there waits for its other end only within a bound, and one that is
// no pipe is made blocking at once (fcntl F_SETFL without O_NONBLOCK);
// a mode string given to fopen is opened as fopen opens it.
TEST_F(LocalFileProcessTest, OpenFlagsOfEveryMode) {
  RequireStrace();
  using Flags = std::set<std::string>;
  const Flags kCreate = {"O_WRONLY", "O_CREAT", "O_TRUNC"};
  struct Case {
    std::string mode;
    std::vector<std::string> options;
    std::vector<std::string> flags;  // driver flags
    Flags expected;
    std::string permissions;
  };
  const Case cases[] = {
      {"r", {}, {}, {"O_RDONLY"}, ""},
      {"rb", {}, {}, {"O_RDONLY"}, ""},
      {"r+", {}, {}, {"O_RDWR"}, ""},
      {"rb+", {}, {}, {"O_RDWR"}, ""},
      {"r+t", {}, {}, {"O_RDWR"}, ""},
      {"w", {}, {}, kCreate, "0666"},
      {"wb", {}, {}, kCreate, "0666"},
      {"w+", {}, {}, {"O_RDWR", "O_CREAT", "O_TRUNC"}, "0666"},
      {"a", {}, {}, {"O_WRONLY", "O_CREAT", "O_APPEND"}, "0666"},
      {"a+b", {}, {}, {"O_RDWR", "O_CREAT", "O_APPEND"}, "0666"},
      {"w", {"perm=0600"}, {}, kCreate, "0600"},
      {"w", {"excl"}, {}, {"O_WRONLY", "O_CREAT", "O_EXCL", "O_TRUNC"}, "0666"},
      // O_EXCL without O_CREAT: the wish is passed on as it is.
      {"r", {"excl"}, {}, {"O_RDONLY", "O_EXCL"}, ""},
      {"r", {"noatime"}, {}, {"O_RDONLY", "O_NOATIME"}, ""},
      {"w", {"direct"}, {}, {"O_WRONLY", "O_CREAT", "O_TRUNC", "O_DIRECT"}, "0666"},
      {"w", {}, {"--osync_files_re=/sync[^/]*$"}, {"O_WRONLY", "O_CREAT", "O_TRUNC", "O_SYNC"},
       "0666"},
      // Strings with "b" go to fopen with the flag: the same flags here.
      {"rb", {}, {"--localfile_forward_binary_mode_flag"}, {"O_RDONLY"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path(absl::StrCat("sync_file_", n++));
    SCOPED_TRACE(absl::StrCat(c.mode, " ", absl::StrJoin(c.options, " "), " ",
                              absl::StrJoin(c.flags, " ")));
    if (c.mode[0] == 'r') WriteAll(path, "data");
    std::vector<std::string> args = {"open", path, c.mode};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string trace;
    std::vector<std::string> flags = c.flags;
    if (flags.empty()) flags.push_back("--osync_files_re=");
    const ChildResult r = Driver(flags, args, "openat,fcntl", &trace);
    EXPECT_TRUE(ExitedZero(r)) << r.stdout_text << r.stderr_text;
    const OpenCall call = FindOpen(trace, path);
    const bool through_fopen = absl::c_linear_search(c.flags, "--localfile_forward_binary_mode_flag");
    Flags expected = c.expected;
    // The table's opens never wait for another process, nor make a
    // terminal the controlling one.
    if (!through_fopen) expected.insert({"O_NONBLOCK", "O_NOCTTY"});
    EXPECT_EQ(call.flags, expected) << trace;
    EXPECT_EQ(call.permissions, c.permissions) << trace;
    if (!through_fopen) {
      const Flags set = FlagsSetAfterOpen(trace, path);
      EXPECT_FALSE(set.empty()) << trace;
      EXPECT_FALSE(set.count("O_NONBLOCK")) << trace;
    }
  }
}

// Whether a file is read at another party's pace is asked of the
// descriptor opened, whatever its name: a regular file and a memory device
// are made blocking at once; a terminal and a file of /proc, reached
// through a link in a plain directory too, stay non-blocking (their reads
// wait for the other end in poll, within the bound of the whole transfer)
// and are read all the same.
TEST_F(LocalFileProcessTest, PacingIsAskedOfTheOpenedFile) {
  RequireStrace();
  base_testing::PseudoTerminal terminal;
  if (terminal.slave().empty()) {
    GTEST_SKIP() << "no pseudo-terminal can be made here: " << std::strerror(errno);
  }
  const std::string plain = Path("plain");
  WriteAll(plain, "data");
  const std::string proc_link = Path("status_link");
  const std::string null_link = Path("null_link");
  ASSERT_EQ(::symlink("/proc/self/status", proc_link.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", null_link.c_str()), 0);
  struct Case {
    std::string path;
    bool paced;  // left non-blocking
  };
  const Case cases[] = {
      {plain, false},          {"/dev/null", false}, {null_link, false},
      {"/proc/self/status", true}, {proc_link, true},    {terminal.slave(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string trace;
    const ChildResult r = Driver({}, {"open", c.path, "r"}, "openat,fcntl", &trace);
    EXPECT_TRUE(ExitedZero(r)) << r.stdout_text << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("open: OK")) << trace;
    const std::set<std::string> set = FlagsSetAfterOpen(trace, c.path);
    if (c.paced) {
      EXPECT_TRUE(set.empty()) << "made blocking: " << trace;
    } else {
      EXPECT_FALSE(set.empty()) << trace;
      EXPECT_FALSE(set.count("O_NONBLOCK")) << trace;
    }
  }
  // Read through the link to /proc as any file is.
  const ChildResult read = Driver({}, {"read", proc_link, "5"});
  EXPECT_TRUE(ExitedZero(read)) << read.stdout_text << read.stderr_text;
  EXPECT_THAT(read.stdout_text, HasSubstr("read status: OK\nread: 5\n"));
}

TEST_F(LocalFileProcessTest, FsyncOnlyFromTheMachineOnARegularFileWithoutOSync) {
  RequireStrace();
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string what;
    std::string path;
    std::string mode;
    std::string flush;
    std::string sync_pattern;
    int fsyncs;
  };
  const Case cases[] = {
      {"regular, from the process", Path("regular"), "w", "process", "", 0},
      {"regular, from the machine", Path("regular"), "w", "machine", "", 1},
      {"regular read-only, from the machine", Path("regular"), "r", "machine", "", 1},
      {"device, from the machine", "/dev/null", "w", "machine", "", 0},
      {"named pipe, from the machine", fifo, "r+", "machine", "", 0},
      {"opened with O_SYNC, from the machine", Path("synced"), "w", "machine",
       "--osync_files_re=/synced$", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string trace;
    const ChildResult r = Driver({c.sync_pattern.empty() ? "--osync_files_re=" : c.sync_pattern},
                                 {"flush", c.path, c.mode, c.flush}, "fsync,fdatasync", &trace);
    EXPECT_TRUE(ExitedZero(r)) << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("flush: OK"));
    int fsyncs = 0;
    for (absl::string_view line : absl::StrSplit(trace, '\n')) {
      if (absl::StrContains(line, "fsync(") || absl::StrContains(line, "fdatasync(")) ++fsyncs;
    }
    EXPECT_EQ(fsyncs, c.fsyncs) << trace;
  }
}

// The synchronous-name pattern is read once, when the factory is made at
// start-up: it makes files synchronous, and "a+" then also starts at the end.
TEST_F(LocalFileProcessTest, SynchronousNames) {
  const std::string path = Path("log_sync");
  struct Case {
    std::string mode;
    std::string pattern;
    std::string expected;
  };
  const Case cases[] = {
      {"a+", "", "tell: 0 size: 10 synchronous: 0"},
      {"a+", "_sync$", "tell: 10 size: 10 synchronous: 1"},
      {"a", "", "tell: 10 size: 10 synchronous: 0"},
      {"r+", "_sync$", "tell: 0 size: 10 synchronous: 1"},
      {"r+", "_other$", "tell: 0 size: 10 synchronous: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.pattern);
    WriteAll(path, "0123456789");
    const ChildResult r = Driver({"--osync_files_re=" + c.pattern}, {"tell", path, c.mode});
    EXPECT_TRUE(ExitedZero(r)) << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr(c.expected));
  }
}

TEST_F(LocalFileProcessTest, BadSynchronousPatternEndsStartUp) {
  const ChildResult r = Driver({"--osync_files_re=a(", "--logtostderr"}, {"tell", "/dev/null", "r"});
  EXPECT_FALSE(ExitedZero(r));
  EXPECT_THAT(r.stderr_text, HasSubstr("Bad RE \"a(\": "));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("open:")));
}

TEST_F(LocalFileProcessTest, ModuleRunsAfterTheFileLayer) {
  const ChildResult r = Driver({"--v=4", "--logtostderr"}, {"tell", "/dev/null", "r"});
  ASSERT_TRUE(ExitedZero(r)) << r.stderr_text;
  EXPECT_TRUE(RE2::PartialMatch(
      r.stderr_text,
      "\\] Initializing  module:file\n(.|\n)*\\] Initializing  module:localfile\n"))
      << r.stderr_text;
}

// An uncached write drops the pages it wrote (rounded down to pages) and the
// close drops the whole file.
TEST_F(LocalFileProcessTest, UncachedWriteDropsItsPages) {
  RequireStrace();
  const std::string path = Path("uncached");
  WriteAll(path, std::string(30000, '.'));
  std::string trace;
  const ChildResult r =
      Driver({}, {"pwrite-uncached", path, "5000", "20000"}, "fadvise64", &trace);
  EXPECT_TRUE(ExitedZero(r)) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("pwrite: OK"));
  EXPECT_TRUE(RE2::PartialMatch(trace, "fadvise64\\(\\d+, 0, 24576, POSIX_FADV_DONTNEED\\) = 0"))
      << trace;
  EXPECT_TRUE(RE2::PartialMatch(trace, "fadvise64\\(\\d+, 0, 0, POSIX_FADV_DONTNEED\\) = 0"))
      << trace;
}

// An open refused as busy (EAGAIN) with no lease on the file, as a device
// or a file system daemon may refuse one (here strace makes every open of
// the file fail so): tried again for the open's wait, as a lease would be,
// and then failed saying only what is known, that no lease is listed,
// never that another process holds one.
TEST_F(LocalFileProcessTest, BusyOpenWithoutALeaseIsNotToldAsALease) {
  RequireStrace();
  const std::string path = Path("busy");
  WriteAll(path, "busy\n");
  const std::string trace_path = Path("trace");
  for (const std::string mode : {"r", "w"}) {
    const ChildResult r = RunChild(
        {"strace", "-f", "-qq", "-P", path, "-e", "trace=openat", "-e",
         "inject=openat:error=EAGAIN", "-o", trace_path, QUORIX_LOCALFILE_DRIVER_PATH, "open",
         path, mode, "open_wait=300ms"},
        {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.stdout_text,
              "open: generic::DEADLINE_EXCEEDED: open failed for " + path +
                  ": Resource temporarily unavailable: no lease on the file is listed in "
                  "/proc/locks, and it could not be opened within 300ms\n")
        << mode << "\n"
        << r.stderr_text;
    const std::string trace = ReadFileOrEmpty(trace_path);
    int tries = 0;
    re2::StringPiece input(trace);
    while (RE2::FindAndConsume(&input, "openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(path) +
                                           "\", [^)]*O_NONBLOCK[^)]*\\) = -1 EAGAIN")) {
      ++tries;
    }
    // Tried again, not only once (some ten times on an idle machine).
    EXPECT_GE(tries, 2) << mode << "\n" << trace;
    EXPECT_EQ(ReadFileOrEmpty(path), "busy\n") << mode;
  }
}

// Large reads come in passes of the read-buffer size straight from read(2).
TEST_F(LocalFileProcessTest, ReadPasses) {
  RequireStrace();
  const std::string path = Path("five_mib");
  WriteAll(path, std::string(5 << 20, 'r'));
  std::string trace;
  const ChildResult r =
      Driver({}, {"read", path, std::to_string(5 << 20)}, "openat,read", &trace);
  EXPECT_TRUE(ExitedZero(r)) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("read: 5242880"));
  // Only the reads on the file's own descriptor: start-up reads other files
  // (the user database among them).
  std::string fd;
  ASSERT_TRUE(RE2::PartialMatch(
      trace, "openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(path) + "\", [^)]*\\) = (\\d+)", &fd))
      << trace;
  int passes = 0;
  re2::StringPiece input(trace);
  std::string size;
  while (RE2::FindAndConsume(&input, "read\\(" + fd + ", \"r[^\\n]*, (\\d+)\\) = ", &size)) {
    EXPECT_TRUE(size == "2097152" || size == "1048576") << size;
    ++passes;
  }
  EXPECT_EQ(passes, 3) << trace;
}

// Permission checks as an unprivileged user: a file without permission bits,
// and O_NOATIME on a file of another user.
TEST_F(LocalFileProcessTest, PermissionCasesAsAnotherUser) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // made private by mkdtemp
  const std::string locked = Path("locked");
  WriteAll(locked, "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  const std::string shared = Path("shared");
  WriteAll(shared, "public");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  // The driver and the files must be reachable by that user.
  std::vector<std::string> probe = as_nobody;
  for (const std::string& arg : {std::string(QUORIX_LOCALFILE_DRIVER_PATH), std::string("open"),
                                 shared, std::string("r")}) {
    probe.push_back(arg);
  }
  const ChildResult reachable = RunChild(probe);
  if (!ExitedZero(reachable)) {
    GTEST_SKIP() << "cannot run the driver as an unprivileged user here: "
                 << reachable.stdout_text << reachable.stderr_text;
  }
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"open", locked, "r"},
       "PERMISSION_DENIED: open failed for " + locked + ": Permission denied"},
      {{"open", shared, "r", "noatime"},
       "PERMISSION_DENIED: open failed for " + shared + ": Operation not permitted"},
      {{"open", shared, "r"}, "open: OK"},
      // An input: its node is opened whatever the permission bits; the
      // open through it is refused as the open by name is.
      {{"input", locked},
       "input: generic::PERMISSION_DENIED: open failed for " + locked + ": Permission denied"},
      {{"input", shared}, "read: 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::vector<std::string> argv = as_nobody;
    argv.push_back(QUORIX_LOCALFILE_DRIVER_PATH);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult r = RunChild(argv);
    EXPECT_THAT(r.stdout_text, HasSubstr(c.expected)) << r.stderr_text;
  }
}

// The mount points of the kernel's pseudo file systems other than proc and
// sys mounted here, one of each, with the file system's name as a refusal
// says it (quorix::KernelFileSystemName).
std::vector<std::pair<std::string, std::string>> KernelFileSystemsMountedHere() {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"debugfs", "debug"}, {"tracefs", "trace"},    {"securityfs", "security"},
      {"configfs", "config"}, {"bpf", "BPF"},        {"cgroup", "cgroup"},
      {"cgroup2", "cgroup"},  {"efivarfs", "EFI variables"}, {"pstore", "pstore"}};
  std::vector<std::pair<std::string, std::string>> mounted;
  std::set<std::string> seen;
  // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> ..."
  for (absl::string_view line : absl::StrSplit(ReadFileOrEmpty("/proc/self/mountinfo"), '\n')) {
    const std::vector<absl::string_view> halves = absl::StrSplit(line, " - ");
    if (halves.size() != 2) continue;
    const std::vector<absl::string_view> fields = absl::StrSplit(halves[0], ' ');
    const std::vector<absl::string_view> rest = absl::StrSplit(halves[1], ' ');
    if (fields.size() < 5 || rest.empty() || absl::StrContains(fields[4], "\\")) continue;
    for (const auto& [type, name] : names) {
      if (rest[0] == type && seen.insert(type).second) {
        mounted.push_back({std::string(fields[4]), name});
      }
    }
  }
  return mounted;
}

// The file layer's input open (OpenLocalInput) for every kind of file that
// may stand at the name, in a driver process with no controlling terminal,
// under strace: what it answers, what it refused (a device, a file of the
// kernel's pseudo file systems), and that nothing it refused was opened
// (strace -yy decorates each descriptor with the path of what it opened; a
// look through O_PATH opens nothing). Every answer
// that is not a device's refusal is the one the open by name gives, word
// for word.
TEST_F(LocalFileProcessTest, InputOpensOnlyTheFileItJudged) {
  RequireStrace();
  const std::string plain = Path("plain");
  WriteAll(plain, "hello");
  const std::string link = Path("link");
  ASSERT_EQ(::symlink("plain", link.c_str()), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fed = Path("fed");
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  const std::string socket = Path("socket");
  const int socket_fd = base_testing::BindUnixSocketAt(socket);
  ASSERT_GE(socket_fd, 0) << std::strerror(errno);
  const std::string directory = Path("directory");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string dangling = Path("dangling");
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
  const std::string loop = Path("loop");
  ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
  const std::string missing = Path("missing");

  struct Case {
    std::string path;
    std::string input;    // the "input:" line's status
    std::string refused;  // "none", or what was refused ("a character device")
    std::string read;     // what reading says, when the file opens
    std::string device;   // the device or kernel file at the path (its node), if any
    std::string stdin_text = "";  // the driver's standard input, a pipe, when not empty
    bool by_name = true;  // whether to compare with the open by name
  };
  std::vector<Case> cases = {
      {plain, "OK", "none", "read status: OK\nread: 5\nclose: OK\n", ""},
      {link, "OK", "none", "read status: OK\nread: 5\nclose: OK\n", ""},
      {fed, "OK", "none", "read status: OK\nread: 4\nclose: OK\n", ""},
      // A pipe with no writer is read within its bound, and fails when
      // the bound runs out.
      {fifo, "OK", "none",
       "read status: generic::DEADLINE_EXCEEDED: read failed for " + fifo +
           ": Resource temporarily unavailable: no writer wrote to the pipe within 300ms\n"
           "read: 0\nclose: OK\n",
       ""},
      {socket,
       "generic::NOT_FOUND: open failed for " + socket + ": No such device or address", "none",
       "", ""},
      {directory, "generic::FAILED_PRECONDITION: Open failed: Is a directory", "none", "", ""},
      {missing, "generic::NOT_FOUND: open failed for " + missing + ": No such file or directory", "none",
       "", ""},
      {dangling, "generic::NOT_FOUND: open failed for " + dangling + ": No such file or directory", "none",
       "", ""},
      {loop, "generic::UNKNOWN: open failed for " + loop + ": Too many levels of symbolic links",
       "none", "", ""},
  };
  for (const std::string device : {"/dev/null", "/dev/zero", "/dev/tty", "/dev/ptmx"}) {
    struct stat st;
    if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const std::string node = std::filesystem::canonical(device).string();
    const std::string name = Path(device.substr(5));
    ASSERT_EQ(::symlink(device.c_str(), name.c_str()), 0);
    for (const std::string& path : {device, name}) {
      cases.push_back({path, "generic::INVALID_ARGUMENT: open failed for " + path +
                                 ": it is a character device",
                       "a character device", "", node});
    }
  }
  // Making a block device needs CAP_MKNOD, which a container may lack.
  const std::string disk = Path("disk");
  if (::mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    cases.push_back({disk, "generic::INVALID_ARGUMENT: open failed for " + disk + ": it is a block device",
                     "a block device", "", disk});
  } else {
    std::cerr << "not testing a block device: mknod: " << std::strerror(errno) << "\n";
  }
  // A regular file of the kernel's pseudo file systems is refused as a
  // device is, by its name or through a link, and never opened: proc and
  // sys, and each of the others mounted here (a regular file at the top of
  // its mount). (Not /proc/version, which the runtime reads at its start.)
  std::vector<std::pair<std::string, std::string>> kernel_files = {
      {"/proc/loadavg", "proc"}, {"/sys/kernel/uevent_seqnum", "sys"}};
  for (const auto& [type, name] : KernelFileSystemsMountedHere()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(type, error)) {
      if (entry.is_regular_file(error) && ::access(entry.path().c_str(), R_OK) == 0) {
        kernel_files.push_back({entry.path().string(), name});
        break;
      }
    }
  }
  for (const auto& [path, file_system] : kernel_files) {
    const std::string kind = "a file of the kernel's " + file_system + " file system";
    const std::string name = Path("kernel_" + std::to_string(cases.size()));
    ASSERT_EQ(::symlink(path.c_str(), name.c_str()), 0);
    for (const std::string& at : {path, name}) {
      cases.push_back({at, "generic::INVALID_ARGUMENT: open failed for " + at + ": it is " + kind,
                       kind, "", path});
    }
  }
  // A pipe reached through /proc (this process's descriptor) or through
  // /dev/stdin is the pipe, on a file system of its own: it is read.
  int piped[2];
  ASSERT_EQ(::pipe2(piped, O_CLOEXEC), 0);
  ASSERT_EQ(::write(piped[1], "piped\n", 6), 6);
  ::close(piped[1]);
  cases.push_back({absl::StrCat("/proc/", ::getpid(), "/fd/", piped[0]), "OK", "none",
                   "read status: OK\nread: 6\nclose: OK\n", "", "", false});
  cases.push_back({"/dev/stdin", "OK", "none", "read status: OK\nread: 8\nclose: OK\n", "",
                   "through\n", false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The writer of the fed pipe opens it once the driver has opened it
    // for reading (the open fails with ENXIO until then).
    std::thread writer;
    if (c.path == fed) {
      writer = std::thread([&fed] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int fd;
        while ((fd = ::open(fed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               errno == ENXIO && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (fd < 0) return;
        (void)!::write(fd, "fed\n", 4);
        ::close(fd);
      });
    }
    const std::string trace_path = Path("trace");
    std::vector<std::string> argv = {
        "setsid", "-w", "strace", "-f", "-qq", "-yy", "-e", "trace=open,openat", "-o",
        trace_path, QUORIX_LOCALFILE_DRIVER_PATH, "input", c.path, "transfer_wait=300ms"};
    if (!c.stdin_text.empty()) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", "printf %s \"$0\" | exec \"$@\"", c.stdin_text});
    }
    const ChildResult r = RunChild(argv, {"ASAN_OPTIONS=detect_leaks=0"});
    if (writer.joinable()) writer.join();
    const std::string trace = ReadFileOrEmpty(trace_path);
    EXPECT_THAT(r.stdout_text, HasSubstr("input: " + c.input + "\nrefused: " + c.refused + "\n"))
        << r.stderr_text;
    if (!c.read.empty()) {
      EXPECT_THAT(r.stdout_text, HasSubstr("\n" + c.read));
    } else {
      EXPECT_THAT(r.stdout_text, Not(HasSubstr("read")));
    }
    // The name was looked at through a node that opens nothing, and
    // opened by its name never.
    bool looked = false;
    for (absl::string_view line : absl::StrSplit(trace, '\n')) {
      if (!absl::StrContains(line, "\"" + c.path + "\"")) continue;
      EXPECT_THAT(line, HasSubstr("O_PATH"));
      looked = true;
    }
    EXPECT_TRUE(looked) << trace;
    if (!c.device.empty()) {
      // Nothing opened the device, by any name.
      for (absl::string_view line : absl::StrSplit(trace, '\n')) {
        if (absl::StrContains(line, "O_PATH")) continue;
        EXPECT_FALSE(absl::StrContains(line, "<" + c.device + "<") ||
                     absl::StrContains(line, "<" + c.device + ">"))
            << line;
      }
    } else if (c.path != fed && c.by_name) {
      // The same answer as the open by name (the fifo without a writer
      // opens; reading it is the input's own step).
      const ChildResult by_name = Driver({}, {"open", c.path, "r"});
      const std::string answer = c.input == "OK" ? "open: OK\n" : "open: " + c.input + "\n";
      EXPECT_THAT(by_name.stdout_text, HasSubstr(answer)) << by_name.stderr_text;
    }
  }
  ::close(socket_fd);
  ::close(piped[0]);
}

// Without /proc the node judged cannot be opened through its descriptor:
// the input is not opened at all (rather than by its name again), and the
// failure says why; a device is still refused on its node, a missing file
// still missing. Run in a mount namespace of its own with /proc unmounted.
TEST_F(LocalFileProcessTest, InputWithoutProcIsNotOpenedByItsName) {
  const std::string plain = Path("plain");
  WriteAll(plain, "hello");
  const std::string missing = Path("missing");
  const auto without_proc = [](const std::string& path) {
    return RunChild({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     "umount -l /proc && exec \"$0\" input \"$1\"", QUORIX_LOCALFILE_DRIVER_PATH,
                     path},
                    {"ASAN_OPTIONS=detect_leaks=0"});
  };
  const ChildResult probe = RunChild(
      {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", "umount -l /proc"});
  if (!ExitedZero(probe)) {
    GTEST_SKIP() << "cannot unmount /proc in a mount namespace here: " << probe.stderr_text;
  }
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {plain, "input: generic::FAILED_PRECONDITION: open failed for " + plain +
                  ": /proc is not mounted, and a file is opened only through the descriptor "
                  "it was judged on\nrefused: none\n"},
      {"/dev/zero",
       "input: generic::INVALID_ARGUMENT: open failed for /dev/zero: it is a character device\n"
       "refused: a character device\n"},
      {missing, "input: generic::NOT_FOUND: open failed for " + missing +
                    ": No such file or directory\nrefused: none\n"},
  };
  for (const Case& c : cases) {
    // The sanitizers' end fails without /proc: only what was printed counts.
    EXPECT_EQ(without_proc(c.path).stdout_text, c.expected) << c.path;
  }
}

}  // namespace
