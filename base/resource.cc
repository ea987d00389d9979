/*
 * Applies start-up's process limits and identity from flags, and writes texts about memory
 * exhaustion. SetVirtualMemoryLimit sums the current mappings through MappedAddressSpace, and sets
 * RLIMIT_AS only when the limit is at least that sum. SwitchUserAndRoot changes the root
 * directory, then the group through SwitchGroup, then the user. SwitchGroup's result decides
 * whether the supplementary groups are cleared before setuid, which must come last, since a
 * process that has left root can no longer change its groups. Failing calls and unknown names end
 * the process through CHECK; lack of privilege only logs a verbose line.
 */
#include "base/resource.h"

#include <errno.h>
#include <grp.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "base/init_quorix_flags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/nsscache.h"
#include "base/proc_maps.h"

ABSL_FLAG(int32_t, virtual_memory_limit_mb, 0,
          "The maximum size of process's virtual memory (address space) in MB. Unlimited if a "
          "non-positive value is specified. This limits the virtual memory size.  In the "
          "presence of swap, or tcmalloc (which can madvise physical memory back to the system "
          "without reducing the virtual memory footprint), this is unlikely to be a useful way "
          "to limit real memory usage.");

DECLARE_V1_FLAG(string, uid);
DECLARE_V1_FLAG(string, gid);

namespace {

// The verbose lines of the switch are start-up lines: --silent_init drops
// them.
#define SWITCH_VLOG(level)                                                              \
  (absl::GetFlag(FLAGS_silent_init) || !VLOG_IS_ON(level))                              \
      ? (void)0                                                                         \
      : ::base_logging::internal::Voidify() &                                           \
            ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::INFO)        \
                .WithVerbosity(level)

// This system has no role accounts: "root" alone may change the root
// directory or the user.
bool IsPrivilegedUser(const std::string& name) { return name == "root"; }

// prctl gives 1 when capabilities are kept, 0 when not, and -1 on failure, which counts as not
// kept.
bool KeepCapabilities() { return prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) > 0; }

void RestoreKeepCapabilities(bool keep) {
  // Turns the setting back on only when it was on before the switch; false leaves it as the switch
  // left it.
  if (keep) prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
}

}  // namespace

size_t FormatMemoryExhaustionText(char* buffer, size_t size) {
  struct rlimit limit;
  // snprintf allocates nothing for these conversions.
  int length;
  // A soft limit is shown in MiB by shifting out 20 bits: an rlim_cur of 1073741824 prints 1024.
  // An unlimited or unreadable limit gives the generic text.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    length = snprintf(buffer, size, "the address-space limit (ulimit -v) of %llu MiB is used up",
                      static_cast<unsigned long long>(limit.rlim_cur >> 20));
  } else {
    length = snprintf(buffer, size, "no more memory could be allocated");
  }
  // On an encoding error the buffer becomes an empty string, which the requirement size >= 1
  // allows.
  if (length < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf returns the length it wanted to write; capping it at size - 1 returns what the buffer
  // really holds, e.g. 120 wanted with size 96 returns 95.
  return std::min(static_cast<size_t>(length), size - 1);
}

std::string MemoryExhaustionText() {
  char text[kMemoryExhaustionTextSize];
  const size_t length = FormatMemoryExhaustionText(text, sizeof(text));
  return std::string(text, length);
}

uint64_t MappedAddressSpace() {
  ProcMapsIterator maps(0);
  uint64_t total = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  while (maps.Next(&start, &end, nullptr, nullptr, nullptr, nullptr)) total += end - start;
  return total;
}

