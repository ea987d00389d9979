// The refreshing cache behind machine_locality::Hostname(): the refresh
// policy and the published value. Kept apart from the computation
// (hostname.cc) so that the thread-sanitizer test of the read path compiles
// this file and its few dependencies alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "kalvorn/api/base/rcu.h"
#include "production/machine_locality/lib/hostname.h"
#include "testing/production_stub/internal/testvalue.h"
#include "zalt/zaltletlib/migration_info.h"

namespace machine_locality {
namespace {

static_assert(sizeof(RefreshPolicy::kTestValueSentinel) - 1 == 35);

void DeleteString(void* p) { delete static_cast<std::string*>(p); }

// The override's value for the host-name label, starting from the sentinel.
void AdjustHostnameTestValue(std::string* value) {
  production_stub::AdjustTestValue(kHostnameTestValueLabel,
                                   production_stub::TestValueTypeId<std::string>(), value);
}

}  // namespace

namespace hostname_internal {
// Made once and never destroyed: the cache that uses it is never freed and
// may be read by any thread while the process exits, after static
// destructors ran.
rcu::Domain& HostnameRcuDomain() {
  static rcu::Domain* const domain = new rcu::Domain;
  return *domain;
}
}  // namespace hostname_internal

RefreshPolicy::RefreshPolicy(Kind kind, std::unique_ptr<zalt::MigrationInfo> migration_info)
    : kind_(kind), migration_info_(std::move(migration_info)), test_value_(kTestValueSentinel) {
  {
    absl::MutexLock lock(&mu_);
    if (production_stub::TestValuesActive()) {
      AdjustHostnameTestValue(&test_value_);
      test_value_seen_ = true;
    }
  }
  if (kind_ == kOnMigration || kind_ == kOnMigrationUnlessTesting) {
    CHECK(migration_info_ != nullptr) << "a refresh on migration needs the migration information";
    last_count_.store(migration_info_->GetMigrationCount(), std::memory_order_relaxed);
  }
}

RefreshPolicy::~RefreshPolicy() = default;

void RefreshPolicy::MaybeRefresh(RefreshingValue& value) {
  switch (kind_) {
    case kNever:
      return;
    case kAlways:
      value.Publish();
      return;
    case kOnMigration:
      RefreshOnMigration(value);
      return;
    case kNeverUnlessTesting:
    case kAlwaysUnlessTesting:
    case kOnMigrationUnlessTesting:
      if (!production_stub::TestValuesActive()) {
        if (kind_ == kAlwaysUnlessTesting) value.Publish();
        if (kind_ == kOnMigrationUnlessTesting) RefreshOnMigration(value);
        return;
      }
      RefreshOnTestValueChange(value);
      return;
    case kOnTestValueChange:
    default:
      RefreshOnTestValueChange(value);
      return;
  }
}

void RefreshPolicy::RefreshOnMigration(RefreshingValue& value) {
  uint32_t count = migration_info_->GetMigrationCount();
  if (count <= last_count_.load(std::memory_order_relaxed)) return;
  // Until no migration happened while the value was being computed.
  for (;;) {
    value.Publish();
    last_count_.store(count, std::memory_order_relaxed);
    const uint32_t again = migration_info_->GetMigrationCount();
    if (again <= count) return;
    count = again;
  }
}

void RefreshPolicy::RefreshOnTestValueChange(RefreshingValue& value) {
  uint32_t n = last_count_.load(std::memory_order_relaxed);
  uint32_t seen = n;
  TestValueChanged(n);
  while (n != seen) {
    value.Publish();
    last_count_.store(n, std::memory_order_relaxed);
    seen = n;
    TestValueChanged(n);
  }
}

void RefreshPolicy::TestValueChanged(uint32_t& counter) {
  std::string value = kTestValueSentinel;
  if (production_stub::TestValuesActive()) AdjustHostnameTestValue(&value);
  absl::MutexLock lock(&mu_);
  if (!test_value_seen_) {
    test_value_ = std::move(value);
    ++counter;
    test_value_seen_ = true;
  } else if (value != test_value_) {
    test_value_ = std::move(value);
    ++counter;
  }
}

RefreshingValue::RefreshingValue(Computation compute, std::unique_ptr<RefreshPolicy> policy)
    : policy_(std::move(policy)), compute_(std::move(compute)) {
  // Replaced strings are freed by deferred callbacks. The callback thread
  // starts now, or with the read-copy-update module's start-up if that has
  // not run yet.
  if (!rcu::internal::CleanupEnabled()) rcu::Domain::EnableCleanup();
  Publish();
}

RefreshingValue::~RefreshingValue() { delete current_.load(); }

void RefreshingValue::Publish() {
  auto* fresh = new std::string(compute_());
  std::string* old = current_.exchange(fresh, std::memory_order_seq_cst);
  if (old != nullptr) hostname_internal::HostnameRcuDomain().Defer(&DeleteString, old);
}

std::string RefreshingValue::Get() {
  policy_->MaybeRefresh(*this);
  rcu::Domain& domain = hostname_internal::HostnameRcuDomain();
  const rcu::Domain::ReaderToken token = domain.ReadLock();
  // Sequentially consistent, to pair with the read section's entry: a
  // string retired before a grace period began is never loaded after it.
  std::string value = *current_.load(std::memory_order_seq_cst);
  domain.ReadUnlock(token);
  return value;
}

}  // namespace machine_locality
