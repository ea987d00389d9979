// End-to-end tests of the process start-up: the real evaluator, driven
// through its socket, seen through its INFO log, its standard streams and
// the system's tools (ps, prlimit).
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::quorix_client::Controller;
using ::quorix_client::ControllerOptions;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// What a shell command prints, without surrounding blanks.
std::string CommandOutput(const std::string& command) {
  return std::string(absl::StripAsciiWhitespace(base_testing::CommandOutput(command)));
}

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base_testing::MakeTempDir("startup");
    logs_ = dir_ + "/logs";
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    stderr_path_ = dir_ + "/evaluator.stderr";
  }

  // Starts the evaluator on the small netlist with `flags` and its logs in
  // logs_, answers one request, runs `while_running` with its pid, then
  // closes the connection. Returns its standard error.
  std::string Run(std::vector<std::string> flags,
                  const std::function<void(pid_t)>& while_running = nullptr) {
    ControllerOptions options;
    options.evaluator_path = QUORIX_EVALUATOR_PATH;
    flags.push_back("--netlist_file=" + TinyNetlistPath());
    flags.push_back("--log_dir=" + logs_);
    options.evaluator_flags = flags;
    options.evaluator_stderr_path = stderr_path_;
    options.connect_timeout = absl::Seconds(30);
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    if (!c.ok()) return "";
    EXPECT_EQ((*c)->Call(R"({"name": "NumNodes"})", absl::Seconds(30)).value_or(""), "6");
    if (while_running) while_running((*c)->evaluator_pid());
    (*c)->CloseConnection();
    EXPECT_TRUE((*c)->WaitForExit(absl::Seconds(10)).ok());
    return ReadFileOrEmpty(stderr_path_);
  }

  std::string InfoLog() { return ReadFileOrEmpty(logs_ + "/placement_evaluator.INFO"); }

  std::string dir_;
  std::string logs_;
  std::string stderr_path_;
};

// A log line's message: the prefix up to "] ", then `message`.
std::string Line(const std::string& message) { return "\\] " + message + "\n"; }

