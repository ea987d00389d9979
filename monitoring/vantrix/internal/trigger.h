// Triggers: whether the callback that computes a group of callback metrics
// must run for a collection of given metric names.
//
// Before a metric set is read, each callback trigger registered with it
// (internal/callbackmetric.h) asks its Trigger whether to fire for the names
// being read, the patterns: each pattern is a metric name, a directory
// prefix ending in "/", or "" (every metric).
//
//   MetricTrigger          fires when the patterns cover its metric's name
//   CappedTrigger          fires at most once per interval (a util::Capper)
//   DisjunctiveTrigger     fires when some sub-trigger fires
//   ConjunctiveTrigger     fires when every sub-trigger fires
//
//   std::vector<std::unique_ptr<Trigger>> parts;
//   parts.push_back(std::make_unique<MetricTrigger>(metric));
//   parts.push_back(std::make_unique<CappedTrigger>(/*min_interval_secs=*/10));
//   ConjunctiveTrigger trigger(std::move(parts));
//   trigger.ShouldTrigger(patterns);  // may consume the capper's allowance
//   trigger.WouldTrigger(patterns);   // never changes anything
//
// A trigger is stateful (not idempotent) when evaluating it changes it: a
// capped trigger, or a compound trigger holding one. A compound trigger may
// hold at most one stateful sub-trigger, first in a disjunction and last in
// a conjunction, so that it consumes its state exactly when the compound's
// answer depends on it; broken rules are fatal checks at construction.
// WouldTrigger of a compound skips its stateful sub-trigger.
//
// Thread-safety: any thread may evaluate any trigger. Triggers other than
// CappedTrigger never change after construction; a capped trigger's state
// changes under its capper's mutex.
#ifndef MONITORING_VANTRIX_INTERNAL_TRIGGER_H_
#define MONITORING_VANTRIX_INTERNAL_TRIGGER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "util/time/capper.h"

namespace monitoring::vantrix {

class GenericMetric;

namespace internal {

using TriggerPatterns = absl::Span<const absl::string_view>;

class Trigger {
 public:
  Trigger() = default;
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;
  virtual ~Trigger() = default;

  // Whether evaluating the trigger leaves it unchanged.
  virtual bool IsIdempotent() const = 0;
  // Whether a collection of `patterns` runs the callback now. May consume
  // state (a capped trigger's allowance).
  virtual bool ShouldTrigger(TriggerPatterns patterns) = 0;
  // Whether ShouldTrigger would answer true, changing nothing. This
  // version is for idempotent triggers only: fatal check "IsIdempotent()"
  // otherwise, then the answer of ShouldTrigger.
  virtual bool WouldTrigger(TriggerPatterns patterns);
  virtual std::string DebugString() const = 0;
};

// Fires for a pattern that is "", that ends in "/" and starts the name, or
// that equals the name: "/a/" and "/a/b" cover "/a/b"; "/a", "/a/b/" and
// "/a/bc" do not. An empty pattern list covers nothing.
class MetricTrigger final : public Trigger {
 public:
  // Copies the metric's name.
  explicit MetricTrigger(const GenericMetric& metric);

  bool IsIdempotent() const override { return true; }
  bool ShouldTrigger(TriggerPatterns patterns) override;
  // "MetricTrigger('" + name + "')".
  std::string DebugString() const override;

 private:
  const std::string name_;
};

// Fires at most once per min_interval_secs seconds, whatever the patterns,
// on the process's real-time clock until capper()->SetClock gives another.
// The first evaluation fires; see util::Capper for the cadence (a tolerance
// of 100 microseconds).
class CappedTrigger final : public Trigger {
 public:
  // Builds the capper (1 / min_interval_secs events a second; a negative
  // interval fails its check "per_sec > 0.0"), then checks
  // min_interval_secs > 0.0 (zero fails here).
  explicit CappedTrigger(double min_interval_secs);

  bool IsIdempotent() const override { return false; }
  // util::Capper::Allow().
  bool ShouldTrigger(TriggerPatterns patterns) override;
  // Always true: some later collection will fire.
  bool WouldTrigger(TriggerPatterns patterns) override { return true; }
  std::string DebugString() const override { return "CappedTrigger"; }

  util::Capper* capper() { return &capper_; }

 private:
  util::Capper capper_;
};

// A trigger made of sub-triggers, which it owns. At most one of them may be
// stateful: fatal check "!has_state" otherwise.
class CompoundTrigger : public Trigger {
 public:
  bool IsIdempotent() const override { return idempotent_; }

 protected:
  explicit CompoundTrigger(std::vector<std::unique_ptr<Trigger>> triggers);

  // "(" + the sub-triggers' DebugString joined by ", " + ")".
  std::string CompoundText() const;

  const std::vector<std::unique_ptr<Trigger>> triggers_;

 private:
  const bool idempotent_;
};

// True at the first sub-trigger that is; false for none. The stateful
// sub-trigger, if any, must come first (fatal check otherwise).
class DisjunctiveTrigger final : public CompoundTrigger {
 public:
  explicit DisjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> triggers);

  // Asks the sub-triggers in order, up to the first true.
  bool ShouldTrigger(TriggerPatterns patterns) override;
  // True at the first idempotent sub-trigger whose WouldTrigger is true.
  bool WouldTrigger(TriggerPatterns patterns) override;
  std::string DebugString() const override { return "DisjunctiveTrigger" + CompoundText(); }
};

// False at the first sub-trigger that is; true for none. The stateful
// sub-trigger, if any, must come last (fatal check otherwise).
class ConjunctiveTrigger final : public CompoundTrigger {
 public:
  explicit ConjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> triggers);

  // Asks the sub-triggers in order, up to the first false.
  bool ShouldTrigger(TriggerPatterns patterns) override;
  // False at the first idempotent sub-trigger whose WouldTrigger is false.
  bool WouldTrigger(TriggerPatterns patterns) override;
  std::string DebugString() const override { return "ConjunctiveTrigger" + CompoundText(); }
};

}  // namespace internal
}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_INTERNAL_TRIGGER_H_
