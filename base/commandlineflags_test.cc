#include "base/commandlineflags.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/flag_file.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DEFINE_V1_FLAG(bool, v1_test_bool, false, "A bool.");
DEFINE_V1_FLAG(int32, v1_test_int32, 3, "An int32.");
DEFINE_V1_FLAG(int64, v1_test_int64, -5, "An int64.");
DEFINE_V1_FLAG(uint64, v1_test_uint64, 7, "A uint64.");
DEFINE_V1_FLAG(double, v1_test_double, 0.5, "A double.");
DEFINE_V1_FLAG(string, v1_test_string, "abc", "A string.");
// Flags of the set-mode and argv tests.
DEFINE_V1_FLAG(int32, v1_test_mode, 10, "Set modes.");
DEFINE_V1_FLAG(int32, v1_test_a, 0, "argv tests.");
DEFINE_V1_FLAG(bool, v1_test_b, false, "argv tests.");
DEFINE_V1_FLAG(string, v1_test_stress, "0", "Stress test.");
ABSL_FLAG(int32_t, native_test_int32, 1, "A native flag.");
// Flags with start-up checks: a legacy and a native one. The check refuses
// a text holding "bad".
namespace {
absl::Status RefuseBad(absl::string_view value) {
  if (value.find("bad") == absl::string_view::npos) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("\"", value, "\" holds bad"));
}
}  // namespace
DEFINE_V1_FLAG(string, v1_test_checked, "fine", "A checked string.");
REGISTER_FLAG_VALUE_CHECK(v1_test_checked, &RefuseBad);
ABSL_FLAG(std::string, native_test_checked, "fine", "A checked native string.");
REGISTER_FLAG_VALUE_CHECK(native_test_checked, &RefuseBad);
ABSL_RETIRED_FLAG(bool, retired_test_bool, false, "retired");
ABSL_RETIRED_FLAG(int32_t, retired_test_int32, 0, "retired");

// A qualified type name and one the layer does not know.
namespace {
std::string qualified_value = "q", qualified_default = "q";
int unknown_value = 0, unknown_default = 0;
[[maybe_unused]] const bool kRegistered =
    (RegisterCommandLineV1Flag("v1_test_qualified", "std::string", nullptr, __FILE__,
                               &qualified_value, &qualified_default),
     RegisterCommandLineV1Flag("v1_test_unknown", "float", "Unknown.", __FILE__, &unknown_value,
                               &unknown_default),
     true);
}  // namespace

namespace {

using ::testing::HasSubstr;

absl::CommandLineFlag* Flag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  EXPECT_NE(flag, nullptr) << name;
  return flag;
}

// Must run before any parse in this process (tests run in file order).
TEST(ProgramArgumentsTest, UnknownBeforeTheFirstParse) {
  EXPECT_STREQ(GetArgv0(), "UNKNOWN");
  EXPECT_STREQ(GetProgramInvocationName(), "UNKNOWN");
  EXPECT_STREQ(GetArgv0Basename(), "UNKNOWN");
  EXPECT_TRUE(GetProgramArguments().empty());
}

// Runs ParseCommandLineFlagsV1 over `args`; returns the array's entries
// from the new *argv on, up to its terminating null.
struct ParseResult {
  uint32_t result;
  int argc;
  std::vector<std::string> argv;       // (*argv)[0 .. *argc - 1]
  bool null_terminated;                // (*argv)[*argc] == nullptr
};
ParseResult Parse(std::vector<std::string> args, bool remove_flags) {
  std::vector<char*> array;
  for (std::string& arg : args) array.push_back(arg.data());
  array.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv = array.data();
  ParseResult r;
  r.result = ParseCommandLineFlagsV1(&argc, &argv, remove_flags);
  r.argc = argc;
  for (int i = 0; i < argc; ++i) r.argv.push_back(argv[i]);
  r.null_terminated = argv[argc] == nullptr;
  return r;
}