void SetVirtualMemoryLimit() {
  const int32_t limit_mb = absl::GetFlag(FLAGS_virtual_memory_limit_mb);
  if (limit_mb <= 0) return;
  // The shift is done in 64 bits, so 2048 MB becomes 2147483648 bytes without overflowing an
  // int32.
  const int64_t memory_limit = static_cast<int64_t>(limit_mb) << 20;
  CHECK(memory_limit > 0);
  // A limit below the address space already in use cannot be met: the next
  // mapping of the allocator, a thread stack or a log buffer would fail and
  // the process would die of it. Such a limit is left unset.
  const uint64_t mapped = MappedAddressSpace();
  if (mapped == 0) {
    // Set blind, the limit could lie below what is mapped already (the
    // sanitizers map terabytes) and end the process at its next mapping.
    LOG(ERROR) << "Virtual memory limit of " << memory_limit << " bytes (--virtual_memory_limit_mb="
               << limit_mb << ") cannot be checked: this process's memory map cannot be read; "
               << "no limit is set";
    return;
  }
  if (static_cast<uint64_t>(memory_limit) < mapped) {
    LOG(ERROR) << "Virtual memory limit of " << memory_limit << " bytes (--virtual_memory_limit_mb="
               << limit_mb << ") is below the " << mapped
               << " bytes this process already maps; no limit is set";
    return;
  }
  struct rlimit r;
  // The soft and the hard limit are both set, so an unprivileged process cannot raise the limit
  // again.
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(memory_limit);
  CHECK(setrlimit(RLIMIT_AS, &r) == 0)
      << ": cannot set virtual memory limit to " << memory_limit
      << " bytes: " << strerror(errno);
  // Like the verbose lines, this INFO line is a start-up line that --silent_init drops.
  if (!absl::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "Virtual memory limit is " << memory_limit << " bytes";
  }
}

bool SwitchGroup(const std::string& groupname, const std::string& uid) {
  gid_t new_gid;
  CHECK(LookupGIDByGroupName(groupname, &new_gid))
      << " Group " << base_logging::LogEscaped(groupname) << " not found";
  // The current group name is looked up only when its verbose line would print, retrying up to 48
  // times, 200 ms apart (at most about 9.4 s of sleep), because a lookup can fail and succeed
  // later.
  if (!absl::GetFlag(FLAGS_silent_init) && VLOG_IS_ON(1)) {
    constexpr int kTries = 48;
    std::string current;
    int attempt = 1;
    for (; attempt <= kTries; ++attempt) {
      if (GroupNameFromGid(getgid(), &current)) break;
      if (attempt < kTries) {
        VLOG(1) << "getgrgid failed on try " << attempt << " - sleeping for 200ms and retrying";
        absl::SleepFor(absl::Milliseconds(200));
      }
    }
    // attempt passes kTries only when no try succeeded.
    if (attempt > kTries) {
      LOG(ERROR) << "Could not successfully call getgrgid after " << kTries << " attempts.";
      current = "\"unknown\"";
    }
    VLOG(1) << "Attempt to change groupid from " << base_logging::LogEscaped(current) << ":"
            << getgid() << " to " << base_logging::LogEscaped(groupname) << ":" << new_gid;
  }
  // Only real uid 0 switches. Any other user returns false, and SwitchUserAndRoot then clears the
  // supplementary groups before setuid.
  if (getuid() != 0) {
    SWITCH_VLOG(1) << "UID " << getuid() << " does not have enough capabilities "
                   << "for setgid() call. NOT changing to group "
                   << base_logging::LogEscaped(groupname);
    return false;
  }
  const bool keep_caps = KeepCapabilities();
  // With a user name, initgroups gives the process that user's groups plus new_gid; without one,
  // new_gid is the only supplementary group.
  if (!uid.empty()) {
    CHECK(initgroups(uid.c_str(), new_gid) == 0)
        << "initgroups(" << base_logging::LogEscaped(uid) << ", " << new_gid << ") failed";
  } else {
    const size_t group_count = 1;
    const gid_t group_list[1] = {new_gid};
    CHECK(setgroups(group_count, group_list) == 0)
        << "setgroups(" << 1 << ", {" << new_gid
        << "}) failed";
  }
  // The supplementary groups are set before setgid, while the process is still root, and setgid as
  // root sets the real, effective and saved group.
  CHECK(setgid(new_gid) == 0) << "setgid(" << new_gid << ") failed";
  RestoreKeepCapabilities(keep_caps);
  SWITCH_VLOG(1) << "Changed to group " << base_logging::LogEscaped(groupname);
  return true;
}

