/*
 * Implements the cached user and group look-ups. NSSInfo::Lookup first reads its map under
 * map_mu_. On a miss or an expired entry it calls the system function under lookup_mu_, with leak
 * checking off, and grows the buffer on ERANGE. It then stores the new record with its expiry,
 * again under map_mu_. Each public function picks one of four function-local caches and reads the
 * ttl flag on every call, while the effective user's name is kept apart in OwnUser and never
 * expires.
 */
#include "base/nsscache.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/heap-checker.h"
#include "absl/flags/flag.h"
#include "absl/time/clock.h"

ABSL_FLAG(int32_t, nsscache_timeout, 2,
          "How long by default to keep entries in the NSS cache (secs). <0 implies no ttl");

template <typename Key, typename Record>
std::shared_ptr<const typename NSSInfo<Key, Record>::CacheRec> NSSInfo<Key, Record>::Lookup(
    const Key& key, absl::Duration ttl) {
  {
    absl::MutexLock lock(&map_mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      // Uses "<=", so a record given InfinitePast (ttl of 0 or below) is never served; an expired
      // entry is erased before a fresh one is fetched.
      if (absl::Now() <= it->second->expiry) return it->second;
      map_.erase(it);
    }
  }

  // The new record is filled outside map_mu_, so readers of other keys never wait for the system
  // call.
  auto rec = std::make_shared<CacheRec>();
  {
    absl::MutexLock lock(&lookup_mu_);
    // Whatever the name service allocates and keeps is not ours to report.
    quorix::LeakCheckDisabler disabler;
    for (;;) {
      Record* result = nullptr;
      const int error = lookup_(key, &rec->record, rec->buffer.data(), rec->buffer.size(), &result);
      if (error == 0 && result != nullptr) {
        rec->found = true;
        break;
      }
      // Growth trace: 1024, 8192, 65536, 524288; that size is not below kFastGrowthLimit, so the
      // next steps double (1048576 and on). The loop stops once the size reaches 67108864. Any
      // error other than ERANGE also leaves found false.
      if (error != ERANGE || rec->buffer.size() >= kMaxBufferSize) break;
      const size_t factor = rec->buffer.size() < kFastGrowthLimit ? 8 : 2;
      rec->buffer.resize(rec->buffer.size() * factor);
    }
  }
  // A ttl of 0 or below gives a record that has expired already.
  rec->expiry = ttl > absl::ZeroDuration() ? absl::Now() + ttl : absl::InfinitePast();

  // map_mu_ is taken only after lookup_mu_ has been released, so the two locks are never held
  // together.
  absl::MutexLock lock(&map_mu_);
  // A record another thread inserted meanwhile stays; this caller still
  // gets its own answer.
  map_.try_emplace(key, rec);
  return rec;
}

namespace {

absl::Duration CacheTtl() { return absl::Seconds(absl::GetFlag(FLAGS_nsscache_timeout)); }

// The effective user's (uid, name), replaced when another uid is asked for;
// it never expires.
struct OwnUser {
  absl::Mutex mu;
  bool valid ABSL_GUARDED_BY(mu) = false;
  uid_t uid ABSL_GUARDED_BY(mu) = 0;
  std::string name ABSL_GUARDED_BY(mu);
};

OwnUser& GetOwnUser() {
  // Allocated with new and never deleted, so it stays usable during static destruction.
  static auto* own = new OwnUser;
  return *own;
}

std::string UserNameFromCache(uid_t uid) {
  auto rec = nsscache_internal::UsersById().Lookup(uid, CacheTtl());
  return rec->found ? rec->record.pw_name : "";
}

std::string OwnUserName(uid_t uid) {
  OwnUser& own = GetOwnUser();
  {
    absl::MutexLock lock(&own.mu);
    // A hit needs both a valid entry and the same uid; asking for another uid replaces the entry.
    if (own.valid && own.uid == uid) return own.name;
  }
  // The look-up runs without own.mu held, so two threads may both ask and the last one to store
  // wins. An empty name (not found) is stored too and kept for good.
  std::string name = UserNameFromCache(uid);
  absl::MutexLock lock(&own.mu);
  own.valid = true;
  own.uid = uid;
  own.name = name;
  return name;
}

}  // namespace

std::string UserNameFromUid(uid_t uid) {
  // Returns "root" without any system look-up.
  if (uid == 0) return "root";
  if (uid == geteuid()) return OwnUserName(uid);
  return UserNameFromCache(uid);
}

std::string GetCurrentUserName() { return OwnUserName(geteuid()); }

bool GroupNameFromGid(gid_t gid, std::string* name) {
  auto rec = nsscache_internal::GroupsById().Lookup(gid, CacheTtl());
  if (!rec->found) return false;
  *name = rec->record.gr_name;
  return true;
}

bool LookupUIDByName(absl::string_view name, uid_t* uid) {
  auto rec = nsscache_internal::UsersByName().Lookup(std::string(name), CacheTtl());
  if (!rec->found) return false;
  *uid = rec->record.pw_uid;
  return true;
}

bool LookupGIDByGroupName(absl::string_view name, gid_t* gid) {
  auto rec = nsscache_internal::GroupsByName().Lookup(std::string(name), CacheTtl());
  if (!rec->found) return false;
  *gid = rec->record.gr_gid;
  return true;
}

namespace nsscache_internal {

NSSInfo<uid_t, passwd>& UsersById() {
  // The construction of a function-local static is thread-safe, and the cache is never destroyed.
  static auto* cache = new NSSInfo<uid_t, passwd>(
      [](const uid_t& uid, passwd* record, char* buffer, size_t size, passwd** result) {
        return getpwuid_r(uid, record, buffer, size, result);
      });
  return *cache;
}

NSSInfo<gid_t, group>& GroupsById() {
  static auto* cache = new NSSInfo<gid_t, group>(
      [](const gid_t& gid, group* record, char* buffer, size_t size, group** result) {
        return getgrgid_r(gid, record, buffer, size, result);
      });
  return *cache;
}

NSSInfo<std::string, passwd>& UsersByName() {
  static auto* cache = new NSSInfo<std::string, passwd>(
      [](const std::string& name, passwd* record, char* buffer, size_t size, passwd** result) {
        return getpwnam_r(name.c_str(), record, buffer, size, result);
      });
  return *cache;
}

NSSInfo<std::string, group>& GroupsByName() {
  static auto* cache = new NSSInfo<std::string, group>(
      [](const std::string& name, group* record, char* buffer, size_t size, group** result) {
        return getgrnam_r(name.c_str(), record, buffer, size, result);
      });
  return *cache;
}

}  // namespace nsscache_internal

// Definitions for the extern template declarations in the header.
template class NSSInfo<uid_t, passwd>;
template class NSSInfo<gid_t, group>;
template class NSSInfo<std::string, passwd>;
template class NSSInfo<std::string, group>;
