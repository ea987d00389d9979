// The host name's sources with injected inputs (identity files, host-name
// functions, resolvers), the refresh policies over a migration directory of
// the test's, and test overrides (in fresh processes, since the first
// override makes test values active for the rest of a process).
#include "production/machine_locality/lib/hostname.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"
#include "testing/production_stub/internal/testvalue_testing.h"
#include "zalt/zaltletlib/fake_task_test_util.h"
#include "zalt/zaltletlib/zaltletinfo.h"

namespace machine_locality {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(ShortHostnameTest, CutsAtTheFirstDotColonOrWhiteSpace) {
  const struct {
    std::string name, short_name;
  } cases[] = {
      {"abc1.rack3.example", "abc1"},
      {"abc1.example:80", "abc1"},  // the dot comes first
      {"abc1:80.x", "abc1"},        // the colon comes first
      {"abc1:8080", "abc1"},
      {"ab c1.example", "ab"},
      {"abc\t1", "abc"},
      {"abc1\n", "abc1"},
      {"abc1", "abc1"},
      {"", ""},
      {".example", ""},
      // Bytes of 0x80 and more are no white space in the C locale.
      {"\xe9t\xe9.example", "\xe9t\xe9"},
      {"a\xa0" "b\x85" "c:1", "a\xa0" "b\x85" "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortHostname(c.name), c.short_name) << c.name;
}

// ---------------------------------------------------------------------------
// The system host name, with a fake gethostname and a fake resolver.

struct FakeSystem {
  std::string name;  // what gethostname fills in (its NUL too, when it fits)
  int fail_errno = 0;
  int calls = 0;
  // The resolver: its answer and what it was asked.
  int resolver_result = 0;
  bool resolver_returns_list = true;
  std::optional<std::string> canonical_name;
  std::vector<std::string> resolved;
  bool hints_ok = true;
  int freed = 0;
};
FakeSystem* g_fake = nullptr;

int FakeGethostname(char* buffer, size_t length) {
  ++g_fake->calls;
  if (g_fake->fail_errno != 0) {
    errno = g_fake->fail_errno;
    return -1;
  }
  // As the kernel does: the name and its NUL, or the name cut to the buffer.
  memcpy(buffer, g_fake->name.data(), std::min(length, g_fake->name.size()));
  if (g_fake->name.size() < length) buffer[g_fake->name.size()] = '\0';
  return 0;
}

int FakeGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** result) {
  g_fake->resolved.emplace_back(node);
  g_fake->hints_ok = service == nullptr && hints != nullptr &&
                     hints->ai_flags == AI_CANONNAME && hints->ai_socktype == SOCK_STREAM &&
                     hints->ai_family == 0 && hints->ai_protocol == 0 &&
                     hints->ai_addrlen == 0 && hints->ai_addr == nullptr &&
                     hints->ai_canonname == nullptr && hints->ai_next == nullptr;
  if (g_fake->resolver_result != 0) return g_fake->resolver_result;
  if (!g_fake->resolver_returns_list) {
    *result = nullptr;
    return 0;
  }
  auto* first = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
  if (g_fake->canonical_name.has_value()) first->ai_canonname = strdup(g_fake->canonical_name->c_str());
  *result = first;
  return 0;
}

void FakeFreeaddrinfo(struct addrinfo* list) {
  ++g_fake->freed;
  free(list->ai_canonname);
  free(list);
}

const hostname_internal::Resolver kFakeResolver{&FakeGetaddrinfo, &FakeFreeaddrinfo};

class SystemHostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own environment has no UTS namespace of a task; that case
    // runs in a child process (hostname_process_test.cc).
    ASSERT_FALSE(ZaltletInfo::UtsNamespaceEnabled());
    g_fake = &fake_;
  }
  void TearDown() override { g_fake = nullptr; }

  std::string Get() {
    return hostname_internal::GetSystemHostname(&FakeGethostname, kFakeResolver);
  }

  FakeSystem fake_;
};

TEST_F(SystemHostnameTest, DottedNameIsTakenWithoutTheResolver) {
  fake_.name = "abc1.rack3.example";
  EXPECT_EQ(Get(), "abc1.rack3.example");
  EXPECT_THAT(fake_.resolved, IsEmpty());
}

