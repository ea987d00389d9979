#include "base/init_quorix.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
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
    if (!c.help.empty()) EXPECT_EQ(flag->Help(), c.help) << c.name;
  }
  // The retired flag is known to the registry as retired.
  absl::CommandLineFlag* retired = absl::FindCommandLineFlag("use_slow_cpuid");
  ASSERT_NE(retired, nullptr);
  EXPECT_TRUE(retired->IsRetired());
  // Setting it by name does nothing.
  EXPECT_EQ(SetFlagValue("use_slow_cpuid", "true"), "");
}

}  // namespace
