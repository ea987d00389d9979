#include "base/init_quorix.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "base/init_quorix_flags.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/quorixinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

ABSL_FLAG(int, init_quorix_test_number, 0, "A flag of this test.");
DECLARE_V1_FLAG(int32, temp_bad_calls_before_init_quorix_returns_action);
DECLARE_V1_FLAG(int32, temp_grandfathered_bad_calls_before_init_quorix_returns_action);

using init_quorix_internal::GrandfatheredEntry;
using init_quorix_internal::GrandfatheredLists;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

GrandfatheredEntry Entry(const char* name, int8_t default_action) {
  return GrandfatheredEntry{name, strlen(name), default_action, 0};
}

// What the early call of the module initialiser below saw: the lines of its
// two checks, allowed by an entry of a list of this test.
std::vector<base_logging::LogCapture::Entry>* early_call_lines =
    new std::vector<base_logging::LogCapture::Entry>;
int early_call_second_check_lines = -1;

// Runs inside start-up, while start-up has not finished: an early call.
void EarlyUser() {
  GrandfatheredEntry names[] = {Entry("aaa", 3), Entry("init_quorix_test_early_user", 2),
                                Entry("zzz", 3)};
  GrandfatheredLists lists{absl::MakeSpan(names), {}, {}};
  init_quorix_internal::SortGrandfatheredNames(lists.names);
  {
    base_logging::LogCapture capture;
    init_quorix_internal::CheckNotDuringInitWithLists("File", lists);
    *early_call_lines = capture.entries();
  }
  base_logging::LogCapture capture;
  init_quorix_internal::CheckNotDuringInitWithLists("File", lists);
  early_call_second_check_lines = static_cast<int>(capture.entries().size());
}

}  // namespace

REGISTER_MODULE_INITIALIZER(init_quorix_test_early_user, { EarlyUser(); });
DECLARE_MODULE_INITIALIZER(command_line_flags_parsing);
DECLARE_MODULE_INITIALIZER(command_line_flags_parsed);

namespace {

// Before start-up: the action flags decide. Runs before the test below
// starts the process.
TEST(CheckNotDuringInitTest, BeforeStartUpTheActionFlagsDecide) {
  ASSERT_FALSE(InitQuorixDone());
  struct Case {
    int32_t bad_calls;
    int32_t grandfathered;
    int lines;          // 0 or 1
    int severity;       // of the line
  } cases[] = {
      {0, 0, 0, 0},
      {0, -1, 0, 0},  // no entry allows the call: the bad-calls action
      {1, 0, 1, base_logging::INFO},
      {2, 0, 1, base_logging::ERROR},
      {2, 3, 1, base_logging::ERROR},
  };
  for (const Case& c : cases) {
    absl::FlagSaver saver;
    FLAGS_temp_bad_calls_before_init_quorix_returns_action = c.bad_calls;
    FLAGS_temp_grandfathered_bad_calls_before_init_quorix_returns_action = c.grandfathered;
    base_logging::LogCapture capture;
    CheckNotDuringInit("Path: /x/y");
    const std::vector<base_logging::LogCapture::Entry> lines = capture.entries();
    ASSERT_EQ(static_cast<int>(lines.size()), c.lines) << c.bad_calls << " " << c.grandfathered;
    if (c.lines == 0) continue;
    EXPECT_EQ(lines[0].severity, c.severity);
    EXPECT_THAT(lines[0].message,
                StartsWith("Path: /x/y: InitQuorix() has not finished yet.  "
                           "Initializers running: {  }   Stack trace:\n"));
  }
}

TEST(CheckNotDuringInitDeathTest, BeforeStartUpTheDefaultIsFatal) {
  ASSERT_FALSE(InitQuorixDone());
  EXPECT_DEATH(CheckNotDuringInit("File"),
               "File: InitQuorix\\(\\) has not finished yet\\.  Initializers running: \\{  \\}   "
               "Stack trace:");
}

TEST(CheckNotDuringInitTest, FindsAllowListEntries) {
  GrandfatheredEntry names[] = {Entry("b", 2), Entry("ab", 2), Entry("a", 0), Entry("c", 2)};
  GrandfatheredEntry kinds[] = {Entry("k1", 2), Entry("k2", 2)};
  GrandfatheredEntry traces[] = {Entry("no_function_has_this_name", 2),
                                 Entry("FindGrandfatheredEntry", 2), Entry("", 2)};
  GrandfatheredEntry empty_text[] = {Entry("", 1)};
  GrandfatheredLists lists{absl::MakeSpan(names), absl::MakeSpan(kinds), absl::MakeSpan(traces)};
  init_quorix_internal::SortGrandfatheredNames(lists.names);
  // Byte order, the shorter name first.
  EXPECT_EQ(std::string(lists.names[0].name), "a");
  EXPECT_EQ(std::string(lists.names[1].name), "ab");
  EXPECT_EQ(std::string(lists.names[2].name), "b");

  struct Case {
    const char* kind;
    std::set<std::string> running;
    const char* found;  // null: none
  } cases[] = {
      {"File", {"ab"}, "ab"},
      {"File", {"a", "c", "x"}, "c"},  // the last running name that matches
      {"File", {"abc"}, "FindGrandfatheredEntry"},  // no name: the stack
      {"RPC", {"k2", "k1", "b"}, "k2"},  // the kind list only
      {"RPC", {"b"}, nullptr},
  };
  for (const Case& c : cases) {
    GrandfatheredEntry* entry = init_quorix_internal::FindGrandfatheredEntry(c.kind, c.running, lists);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.kind;
    } else {
      ASSERT_NE(entry, nullptr) << c.kind << " " << c.found;
      EXPECT_EQ(std::string(entry->name, entry->length), c.found);
    }
  }
  // An entry with an empty text matches every stack.
  GrandfatheredLists only_empty{{}, {}, absl::MakeSpan(empty_text)};
  EXPECT_EQ(init_quorix_internal::FindGrandfatheredEntry("File", {}, only_empty), &empty_text[0]);
  // The process's own lists are empty.
  GrandfatheredLists& defaults = init_quorix_internal::DefaultGrandfatheredLists();
  EXPECT_TRUE(defaults.names.empty() && defaults.kinds.empty() && defaults.traces.empty());
}