TEST_F(SystemHostnameTest, DotlessNameIsWidenedByTheResolver) {
  const struct {
    const char* label;
    int resolver_result;
    bool returns_list;
    std::optional<std::string> canonical_name;
    std::string expected;
    int freed;
  } cases[] = {
      {"canonical name", 0, true, "abc1.rack3.example", "abc1.rack3.example", 1},
      {"no canonical name", 0, true, std::nullopt, "abc1", 1},
      {"no result", 0, false, std::nullopt, "abc1", 0},
      {"failure", EAI_NONAME, true, "unused.example", "abc1", 0},
      {"temporary failure", EAI_AGAIN, true, "unused.example", "abc1", 0},
  };
  for (const auto& c : cases) {
    fake_ = FakeSystem{};
    fake_.name = "abc1";
    fake_.resolver_result = c.resolver_result;
    fake_.resolver_returns_list = c.returns_list;
    fake_.canonical_name = c.canonical_name;
    EXPECT_EQ(Get(), c.expected) << c.label;
    EXPECT_THAT(fake_.resolved, ElementsAre("abc1")) << c.label;
    EXPECT_TRUE(fake_.hints_ok) << c.label;
    EXPECT_EQ(fake_.freed, c.freed) << c.label;
  }
}

TEST_F(SystemHostnameTest, NameOf256BytesWithoutNul) {
  fake_.name = std::string(251, 'a') + ".b.cd";
  ASSERT_EQ(fake_.name.size(), 256u);
  EXPECT_EQ(Get(), fake_.name);
  EXPECT_THAT(fake_.resolved, IsEmpty());

  // Without a dot, the resolver is asked for all 256 bytes.
  fake_.name = std::string(256, 'a');
  fake_.canonical_name = "a.example";
  EXPECT_EQ(Get(), "a.example");
  EXPECT_THAT(fake_.resolved, ElementsAre(std::string(256, 'a')));
}

TEST_F(SystemHostnameTest, NameEndsAtItsNul) {
  fake_.name = std::string("abc1\0.example", 13);
  fake_.resolver_result = EAI_NONAME;
  EXPECT_EQ(Get(), "abc1");
  EXPECT_THAT(fake_.resolved, ElementsAre("abc1"));
}

TEST_F(SystemHostnameTest, FailedCallGivesTheEmptyName) {
  fake_.fail_errno = EPERM;
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(fake_.calls, 1);
  EXPECT_THAT(fake_.resolved, IsEmpty());
}

// ---------------------------------------------------------------------------
// The identity file first, then the system host name.

constexpr char kIdentityType[] = "security_prodid.QuorixMachineIdentityProto";
constexpr char kIdentitySchema[] = "logs/proto/security/prodid/core/machine_identity.proto";

class ComputeHostnameTest : public SystemHostnameTest {
 protected:
  // An identity file holding the message of `text`.
  std::string IdentityFile(const std::string& text) {
    absl::StatusOr<std::string> bytes =
        identity_schemas::ProtocEncode(kIdentityType, kIdentitySchema, text);
    EXPECT_TRUE(bytes.ok()) << bytes.status();
    return WriteFile(bytes.value_or(""));
  }
  std::string WriteFile(const std::string& bytes) {
    const std::string path = base_testing::MakeTempDir("identity") + "/machine_identity.pb";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string Compute(const std::string& identity_path) {
    return hostname_internal::ComputeHostname(identity_path, &FakeGethostname, kFakeResolver);
  }

  // The messages of the captured lines that this library logged.
  static std::vector<std::string> Logged(const base_logging::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& e : capture.entries()) {
      if (e.basename == "hostname.cc") lines.push_back(e.message);
    }
    return lines;
  }

  // The note of an unreadable identity file, as it is logged when standard
  // error is not a terminal (as under CTest).
  static std::vector<std::string> NoteUnlessTerminal(const std::string& path) {
    if (isatty(STDERR_FILENO)) return {};
    return {"Note: we could not read a QMI proto at '" + path +
            "'. If this is a prod machine, it is probably broken. If it is a non-prod machine "
            "(corp, vernlow etc), this is ok."};
  }
};

TEST_F(ComputeHostnameTest, IdentityFqdnComesFirstAndSkipsTheSystem) {
  fake_.name = "sys1.example";
  const std::string path = IdentityFile(
      "fqdn: \"abc1.rack3.example\" security_realms: \"r\" tessal_rack_labels: \"x\"");
  EXPECT_EQ(ReadMachineIdentityFqdn(path), "abc1.rack3.example");
  absl::SetFlag(&FLAGS_v, 1);
  base_logging::LogCapture capture;
  EXPECT_EQ(Compute(path), "abc1.rack3.example");
  absl::SetFlag(&FLAGS_v, 0);
  EXPECT_EQ(fake_.calls, 0);
  EXPECT_THAT(Logged(capture), ElementsAre("Using QMI hostname: \"abc1.rack3.example\""));
}

