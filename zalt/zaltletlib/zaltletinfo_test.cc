// Records built from injected environments and migration directories, one
// per case; the process-wide record is seen from child processes
// (zaltletinfo_process_test.cc).
#include "zalt/zaltletlib/zaltletinfo.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status_library.h"
#include "zalt/zaltletlib/fake_task_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using zalt_testing::FakeMigrationDir;
using zalt_testing::FakeSession;
using zalt_testing::FakeTaskEnv;
using zalt_testing::ScopedEnvVar;

using TaskInfo = ZaltletInfo::TaskInfo;

// A directory without a counter: records built on it have no migration
// support.
const std::string& NoMigrationDir() {
  // Allocated once and never freed, so the returned reference stays valid for the whole process,
  // even during static destruction, and every default call shares this one temporary directory.
  static const std::string* const dir = new std::string(base_testing::MakeTempDir("no_migration"));
  return *dir;
}

// The environment is taken by non-const reference because the record's reads go through
// env.Lookup(). EachVariableIsReadOnceInOrder then checks env.names_read() to see which names were
// read and in what order.
std::unique_ptr<ZaltletInfo> MakeRecord(FakeTaskEnv& env,
                                        const std::string& migration_dir = NoMigrationDir()) {
  return std::make_unique<ZaltletInfo>(env.Lookup(), migration_dir);
}

// "<severity letter> <message>" of each line this code logged.
std::vector<std::string> Logged(const base_logging::LogCapture& capture) {
  // Only these two sources are kept; unlike the probe's Parse, lines from migration_info.cc are
  // not collected here.
  return capture.LinesFrom({"zaltletinfo.cc", "shiftwell_info.cc"});
}

// ---- Part of the record read at construction.

TEST(ZaltletInfoTest, OutsideATaskEverythingFallsBack) {
  // No variable is set at all, so there is no handle, no ports, no milli-units and no counter
  // directory.
  FakeTaskEnv env;
  base_logging::LogCapture capture;
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  EXPECT_FALSE(record->is_zalt_task());
  std::string user = "x", job = "x";
  int32_t index = 7;
  // On failure the outputs are still written: the preset "x" strings become empty and index 7
  // becomes 0.
  EXPECT_FALSE(record->task_identity(&user, &job, &index));
  EXPECT_EQ(user, "");
  EXPECT_EQ(job, "");
  EXPECT_EQ(index, 0);
  // Null output pointers are accepted and only the result is returned.
  EXPECT_FALSE(record->task_identity(nullptr, nullptr, nullptr));
  EXPECT_FALSE(record->uts_ns_enabled());
  EXPECT_EQ(record->job_uid(), -1);
  EXPECT_EQ(record->task_uid(), -1);
  EXPECT_EQ(record->alloc_uid(), -1);
  EXPECT_EQ(record->alloc_index(), 0);
  EXPECT_EQ(record->user_prod_uid(), 0);
  EXPECT_EQ(record->num_persistent_restarts(), 0);
  EXPECT_EQ(record->container_runtime(), ZaltletInfo::ContainerRuntime::NONE);
  EXPECT_THAT(record->task_state_counts(), IsEmpty());
  EXPECT_EQ(record->instance_group_id(), 0);
  EXPECT_EQ(record->instance_group_logical_index(), 0);
  // Outside a task the record reports a group of size 1 with id 0. A default TaskInfo
  // (DefaultTaskInfo) has -1 in all four group fields instead.
  EXPECT_EQ(record->instance_group_size(), 1);
  EXPECT_EQ(record->instance_group_scaled_id(), 0);
  EXPECT_FALSE(record->job_priority_when_scheduled().has_value());
  EXPECT_FALSE(record->alloc_priority_when_scheduled().has_value());
  EXPECT_FALSE(record->has_migration_count());
  EXPECT_EQ(record->log_locations().task_url_base, "");
  EXPECT_EQ(record->log_locations().log_page_url, "");
  // The flag is at its default and ZALT_MILLIQCUS_PER_CPU is unset, so the factor is the
  // FailedPrecondition case also seen in QcuScalingFactor.
  EXPECT_EQ(record->qcu_scaling_factor().status().code(), absl::StatusCode::kFailedPrecondition);
  // Every text variable, indices 0 up to kNumTextVariables - 1, must come out as the empty string.
  for (int v = 0; v < ZaltletInfo::kNumTextVariables; ++v) {
    EXPECT_EQ(record->text(static_cast<ZaltletInfo::Variable>(v)), "");
  }
  EXPECT_EQ(record->Cell(), "");
  TaskInfo info;
  // Port 0 asks for the first listed port; with no hostports there is none.
  EXPECT_FALSE(record->TaskInfoForPort(0, &info));
  // Nothing to say about a process that is no task.
  EXPECT_THAT(Logged(capture), IsEmpty());
}

// Each variable is read once, in the order of the table, then the ones read
// by later steps; the log step reads BRASTEL_PORT only with a URL and a log
// directory, the factor step the milli-units only without the flag.
TEST(ZaltletInfoTest, EachVariableIsReadOnceInOrder) {
  // The expected order starts with the table's names in enum order, followed by the three names
  // read by the flag and runtime steps.
  std::vector<std::string> expected;
  for (int v = 0; v < ZaltletInfo::kNumTextVariables; ++v) {
    expected.emplace_back(ZaltletInfo::VariableName(static_cast<ZaltletInfo::Variable>(v)));
  }
  expected.insert(expected.end(), {ZaltletInfo::kBuildSystemUnitTestVariable, "UNITTEST_ON_ZALT",
                                   "ZALT_CONTAINER_RUNTIME"});
  {
    // With no URL and no log directory the log step skips BRASTEL_PORT. With the flag at its
    // default, the factor step reads the milli-units.
    FakeTaskEnv env;
    MakeRecord(env);
    std::vector<std::string> bare = expected;
    bare.insert(bare.end(), {"ZALT_MILLIQCUS_PER_CPU", "ZALT_JOB_PRIORITY_WHEN_SCHEDULED",
                             "ZALT_ALLOC_PRIORITY_WHEN_SCHEDULED"});
    EXPECT_EQ(env.names_read(), bare);
  }
  {
    FakeTaskEnv env = FakeTaskEnv::Typical();
    env.Set("ZALTLET_TASK_URL", "http://zaltlet.example:9876/task").Set("QUORIX_LOG_DIR", "/logs");
    // FlagSaver restores the flag when the block ends, so the value 2 set below cannot leak into
    // later tests.
    absl::FlagSaver saver;
    // With the flag set, ZALT_MILLIQCUS_PER_CPU is left out of `full`, because the factor step
    // does not read it.
    FLAGS_override_qcu_scaling_factor = 2;
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    std::vector<std::string> full = expected;
    full.insert(full.end(), {"BRASTEL_PORT", "ZALT_JOB_PRIORITY_WHEN_SCHEDULED",
                             "ZALT_ALLOC_PRIORITY_WHEN_SCHEDULED"});
    EXPECT_EQ(env.names_read(), full);
    // Queries read nothing more.
    record->Cell();
    TaskInfo info;
    record->TaskInfoForPort(8080, &info);
    EXPECT_EQ(env.names_read(), full);
  }
  EXPECT_EQ(ZaltletInfo::VariableName(ZaltletInfo::kJobUid), "ZALT_JOB_UID");
  EXPECT_EQ(ZaltletInfo::VariableName(ZaltletInfo::kUtsNsEnabled), "ZALT_UTS_NS_ENABLED");
}

