// The default root labels and the root location label: production host
// names and the supervisor's environment in this process; the whole default
// list in child processes (plain, as a fake cluster task, with supervisor
// settings) and on a fake production machine.
#include "monitoring/vantrix/internal/root_defaults.h"

#include <sys/wait.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/nsscache.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/root_test_util.h"
#include "monitoring/vantrix/process_helpers.h"
#include "production/machine_locality/lib/hostname.h"
#include "thread/cgroup.h"
#include "zalt/zaltletlib/fake_task_test_util.h"

namespace monitoring::vantrix::internal {
namespace {

using ::monitoring::vantrix::root_testing::RootLines;
using ::monitoring::vantrix::root_testing::RunLabelsDriver;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// One host-name case: the expected cluster code, if there is one, and the expected hostname label.
struct HostCase {
  std::string host;
  std::optional<std::string> cluster;  // none: not a production host name
  std::string label;
};

TEST(ProductionHostnameTest, ClusterCodeAndHostnameLabel) {
  const HostCase cases[] = {
      {"abc12", "ab", "abc12"},  // no domain: the default production domain
      {"abc12.prd.quorix.test", "ab", "abc12"},
      {"abc12.zlt.quorix.test:8080", "ab", "abc12"},
      {"ABC12-V6.PRD.quorix.test", "ab", "abc12"},
      {"xyz0-v4.zlt.quorix.test", "xy", "xyz0"},
      {"abc12switch.prd.quorix.test", "ab", "abc12switch"},
      {"Abc12SWITCH.zlt.quorix.test", "ab", "abc12switch"},
      {"abcdef-gh7.prd.quorix.test", "abcdef", "abcdef-gh7"},
      // Foreign or malformed domains, and names that are no production names:
      // unchanged, case and all.
      {"Abc12.Example.com", std::nullopt, "Abc12.Example.com"},
      {"abc12.prd.quorix.test.", std::nullopt, "abc12.prd.quorix.test."},
      {"abc12.rack3.prd.quorix.test", std::nullopt, "abc12.rack3.prd.quorix.test"},
      {"abc12.", std::nullopt, "abc12."},
      {"Node_7.prd.quorix.test", std::nullopt, "Node_7.prd.quorix.test"},
      {"ab12", std::nullopt, "ab12"},
      {"", std::nullopt, ""},
  };
  // Each case checks three things: that ProductionClusterCode leaves its output unchanged on
  // failure, that the label matches, and that nothing is logged (no name in the table has an
  // unexpected suffix).
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    // This is a sentinel: a false return must leave it as it is.
    std::string cluster = "untouched";
    EXPECT_EQ(ProductionClusterCode(c.host, &cluster), c.cluster.has_value());
    EXPECT_EQ(cluster, c.cluster.value_or("untouched"));
    // A fresh capture in each iteration scopes the empty-log check to this one case.
    base_logging::LogCapture capture;
    EXPECT_EQ(DefaultHostnameLabelValue(c.host), c.label);
    EXPECT_THAT(capture.LinesFrom({"root_defaults.cc"}), IsEmpty());
  }
}

// Any other suffix keeps it, and says so at most once every 300 seconds.
TEST(ProductionHostnameTest, AnUnexpectedSuffixWarnsOnce) {
  base_logging::LogCapture capture;
  // Upper case is folded, and the unexpected suffix "-xy" stays on the label.
  EXPECT_EQ(DefaultHostnameLabelValue("ABC12-xy.prd.quorix.test"), "abc12-xy");
  EXPECT_EQ(DefaultHostnameLabelValue("abc13-zz.zlt.quorix.test"), "abc13-zz");
  // Both calls fall within the same 300-second window, so only the first warns; the second, with
  // suffix "-zz", logs nothing.
  EXPECT_THAT(capture.LinesFrom({"root_defaults.cc"}),
              ElementsAre("W Unexpected hostname suffix for abc12-xy: -xy"));
}

// The supervisor's six variables, each unset (none) or set.
struct TendrelCase {
  std::string what;
  std::optional<std::string> zone, service, server_type, port, metro, cluster;
  bool complete;
  std::string expected;  // the outputs as "zone|service|type|port|metro|cluster"
  std::vector<std::string> logged;
};

TEST(ReadTendrelEnvironmentTest, Variables) {
  // This sentinel marks a string output that the call must not write.
  const std::string u = "?";  // an output left alone
  // "all six" shows metro beating cluster. "empty values" shows that "" counts as set, though the
  // port must still parse. " -5 " shows that whitespace and a sign are accepted. Every failing
  // case leaves all outputs at their sentinels.
  const TendrelCase cases[] = {
      {"none", {}, {}, {}, {}, {}, {}, false, "?|?|?|-9|?|?", {}},
      {"all six: metro wins", "z", "s", "t", "80", "m", "c", true, "z|s|t|80|m|?", {}},
      {"empty values count as set", "", "", "", "1", "", "c", true, "|||1||?", {}},
      {"cluster without metro", "z", "s", "t", " -5 ", {}, "c", true, "z|s|t|-5|?|c", {}},
      {"no service", "z", {}, "t", "80", "m", "c", false, "?|?|?|-9|?|?", {}},
      {"no port", "z", "s", "t", {}, "m", "c", false, "?|?|?|-9|?|?", {}},
      {"port 80x", "z", "s", "t", "80x", "m", "c", false, "?|?|?|-9|?|?",
       {"I [vantrix] Invalid tendrel port in environment: '80x'"}},
      {"empty port", "z", "s", "t", "", "m", "c", false, "?|?|?|-9|?|?",
       {"I [vantrix] Invalid tendrel port in environment: ''"}},
      {"no metro and no cluster", "z", "s", "t", "80", {}, {}, false, "?|?|?|-9|?|?",
       {"I [vantrix] Tendrel environment did not have cluster or metro."}},
  };
  for (const TendrelCase& c : cases) {
    SCOPED_TRACE(c.what);
    // All six variables are given in every iteration, so no value from an earlier case stays in
    // effect.
    zalt_testing::ScopedEnvVar zone("TENDREL_ZONE", c.zone), service("TENDREL_SERVICE", c.service),
        server_type("TENDREL_SERVERTYPE", c.server_type), port("TENDREL_PORT", c.port),
        metro("TENDREL_METRO", c.metro), cluster("TENDREL_CLUSTER", c.cluster);
    std::string zone_out = u, service_out = u, type_out = u, metro_out = u, cluster_out = u;
    // -9 marks a port the call did not write; no case expects it as a parsed value.
    int64_t port_out = -9;
    base_logging::LogCapture capture;
    EXPECT_EQ(ReadTendrelEnvironment(&zone_out, &service_out, &type_out, &port_out, &metro_out,
                                     &cluster_out),
              c.complete);
    EXPECT_EQ(absl::StrCat(zone_out, "|", service_out, "|", type_out, "|", port_out, "|", metro_out,
                           "|", cluster_out),
              c.expected);
    // Only lines from root_defaults.cc are compared, and each must match in order.
    EXPECT_THAT(capture.LinesFrom({"root_defaults.cc"}), ElementsAreArray(c.logged));
  }
}

// The global process id's 64 bits, as a signed value, and the process's
// own user.
TEST(AppendDefaultRootLabelsTest, TheFirstLabelsOfThisProcess) {
  // The label already present shows that the function appends to the vector rather than replacing
  // its contents.
  std::vector<VantrixRootLabel> labels = {{"before", "x"}};
  AppendDefaultRootLabels(&labels);
  // Five is the one existing label plus the four labels added in every case; the rest depend on
  // the machine.
  ASSERT_GE(labels.size(), 5u);
  EXPECT_EQ(labels[0], VantrixRootLabel("before", "x"));
  EXPECT_EQ(labels[1], VantrixRootLabel("global_pid", static_cast<int64_t>(GlobalProcessId())));
  EXPECT_EQ(labels[2],
            VantrixRootLabel("hostname", DefaultHostnameLabelValue(machine_locality::Hostname())));
  EXPECT_EQ(labels[3], VantrixRootLabel("unix_user", GetCurrentUserName()));
  // Only the name is checked, because the basename depends on how the test binary was started.
  EXPECT_EQ(labels[4].name, "binary_name");
}

// ---------------------------------------------------------------------------
// The whole default list in child processes.

std::string StringLine(absl::string_view name, absl::string_view value) {
  // This matches the driver's output format: the value is C-escaped inside double quotes.
  return absl::StrCat("label ", name, " string \"", absl::CEscape(value), "\"");
}

// The default root's lines the driver prints on this machine, with `task`
// and `tendrel` lines in their places: global_pid (any value), hostname,
// unix_user, binary_name, the task's, a cluster when this machine has a
// production name, the supervisor's, the container's job, the location.
std::vector<::testing::Matcher<std::string>> ExpectedDefaults(
    const std::vector<std::string>& task, const std::vector<std::string>& tendrel) {
  // The expectations are computed with the same functions the driver calls, so the test holds on
  // production and non-production machines alike.
  const std::string host = machine_locality::Hostname();
  // The global pid differs in every child, and because it is printed signed it may be negative.
  std::vector<::testing::Matcher<std::string>> lines = {
      MatchesRegex("label global_pid int -?[0-9]+"),
      StringLine("hostname", DefaultHostnameLabelValue(host)),
      StringLine("unix_user", GetCurrentUserName()),
      StringLine("binary_name", "vantrix_test_driver"),
  };
  // The task's lines go after binary_name and before cluster, matching the order in
  // AppendDefaultRootLabels.
  for (const std::string& line : task) lines.push_back(line);
  std::string cluster;
  const bool production = ProductionClusterCode(host, &cluster);
  if (production) lines.push_back(StringLine("cluster", cluster));
  for (const std::string& line : tendrel) lines.push_back(line);
  // This assumes the child reports the same cgroup job name as this process.
  if (std::unique_ptr<std::string> job = thread::GetCgroupJobName()) {
    lines.push_back(StringLine("container_name", *job));
  }
  // The location line closes the root's output: the cluster on a production machine, otherwise the
  // C-escaped short host name.
  lines.push_back(production ? absl::StrCat("location cluster \"", cluster, "\"")
                             : absl::StrCat("location unknown-ip \"",
                                            absl::CEscape(machine_locality::ShortHostname(host)),
                                            "\""));
  return lines;
}

// A child-process case: its environment, the zalt and tendrel lines it should add, and the log
// lines it should produce.
struct DefaultsCase {
  std::string what;
  zalt_testing::FakeTaskEnv env;
  std::vector<std::string> task;
  std::vector<std::string> tendrel;
  std::vector<std::string> logged;  // lines of root_defaults.cc but the location's
};

TEST(DefaultRootLabelsTest, InChildProcesses) {
  // The lines the typical fake task should give: cell xx, user someuser, job myjob, index 3.
  const std::vector<std::string> zalt = {StringLine("zalt_cell", "xx"), StringLine("zalt_user", "someuser"),
                                         StringLine("zalt_job", "myjob"), "label zalt_task_num int 3"};
  const std::vector<std::string> tendrel4 = {StringLine("tendrel_zone", "z"),
                                             StringLine("tendrel_service", "s"),
                                             StringLine("tendrel_servertype", "t"),
                                             "label tendrel_port int 80"};
  std::vector<std::string> tendrel_metro = tendrel4;
  tendrel_metro.push_back(StringLine("tendrel_metro", "m"));
  std::vector<std::string> tendrel_cluster = tendrel4;
  tendrel_cluster.push_back(StringLine("tendrel_cluster", "c"));
  const zalt_testing::FakeTaskEnv all_six = {{"TENDREL_ZONE", "z"},  {"TENDREL_SERVICE", "s"},
                                             {"TENDREL_SERVERTYPE", "t"}, {"TENDREL_PORT", "80"},
                                             {"TENDREL_METRO", "m"}, {"TENDREL_CLUSTER", "c"}};
  // For the handle "Imyjob.someuser.17", the test expects job "Imyjob" and index -1, with all four
  // labels still present. An unparseable handle adds no labels and gives the WARNING. An empty
  // TENDREL_METRO gives only the four base tendrel lines. A task under a supervisor gets both
  // groups of labels.
  const DefaultsCase cases[] = {
      {"outside the cluster manager", {}, {}, {}, {}},
      {"a cluster task with its cell", zalt_testing::FakeTaskEnv::Typical().Set("ZALT_CELL", "xx"),
       zalt, {}, {}},
      // The cell from the DNS name of the task's lowest port.
      {"a cluster task without the cell variable", zalt_testing::FakeTaskEnv::Typical(), zalt, {}, {}},
      {"a task index of -1",
       zalt_testing::FakeTaskEnv{{"ZALT_TASK_HANDLE", "Imyjob.someuser.17"}, {"ZALT_CELL", "yy"}},
       {StringLine("zalt_cell", "yy"), StringLine("zalt_user", "someuser"),
        StringLine("zalt_job", "Imyjob"), "label zalt_task_num int -1"},
       {}, {}},
      {"a task handle that does not parse", zalt_testing::FakeTaskEnv{{"ZALT_TASK_HANDLE", "garbage"}},
       {}, {}, {"W [vantrix] Unable to get zalt task info for this zalt task."}},
      {"all six supervisor variables", all_six, {}, tendrel_metro, {}},
      {"an empty metro", zalt_testing::FakeTaskEnv(all_six).Set("TENDREL_METRO", ""), {}, tendrel4, {}},
      {"a cluster without metro", zalt_testing::FakeTaskEnv(all_six).Unset("TENDREL_METRO"), {},
       tendrel_cluster, {}},
      {"port 80x", zalt_testing::FakeTaskEnv(all_six).Set("TENDREL_PORT", "80x"), {}, {},
       {"I [vantrix] Invalid tendrel port in environment: '80x'"}},
      {"a cluster task under a supervisor",
       zalt_testing::FakeTaskEnv(all_six).Set("ZALT_TASK_HANDLE", "3.myjob.someuser.17").Set("ZALT_CELL", "xx"),
       zalt, tendrel_metro, {}},
  };
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in a fresh child process, because a process computes its labels only once.
    const base_testing::ChildResult r = RunLabelsDriver({}, c.env);
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    EXPECT_THAT(RootLines(r.stdout_text, ""), ElementsAreArray(ExpectedDefaults(c.task, c.tendrel)));
    std::vector<std::string> logged;
    // The unparseable-hostname INFO line appears only on non-production machines. It is filtered
    // out so the expected lines do not depend on the machine.
    for (const std::string& line : base_testing::LogLinesFrom(r.stderr_text, {"root_defaults.cc"})) {
      if (!absl::StartsWith(line, "I [vantrix] Unparseable hostname: ")) logged.push_back(line);
    }
    EXPECT_THAT(logged, ElementsAreArray(c.logged));
  }
}