TEST_F(ComputeHostnameTest, UnknownFieldsDoNotVoidTheFile) {
  // Field 99 (varint 7) after the fqdn: kept as unknown, the parse succeeds.
  const std::string path = WriteFile(std::string("\x0a\x04" "abc1" "\x98\x06\x07", 9));
  EXPECT_EQ(ReadMachineIdentityFqdn(path), "abc1");
}

TEST_F(ComputeHostnameTest, EmptyFqdnFallsBackToTheSystemWithoutANote) {
  fake_.name = "sys1.example";
  const std::string path = IdentityFile("fqdn: \"\" security_realms: \"r\"");
  base_logging::LogCapture capture;
  EXPECT_EQ(ReadMachineIdentityFqdn(path), "");
  EXPECT_EQ(Compute(path), "sys1.example");
  EXPECT_THAT(Logged(capture), IsEmpty());
  EXPECT_EQ(fake_.calls, 1);
}

TEST_F(ComputeHostnameTest, OwnerWithoutItsRequiredFieldVoidsTheFile) {
  fake_.name = "sys1.example";
  const std::string path = IdentityFile("fqdn: \"abc1.example\" owner { hestrel_user {} }");
  base_logging::LogCapture capture;
  EXPECT_EQ(Compute(path), "sys1.example");
  // The protobuf library's own error, in our log at its own location.
  std::vector<std::string> protobuf_errors;
  for (const auto& e : capture.entries()) {
    if (e.severity == base_logging::ERROR && e.basename != "hostname.cc") {
      protobuf_errors.push_back(e.message);
    }
  }
  ASSERT_EQ(protobuf_errors.size(), 1u);
  EXPECT_THAT(protobuf_errors[0],
              HasSubstr("security_prodid.QuorixMachineIdentityProto\" because it is missing "
                        "required fields: owner.hestrel_user.user_id"));
  EXPECT_EQ(Logged(capture), NoteUnlessTerminal(path));
}

TEST_F(ComputeHostnameTest, UnreadableFilesFallBackToTheSystem) {
  fake_.name = "sys1.example";
  const std::string dir = base_testing::MakeTempDir("identity");
  // A FIFO nobody writes (no wait for a writer) and a file longer than
  // kMaxIdentityFileBytes that would parse whole: an fqdn, then an unknown
  // field of 1 MiB (field 99, length-delimited).
  const std::string fifo = dir + "/fifo.pb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string longer = WriteFile(std::string("\x0a\x04" "abc1" "\x9a\x06\x80\x80\x40", 11) +
                                       std::string(size_t{1} << 20, 'x'));
  for (const std::string& path :
       {dir + "/missing.pb", dir, WriteFile("\xff\xff\xff"), WriteFile(""), fifo, longer}) {
    base_logging::LogCapture capture;
    EXPECT_EQ(Compute(path), "sys1.example") << path;
    EXPECT_EQ(Logged(capture), NoteUnlessTerminal(path)) << path;
  }
}

TEST_F(ComputeHostnameTest, NeitherSourceGivesTheEmptyNameAndAnError) {
  fake_.fail_errno = EINVAL;
  const std::string path = base_testing::MakeTempDir("identity") + "/missing.pb";
  base_logging::LogCapture capture;
  EXPECT_EQ(Compute(path), "");
  std::vector<std::string> expected = NoteUnlessTerminal(path);
  expected.push_back("Unable determine the machine hostname!");
  EXPECT_EQ(Logged(capture), expected);
  EXPECT_EQ(capture.entries().back().severity, base_logging::ERROR);
}

TEST_F(ComputeHostnameTest, SystemNameIsLoggedAtVerboseLevelOne) {
  fake_.name = "abc1";
  fake_.canonical_name = "abc1.rack3.example";
  IdentityFile("fqdn: \"\"");
  absl::SetFlag(&FLAGS_v, 1);
  base_logging::LogCapture capture;
  EXPECT_EQ(Compute(IdentityFile("fqdn: \"\"")), "abc1.rack3.example");
  absl::SetFlag(&FLAGS_v, 0);
  EXPECT_THAT(Logged(capture), ElementsAre("Using system hostname: \"abc1.rack3.example\""));
}