// Each case gives the parsed core, index, job and user, and the task uid, which may come from the
// handle or from ZALT_TASK_UID.
TEST(ZaltletInfoTest, TaskHandles) {
  struct Case {
    const char* handle;
    std::optional<std::string> task_uid_text;
    const char* core;
    int32_t index;
    const char* job;
    const char* user;
    int64_t task_uid;
  };
  // Some outcomes worth tracing: "logs.12.myjob.someuser.345.3fa" gives core
  // "12.myjob.someuser.345" but task uid -1. The handle "3.myjob.someuser.17" with ZALT_TASK_UID
  // "42" gives 42, while "4x" falls back to the handle's 17. An empty handle with "5" still gives
  // uid 5.
  const Case cases[] = {
      {"logs.12.myjob.someuser.345.3fa", std::nullopt, "12.myjob.someuser.345", 12, "myjob",
       "someuser", -1},
      {"7.my.job.name.someuser.99", std::nullopt, "7.my.job.name.someuser.99", 7, "my.job.name",
       "someuser", 99},
      {"logs.3.myjob.someuser.17", std::nullopt, "3.myjob.someuser.17", 3, "myjob", "someuser", 17},
      // The job part is greedy: a numeric suffix is no hex suffix.
      {"3.myjob.someuser.17.12", std::nullopt, "3.myjob.someuser.17.12", 3, "myjob.someuser", "17",
       12},
      {"3.myjob.someuser.17.ab", std::nullopt, "3.myjob.someuser.17", 3, "myjob", "someuser", -1},
      {"Ifoo.bar.someuser.5", std::nullopt, "", -1, "Ifoo.bar", "someuser", 5},
      {"nonsense", std::nullopt, "", 0, "", "", -1},
      // Beyond 32 bits the first form fails as a whole: nothing of it is kept.
      {"2147483648.myjob.someuser.17", std::nullopt, "", 0, "", "", 17},
      {"2147483647.myjob.someuser.17", std::nullopt, "2147483647.myjob.someuser.17", 2147483647,
       "myjob", "someuser", 17},
      // Likewise a last number beyond 64 bits, which no search converts either.
      {"3.myjob.someuser.99999999999999999999", std::nullopt, "", 0, "", "", -1},
      {"3.myjob.someuser.17:extra", std::nullopt, "", 0, "", "", 17},
      {"3.myjob.someuser.17", "42", "3.myjob.someuser.17", 3, "myjob", "someuser", 42},
      {"3.myjob.someuser.17", "4x", "3.myjob.someuser.17", 3, "myjob", "someuser", 17},
      {"", "5", "", 0, "", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    FakeTaskEnv env{{"ZALT_TASK_HANDLE", c.handle}};
    if (c.task_uid_text.has_value()) env.Set("ZALT_TASK_UID", *c.task_uid_text);
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    // Any non-empty handle counts as a task, even "nonsense", which yields no identity.
    EXPECT_EQ(record->is_zalt_task(), *c.handle != '\0');
    EXPECT_EQ(record->task_handle_core(), c.core);
    EXPECT_EQ(record->task_index(), c.index);
    EXPECT_EQ(record->job(), c.job);
    EXPECT_EQ(record->user(), c.user);
    EXPECT_EQ(record->task_uid(), c.task_uid);
    std::string user, job;
    int32_t index = 99;
    // The identity is reported as found exactly when a user was parsed. For "Ifoo.bar.someuser.5"
    // that is true even though the index is -1.
    EXPECT_EQ(record->task_identity(&user, &job, &index), *c.user != '\0');
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(job, c.job);
    EXPECT_EQ(index, c.index);
  }
}

// Failed parses must leave all five outputs untouched. Successful ones write only what their form
// provides.
TEST(ParseTaskHandleTest, WritesOnlyOnSuccess) {
  std::string core = "c", user = "u", job = "j";
  int32_t index = 5;
  int64_t last = 6;
  EXPECT_FALSE(zalt::ParseTaskHandle("2147483648.myjob.someuser.17", &core, &user, &job, &index,
                                     &last));
  EXPECT_FALSE(zalt::ParseTaskHandle("nonsense", &core, &user, &job, &index, &last));
  // The preset values c, u, j, 5 and 6 survive both the 32-bit overflow and the unparsable handle.
  EXPECT_EQ(std::make_tuple(core, user, job, index, last), std::make_tuple("c", "u", "j", 5, 6));

  // In the "I" form, core is cleared and index is -1, and `last` keeps its old 6.
  EXPECT_TRUE(zalt::ParseTaskHandle("Ijob.user.1", &core, &user, &job, &index, &last));
  EXPECT_EQ(std::make_tuple(core, user, job, index, last),
            std::make_tuple("", "user", "Ijob", -1, 6));
  // The last number is 64-bit: 9000000000 exceeds int32 and is still kept. The "logs." prefix and
  // ".ff" suffix are outside the core.
  EXPECT_TRUE(zalt::ParseTaskHandle("logs.4.j.u.9000000000.ff", &core, &user, &job, &index, &last));
  EXPECT_EQ(std::make_tuple(core, user, job, index, last),
            std::make_tuple("4.j.u.9000000000", "u", "j", 4, 9000000000));
}

// Name, user, index and uid come out of ZALT_ALLOC_HANDLE. The name may contain dots, and the uid
// is the last number.
TEST(ZaltletInfoTest, AllocHandles) {
  struct Case {
    const char* handle;
    const char* name;
    const char* user;
    int32_t index;
    int64_t uid;
  };
  // The uid is parsed apart from the rest. An index of 2147483648 drops name, user and index but
  // keeps uid 987. "x.5" gives uid 5 only, and "987x" gives -1.
  const Case cases[] = {
      {"myalloc.someuser.3.987", "myalloc", "someuser", 3, 987},
      {"my.alloc.someuser.3.987", "my.alloc", "someuser", 3, 987},
      {"", "", "", 0, -1},
      // An index beyond 32 bits keeps no part of the match.
      {"myalloc.someuser.2147483648.987", "", "", 0, 987},
      {"x.5", "", "", 0, 5},
      {"myalloc.someuser.3.987x", "", "", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    FakeTaskEnv env{{"ZALT_ALLOC_HANDLE", c.handle}};
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ(record->alloc_name(), c.name);
    EXPECT_EQ(record->alloc_user(), c.user);
    EXPECT_EQ(record->alloc_index(), c.index);
    EXPECT_EQ(record->alloc_uid(), c.uid);
  }
}

// Any bad piece (negative, non-numeric, empty, extra colon, missing value or over 32 bits) empties
// the whole map. A repeated key keeps its last value, so "A:1 A:2" gives A=2.
TEST(ZaltletInfoTest, TaskStateCounts) {
  using Counts = std::map<std::string, int32_t>;
  const std::pair<const char*, Counts> cases[] = {
      {"RUNNING:3 DEAD:0", {{"DEAD", 0}, {"RUNNING", 3}}},
      {"RUNNING:3 DEAD:-1", {}},
      {"RUNNING:x", {}},
      {"", {}},
      {"A:1 A:2", {{"A", 2}}},
      {"A::5", {{"A", 5}}},  // the delimiters after the key are skipped
      {"A:1  B:2", {}},      // an empty piece has no key
      {"A:5:6", {}},
      {"A:", {}},
      {"A:2147483648", {}},
  };
  for (const auto& [text, counts] : cases) {
    SCOPED_TRACE(text);
    FakeTaskEnv env{{"ZALT_TASK_STATE_COUNT_MAP", text}};
    EXPECT_EQ(MakeRecord(env)->task_state_counts(), counts);
    Counts parsed;
    // ParseTaskStateCountMap returns true exactly when the map comes out non-empty, so an empty
    // text also gives false.
    EXPECT_EQ(zalt::ParseTaskStateCountMap(text, &parsed), !counts.empty());
  }
}

// The prod uid and the restart count keep what SimpleAtoi leaves behind on
// failure; the job uid falls back to -1; the two times take strtoll's
// leading number.
TEST(ZaltletInfoTest, Numbers) {
  // Each text feeds five variables, and three parse rules are compared side by side.
  struct Case {
    const char* text;
    int32_t partial;
    int64_t job_uid;
    int64_t time;
  };
  // For example, "12ab" gives 12 for the prod uid and restart count, -1 for the job uid, and 12
  // for both times. "99999999999" clamps to 2147483647 in 32 bits but is kept whole in the 64-bit
  // job uid. Twenty nines make the job uid -1 and the times int64 max.
  const Case cases[] = {
      {"123", 123, 123, 123},
      {"12ab", 12, -1, 12},
      {"99999999999", 2147483647, 99999999999, 99999999999},
      {"-99999999999", -2147483647 - 1, -99999999999, -99999999999},
      {"", 0, -1, 0},
      {" 7", 7, 7, 7},
      {"x", 0, -1, 0},
      {"99999999999999999999", 2147483647, -1, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeTaskEnv env{{"ZALT_USER_PROD_UID", c.text},
                    {"ZALT_NUM_PERSISTENT_TASK_RESTARTS", c.text},
                    {"ZALT_JOB_UID", c.text},
                    {"ZALT_LAST_TASK_RESTART_TIME", c.text},
                    {"ZALT_LAST_TASK_FAILURE_TIME", c.text}};
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ(record->user_prod_uid(), c.partial);
    EXPECT_EQ(record->num_persistent_restarts(), c.partial);
    EXPECT_EQ(record->job_uid(), c.job_uid);
    EXPECT_EQ(record->last_restart_time(), c.time);
    EXPECT_EQ(record->last_failure_time(), c.time);
  }
}

// The five namespace flags share one parse. Word forms like "yes", "t" and "Y" count, while "2"
// and "enabled" do not.
TEST(ZaltletInfoTest, Flags) {
  // The namespace flags take every spelling of SimpleAtob, in any case.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"yes", true}, {"TRUE", true}, {"t", true}, {"Y", true}, {"1", true},
           {"2", false}, {"", false}, {"no", false}, {"enabled", false}, {"0", false}}) {
    SCOPED_TRACE(text);
    FakeTaskEnv env{{"ZALT_MNT_NS_ENABLED", text}, {"ZALT_NET_NS_ENABLED", text},
                    {"ZALT_PID_NS_ENABLED", text}, {"ZALT_USER_NS_ENABLED", text},
                    {"ZALT_UTS_NS_ENABLED", text}};
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ(record->mnt_ns_enabled(), expected);
    EXPECT_EQ(record->net_ns_enabled(), expected);
    EXPECT_EQ(record->pid_ns_enabled(), expected);
    EXPECT_EQ(record->user_ns_enabled(), expected);
    EXPECT_EQ(record->uts_ns_enabled(), expected);
  }
  // The two unit-test flags only for exactly "1".
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", false}, {" 1", false}, {"", false}}) {
    SCOPED_TRACE(text);
    // Both unit-test variables get the same text and must agree. Neither trims spaces or accepts
    // "true".
    FakeTaskEnv env{{"UNITTEST_ON_ZALT", text}, {ZaltletInfo::kBuildSystemUnitTestVariable, text}};
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ(record->unittest_on_zalt(), expected);
    EXPECT_EQ(record->unittest_on_build_system(), expected);
  }
}