// Whether `text` has a part that the extended regular expression `pattern`
// matches.
bool Matches(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// The patterns each match a line of `log`, in this order; "" when they do,
// else the first pattern that matched no later line.
std::string FirstMissingInOrder(const std::string& log, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines = absl::StrSplit(log, '\n');
  size_t next = 0;
  for (const std::string& pattern : patterns) {
    while (next < lines.size() && !Matches(lines[next], pattern)) ++next;
    if (next == lines.size()) return pattern;
    ++next;
  }
  return "";
}

TEST_F(StartUpTest, InfoLogOfANormalStartInOrder) {
  Run({"--vmodule=process_state=1", "", "a b"});
  const std::string info = InfoLog();
  EXPECT_EQ(FirstMissingInOrder(
                info, {"\\] Linux version ",  //
                       "\\] Process id [0-9]+$", "\\] Current working directory /",
                       "\\] Current timezone is .+ \\(currently UTC [+-][0-9]{2}:[0-9]{2}\\)$",
                       "\\]  at ", "\\]  as //frontend:placement_evaluator$", "\\]  for ",
                       "\\] Build tool: .+", "\\] Build target: .*placement_evaluator$",
                       "\\] Command line arguments:$", "\\] argv\\[0\\]: '.*placement_evaluator'$",
                       "\\] argv\\[[0-9]+\\]: ''$", "\\] argv\\[[0-9]+\\]: 'a b'$",
                       "\\] mlock\\(\\)-ed [0-9]+ bytes for BuildID, using [0-9]+ syscalls\\.$",
                       "\\] Process state change notification: InitQuorixDone $"}),
            "")
      << info;
  // The banner's items are consecutive lines.
  EXPECT_THAT(info, ContainsRegex("\\] Process id [0-9]+\n[^\n]*\\] Current working directory "
                                  "[^\n]*\n[^\n]*\\] Current timezone is "));
}

// Every module initialiser of the runtime runs at start-up, in the order of
// its name except where a dependency comes first; -v=4 shows each one.
TEST_F(StartUpTest, EveryModuleInitialiserRuns) {
  Run({"-v=4"});
  const std::string info = InfoLog();
  EXPECT_EQ(FirstMissingInOrder(info, {"\\] Initializing  module:command_line_flags_parsed$",
                                       "\\] Initializing  module:cloud_domain_helper$",
                                       "\\] Finished      module:cloud_domain_helper in [0-9]+ ms$",
                                       "\\] Initializing  module:file$",
                                       "\\] Initializing  module:localfile$",
                                       "\\] Finished      module:localfile in [0-9]+ ms$",
                                       "\\] Initializing  module:standard_vantrix_data_source$",
                                       "\\] Initializing  module:vantrix_metricset$"}),
            "")
      << info;
}

TEST_F(StartUpTest, SilentInitDropsTheStartUpLines) {
  Run({"--silent_init", "--nice_priority_level=1", "--vmodule=process_state=1"});
  const std::string info = InfoLog();
  ASSERT_THAT(info, HasSubstr("Reading text file: "));  // the log works
  for (const char* text : {"Linux version", "Process id ", "Current working directory ",
                           "Current timezone is ", "Build tool: ", "Command line arguments:",
                           "argv[0]: ", "mlock()-ed", "Changed the nice priority level"}) {
    EXPECT_THAT(info, Not(HasSubstr(text))) << text;
  }
  // The flag's value after start-up: false, as the usage text shows it.
  const base_testing::ChildResult help =
      base_testing::RunChild({QUORIX_EVALUATOR_PATH, "--helpfull"});
  EXPECT_EQ(WEXITSTATUS(help.wait_status), 1);
  EXPECT_THAT(help.stdout_text,
              HasSubstr("-silent_init (No log message on initialization); default: false;"));
}

// The metrics library's trace links need the cloud domain: its module runs
// at start-up, and the URL flags are the evaluator's (an unknown flag would
// stop it).
TEST_F(StartUpTest, CloudDomainModuleRunsAndUrlFlagsAreTaken) {
  Run({"--vmodule=quorixinit=4", "--url_new_is_parsed=false"});
  const std::string info = InfoLog();
  EXPECT_THAT(info, ContainsRegex(Line("Initializing  module:cloud_domain_helper")));
  EXPECT_THAT(info, ContainsRegex("\\] Finished      module:cloud_domain_helper in "));
}

// The nice level, the core-file limit and the ignored signals, as ps,
// prlimit and /proc see the running evaluator. It starts with a core-file
// soft limit of 1 MiB, which it keeps unless kernel cores are switched off
// (AddressSanitizer's own lowering of the limit is switched off for it).
TEST_F(StartUpTest, NiceLevelAndCoreLimitSeenFromOutside) {
  if (CommandOutput("command -v ps").empty() || CommandOutput("command -v prlimit").empty()) {
    GTEST_SKIP() << "ps (procps) or prlimit (util-linux) is missing";
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < (1 << 20)) {
    GTEST_SKIP() << "the hard core-file limit is below 1 MiB here";
  }
  const std::string hard =
      saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  struct rlimit some_core = {1 << 20, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &some_core), 0);
  int own_nice = 0;
  ASSERT_TRUE(absl::SimpleAtoi(CommandOutput(absl::StrCat("ps -o ni= -p ", getpid())), &own_nice));
  struct Case {
    const char* core_flag;
    std::string soft;
  } cases[] = {{"--allow_kernel_coredumps=true", "1048576"},
               {"--allow_kernel_coredumps=false", "0"}};
  const char* const sanitizer_options = getenv("ASAN_OPTIONS");
  const std::string saved_sanitizer_options = sanitizer_options ? sanitizer_options : "";
  setenv("ASAN_OPTIONS", (saved_sanitizer_options + ":disable_coredump=0").c_str(), 1);
  for (const Case& c : cases) {
    std::string nice_text, core_text, ignored_text;
    Run({"--nice_priority_level=5", c.core_flag}, [&](pid_t pid) {
      nice_text = CommandOutput(absl::StrCat("ps -o ni= -p ", pid));
      core_text = CommandOutput(
          absl::StrCat("prlimit --pid ", pid, " --core --raw --noheadings --output=SOFT,HARD"));
      ignored_text = CommandOutput(absl::StrCat("grep '^SigIgn:' /proc/", pid, "/status"));
    });
    EXPECT_EQ(nice_text, std::to_string(std::min(own_nice + 5, 19)));
    EXPECT_THAT(InfoLog(), ContainsRegex(Line("Changed the nice priority level by 5")));
    EXPECT_THAT(core_text, ContainsRegex("^" + c.soft + " +" + hard + "$")) << c.core_flag;
    // SIGHUP and SIGPIPE are ignored: a reply to a controller that went
    // away fails with EPIPE, and the request loop stops.
    uint64_t ignored = 0;
    ASSERT_TRUE(absl::SimpleHexAtoi(absl::StripAsciiWhitespace(ignored_text.substr(
                                        ignored_text.find(':') + 1)),
                                    &ignored))
        << ignored_text;
    EXPECT_TRUE((ignored >> (SIGHUP - 1)) & 1) << ignored_text;
    EXPECT_TRUE((ignored >> (SIGPIPE - 1)) & 1) << ignored_text;
  }
  if (sanitizer_options != nullptr) {
    setenv("ASAN_OPTIONS", saved_sanitizer_options.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  setrlimit(RLIMIT_CORE, &saved);
}

TEST_F(StartUpTest, BadMlockStyleIsAnErrorOnly) {
  const std::string err = Run({"--mlock_style=bogus"});
  EXPECT_THAT(err, ContainsRegex("E[0-9]{4} [^\n]*\\] invalid mlock_style value: [^\n]* not: "
                                 "'bogus'"));
}

// Start-up sets the file layer's data directory from TEST_TMPDIR before the
// usage flags print it; an empty TEST_TMPDIR leaves the default.
TEST(StartUpDataDirTest, FromTestTmpdir) {
  struct Case {
    const char* env;
    const char* shown;
  } cases[] = {
      {"TEST_TMPDIR=t", "default: \".\"; currently: \"t\";"},
      {"TEST_TMPDIR=", "default: \".\";\n"},
  };
  for (const Case& c : cases) {
    const base_testing::ChildResult r =
        base_testing::RunChild({QUORIX_EVALUATOR_PATH, "--helpon=file"}, {c.env});
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 1);
    EXPECT_THAT(r.stdout_text, HasSubstr(std::string("-datadir (Data path for big files); ") +
                                         c.shown))
        << c.env << "\n"
        << r.stdout_text;
  }
}

// Values that parse but could only be judged where they are used (a
// pattern compiled at the first file open, a command longer than the
// failure handler's buffer, list items that would match nothing) end
// start-up: exit status 1 and one message naming the flag, before the
// evaluator connects to the controller, never a stack trace. Given in a flag
// file they are judged the same way.
TEST(StartUpFlagValueTest, BadValuesEndStartUpBeforeTheConnection) {
  const std::string dir = base_testing::MakeTempDir("flag_values");
  const std::string flagfile = dir + "/flags.cfg";
  WriteFile(flagfile, "--osync_files_re=a(\n");
  struct Case {
    std::string flag;
    std::string message;
  } cases[] = {
      {"--osync_files_re=(",
       "ERROR: Illegal value specified for flag 'osync_files_re': Bad RE \"(\": "},
      {"--osync_files_re=[",
       "ERROR: Illegal value specified for flag 'osync_files_re': Bad RE \"[\": "},
      {"--osync_files_re=a{99999}",
       "ERROR: Illegal value specified for flag 'osync_files_re': Bad RE \"a{99999}\": "},
      {"--flagfile=" + flagfile,
       "ERROR: Illegal value specified for flag 'osync_files_re': Bad RE \"a(\": "},
      {"--debugger_command=" + std::string(1100, 'x'),
       "ERROR: Illegal value specified for flag 'debugger_command': the command is 1100 bytes "
       "long; at most 1023 are taken\n"},
      {"--vmodule=routing_congestion=1,placement_cost",
       "ERROR: Illegal value specified for flag 'vmodule': the entry \"placement_cost\" is not "
       "<module>=<level> with an integer level\n"},
      {"--install_named_signal_handlers=failur,-11",
       "ERROR: Illegal value specified for flag 'install_named_signal_handlers': \"failur\" "
       "names no signal group (failure, profiling, stackdump, hup, pipe) and no signal "
       "number\n"},
      {"--fileops_default_priority=urgent",
       "ERROR: Illegal value specified for flag 'fileops_default_priority': Unknown priority "
       "urgent\n"},
  };
  for (const Case& c : cases) {
    const std::string label = c.flag.substr(0, 60);
    const std::string stderr_path = dir + "/evaluator.stderr";
    ControllerOptions options;
    options.evaluator_path = QUORIX_EVALUATOR_PATH;
    options.evaluator_flags = {c.flag, "--netlist_file=" + TinyNetlistPath()};
    options.evaluator_stderr_path = stderr_path;
    options.connect_timeout = absl::Seconds(30);
    const absl::StatusOr<std::unique_ptr<Controller>> controller = Controller::Start(options);
    const std::string err = ReadFileOrEmpty(stderr_path);
    EXPECT_EQ(controller.status().message(),
              "The evaluator ended before it connected: exit status 1")
        << label << "\n" << err;
    EXPECT_THAT(err, HasSubstr(c.message)) << label;
    EXPECT_THAT(err, Not(HasSubstr("Check failed"))) << label;
    EXPECT_THAT(err, Not(HasSubstr("*** SIG"))) << label;
  }
  // Good values of the same flags pass.
  const std::vector<std::string> good = {
      "--osync_files_re=_sync$", "--debugger_command=", "--debugger_command=" + std::string(1023, 'x'),
      "--vmodule=routing_*=1", "--install_named_signal_handlers=failure,-11",
      "--fileops_default_priority=assured"};
  for (const std::string& flag : good) {
    const base_testing::ChildResult r =
        base_testing::RunChild({QUORIX_EVALUATOR_PATH, flag, "--only_check_args"});
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << flag.substr(0, 60) << "\n" << r.stderr_text;
  }
}

// --- A netlist that cannot be read ------------------------------------------
//
// The evaluator connects first and then loads the netlist. A name that
// cannot be read (missing, a directory, a file the process may not read)
// ends start-up in order: exit status 1 and one message, on standard error
// and in the INFO log, with the condition text and the status naming the
// file; no stack trace, crash banner or core, even with core files allowed
// (`ulimit -c unlimited` in the child; the kernel writes "core" into the
// working directory here, the runtime its own into the log directory). An
// empty file is a netlist without nodes.
class StartUpNetlistTest : public ::testing::Test {
 protected:
  // The user and group id the evaluator runs as where it must not read a
  // file as root would: one of their own, not "nobody", whose processes of
  // other tests (the process-count case) must not count against each other.
  static constexpr int kOtherUser = 64987;

  void SetUp() override {
    dir_ = base_testing::MakeTempDir("netlist");
    ASSERT_FALSE(dir_.empty());
    // Another user (kOtherUser) reaches the socket, the netlist names and
    // the logs.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // How one start-up ended.
  struct Ended {
    int wait_status = -1;
    std::string reply;  // to NumNodes; "" when the connection was closed
    std::string err;    // standard error
    std::string info;   // the INFO log
    std::vector<std::string> core_files;  // in the working and log directories
  };

  // Runs `evaluator` on `netlist` with core files allowed, as the user
  // kOtherUser when `as_other_user`, through the socket; sends NumNodes and waits
  // for the end. The evaluator runs in a directory of its own, where
  // `prepare`, when set, makes the files that relative names name.
  Ended Run(const std::string& evaluator, const std::string& netlist, bool as_other_user,
            const std::function<void(const std::string& run_dir)>& prepare = nullptr) {
    Ended ended;
    const std::string run = absl::StrCat(dir_, "/run", ++runs_);
    const std::string logs = run + "/logs";
    for (const std::string& made : {run, logs}) {
      EXPECT_EQ(mkdir(made.c_str(), 0777), 0) << made;
      EXPECT_EQ(chmod(made.c_str(), 0777), 0) << made;  // whatever the umask
    }
    if (prepare) prepare(run);
    const std::string script = run + "/evaluator.sh";
    WriteFile(script,
              absl::StrCat("#!/bin/sh\n"
                           "ulimit -c unlimited 2>/dev/null || ulimit -c \"$(ulimit -H -c)\"\n"
                           // AddressSanitizer keeps its own cores off unless told.
                           "ASAN_OPTIONS=\"$ASAN_OPTIONS:disable_coredump=0\"\n"
                           "export ASAN_OPTIONS\n"
                           "cd '", run, "' || exit 99\n", "exec ",
                           as_other_user ? absl::StrCat("setpriv --reuid=", kOtherUser, " --regid=",
                                                        kOtherUser, " --clear-groups ")
                                         : "",
                           evaluator, " \"$@\"\n"));
    EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    ControllerOptions options;
    options.evaluator_path = script;
    options.evaluator_flags = {"--netlist_file=" + netlist, "--log_dir=" + logs,
                               "--alarm_on_failure=false"};
    options.evaluator_stderr_path = run + "/evaluator.stderr";
    options.socket_path = run + "/socket";
    options.connect_timeout = absl::Seconds(60);
    // A socket that any user may connect to: made under umask 0.
    const mode_t umask_before = umask(0);
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    umask(umask_before);
    if (c.ok()) {
      ended.reply = (*c)->Call(R"({"name": "NumNodes"})", absl::Seconds(60)).value_or("");
      (*c)->CloseConnection();
      const absl::StatusOr<int> status = (*c)->WaitForExit(absl::Seconds(60));
      EXPECT_TRUE(status.ok()) << status.status();
      ended.wait_status = status.value_or(-1);
    } else {
      // Ended between its connection and the client's accept.
      EXPECT_EQ(c.status().message(), "The evaluator ended before it connected: exit status 1")
          << c.status();
      ended.wait_status = 1 << 8;
    }
    ended.err = ReadFileOrEmpty(options.evaluator_stderr_path);
    ended.info = ReadFileOrEmpty(logs + "/" + Basename(evaluator) + ".INFO");
    for (const std::string& where : {run, logs}) {
      for (const std::string& name : base_testing::DirectoryNames(where)) {
        if (absl::StrContains(name, "core")) ended.core_files.push_back(where + "/" + name);
      }
    }
    return ended;
  }

  static std::string Basename(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
  }

  // The evaluators of this tree: the one the tests start, and the one
  // without sanitizers when that is another program.
  static std::vector<std::string> Evaluators() {
    std::vector<std::string> evaluators = {QUORIX_EVALUATOR_PATH};
    if (std::string(QUORIX_EVALUATOR_NOSAN_PATH) != QUORIX_EVALUATOR_PATH) {
      evaluators.push_back(QUORIX_EVALUATOR_NOSAN_PATH);
    }
    return evaluators;
  }

  // Checks that start-up ended in order with one message naming `netlist`
  // and carrying `status`, the status text of the failed load.
  static void ExpectOrderlyEnd(const Ended& ended, const std::string& netlist,
                               const std::string& status) {
    EXPECT_TRUE(WIFEXITED(ended.wait_status) && WEXITSTATUS(ended.wait_status) == 1)
        << quorix_client::DescribeWaitStatus(ended.wait_status) << "\n" << ended.err;
    EXPECT_EQ(ended.reply, "") << "a request was answered";
    const std::string message =
        "Cannot load the netlist: plc_or.status() is OK does not hold (" + status + ")\n";
    ASSERT_THAT(status, HasSubstr(netlist));
    for (const auto& [where, text] :
         {std::pair<std::string, std::string>{"standard error", ended.err},
          std::pair<std::string, std::string>{"INFO log", ended.info}}) {
      SCOPED_TRACE(where);
      const std::vector<std::string> lines = absl::StrSplit(text, '\n');
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& line) {
                                return absl::StrContains(line, "plc_or.status() is OK");
                              }),
                1)
          << text;
      EXPECT_THAT(text, HasSubstr("] " + message)) << text;
      for (const char* crash : {"Check failed", "*** SIG", "received by PID", "Stack trace",
                                "stack trace", "--- CPU registers"}) {
        EXPECT_THAT(text, Not(HasSubstr(crash))) << text;
      }
    }
    EXPECT_THAT(ended.core_files, ::testing::IsEmpty());
  }

  std::string dir_;
  int runs_ = 0;
};

