/*
 * Implements the metric set as a name-ordered map of pin-counted handles, with the duplicate-name
 * record and its start-up report. A visit works in three stages. It selects handles and pins them
 * under the map's reader lock, runs the callbacks with no set lock held, then unpins them.
 * Uninstall erases the handle under the writer lock, then blocks until the pin count is back to
 * the map's single count, so the metric outlives every visit that found it. Callback values are
 * computed before a visit selects and dropped before it unpins.
 */
#include "monitoring/vantrix/internal/metricset.h"

#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "base/logging.h"
#include "base/quorixinit.h"
#include "absl/container/inlined_vector.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/internal/callbackmetric.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/process_helpers.h"

namespace monitoring::vantrix {
namespace {

// The names of refused duplicates, made on first use and never destroyed.
ABSL_CONST_INIT absl::Mutex duplicates_mu(absl::kConstInit);
// A pointer constant-initialised to null, filled in under the mutex, lets a refusal during static
// initialisation record a name whatever the order of the files' initialisers.
absl::flat_hash_set<std::string>* duplicate_names ABSL_GUARDED_BY(duplicates_mu) = nullptr;

void RecordDuplicateName(const std::string& name) {
  absl::MutexLock lock(&duplicates_mu);
  if (duplicate_names == nullptr) duplicate_names = new absl::flat_hash_set<std::string>;
  duplicate_names->insert(name);
}

}  // namespace

MetricSet::MetricSet() : id_(static_cast<int64_t>(NextRandomId())) {}

// The message lists the names in map order, so metrics installed as "/left/b" then "/left/a" are
// named "/left/a" first.
MetricSet::~MetricSet() {
  absl::MutexLock lock(&mu_);
  if (!map_.empty()) {
    std::string names;
    for (const auto& [name, handle] : map_) absl::StrAppend(&names, "\n  ", *name);
    LOG(FATAL) << "MetricSet::~MetricSet() requires that there be no "
               << "remaining metrics in that metric set.  The following "
               << "metrics are still registered:" << names;
  }
}

void MetricSet::Pin(Handle* handle) {
  absl::MutexLock lock(&handle->mu);
  ++handle->pins;
}

void MetricSet::Unpin(Handle* handle) {
  absl::MutexLock lock(&handle->mu);
  --handle->pins;
}

void MetricSet::AwaitSoleHolder(Handle* handle) {
  auto sole_holder = [handle]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(handle->mu) {
    return handle->pins == 1;
  };
  handle->mu.LockWhen(absl::Condition(&sole_holder));
  handle->mu.Unlock();
}

bool MetricSet::Install(GenericMetric* metric) {
  // The new handle starts at 1 pin, the map's own. The extra pin keeps a concurrent Uninstall,
  // which waits for 1, from deleting an installed handle before this call's Unpin touches it.
  auto owned = std::make_unique<Handle>(metric);
  Handle* handle = owned.get();
  Pin(handle);  // held by this call until it returns
  bool installed = false;
  {
    absl::MutexLock lock(&mu_);
    // The key points at the metric's own name string, but NameLess compares the text, so another
    // metric with an equal name collides here.
    if (map_.find(&metric->name()) != map_.end()) {
      LOG(LEVEL(internal::MisuseSeverity())) << "Duplicate metric with name: " << metric->name();
      RecordDuplicateName(metric->name());
    } else {
      // The map takes ownership and `owned` becomes empty, so only a refused handle is deleted
      // when `owned` goes out of scope.
      map_.emplace(&metric->name(), std::move(owned));
      installed = true;
    }
  }
  Unpin(handle);
  if (!installed) {
    // A refused handle was never reachable by a visit: 1, plus the pin, minus the unpin leaves 1,
    // so this returns at once.
    AwaitSoleHolder(handle);
    // `owned` still holds the refused handle and deletes it.
  }
  return installed;
}

void MetricSet::Uninstall(GenericMetric* metric) {
  std::unique_ptr<Handle> handle;
  {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(&metric->name());
    if (it == map_.end()) {
      LOG(LEVEL(internal::MisuseSeverity())) << "Attempting to uninstall an unknown metric: "
                                   << metric->name();
      return;
    }
    // Same name, different object, such as another set's metric of that name: the installed entry
    // stays untouched.
    if (it->second->metric != metric) {
      LOG(LEVEL(internal::MisuseSeverity())) << "Inconsistency found while uninstalling metric: "
                                   << metric->name();
      return;
    }
    // The handle is moved out before the erase so that it survives it. The wait below runs after
    // mu_ is released, so other installs and visits go on meanwhile.
    handle = std::move(it->second);
    map_.erase(it);
  }
  // Only visits that pinned before the erase can hold the handle, since later ones no longer find
  // it. The unique_ptr deletes it after they unpin.
  AwaitSoleHolder(handle.get());
}

void MetricSet::ForEachMetric(absl::FunctionRef<void(GenericMetric*)> callback) {
  // A single empty entry selects every metric.
  const std::string all[] = {std::string()};
  VisitMetrics(all, callback);
}

bool MetricSet::VisitMetric(absl::string_view name,
                            absl::FunctionRef<void(GenericMetric*)> callback) {
  const std::string names[] = {std::string(name)};
  ComputeCallbackValues(names);
  Handle* handle = nullptr;
  {
    absl::ReaderMutexLock lock(&mu_);
    auto it = map_.find(name);
    if (it != map_.end()) {
      handle = it->second.get();
      // The pin is taken under the reader lock, so an Uninstall that erases afterwards still waits
      // for this visit.
      Pin(handle);
    }
  }
  if (handle != nullptr) callback(handle->metric);
  // Values are dropped before the pin is released, so a waiting Uninstall returns only after this
  // visit has fully finished.
  ClearCallbackValues();
  if (handle != nullptr) Unpin(handle);
  return handle != nullptr;
}

int MetricSet::VisitMetrics(absl::Span<const std::string> names,
                            absl::FunctionRef<void(GenericMetric*)> callback) {
  ComputeCallbackValues(names);
  std::vector<Handle*> selected;
  {
    absl::ReaderMutexLock lock(&mu_);
    for (const std::string& entry : names) {
      if (entry.empty()) {
        for (const auto& [name, handle] : map_) selected.push_back(handle.get());
      } else if (absl::EndsWith(entry, "/")) {
        // lower_bound starts at the first name not below the prefix and the loop stops at the
        // first that lacks it. For "/a/", "/a" comes before the start and "/a_b" ends the scan.
        for (auto it = map_.lower_bound(absl::string_view(entry));
             it != map_.end() && absl::StartsWith(*it->first, entry); ++it) {
          selected.push_back(it->second.get());
        }
      } else if (auto it = map_.find(absl::string_view(entry)); it != map_.end()) {
        selected.push_back(it->second.get());
      }
    }
    // Pinning under the reader lock leaves no gap in which a selected handle could be erased and
    // freed. A handle selected twice is pinned, and later unpinned, twice.
    for (Handle* handle : selected) Pin(handle);
  }
  for (Handle* handle : selected) callback(handle->metric);
  ClearCallbackValues();
  for (Handle* handle : selected) Unpin(handle);
  // Counts visits, not distinct metrics: {"/ab", ""} over seven metrics returns 8.
  return static_cast<int>(selected.size());
}

void MetricSet::AddTrigger(CallbackTrigger* trigger) {
  absl::MutexLock lock(&triggers_mu_);
  const auto p = triggers_.insert(trigger);
  CHECK(p.second);
}

void MetricSet::RemoveTrigger(CallbackTrigger* trigger) {
  absl::MutexLock lock(&triggers_mu_);
  // Erasing an absent trigger changes nothing.
  triggers_.erase(trigger);
}

bool MetricSet::PinTriggerIfRegistered(CallbackTrigger* trigger) {
  absl::ReaderMutexLock lock(&triggers_mu_);
  if (triggers_.find(trigger) == triggers_.end()) return false;
  // AddUser runs while the reader lock is held, so an exclusive RemoveTrigger cannot slip in
  // between finding the trigger and counting the user.
  trigger->AddUser();
  return true;
}

void MetricSet::ComputeCallbackValues(absl::Span<const std::string> names) {
  absl::InlinedVector<absl::string_view, 4> patterns(names.begin(), names.end());
  absl::InlinedVector<CallbackTrigger*, 4> selected;
  {
    absl::ReaderMutexLock lock(&triggers_mu_);
    for (CallbackTrigger* trigger : triggers_) {
      // The patterns are views into `names` and stay valid only for this call. The selected
      // triggers run after triggers_mu_ is released.
      if (trigger->WouldTrigger(patterns)) selected.push_back(trigger);
    }
  }
  internal::ComputeValuesForThisThread(this, selected, patterns);
}

void MetricSet::ClearCallbackValues() { internal::ClearValuesForThisThread(); }

namespace internal {

int MisuseSeverity() {
  // The flag is read at each call, so a value parsed after start-up applies to the next misuse.
  return FLAGS_vantrix_strict_sanity_checks ? base_logging::FATAL : base_logging::WARNING;
}

std::vector<std::string> DuplicateMetricNames() {
  absl::MutexLock lock(&duplicates_mu);
  // The empty record is created on demand, so with no refusals the result is an empty vector.
  if (duplicate_names == nullptr) duplicate_names = new absl::flat_hash_set<std::string>;
  return {duplicate_names->begin(), duplicate_names->end()};
}

void ReportDuplicateMetrics() {
  const std::vector<std::string> names = DuplicateMetricNames();
  if (names.empty()) return;
  LOG(LEVEL(internal::MisuseSeverity())) << "duplicate metrics: " << absl::StrJoin(names, ", ");
}

}  // namespace internal
}  // namespace monitoring::vantrix

// Reports, once the command line is parsed, the duplicates refused so far
// (most during static initialisation, before the strict flag was known).
REGISTER_MODULE_INITIALIZER(vantrix_metricset,
                            { monitoring::vantrix::internal::ReportDuplicateMetrics(); });
