// The host-name cache seen from outside a process: the probe
// (hostname_probe.cc) runs as a child with an explicit task environment,
// under a terminal, while it exits, and inside a fake machine for the fixed
// paths of the identity file and the migration directory and for the
// resolver.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "production/machine_locality/lib/hostname.h"
#include "schemas/schema_test_util.h"
#include "zalt/zaltletlib/fake_task_test_util.h"
#include "zalt/zaltletlib/migration_info.h"

namespace machine_locality {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zalt_testing::FakeMachine;
using zalt_testing::FakeMigrationDir;
using zalt_testing::FakeTaskEnv;

constexpr char kProbe[] = QUORIX_HOSTNAME_PROBE;

// The probe's lines, and the log lines of hostname.cc.
using ProbeRun = base_testing::ChildLines;
ProbeRun Parse(const base_testing::ChildResult& r) {
  return base_testing::SplitChildOutput(r, {"hostname.cc"});
}

// The probe's command line: bounded by a minute, logging to standard error.
std::vector<std::string> ProbeArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", "60", kProbe, "--logtostderr", "--silent_init"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProbeRun RunProbe(const FakeTaskEnv& env, const std::vector<std::string>& args) {
  return Parse(base_testing::RunChild(ProbeArgv(args), env.ChildEnv()));
}

constexpr char kNote[] =
    "I Note: we could not read a QMI proto at '/nonexistent/identity.pb'. If this is a prod "
    "machine, it is probably broken. If it is a non-prod machine (corp, vernlow etc), this is ok.";

// The policy that the first read chooses from the task environment. With a
// UTS namespace of the task's, the computation asks no resolver.
TEST(HostnamePolicyProcessTest, KindFromTheTaskEnvironment) {
  if (zalt::MigrationInfo::CreateDefault().ok()) {
    GTEST_SKIP() << "this machine has a migration directory at " << zalt::kDefaultMigrationDir;
  }
  const struct {
    const char* migration_enabled;  // null: unset
    const char* kind;
  } cases[] = {
      {nullptr, "kind: 4"},
      {"false", "kind: 4"},
      {"TRUE", "kind: 4"},
      {"", "kind: 4"},
      // Enabled, but no migration directory here: recompute on every read.
      {"true", "kind: 5"},
  };
  for (const auto& c : cases) {
    FakeTaskEnv env{{"ZALT_UTS_NS_ENABLED", "true"}};
    if (c.migration_enabled != nullptr) env.Set("ZALT_TASK_MIGRATION_ENABLED", c.migration_enabled);
    const ProbeRun run = RunProbe(env, {"kind", "hostname"});
    const std::string label = c.migration_enabled ? c.migration_enabled : "(unset)";
    EXPECT_EQ(run.exit_code, 0) << label;
    EXPECT_THAT(run.out, ElementsAre(c.kind, "hostname:  short: ")) << label;
    // No line about the missing migration counter.
    for (const std::string& line : run.logged) {
      EXPECT_FALSE(absl::StrContains(line, "igration")) << label << ": " << line;
    }
  }
}

TEST(HostnamePolicyProcessTest, TaskInItsOwnUtsNamespaceHasNoSystemName) {
  const ProbeRun run =
      RunProbe(FakeTaskEnv{{"ZALT_UTS_NS_ENABLED", "true"}},
               {"system", "fqdn:/nonexistent/identity.pb", "hostname", "hostname"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, ElementsAre("system: ", "fqdn: ", "hostname:  short: ",
                                   "hostname:  short: "));
  // The failed computation is cached (kind 4): one note and one error for
  // two reads.
  // The identity file at the fixed path does not exist on this machine.
  ASSERT_NE(access(kMachineIdentityPath, F_OK), 0);
  EXPECT_THAT(run.logged,
              ElementsAre(kNote,
                          absl::StrCat("I Note: we could not read a QMI proto at '",
                                       kMachineIdentityPath,
                                       "'. If this is a prod machine, it is probably broken. If "
                                       "it is a non-prod machine (corp, vernlow etc), this is ok."),
                          "E Unable determine the machine hostname!"));
}

// The note of an unreadable identity file: written when standard error is a
// pipe; not under a terminal, unless verbose level 1 is on.
TEST(HostnamePolicyProcessTest, NoteOnlyWhenStandardErrorIsNoTerminal) {
  const ProbeRun piped = RunProbe(FakeTaskEnv{}, {"fqdn:/nonexistent/identity.pb"});
  EXPECT_THAT(piped.out, ElementsAre("fqdn: "));
  EXPECT_THAT(piped.logged, ElementsAre(kNote));

  // script(1) runs the probe on a terminal of its own; the probe's standard
  // error and output both arrive on script's standard output.
  for (const bool verbose : {false, true}) {
    std::vector<std::string> argv = ProbeArgv({"fqdn:/nonexistent/identity.pb"});
    if (verbose) argv.push_back("--v=1");
    std::string command;
    for (const std::string& arg : argv) absl::StrAppend(&command, "'", arg, "' ");
    const base_testing::ChildResult r =
        base_testing::RunChild({"script", "-q", "-e", "-c", command, "/dev/null"},
                               FakeTaskEnv{}.ChildEnv());
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0)
        << r.wait_status << " " << r.stderr_text << r.stdout_text;
    EXPECT_THAT(r.stdout_text, ::testing::HasSubstr("fqdn: "));
    std::vector<std::string> notes;
    for (absl::string_view line : absl::StrSplit(r.stdout_text, '\n')) {
      if (absl::StrContains(line, "Note: we could not read")) notes.emplace_back(line);
    }
    EXPECT_EQ(notes.size(), verbose ? 1u : 0u) << r.stdout_text;
  }
}

