// Callback triggers: the callbacks that compute callback metrics
// (callbackmetric.h) when a collection reads them.
//
// A callback metric stores no value. A CallbackTrigger binds a callback to
// the callback metrics it sets; when a visit of a metric set (metricset.h)
// covers one of them, the callback runs on the visiting thread, each
// CallbackMetric<long>::Set inside it records one output, and the visit
// hands the outputs to its cell visitor as temporary cells:
//
//   CallbackMetric<long> total(MetricOptions("/myserver/total", &set), Metadata("..."));
//   CallbackMetric<long> free(MetricOptions("/myserver/free", &set), Metadata("..."));
//   CallbackTrigger trigger(
//       [&] { total.Set(pool.Total()); free.Set(pool.Free()); },
//       CallbackTrigger::Options(), {&total, &free});
//   set.ForEachMetric(...);  // runs the callback, then visits both
//
// One collection on one thread (the metric set's side is metricset.cc):
//   1. the set selects its triggers whose WouldTrigger holds for the names
//      read and calls internal::ComputeValuesForThisThread, which runs each
//      trigger that fires (ShouldTrigger) into a new TriggerSnapshot, or
//      reuses the kept snapshot of a capped trigger that does not fire;
//   2. each callback metric's ForEachCell calls internal::ApplyCallbackOutputs
//      with its id, which delivers the snapshots' outputs for it;
//   3. the set calls internal::ClearValuesForThisThread, which drops the
//      snapshots.
// The snapshots a collection reads live in a per-thread stack: a visit
// started from a visitor's callback gets an index of its own and gives the
// enclosing visit's back when it ends. A collection that reaches a trigger
// callback while another trigger callback runs on the same thread is fatal.
//
// Options: min_interval_secs > 0 lets the callback run at most once per
// that many seconds (collections in between deliver the kept run's values);
// start_timestamp is the start time of every value (-1: the trigger's
// construction time); clock is the time source of both (null: the metrics
// clock's override if one is installed, else the real-time clock).
//
// Thread-safety: any thread may collect; each works on its own per-thread
// state, so two threads collecting at once each run the callback (a capped
// trigger's callback only in the thread that wins the capper). A trigger's
// mutex guards its kept snapshot and its user count and is never held while
// a callback runs; snapshot reference counts are atomic.
#ifndef MONITORING_VANTRIX_INTERNAL_CALLBACKMETRIC_H_
#define MONITORING_VANTRIX_INTERNAL_CALLBACKMETRIC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/any_invocable.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"
#include "base/callback.h"
#include "monitoring/vantrix/internal/trigger.h"
#include "util/reference_counted.h"
#include "util/time/clock.h"

namespace monitoring::vantrix {

class CallbackTrigger;
class GenericCell;
class GenericMetric;
class MetricSet;

namespace internal {

// One Set of a callback metric in one run of a trigger's callback.
class CallbackOutput {
 public:
  CallbackOutput() = default;
  CallbackOutput(const CallbackOutput&) = delete;
  CallbackOutput& operator=(const CallbackOutput&) = delete;
  virtual ~CallbackOutput() = default;

  // Presents the output to `visitor` as one cell of `metric` that started
  // at `start_timestamp`; the cell lives for the call only.
  virtual void Apply(int64_t start_timestamp, const GenericMetric* metric,
                     Callback1<const GenericCell*>* visitor) const = 0;
  // The value's own timestamp; 0: none.
  virtual int64_t ValueTimestamp() const = 0;
  // The start time to report, given the snapshot's.
  virtual int64_t StartTimestamp(int64_t snapshot_start_timestamp) const = 0;
};

// The outputs of one callback metric in one run, in the order recorded.
using CallbackOutputList = std::vector<std::unique_ptr<CallbackOutput>>;
// A run's outputs by callback-metric id; a list is made with its first
// output.
using CallbackOutputMap = absl::btree_map<int64_t, std::unique_ptr<CallbackOutputList>>;

template <typename T>
class CallbackOutputStorage;

// The output of CallbackMetric<long>::Set: one value, no timestamp of its
// own, the snapshot's start time.
template <>
class CallbackOutputStorage<long> final : public CallbackOutput {
 public:
  explicit CallbackOutputStorage(int64_t value) : value_(value) {}

  // Runs `visitor` with a cell reading the value. A metric with fields
  // gets an ERROR line (a field-less output has no field values), and the
  // cell all the same.
  void Apply(int64_t start_timestamp, const GenericMetric* metric,
             Callback1<const GenericCell*>* visitor) const override;
  int64_t ValueTimestamp() const override { return 0; }
  int64_t StartTimestamp(int64_t snapshot_start_timestamp) const override {
    return snapshot_start_timestamp;
  }

  int64_t value() const { return value_; }

