// Cached look-ups of the system's user and group database.
//
//   std::string user = GetCurrentUserName();      // "" when the uid has no name
//   gid_t gid;
//   if (LookupGIDByGroupName("staff", &gid)) ...
//
// Each kind of look-up (users by id, groups by id, users by name, groups by
// name) has its own NSSInfo cache. An answer, found or not, is kept for
// `--nsscache_timeout` seconds, read at each look-up; a timeout of 0 or below
// keeps nothing, so every look-up asks the system. uid 0 is "root" without
// any look-up. The effective user's name is kept once asked for and never
// expires. A failed system look-up counts as "not found"; nothing is logged.
//
// Thread-safety: every function may be called from any thread. At most one
// system call of each kind runs at a time, and a thread reading a cache never
// waits for a system call.
#ifndef BASE_NSSCACHE_H_
#define BASE_NSSCACHE_H_

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

ABSL_DECLARE_FLAG(int32_t, nsscache_timeout);

// The user name of `uid`; "" when the uid has none.
std::string UserNameFromUid(uid_t uid);

// The name of the effective user; "" when it has none.
std::string GetCurrentUserName();

// True, with the group's name stored in *name, when `gid` is known; else
// false and *name untouched.
bool GroupNameFromGid(gid_t gid, std::string* name);

// True, with the user's uid stored in *uid, when the user exists; else false
// and *uid untouched.
bool LookupUIDByName(absl::string_view name, uid_t* uid);

// True, with the group's gid stored in *gid, when the group exists; else
// false and *gid untouched.
bool LookupGIDByGroupName(absl::string_view name, gid_t* gid);

// A cache of one kind of look-up: Key (a uid, gid or name) to the system's
// Record (passwd or group), filled by a re-entrant system call.
template <typename Key, typename Record>
class NSSInfo {
 public:
  // One answer of the system. `record`'s strings point into `buffer`, so a
  // CacheRec is never copied or moved; it is shared by the cache and every
  // caller holding it, and lives while either does.
  struct CacheRec {
    CacheRec() = default;
    CacheRec(const CacheRec&) = delete;
    CacheRec& operator=(const CacheRec&) = delete;

    bool found = false;
    Record record{};
    std::string buffer = std::string(kInitialBufferSize, '\0');
    absl::Time expiry = absl::InfinitePast();
  };

  // One call of the re-entrant system function (getpwuid_r and its kin):
  // returns 0 or an errno value, and sets *result to `record` when found,
  // else to null.
  using SystemLookup = int (*)(const Key& key, Record* record, char* buffer, size_t size,
                               Record** result);

  static constexpr size_t kInitialBufferSize = 1024;
  // The buffer grows eight times while below this size, else twice.
  static constexpr size_t kFastGrowthLimit = 512 * 1024;
  // A system call still asking for a larger buffer beyond this size is
  // answered "not found": a record that large is a broken database, and
  // growing without end would end the process.
  static constexpr size_t kMaxBufferSize = 64 * 1024 * 1024;

  explicit NSSInfo(SystemLookup lookup) : lookup_(lookup) {}
  NSSInfo(const NSSInfo&) = delete;
  NSSInfo& operator=(const NSSInfo&) = delete;

  // The cached answer for `key` while it has not expired; otherwise asks the
  // system and caches the answer for `ttl` (none kept when ttl <= 0). Never
  // null.
  std::shared_ptr<const CacheRec> Lookup(const Key& key, absl::Duration ttl);

 private:
  const SystemLookup lookup_;
  absl::Mutex map_mu_;
  // Held during the system call, never together with map_mu_.
  absl::Mutex lookup_mu_;
  absl::flat_hash_map<Key, std::shared_ptr<const CacheRec>> map_ ABSL_GUARDED_BY(map_mu_);
};

// The four kinds of look-up are the only instances (defined in nsscache.cc).
extern template class NSSInfo<uid_t, passwd>;
extern template class NSSInfo<gid_t, group>;
extern template class NSSInfo<std::string, passwd>;
extern template class NSSInfo<std::string, group>;

namespace nsscache_internal {

// The four caches behind the functions above, for tests that look at the
// records themselves.
NSSInfo<uid_t, passwd>& UsersById();
NSSInfo<gid_t, group>& GroupsById();
NSSInfo<std::string, passwd>& UsersByName();
NSSInfo<std::string, group>& GroupsByName();

}  // namespace nsscache_internal

#endif  // BASE_NSSCACHE_H_
