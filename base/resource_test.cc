// Process identity and limits, each case in a child process of its own (the
// death-test kind that starts the test binary afresh), since the switch and
// the limits cannot be undone.
#include "base/resource.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "base/init_quorix_flags.h"
#include "base/test_limits.h"
#include "gtest/gtest.h"

DECLARE_V1_FLAG(string, uid);
DECLARE_V1_FLAG(string, gid);

namespace {

// Ends the child: status 0 when every expectation held, 1 after printing the
// first that did not.
#define CHILD_EXPECT(condition)                                              \
  do {                                                                       \
    if (!(condition)) {                                                      \
      fprintf(stderr, "child expectation failed: %s (errno %d)\n", #condition, errno); \
      _exit(1);                                                              \
    }                                                                        \
  } while (0)

TEST(VirtualMemoryLimitDeathTest, SetsBothLimitsOrNothing) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  // Above the address space in use (terabytes under the sanitizers, still
  // within the flag's range of MiB).
  const uint64_t mapped = MappedAddressSpace();
  ASSERT_GT(mapped, 0u);
  const int32_t above_mb = static_cast<int32_t>((mapped >> 20) + 4096);
  struct Case {
    int32_t mb;
    bool sets;
  } cases[] = {{above_mb, true}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          absl::SetFlag(&FLAGS_silent_init, true);
          absl::SetFlag(&FLAGS_virtual_memory_limit_mb, c.mb);
          SetVirtualMemoryLimit();
          struct rlimit r;
          CHILD_EXPECT(getrlimit(RLIMIT_AS, &r) == 0);
          const rlim_t bytes = static_cast<rlim_t>(c.mb) << 20;
          if (c.sets) {
            CHILD_EXPECT(r.rlim_cur == bytes && r.rlim_max == bytes);
          } else {
            CHILD_EXPECT(r.rlim_cur == before.rlim_cur && r.rlim_max == before.rlim_max);
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.mb;
  }
}

// A limit below what the process already maps would make its next mapping
// fail: it is left unset, with one ERROR line, and the process goes on
// allocating.
// The limits are 1 MiB and half of what the child maps when it asks: both
// below the mapped space in every build (a Release test process maps a few
// tens of MiB, a sanitized one terabytes).
TEST(VirtualMemoryLimitDeathTest, LimitBelowTheMappedSpaceIsNotSet) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  for (const bool half_of_mapped : {false, true}) {
    EXPECT_EXIT(
        {
          const uint64_t half_mb = MappedAddressSpace() >> 21;
          const int32_t mb = half_of_mapped ? static_cast<int32_t>(std::max<uint64_t>(half_mb, 1))
                                            : 1;
          absl::SetFlag(&FLAGS_virtual_memory_limit_mb, mb);
          SetVirtualMemoryLimit();
          struct rlimit r;
          CHILD_EXPECT(getrlimit(RLIMIT_AS, &r) == 0);
          CHILD_EXPECT(r.rlim_cur == before.rlim_cur && r.rlim_max == before.rlim_max);
          std::vector<std::string> blocks(64, std::string(1 << 20, 'x'));
          CHILD_EXPECT(blocks.back().size() == (1u << 20));
          _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Virtual memory limit of [0-9]+ bytes \\(--virtual_memory_limit_mb=[0-9]+\\) is below "
        "the [0-9]+ bytes this process already maps; no limit is set")
        << (half_of_mapped ? "half of the mapped space" : "1 MiB");
  }
}

// Ends the privilege to raise limits: as root, by becoming nobody.
void DropPrivilege() {
  if (geteuid() != 0) return;
  const passwd* nobody = getpwnam("nobody");
  CHILD_EXPECT(nobody != nullptr && setuid(nobody->pw_uid) == 0);
}

// Lowers the hard limit to 64 GiB above the address space in use (which the
// sanitizers make terabytes), gives up the right to raise it, then asks for
// 1 GiB more than that.
void AskAboveTheHardLimit() {
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t in_use_kb = 0;
  while (std::getline(status, line)) {
    if (sscanf(line.c_str(), "VmSize: %lu kB", &in_use_kb) == 1) break;
  }
  CHILD_EXPECT(in_use_kb > 0);
  const rlim_t hard = (in_use_kb << 10) + (rlim_t{64} << 30);
  const struct rlimit low = {hard, hard};
  CHILD_EXPECT(setrlimit(RLIMIT_AS, &low) == 0);
  DropPrivilege();
  absl::SetFlag(&FLAGS_virtual_memory_limit_mb, static_cast<int32_t>((hard >> 20) + 1024));
  SetVirtualMemoryLimit();
}

TEST(VirtualMemoryLimitDeathTest, RefusedLimitIsFatal) {
  EXPECT_DEATH(AskAboveTheHardLimit(),
               "setrlimit\\(RLIMIT_AS, &r\\) == 0 : cannot set virtual memory limit to "
               "[0-9]+ bytes: Operation not permitted");
}

// The identity switch needs root and the right to change the root
// directory; a container may refuse it.
class SwitchUserAndRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the identity switch needs root; running as uid " << geteuid();
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) {
      GTEST_SKIP() << "this system has no user nobody or no group nogroup";
    }
    nobody_uid_ = nobody->pw_uid;
    nobody_gid_ = nobody->pw_gid;
    nogroup_gid_ = nogroup->gr_gid;
    // A root directory with the user and group databases the switch looks
    // its names up in once it is inside.
    root_ = base_testing::MakeTempDir("chroot");
    std::filesystem::create_directory(root_ + "/etc");
    std::ofstream(root_ + "/etc/passwd")
        << "root:x:0:0:root:/root:/bin/sh\nnobody:x:" << nobody_uid_ << ":" << nobody_gid_
        << ":nobody:/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(root_ + "/etc/group") << "root:x:0:\nnogroup:x:" << nogroup_gid_ << ":\n";
    std::ofstream(root_ + "/marker") << "inside";
    chmod(root_.c_str(), 0755);
    const pid_t probe = fork();
    if (probe == 0) _exit(chroot(root_.c_str()) == 0 ? 0 : 1);
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "this machine refuses chroot() to the test (no CAP_SYS_CHROOT?)";
    }
  }

  std::string root_;
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
  gid_t nogroup_gid_ = 0;
};

