#include "monitoring/vantrix/internal/callbackmetric.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/container/flat_hash_map.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "monitoring/vantrix/genericcell.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/value_type.h"
#include "thread/thread_local.h"

namespace monitoring::vantrix {
namespace internal {
namespace {

using TriggerSnapshot = CallbackTrigger::TriggerSnapshot;

ABSL_CONST_INIT std::atomic<int64_t> next_callback_metric_id{0};
ABSL_CONST_INIT std::atomic<int64_t> live_snapshots{0};

// The snapshots a collection reads, by callback-metric id; each entry holds
// one reference.
using SnapshotIndex = absl::flat_hash_map<int64_t, std::vector<TriggerSnapshot*>>;

void DropReferences(const SnapshotIndex& index) {
  for (const auto& [id, snapshots] : index) {
    for (TriggerSnapshot* snapshot : snapshots) snapshot->Unref();
  }
}

// The indices of the collections under way on one thread, innermost last: a
// visit started from a visitor's callback pushes its own and pops it when it
// ends, so the enclosing visit finds its index again. A deque, so that
// pushing leaves the enclosing indices (which a delivery may be iterating)
// where they are. A thread that ends mid-collection drops what it holds.
struct SnapshotStack {
  SnapshotStack() = default;
  SnapshotStack(const SnapshotStack&) = delete;
  SnapshotStack& operator=(const SnapshotStack&) = delete;
  ~SnapshotStack() {
    for (const SnapshotIndex& index : indices) DropReferences(index);
  }

