// Root labels: the declaration parser and the validation in this process;
// the default, meta-monitoring and preset roots' labels, which a process
// computes once, through the test driver in child processes.
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/root_test_util.h"
#include "schemas/schema_test_util.h"
#include "zalt/zaltletlib/fake_task_test_util.h"

namespace monitoring::vantrix::internal {
namespace {

using ::monitoring::vantrix::root_testing::LabelNames;
using ::monitoring::vantrix::root_testing::RootLines;
using ::monitoring::vantrix::root_testing::RunLabelsDriver;
using ::testing::ContainerEq;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Every parse in this test program logs this warning first, because the program never parses its
// flags; each expected log list starts with it.
constexpr char kBeforeFlags[] = "W ParseVantrixRootLabels should never run before flags are parsed.";

VantrixRootLabel S(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
VantrixRootLabel I(std::string name, int64_t value) { return {std::move(name), value}; }
VantrixRootLabel B(std::string name, bool value) { return {std::move(name), value}; }

struct ParseCase {
  std::string text;
  // The parser's return value. It is false when any declaration failed, even if the others were
  // applied, as in "a:int:five,b:int:2".
  bool applied;
  std::vector<VantrixRootLabel> labels;  // after the two starting labels
  std::vector<std::string> logged;       // after the before-flags warning
};

// Each case starts from {hostname = "h", global_pid = 1}. This test program
// never parses its command line, so every parse warns about it first.
TEST(ParseVantrixRootLabelsTest, Declarations) {
  // The two starting labels show that new names are appended and that an existing name such as
  // hostname is replaced.
  const std::vector<VantrixRootLabel> start = {S("hostname", "h"), I("global_pid", 1)};
  // Declarations are comma-separated name:type:value, and the type must be exactly int, bool or
  // string. Values may escape ",", ":" and "\". Ints accept whitespace and a plus sign, up to
  // INT64_MAX, and one more is rejected. Bools accept only lower-case true or false. Empty entries
  // are skipped, but input with no entries at all returns false. A repeated name overrides the
  // earlier value and logs it. An empty name passes the parser.
  const ParseCase cases[] = {
      {"", true, {}, {}},
      {R"(a:int:5,b:bool:true,c:string:x\,y)", true, {I("a", 5), B("b", true), S("c", "x,y")}, {}},
      {"h:string:", true, {S("h", "")}, {}},
      {R"(p:string:x\:y,q:string:a\\b)", true, {S("p", "x:y"), S("q", R"(a\b)")}, {}},
      // A backslash before anything else stays, through all three steps.
      {R"(p:string:a\qb\)", true, {S("p", R"(a\qb\)")}, {}},
      // An escaped backslash ends the escape: the comma splits.
      // A trailing lone backslash stays.
      {R"(p:string:x\\,y)", false, {S("p", R"(x\)")},
       {"W [vantrix] Unparseable vantrix root label decl: y"}},
      {"a:int: -7 ,b:int:+8,c:bool:false", true, {I("a", -7), I("b", 8), B("c", false)}, {}},
      {"a:int:9223372036854775807", true, {I("a", INT64_MAX)}, {}},
      {"a:int:9223372036854775808", false, {}, {"W [vantrix] Could not parse int64: 9223372036854775808"}},
      {"a:int:five,b:int:2", false, {I("b", 2)}, {"W [vantrix] Could not parse int64: five"}},
      {"a:int:", false, {}, {"W [vantrix] Could not parse int64: "}},
      {"a:bool:True", false, {}, {"W [vantrix] Could not parse bool: True"}},
      {"a:bool:1", false, {}, {"W [vantrix] Could not parse bool: 1"}},
      {"a:b", false, {}, {"W [vantrix] Unparseable vantrix root label decl: a:b"}},
      {"a:b:c:d", false, {}, {"W [vantrix] Unparseable vantrix root label decl: a:b:c:d"}},
      {"a:float:1", false, {}, {"W [vantrix] Unknown vantrix root label type: float"}},
      {"a:String:x", false, {}, {"W [vantrix] Unknown vantrix root label type: String"}},
      {",,,", false, {}, {"W [vantrix] No labels in raw_flag_val: ,,,"}},
      {",a:int:1,,", true, {I("a", 1)}, {}},
      {"x:int:1,x:int:2", true, {I("x", 2)}, {"I [vantrix] vantrix root label: x overridden by flag to: 2"}},
      {":string:v", true, {S("", "v")}, {}},
  };
  // Each case starts from a fresh copy of the labels and a fresh capture, so nothing carries over
  // from one case to the next.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<VantrixRootLabel> labels = start;
    base_logging::LogCapture capture;
    EXPECT_EQ(ParseVantrixRootLabels(c.text, &labels), c.applied);
    std::vector<VantrixRootLabel> expected = start;
    // Newly parsed labels follow the two starting labels, in declaration order.
    expected.insert(expected.end(), c.labels.begin(), c.labels.end());
    EXPECT_THAT(labels, ContainerEq(expected));
    // The before-flags warning comes first in every case's log.
    std::vector<std::string> logged = {kBeforeFlags};
    logged.insert(logged.end(), c.logged.begin(), c.logged.end());
    EXPECT_THAT(capture.LinesFrom({"root.cc"}), ElementsAreArray(logged));
  }
}

// A declaration of an existing name replaces the first such label's value
// where it stands, whatever its type was.
TEST(ParseVantrixRootLabelsTest, AnExistingLabelIsReplacedInPlace) {
  // There are two hostname labels, and only the first is replaced. global_pid turns from an int
  // into a bool in place.
  std::vector<VantrixRootLabel> labels = {I("global_pid", 1), S("hostname", "h"), S("hostname", "second"),
                                          S("unix_user", "u")};
  base_logging::LogCapture capture;
  EXPECT_TRUE(ParseVantrixRootLabels("hostname:string:myhost,global_pid:bool:true", &labels));
  EXPECT_THAT(labels, ElementsAre(B("global_pid", true), S("hostname", "myhost"),
                                  S("hostname", "second"), S("unix_user", "u")));
  EXPECT_THAT(capture.LinesFrom({"root.cc"}),
              ElementsAre(kBeforeFlags,
                          "I [vantrix] vantrix root label: hostname overridden by flag to: myhost",
                          "I [vantrix] vantrix root label: global_pid overridden by flag to: true"));
}

struct ValidateCase {
  std::string what;
  std::vector<VantrixRootLabel> labels;
  std::vector<std::string> logged;  // empty: valid
};

TEST(ValidateRootLabelsTest, Problems) {
  // An ASCII letter followed by a byte the validator rejects; it serves as both a bad name and a
  // bad value.
  const std::string bad = "a\xff";
  // In the "uninitialised" case, both problems of the first label are reported, and then the
  // uninitialised second label ends validation. In the "duplicate" case, the second label's bad
  // value is never reported. In the "invalid name" case, only the first label is reported.
  // Rejected bytes are logged as octal escapes.
  const ValidateCase cases[] = {
      {"valid", {I("a", -1), B("b", false), S("c", ""), S("d", "\xc3\xa9")}, {}},
      {"uninitialised, and nothing else looked at", {VantrixRootLabel("", bad), VantrixRootLabel()},
       // The first label has both an invalid name and an invalid value.
       {R"(E [vantrix] Invalid root label name "" provided)",
        R"(E [vantrix] Invalid root label value "a\377" for label "")",
        "E [vantrix] Uninitialized root label provided"}},
      {"duplicate, and nothing else looked at", {S("x", "1"), S("x", bad)},
       {R"(E [vantrix] Duplicate root label provided for "x")"}},
      {"duplicate of another type", {S("x", "1"), I("x", 1)},
       {R"(E [vantrix] Duplicate root label provided for "x")"}},
      {"invalid name", {S(bad, "v"), I("b\"q", 1)}, {R"(E [vantrix] Invalid root label name "a\377" provided)"}},
      {"invalid value", {S("n", "\xc0\x80")}, {R"(E [vantrix] Invalid root label value "\300\200" for label "n")"}},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.what);
    base_logging::LogCapture capture;
    // A list is valid exactly when validation logs nothing.
    EXPECT_EQ(ValidateRootLabels(c.labels), c.logged.empty());
    EXPECT_THAT(capture.LinesFrom({"root.cc"}), ElementsAreArray(c.logged));
  }
}

// ---------------------------------------------------------------------------
// The roots' labels, in child processes.

// The label lines of the defaults outside a cluster task, up to
// binary_name: the flags' labels follow them (or a cluster, tendrel or
// container label that this machine gives).
constexpr int kFirstDefaults = 4;

TEST(DefaultRootLabelsTest, TheFlagAppliesOnTopOfTheDefaults) {
  // "a" is declared twice, so 6 replaces 5. hostname is overridden where it already stands.
  const base_testing::ChildResult r = RunLabelsDriver(
      {R"(--vantrix_default_root_labels=a:int:5,b:bool:true,c:string:x\,y,hostname:string:myhost,a:int:6)"},
      zalt_testing::FakeTaskEnv());
  ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  const std::vector<std::string> lines = RootLines(r.stdout_text, "");
  ASSERT_GT(lines.size(), kFirstDefaults);
  const std::vector<std::string> names = LabelNames(lines);
  // The first four default names keep their positions even though the flag overrides hostname.
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + kFirstDefaults),
              ElementsAre("global_pid", "hostname", "unix_user", "binary_name"));
  // This is the hostname line, replaced in place.
  EXPECT_EQ(lines[1], "label hostname string \"myhost\"");
  EXPECT_THAT(lines, testing::IsSupersetOf({"label a int 6", "label b bool true",
                                            "label c string \"x,y\""}));
  // The last name is c: new labels are appended after the defaults in flag order, and the second
  // "a" updates the earlier one instead of adding another.
  EXPECT_THAT(names.back(), "c");
  // Flags are parsed when the labels are computed: no early-parse warning.
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("should never run before flags are parsed")));
  // Exactly one override line is expected, for hostname, with the logging prefix before
  // "[vantrix]".
  EXPECT_THAT(r.stderr_text,
              HasSubstr("] [vantrix] vantrix root label: hostname overridden by flag to: myhost\n"));
}