// ---------------------------------------------------------------------------
// Refresh policies. Test values are not active in this process (overrides
// are tested in child processes below).

// A computation that counts its runs and names each value by the run.
struct CountingComputation {
  std::atomic<int> runs{0};
  std::function<void()> during;  // runs inside the computation, if set
  RefreshingValue::Computation Get() {
    return [this] {
      const int run = ++runs;
      if (during) during();
      return "value-" + std::to_string(run);
    };
  }
};

TEST(RefreshPolicyTest, KindsWithoutMigration) {
  ASSERT_FALSE(production_stub::TestValuesActive());
  const struct {
    RefreshPolicy::Kind kind;
    int runs_after_three_reads;
  } cases[] = {
      {RefreshPolicy::kNever, 1},
      {RefreshPolicy::kAlways, 4},
      {RefreshPolicy::kNeverUnlessTesting, 1},
      {RefreshPolicy::kAlwaysUnlessTesting, 4},
      // Kind 3, and any unknown kind as kind 3: the first comparison sees a
      // value for the first time, which counts as a change; then none.
      {RefreshPolicy::kOnTestValueChange, 2},
      {static_cast<RefreshPolicy::Kind>(7), 2},
      {static_cast<RefreshPolicy::Kind>(-1), 2},
  };
  for (const auto& c : cases) {
    CountingComputation computation;
    RefreshingValue value(computation.Get(), std::make_unique<RefreshPolicy>(c.kind));
    EXPECT_EQ(computation.runs.load(), 1) << c.kind;
    std::string last;
    for (int i = 0; i < 3; ++i) last = value.Get();
    EXPECT_EQ(computation.runs.load(), c.runs_after_three_reads) << c.kind;
    EXPECT_EQ(last, "value-" + std::to_string(c.runs_after_three_reads)) << c.kind;
  }
}

TEST(RefreshPolicyTest, KindFivePublishesAndRetiresOnEveryRead) {
  rcu::Domain& domain = hostname_internal::HostnameRcuDomain();
  CountingComputation computation;
  RefreshingValue value(computation.Get(),
                        std::make_unique<RefreshPolicy>(RefreshPolicy::kAlwaysUnlessTesting));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(value.Get(), "value-" + std::to_string(i + 2));
  // Every replaced string is freed by the callback thread (start-up ran).
  const auto deadline = absl::Now() + absl::Seconds(10);
  while (domain.PendingCallbacks() != 0 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(1));
  EXPECT_EQ(domain.PendingCallbacks(), 0);
}

class MigrationPolicyTest : public ::testing::TestWithParam<RefreshPolicy::Kind> {
 protected:
  std::unique_ptr<zalt::MigrationInfo> Info() {
    absl::StatusOr<std::unique_ptr<zalt::MigrationInfo>> info =
        zalt::MigrationInfo::Create(migration_.path());
    EXPECT_TRUE(info.ok()) << info.status();
    return info.ok() ? *std::move(info) : nullptr;
  }
  zalt_testing::FakeMigrationDir migration_{/*count=*/3};
};

TEST_P(MigrationPolicyTest, RecomputesOnceAfterEachMigration) {
  CountingComputation computation;
  RefreshingValue value(computation.Get(), std::make_unique<RefreshPolicy>(GetParam(), Info()));
  // The count at construction (3) is no migration.
  EXPECT_EQ(value.Get(), "value-1");
  EXPECT_EQ(value.Get(), "value-1");
  migration_.SetCount(4);
  EXPECT_EQ(value.Get(), "value-2");
  EXPECT_EQ(value.Get(), "value-2");
  // A count that jumps is one migration as seen from here; one that goes
  // back is none.
  migration_.SetCount(9);
  EXPECT_EQ(value.Get(), "value-3");
  migration_.SetCount(5);
  EXPECT_EQ(value.Get(), "value-3");
  EXPECT_EQ(computation.runs.load(), 3);
}

TEST_P(MigrationPolicyTest, MigrationDuringTheComputationRecomputesOnceMore) {
  CountingComputation computation;
  RefreshingValue value(computation.Get(), std::make_unique<RefreshPolicy>(GetParam(), Info()));
  // The second run (the refresh after the first migration) sees another
  // migration happen while it computes.
  computation.during = [&] {
    if (computation.runs.load() == 2) migration_.SetCount(5);
  };
  migration_.SetCount(4);
  EXPECT_EQ(value.Get(), "value-3");
  EXPECT_EQ(computation.runs.load(), 3);
  EXPECT_EQ(value.Get(), "value-3");
}