TEST(InitQuorixDeathTest, PhaseInitializersRunOnlyInsideStartUp) {
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing),
               "Check failed: doing_command_line_flags_parsing Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsing\\): InitQuorix does it for "
               "you\\.");
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed),
               "Check failed: after_command_line_flags_parsing Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitQuorix does it for "
               "you\\.");
}

// The debugger hook of start-up marks it ran by creating this file.
std::string HookMarkPath() { return base_testing::TestTmpDir() + "/debugger_hook_ran"; }
void MarkHookRan() { std::ofstream(HookMarkPath()) << "ran"; }

// Start-up with `flags` in a child of the death-test kind; ends with status
// 7 when start-up returns.
void StartUpAndExit(std::vector<std::string> flags) {
  init_quorix_internal::SetDebuggerHookForTesting(&MarkHookRan);
  flags.insert(flags.begin(), "init_quorix_test");
  std::vector<char*> argv_storage;
  for (std::string& flag : flags) argv_storage.push_back(flag.data());
  argv_storage.push_back(nullptr);
  int argc = static_cast<int>(flags.size());
  char** argv = argv_storage.data();
  InitQuorix(argv[0], &argc, &argv, true);
  exit(7);
}

// The usage flags end the process after logging is set up and before the
// debugger hook: help with status 1, version and only-check-args with 0.
TEST(InitQuorixDeathTest, UsageFlagsExitBeforeTheDebuggerHook) {
  ASSERT_FALSE(InitQuorixDone());
  struct Case {
    const char* flag;
    int status;
    bool hook_ran;
  } cases[] = {
      {"--help", 1, false},
      {"--helpfull", 1, false},
      {"--version", 0, false},
      {"--only_check_args", 0, false},
      {"--silent_init", 7, true},  // a start-up that runs to its end
  };
  for (const Case& c : cases) {
    std::filesystem::remove(HookMarkPath());
    EXPECT_EXIT(StartUpAndExit({c.flag}), ::testing::ExitedWithCode(c.status), "") << c.flag;
    EXPECT_EQ(std::filesystem::exists(HookMarkPath()), c.hook_ran) << c.flag;
  }
}

