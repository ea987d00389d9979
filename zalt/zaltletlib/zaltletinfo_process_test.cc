// The task information seen from outside a process: the probe
// (zaltletinfo_probe.cc) runs as a child with an explicit task environment,
// its own migration directory and session files, and inside a fake machine
// for the default paths. Its standard output (one line per command) and the
// log lines of the task-information code are compared line by line.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zalt/zaltletlib/fake_task_test_util.h"
#include "zalt/zaltletlib/migration_info.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zalt_testing::FakeMachine;
using zalt_testing::FakeMigrationDir;
using zalt_testing::FakeSession;
using zalt_testing::FakeTaskEnv;

constexpr char kProbe[] = QUORIX_ZALTLETINFO_PROBE;

// The probe's lines, and the log lines that the task-information sources
// wrote.
using ProbeRun = base_testing::ChildLines;
ProbeRun Parse(const base_testing::ChildResult& r) {
  return base_testing::SplitChildOutput(r, {"zaltletinfo.cc", "shiftwell_info.cc",
                                            "migration_info.cc"});
}

// The probe on `commands` with the flags `flags` (its own record over
// `migration_dir` unless that is empty), bounded by a minute so that a
// blocked read fails the test instead of hanging it.
ProbeRun RunProbe(const FakeTaskEnv& env, const std::string& migration_dir,
                  const std::vector<std::string>& commands,
                  const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv = {"timeout", "60", kProbe, "--logtostderr", "--silent_init"};
  if (!migration_dir.empty()) argv.push_back("--zaltletinfo_probe_migration_dir=" + migration_dir);
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), commands.begin(), commands.end());
  return Parse(base_testing::RunChild(argv, env.ChildEnv()));
}

// A shell command that rewrites a count file in place, as the migration
// system does (dd conv=notrunc keeps the inode the reader has mapped).
std::string RewriteCount(const std::string& count_file, uint32_t count) {
  // printf takes octal escapes: one per byte, in native (little-endian) order.
  std::string escapes;
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = (count >> (8 * i)) & 0xff;
    absl::StrAppend(&escapes, "\\", (byte >> 6) & 7, (byte >> 3) & 7, byte & 7);
  }
  return absl::StrCat("sh:printf '", escapes, "' | dd of=", count_file,
                      " conv=notrunc status=none");
}

std::string TaskInfoLine(int port, bool result, int found_port, const std::string& port_name,
                         const std::string& path, const std::string& session,
                         const std::string& instance_group = "3,0,1,3") {
  return absl::StrCat("taskinfo ", port, ": ", result ? "true" : "false", " port=", found_port,
                      " port_name=", port_name, " cell=xx locality=xx qrns_path=", path,
                      " session_uid=", session, " instance_group=", instance_group);
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    env_ = FakeTaskEnv::Typical();
    env_.Set("SHIFTWELL_KARROW_WORKING_DIR", session_.work_dir());
  }

  FakeMigrationDir migration_{0};
  FakeSession session_{"s-1"};
  FakeTaskEnv env_;
};