TEST(ParseCommandLineFlagsV1Test, ArgvTable) {
  struct Case {
    std::vector<std::string> args;
    bool remove_flags;
    uint32_t result;
    std::vector<std::string> argv;
  } cases[] = {
      {{"/usr/bin/tool", "--v1_test_a=1", "x", "y"}, true, 1, {"/usr/bin/tool", "x", "y"}},
      {{"prog", "--v1_test_a=1", "x", "--v1_test_b", "y"},
       false, 3, {"prog", "--v1_test_a=1", "--v1_test_b", "x", "y"}},
      // A value in the next argument, and "--": they count as flags.
      {{"prog", "a", "--v1_test_a", "2", "b", "--", "--c", "d"},
       false, 4, {"prog", "--v1_test_a", "2", "--", "a", "b", "--c", "d"}},
      {{"prog", "a", "--v1_test_a", "2", "b", "--", "--c", "d"}, true, 1,
       {"prog", "a", "b", "--c", "d"}},
      {{"prog"}, true, 1, {"prog"}},
      {{"prog"}, false, 1, {"prog"}},
      {{"prog", "--v1_test_a=3", "--native_test_int32=4"}, true, 1, {"prog"}},
      {{"prog", "--v1_test_a=3", "--native_test_int32=4"}, false, 3,
       {"prog", "--v1_test_a=3", "--native_test_int32=4"}},
  };
  for (const Case& c : cases) {
    absl::FlagSaver saver;
    const ParseResult r = Parse(c.args, c.remove_flags);
    const std::string label = absl::StrJoin(c.args, " ") + (c.remove_flags ? " (remove)" : "");
    EXPECT_EQ(r.result, c.result) << label;
    EXPECT_EQ(r.argc, static_cast<int>(c.argv.size())) << label;
    EXPECT_EQ(r.argv, c.argv) << label;
    EXPECT_TRUE(r.null_terminated) << label;
  }
  // The first parse recorded the program's arguments; later ones do not.
  EXPECT_STREQ(GetArgv0(), "/usr/bin/tool");
  EXPECT_STREQ(GetArgv0Basename(), "tool");
  EXPECT_EQ(GetProgramArguments(),
            (std::vector<std::string>{"/usr/bin/tool", "--v1_test_a=1", "x", "y"}));
}

TEST(ParseCommandLineFlagsV1Test, LegacyAndNativeFlagsTogether) {
  absl::FlagSaver saver;
  const ParseResult r = Parse({"tool", "--v1_test_int32=12", "--native_test_int32=13",
                               "--v1_test_string=x y", "--nov1_test_bool"},
                              true);
  EXPECT_EQ(FLAGS_v1_test_int32, 12);
  EXPECT_EQ(absl::GetFlag(FLAGS_native_test_int32), 13);
  EXPECT_EQ(FLAGS_v1_test_string, "x y");
  EXPECT_TRUE(WasPresentOnCommandLine("v1_test_int32"));
  EXPECT_TRUE(WasPresentOnCommandLine("native_test_int32"));
  EXPECT_FALSE(WasPresentOnCommandLine("v1_test_int64"));
  // Set from the command line: the flags library sees it so.
  EXPECT_TRUE(IsV1FlagModified("v1_test_int32"));
  EXPECT_FALSE(IsV1FlagModified("v1_test_int64"));
}