TEST_F(StartUpNetlistTest, MissingOrDirectoryEndsStartUpInOrderAndEmptyLoads) {
  const std::string missing = dir_ + "/missing.pb.txt";
  const std::string directory = dir_ + "/a_directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  const std::string empty = dir_ + "/empty.pb.txt";
  WriteFile(empty, "");
  for (const std::string& evaluator : Evaluators()) {
    SCOPED_TRACE(evaluator);
    struct Case {
      std::string flag;     // --netlist_file
      std::string netlist;  // the file that cannot be read
      std::string status;
    } cases[] = {
        {missing, missing, "NOT_FOUND: open failed for " + missing + ": No such file or directory"},
        // The file layer's text names no file here; the message does.
        {directory, directory,
         "FAILED_PRECONDITION: " + directory + ": Open failed: Is a directory"},
        {TinyNetlistPath() + "," + directory, directory,
         "FAILED_PRECONDITION: " + directory + ": Open failed: Is a directory"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.flag);
      ExpectOrderlyEnd(Run(evaluator, c.flag, /*as_nobody=*/false), c.netlist, c.status);
    }
    // An empty file is a netlist of no nodes; the session goes on.
    const Ended loaded = Run(evaluator, empty, /*as_nobody=*/false);
    EXPECT_EQ(loaded.reply, "0") << loaded.err;
    EXPECT_THAT(loaded.err, Not(HasSubstr("plc_or")));
  }
}

