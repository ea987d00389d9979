#include "base/nsscache.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

using UserCache = NSSInfo<uid_t, passwd>;

// ---------------------------------------------------------------------------
// NSSInfo with a scripted system call.

// The scripted system: answers ERANGE while the buffer is smaller than
// `needed`, then finds the record or not; records every buffer size.
struct Script {
  size_t needed = 0;
  bool found = true;
  int error = 0;  // returned instead of an answer when not 0
  std::vector<size_t> sizes;
};
Script* g_script = nullptr;

int ScriptedLookup(const uid_t& uid, passwd* record, char* buffer, size_t size, passwd** result) {
  g_script->sizes.push_back(size);
  *result = nullptr;
  if (g_script->error != 0) return g_script->error;
  if (size < g_script->needed) return ERANGE;
  if (!g_script->found) return 0;
  std::strcpy(buffer, "scripted");
  record->pw_name = buffer;
  record->pw_uid = uid;
  *result = record;
  return 0;
}

TEST(NSSInfoTest, BufferGrowsEightfoldBelow512KiBThenTwofold) {
  constexpr size_t K = 1024;
  struct Case {
    size_t needed;
    int error;
    bool found;
    std::vector<size_t> sizes;  // the buffer sizes the system saw
  };
  const Case cases[] = {
      {100, 0, true, {K}},
      {K + 1, 0, true, {K, 8 * K}},  // a record just over the first buffer
      {8 * K + 1, 0, true, {K, 8 * K, 64 * K}},
      {512 * K + 1, 0, true, {K, 8 * K, 64 * K, 512 * K, 1024 * K}},
      {1024 * K + 1, 0, true, {K, 8 * K, 64 * K, 512 * K, 1024 * K, 2048 * K}},
      // A system that never has room enough gives up at 64 MiB.
      {SIZE_MAX,
       0,
       false,
       {K, 8 * K, 64 * K, 512 * K, 1024 * K, 2048 * K, 4096 * K, 8192 * K, 16384 * K, 32768 * K,
        65536 * K}},
      // Any other failure is "not found", asked once.
      {0, EIO, false, {K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    Script script{.needed = c.needed, .error = c.error};
    g_script = &script;
    UserCache cache(ScriptedLookup);
    auto rec = cache.Lookup(7, absl::Hours(1));
    EXPECT_EQ(rec->found, c.found);
    EXPECT_EQ(script.sizes, c.sizes);
    EXPECT_EQ(rec->buffer.size(), c.sizes.back());
    if (c.found) {
      EXPECT_STREQ(rec->record.pw_name, "scripted");
    }
  }
  g_script = nullptr;
}

TEST(NSSInfoTest, AnswersLiveForTheirTtlFoundOrNot) {
  struct Case {
    bool found;
    absl::Duration ttl;
    size_t system_calls;  // for three look-ups
  };
  const Case cases[] = {
      {true, absl::Hours(1), 1},
      {false, absl::Hours(1), 1},  // negative answers are cached too
      {true, absl::ZeroDuration(), 3},
      {false, absl::ZeroDuration(), 3},
      {true, absl::Seconds(-5), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.found << " " << c.ttl);
    Script script{.found = c.found};
    g_script = &script;
    UserCache cache(ScriptedLookup);
    auto first = cache.Lookup(7, c.ttl);
    auto second = cache.Lookup(7, c.ttl);
    cache.Lookup(7, c.ttl);
    EXPECT_EQ(script.sizes.size(), c.system_calls);
    EXPECT_EQ(first == second, c.system_calls == 1);
    EXPECT_EQ(second->found, c.found);
  }
  g_script = nullptr;
}

TEST(NSSInfoTest, ExpiredAnswerIsAskedAgain) {
  Script script;
  g_script = &script;
  UserCache cache(ScriptedLookup);
  auto old = cache.Lookup(7, absl::Milliseconds(50));
  absl::SleepFor(absl::Milliseconds(100));
  auto fresh = cache.Lookup(7, absl::Hours(1));
  EXPECT_EQ(script.sizes.size(), 2u);
  EXPECT_NE(old, fresh);
  // The caller that held the old record still has it intact.
  EXPECT_STREQ(old->record.pw_name, "scripted");
  g_script = nullptr;
}

// A system call that blocks until released, to show that readers of cached
// answers never wait for it.
absl::Notification* g_call_started = nullptr;
absl::Notification* g_release_call = nullptr;

int BlockingLookup(const uid_t& uid, passwd* record, char* buffer, size_t size, passwd** result) {
  if (uid == 1) {
    g_call_started->Notify();
    g_release_call->WaitForNotification();
  }
  std::strcpy(buffer, uid == 1 ? "slow" : "cached");
  record->pw_name = buffer;
  *result = record;
  return 0;
}

TEST(NSSInfoTest, CachedAnswersDoNotWaitForASystemCall) {
  UserCache cache(BlockingLookup);
  absl::Notification started, release;
  g_call_started = &started;
  g_release_call = &release;
  ASSERT_STREQ(cache.Lookup(2, absl::Hours(1))->record.pw_name, "cached");

  std::thread slow(
      [&cache] { EXPECT_STREQ(cache.Lookup(1, absl::Hours(1))->record.pw_name, "slow"); });
  started.WaitForNotification();
  absl::Notification answered;
  std::thread reader([&] {
    EXPECT_STREQ(cache.Lookup(2, absl::Hours(1))->record.pw_name, "cached");
    answered.Notify();
  });
  EXPECT_TRUE(answered.WaitForNotificationWithTimeout(absl::Seconds(30)))
      << "a cached look-up waited for another key's system call";
  release.Notify();
  slow.join();
  reader.join();
}

// ---------------------------------------------------------------------------
// The real look-ups, against a user and group database of our own served by
// nss_wrapper (Debian package libnss-wrapper), which must be preloaded: the
// test runs itself again as a child process with the wrapper in place.

constexpr int kWrapperNotActive = 77;
constexpr char kChildMarker[] = "NSSCACHE_TEST_CHILD";

// Rewrites `path` with `contents` and a modification time that differs
// from any earlier one, so that the wrapper reads it again.
void RewriteDatabase(const std::string& path, const std::string& contents) {
  static int generation = 0;
  const std::string tmp = path + ".new";
  std::ofstream(tmp) << contents;
  const time_t when = time(nullptr) + 100 * ++generation;
  utimbuf times{when, when};
  ASSERT_EQ(utime(tmp.c_str(), &times), 0);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

const std::string kBigGecos(1100, 'g');
std::string Passwd(const std::string& extra) {
  return "alice:x:31000:100:Alice:/home/alice:/bin/sh\n"
         "big:x:4242:100:" +
         kBigGecos + ":/home/big:/bin/sh\n" + extra;
}

void ChildCases() {
  using EnabledFn = bool (*)();
  auto enabled = reinterpret_cast<EnabledFn>(dlsym(RTLD_DEFAULT, "nss_wrapper_enabled"));
  if (enabled == nullptr || !enabled()) _exit(kWrapperNotActive);
  const std::string passwd_path = std::getenv("NSS_WRAPPER_PASSWD");
  const uid_t euid = geteuid();
  absl::SetFlag(&FLAGS_nsscache_timeout, 3600);

  // uid 0 is "root" with no entry for it.
  EXPECT_EQ(getpwuid(0), nullptr);
  EXPECT_EQ(UserNameFromUid(0), "root");

  // The effective user has no entry; its name, once asked for, stays even
  // when the entry appears and nothing else is cached.
  EXPECT_EQ(GetCurrentUserName(), "");
  absl::SetFlag(&FLAGS_nsscache_timeout, 0);
  RewriteDatabase(passwd_path,
                  Passwd("later:x:" + std::to_string(euid) + ":100::/home/later:/bin/sh\n"));
  ASSERT_NE(getpwuid(euid), nullptr);
  EXPECT_EQ(GetCurrentUserName(), "");
  RewriteDatabase(passwd_path, Passwd(""));
  absl::SetFlag(&FLAGS_nsscache_timeout, 3600);

  // A record larger than the first 1024-byte buffer, fetched once it has
  // grown to 8192 bytes.
  uid_t uid = 99;
  EXPECT_TRUE(LookupUIDByName("big", &uid));
  EXPECT_EQ(uid, 4242u);
  auto big = nsscache_internal::UsersByName().Lookup("big", absl::Hours(1));
  EXPECT_TRUE(big->found);
  EXPECT_EQ(big->buffer.size(), 8192u);
  EXPECT_EQ(std::string(big->record.pw_gecos), kBigGecos);
  EXPECT_EQ(UserNameFromUid(4242), "big");
  EXPECT_EQ(nsscache_internal::UsersById().Lookup(4242, absl::Hours(1))->buffer.size(), 8192u);
  EXPECT_EQ(UserNameFromUid(4243), "");

  // A missing user is asked for once per timeout: the user added meanwhile
  // stays unknown while the negative answer lives.
  struct Case {
    const char* name;
    int timeout;
    absl::Duration wait;
    bool found_after_adding;
  };
  const Case cases[] = {
      {"ghost", 3600, absl::ZeroDuration(), false},
      {"ghost_untimed", 0, absl::ZeroDuration(), true},
      {"ghost_negative", -1, absl::ZeroDuration(), true},
      {"ghost_expired", 1, absl::Milliseconds(1200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::SetFlag(&FLAGS_nsscache_timeout, c.timeout);
    uid = 99;
    EXPECT_FALSE(LookupUIDByName(c.name, &uid));
    EXPECT_EQ(uid, 99u);
    RewriteDatabase(passwd_path, Passwd(std::string(c.name) + ":x:5000:100::/home/g:/bin/sh\n"));
    ASSERT_NE(getpwnam(c.name), nullptr) << "the wrapper did not read the new database";
    absl::SleepFor(c.wait);
    EXPECT_EQ(LookupUIDByName(c.name, &uid), c.found_after_adding);
    EXPECT_EQ(uid, c.found_after_adding ? 5000u : 99u);
  }
  absl::SetFlag(&FLAGS_nsscache_timeout, 3600);

  // Groups, by id and by name; a miss leaves the output as it was.
  std::string group_name = "unchanged";
  EXPECT_TRUE(GroupNameFromGid(100, &group_name));
  EXPECT_EQ(group_name, "staff");
  EXPECT_FALSE(GroupNameFromGid(555, &group_name));
  EXPECT_EQ(group_name, "staff");
  gid_t gid = 9;
  EXPECT_TRUE(LookupGIDByGroupName("staff", &gid));
  EXPECT_EQ(gid, 100u);
  EXPECT_FALSE(LookupGIDByGroupName("nogroup", &gid));
  EXPECT_EQ(gid, 100u);
}

TEST(NsscacheThroughNssWrapper, Cases) {
  if (std::getenv(kChildMarker) != nullptr) {
    ChildCases();
    return;
  }
  const std::string lib = QUORIX_NSS_WRAPPER_LIB;
  if (lib.empty() || access(lib.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "libnss_wrapper.so not found (Debian package libnss-wrapper, installed by "
                    "scripts/install-deps.sh); the user and group database cases need it";
  }
  const char* tmp = std::getenv("TEST_TMPDIR");
  ASSERT_NE(tmp, nullptr) << "TEST_TMPDIR is not set";
  const std::string dir = std::string(tmp) + "/nsscache_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
  const std::string passwd_path = dir + "/passwd", group_path = dir + "/group";
  std::ofstream(passwd_path) << Passwd("");
  std::ofstream(group_path) << "staff:x:100:alice\nwheel:x:10:\n";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The wrapper is preloaded ahead of the sanitizer's runtime.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0");
  env.push_back("LD_PRELOAD=" + lib);
  env.push_back("NSS_WRAPPER_PASSWD=" + passwd_path);
  env.push_back("NSS_WRAPPER_GROUP=" + group_path);
  env.push_back(std::string(kChildMarker) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=NsscacheThroughNssWrapper.Cases";
  char* argv[] = {self.data(), filter.data(), nullptr};

  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kWrapperNotActive) {
    GTEST_SKIP() << lib << " did not load into the child process (LD_PRELOAD refused?)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

}  // namespace