// On a machine whose host name is a production name, the location label is
// its cluster; the hostname label loses the domain and the suffix.
TEST(RootLocationLabelTest, AProductionMachine) {
  // The test is skipped where a fake machine cannot be set up.
  if (absl::Status s = zalt_testing::FakeMachine::Check(); !s.ok()) GTEST_SKIP() << s;
  zalt_testing::FakeMachine machine;
  // With the "-v6" suffix and the zlt domain, this name should give hostname xyz42 and cluster xy.
  machine.SetHostname("xyz42-v6.zlt.quorix.test");
  std::vector<std::string> env = zalt_testing::FakeTaskEnv().ChildEnv();
  env.push_back("-VANTRIX_NUM_PRESET_ROOTS");
  const base_testing::ChildResult r =
      machine.Run({QUORIX_VANTRIX_DRIVER, "labels", "--logtostderr"}, env);
  ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  const std::vector<std::string> lines = RootLines(r.stdout_text, "");
  EXPECT_THAT(lines, ::testing::Contains(StringLine("hostname", "xyz42")));
  EXPECT_THAT(lines, ::testing::Contains(StringLine("cluster", "xy")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "location cluster \"xy\"");
  // The meta-monitoring root's last line is the same location label.
  EXPECT_EQ(RootLines(r.stdout_text, "__VANTRIX_METAMONITORING__").back(), "location cluster \"xy\"");
  // A production name is parsed successfully, so the fallback's INFO line must be absent.
  EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr("Unparseable hostname")));
}

// Elsewhere it is the short host name.
TEST(RootLocationLabelTest, ThisMachine) {
  const std::string host = machine_locality::Hostname();
  std::string cluster;
  // This expects the fallback, so it only runs where the host name is not a production name.
  if (ProductionClusterCode(host, &cluster)) GTEST_SKIP() << host << " is a production name";
  base_logging::LogCapture capture;
  std::string name, value;
  GetRootLocationLabel(&name, &value);
  EXPECT_EQ(name, "unknown-ip");
  EXPECT_EQ(value, machine_locality::ShortHostname(host));
  // Exactly one INFO line is expected, carrying the full host name, not the short one.
  EXPECT_THAT(capture.LinesFrom({"root_defaults.cc"}), ElementsAre("I [vantrix] Unparseable hostname: " + host));
}

}  // namespace
}  // namespace monitoring::vantrix::internal