// A file the process may not read: as root (who reads anything) the
// evaluator runs as another user.
TEST_F(StartUpNetlistTest, NetlistTheProcessMayNotReadEndsStartUpInOrder) {
  const bool as_other_user = geteuid() == 0;
  const std::string unreadable = dir_ + "/private.pb.txt";
  WriteFile(unreadable, ReadFileOrEmpty(TinyNetlistPath()));
  ASSERT_EQ(chmod(unreadable.c_str(), as_other_user ? 0600 : 0), 0);
  for (const std::string& evaluator : Evaluators()) {
    SCOPED_TRACE(evaluator);
    const Ended ended = Run(evaluator, unreadable, as_other_user);
    if (absl::StrContains(ended.err, "setpriv:")) {
      GTEST_SKIP() << "setpriv cannot switch to user " << kOtherUser << " here: " << ended.err;
    }
    ExpectOrderlyEnd(ended, unreadable,
                     "PERMISSION_DENIED: open failed for " + unreadable + ": Permission denied");
  }
}

// The message names the file once, unless the file layer's text names it
// already in its own form ("open failed for NAME: ..."); a name that merely
// occurs in the message ("dir" in "Is a directory", "1" in the parser's
// "1:26") is named all the same. Relative names, in the evaluator's working
// directory.
TEST_F(StartUpNetlistTest, NameInsideItsOwnMessageIsNamed) {
  const std::string malformed = "node { name: \"x\" nonsense";
  const std::string parse_failure =
      "Failed to parse text-format message of type corvane.GraphDef:\\n1:26: Expected \"{\", "
      "found \"\".";
  struct Case {
    std::string netlist;
    bool directory;  // else a malformed file, or missing when "missing"
    std::string status;
  } cases[] = {
      {"dir", true, "FAILED_PRECONDITION: dir: Open failed: Is a directory"},
      {"directory", true, "FAILED_PRECONDITION: directory: Open failed: Is a directory"},
      {"failed", true, "FAILED_PRECONDITION: failed: Open failed: Is a directory"},
      {"for", false, "NOT_FOUND: open failed for for: No such file or directory"},
      {"1", false, "INVALID_ARGUMENT: 1: " + parse_failure},
      {"GraphDef", false, "INVALID_ARGUMENT: GraphDef: " + parse_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netlist);
    const Ended ended = Run(QUORIX_EVALUATOR_PATH, c.netlist, /*as_other_user=*/false,
                            [&](const std::string& run) {
                              const std::string path = run + "/" + c.netlist;
                              if (c.directory) {
                                EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
                              } else if (c.netlist != "for") {
                                WriteFile(path, malformed);
                              }
                            });
    ExpectOrderlyEnd(ended, c.netlist, c.status);
  }
}

