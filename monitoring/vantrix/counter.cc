#include "monitoring/vantrix/counter.h"

namespace monitoring::vantrix::internal {
namespace {

// The caller's metadata with CUMULATIVE = "true"; the caller's own copy is
// left alone.
Metadata CumulativeCopy(const Metadata& metadata) {
  Metadata copy = metadata;
  copy.SetCumulative();
  return copy;
}

}  // namespace

FieldlessCounter::FieldlessCounter(const MetricOptions& options, const Metadata& metadata)
    : GenericMetric(options, {}, {}, CumulativeCopy(metadata)), cell_(this) {
  Register();
}

FieldlessCounter::~FieldlessCounter() { Unregister(); }

const ValueType* FieldlessCounter::value_type() const {
  static const ValueType* const type = new ValueTypeImpl<long>;
  return type;
}

void FieldlessCounter::ForEachCell(Callback1<const GenericCell*>* visitor) const {
  visitor->Run(&cell_);
}

}  // namespace monitoring::vantrix::internal