// The meta-monitoring root: the default labels, the role and the schema
// mark; every other root computes its own copy of the defaults.
TEST(MetaMonitoringRootLabelsTest, RoleFromPelvarAndSornik) {
  struct Case {
    std::string flag;
    std::vector<std::string> added;
  };
  // common_process_role joins name_value for each string-valued pelvar or sornik label, in flag
  // order: "pelvar_" + "fe" + "sornik_" + "canary". Non-string values are skipped, and the role
  // label is left out when none remains. Every case adds the schema mark.
  const Case cases[] = {
      {"pelvar:string:fe,x:int:1,sornik:string:canary",
       {"label common_process_role string \"pelvar_fesornik_canary\"",
        "label include_in_metamonitoring_schema bool true"}},
      {"sornik:string:b,pelvar:string:a",
       {"label common_process_role string \"sornik_bpelvar_a\"",
        "label include_in_metamonitoring_schema bool true"}},
      // Only string values count.
      {"pelvar:int:3,sornik:string:", {"label common_process_role string \"sornik_\"",
                                        "label include_in_metamonitoring_schema bool true"}},
      {"pelvar:bool:true", {"label include_in_metamonitoring_schema bool true"}},
      {"", {"label include_in_metamonitoring_schema bool true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const base_testing::ChildResult r =
        RunLabelsDriver({"--vantrix_default_root_labels=" + c.flag}, zalt_testing::FakeTaskEnv());
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    const std::vector<std::string> defaults = RootLines(r.stdout_text, "");
    // The meta-monitoring root holds the default labels without the location line, then the added
    // labels, then the same location line.
    std::vector<std::string> expected(defaults.begin(), defaults.end() - 1);  // no location
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    expected.push_back(defaults.back());  // the same location label
    EXPECT_THAT(RootLines(r.stdout_text, "__VANTRIX_METAMONITORING__"), ElementsAreArray(expected));
  }
}

TEST(MetaMonitoringRootLabelsTest, ACommonProcessRoleLabelEndsTheProcessQuietly) {
  const base_testing::ChildResult r = RunLabelsDriver(
      {"--vantrix_default_root_labels=common_process_role:string:x"}, zalt_testing::FakeTaskEnv());
  // The process exits with status 1 instead of dying by a signal, and no stack trace is printed.
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 1);
  // The default root has the label; the meta-monitoring root refuses it.
  EXPECT_THAT(RootLines(r.stdout_text, ""), testing::Contains("label common_process_role string \"x\""));
  // Nothing is printed for the meta-monitoring root: the check fails before any of its lines are
  // written.
  EXPECT_THAT(RootLines(r.stdout_text, "__VANTRIX_METAMONITORING__"), IsEmpty());
  EXPECT_THAT(r.stderr_text,
              HasSubstr("] Check failed: label.name != kCommonProcessRoleLabel (common_process_role "
                        "vs. common_process_role) Do not set the 'common_process_role' root label. "
                        "It is reserved for meta-monitoring.\n"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Stack trace")));
}

// An invalid default list is a broken invariant: the ordinary fatal end.
TEST(DefaultRootLabelsTest, AnEmptyLabelNameEndsTheProcessWithAStackTrace) {
  // An empty name passes the parser (see ":string:v" in Declarations) but fails validation of the
  // default root.
  const base_testing::ChildResult r =
      RunLabelsDriver({"--vantrix_default_root_labels=:string:v"}, zalt_testing::FakeTaskEnv());
  // This failure aborts the process with SIGABRT, unlike the quiet exits with status 1 elsewhere.
  ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WTERMSIG(r.wait_status), SIGABRT);
  // The check fails before the default root prints anything.
  EXPECT_THAT(RootLines(r.stdout_text, ""), IsEmpty());
  const std::vector<std::string> logged = base_testing::LogLinesFrom(r.stderr_text, {"root.cc"});
  const std::string check_failed =
      "F Check failed: ValidateRootLabels(labels) Invalid root labels generated for default root.";
  // The failure handler writes the FATAL line once more as the crash
  // report's last text.
  EXPECT_THAT(logged, ElementsAre(R"(E [vantrix] Invalid root label name "" provided)",
                                  check_failed, check_failed));
  EXPECT_THAT(r.stderr_text, HasSubstr("Stack trace:"));
  // The stack trace names the function that computes the default labels.
  EXPECT_THAT(r.stderr_text, HasSubstr("ComputeDefaultRootLabels"));
}

TEST(DefaultRootLabelsTest, BothLabelFlagsWarnOrEndTheProcessWhenStrict) {
  // The newer flag and the deprecated one are given together.
  const std::vector<std::string> flags = {"--vantrix_default_root_labels=a:int:1",
                                          "--custom_meldor_fields=b:int:2"};
  const std::string report =
      "[vantrix] --vantrix_default_root_labels and --custom_meldor_fields both specified.";
  {
    // Without strict checks, a warning is logged and only the newer flag's labels are used.
    const base_testing::ChildResult r = RunLabelsDriver(flags, zalt_testing::FakeTaskEnv());
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    EXPECT_THAT(base_testing::LogLinesFrom(r.stderr_text, {"root.cc"}),
                testing::Contains("W " + report));
    const std::vector<std::string> names = LabelNames(RootLines(r.stdout_text, ""));
    EXPECT_THAT(names, testing::Contains("a"));
    // The deprecated flag's label b is not applied when both flags are given.
    EXPECT_THAT(names, Not(testing::Contains("b")));
  }
  {
    std::vector<std::string> strict = flags;
    strict.push_back("--vantrix_strict_sanity_checks");
    // With strict checks, the same report becomes fatal.
    const base_testing::ChildResult r = RunLabelsDriver(strict, zalt_testing::FakeTaskEnv());
    ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.stderr_text;
    // The message, and its repetition at the end of the crash report.
    EXPECT_THAT(base_testing::LogLinesFrom(r.stderr_text, {"root.cc"}),
                ElementsAre("F " + report, "F " + report));
  }
  {
    // The deprecated flag alone is used.
    const base_testing::ChildResult r =
        RunLabelsDriver({"--custom_meldor_fields=b:int:2"}, zalt_testing::FakeTaskEnv());
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    // Given alone, the deprecated flag's labels are applied.
    EXPECT_THAT(RootLines(r.stdout_text, ""), testing::Contains("label b int 2"));
  }
}

// ---------------------------------------------------------------------------
// Preset roots.

// The flag for the text form of a PresetRootsConfig: encoded by protoc,
// then base64 -w0.
std::string PresetFlag(absl::string_view config_text) {
  // The text proto is encoded to binary with protoc, written to a temporary file, and
  // base64-encoded without line wrapping, so the flag value stays on one line.
  const absl::StatusOr<std::string> bytes = identity_schemas::ProtocEncode(
      "monitoring.vantrix.PresetRootsConfig", "monitoring/vantrix/public/preset_roots_config.proto",
      config_text);
  EXPECT_TRUE(bytes.ok()) << bytes.status();
  const std::string path = base_testing::MakeTempDir("preset") + "/config.bin";
  // If encoding failed, an empty file is written; the EXPECT above has already failed the test.
  std::ofstream(path, std::ios::binary) << bytes.value_or("");
  const base_testing::ChildResult r = base_testing::RunChild({"base64", "-w0", path});
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  return "--vantrix_preset_roots_base64=" + r.stdout_text;
}

base_testing::ChildResult RunPresets(int num_preset_roots, absl::string_view config_text,
                                     const std::vector<std::string>& flags = {},
                                     const std::vector<std::string>& env = {}) {
  std::vector<std::string> all_flags = {PresetFlag(config_text)};
  all_flags.insert(all_flags.end(), flags.begin(), flags.end());
  // The root count goes in VANTRIX_NUM_PRESET_ROOTS, and any extra environment entries follow it.
  std::vector<std::string> all_env = {absl::StrCat("VANTRIX_NUM_PRESET_ROOTS=", num_preset_roots)};
  all_env.insert(all_env.end(), env.begin(), env.end());
  return RunLabelsDriver(all_flags, zalt_testing::FakeTaskEnv(), all_env);
}

// Root names are zero-padded to four digits, so 0 gives "__PRESET_0000__".
std::string PresetRoot(int i) { return absl::StrFormat("__PRESET_%04d__", i); }

// Root 0 has string, int, bool and from_default_label entries. The "hostname" entry copies the
// default root's value; "nosuch" has no default to copy. Root 1 has a single label whose string
// holds octal escapes.
constexpr char kTwoRoots[] = R"(
  preset_root {
    entity_label { name: "x" string_value: "a" }
    entity_label { name: "y" int64_value: 7 }
    entity_label { name: "hostname" from_default_label: true }
    entity_label { name: "nosuch" from_default_label: true }
    entity_label { name: "z" bool_value: false }
  }
  preset_root {
    entity_label { name: "only" string_value: "b\303\251" }
  }
)";

TEST(PresetRootLabelsTest, ConfiguredLabelsOnly) {
  const base_testing::ChildResult r = RunPresets(2, kTwoRoots);
  ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  const std::vector<std::string> defaults = RootLines(r.stdout_text, "");
  ASSERT_GE(defaults.size(), 2u);
  // This is the default hostname line, reused below as the expected copy in preset root 0.
  ASSERT_THAT(defaults[1], StartsWith("label hostname string "));
  const std::string location = defaults.back();
  // Root 0's labels appear in configured order with "nosuch" dropped, followed by the default
  // root's location line.
  EXPECT_THAT(RootLines(r.stdout_text, PresetRoot(0)),
              ElementsAre("label x string \"a\"", "label y int 7", defaults[1], "label z bool false",
                          location));
  EXPECT_THAT(RootLines(r.stdout_text, PresetRoot(1)),
              ElementsAre("label only string \"b\\303\\251\"", location));
  const std::vector<std::string> logged = base_testing::LogLinesFrom(r.stderr_text, {"root.cc"});
  EXPECT_THAT(logged, testing::Contains(
                          "E Skipping the [nosuch] root label - no matching standard label."));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("] Skipping the [nosuch] root label - no matching standard label.\n"
                        "Unless it is a local run where the 'zalt_(user|cell|job_task_num)' are "
                        "obviously missing this is most likle a misconfiguration.\n"));

  // Preset root 0 set the metric to the one-line form, with update time 0,
  // and logged it once; preset root 1 changed neither.
  const std::string one_line =
      R"(preset_root { entity_label { name: "x" string_value: "a" } entity_label { name: "y" int64_value: 7 } )"
      R"(entity_label { name: "hostname" from_default_label: true } entity_label { name: "nosuch" from_default_label: true } )"
      R"(entity_label { name: "z" bool_value: false } } preset_root { entity_label { name: "only" string_value: "b\303\251" } })";
  // The driver prints the flag metric as its name, update time and value; the value is the whole
  // text proto on one line.
  EXPECT_THAT(r.stdout_text, HasSubstr("\npreset_roots_flag 0 " + one_line + "\n"));
  int unpacked = 0;
  // Exact lines are counted: the content is logged once, although there are two preset roots.
  for (const std::string& line : logged) {
    if (line == "I Unpacked content of the '--vantrix_preset_roots_base64' flag: " + one_line) ++unpacked;
  }
  EXPECT_EQ(unpacked, 1) << r.stderr_text;
}