// Runtime names match exactly and case-sensitively: "kestran" or a trailing space gives NONE.
// PLOVANE has its own enum value but sets none of the three runs_in flags.
TEST(ZaltletInfoTest, ContainerRuntimes) {
  using Runtime = ZaltletInfo::ContainerRuntime;
  struct Case {
    const char* text;
    Runtime runtime;
    bool kestran, orvell, tormel;
  };
  const Case cases[] = {
      {"KESTRAN", Runtime::KESTRAN, true, false, false},
      {"PLOVANE", Runtime::PLOVANE, false, false, false},
      {"ORVELL", Runtime::ORVELL, false, true, false},
      {"TORMEL", Runtime::TORMEL, false, false, true},
      {"kestran", Runtime::NONE, false, false, false},
      {"KESTRAN ", Runtime::NONE, false, false, false},
      {"", Runtime::NONE, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeTaskEnv env{{"ZALT_CONTAINER_RUNTIME", c.text}};
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ(record->container_runtime(), c.runtime);
    EXPECT_EQ(record->runs_in_kestran(), c.kestran);
    EXPECT_EQ(record->runs_in_orvell(), c.orvell);
    EXPECT_EQ(record->runs_in_tormel(), c.tormel);
  }
  // The numeric value of TORMEL is pinned at 4.
  EXPECT_EQ(static_cast<int32_t>(Runtime::TORMEL), 4);
}

// The scaled id is id times size, computed in 64 bits. For example 4×3=12, and
// 46340×46341=2147441940 still fits under 2147483647. By contrast, 2×1073741824=2^31 does not fit,
// and the whole group becomes -1.
TEST(ZaltletInfoTest, InstanceGroups) {
  struct Case {
    const char* id;
    const char* logical_index;
    const char* size;
    std::array<int32_t, 4> expected;  // id, logical index, size, scaled id
  };
  // Without a logical index the given id "4" is ignored: id falls back to the handle's index 3,
  // with logical index 0, size 1 and scaled id 3.
  const Case cases[] = {
      {"4", "1", "3", {4, 1, 3, 12}},
      {"4", "", "3", {3, 0, 1, 3}},  // the task index fallback (handle index 3)
      {"", "", "", {3, 0, 1, 3}},
      {"4", "1", "-3", {-1, -1, -1, -1}},
      {"x", "1", "3", {-1, -1, -1, -1}},
      // The scaled id in 64 bits: what does not fit 32 bits is refused, not
      // wrapped (65536 x 65536 would wrap to 0).
      {"65536", "0", "65536", {-1, -1, -1, -1}},
      {"2", "0", "1073741824", {-1, -1, -1, -1}},
      {"1", "0", "2147483647", {1, 0, 2147483647, 2147483647}},
      {"46340", "5", "46341", {46340, 5, 46341, 2147441940}},
      {"0", "0", "0", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.id, ",", c.logical_index, ",", c.size));
    FakeTaskEnv env = FakeTaskEnv::Typical();
    env.Set("ZALT_INSTANCE_GROUP_ID", c.id)
        .Set("ZALT_INSTANCE_GROUP_LOGICAL_INDEX", c.logical_index)
        .Set("ZALT_INSTANCE_GROUP_SIZE", c.size);
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ((std::array<int32_t, 4>{record->instance_group_id(),
                                      record->instance_group_logical_index(),
                                      record->instance_group_size(),
                                      record->instance_group_scaled_id()}),
              c.expected);
    TaskInfo info;
    // TaskInfoForPort(0) succeeds in every case and must copy the same four group values,
    // including the -1 set.
    ASSERT_TRUE(record->TaskInfoForPort(0, &info));
    EXPECT_EQ((std::array<int32_t, 4>{info.instance_group_id, info.instance_group_logical_index,
                                      info.instance_group_size, info.instance_group_scaled_id}),
              c.expected);
  }
}