// A process that exits while threads read host names and publish new
// values: the component's read-copy-update domain outlives the static
// destructors, so nothing touches freed memory. Up to a hundred times, within
// 40 seconds (the probe's own 60-second limit leaves room for the last child
// to finish on a loaded machine): run by its own CTest entry (label
// "stress"), which sets QUORIX_HOSTNAME_EXIT_STRESS.
TEST(HostnameExitProcessTest, ExitWhileReadingAndRefreshing) {
  if (getenv("QUORIX_HOSTNAME_EXIT_STRESS") == nullptr) {
    GTEST_SKIP() << "run by machine_locality_hostname_exit_stress_test";
  }
  const ProbeRun run =
      RunProbe(FakeTaskEnv{{"ZALT_UTS_NS_ENABLED", "true"}}, {"exit-race:100:40"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.out.size(), 1u);
  int runs = 0;
  ASSERT_TRUE(RE2::FullMatch(run.out[0], "exit-race: (\\d+) clean", &runs)) << run.out[0];
  // The wall-clock guard cuts the hundred runs short on a loaded machine
  // (a sanitized child's exit takes about 0.3 s alone and several seconds
  // beside a busy build), but not to a handful: every child counted exited
  // cleanly, and a crash would have been reported instead.
  EXPECT_GE(runs, 5);
}

// ---------------------------------------------------------------------------
// A whole fake machine: the fixed paths and the resolver.

class FakeMachineHostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (absl::Status s = FakeMachine::Check(); !s.ok()) GTEST_SKIP() << s;
    // A resolver answer from /etc/hosts alone: the machine has no network.
    machine_.AddFile("/etc/hosts", "127.0.0.1 localhost\n10.0.0.7 m7.rack3.example m7\n");
    machine_.SetHostname("m7");
  }

  ProbeRun Run(const FakeTaskEnv& env, const std::vector<std::string>& args) {
    return Parse(machine_.Run(ProbeArgv(args), env.ChildEnv()));
  }

  FakeMachine machine_;
};

TEST_F(FakeMachineHostnameTest, IdentityFileAtItsFixedPath) {
  absl::StatusOr<std::string> bytes = identity_schemas::ProtocEncode(
      "security_prodid.QuorixMachineIdentityProto",
      "logs/proto/security/prodid/core/machine_identity.proto",
      "fqdn: \"abc12.rack3.example\" security_realms: \"prod\"");
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  machine_.AddFile(kMachineIdentityPath, *bytes);
  const ProbeRun run = Run(FakeTaskEnv{}, {"--v=1", "hostname"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, ElementsAre("hostname: abc12.rack3.example short: abc12"));
  EXPECT_THAT(run.logged, ElementsAre("I Using QMI hostname: \"abc12.rack3.example\""));
}

TEST_F(FakeMachineHostnameTest, DotlessSystemNameWidensThroughTheHostsFile) {
  const ProbeRun run = Run(FakeTaskEnv{}, {"--v=1", "system", "hostname"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, ElementsAre("system: m7.rack3.example",
                                   "hostname: m7.rack3.example short: m7"));
  ASSERT_FALSE(run.logged.empty());
  EXPECT_EQ(run.logged.back(), "I Using system hostname: \"m7.rack3.example\"");
}

TEST_F(FakeMachineHostnameTest, MigrationDirectoryAtItsFixedPathGivesKindSix) {
  FakeMigrationDir migration(machine_.UpperPath(zalt::kDefaultMigrationDir), /*count=*/2);
  FakeTaskEnv env{{"ZALT_TASK_MIGRATION_ENABLED", "true"}};
  EXPECT_THAT(Run(env, {"kind"}).out, ElementsAre("kind: 6"));
  // Without the counter file: kind 5.
  FakeMachine bare;
  env.Set("ZALT_UTS_NS_ENABLED", "true");  // and no resolver
  EXPECT_THAT(Parse(bare.Run(ProbeArgv({"kind"}), env.ChildEnv())).out, ElementsAre("kind: 5"));
}

}  // namespace
}  // namespace machine_locality