// A nice level the process may not take ends start-up.
TEST(InitQuorixDeathTest, RefusedNiceLevelIsFatal) {
  ASSERT_FALSE(InitQuorixDone());
  EXPECT_DEATH(
      {
        // Without the privilege to raise the priority (root's).
        if (geteuid() == 0) {
          const passwd* nobody = getpwnam("nobody");
          if (nobody == nullptr || setuid(nobody->pw_uid) != 0) _exit(3);
        }
        StartUpAndExit({"--nice_priority_level=-5"});
      },
      "Could not change the nice priority level by -5");
}

// Started in a directory removed beforehand: the banner warns and names no
// directory.
void StartUpInARemovedDirectory() {
  const std::string gone = base_testing::MakeTempDir("removed");
  if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(3);
  StartUpAndExit({"--logtostderr"});
}

TEST(InitQuorixDeathTest, BannerWithoutAWorkingDirectory) {
  ASSERT_FALSE(InitQuorixDone());
  EXPECT_EXIT(StartUpInARemovedDirectory(), ::testing::ExitedWithCode(7),
              "W[0-9]{4} [^\n]*\\] getcwd\\(\\) failed\nI[0-9]{4} [^\n]*\\] Current working "
              "directory \n");
}

TEST(InitQuorixTest, WorkingDirectoryOfAnyLength) {
  const std::filesystem::path saved = std::filesystem::current_path();
  // Short, then longer than the first buffers (128, 256, 512 bytes).
  std::filesystem::path dir = base_testing::MakeTempDir("cwd");
  for (int depth = 0; depth <= 8; ++depth) {
    ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
    std::string cwd = "unchanged";
    ASSERT_TRUE(GetCurrentWorkingDirectory(&cwd));
    EXPECT_EQ(cwd, std::filesystem::canonical(dir).string());
    dir /= std::string(90, static_cast<char>('a' + depth));
    std::filesystem::create_directory(dir);
  }
  EXPECT_GT(dir.string().size(), 700u);
  // A directory removed under the process: no answer, *out untouched.
  const std::filesystem::path gone = base_testing::MakeTempDir("gone");
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  std::string cwd = "unchanged";
  EXPECT_FALSE(GetCurrentWorkingDirectory(&cwd));
  EXPECT_EQ(cwd, "unchanged");
  std::filesystem::current_path(saved);
}

// The allocator experiments start-up reports, from a made-up property list.
TEST(InitQuorixTest, EnabledExperimentsFilter) {
  struct Case {
    std::map<std::string, size_t> properties;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"generic.heap_size", 5}, {"tcmalloc.pageheap_free_bytes", 0}}, ""},
      {{{"tcmalloc.experiment.b", 1},
        {"tcmalloc.experiment.a", 3},
        {"tcmalloc.experiment.off", 0},
        {"tcmalloc.experiments", 1},  // not the prefix with its dot
        {"tcmalloc.experiment.", 2},  // an empty name after the prefix
        {"generic.heap_size", 5}},
       ",a,b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(init_quorix_internal::EnabledExperiments(c.properties), c.expected);
  }
}

// The logging driver: the sanitized tree's, or the one built without
// sanitizers in the run that names it (base_init_quorix_nosan_test).
std::string LoggingDriver() {
  return base_testing::ProgramPath("QUORIX_LOGGING_DRIVER_PATH", QUORIX_LOGGING_DRIVER_PATH);
}

// What a child process of the logging driver shows on standard error.
TEST(InitQuorixProcessTest, UnhandledExceptionPrintsOneStack) {
  const base_testing::ChildResult r = base_testing::RunChild({LoggingDriver(), "throw"});
  ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WTERMSIG(r.wait_status), SIGABRT);
  EXPECT_THAT(r.stderr_text, ContainsRegex("(^|\n)Unhandled exception:\n    @ "));
  // The previous handler (the C++ runtime's) names the exception.
  EXPECT_THAT(r.stderr_text, HasSubstr("nobody catches this"));
  // One stack: every stack ends in the C library's start of main.
  int stacks = 0;
  for (absl::string_view line : absl::StrSplit(r.stderr_text, '\n')) {
    if (absl::StartsWith(line, "    @ ") && absl::EndsWith(line, "  __libc_start_main")) {
      ++stacks;
    }
  }
  EXPECT_EQ(stacks, 1) << r.stderr_text;
}