// Unset, empty, non-numeric and 2147483648 all give no value; only a clean 32-bit integer counts.
TEST(ZaltletInfoTest, Priorities) {
  const std::pair<std::optional<std::string>, std::optional<int32_t>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"high", std::nullopt},
      {"-5", -5},                   {"2147483648", std::nullopt}, {"200", 200},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(unset)"));
    FakeTaskEnv env;
    if (text.has_value()) {
      env.Set("ZALT_JOB_PRIORITY_WHEN_SCHEDULED", *text)
          .Set("ZALT_ALLOC_PRIORITY_WHEN_SCHEDULED", *text);
    }
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    EXPECT_EQ(record->job_priority_when_scheduled(), expected);
    EXPECT_EQ(record->alloc_priority_when_scheduled(), expected);
    // The same through the process environment.
    ScopedEnvVar variable("QUORIX_TEST_PRIORITY", text);
    EXPECT_EQ(zalt::GetOptionalIntEnvVar("QUORIX_TEST_PRIORITY"), expected);
  }
}

// An empty value comes back as "", and only an unset variable comes back as std::nullopt.
TEST(GetEnvVarTest, SetButEmptyIsNotUnset) {
  {
    ScopedEnvVar variable("QUORIX_TEST_VARIABLE", "");
    EXPECT_EQ(zalt::GetEnvVar("QUORIX_TEST_VARIABLE"), "");
  }
  {
    ScopedEnvVar variable("QUORIX_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(zalt::GetEnvVar("QUORIX_TEST_VARIABLE"), std::nullopt);
  }
  ScopedEnvVar variable("QUORIX_TEST_VARIABLE", "v=1");
  // The name is copied: a longer view is not read past its end.
  const std::string longer = "QUORIX_TEST_VARIABLE_AND_MORE";
  // The first 20 characters are exactly "QUORIX_TEST_VARIABLE". The view is not NUL-terminated,
  // and reading past it would find "_AND_MORE".
  EXPECT_EQ(zalt::GetEnvVar(absl::string_view(longer).substr(0, 20)), "v=1");
}

// All six strings are derived from the task URL, the log directory, BRASTEL_PORT,
// ZALT_TASKDIR_HANDLE and the 19-character handle.
TEST(ZaltletInfoTest, LogLocations) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    ZaltletInfo::LogLocations expected;
  };
  const std::string handle = "3.myjob.someuser.17";
  // In these cases log_root_dir is the log directory with the handle's 19 characters cut off its
  // end: "/logs/3.myjob.someuser.17" (25 characters) gives "/logs/", and "/23456789012345678/" (19
  // characters) gives "". A shorter directory such as "/x" is kept whole. Without BRASTEL_PORT the
  // log page uses port 4903. The alloc query uses ZALT_TASKDIR_HANDLE when set, otherwise the
  // core.
  const Case cases[] = {
      {"url with port and path",
       {{"ZALTLET_TASK_URL", "http://zaltlet.example:9876/tasks/3"},
        {"QUORIX_LOG_DIR", "/logs/3.myjob.someuser.17"}},
       {"http://zaltlet.example:9876", "http://zaltlet.example:4903/GetFile?ReturnRaw=t",
        "&FileName=/task/3.myjob.someuser.17/", "/logs/3.myjob.someuser.17/",
        "&FileName=/alloc/3.myjob.someuser.17/", "/logs/"}},
      {"brastel port",
       {{"ZALTLET_TASK_URL", "https://zaltlet.example/x"},
        {"QUORIX_LOG_DIR", "/x"},
        {"BRASTEL_PORT", "1234"},
        {"ZALT_TASKDIR_HANDLE", "td.7"}},
       {"https://zaltlet.example", "https://zaltlet.example:1234/GetFile?ReturnRaw=t",
        "&FileName=/task/3.myjob.someuser.17/", "/x/", "&FileName=/alloc/td.7/", "/x"}},
      // Set but empty: nothing between the colon and the path.
      {"empty brastel port",
       {{"ZALTLET_TASK_URL", "http://zaltlet.example:9876/t"},
        {"QUORIX_LOG_DIR", "/logs/abcdefghijklmnopqrs"},
        {"BRASTEL_PORT", ""}},
       {"http://zaltlet.example:9876", "http://zaltlet.example:/GetFile?ReturnRaw=t",
        "&FileName=/task/3.myjob.someuser.17/", "/logs/abcdefghijklmnopqrs/",
        "&FileName=/alloc/3.myjob.someuser.17/", "/logs/"}},
      {"url without path",
       {{"ZALTLET_TASK_URL", "http://zaltlet.example:9876"}, {"QUORIX_LOG_DIR", "/logs"}},
       {}},
      {"no log directory",
       {{"ZALTLET_TASK_URL", "http://zaltlet.example:9876/t"}},
       {"http://zaltlet.example:9876", "", "", "", "", ""}},
      // Position 8 is past the scheme's slashes; the slashes of a short URL
      // do not count.
      {"short url", {{"ZALTLET_TASK_URL", "http://a"}, {"QUORIX_LOG_DIR", "/logs"}}, {}},
      {"handle as long as the directory",
       {{"ZALTLET_TASK_URL", "http://h:1/p"}, {"QUORIX_LOG_DIR", "/23456789012345678/"}},
       {"http://h:1", "http://h:4903/GetFile?ReturnRaw=t", "&FileName=/task/3.myjob.someuser.17/",
        "/23456789012345678//", "&FileName=/alloc/3.myjob.someuser.17/", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskEnv env{{"ZALT_TASK_HANDLE", handle}};
    for (const auto& [name, value] : c.variables) env.Set(name, value);
    // A URL with no slash past position 8 leaves all six strings empty even with a log directory.
    // Without a log directory only task_url_base is filled.
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    const ZaltletInfo::LogLocations& logs = record->log_locations();
    EXPECT_EQ(logs.task_url_base, c.expected.task_url_base);
    EXPECT_EQ(logs.log_page_url, c.expected.log_page_url);
    EXPECT_EQ(logs.task_log_file_query, c.expected.task_log_file_query);
    EXPECT_EQ(logs.log_dir_with_slash, c.expected.log_dir_with_slash);
    EXPECT_EQ(logs.alloc_log_file_query, c.expected.alloc_log_file_query);
    EXPECT_EQ(logs.log_root_dir, c.expected.log_root_dir);
  }
}

// Without the handle's first form there is no core: the alloc query has an
// empty directory name.
TEST(ZaltletInfoTest, LogLocationsOfAnUnparsedHandle) {
  FakeTaskEnv env{{"ZALT_TASK_HANDLE", "2147483648.myjob.someuser.17"},
                  {"ZALTLET_TASK_URL", "http://h.example:1/p"},
                  {"QUORIX_LOG_DIR", "/x"}};
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  const ZaltletInfo::LogLocations& logs = record->log_locations();
  EXPECT_EQ(logs.alloc_log_file_query, "&FileName=/alloc//");
  EXPECT_EQ(logs.task_log_file_query, "&FileName=/task/2147483648.myjob.someuser.17/");
  EXPECT_EQ(logs.log_root_dir, "/x");
}

// A flag of -1 leaves the factor to ZALT_MILLIQCUS_PER_CPU divided by 1000: 1500 gives 1.5 and
// -250 gives -0.25. Flags of 0 and NaN count as set values and are used and logged.
TEST(ZaltletInfoTest, QcuScalingFactor) {
  struct Case {
    double flag;
    std::optional<std::string> millis;
    absl::StatusOr<double> expected;
    std::vector<std::string> logged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-1, "1500", 1.5, {}},
      {-1, "-250", -0.25, {}},
      {-1, "1.5", absl::InvalidArgumentError("Value of ZALT_MILLIQCUS_PER_CPU is not a valid integer"), {}},
      {-1, "15x", absl::InvalidArgumentError("Value of ZALT_MILLIQCUS_PER_CPU is not a valid integer"), {}},
      {-1, std::nullopt, absl::FailedPreconditionError("Value of ZALT_MILLIQCUS_PER_CPU is undefined"), {}},
      {-1, "", absl::FailedPreconditionError("Value of ZALT_MILLIQCUS_PER_CPU is undefined"), {}},
      {2.5, "1500", 2.5, {"I Using the value of --override_qcu_scaling_factor=2.5"}},
      {0, std::nullopt, 0.0, {"I Using the value of --override_qcu_scaling_factor=0"}},
      {nan, "1500", nan, {"I Using the value of --override_qcu_scaling_factor=nan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.flag, " ", c.millis.value_or("(unset)")));
    absl::FlagSaver saver;
    // The FlagSaver above restores the flag at the end of each iteration.
    FLAGS_override_qcu_scaling_factor = c.flag;
    FakeTaskEnv env;
    if (c.millis.has_value()) env.Set("ZALT_MILLIQCUS_PER_CPU", *c.millis);
    base_logging::LogCapture capture;
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    // The factor is already computed during construction, so the capture opened before MakeRecord
    // sees its INFO line.
    const absl::StatusOr<double>& factor = record->qcu_scaling_factor();
    EXPECT_EQ(Logged(capture), c.logged);
    ASSERT_EQ(factor.status().code(), c.expected.status().code());
    if (factor.ok()) {
      // NaN never compares equal to itself, so it is checked with isnan.
      if (std::isnan(*c.expected)) {
        EXPECT_TRUE(std::isnan(*factor));
      } else {
        EXPECT_EQ(*factor, *c.expected);
      }
    } else {
      EXPECT_EQ(factor.status().message(), c.expected.status().message());
      // An error status must carry exactly one source location, pointing into zaltletinfo.cc.
      EXPECT_THAT(util::status_library::SourceLocations(factor.status()),
                  ElementsAre(Pair(testing::HasSubstr("zaltletinfo.cc"), testing::_)));
    }
  }
}

// ---- Ports, DNS names and naming-service paths.

TEST(ZaltletInfoTest, CellVariableWins) {
  // ZALT_CELL is answered as it stands, and the bad port "99999" is never parsed.
  FakeTaskEnv env = FakeTaskEnv::Typical();
  env.Set("ZALT_CELL", "yy").Set("ZALT_TASK_HOSTPORTS", "a:99999");
  base_logging::LogCapture capture;
  EXPECT_EQ(MakeRecord(env)->Cell(), "yy");
  // The ports were not looked at (their WARNING would show).
  EXPECT_THAT(Logged(capture), IsEmpty());
}

TEST(ZaltletInfoTest, TypicalTask) {
  FakeTaskEnv env = FakeTaskEnv::Typical();
  base_logging::LogCapture capture;
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  // With no ZALT_CELL, the cell is the label after the user in the first port's DNS name:
  // "api.3.myjob.someuser.xx.zalt.aa.bb" gives "xx".
  EXPECT_EQ(record->Cell(), "xx");  // from port 8080's name

  TaskInfo info;
  ASSERT_TRUE(record->TaskInfoForPort(8080, &info));
  EXPECT_EQ(info.port, 8080);
  EXPECT_EQ(info.port_name, "api");
  EXPECT_EQ(info.cell, "xx");
  EXPECT_EQ(info.locality, "xx");
  // The path is /qrns/<locality>/zalt/<cell>/qrns/<user>/<job>/<index>, followed by ":<port name>"
  // when the name has a leading label.
  EXPECT_EQ(info.qrns_path, "/qrns/xx/zalt/xx/qrns/someuser/myjob/3:api");

  TaskInfo second;
  ASSERT_TRUE(record->TaskInfoForPort(9090, &second));
  EXPECT_EQ(second.port_name, "");
  EXPECT_EQ(second.qrns_path, "/qrns/xx/zalt/xx/qrns/someuser/myjob/3");

  TaskInfo first;
  // Port 0 resolves to the lowest listed port, 8080, because PortMap is ordered by port.
  ASSERT_TRUE(record->TaskInfoForPort(0, &first));
  EXPECT_EQ(first.port, 8080);
  EXPECT_EQ(first.qrns_path, info.qrns_path);
  EXPECT_THAT(Logged(capture), IsEmpty());

  // PortDnsNames and CellLocked expect info_lock to be held, so the lock is taken before calling
  // them.
  absl::MutexLock lock(&ZaltletInfo::info_lock);
  EXPECT_THAT(record->PortDnsNames(),
              ElementsAre(Pair(8080, "api.3.myjob.someuser.xx.zalt.aa.bb"),
                          Pair(9090, "3.myjob.someuser.xx.zalt.aa.bb")));
  // Built once.
  EXPECT_EQ(&record->PortDnsNames(), &record->PortDnsNames());
  EXPECT_EQ(record->CellLocked(), "xx");
}

// The locality defaults to the cell up to its dash, "ab-cd" giving "ab". KEYSTEAD_LOCALITY "Loc"
// overrides it and appears lower-cased as "loc" in the path.
TEST(ZaltletInfoTest, LocalityAndCase) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    bool result;
    const char* cell;
    const char* locality;
    const char* path;
  };
  const Case cases[] = {
      {"cell with a dash",
       {{"ZALT_TASK_HOSTPORTS", "3.myjob.someuser.ab-cd.zalt.aa.bb:80"}},
       true, "ab-cd", "ab", "/qrns/ab/zalt/ab-cd/qrns/someuser/myjob/3"},
      {"locality variable",
       {{"ZALT_TASK_HOSTPORTS", "3.myjob.someuser.ab-cd.zalt.aa.bb:80"},
        {"KEYSTEAD_LOCALITY", "Loc"}},
       true, "ab-cd", "Loc", "/qrns/loc/zalt/ab-cd/qrns/someuser/myjob/3"},
      // The path is lower case; the identity is compared as it is.
      {"upper case",
       {{"ZALT_TASK_HANDLE", "3.MyJob.SomeUser.17"},
        {"ZALT_TASK_HOSTPORTS", "Api.3.MyJob.SomeUser.XX.zalt.aa.bb:80"}},
       true, "XX", "XX", "/qrns/xx/zalt/xx/qrns/someuser/myjob/3:api"},
      {"case differs",
       {{"ZALT_TASK_HANDLE", "3.MyJob.SomeUser.17"},
        {"ZALT_TASK_HOSTPORTS", "3.myjob.someuser.xx.zalt.aa.bb:80"}},
       false, "xx", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskEnv env = FakeTaskEnv::Typical();
    for (const auto& [name, value] : c.variables) env.Set(name, value);
    TaskInfo info;
    // When the handle's "MyJob.SomeUser" differs in case from the DNS name, the check fails. The
    // cell "xx" is still taken, but locality and path stay empty.
    EXPECT_EQ(MakeRecord(env)->TaskInfoForPort(80, &info), c.result);
    EXPECT_EQ(info.cell, c.cell);
    EXPECT_EQ(info.locality, c.locality);
    EXPECT_EQ(info.qrns_path, c.path);
  }
}

// A port missing from the list resets info.port from 77 to 0, logs one ERROR and returns false.
// Identity fields were already filled before the lookup.
TEST(ZaltletInfoTest, PortNotListed) {
  FakeTaskEnv env = FakeTaskEnv::Typical();
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  base_logging::LogCapture capture;
  TaskInfo info;
  info.port = 77;
  EXPECT_FALSE(record->TaskInfoForPort(1234, &info));
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(info.user, "someuser");  // filled before the port was looked up
  EXPECT_THAT(Logged(capture),
              ElementsAre("E ZaltletInfo::GetTaskInfo: Listening port 1234 not found."));
}

// With an unparsable handle neither TaskInfoForPort nor FillTaskInfo writes anything: port 77 and
// cell "kept" survive both.
TEST(ZaltletInfoTest, NotAParsableTaskLeavesTheInfoAlone) {
  FakeTaskEnv env = FakeTaskEnv::Typical();
  env.Set("ZALT_TASK_HANDLE", "nonsense").Set("ZALT_CELL", "zz");
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  TaskInfo info;
  info.port = 77;
  info.cell = "kept";
  EXPECT_FALSE(record->TaskInfoForPort(8080, &info));
  EXPECT_EQ(info.port, 77);
  EXPECT_EQ(info.cell, "kept");
  // FillTaskInfo expects info_lock held, like the other locked accessors.
  absl::MutexLock lock(&ZaltletInfo::info_lock);
  EXPECT_FALSE(record->FillTaskInfo(&info));
  EXPECT_EQ(info.cell, "kept");
}

// The -1 group defaults here differ from a record outside a task, which reports 0, 0, 1 and 0.
TEST(ZaltletInfoTest, DefaultTaskInfo) {
  const TaskInfo info;
  EXPECT_EQ(info.instance_group_id, -1);
  EXPECT_EQ(info.instance_group_logical_index, -1);
  EXPECT_EQ(info.instance_group_size, -1);
  EXPECT_EQ(info.instance_group_scaled_id, -1);
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(info.task_uid, 0);
  EXPECT_FALSE(info.uts_ns_enabled);
}

TEST(ZaltletInfoTest, FillCopiesTheWholeRecord) {
  FakeTaskEnv env = FakeTaskEnv::Typical();
  env.Set("ZALT_CELL", "cc")
      .Set("ZALT_PHYSICAL_CELL", "pc")
      .Set("ZALT_MACHINE_CLUSTER", "mc")
      .Set("ZALT_HOST", "host.example")
      .Set("ZALT_ACCOUNTING_USER", "acct")
      .Set("ZALT_USER_PROD_UID", "1001")
      .Set("ZALT_JOB_UID", "555")
      .Set("ZALT_TASK_UID", "556")
      .Set("KEYSTEAD_LOCALITY", "lo")
      .Set("ZALT_LOCUS_SCALE_SUPERBLOCK", "sb")
      .Set("ZALT_ALLOC_HANDLE", "myalloc.allocuser.2.900")
      .Set("ZALT_MNT_NS_ENABLED", "1")
      .Set("ZALT_PID_NS_ENABLED", "yes")
      .Set("ZALT_UTS_NS_ENABLED", "true")
      .Set("ZALT_TASK_STATE_COUNT_MAP", "RUNNING:3 DEAD:1")
      .Set("ZALT_LAST_TASK_RESTART_STATE", "rs")
      .Set("ZALT_LAST_TASK_RESTART_TIME", "100")
      .Set("ZALT_LAST_TASK_RESTART_TEXT", "rt")
      .Set("ZALT_LAST_TASK_FAILURE_STATE", "fs")
      .Set("ZALT_LAST_TASK_FAILURE_TIME", "200")
      .Set("ZALT_LAST_TASK_FAILURE_TEXT", "ft")
      .Set("ZALT_NUM_PERSISTENT_TASK_RESTARTS", "4")
      .Set("ZALT_INSTANCE_GROUP_ID", "2")
      .Set("ZALT_INSTANCE_GROUP_LOGICAL_INDEX", "1")
      .Set("ZALT_INSTANCE_GROUP_SIZE", "5");
  // The scaled id expected below is 2×5=10. Net and user namespaces are unset and stay false; "1",
  // "yes" and "true" turn the other three on.
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  TaskInfo info;
  info.port = 9;
  info.port_name = "kept";
  info.qrns_path = "kept";
  {
    absl::MutexLock lock(&ZaltletInfo::info_lock);
    ASSERT_TRUE(record->FillTaskInfo(&info));
  }
  EXPECT_EQ(std::make_tuple(info.cell, info.physical_cell, info.machine_cluster, info.host,
                            info.user, info.accounting_user, info.user_prod_uid, info.job,
                            info.job_uid, info.task_index, info.task_uid),
            std::make_tuple("cc", "pc", "mc", "host.example", "someuser", "acct", 1001, "myjob",
                            555, 3, 556));
  // session_uid is empty because MakeRecord uses NoMigrationDir, and without a counter the
  // identifier is never read (NeverReadWithoutACounter).
  EXPECT_EQ(std::make_tuple(info.session_uid, info.locality, info.locus_scale_superblock,
                            info.alloc_user, info.alloc_name, info.alloc_index, info.alloc_uid),
            std::make_tuple("", "lo", "sb", "allocuser", "myalloc", 2, 900));
  EXPECT_EQ(std::make_tuple(info.mnt_ns_enabled, info.net_ns_enabled, info.pid_ns_enabled,
                            info.user_ns_enabled, info.uts_ns_enabled),
            std::make_tuple(true, false, true, false, true));
  EXPECT_THAT(info.task_state_counts, ElementsAre(Pair("DEAD", 1), Pair("RUNNING", 3)));
  EXPECT_EQ(std::make_tuple(info.last_restart_state, info.last_restart_time, info.last_restart_text,
                            info.last_failure_state, info.last_failure_time,
                            info.last_failure_text, info.num_persistent_restarts),
            std::make_tuple("rs", 100, "rt", "fs", 200, "ft", 4));
  EXPECT_EQ(std::make_tuple(info.instance_group_id, info.instance_group_logical_index,
                            info.instance_group_size, info.instance_group_scaled_id),
            std::make_tuple(2, 1, 5, 10));
  // Not the fill's to touch.
  EXPECT_EQ(std::make_tuple(info.port, info.port_name, info.qrns_path),
            std::make_tuple(9, "kept", "kept"));
}

// Empty pieces are skipped, but a piece that is not a host:port pair ends the list. A bad number
// is warned about and skipped. If no pair at all survives, one more WARNING follows.
TEST(ZaltletInfoTest, HostPortLists) {
  using Ports = ZaltletInfo::PortMap;
  struct Case {
    const char* hostports;
    Ports ports;
    std::vector<std::string> logged;
  };
  // For a repeated port, the new name wins only if it ends with the current one and is at least as
  // long. ":80,a:80" gives "a", since "a" ends with the empty name.
  const Case cases[] = {
      {"a:80,,b:81", {{80, "a"}, {81, "b"}}, {}},
      // A piece that is no pair ends the list.
      {"a:80,b,c:82", {{80, "a"}}, {}},
      {"a:80,b:1:2,c:82", {{80, "a"}}, {}},
      {"a:99999",
       {},
       {"W : Zalt port exceeds uint16 max: 99999", "W : hostports with no valid host:ports"}},
      {"a:x,b:90",
       {{90, "b"}},
       {"W : Zalt port is not a number: x"}},
      {"a:65536,b:65535,c:0", {{0, "c"}, {65535, "b"}},
       {"W : Zalt port exceeds uint16 max: 65536"}},
      {",", {}, {"W : hostports with no valid host:ports"}},
      // Only a longer (or equal) name that ends with the current one replaces it.
      {"y.example:80,x.y.example:80", {{80, "x.y.example"}}, {}},
      {"x.y.example:80,y.example:80", {{80, "x.y.example"}}, {}},
      {"y.example:80,z.example:80", {{80, "y.example"}}, {}},
      {":80,a:80", {{80, "a"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostports);
    FakeTaskEnv env = FakeTaskEnv::Typical();
    env.Set("ZALT_TASK_HOSTPORTS", c.hostports);
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    // The capture starts after construction because the list is parsed lazily, on the first
    // PortDnsNames call.
    base_logging::LogCapture capture;
    absl::MutexLock lock(&ZaltletInfo::info_lock);
    EXPECT_EQ(record->PortDnsNames(), c.ports);
    record->PortDnsNames();  // logs nothing more
    EXPECT_EQ(Logged(capture), c.logged);
  }
}

// Only 0 to 65535 are accepted. "4294967296" is refused rather than wrapped to 0, and a sign or an
// empty string gives nothing.
TEST(ParsePortTest, Bounds) {
  EXPECT_EQ(zalt::ParsePort("0"), 0);
  EXPECT_EQ(zalt::ParsePort("65535"), 65535);
  EXPECT_EQ(zalt::ParsePort("65536"), std::nullopt);
  EXPECT_EQ(zalt::ParsePort("4294967296"), std::nullopt);  // not a 32-bit number
  EXPECT_EQ(zalt::ParsePort("-1"), std::nullopt);
  EXPECT_EQ(zalt::ParsePort(""), std::nullopt);
}

TEST(ZaltletInfoTest, NoPortsIsFalseWithoutAnError) {
  FakeTaskEnv env = FakeTaskEnv::Typical();
  env.Unset("ZALT_TASK_HOSTPORTS");
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
  base_logging::LogCapture capture;
  TaskInfo info;
  info.port = 5;
  // No hostports means false with port reset from 5 to 0, and no ERROR line. Cell then has no name
  // to take a label from.
  EXPECT_FALSE(record->TaskInfoForPort(0, &info));
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(record->Cell(), "");
  // At most the INFO line about the empty variable (once a minute per
  // process, so maybe already written by an earlier test).
  for (const std::string& line : Logged(capture)) {
    EXPECT_EQ(line, "I : No Zalt task hostports found in the environment");
  }
}

// The pattern is built from this task's index 3, job and user. Its two groups capture an optional
// leading port name and the cell label.
TEST(ZaltletInfoTest, DnsNameOfAnotherTask) {
  const std::string pattern =
      R"re("(?:([^.]+)\.)?3\.myjob\.someuser\.([^.]+)\.zalt\.[^.]+\.[^.]+")re";
  struct Case {
    const char* dns_name;
    const char* port_name;
    const char* cell;
  };
  // A name of the general task form that names another task still yields its port name and cell. A
  // name of another form yields neither.
  const Case cases[] = {
      {"api.4.myjob.someuser.zz.zalt.aa.bb", "api", "zz"},
      {"3.otherjob.someuser.zz.zalt.aa.bb", "", "zz"},
      {"3.myjob.otheruser.zz.zalt.aa.bb", "", "zz"},
      // Matches as text; the index does not convert, so it names no task.
      {"api.99999999999.myjob.someuser.zz.zalt.aa.bb", "api", "zz"},
      // Not of the task form: nothing is taken from it.
      {"foo.example", "", ""},
      {"3.myjob.someuser.zz.notzalt.aa.bb", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dns_name);
    FakeTaskEnv env = FakeTaskEnv::Typical();
    env.Set("ZALT_TASK_HOSTPORTS", absl::StrCat(c.dns_name, ":80"));
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env);
    base_logging::LogCapture capture;
    TaskInfo info;
    EXPECT_FALSE(record->TaskInfoForPort(80, &info));
    EXPECT_EQ(info.port, 80);
    EXPECT_EQ(info.port_name, c.port_name);
    EXPECT_EQ(info.cell, c.cell);
    EXPECT_EQ(info.qrns_path, "");
    // The ERROR is logged on two lines, and the second is aligned under the first with 34 blanks.
    EXPECT_THAT(Logged(capture),
                ElementsAre(absl::StrCat("E ZaltletInfo::GetTaskInfo: Couldn't match DNS name \"",
                                         c.dns_name, "\""),
                            absl::StrCat("E ", std::string(34, ' '), "against pattern ", pattern)));
    // The cell fallback takes the label all the same.
    EXPECT_EQ(record->Cell(), c.cell);
  }
}

// ---- The session identifier after migrations.

class SessionTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so session_ must stay above working_dir_, which
  // calls session_.work_dir().
  FakeSession session_{"s-1"};
  ScopedEnvVar working_dir_{"SHIFTWELL_KARROW_WORKING_DIR", session_.work_dir()};
  FakeTaskEnv env_ = FakeTaskEnv::Typical();

  // Uses port 0 so the answer does not depend on which port is listed first. It expects the
  // request to succeed.
  std::string SessionUid(ZaltletInfo& record) {
    TaskInfo info;
    EXPECT_TRUE(record.TaskInfoForPort(0, &info));
    return info.session_uid;
  }
};

TEST_F(SessionTest, ReadOnTheFirstRequestAndAfterEachMigration) {
  // Starting at 4294967295 makes start + 1 wrap to 0. The identifier must still be reread, so what
  // matters is that the count changes, not that it grows.
  for (const uint32_t start : {0u, 1u, 4294967295u}) {
    SCOPED_TRACE(start);
    session_.SetUid("s-1");
    FakeMigrationDir migration(start);
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env_, migration.path());
    ASSERT_TRUE(record->has_migration_count());
    EXPECT_EQ(SessionUid(*record), "s-1");
    session_.SetUid("s-2");
    // The count has not moved, so the cached "s-1" is returned although the file now holds "s-2".
    EXPECT_EQ(SessionUid(*record), "s-1");  // no migration since
    migration.SetCount(start + 1);
    EXPECT_EQ(SessionUid(*record), "s-2");
    session_.SetUid("s-3");
    // Going back from start + 1 to start is still a change, so "s-3" is read.
    migration.SetCount(start);  // any change of the count is a migration
    EXPECT_EQ(SessionUid(*record), "s-3");
  }
}

