#include "monitoring/vantrix/cell.h"

#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {
namespace {

// When a cell of `metric` starts: now for a cumulative metric, else when
// the metric was last modified (set to now if it never was).
int64_t CellStartTimestamp(GenericMetric* metric) {
  return metric->metadata().IsCumulative() ? internal::Now() : metric->last_modified_time();
}

}  // namespace

Cell<base::StatsCounter>::Cell(GenericMetric* metric)
    : GenericCell(metric), start_timestamp_(CellStartTimestamp(metric)) {}

std::string Cell<base::StatsCounter>::ToString() const { return FormatValue(value_.value()); }

std::string Cell<base::StatsCounter>::ToGroupedString(int64_t* timestamp) const {
  if (!HasValue()) return "(undefined)";
  if (timestamp != nullptr) *timestamp = 0;
  return FormatValueGrouped(value_.value());
}

void Cell<base::StatsCounter>::ToStreamValue(StreamValue* value) const {
  value->set_int64_value(value_.value());
}

}  // namespace monitoring::vantrix
