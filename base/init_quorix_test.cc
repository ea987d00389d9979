#include "base/init_quorix.h"

#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/commandlineflags.h"
#include "base/init_quorix_flags.h"
#include "gtest/gtest.h"

ABSL_FLAG(int, init_quorix_test_number, 0, "A flag of this test.");

namespace {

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