// A name or a parse error holding a newline or an escape character stays
// on the message's one line, escaped in C style, on standard error and in
// the INFO log; so do the log's other lines that carry the name (the
// arguments, the file read). A name cannot forge a log line.
TEST_F(StartUpNetlistTest, ControlCharactersInNamesAndMessagesAreEscaped) {
  const std::string forged = "E0101 00:00:00.000000 1 forged.cc:1] forged";
  struct Case {
    std::string netlist;  // relative, in the working directory
    std::string escaped;  // as the log writes it
    std::string contents;  // "" for none: missing
    std::string status;   // escaped
  } cases[] = {
      {"net\nlist\x1b[31m.pb.txt", "net\\nlist\\x1b[31m.pb.txt", "",
       "NOT_FOUND: open failed for net\\nlist\\x1b[31m.pb.txt: No such file or directory"},
      {"x\n" + forged, "x\\n" + forged, "",
       "NOT_FOUND: open failed for x\\n" + forged + ": No such file or directory"},
      {"tab\tand\\backslash", "tab\\tand\\\\backslash", "node { name: \"x\" nonsense",
       "INVALID_ARGUMENT: tab\\tand\\\\backslash: Failed to parse text-format message of type "
       "corvane.GraphDef:\\n1:26: Expected \"{\", found \"\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const Ended ended = Run(QUORIX_EVALUATOR_PATH, c.netlist, /*as_other_user=*/false,
                            [&](const std::string& run) {
                              if (!c.contents.empty()) WriteFile(run + "/" + c.netlist, c.contents);
                            });
    ExpectOrderlyEnd(ended, c.escaped, c.status);
    for (const auto& [where, text] :
         {std::pair<std::string, std::string>{"standard error", ended.err},
          std::pair<std::string, std::string>{"INFO log", ended.info}}) {
      SCOPED_TRACE(where);
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_EQ(text.find('\t'), std::string::npos) << text;
      EXPECT_THAT(text, Not(HasSubstr("\n" + forged))) << text;
    }
    EXPECT_THAT(ended.info, HasSubstr("] Reading text file: " + c.escaped + "\n"));
    EXPECT_THAT(ended.info, HasSubstr("]: '--netlist_file=" + c.escaped + "'\n"));
  }
}