std::vector<gid_t> SupplementaryGroups() {
  std::vector<gid_t> groups(getgroups(0, nullptr));
  groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
  return groups;
}

// Root with supplementary groups of its own, as a root login has.
void GiveRootSupplementaryGroups() {
  const gid_t groups[] = {0, 4, 27};
  CHILD_EXPECT(setgroups(3, groups) == 0);
}

TEST_F(SwitchUserAndRootTest, UserGroupAndRoot) {
  EXPECT_EXIT(
      {
        GiveRootSupplementaryGroups();
        FLAGS_uid = "nobody";
        FLAGS_gid = "nogroup";
        absl::SetFlag(&FLAGS_chroot, root_);
        SwitchUserAndRoot();
        CHILD_EXPECT(getuid() == nobody_uid_ && geteuid() == nobody_uid_);
        CHILD_EXPECT(getgid() == nogroup_gid_ && getegid() == nogroup_gid_);
        CHILD_EXPECT(SupplementaryGroups() == std::vector<gid_t>{nogroup_gid_});
        CHILD_EXPECT(access("/marker", F_OK) == 0);
        char cwd[64];
        CHILD_EXPECT(getcwd(cwd, sizeof(cwd)) != nullptr && strcmp(cwd, "/") == 0);
        // No way back.
        CHILD_EXPECT(setuid(0) == -1);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "Switching to user nobody, OXAL will not work");
}

// Without a group switch the user switch must not keep root's groups.
TEST_F(SwitchUserAndRootTest, UserAloneDropsRootsSupplementaryGroups) {
  EXPECT_EXIT(
      {
        GiveRootSupplementaryGroups();
        FLAGS_uid = "nobody";
        FLAGS_gid = "";
        SwitchUserAndRoot();
        CHILD_EXPECT(getuid() == nobody_uid_);
        CHILD_EXPECT(SupplementaryGroups().empty());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SwitchUserAndRootTest, GroupAloneWithItsOwnGroupOnly) {
  EXPECT_EXIT(
      {
        GiveRootSupplementaryGroups();
        FLAGS_uid = "";
        FLAGS_gid = "nogroup";
        SwitchUserAndRoot();
        CHILD_EXPECT(getuid() == 0);
        CHILD_EXPECT(getgid() == nogroup_gid_);
        CHILD_EXPECT(SupplementaryGroups() == std::vector<gid_t>{nogroup_gid_});
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// "=uid" names the user's own group, with the user's groups (initgroups).
TEST_F(SwitchUserAndRootTest, GroupOfTheUsersName) {
  if (getgrnam("nobody") != nullptr) GTEST_SKIP() << "this system has a group named nobody";
  EXPECT_DEATH(
      {
        FLAGS_uid = "nobody";
        FLAGS_gid = "=uid";
        SwitchUserAndRoot();
      },
      "LookupGIDByGroupName\\(groupname, &new_gid\\)  Group nobody not found");
}

TEST_F(SwitchUserAndRootTest, RootFromTheEnvironmentIsErased) {
  EXPECT_EXIT(
      {
        setenv("CHROOT", root_.c_str(), 1);
        FLAGS_uid = "";
        FLAGS_gid = "";
        absl::SetFlag(&FLAGS_chroot, "env");
        SwitchUserAndRoot();
        CHILD_EXPECT(access("/marker", F_OK) == 0);
        const char* left = getenv("CHROOT");
        CHILD_EXPECT(left != nullptr && left[0] == '\0');
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        unsetenv("CHROOT");
        absl::SetFlag(&FLAGS_chroot, "env");
        SwitchUserAndRoot();
      },
      "--chroot=env, but no \\$CHROOT variable");
}

TEST_F(SwitchUserAndRootTest, UnknownUserIsFatal) {
  EXPECT_DEATH(
      {
        FLAGS_uid = "no_such_user_of_this_test";
        FLAGS_gid = "";
        SwitchUserAndRoot();
      },
      "LookupUIDByName\\(username, &new_uid\\)  User no_such_user_of_this_test not found");
}

// An unprivileged process makes none of the calls and raises no error.
TEST_F(SwitchUserAndRootTest, UnprivilegedUserChangesNothing) {
  EXPECT_EXIT(
      {
        CHILD_EXPECT(setgid(nogroup_gid_) == 0 && setuid(nobody_uid_) == 0);
        FLAGS_uid = "root";
        FLAGS_gid = "root";
        absl::SetFlag(&FLAGS_chroot, root_);
        SwitchUserAndRoot();
        CHILD_EXPECT(getuid() == nobody_uid_ && getgid() == nogroup_gid_);
        CHILD_EXPECT(access("/marker", F_OK) != 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv) {
  base_testing::LowerSoftCoreLimit();
  ::testing::InitGoogleTest(&argc, argv);
  // Each child starts afresh: the user-name cache of this process says
  // nothing about the child's identity.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