TEST(ParseCommandLineFlagsV1Test, BadValuesAndUnknownFlagsEndTheProcess) {
  struct Case {
    std::string arg;
    std::string error;
  } cases[] = {
      {"--v1_test_int32=abc",
       "ERROR: Illegal value 'abc' specified for int32 flag 'v1_test_int32'"},
      {"--v1_test_int32=99999999999",
       "ERROR: Illegal value '99999999999' specified for int32 flag 'v1_test_int32'"},
      {"--v1_test_bool=maybe", "ERROR: Illegal value 'maybe' specified for bool flag 'v1_test_bool'"},
      {"--v1_test_unknown=1", "ERROR: Illegal value '1' specified for flag 'v1_test_unknown'"},
      {"--no_such_flag", "ERROR: Unknown command line flag 'no_such_flag'"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(Parse({"tool", c.arg}, true), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(c.error))
        << c.arg;
  }
}

// A value its flag's start-up check refuses ends the parse as one that does
// not parse, legacy and native flags alike, before the flag is set; the
// check's message names why. Setting by name refuses it and sets nothing.
TEST(FlagValueCheckTest, RefusedValuesEndTheParseAndAreNotSet) {
  for (const char* flag : {"v1_test_checked", "native_test_checked"}) {
    SCOPED_TRACE(flag);
    EXPECT_EXIT(Parse({"tool", absl::StrCat("--", flag, "=so bad")}, true),
                ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(absl::StrCat("ERROR: Illegal value specified for flag '",
                                                  flag, "': \"so bad\" holds bad\n")));
    EXPECT_TRUE(CheckFlagValue(flag, "good").ok());
    EXPECT_EQ(CheckFlagValue(flag, "bad").message(), "\"bad\" holds bad");
    EXPECT_EQ(SetFlagValue(flag, "bad again"), "");
    EXPECT_EQ(Flag(flag)->CurrentValue(), "fine");
    EXPECT_EQ(SetFlagValue(flag, "good"), absl::StrCat(flag, " set to good\n"));
    EXPECT_EQ(SetFlagValue(flag, "fine"), absl::StrCat(flag, " set to fine\n"));
  }
  // No check: every value passes.
  EXPECT_TRUE(CheckFlagValue("v1_test_string", "bad").ok());
  EXPECT_TRUE(CheckFlagValue("no_such_flag", "bad").ok());
}

// A file of the test's scratch directory holding `text`; returns its path.
std::string FlagFile(const std::string& name, const std::string& text) {
  const char* dir = getenv("TEST_TMPDIR");
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
  FILE* file = fopen(path.c_str(), "w");
  EXPECT_NE(file, nullptr) << path;
  if (file != nullptr) {
    fputs(text.c_str(), file);
    fclose(file);
  }
  return path;
}

// An unknown name in a flag file is reported and the parse goes on: the
// flags around it are set, and the process lives. --undefok silences it.
TEST(ParseCommandLineFlagsV1Test, UnknownFlagsInFlagFilesAreReportedOnly) {
  const std::string flags = FlagFile("unknown.flags",
                                     "# an unknown flag between two known ones\n"
                                     "--v1_test_int32=21\n"
                                     "  --no_such_flag_in_a_file=1\n"
                                     "--native_test_int32=22\n");
  {
    absl::FlagSaver saver;
    ::testing::internal::CaptureStderr();
    const ParseResult r = Parse({"tool", "--flagfile=" + flags, "x"}, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: Unknown command line flag 'no_such_flag_in_a_file'\n");
    EXPECT_EQ(r.argv, (std::vector<std::string>{"tool", "x"}));
    EXPECT_EQ(FLAGS_v1_test_int32, 21);
    EXPECT_EQ(absl::GetFlag(FLAGS_native_test_int32), 22);
    // Set from a flag file named on the command line counts as given there.
    EXPECT_TRUE(WasPresentOnCommandLine("v1_test_int32"));
  }
  {
    absl::FlagSaver saver;
    ::testing::internal::CaptureStderr();
    Parse({"tool", "--undefok=no_such_flag_in_a_file", "--flagfile=" + flags}, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(FLAGS_v1_test_int32, 21);
  }
  // The same name from the environment (--fromenv) is reported the same way.
  {
    absl::FlagSaver saver;
    setenv("FLAGS_no_such_flag_from_env", "1", 1);
    setenv("FLAGS_v1_test_int32", "23", 1);
    ::testing::internal::CaptureStderr();
    Parse({"tool", "--fromenv=no_such_flag_from_env,v1_test_int32"}, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: Unknown command line flag 'no_such_flag_from_env'\n");
    EXPECT_EQ(FLAGS_v1_test_int32, 23);
    unsetenv("FLAGS_no_such_flag_from_env");
    unsetenv("FLAGS_v1_test_int32");
  }
}

// A retired flag is accepted in every form, takes its value along (a
// separate one too), and nothing is written.
TEST(ParseCommandLineFlagsV1Test, RetiredFlagsAreAcceptedSilently) {
  absl::FlagSaver saver;
  const std::string flags =
      FlagFile("retired.flags", "--retired_test_bool\n--retired_test_int32=4\n");
  ::testing::internal::CaptureStderr();
  const ParseResult r =
      Parse({"tool", "--retired_test_bool", "--noretired_test_bool", "--retired_test_bool=false",
             "--retired_test_int32", "5", "x", "--retired_test_int32=6", "--flagfile=" + flags,
             "--v1_test_int32=24"},
            true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.argv, (std::vector<std::string>{"tool", "x"}));
  EXPECT_EQ(FLAGS_v1_test_int32, 24);
  EXPECT_TRUE(Flag("retired_test_bool")->IsRetired());
}

// Flag files end the process on what cannot be read as flags; so does a
// value that does not parse, wherever it is given.
TEST(ParseCommandLineFlagsV1Test, FlagFileErrorsEndTheProcess) {
  struct Case {
    std::string file_text;
    std::string error;
  } cases[] = {
      {"--v1_test_int32=abc\n", "ERROR: Illegal value 'abc' specified for int32 flag 'v1_test_int32'"},
      // A line that is no flag; "-" alone, which would be positional.
      {"v1_test_int32=3\n", "ERROR: Unexpected line in the flagfile "},
      {"-\n", "ERROR: Flagfile cannot contain positional argument"},
      {"-=\n", "ERROR: Flagfile cannot contain positional argument"},
      {"--\n", "ERROR: Flagfile can't contain position arguments or --"},
      {"--nov1_test_int32\n", "ERROR: Negative form is not valid for the flag 'v1_test_int32'"},
      {"--v1_test_int32\n", "ERROR: Missing the value for the flag 'v1_test_int32'"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string flags = FlagFile(absl::StrCat("bad", i++, ".flags"), c.file_text);
    EXPECT_EXIT(Parse({"tool", "--flagfile=" + flags}, true), ::testing::ExitedWithCode(1),
                HasSubstr(c.error))
        << c.file_text;
  }
  // A flag file that names itself ends too, instead of growing for ever.
  const std::string self = FlagFile("self.flags", "");
  FlagFile("self.flags", "--v1_test_int32=1\n--flagfile=" + self + "\n");
  EXPECT_EXIT(Parse({"tool", "--flagfile=" + self}, true), ::testing::ExitedWithCode(1),
              HasSubstr("ERROR: Can't read flagfile " + self + ": flag files nest more than " +
                        std::to_string(base::kMaxFlagFileNesting) + " deep"));
  EXPECT_EXIT(Parse({"tool", "--flagfile=/no/such/dir/x.flags"}, true),
              ::testing::ExitedWithCode(1),
              HasSubstr("ERROR: Can't open flagfile /no/such/dir/x.flags"));
}

// Every value type: registration, text in and out, typed reads through the
// registry, setting by name, and save and restore.
template <typename T>
void CheckTyped(absl::string_view name, const T& variable, const T& expected) {
  absl::CommandLineFlag* flag = Flag(name);
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<T>()) << name;
  const auto value = flag->TryGet<T>();
  ASSERT_TRUE(value.has_value()) << name;
  EXPECT_EQ(*value, expected) << name;
  EXPECT_EQ(variable, expected) << name;
  // A read of another type gives nothing.
  EXPECT_FALSE(flag->TryGet<float>().has_value()) << name;
}

TEST(CommandLineV1FlagTest, SixTypes) {
  struct Case {
    const char* name;
    const char* help;
    const char* default_text;
    const char* set;       // a value that parses
    const char* set_text;  // its text after the round trip
    const char* bad;       // one that does not
    const char* type;      // the type name in the error text
  } cases[] = {
      {"v1_test_bool", "A bool.", "false", "yes", "true", "2", "bool"},
      {"v1_test_int32", "An int32.", "3", "0x10", "16", "2147483648", "int32"},
      {"v1_test_int64", "An int64.", "-5", "-9223372036854775808", "-9223372036854775808",
       "9223372036854775808", "int64"},
      {"v1_test_uint64", "A uint64.", "7", "18446744073709551615", "18446744073709551615", "-1",
       "uint64"},
      {"v1_test_double", "A double.", "0.5", "1e3", "1000", "x", "double"},
      {"v1_test_string", "A string.", "abc", "", "", nullptr, "string"},
      {"v1_test_qualified", "", "q", "r s", "r s", nullptr, "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::CommandLineFlag* flag = Flag(c.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->Name(), c.name);
    EXPECT_EQ(flag->Help(), c.help);
    EXPECT_EQ(flag->Filename(), "base/commandlineflags_test.cc");
    EXPECT_FALSE(flag->IsRetired());
    EXPECT_FALSE(IsNativeFlag(c.name));
    EXPECT_EQ(flag->DefaultValue(), c.default_text);
    EXPECT_EQ(flag->CurrentValue(), c.default_text);
    {
      absl::FlagSaver saver;
      EXPECT_EQ(SetFlagValue(c.name, c.set), absl::StrCat(c.name, " set to ", c.set_text, "\n"));
      EXPECT_EQ(flag->CurrentValue(), c.set_text);
      EXPECT_EQ(flag->DefaultValue(), c.default_text);
      EXPECT_TRUE(IsV1FlagModified(c.name));
      if (c.bad != nullptr) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(SetFlagValue(c.name, c.bad), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  absl::StrCat("ERROR: Illegal value '", c.bad, "' specified for ", c.type,
                               " flag '", c.name, "'\n"));
        EXPECT_EQ(flag->CurrentValue(), c.set_text);  // unchanged
      }
    }
    // Restored by the saver.
    EXPECT_EQ(flag->CurrentValue(), c.default_text);
    EXPECT_FALSE(IsV1FlagModified(c.name));
  }
  // Typed reads through the registry, at the default and after a set.
  CheckTyped<bool>("v1_test_bool", FLAGS_v1_test_bool, false);
  CheckTyped<int32_t>("v1_test_int32", FLAGS_v1_test_int32, 3);
  CheckTyped<int64_t>("v1_test_int64", FLAGS_v1_test_int64, -5);
  CheckTyped<uint64_t>("v1_test_uint64", FLAGS_v1_test_uint64, 7);
  CheckTyped<double>("v1_test_double", FLAGS_v1_test_double, 0.5);
  CheckTyped<std::string>("v1_test_string", FLAGS_v1_test_string, "abc");
  {
    absl::FlagSaver saver;
    SetFlagValue("v1_test_bool", "true");
    SetFlagValue("v1_test_int32", "-7");
    SetFlagValue("v1_test_int64", "1099511627776");
    SetFlagValue("v1_test_uint64", "9");
    SetFlagValue("v1_test_double", "-2.5");
    SetFlagValue("v1_test_string", "xyz");
    CheckTyped<bool>("v1_test_bool", FLAGS_v1_test_bool, true);
    CheckTyped<int32_t>("v1_test_int32", FLAGS_v1_test_int32, -7);
    CheckTyped<int64_t>("v1_test_int64", FLAGS_v1_test_int64, int64_t{1} << 40);
    CheckTyped<uint64_t>("v1_test_uint64", FLAGS_v1_test_uint64, 9);
    CheckTyped<double>("v1_test_double", FLAGS_v1_test_double, -2.5);
    CheckTyped<std::string>("v1_test_string", FLAGS_v1_test_string, "xyz");
  }
  EXPECT_EQ(FLAGS_v1_test_int32, 3);
  EXPECT_EQ(FLAGS_v1_test_string, "abc");
}

TEST(CommandLineV1FlagTest, UnknownTypeHasNoValueAndTakesNone) {
  absl::CommandLineFlag* flag = Flag("v1_test_unknown");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefaultValue(), "");
  EXPECT_EQ(flag->CurrentValue(), "");
  EXPECT_FALSE(flag->TryGet<int>().has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SetFlagValue("v1_test_unknown", "1"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: Illegal value '1' specified for flag 'v1_test_unknown'\n");
  std::string error;
  EXPECT_FALSE(flag->ParseFrom("", &error));
  EXPECT_EQ(error, "Illegal value '' specified for flag 'v1_test_unknown'");
}

TEST(CommandLineV1FlagTest, SetModes) {
  struct Case {
    const char* label;
    int assigned;  // assigned to the variable first, unless 10 (the default)
    std::vector<std::pair<FlagSettingMode, const char*>> sets;
    int value;          // the variable afterwards
    const char* dflt;   // the default afterwards
  } cases[] = {
      {"set", 10, {{SET_FLAGS_VALUE, "4"}}, 4, "10"},
      {"if default, fresh", 10, {{SET_FLAG_IF_DEFAULT, "4"}}, 4, "10"},
      {"if default, twice", 10, {{SET_FLAG_IF_DEFAULT, "4"}, {SET_FLAG_IF_DEFAULT, "5"}}, 4, "10"},
      {"if default after a set", 10, {{SET_FLAGS_VALUE, "4"}, {SET_FLAG_IF_DEFAULT, "5"}}, 4, "10"},
      // A directly assigned value counts as set.
      {"if default after assignment", 9, {{SET_FLAG_IF_DEFAULT, "4"}}, 9, "10"},
      {"default, unset", 10, {{SET_FLAGS_DEFAULT, "6"}}, 6, "6"},
      {"default, set", 10, {{SET_FLAGS_VALUE, "4"}, {SET_FLAGS_DEFAULT, "6"}}, 4, "6"},
      {"default after assignment", 9, {{SET_FLAGS_DEFAULT, "6"}}, 9, "6"},
      // A value that does not parse changes nothing, in every mode.
      {"bad", 10, {{SET_FLAGS_VALUE, "z"}, {SET_FLAG_IF_DEFAULT, "z"}, {SET_FLAGS_DEFAULT, "z"}},
       10, "10"},
  };
  absl::CommandLineFlag* flag = Flag("v1_test_mode");
  ASSERT_NE(flag, nullptr);
  for (const Case& c : cases) {
    {
      absl::FlagSaver saver;
      if (c.assigned != 10) FLAGS_v1_test_mode = c.assigned;
      ::testing::internal::CaptureStderr();
      for (const auto& [mode, value] : c.sets) SetFlagValueWithMode("v1_test_mode", value, mode);
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(FLAGS_v1_test_mode, c.value) << c.label;
      EXPECT_EQ(flag->DefaultValue(), c.dflt) << c.label;
      // The saver restores the value and the bits, not the default.
      SetFlagValueWithMode("v1_test_mode", "10", SET_FLAGS_DEFAULT);
    }
    EXPECT_EQ(FLAGS_v1_test_mode, 10) << c.label;
    EXPECT_FALSE(IsV1FlagModified("v1_test_mode")) << c.label;
  }
  // The reply names the flag and its value after the call.
  EXPECT_EQ(SetFlagValueWithMode("v1_test_mode", "11", SET_FLAGS_DEFAULT),
            "v1_test_mode set to 11\n");
  SetFlagValueWithMode("v1_test_mode", "10", SET_FLAGS_DEFAULT);
}

TEST(CommandLineV1FlagTest, RestoreLogsOnlyWhatChanged) {
  base_logging::LogCapture capture;
  {
    absl::FlagSaver saver;  // nothing changes
  }
  {
    absl::FlagSaver saver;  // set and set back: the value is the same
    SetFlagValue("v1_test_int32", "8");
    SetFlagValue("v1_test_int32", "3");
  }
  std::vector<std::string> messages = capture.messages();
  EXPECT_EQ(messages, std::vector<std::string>{"Restore saved value of v1_test_int32 to: 3"});
  capture.Clear();
  {
    absl::FlagSaver saver;
    SetFlagValue("v1_test_string", "changed");
    FLAGS_v1_test_double = 4;  // assigned directly
  }
  messages = capture.messages();
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("Restore saved value of v1_test_string to: abc",
                                                        "Restore saved value of v1_test_double to: 0.5"));
  EXPECT_EQ(FLAGS_v1_test_double, 0.5);
}

TEST(SetFlagValueTest, NamesThatAreNoLegacyFlags) {
  // Native flags are set the same way.
  {
    absl::FlagSaver saver;
    EXPECT_EQ(SetFlagValue("native_test_int32", "5"), "native_test_int32 set to 5\n");
    EXPECT_EQ(absl::GetFlag(FLAGS_native_test_int32), 5);
    EXPECT_TRUE(IsNativeFlag("native_test_int32"));
    EXPECT_FALSE(IsV1FlagModified("native_test_int32"));
  }
  EXPECT_EQ(SetFlagValue("no_such_flag_anywhere", "5"), "");
  EXPECT_FALSE(IsNativeFlag("no_such_flag_anywhere"));
}

// Threads setting a legacy flag by name while others read it and save and
// restore it. Each flag's lock exists with the flag, so nothing is set up
// lazily under the threads' feet; the test is also built under
// ThreadSanitizer (base_commandlineflags_tsan_test).
TEST(CommandLineV1FlagTest, ConcurrentSetReadSaveRestore) {
  constexpr int kRounds = 300;
  std::atomic<bool> bad_value{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) SetFlagValue("v1_test_stress", std::to_string(t * 1000 + i));
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&bad_value] {
      absl::CommandLineFlag* flag = absl::FindCommandLineFlag("v1_test_stress");
      for (int i = 0; i < kRounds; ++i) {
        const auto value = flag->TryGet<std::string>();
        const std::string text = flag->CurrentValue();
        if (!value.has_value() || value->empty() || text.empty()) bad_value = true;
      }
    });
  }
  threads.emplace_back([] {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag("v1_test_stress");
    for (int i = 0; i < kRounds / 10; ++i) {
      absl::FlagSaver saver;
      std::string error;
      flag->ParseFrom("saved", &error);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(bad_value);
}

TEST(Int32FromEnvTest, Values) {
  struct Case {
    const char* value;  // null: unset
    int32_t expected;
  } cases[] = {{nullptr, 17}, {"5", 5}, {"-2147483648", -2147483648}, {"0x20", 32}, {" 7 ", 7}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("QUORIX_TEST_INT32");
    } else {
      setenv("QUORIX_TEST_INT32", c.value, 1);
    }
    EXPECT_EQ(Int32FromEnv("QUORIX_TEST_INT32", 17), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("QUORIX_TEST_INT32");
}

TEST(Int32FromEnvTest, ValuesThatDoNotParseEndTheProcess) {
  for (const char* value : {"", "abc", "2147483648", "1.5"}) {
    setenv("QUORIX_TEST_INT32", value, 1);
    EXPECT_EXIT(Int32FromEnv("QUORIX_TEST_INT32", 17), ::testing::ExitedWithCode(1),
                absl::StrCat("^ERROR: error parsing env variable 'QUORIX_TEST_INT32' with value '",
                             value, "'\n$"))
        << value;
  }
  unsetenv("QUORIX_TEST_INT32");
}

TEST(ReportFlagErrorTest, CutsAt254Characters) {
  const std::string longer(300, 'x');
  EXPECT_EXIT((ReportFlagError(1, "%s", longer.c_str()), exit(0)), ::testing::ExitedWithCode(0),
              "^x{254}$");
  EXPECT_EXIT((ReportFlagError(0, "a %d b\n", 42), exit(0)), ::testing::ExitedWithCode(0),
              "^a 42 b\n$");
}

TEST(UsageConfigTest, NormalizeFlagFilename) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/build/work/quorix3/base/logging.cc", "base/logging.cc"},
      {"/a/quorix3/b/quorix3/c/d.cc", "c/d.cc"},
      {"/workspace/quorix3/frontend/x_main.cc", "frontend/x_main.cc"},
      {"///", ""},
      {"", ""},
      {"/usr/include/x.h", "usr/include/x.h"},
      {"base/x.cc", "base/x.cc"},
      {"quorix3/base/x.cc", "quorix3/base/x.cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeFlagFilename(c.in), c.out) << c.in;
}

TEST(UsageConfigTest, HelpFilters) {
  // The program is "tool" (the argv table's first parse).
  ASSERT_STREQ(GetArgv0Basename(), "tool");
  struct Case {
    const char* file;
    bool helpshort;
  } cases[] = {
      {"a/tool.cc", true},       {"a/tool-main.cc", true}, {"a/tool_main.cc", true},
      {"tool.cc", true},         {"a\\b\\tool.cc", true},  {"a/tool_other.cc", false},
      {"a/toolbox.cc", false},   {"a/tool", false},        {"a/xtool.cc", false},
      {"tool/x.cc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsHelpshortFlags(c.file), c.helpshort) << c.file;
  // No flag of this test is defined in a file named for the program, so no
  // directory is a candidate.
  EXPECT_FALSE(ContainsHelppackageFlags("base/commandlineflags_test.cc"));
  EXPECT_FALSE(ContainsHelppackageFlags("x.cc"));
}

}  // namespace