// --- Heap checking --------------------------------------------------------
//
// The evaluator of a tree without sanitizers runs on the minimal allocator
// and can be heap-checked; the sanitized evaluator cannot hook its
// allocator. QUORIX_EVALUATOR_NOSAN_PATH is the evaluator without
// sanitizers on the minimal allocator in every tree.

// Runs `evaluator` with `flags` on the small netlist through a few requests
// and closes the connection; returns its standard error and sets *exit_code.
std::string RunSession(const std::string& evaluator, std::vector<std::string> flags,
                       const std::string& dir, int* exit_code) {
  *exit_code = -1;
  const std::string stderr_path = dir + "/evaluator.stderr";
  ControllerOptions options;
  options.evaluator_path = evaluator;
  flags.push_back("--netlist_file=" + TinyNetlistPath());
  options.evaluator_flags = flags;
  options.evaluator_stderr_path = stderr_path;
  options.connect_timeout = absl::Seconds(30);
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path);
  if (!c.ok()) return "";
  EXPECT_EQ((*c)->Call(R"({"name": "NumNodes"})", absl::Seconds(30)).value_or(""), "6");
  EXPECT_EQ((*c)->Call(R"({"name": "UpdateNodeCoords", "args": [4, 3.0, 4.0]})",
                       absl::Seconds(30)).value_or(""),
            kOk);
  EXPECT_THAT((*c)->Call(R"({"name": "GetCost"})", absl::Seconds(30)).value_or(""),
              Not(HasSubstr("false")));
  (*c)->CloseConnection();
  const absl::StatusOr<int> status = (*c)->WaitForExit(absl::Seconds(60));
  EXPECT_TRUE(status.ok()) << status.status();
  if (status.ok() && WIFEXITED(*status)) *exit_code = WEXITSTATUS(*status);
  return ReadFileOrEmpty(stderr_path);
}

