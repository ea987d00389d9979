// Test helpers: reading metrics the way a collector does, through a metric
// set's visit and the metric's cells.
//
//   std::vector<std::string> texts = CellTexts(GetDefaultRoot(), "/my/counter");
//   EXPECT_THAT(texts, ElementsAre("3"));
//
// For tests only.
#ifndef MONITORING_VANTRIX_METRIC_TEST_UTIL_H_
#define MONITORING_VANTRIX_METRIC_TEST_UTIL_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"
#include "base/callback.h"
#include "monitoring/vantrix/genericcell.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/internal/metricset.h"

namespace monitoring::vantrix::metric_testing {

// Runs `function` on each cell of `metric`.
template <typename F>
void ForEachCellOf(const GenericMetric& metric, F function) {
  FunctionCallback1<const GenericCell*, F> visitor(std::move(function));
  metric.ForEachCell(&visitor);
}

// ToString of each cell of the metric called `name` in `set`, in the
// metric's order; empty when the set holds no such metric.
inline std::vector<std::string> CellTexts(MetricSet* set, absl::string_view name) {
  std::vector<std::string> texts;
  set->VisitMetric(name, [&texts](GenericMetric* metric) {
    ForEachCellOf(*metric, [&texts](const GenericCell* cell) { texts.push_back(cell->ToString()); });
  });
  return texts;
}

// The value of the one cell of the int64 metric called `name` in `set`, or
// nothing when there is no such metric (or it has not one cell).
inline std::optional<int64_t> SingleCellValue(MetricSet* set, absl::string_view name) {
  const std::vector<std::string> texts = CellTexts(set, name);
  int64_t value;
  if (texts.size() != 1 || !absl::SimpleAtoi(texts[0], &value)) return std::nullopt;
  return value;
}

}  // namespace monitoring::vantrix::metric_testing

#endif  // MONITORING_VANTRIX_METRIC_TEST_UTIL_H_