void SwitchUserAndRoot() {
  // Root directory.
  std::string root_dir = absl::GetFlag(FLAGS_chroot);
  bool root_changed = false;
  if (!root_dir.empty()) {
    SWITCH_VLOG(1) << "Attempt to chroot with uid:" << getuid()
                   << base_logging::LogEscaped(GetCurrentUserName());
    char* env_root = nullptr;
    // --chroot=env takes the directory from $CHROOT; a missing variable is fatal.
    if (root_dir == "env") {
      env_root = getenv("CHROOT");
      CHECK(env_root != nullptr) << ": --chroot=env, but no $CHROOT variable";
      root_dir = env_root;
    }
    // Privilege is judged by the current user's name, not by its uid.
    if (IsPrivilegedUser(GetCurrentUserName())) {
      CHECK(chroot(root_dir.c_str()) == 0)
          << "Failed to chroot to " << base_logging::LogEscaped(root_dir);
      CHECK(chdir("/") == 0) << "Failed to chdir to /";
      // After a successful chroot, the $CHROOT value is overwritten in place with zero bytes, so
      // the environment entry reads as empty from then on.
      if (env_root != nullptr) memset(env_root, 0, strlen(env_root));
      root_changed = true;
    } else {
      SWITCH_VLOG(1) << "Not running with correct permissions. uid:" << getuid()
                     << " No attempt to change root directory to "
                     << base_logging::LogEscaped(root_dir);
    }
  }

  // Group.
  // The group named after the user ("=uid") comes with the user's other
  // groups; a group named on its own comes alone.
  bool group_switched = false;
  // "=uid" rewrites FLAGS_gid to the user name, so later readers of the flag see that name; an
  // empty --uid then skips the group step.
  if (FLAGS_gid == "=uid") {
    FLAGS_gid = FLAGS_uid;
    if (!FLAGS_gid.empty()) group_switched = SwitchGroup(FLAGS_gid, FLAGS_uid);
  } else if (!FLAGS_gid.empty()) {
    // A group named on its own gets no user's supplementary groups.
    group_switched = SwitchGroup(FLAGS_gid, "");
  }

  // User.
  const std::string username = FLAGS_uid;
  if (!username.empty()) {
    uid_t new_uid;
    CHECK(LookupUIDByName(username, &new_uid))
        << " User " << base_logging::LogEscaped(username) << " not found";
    SWITCH_VLOG(1) << "Attempt to change userid from "
                   << base_logging::LogEscaped(GetCurrentUserName()) << ":" << getuid()
                   << " to: " << base_logging::LogEscaped(username) << ":" << new_uid;
    if (IsPrivilegedUser(GetCurrentUserName())) {
      const bool keep_caps = KeepCapabilities();
      // Without a group switch the process would keep its group and every
      // supplementary group of the old user (root's among them): drop them
      // before giving up the right to.
      if (!group_switched) {
        CHECK(setgroups(0, nullptr) == 0)
            << "setgroups(0, {}) failed: " << strerror(errno);
      }
      // As root, setuid changes the real, effective and saved user, so the switch cannot be
      // undone.
      CHECK(setuid(new_uid) != -1)
          << ": Failed to setuid to " << new_uid;
      RestoreKeepCapabilities(keep_caps);
      SWITCH_VLOG(1) << "Changed to user " << base_logging::LogEscaped(username);
      if (username == "nobody") {
        LOG(ERROR) << "Switching to user nobody, OXAL will not work (consider using --uid=)";
      }
    } else {
      SWITCH_VLOG(1) << "UID " << getuid() << " does not have enough capabilities "
                     << "for setuid() call to user " << base_logging::LogEscaped(username)
                     << ". Skipping";
    }
  }
  // The chroot line is logged only after the group and user steps, whatever their result.
  if (root_changed) {
    SWITCH_VLOG(1) << "Changed root directory to " << base_logging::LogEscaped(root_dir);
  }
}