TEST(PresetRootLabelsTest, NoPresetRootsNeverDecodeTheFlag) {
  // Neither environment form gives any preset roots, so the invalid flag is never decoded and the
  // metric stays undefined (-1).
  for (const std::string& env : {std::string("-VANTRIX_NUM_PRESET_ROOTS"), std::string("VANTRIX_NUM_PRESET_ROOTS=0")}) {
    SCOPED_TRACE(env);
    const base_testing::ChildResult r = RunLabelsDriver(
        {"--vantrix_preset_roots_base64=!!not base64!!"}, zalt_testing::FakeTaskEnv(), {env});
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("\npreset_roots_flag -1 (undefined)\n"));
  }
}

// Misconfigurations end the process at the first labels request of a
// preset root, quietly, with exit status 1.
TEST(PresetRootLabelsTest, MisconfigurationsEndTheProcessQuietly) {
  struct Case {
    std::string what;
    int roots;
    std::string config;
    std::string check;
    std::vector<std::string> env;
  };
  // This is the message shared by the count checks; the count from the environment is printed
  // after it.
  const std::string mismatch =
      "The value of 'VANTRIX_NUM_PRESET_ROOTS' environment variable must match the number of "
      "preset roots in the 'vantrix_preset_roots_base64' flag.\n Env variable is set to ";
  // The cases cover a count mismatch in both directions, an entity label with no value, a name
  // repeated with a different type, from_default_label set to false, a string the proto parse
  // rejects, and a count lowered after start-up.
  const Case cases[] = {
      {"fewer entries", 2, "preset_root {}",
       "Check failed: preset_roots_config.preset_root_size() == num_preset_roots (1 vs. 2) " +
           mismatch + "2\n"},
      {"more entries", 1, "preset_root {} preset_root {}",
       "Check failed: preset_roots_config.preset_root_size() == num_preset_roots (2 vs. 1) " +
           mismatch + "1\n"},
      {"missing value", 1, R"(preset_root { entity_label { name: "x" } })", "] Missing value.\n"},
      {"duplicate name", 1,
       R"(preset_root { entity_label { name: "x" int64_value: 1 } entity_label { name: "x" bool_value: true } })",
       "Check failed: configured_labels.emplace(vantrix_root_label.name).second The [x] label is "
       "defined more than once.\nCheck out the --vantrix_preset_roots_base64 flag.\n"},
      {"from_default_label false", 1,
       R"(preset_root { entity_label { name: "hostname" from_default_label: false } })",
       "Check failed: entity_label.from_default_label() 'from_default_label' must be True.\n"},
      {"invalid UTF-8", 1, R"(preset_root { entity_label { name: "x" string_value: "\377" } })",
       "Check failed: output.ParseFromString(unescaped_string) \n"},
      // Three roots were made at start-up; the variable now says one, and so
      // does the configuration: preset root 1 has no entry.
      {"environment changed since start-up", 3, R"(preset_root { entity_label { name: "x" int64_value: 1 } })",
       "Check failed: index < preset_roots_config.preset_root_size() (1 vs. 1) " + mismatch + "1\n",
       {"VANTRIX_TEST_SET_NUM_PRESET_ROOTS=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in its own child process, with the given count and any extra environment.
    const base_testing::ChildResult r = RunPresets(c.roots, c.config, {}, c.env);
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 1) << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.check));
    // All of these end quietly: exit status 1 and no stack trace.
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("Stack trace")));
  }
}

TEST(PresetRootLabelsTest, AFlagThatIsNotBase64EndsTheProcessQuietly) {
  // "!!" does not decode as base64, and one preset root makes the process decode the flag.
  const base_testing::ChildResult r = RunLabelsDriver(
      {"--vantrix_preset_roots_base64=!!"}, zalt_testing::FakeTaskEnv(), {"VANTRIX_NUM_PRESET_ROOTS=1"});
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  // A flag that fails to decode ends the process with the same quiet exit status 1 as the
  // misconfigurations.
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 1);
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Check failed: absl::Base64Unescape(absl::GetFlag(FLAGS_vantrix_preset_roots_"
                        "base64), &unescaped_string) \n"));
}

}  // namespace
}  // namespace monitoring::vantrix::internal