TEST_F(ProbeTest, TypicalTask) {
  const ProbeRun run = RunProbe(env_, migration_.path(),
                                {"task", "cell", "taskinfo:8080", "taskinfo:9090", "taskinfo:0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out,
              ElementsAre("task: true true user=someuser job=myjob index=3 uts=false", "cell: xx",
                          TaskInfoLine(8080, true, 8080, "api",
                                       "/qrns/xx/zalt/xx/qrns/someuser/myjob/3:api", "s-1"),
                          TaskInfoLine(9090, true, 9090, "", "/qrns/xx/zalt/xx/qrns/someuser/myjob/3",
                                       "s-1"),
                          TaskInfoLine(0, true, 8080, "api",
                                       "/qrns/xx/zalt/xx/qrns/someuser/myjob/3:api", "s-1")));
  EXPECT_THAT(run.logged, IsEmpty());
}

// The record is built at the first query and then never reads the
// environment again: for the probe's own record and the process-wide one.
TEST_F(ProbeTest, EnvironmentIsReadOncePerProcess) {
  for (const std::string& dir : {migration_.path(), std::string()}) {
    SCOPED_TRACE(dir.empty() ? "process-wide record" : "own record");
    const ProbeRun run = RunProbe(
        env_, dir,
        {"setenv:ZALT_CELL=zz", "task", "cell", "setenv:ZALT_TASK_HANDLE=5.other.nobody.1",
         "setenv:ZALT_CELL=qq", "setenv:ZALT_TASK_HOSTPORTS=", "task", "cell", "taskinfo:9090"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.size(), 5u) << run.err;
    EXPECT_EQ(run.out[0], "task: true true user=someuser job=myjob index=3 uts=false");
    EXPECT_EQ(run.out[1], "cell: zz");
    EXPECT_EQ(run.out[2], run.out[0]);
    EXPECT_EQ(run.out[3], "cell: zz");
    EXPECT_THAT(run.out[4], testing::StartsWith("taskinfo 9090: true port=9090"));
  }
}

TEST_F(ProbeTest, ErrorLinesOfAPortAndOfAnotherTasksName) {
  env_.Set("ZALT_TASK_HOSTPORTS", "api.4.myjob.someuser.xx.zalt.aa.bb:8080");
  const ProbeRun run = RunProbe(env_, migration_.path(), {"taskinfo:8080", "taskinfo:1234"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(
      run.logged,
      ElementsAre(
          R"(E ZaltletInfo::GetTaskInfo: Couldn't match DNS name "api.4.myjob.someuser.xx.zalt.aa.bb")",
          R"(E                                   against pattern "(?:([^.]+)\.)?3\.myjob\.someuser\.([^.]+)\.zalt\.[^.]+\.[^.]+")",
          "E ZaltletInfo::GetTaskInfo: Listening port 1234 not found."));
  // The pattern line starts with exactly 34 blanks after the prefix.
  EXPECT_THAT(run.err, testing::HasSubstr("] " + std::string(34, ' ') + "against pattern \""));
  // The failed check leaves the name's labels in the info, and no locality.
  EXPECT_THAT(run.out, ElementsAre("taskinfo 8080: false port=8080 port_name=api cell=xx "
                                   "locality= qrns_path= session_uid=s-1 instance_group=3,0,1,3",
                                   "taskinfo 1234: false port=0 port_name= cell= locality= "
                                   "qrns_path= session_uid=s-1 instance_group=3,0,1,3"));
}

TEST_F(ProbeTest, WarningsOfBadPortsOnce) {
  env_.Set("ZALT_TASK_HOSTPORTS", "a:x,b:99999");
  const ProbeRun run = RunProbe(env_, migration_.path(), {"taskinfo:0", "taskinfo:0", "cell"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.logged, ElementsAre("W : Zalt port is not a number: x",
                                      "W : Zalt port exceeds uint16 max: 99999",
                                      "W : hostports with no valid host:ports"));
}

TEST_F(ProbeTest, InfoLineOfNoPortsOncePerProcess) {
  env_.Unset("ZALT_TASK_HOSTPORTS");
  for (const bool shiftwell : {false, true}) {
    SCOPED_TRACE(shiftwell);
    if (shiftwell) env_.Set("RUNNING_UNDER_SHIFTWELL", "true");
    const ProbeRun run =
        RunProbe(env_, migration_.path(), {"taskinfo:0", "taskinfo:0", "cell", "taskinfo:0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.logged,
                ElementsAre(absl::StrCat(
                    "I : No Zalt task hostports found in the environment",
                    shiftwell ? " (this is expected because of running under shiftwell)" : "")));
    EXPECT_EQ(run.out[0], "taskinfo 0: false port=0 port_name= cell= locality= qrns_path= "
                          "session_uid=s-1 instance_group=3,0,1,3");
  }
}

// The identifier is read at the first request, kept while the count holds
// still, and read again after the count changes.
TEST_F(ProbeTest, SessionIdentifierAfterAMigration) {
  const std::string count_file = migration_.path() + "/count";
  const ProbeRun run = RunProbe(
      env_, migration_.path(),
      {"taskinfo:9090", "sh:printf s-2 > " + session_.uid_path(), "taskinfo:9090",
       RewriteCount(count_file, 1), "taskinfo:9090", "sh:printf s-3 > " + session_.uid_path(),
       RewriteCount(count_file, 1), "taskinfo:9090", RewriteCount(count_file, 0x01020304),
       "taskinfo:9090"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string path = "/qrns/xx/zalt/xx/qrns/someuser/myjob/3";
  EXPECT_THAT(run.out, ElementsAre(TaskInfoLine(9090, true, 9090, "", path, "s-1"),
                                   TaskInfoLine(9090, true, 9090, "", path, "s-1"),
                                   TaskInfoLine(9090, true, 9090, "", path, "s-2"),
                                   TaskInfoLine(9090, true, 9090, "", path, "s-2"),
                                   TaskInfoLine(9090, true, 9090, "", path, "s-3")));
  EXPECT_THAT(run.logged, IsEmpty());
  std::ifstream in(count_file, std::ios::binary);
  uint32_t count = 0;
  in.read(reinterpret_cast<char*>(&count), sizeof(count));
  EXPECT_EQ(count, 0x01020304u);
}

TEST_F(ProbeTest, QcuScalingFactor) {
  struct Case {
    std::vector<std::string> flags;
    const char* millis;
    const char* out;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{"--override_qcu_scaling_factor=2.5"}, "1500", "factor: 2.5",
       {"I Using the value of --override_qcu_scaling_factor=2.5"}},
      {{"--override_qcu_scaling_factor=nan"}, nullptr, "factor: nan",
       {"I Using the value of --override_qcu_scaling_factor=nan"}},
      {{}, "1500", "factor: 1.5", {}},
      {{}, "15x", "factor: INVALID_ARGUMENT: Value of ZALT_MILLIQCUS_PER_CPU is not a valid integer",
       {}},
      {{}, nullptr, "factor: FAILED_PRECONDITION: Value of ZALT_MILLIQCUS_PER_CPU is undefined", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakeTaskEnv env = env_;
    if (c.millis != nullptr) env.Set("ZALT_MILLIQCUS_PER_CPU", c.millis);
    const ProbeRun run = RunProbe(env, migration_.path(), {"factor"}, c.flags);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, ElementsAre(c.out));
    EXPECT_EQ(run.logged, c.logged);
  }
}

TEST_F(ProbeTest, LogLocations) {
  env_.Set("ZALTLET_TASK_URL", "http://zaltlet.example:9876/tasks/3")
      .Set("QUORIX_LOG_DIR", "/logs/3.myjob.someuser.17")
      .Set("BRASTEL_PORT", "");
  const ProbeRun run = RunProbe(env_, migration_.path(), {"logs"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out,
              ElementsAre("logs: task_url_base=http://zaltlet.example:9876 "
                          "log_page_url=http://zaltlet.example:/GetFile?ReturnRaw=t "
                          "task_log_file_query=&FileName=/task/3.myjob.someuser.17/ "
                          "log_dir_with_slash=/logs/3.myjob.someuser.17/ "
                          "alloc_log_file_query=&FileName=/alloc/3.myjob.someuser.17/ "
                          "log_root_dir=/logs/"));
}

// A counter file without the whole count: the record has no counter, and
// neither the record nor a reader of the migration files faults on it.
TEST_F(ProbeTest, ShortCountFiles) {
  for (const std::string& bytes : {std::string(), std::string("\x01\x02", 2)}) {
    SCOPED_TRACE(bytes.size());
    migration_.WriteCountBytes(bytes);
    const ProbeRun run = RunProbe(env_, migration_.path(), {"taskinfo:9090", "migration"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out,
                ElementsAre(TaskInfoLine(9090, true, 9090, "",
                                         "/qrns/xx/zalt/xx/qrns/someuser/myjob/3", ""),
                            absl::StrCat("migration: INTERNAL: Migration count file is too short: ",
                                         bytes.size())));
    EXPECT_THAT(run.logged, IsEmpty());
  }
}

// Whatever stands in place of the session file, the request answers at once
// with an empty identifier and a WARNING.
TEST_F(ProbeTest, UnreadableSessionFiles) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "directory");
    FakeSession session(std::nullopt);
    ASSERT_EQ(fifo ? ::mkfifo(session.uid_path().c_str(), 0644)
                   : ::mkdir(session.uid_path().c_str(), 0755),
              0);
    env_.Set("SHIFTWELL_KARROW_WORKING_DIR", session.work_dir());
    const ProbeRun run = RunProbe(env_, migration_.path(), {"taskinfo:9090"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, ElementsAre(TaskInfoLine(9090, true, 9090, "",
                                                  "/qrns/xx/zalt/xx/qrns/someuser/myjob/3", "")));
    EXPECT_THAT(run.logged, ElementsAre("W INTERNAL: can't read 'session.uid' - started or "
                                        "restored by old Karrow code?"));
  }
}

TEST_F(ProbeTest, InstanceGroupBeyond32BitsAndIndexBeyond32Bits) {
  FakeTaskEnv group = env_;
  group.Set("ZALT_INSTANCE_GROUP_ID", "65536")
      .Set("ZALT_INSTANCE_GROUP_LOGICAL_INDEX", "0")
      .Set("ZALT_INSTANCE_GROUP_SIZE", "65536");
  ProbeRun run = RunProbe(group, migration_.path(), {"taskinfo:9090"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, ElementsAre(TaskInfoLine(9090, true, 9090, "",
                                                "/qrns/xx/zalt/xx/qrns/someuser/myjob/3", "s-1",
                                                "-1,-1,-1,-1")));

  FakeTaskEnv index = env_;
  index.Set("ZALT_TASK_HANDLE", "2147483648.myjob.someuser.17")
      .Set("ZALTLET_TASK_URL", "http://zaltlet.example:9876/t")
      .Set("QUORIX_LOG_DIR", "/x");
  run = RunProbe(index, migration_.path(), {"task", "logs", "taskinfo:0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out,
              ElementsAre("task: true false user= job= index=0 uts=false",
                          "logs: task_url_base=http://zaltlet.example:9876 "
                          "log_page_url=http://zaltlet.example:4903/GetFile?ReturnRaw=t "
                          "task_log_file_query=&FileName=/task/2147483648.myjob.someuser.17/ "
                          "log_dir_with_slash=/x/ alloc_log_file_query=&FileName=/alloc// "
                          "log_root_dir=/x",
                          "taskinfo 0: false port=0 port_name= cell= locality= qrns_path= "
                          "session_uid= instance_group=-1,-1,-1,-1"));
}

// This machine is no cluster task: the process-wide record falls back
// quietly, and finds no counter at the default path.
TEST(ProbeOutsideATaskTest, EverythingFallsBackQuietly) {
  FakeSession session("s-1");
  FakeTaskEnv env{{"SHIFTWELL_KARROW_WORKING_DIR", session.work_dir()}};
  struct stat st;
  const bool default_counter = ::stat(zalt::kDefaultMigrationDir, &st) == 0;
  const ProbeRun run = RunProbe(env, "", {"task", "cell", "taskinfo:0", "factor", "migration"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.out.size(), 5u) << run.err;
  EXPECT_EQ(run.out[0], "task: false false user= job= index=0 uts=false");
  EXPECT_EQ(run.out[1], "cell: ");
  EXPECT_EQ(run.out[2], "taskinfo 0: false port=0 port_name= cell= locality= qrns_path= "
                        "session_uid= instance_group=-1,-1,-1,-1");
  EXPECT_EQ(run.out[3], "factor: FAILED_PRECONDITION: Value of ZALT_MILLIQCUS_PER_CPU is undefined");
  if (!default_counter) {
    EXPECT_EQ(run.out[4],
              "migration: INTERNAL: Unable to open migration count file: No such file or directory");
  }
  EXPECT_THAT(run.logged, IsEmpty());
}

// Reading the count enters the kernel at no point: between the two marker
// writes the probe's thread makes no system call.
TEST_F(ProbeTest, CountReadsMakeNoSystemCall) {
  const std::string trace = base_testing::MakeTempDir("strace") + "/trace";
  std::vector<std::string> child_env = env_.ChildEnv();
  // The leak checker of a sanitized build cannot run under a tracer.
  child_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  const base_testing::ChildResult r = base_testing::RunChild(
      {"strace", "-f", "-o", trace, kProbe, "--logtostderr", "--silent_init",
       "--zaltletinfo_probe_migration_dir=" + migration_.path(), "count-loop:1000000"},
      child_env);
  std::ifstream in(trace);
  if (!in) GTEST_SKIP() << "strace cannot trace here: " << r.stderr_text;
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "loop start\nloop end 0\n");
  std::string line, pid;
  bool inside = false, ended = false;
  std::vector<std::string> calls;
  while (std::getline(in, line)) {
    const std::string line_pid = line.substr(0, line.find(' '));
    if (absl::StrContains(line, "write(1, \"loop start\\n\"")) {
      inside = true;
      pid = line_pid;
      continue;
    }
    if (inside && line_pid == pid) {
      if (absl::StrContains(line, "write(1, \"loop end")) {
        ended = true;
        break;
      }
      // A signal shown by the tracer ("--- SIGPROF ... ---": the profiling
      // interval timer ticks, ignored, in every program) is not a call.
      if (line.find(" --- SIG") != std::string::npos) continue;
      calls.push_back(line);
    }
  }
  EXPECT_TRUE(ended) << "no markers in the trace";
  EXPECT_THAT(calls, IsEmpty());
}

// A whole fake machine: the process-wide record finds the counter at its
// default path, reads the session identifier, and sees a migration made
// through the overlay.
TEST(FakeMachineTest, DefaultMigrationDirectory) {
  if (absl::Status s = FakeMachine::Check(); !s.ok()) GTEST_SKIP() << s;
  FakeMachine machine;
  FakeMigrationDir migration(machine.UpperPath(zalt::kDefaultMigrationDir), 3);
  migration.WriteCheckpointsInfo("latest_checkpoint_timestamp: 1700000000000000");
  migration.WriteRestoresInfo("latest_restore_timestamp: 1700000001000000 "
                              "virtual_monotonic_offset: -1500000000");
  machine.SetHostname("m7");
  FakeSession session("s-1");
  FakeTaskEnv env = FakeTaskEnv::Typical();
  env.Set("SHIFTWELL_KARROW_WORKING_DIR", session.work_dir());
  const std::string count_file = std::string(zalt::kDefaultMigrationDir) + "/count";
  const base_testing::ChildResult r = machine.Run(
      {kProbe, "--logtostderr", "--silent_init", "taskinfo:9090", "migration",
       "sh:printf s-2 > " + session.uid_path(), RewriteCount(count_file, 4), "taskinfo:9090",
       "migration", "sh:hostname"},
      env.ChildEnv());
  const ProbeRun run = Parse(r);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string path = "/qrns/xx/zalt/xx/qrns/someuser/myjob/3";
  const std::string records =
      " checkpoint=2023-11-14T22:13:20+00:00 restore=2023-11-14T22:13:21+00:00 cycle=0 "
      "monotonic=-1.5s boot=0";
  EXPECT_THAT(run.out, ElementsAre(TaskInfoLine(9090, true, 9090, "", path, "s-1"),
                                   "migration: count=3" + records,
                                   TaskInfoLine(9090, true, 9090, "", path, "s-2"),
                                   "migration: count=4" + records, "m7"));
  EXPECT_THAT(run.logged, IsEmpty());
  // Outside the machine, nothing of it.
  struct stat st;
  EXPECT_NE(::stat(count_file.c_str(), &st), 0);
}

}  // namespace
