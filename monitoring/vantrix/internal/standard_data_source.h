// The standard data source, "__standard_vantrix": the data source
// (data_sources.h) that reads the process's own metrics, in its roots
// (named by root name) and in its manually sampled collections (named by
// their decimal id). The start-up module "standard_vantrix_data_source"
// makes the one instance and registers it with the data-source registry,
// through which readers reach it:
//
//   const DataSourceInterface& sources = *DataSourceRegistry::Global();
//   auto root = sources.FindRoot("__VANTRIX_METAMONITORING__");
//   MetricListing l = sources.GetMetricDirectory(**root, "/vantrix");
//   // l.children: {"entity", 3}
//
// Identifiers of this source print as Root{"<C-escaped name>"} or
// ManuallySampledMetrics{"<id>"} and carry a copy of the root's labels,
// taken when they are made.
//
// Resolving an identifier visits the roots of its name (NOT_FOUND, with the
// identifier's debug text, when there is none) or, for a collection, parses
// its name as a decimal int64 (INVALID_ARGUMENT "Invalid
// ManuallySampledMetrics ID: <name>" when it does not parse) and looks it
// up. GetMetricsForRoot drops a failed resolution: an unknown container has
// no metrics. Reading metrics first brings the container's callback metrics
// up to date for the names asked about (every metric for a listing).
//
// Reading a cell: the value is the first set of bool_value, int64_value,
// double_value, string_value and distribution_value of the cell's
// StreamValue. A cell without a value is left out silently; a cell whose
// value is a message or an invalid distribution is left out and logged at
// ERROR ("[vantrix] GenericCell for metric <name> has invalid value: ...").
// Its HTML is the metric's own rendering, or
// "<span class='cell_value'>" + the grouped text + "</span>"; a cell without
// fields gets " " and the metric's UNIT after it; the age comes last
// (RenderCellAge).
//
// Thread-safety: stateless; every operation may be called from any thread.
// The registries are locked only while their containers are pinned.
#ifndef MONITORING_VANTRIX_INTERNAL_STANDARD_DATA_SOURCE_H_
#define MONITORING_VANTRIX_INTERNAL_STANDARD_DATA_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/internal/data_sources.h"

namespace monitoring::vantrix::internal {

class StandardDataSource final : public BaseDataSource {
 public:
  // Registers the source with DataSourceRegistry::Global(). The start-up
  // module makes the process's one instance.
  StandardDataSource();
  // Unregisters the source first.
  ~StandardDataSource() override;

  std::vector<std::unique_ptr<RootIdentifier>> GetRoots() const override;
  // The number of distinct registered roots.
  int64_t GetRootCount() const override;
  std::vector<std::unique_ptr<RootIdentifier>> GetManuallySampledMetricsRoots() const override;
  // Of a root: its location label, its kind (true for every root here)
  // and its internal-protocol answer. Of a collection: its root's location
  // label, its text as the description, internal protocol true.
  absl::StatusOr<RootInfo> GetRootInfo(const RootIdentifier& root) const override;
  std::vector<MetricDescriptor> GetMetricsForRoot(const RootIdentifier& root) const override;
  // NOT_FOUND `DebugString() + ", " + metric_name` for a metric the
  // container lacks.
  absl::StatusOr<MetricDescriptor> GetMetricDefinition(
      const RootIdentifier& root, absl::string_view metric_name) const override;
  absl::StatusOr<std::vector<CellData>> GetCellData(const RootIdentifier& root,
                                                    absl::string_view metric_name,
                                                    const CellDataOptions& options) const override;
  absl::StatusOr<MetricData> GetMetricDefinitionAndCellData(
      const RootIdentifier& root, absl::string_view metric_name,
      const CellDataOptions& options) const override;
  absl::string_view Name() const override { return "__standard_vantrix"; }
  // NOT_FOUND with the name itself when no root has it.
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindRoot(
      absl::string_view root_name) const override;
  // NOT_FOUND "ManuallySampledMetrics{<id>}" when there is none.
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindManuallySampledMetrics(
      int64_t id) const override;

  // The descriptor of `metric`.
  static MetricDescriptor DescribeMetric(const GenericMetric& metric);
  // The cells of `metric`, read as described at the top of this file. A
  // callback metric has cells only within a visit of its metric set.
  std::vector<CellData> GetMetricCells(const GenericMetric& metric,
                                       const CellDataOptions& options) const;
};

// The age texts appended to a cell's HTML. RenderCellAge(update, reset),
// both in microseconds since the epoch: RenderResetTime(reset) alone when
// `update` is 0, else
// "<br /><span class='age'>Last updated: <count> <unit> ago</span>" +
// RenderResetTime(reset), with d = the metrics clock's now - update
// (saturated) and the count d / 10^6 seconds below two minutes, in whole
// minutes below two hours, hours below 48 hours, days below 14 days, weeks
// beyond; an update in the future gives negative seconds.
std::string RenderCellAge(int64_t update_timestamp, int64_t reset_timestamp);
// "<br /><span class='age' title='usecs since epoch: <reset>'>Reset on:
// <time></span>", the time as "%a, %d %b %Y %H:%M:%S %Z" in the local time
// zone (TZ).
std::string RenderResetTime(int64_t reset_timestamp);

// "<pre class='inline'>" + HtmlEscape(text) + "</pre>": the five markup
// characters escaped, white space kept as it is. Shared with the string
// cells.
std::string RenderPreformattedHtml(absl::string_view text);

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_STANDARD_DATA_SOURCE_H_
