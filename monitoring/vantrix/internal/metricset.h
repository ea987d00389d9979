// MetricSet: a collection of metrics keyed by name, which readers visit
// while metrics come and go on other threads. Every root is a metric set
// (root.h); a metric installs itself in the sets of its options when it is
// defined and uninstalls itself when it is destroyed (genericmetric.h).
//
//   root->VisitMetric("/myserver/requests", [](GenericMetric* metric) {
//     ... read metric->ForEachCell(...) ...
//   });
//
// A visited metric is pinned for the length of the callback: Uninstall
// (and so the metric's destructor) waits until every visit of it has
// returned. A callback must therefore not uninstall the metric it visits,
// on its own thread: it would wait for itself.
//
// A set also holds the callback triggers of the callback metrics it holds
// (callbackmetric.h): a visit first lets the triggers whose metrics it
// covers compute their values on the visiting thread, then visits, then
// drops the values.
//
// Misuse is reported, not fatal: installing a second metric of a name
// present ("Duplicate metric with name: "), uninstalling an absent metric or
// another metric of an installed name log a WARNING, FATAL with
// --vantrix_strict_sanity_checks. Every refused duplicate name is recorded
// process-wide; the start-up module "vantrix_metricset" reports them in one
// line ("duplicate metrics: ").
//
// Thread-safety: any thread may install, uninstall and visit. The map's
// mutex is held for writing by Install and Uninstall and for reading while
// a visit selects and pins; no lock of the set is held while a callback
// runs or while Uninstall waits. Lock order: the map's mutex, then a
// handle's mutex, then the duplicate record's mutex; the triggers' mutex,
// then a trigger's own. The triggers' mutex is held for writing while
// triggers are added and removed, for reading while a visit selects and
// takes them up; the callbacks run with it released.
#ifndef MONITORING_VANTRIX_INTERNAL_METRICSET_H_
#define MONITORING_VANTRIX_INTERNAL_METRICSET_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"

namespace monitoring::vantrix {

class CallbackTrigger;
class GenericMetric;

class MetricSet {
 public:
  // An empty set with a new process-unique id (NextRandomId).
  MetricSet();
  MetricSet(const MetricSet&) = delete;
  MetricSet& operator=(const MetricSet&) = delete;
  // Fatal unless the set is empty; the message names every metric still
  // installed.
  virtual ~MetricSet();

  // Adds `metric` under its name and returns true; returns false (with the
  // duplicate warning, and the name recorded) when the name is present.
  bool Install(GenericMetric* metric);
  // Removes `metric`, then waits until no visit holds it. Warns, and
  // changes nothing, when the set does not hold `metric` under its name.
  void Uninstall(GenericMetric* metric);

  // Calls `callback` once per installed metric, in name order.
  void ForEachMetric(absl::FunctionRef<void(GenericMetric*)> callback);
  // Calls `callback` with the metric called `name` and returns true; false
  // when there is none.
  bool VisitMetric(absl::string_view name, absl::FunctionRef<void(GenericMetric*)> callback);
  // The query behind both: each entry of `names` selects metrics (every
  // metric for an empty entry, every metric whose name starts with an entry
  // ending in "/", else the metric of exactly that name); the selections
  // are visited one after another, each in name order, so a metric
  // selected twice is visited twice. Returns the number of visits.
  int VisitMetrics(absl::Span<const std::string> names,
                   absl::FunctionRef<void(GenericMetric*)> callback);

  // The set's process-unique id.
  int64_t id() const { return id_; }

  // Registers `trigger` with the set. Fatal check "p.second" when it is
  // registered already.
  void AddTrigger(CallbackTrigger* trigger);
  // Takes `trigger` out of the set, if it is there; collections that took
  // it up before keep using it (its destructor waits for them).
  void RemoveTrigger(CallbackTrigger* trigger);
  // If `trigger` is registered, counts one more user of it
  // (CallbackTrigger::AddUser) and returns true; otherwise false.
  bool PinTriggerIfRegistered(CallbackTrigger* trigger);

 private:
  // One installed metric and the number of holders: 1 for the map, plus
  // one per running visit.
  struct Handle {
    explicit Handle(GenericMetric* metric) : metric(metric) {}
    GenericMetric* const metric;
    absl::Mutex mu;
    int32_t pins ABSL_GUARDED_BY(mu) = 1;
  };
  // Orders the keys (the metrics' interned names) by their bytes; finds
  // them by any text.
  struct NameLess {
    using is_transparent = void;
    bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
    bool operator()(const std::string* a, absl::string_view b) const { return *a < b; }
    bool operator()(absl::string_view a, const std::string* b) const { return a < *b; }
  };
  using Map = std::map<const std::string*, std::unique_ptr<Handle>, NameLess>;

  static void Pin(Handle* handle);
  static void Unpin(Handle* handle);
  // Returns once the handle's only holder is its owner.
  static void AwaitSoleHolder(Handle* handle);

  // Computes, for this thread, the values of the callback metrics that a
  // visit of `names` reads (the triggers whose WouldTrigger holds run or
  // reuse their callbacks); ClearCallbackValues drops them after the visit.
  // Every visit calls both, once each.
  void ComputeCallbackValues(absl::Span<const std::string> names);
  static void ClearCallbackValues();

  absl::Mutex mu_;
  Map map_ ABSL_GUARDED_BY(mu_);
  const int64_t id_;
  absl::Mutex triggers_mu_;
  // Ordered by address; not owned.
  std::set<CallbackTrigger*> triggers_ ABSL_GUARDED_BY(triggers_mu_);
};

namespace internal {

// The severity of misuse that the library survives but that the strict mode
// refuses: WARNING, or FATAL under --vantrix_strict_sanity_checks. For
// LOG(LEVEL(...)).
int MisuseSeverity();

// The names of every metric some set refused as a duplicate, so far, in no
// particular order.
std::vector<std::string> DuplicateMetricNames();

// The body of the start-up module "vantrix_metricset": one line
// "duplicate metrics: " with the recorded names joined by ", ", at WARNING
// (FATAL with --vantrix_strict_sanity_checks); nothing when there are none.
void ReportDuplicateMetrics();

}  // namespace internal
}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_INTERNAL_METRICSET_H_
