/*
 * Evaluates triggers for a collection. A metric trigger matches patterns against its copied name,
 * and a capped trigger defers to its capper. Compound triggers walk their sub-triggers in order
 * and stop at the first deciding answer. Their constructors run the shared at-most-one-stateful
 * check, then check where the stateful part sits, and their WouldTrigger asks only idempotent
 * parts.
 */
#include "monitoring/vantrix/internal/trigger.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "monitoring/vantrix/genericmetric.h"

namespace monitoring::vantrix::internal {
namespace {

// Whether none of `triggers` is stateful; fatal at the second stateful one.
bool CheckAtMostOneStateful(const std::vector<std::unique_ptr<Trigger>>& triggers) {
  // has_state turns true at the first stateful trigger, and a second one fails the check. So the
  // result is false exactly when one stateful trigger is present.
  bool has_state = false;
  for (const std::unique_ptr<Trigger>& trigger : triggers) {
    if (trigger->IsIdempotent()) continue;
    CHECK(!has_state) << ": At most one stateful trigger allowed in compound trigger.";
    has_state = true;
  }
  return !has_state;
}

}  // namespace

bool Trigger::WouldTrigger(TriggerPatterns patterns) {
  // For an idempotent trigger ShouldTrigger changes nothing, so its answer serves as the
  // prediction.
  CHECK(IsIdempotent());
  return ShouldTrigger(patterns);
}

MetricTrigger::MetricTrigger(const GenericMetric& metric) : name_(metric.name()) {}

bool MetricTrigger::ShouldTrigger(TriggerPatterns patterns) {
  for (absl::string_view p : patterns) {
    // The empty pattern covers every name. A pattern ending in "/" covers the names below it, so
    // "/a/" matches "/a/b", while "/a" is only compared for equality.
    if (p.empty()) return true;
    if (p.back() == '/' && absl::StartsWith(name_, p)) return true;
    if (p == name_) return true;
  }
  return false;
}

std::string MetricTrigger::DebugString() const {
  return absl::StrCat("MetricTrigger('", name_, "')");
}

// The capper comes first, so a negative interval fails the capper's own
// check before the comparison below is reached.
CappedTrigger::CappedTrigger(double min_interval_secs)
    : capper_(1.0 / min_interval_secs, absl::Microseconds(100)) {
  CHECK_GT(min_interval_secs, 0.0);
}

bool CappedTrigger::ShouldTrigger(TriggerPatterns patterns) { return capper_.Allow(); }

// idempotent_ is computed from triggers_ rather than the parameter, which has already been moved
// from. This works because triggers_ is declared before idempotent_ and is therefore initialised
// first.
CompoundTrigger::CompoundTrigger(std::vector<std::unique_ptr<Trigger>> triggers)
    : triggers_(std::move(triggers)), idempotent_(CheckAtMostOneStateful(triggers_)) {}

std::string CompoundTrigger::CompoundText() const {
  std::string text = "(";
  for (size_t i = 0; i < triggers_.size(); ++i) {
    if (i > 0) text += ", ";
    text += triggers_[i]->DebugString();
  }
  text += ")";
  return text;
}

DisjunctiveTrigger::DisjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> parts)
    : CompoundTrigger(std::move(parts)) {
  // With no sub-triggers the compound is idempotent, so the || stops before front() can be called
  // on an empty vector. The alias gives the check's text the name the death test matches.
  const std::vector<std::unique_ptr<Trigger>>& triggers = triggers_;
  CHECK(IsIdempotent() || !triggers.front()->IsIdempotent())
      << ": Stateful trigger must be evaluated first in disjunctive trigger.";
}

bool DisjunctiveTrigger::ShouldTrigger(TriggerPatterns patterns) {
  for (const std::unique_ptr<Trigger>& trigger : triggers_) {
    if (trigger->ShouldTrigger(patterns)) return true;
  }
  return false;
}

bool DisjunctiveTrigger::WouldTrigger(TriggerPatterns patterns) {
  for (const std::unique_ptr<Trigger>& trigger : triggers_) {
    // Skipping the stateful part lets a disjunction with a capper first answer from its other
    // parts alone.
    if (trigger->IsIdempotent() && trigger->WouldTrigger(patterns)) return true;
  }
  return false;
}

ConjunctiveTrigger::ConjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> parts)
    : CompoundTrigger(std::move(parts)) {
  const std::vector<std::unique_ptr<Trigger>>& triggers = triggers_;
  CHECK(IsIdempotent() || !triggers.back()->IsIdempotent())
      << ": Stateful trigger must be evaluated last in conjunctive trigger.";
}

bool ConjunctiveTrigger::ShouldTrigger(TriggerPatterns patterns) {
  for (const std::unique_ptr<Trigger>& trigger : triggers_) {
    if (!trigger->ShouldTrigger(patterns)) return false;
  }
  return true;
}

bool ConjunctiveTrigger::WouldTrigger(TriggerPatterns patterns) {
  for (const std::unique_ptr<Trigger>& trigger : triggers_) {
    if (trigger->IsIdempotent() && !trigger->WouldTrigger(patterns)) return false;
  }
  return true;
}

}  // namespace monitoring::vantrix::internal