 private:
  const int64_t value_;
};

// The next callback-metric id: 0, 1, ... in construction order.
int64_t NextCallbackMetricId();

// Where a Set of the callback metric `id` (called `metric_name`) records its
// output: the list for `id` in the run of the trigger callback under way on
// this thread. Fatal check "buffer != nullptr" outside a trigger callback;
// with --vantrix_strict_sanity_checks, fatal too when the running trigger
// would not fire for `metric_name`.
CallbackOutputList* GetCallbackOutputs(int64_t id, absl::string_view metric_name);

// Runs or reuses `triggers`, in order, for a collection of `patterns` from
// `set` on this thread, and makes their snapshots this thread's current
// index (the previous one is kept until ClearValuesForThisThread). A
// trigger no longer registered with `set` is skipped.
void ComputeValuesForThisThread(MetricSet* set, absl::Span<CallbackTrigger* const> triggers,
                                TriggerPatterns patterns);

// Hands `visitor` every output recorded for `id` in this thread's current
// index, snapshot by snapshot, each with its snapshot's start time.
// Nothing when there is none.
void ApplyCallbackOutputs(int64_t id, const GenericMetric* metric,
                          Callback1<const GenericCell*>* visitor);

// Drops this thread's current index (and the snapshot references it holds)
// and makes the index of the enclosing collection, if any, current again.
void ClearValuesForThisThread();

// The number of TriggerSnapshot objects alive in the process.
int64_t LiveTriggerSnapshotsForTesting();

}  // namespace internal

class CallbackTrigger {
 public:
  struct Options {
    // > 0: the callback runs at most once per this many seconds.
    double min_interval_secs = 0;
    // Microseconds since the epoch; -1: the time of construction.
    int64_t start_timestamp = -1;
    // Not owned; must outlive the trigger. Null: see the top of this file.
    util::Clock* clock = nullptr;
  };

  // What one run of the callback recorded. Shared by the collections that
  // read it and, for a stateful trigger, by the trigger that keeps it.
  class TriggerSnapshot final : public util::ReferenceCounted {
   public:
    TriggerSnapshot();

    internal::CallbackOutputMap outputs;
    // The trigger's start time, copied when the run ends.
    int64_t start_timestamp = 0;

   private:
    // Through Unref only.
    ~TriggerSnapshot() override;
  };

  // Binds `callback` to `metrics` (callback metrics, not owned, which must
  // outlive the trigger) and registers the trigger in the metric sets of
  // the first one. An empty list logs "CallbackTrigger cannot be registered
  // without a metric." at ERROR (FATAL with --vantrix_strict_sanity_checks)
  // and leaves the trigger unregistered. With the strict flag, metrics in
  // different sets are a fatal check.
  CallbackTrigger(absl::AnyInvocable<void()> callback, const Options& options,
                  const std::vector<GenericMetric*>& metrics);
  CallbackTrigger(const CallbackTrigger&) = delete;
  CallbackTrigger& operator=(const CallbackTrigger&) = delete;
  // Takes the trigger out of its sets, waits until no collection uses it
  // and drops the kept snapshot. REQUIRES: the sets still exist. (The
  // process's own triggers live until it ends.)
  ~CallbackTrigger();

  // Whether a collection of `patterns` would run the callback, as far as
  // the metric names tell (a capped trigger's allowance is not asked).
  bool WouldTrigger(internal::TriggerPatterns patterns) const;
  // Counts one more collection using the trigger (the metric set does, when
  // it takes the trigger up).
  void AddUser();
  // Runs the callback on this thread, recording into `snapshot`, then
  // stamps the snapshot with the start time. Fatal check
  // "current_callbacktrigger->get() == nullptr" inside another trigger's
  // callback.
  void RunCallback(TriggerSnapshot* snapshot);

  int64_t start_timestamp() const { return start_timestamp_; }
  // The decision behind the trigger; null when it has no metric.
  const internal::Trigger* trigger() const { return trigger_.get(); }
  // The metric sets the trigger is registered in.
  absl::Span<MetricSet* const> sets() const { return sets_; }

 private:
  friend void internal::ComputeValuesForThisThread(MetricSet* set,
                                                   absl::Span<CallbackTrigger* const> triggers,
                                                   internal::TriggerPatterns patterns);

  absl::InlinedVector<MetricSet*, 2> sets_;
  int64_t start_timestamp_ = 0;
  std::unique_ptr<internal::Trigger> trigger_;
  absl::AnyInvocable<void()> callback_;
  absl::Mutex mu_;
  // The latest run of a stateful trigger, holding one reference.
  TriggerSnapshot* last_snapshot_ ABSL_GUARDED_BY(mu_) = nullptr;
  // Collections using the trigger now.
  int32_t users_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_INTERNAL_CALLBACKMETRIC_H_