// A fatal usage error of the flags library ends start-up and leaves the
// error in the task status file; a FATAL message leaves its text there.
TEST(InitQuorixProcessTest, StatusFileTellsWhyStartUpOrTheProcessEnded) {
  const std::string dir = base_testing::MakeTempDir("status");
  const std::string env = "QUORIX_STATUS_DIR=" + dir;
  const base_testing::ChildResult usage =
      base_testing::RunChild({LoggingDriver(), "severities", "--no_such_flag"}, {env});
  ASSERT_TRUE(WIFEXITED(usage.wait_status)) << usage.stderr_text;
  EXPECT_EQ(WEXITSTATUS(usage.wait_status), 1);
  EXPECT_THAT(usage.stderr_text, HasSubstr("ERROR: Unknown command line flag 'no_such_flag'"));
  EXPECT_EQ(base_testing::ReadFileOrEmpty(dir + "/STATUS"),
            "ERROR: Unknown command line flag 'no_such_flag'");

  const base_testing::ChildResult fatal =
      base_testing::RunChild({LoggingDriver(), "fatal"}, {env});
  ASSERT_TRUE(WIFSIGNALED(fatal.wait_status)) << fatal.stderr_text;
  EXPECT_EQ(base_testing::ReadFileOrEmpty(dir + "/STATUS"), "fatal line\n");
}

TEST(InitQuorixProcessTest, PureVirtualCallNamesTheClass) {
  const base_testing::ChildResult r =
      base_testing::RunChild({LoggingDriver(), "pure-virtual"});
  ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.stderr_text;
  EXPECT_THAT(r.stderr_text,
              ContainsRegex("F[0-9]{4} [^\n]* init_quorix\\.cc:[0-9]+\\] Pure virtual method of "
                            "class [^\n]*Shape invoked in constructor/destructor or after free; "));
}

TEST(InitQuorixTest, ParsesAndRemovesFlagsOnce) {
  // With a retired flag, a legacy one and one whose update callback keeps
  // a copy.
  std::vector<std::string> args = {"prog", "--init_quorix_test_number=7", "first",
                                   "--silent_init", "--use_slow_cpuid", "--data_version=v9",
                                   "--rpc_add_trelvik_annotations", "second"};
  std::vector<char*> argv_storage;
  for (std::string& arg : args) argv_storage.push_back(arg.data());
  argv_storage.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv = argv_storage.data();

  ASSERT_FALSE(InitQuorixDone());
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  EXPECT_TRUE(InitQuorixDone());
  EXPECT_EQ(absl::GetFlag(FLAGS_init_quorix_test_number), 7);
  EXPECT_EQ(absl::FindCommandLineFlag("data_version")->CurrentValue(), "v9");
  EXPECT_TRUE(RpcAddTrelvikAnnotations());
  absl::SetFlag(&FLAGS_rpc_add_trelvik_annotations, false);
  EXPECT_FALSE(RpcAddTrelvikAnnotations());
  // argv[0] and the positional arguments stay, in order.
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "first");
  EXPECT_STREQ(argv[2], "second");
  EXPECT_EQ(argv[3], nullptr);
  // Start-up resets silent_init when it ends.
  EXPECT_FALSE(absl::GetFlag(FLAGS_silent_init));

  // Step 5: the test's scratch directory is the data directory.
  ASSERT_NE(getenv("TEST_TMPDIR"), nullptr);
  EXPECT_EQ(absl::FindCommandLineFlag("datadir")->CurrentValue(), getenv("TEST_TMPDIR"));

  // The early call inside start-up: allowed by its entry, one ERROR line
  // the first time (the grandfathered flag is -1: the entry's action 2),
  // nothing the second time.
  ASSERT_EQ(early_call_lines->size(), 1u);
  EXPECT_EQ((*early_call_lines)[0].severity, base_logging::ERROR);
  EXPECT_THAT((*early_call_lines)[0].message,
              StartsWith("File: InitQuorix() has not finished yet.  Initializers running: { "
                         "init_quorix_test_early_user }   grandfathered: "
                         "init_quorix_test_early_user  Stack trace:\n"));
  EXPECT_EQ(early_call_second_check_lines, 0);

  // After start-up the check is silent, also with every action fatal.
  {
    base_logging::LogCapture capture;
    CheckNotDuringInit("File");
    CheckNotDuringInit("Path: /");
    EXPECT_TRUE(capture.entries().empty());
  }

  // A second call ends the process.
  EXPECT_DEATH(InitQuorix(argv[0], &argc, &argv, true),
               "previous_init_quorix_state == BEFORE_INIT_QUORIX");
}