// Without a counter file the identifier is never read, so it stays empty even though "s-1" is on
// disk.
TEST_F(SessionTest, NeverReadWithoutACounter) {
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env_);
  EXPECT_FALSE(record->has_migration_count());
  EXPECT_EQ(SessionUid(*record), "");
}

// A counter file the reader cannot use is no counter: the record is built
// and answers, without the identifier (and without a fault at the first read
// of an empty file's page).
TEST_F(SessionTest, ShortCounterFilesMeanNoCounter) {
  // Zero and two bytes are both shorter than the four-byte count, so neither file counts as a
  // counter.
  for (const std::string& bytes : {std::string(), std::string("\x01\x00", 2)}) {
    SCOPED_TRACE(bytes.size());
    FakeMigrationDir migration(0);
    migration.WriteCountBytes(bytes);
    std::unique_ptr<ZaltletInfo> record = MakeRecord(env_, migration.path());
    EXPECT_FALSE(record->has_migration_count());
    EXPECT_EQ(SessionUid(*record), "");
  }
}

TEST_F(SessionTest, UnreadableSessionFileIsAnEmptyIdentifier) {
  ::unlink(session_.uid_path().c_str());
  // A FIFO at the session path gives an empty identifier at once rather than a wait for a writer.
  ASSERT_EQ(::mkfifo(session_.uid_path().c_str(), 0644), 0);
  FakeMigrationDir migration(2);
  std::unique_ptr<ZaltletInfo> record = MakeRecord(env_, migration.path());
  EXPECT_EQ(SessionUid(*record), "");
  ::unlink(session_.uid_path().c_str());
  session_.SetUid("s-9");
  // After the FIFO is replaced by a file, the count change from 2 to 3 makes the record reread,
  // and it finds "s-9".
  migration.SetCount(3);
  EXPECT_EQ(SessionUid(*record), "s-9");
}

}  // namespace