// A clean session under --heap_check=true finds no leaks and ends as it
// does without the flag. The outcome is in the INFO log whatever the
// logging flags; on standard error only below the stderr threshold.
TEST(StartUpHeapCheckTest, CleanSessionReportsNoLeaks) {
  const std::string dir = base_testing::MakeTempDir("heap_check");
  std::vector<std::string> evaluators = {QUORIX_EVALUATOR_NOSAN_PATH};
  if (QUORIX_EVALUATOR_ON_MINIMAL_ALLOCATOR) evaluators.push_back(QUORIX_EVALUATOR_PATH);
  for (size_t i = 0; i < evaluators.size(); ++i) {
    const std::string& evaluator = evaluators[i];
    SCOPED_TRACE(evaluator);
    // With the default logging flags: the INFO log.
    const std::string logs = absl::StrCat(dir, "/logs", i);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    int logged = -1;
    const std::string quiet =
        RunSession(evaluator, {"--heap_check=true", "--log_dir=" + logs}, dir, &logged);
    EXPECT_EQ(logged, 1) << quiet;
    const std::string program = std::string(evaluator).substr(evaluator.rfind('/') + 1);
    const std::string info = ReadFileOrEmpty(logs + "/" + program + ".INFO");
    EXPECT_EQ(FirstMissingInOrder(info, {"\\] Stopping: ", "\\] HeapChecker started\\.\\.\\.$",
                                         "\\] No leaks found for check \"_main_\" ",
                                         "\\] HeapChecker done\\.$"}),
              "")
        << info;
    EXPECT_THAT(quiet, Not(HasSubstr("No leaks found")));  // INFO is below the threshold
    EXPECT_THAT(quiet, Not(HasSubstr("detected leaks")));
    int without = -1;
    RunSession(evaluator, {"--logtostderr", "--stderrthreshold=0"}, dir, &without);
    int with = -1;
    const std::string err = RunSession(
        evaluator, {"--heap_check=true", "--logtostderr", "--stderrthreshold=0"}, dir, &with);
    EXPECT_EQ(with, without) << err;
    EXPECT_EQ(with, 1) << err;  // the controller closed: "Stopping: ..."
    EXPECT_THAT(err, HasSubstr("Stopping: "));
    EXPECT_THAT(err, HasSubstr("Heap leak checker is active -- Performance may suffer"));
    EXPECT_THAT(err, HasSubstr("No leaks found for check \"_main_\""));
    EXPECT_THAT(err, Not(HasSubstr("detected leaks")));
    EXPECT_THAT(err, Not(HasSubstr("cannot hook")));
  }
}