  std::deque<SnapshotIndex> indices;
};

// One per-thread variable of collections, read and written through get():
// the calling thread's value of a ThreadLocal made on the first use in the
// process (a function-local static, so concurrent first uses make it once)
// and never destroyed, since any thread may still collect while the process
// exits. `Tag` tells the variables apart.
template <typename T, typename Tag>
class ThreadVariable {
 public:
  T& get() const {
    static ThreadLocal<T>* const variable = new ThreadLocal<T>;
    return *variable->Get();
  }
};

// The trigger whose callback runs on this thread now.
constexpr ThreadVariable<const CallbackTrigger*, struct CallbackTriggerTag>
    current_callbacktrigger_variable;
// Where Set calls on this thread record their outputs now.
constexpr ThreadVariable<CallbackOutputMap*, struct BufferTag> current_buffer_variable;
// The snapshot indices of this thread's collections.
constexpr ThreadVariable<SnapshotStack, struct SnapshotsTag> thread_snapshots_variable;
constexpr const auto* current_callbacktrigger = &current_callbacktrigger_variable;
constexpr const auto* current_buffer = &current_buffer_variable;
constexpr const auto* thread_snapshots = &thread_snapshots_variable;

// Adds `snapshot` to `index` under each id it has outputs for, in ascending
// id order, with one reference per entry.
void IndexSnapshot(TriggerSnapshot* snapshot, SnapshotIndex* index) {
  for (const auto& [id, outputs] : snapshot->outputs) {
    (*index)[id].push_back(snapshot);
    snapshot->Ref();
  }
}

}  // namespace

int64_t NextCallbackMetricId() {
  return next_callback_metric_id.fetch_add(1, std::memory_order_relaxed);
}

int64_t LiveTriggerSnapshotsForTesting() { return live_snapshots.load(); }

CallbackOutputList* GetCallbackOutputs(int64_t id, absl::string_view metric_name) {
  CallbackOutputMap* buffer = current_buffer->get();
  CHECK(buffer != nullptr) << ": CallbackMetric '" << metric_name << "' can only be set within "
                           << "a callback registered with a CallbackTrigger.";
  if (FLAGS_vantrix_strict_sanity_checks) {
    const absl::string_view patterns[] = {metric_name};
    CHECK(current_callbacktrigger->get()->WouldTrigger(patterns))
        << ": CallbackMetric '" << metric_name << "' can only be set within "
        << "a callback registered with a CallbackTrigger which triggers when "
        << "'" << metric_name << "' is collected.";
  }
  std::unique_ptr<CallbackOutputList>& list = (*buffer)[id];
  if (list == nullptr) list = std::make_unique<CallbackOutputList>();
  return list.get();
}

void ComputeValuesForThisThread(MetricSet* set, absl::Span<CallbackTrigger* const> triggers,
                                TriggerPatterns patterns) {
  // The clock is read only for the verbose timing line.
  const bool timed = VLOG_IS_ON(1);
  const absl::Time start = timed ? absl::Now() : absl::InfinitePast();
  SnapshotIndex index;
  for (CallbackTrigger* trigger : triggers) {
    if (!set->PinTriggerIfRegistered(trigger)) continue;
    if (trigger->trigger_->ShouldTrigger(patterns)) {
      auto* snapshot = new TriggerSnapshot;
      trigger->RunCallback(snapshot);
      IndexSnapshot(snapshot, &index);
      if (!trigger->trigger_->IsIdempotent()) {
        TriggerSnapshot* replaced;
        {
          absl::MutexLock lock(&trigger->mu_);
          replaced = trigger->last_snapshot_;
          snapshot->Ref();
          trigger->last_snapshot_ = snapshot;
        }
        if (replaced != nullptr) replaced->Unref();
      }
      snapshot->Unref();  // the creation reference
    } else {
      absl::ReaderMutexLock lock(&trigger->mu_);
      if (trigger->last_snapshot_ != nullptr) IndexSnapshot(trigger->last_snapshot_, &index);
    }
    absl::MutexLock lock(&trigger->mu_);
    --trigger->users_;
  }
  thread_snapshots->get().indices.push_back(std::move(index));
  if (timed) {
    VLOG(1) << "ComputeValuesForThisThread() took " << absl::FormatDuration(absl::Now() - start);
  }
}

void ApplyCallbackOutputs(int64_t id, const GenericMetric* metric,
                          Callback1<const GenericCell*>* visitor) {
  const std::deque<SnapshotIndex>& stack = thread_snapshots->get().indices;
  if (stack.empty()) return;
  const SnapshotIndex& index = stack.back();
  auto it = index.find(id);
  if (it == index.end()) return;
  // The list stays put while a visitor's callback runs a nested visit: that
  // visit pushes and pops an index of its own.
  for (const TriggerSnapshot* snapshot : it->second) {
    auto outputs = snapshot->outputs.find(id);
    if (outputs == snapshot->outputs.end()) continue;
    for (const std::unique_ptr<CallbackOutput>& output : *outputs->second) {
      output->Apply(snapshot->start_timestamp, metric, visitor);
    }
  }
}

void ClearValuesForThisThread() {
  std::deque<SnapshotIndex>& stack = thread_snapshots->get().indices;
  if (stack.empty()) return;
  const SnapshotIndex index = std::move(stack.back());
  stack.pop_back();
  DropReferences(index);
}

void CallbackOutputStorage<long>::Apply(int64_t start_timestamp, const GenericMetric* metric,
                                        Callback1<const GenericCell*>* visitor) const {
  // The temporary cell a collection hands its visitor for one output.
  class CallbackCell final : public GenericCell {
   public:
    CallbackCell(const GenericMetric* metric, int64_t start_timestamp,
                 const CallbackOutputStorage<long>* output)
        : GenericCell(const_cast<GenericMetric*>(metric)),
          start_timestamp_(start_timestamp),
          output_(output) {}

    std::vector<FieldValue> GetFieldValues() const override { return {}; }
    std::string ToString() const override { return FormatValue(output_->value()); }
    std::string ToGroupedString(int64_t* timestamp) const override {
      if (timestamp != nullptr) *timestamp = output_->ValueTimestamp();
      return FormatValueGrouped(output_->value());
    }
    bool HasValue() const override { return true; }
    int64_t StartTimestamp() const override { return output_->StartTimestamp(start_timestamp_); }
    int64_t ValueTimestamp() const override { return output_->ValueTimestamp(); }
    void ToStreamValue(StreamValue* value) const override {
      value->set_int64_value(output_->value());
      if (ValueTimestamp() != 0) value->set_timestamp(ValueTimestamp());
    }

   private:
    const int64_t start_timestamp_;
    const CallbackOutputStorage<long>* const output_;
  };

  CallbackCell cell(metric, start_timestamp, this);
  if (!metric->field_names().empty()) {
    LOG(ERROR) << "Number of fields specified by metric '" << metric->name() << "' ("
               << metric->field_names().size() << ") differs from number of "
               << "given field values (" << 0 << ")";
  }
  visitor->Run(&cell);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// CallbackTrigger.

namespace {

// Whether two lists name the same metric sets, in any order and number.
bool EqualMetricSets(absl::Span<MetricSet* const> a, absl::Span<MetricSet* const> b) {
  auto contains = [](absl::Span<MetricSet* const> sets, MetricSet* set) {
    return std::find(sets.begin(), sets.end(), set) != sets.end();
  };
  for (MetricSet* set : a) {
    if (!contains(b, set)) return false;
  }
  for (MetricSet* set : b) {
    if (!contains(a, set)) return false;
  }
  return true;
}

}  // namespace

CallbackTrigger::TriggerSnapshot::TriggerSnapshot() {
  internal::live_snapshots.fetch_add(1, std::memory_order_relaxed);
}

CallbackTrigger::TriggerSnapshot::~TriggerSnapshot() {
  internal::live_snapshots.fetch_sub(1, std::memory_order_relaxed);
}

CallbackTrigger::CallbackTrigger(absl::AnyInvocable<void()> callback, const Options& options,
                                 const std::vector<GenericMetric*>& metrics)
    : callback_(std::move(callback)) {
  // Running an empty callable would be undefined; refuse it here.
  CHECK(callback_ != nullptr) << ": CallbackTrigger needs a callback.";
  if (metrics.empty()) {
    LOG(LEVEL(FLAGS_vantrix_strict_sanity_checks ? base_logging::FATAL : base_logging::ERROR))
        << "CallbackTrigger cannot be registered without a metric.";
    return;
  }
  const absl::Span<MetricSet* const> sets = metrics.front()->metric_sets();
  if (FLAGS_vantrix_strict_sanity_checks) {
    for (size_t i = 1; i < metrics.size(); ++i) {
      const absl::Span<MetricSet* const> metric_sets = metrics[i]->metric_sets();
      CHECK(EqualMetricSets(metric_sets, sets))
          << ": CallbackTrigger must be bound to one set of MetricSet: "
          << "'" << metrics.front()->name() << "' and '" << metrics[i]->name()
          << "' are bound to different sets of MetricSet.";
    }
  }
  sets_.assign(sets.begin(), sets.end());

  std::unique_ptr<internal::Trigger> trigger;
  if (metrics.size() == 1) {
    trigger = std::make_unique<internal::MetricTrigger>(*metrics.front());
  } else {
    std::vector<std::unique_ptr<internal::Trigger>> parts;
    parts.reserve(metrics.size());
    for (const GenericMetric* metric : metrics) {
      parts.push_back(std::make_unique<internal::MetricTrigger>(*metric));
    }
    trigger = std::make_unique<internal::DisjunctiveTrigger>(std::move(parts));
  }
  if (options.min_interval_secs > 0) {
    auto capped = std::make_unique<internal::CappedTrigger>(options.min_interval_secs);
    util::Clock* clock = options.clock != nullptr ? options.clock : internal::GetClockOverride();
    if (clock != nullptr) capped->capper()->SetClock(clock);
    std::vector<std::unique_ptr<internal::Trigger>> parts;
    parts.push_back(std::move(trigger));
    parts.push_back(std::move(capped));
    trigger = std::make_unique<internal::ConjunctiveTrigger>(std::move(parts));
  }
  trigger_ = std::move(trigger);

  if (options.start_timestamp != -1) {
    start_timestamp_ = options.start_timestamp;
  } else if (options.clock != nullptr) {
    // Seconds as a double, scaled and truncated: may be 1 µs off the exact
    // microsecond count.
    start_timestamp_ = static_cast<int64_t>(
        absl::ToDoubleSeconds(options.clock->Now() - absl::UnixEpoch()) * 1000000);
  } else {
    start_timestamp_ = internal::Now();
  }

  for (MetricSet* set : sets_) set->AddTrigger(this);
}

CallbackTrigger::~CallbackTrigger() {
  for (MetricSet* set : sets_) set->RemoveTrigger(this);
  TriggerSnapshot* kept;
  {
    auto unused = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return users_ == 0; };
    absl::MutexLock lock(&mu_, absl::Condition(&unused));
    kept = std::exchange(last_snapshot_, nullptr);
  }
  if (kept != nullptr) kept->Unref();
}

bool CallbackTrigger::WouldTrigger(internal::TriggerPatterns patterns) const {
  return trigger_ != nullptr && trigger_->WouldTrigger(patterns);
}

void CallbackTrigger::AddUser() {
  absl::MutexLock lock(&mu_);
  ++users_;
}

void CallbackTrigger::RunCallback(TriggerSnapshot* snapshot) {
  using internal::current_buffer;
  using internal::current_callbacktrigger;
  CHECK(current_callbacktrigger->get() == nullptr)
      << ": Metric collection cannot be started within "
      << "a callback registered with a CallbackTrigger.";
  CHECK(current_buffer->get() == nullptr);
  current_callbacktrigger->get() = this;
  current_buffer->get() = &snapshot->outputs;
  callback_();
  current_buffer->get() = nullptr;
  current_callbacktrigger->get() = nullptr;
  snapshot->start_timestamp = start_timestamp_;
}

}  // namespace monitoring::vantrix
