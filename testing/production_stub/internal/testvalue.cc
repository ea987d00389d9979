/*
 * Keeps the process-wide map from label to registered override and runs an override on a value in
 * place. Registration puts a heap entry in the map under the lock and sets the active flag.
 * AdjustTestValue finds the entry and raises its in_use count under the lock, then logs, checks
 * the type and runs the callable with the lock released. Unregistering removes the entry and
 * clears `registered`. Whichever side sees in_use at zero with the entry unregistered deletes it.
 */
#include "testing/production_stub/internal/testvalue.h"

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/examine_stack.h"
#include "base/logging.h"

namespace production_stub {
namespace internal {
// Set by every registration and never reset.
std::atomic<bool> test_values_active{false};
}  // namespace internal

namespace {

// Guards the map and each entry's `registered` and `in_use`; constant-initialized, so it can be
// used before dynamic initialization.
ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);
// Label -> override; absent until the first registration, never freed.
absl::flat_hash_map<std::string, TestValueEntry*>* registry ABSL_GUARDED_BY(registry_mu) =
    nullptr;

}  // namespace

void AdjustTestValue(absl::string_view label, const void* type_id, void* value) {
  TestValueEntry* entry;
  {
    absl::MutexLock lock(&registry_mu);
    // Before any registration there is nothing to adjust, and nothing is logged.
    if (registry == nullptr) return;
    auto it = registry->find(label);
    if (it == registry->end() || it->second == nullptr) return;
    entry = it->second;
    // Counting the call keeps the entry alive after the lock drops, even if it is unregistered
    // meanwhile.
    ++entry->in_use;
  }

  if (VLOG_IS_ON(2)) {
    VLOG(2) << "adjusting value for " << label << ", " << GetCurrentStackTrace();
  } else if (VLOG_IS_ON(1)) {
    VLOG(1) << "adjusting value for " << label;
  } else {
    LOG_FIRST_N(INFO, 5) << "adjusting value for " << label;
  }
  CHECK(entry->type_id == type_id) << "type mismatch for label " << label;

  // Runs unlocked, so the override may call AdjustTestValue for another label or unregister its
  // own entry without deadlock.
  entry->adjust(value);

  absl::MutexLock lock(&registry_mu);
  // Deleted here only when this was the last running call and the entry was already unregistered;
  // UnregisterTestValue left it alive for this case.
  if (--entry->in_use == 0 && !entry->registered) {
    // The lock is dropped so that destroying the callable, and what it holds, runs without it.
    registry_mu.Unlock();
    delete entry;  // the stored callable with it
    registry_mu.Lock();
  }
}

namespace internal {

TestValueEntry* RegisterTestValue(const std::string& label, const void* type_id,
                                  std::function<void(void* value)> adjust) {
  auto* entry = new TestValueEntry;
  entry->type_id = type_id;
  entry->registered = true;
  entry->adjust = std::move(adjust);
  absl::MutexLock lock(&registry_mu);
  // Made on the first registration and never freed.
  if (registry == nullptr) registry = new absl::flat_hash_map<std::string, TestValueEntry*>;
  auto [it, inserted] = registry->try_emplace(label, entry);
  CHECK(inserted) << "an override for label " << label << " is already registered";
  test_values_active.store(true, std::memory_order_relaxed);
  return entry;
}

void UnregisterTestValue(const std::string& label, TestValueEntry* entry) {
  {
    absl::MutexLock lock(&registry_mu);
    auto it = registry->find(label);
    CHECK(it != registry->end() && it->second == entry) << "no such override for " << label;
    registry->erase(it);
    entry->registered = false;
    if (entry->in_use != 0) return;  // freed by the last running adjustment
  }
  // No call is running it, so it is freed here, outside the lock.
  delete entry;
}

}  // namespace internal
}  // namespace production_stub