// The check's outcome is never dropped by the logging flags: it is in the
// INFO log file whatever --minloglevel says, and with --logtostderr, which
// turns the log files off, on standard error whatever --minloglevel and
// --stderrthreshold say (and no log file is made).
TEST(StartUpHeapCheckTest, OutcomeReachesTheLogWhateverTheLoggingFlags) {
  const std::string dir = base_testing::MakeTempDir("heap_check_flags");
  const std::string evaluator = QUORIX_EVALUATOR_NOSAN_PATH;
  const std::string program = evaluator.substr(evaluator.rfind('/') + 1);
  const std::vector<std::string> outcome = {"\\] HeapChecker started\\.\\.\\.$",
                                            "\\] No leaks found for check \"_main_\" ",
                                            "\\] HeapChecker done\\.$"};
  struct Case {
    std::vector<std::string> flags;
    bool in_info_file;  // else no log file at all
    bool on_stderr;
  } cases[] = {
      {{"--minloglevel=2"}, true, false},
      {{"--minloglevel=2", "--alsologtostderr"}, true, true},
      {{"--logtostderr", "--minloglevel=2"}, false, true},
      {{"--logtostderr", "--stderrthreshold=2"}, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(absl::StrJoin(c.flags, " "));
    const std::string logs = absl::StrCat(dir, "/logs", i);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> flags = {"--heap_check=true", "--log_dir=" + logs};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    int exit_code = -1;
    const std::string err = RunSession(evaluator, flags, dir, &exit_code);
    EXPECT_EQ(exit_code, 1) << err;  // a clean session's end
    EXPECT_THAT(err, Not(HasSubstr("detected leaks")));
    if (c.in_info_file) {
      const std::string info = ReadFileOrEmpty(logs + "/" + program + ".INFO");
      EXPECT_EQ(FirstMissingInOrder(info, outcome), "") << info;
      EXPECT_THAT(info, Not(HasSubstr("] Stopping: ")));  // INFO is dropped otherwise
    } else {
      EXPECT_THAT(base_testing::DirectoryNames(logs), ::testing::IsEmpty());
    }
    EXPECT_EQ(FirstMissingInOrder(err, outcome) == "", c.on_stderr) << err;
  }
}

// Where the evaluator cannot hook its allocator (the sanitized tree) the
// flag gives one warning line and the session goes on unchecked, ending as
// without the flag.
TEST(StartUpHeapCheckTest, UnhookableAllocatorWarnsOnceAndGoesOn) {
  if (QUORIX_EVALUATOR_ON_MINIMAL_ALLOCATOR) {
    GTEST_SKIP() << "the evaluator of this tree runs on the minimal allocator (see "
                    "CleanSessionReportsNoLeaks)";
  }
  const std::string dir = base_testing::MakeTempDir("heap_check_warning");
  int without = -1;
  RunSession(QUORIX_EVALUATOR_PATH, {"--logtostderr"}, dir, &without);
  int with = -1;
  const std::string err =
      RunSession(QUORIX_EVALUATOR_PATH, {"--heap_check=true", "--logtostderr"}, dir, &with);
  EXPECT_EQ(with, without) << err;
  const std::vector<std::string> lines = absl::StrSplit(err, '\n');
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Heap leak checker cannot hook this program's "
                                             "allocator; heap checking stays off") !=
                                   std::string::npos;
                          }),
            1)
      << err;
  EXPECT_THAT(err, Not(HasSubstr("Check ")));
  EXPECT_THAT(err, Not(HasSubstr("*** SIG")));
}

}  // namespace
}  // namespace frontend