// The flags of start-up: names, kinds, defaults and help texts.
TEST(InitQuorixTest, StartUpFlags) {
  const std::string kActionHelpTail =
      "0=ignore; 1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at will, and the "
      "behaviour will be FATAL.  Please do not count on the flag continuing to exist; instead "
      "fix your code not to make illegal calls before InitQuorix() returns.";
  struct Case {
    const char* name;
    bool native;
    const char* file;
    const char* default_value;
    std::string help;  // empty: not checked
  } cases[] = {
      {"silent_init", true, "base/init_quorix_flags.cc", "false",
       "No log message on initialization"},
      {"temp_bad_calls_before_init_quorix_returns_action", false, "base/init_quorix.cc", "3",
       "behaviour on an illegal call before InitQuorix() returns.  " + kActionHelpTail},
      {"temp_grandfathered_bad_calls_before_init_quorix_returns_action", false,
       "base/init_quorix.cc", "-1",
       "behaviour on an illegal, but temporarily permitted calls before InitQuorix() returns.  "
       "-1 is default for the allowlist entry.  " + kActionHelpTail},
      {"data_version", false, "base/init_quorix.cc", "", "Data version of the server"},
      {"tracer_debug_refcounts", false, "base/init_quorix.cc", "false", ""},
      {"rpc_add_trelvik_annotations", true, "base/init_quorix_flags.cc", "false",
       "Make extra system calls when sending and receiving messages so that trelvik can easily "
       "get timestamps for message activity. Put each new hash/name into stderr once."},
      {"rpc_add_trelvik_clear_once", false, "base/init_quorix.cc", "true",
       "Clear all new hash/name bits."},
      {"rpc_add_trelvik_set_once", false, "base/init_quorix.cc", "false",
       "Set all new hash/name bits."},
      {"dump_all_maps_on_failure", false, "base/init_quorix.cc", "false",
       "Include all mappings (rather than just code files) from/proc/self/maps in a failure "
       "dump"},
      {"symbolize_stacktrace", true, "base/init_quorix_flags.cc", "true",
       "Symbolize the stack trace in the tombstone (and any stack trace dumped with various "
       "Dump*StackTrace() functions)"},
      {"skip_address_map", false, "base/init_quorix.cc", "false",
       "Skip the address map in the tombstone"},
      {"dump_stack_frames_limit", true, "base/init_quorix_flags.cc", "128",
       "Maximum number of stack frames to print. Caution: increasing the default may cause "
       "timeout during stack printing. You may need to adjust --stacktrace_timeout and/or set "
       "--alarm_on_failure=no."},
  };
  for (const Case& c : cases) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(IsNativeFlag(c.name), c.native) << c.name;
    EXPECT_EQ(flag->Filename(), c.file) << c.name;
    EXPECT_EQ(flag->DefaultValue(), c.default_value) << c.name;
    if (!c.help.empty()) {
      EXPECT_EQ(flag->Help(), c.help) << c.name;
    }
  }
  // The retired flag is known to the registry as retired.
  absl::CommandLineFlag* retired = absl::FindCommandLineFlag("use_slow_cpuid");
  ASSERT_NE(retired, nullptr);
  EXPECT_TRUE(retired->IsRetired());
  // Setting it by name does nothing.
  EXPECT_EQ(SetFlagValue("use_slow_cpuid", "true"), "");
}

}  // namespace