INSTANTIATE_TEST_SUITE_P(OnMigration, MigrationPolicyTest,
                         ::testing::Values(RefreshPolicy::kOnMigration,
                                           RefreshPolicy::kOnMigrationUnlessTesting));

TEST(RefreshPolicyDeathTest, MigrationKindNeedsMigrationInformation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ RefreshPolicy policy(RefreshPolicy::kOnMigration); },
               "a refresh on migration needs the migration information");
}

// ---------------------------------------------------------------------------
// Test overrides, each in a fresh process.

// The override's current value, changed by the test while readers run.
absl::Mutex g_override_mu;
std::string g_override_value ABSL_GUARDED_BY(g_override_mu);

void SetOverride(const std::string& value) {
  absl::MutexLock lock(&g_override_mu);
  g_override_value = value;
}

production_stub::ScopedTestValue<std::string>* NewHostnameOverride() {
  return new production_stub::ScopedTestValue<std::string>(
      kHostnameTestValueLabel, [](std::string* name) {
        absl::MutexLock lock(&g_override_mu);
        *name = g_override_value;
      });
}

// Checks `condition` in a child of a death test; a failure ends it with 1
// after naming the condition on standard error.
//
// Children that compute the real host name first mark the task as one with a
// UTS namespace of its own, so that no resolver is asked.
void NoResolverInThisProcess() { setenv("ZALT_UTS_NS_ENABLED", "true", 1); }

#define CHILD_CHECK(condition)                                        \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "child check failed: %s\n", #condition);        \
      _exit(1);                                                       \
    }                                                                 \
  } while (0)

TEST(HostnameOverrideDeathTest, OverrideChangesWhatHostnameReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoResolverInThisProcess();
        SetOverride("override-1.example");
        NewHostnameOverride();
        // Test values are active before the first call: the cache's policy
        // follows the override (kind 3).
        CHILD_CHECK(Hostname() == "override-1.example");
        CHILD_CHECK(hostname_internal::HostnameCache().policy().kind() ==
                    RefreshPolicy::kOnTestValueChange);
        SetOverride("override-2.example");
        CHILD_CHECK(Hostname() == "override-2.example");
        CHILD_CHECK(ShortHostname(Hostname()) == "override-2");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostnameOverrideDeathTest, ValueRecomputesWhenTheOverrideChanges) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOverride("a");
        NewHostnameOverride();
        for (RefreshPolicy::Kind kind :
             {RefreshPolicy::kOnTestValueChange, RefreshPolicy::kNeverUnlessTesting,
              RefreshPolicy::kAlwaysUnlessTesting}) {
          SetOverride("a");
          CountingComputation computation;
          // The policy has seen the override's value at construction.
          RefreshingValue value(computation.Get(), std::make_unique<RefreshPolicy>(kind));
          CHILD_CHECK(value.Get() == "value-1");
          CHILD_CHECK(value.Get() == "value-1");
          SetOverride("b");
          CHILD_CHECK(value.Get() == "value-2");
          CHILD_CHECK(value.Get() == "value-2");
          CHILD_CHECK(computation.runs.load() == 2);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostnameOverrideDeathTest, OverrideOfAnotherTypeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NoResolverInThisProcess();
        new production_stub::ScopedTestValue<int>(
            kHostnameTestValueLabel, production_stub::TestValueTypeId<int>(), [](void*) {});
        Hostname();
      },
      "Check failed: entry->type_id == type_id type mismatch for label "
      "machine_locality\\.hostname");
}

TEST(HostnameOverrideDeathTest, WithoutOverridesNothingIsAdjustedOrLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoResolverInThisProcess();
        CHILD_CHECK(!production_stub::TestValuesActive());
        CHILD_CHECK(hostname_internal::HostnameCache().policy().kind() ==
                    RefreshPolicy::kNeverUnlessTesting);
        base_logging::LogCapture capture;
        const std::string first = Hostname();
        CHILD_CHECK(Hostname() == first);
        for (const auto& e : capture.entries()) {
          CHILD_CHECK(!absl::StrContains(e.message, "adjusting value"));
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace machine_locality
