/*
 * Serves the process's roots and its manually sampled metric collections to the data source
 * registry as one data source. Each query carries a RootIdentifier, which holds only a name or id
 * and labels copied when it was made. Resolve turns it back into a live Root or
 * ManuallySampledMetrics by looking it up again in the registries, so an old identifier may stop
 * resolving. WithMetric nests a metric lookup inside that visit, and every descriptor and cell
 * read happens while the visit is under way. Cell reading converts each cell's StreamValue into a
 * CellValue and, for HTML output, adds value, unit and age markup. One StandardDataSource is made
 * once by a module initializer, and it registers itself when it is built.
 */
#include "monitoring/vantrix/internal/standard_data_source.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "absl/time/time.h"
#include "base/callback.h"
#include "base/logging.h"
#include "base/quorixinit.h"
#include "monitoring/vantrix/internal/manuallysampledmetrics.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "strings/html_escape.h"

namespace monitoring::vantrix::internal {
namespace {

// Copies the container's name and labels when made and keeps no pointer to the container, so every
// use goes back through Resolve; both label accessors return the same copied list, and the
// reserved list is always empty.
class StandardRootIdentifier final : public RootIdentifier {
 public:
  StandardRootIdentifier(bool is_manually_sampled_metrics, std::string name,
                         std::vector<VantrixRootLabel> labels)
      : is_manually_sampled_metrics_(is_manually_sampled_metrics),
        name_(std::move(name)),
        labels_(std::move(labels)) {}

  std::string name() const override { return name_; }
  // CEscape keeps the name one quoted token: a root named a"b gives Root{"a\"b"}.
  std::string DebugString() const override {
    return absl::StrCat(is_manually_sampled_metrics_ ? "ManuallySampledMetrics" : "Root", "{\"",
                        absl::CEscape(name_), "\"}");
  }
  std::vector<std::string> reserved_list() const override { return {}; }
  std::vector<VantrixRootLabel> labels() const override { return labels_; }
  std::vector<VantrixRootLabel> root_labels() const override { return labels_; }
  bool is_manually_sampled_metrics() const override { return is_manually_sampled_metrics_; }

 private:
  const bool is_manually_sampled_metrics_;
  const std::string name_;
  const std::vector<VantrixRootLabel> labels_;
};

// A root is keyed by its name, which VisitRootByName resolves.
std::unique_ptr<RootIdentifier> IdentifierOf(const Root& root) {
  return std::make_unique<StandardRootIdentifier>(false, root.name(), root.labels());
}

// A collection is keyed by its numeric id written in decimal (id 42 gives "42") and takes its
// labels from the root it belongs to; Resolve parses that decimal back.
std::unique_ptr<RootIdentifier> IdentifierOf(const ManuallySampledMetrics& msm) {
  return std::make_unique<StandardRootIdentifier>(true, absl::StrCat(msm.msm_id()),
                                                  msm.root()->labels());
}

// Runs `root_action` on every root that `identifier` names, or
// `msm_action` on the collection it names. OK when one was found.
absl::Status Resolve(const RootIdentifier& identifier, absl::FunctionRef<void(Root*)> root_action,
                     absl::FunctionRef<void(ManuallySampledMetrics*)> msm_action) {
  const std::string key = identifier.name();
  // The flag set by IdentifierOf picks which registry is searched.
  if (!identifier.is_manually_sampled_metrics()) {
    // Root names are unique in this process's registry, so at most one
    // root runs the action; were there several, the last one's answer
    // would stand.
    if (!VisitRootByName(key, root_action)) return absl::NotFoundError(identifier.DebugString());
    return absl::OkStatus();
  }
  int64_t id;
  // A collection key that is not a decimal integer is an argument error rather than a not-found,
  // since no lookup can be tried.
  if (!absl::SimpleAtoi(key, &id)) {
    return absl::InvalidArgumentError(absl::StrCat("Invalid ManuallySampledMetrics ID: ", key));
  }
  if (!LookupManuallySampledMetrics(id, msm_action)) {
    return absl::NotFoundError(identifier.DebugString());
  }
  return absl::OkStatus();
}

// Resolve with one action for the metric set of either kind.
absl::Status ResolveMetricSet(const RootIdentifier& identifier,
                              absl::FunctionRef<void(MetricSet*)> action) {
  // Roots and collections are both MetricSets, so one action serves both kinds.
  return Resolve(
      identifier, [&action](Root* root) { action(root); },
      [&action](ManuallySampledMetrics* msm) { action(msm); });
}

// Runs `work` on the metric called `metric_name` of the container that
// `identifier` names, within the visit (callback metrics have their values
// then). The resolution's failure, else the look-up's, else OK.
absl::Status WithMetric(const RootIdentifier& identifier, absl::string_view metric_name,
                        absl::FunctionRef<void(const GenericMetric&)> work) {
  // lookup stays OK when the action never runs; the resolution status is checked first, so a
  // missing container reports that failure and not a missing metric.
  absl::Status lookup = absl::OkStatus();
  absl::Status resolved = ResolveMetricSet(identifier, [&](MetricSet* set) {
    const bool found =
        set->VisitMetric(metric_name, [&work](GenericMetric* metric) { work(*metric); });
    // The not-found message names both the container and the metric, e.g. Root{""}, /foo.
    lookup = found ? absl::OkStatus()
                   : absl::NotFoundError(absl::StrCat(identifier.DebugString(), ", ", metric_name));
  });
  if (!resolved.ok()) return resolved;
  return lookup;
}

// Stores the cell's value as a data source reports it, from its
// StreamValue, in *out; the failure when there is none to report.
absl::Status ReadValue(const GenericCell& cell, CellValue* out) {
  StreamValue value;
  cell.ToStreamValue(&value);
  // Only the first present kind is taken, in this order. A message value is refused, and an empty
  // value comes back as Cancelled, which GetMetricCells skips without logging.
  if (value.has_bool_value()) {
    out->emplace<bool>(value.bool_value());
  } else if (value.has_int64_value()) {
    out->emplace<int64_t>(value.int64_value());
  } else if (value.has_double_value()) {
    out->emplace<double>(value.double_value());
  } else if (value.has_string_value()) {
    out->emplace<std::string>(value.string_value());
  } else if (value.has_distribution_value()) {
    Distribution& distribution = out->emplace<Distribution>();
    // A distribution proto that FromProto rejects makes the whole cell unreadable.
    if (!distribution.FromProto(value.distribution_value())) {
      return absl::InvalidArgumentError("invalid distribution value");
    }
  } else if (value.has_message_value()) {
    return absl::InvalidArgumentError("unsupported value type");
  } else {
    return absl::CancelledError("no value");
  }
  return absl::OkStatus();
}

// a - b, held at the ends of the int64 range instead of wrapping.
int64_t SaturatingSubtract(int64_t a, int64_t b) {
  int64_t d;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  // Overflow is only possible when a and b differ in sign, so b's sign gives the direction: a =
  // max and b = -1 gives max, and a = min and b = 1 gives min.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The process's one standard data source, made by the start-up module and
// never destroyed.
ABSL_CONST_INIT absl::once_flag standard_source_once;
StandardDataSource* standard_source = nullptr;

void CreateStandardDataSource() {
  // call_once makes later calls do nothing, so a second run of the initializer creates no second
  // source.
  absl::call_once(standard_source_once, [] { standard_source = new StandardDataSource; });
}

}  // namespace

StandardDataSource::StandardDataSource() {
  // Last: the source is complete when queries can reach it.
  DataSourceRegistry::Global()->RegisterDataSource(this);
}

StandardDataSource::~StandardDataSource() {
  // First: queries under way finish before anything is torn down.
  DataSourceRegistry::Global()->UnregisterDataSource(this);
}

std::vector<std::unique_ptr<RootIdentifier>> StandardDataSource::GetRoots() const {
  // Identifiers are built inside the ForEachRoot action, copying names and labels while the set is
  // held; the set iterates in pointer order, not in name order.
  std::vector<std::unique_ptr<RootIdentifier>> identifiers;
  ForEachRoot([&identifiers](const std::set<Root*>& roots) {
    identifiers.reserve(roots.size());
    for (const Root* root : roots) identifiers.push_back(IdentifierOf(*root));
  });
  return identifiers;
}

int64_t StandardDataSource::GetRootCount() const {
  int64_t count = 0;
  // The count is read inside the action, and it stays 0 if the action is never run.
  ForEachRoot([&count](const std::set<Root*>& roots) { count = static_cast<int64_t>(roots.size()); });
  return count;
}

std::vector<std::unique_ptr<RootIdentifier>> StandardDataSource::GetManuallySampledMetricsRoots()
    const {
  std::vector<std::unique_ptr<RootIdentifier>> identifiers;
  ForEachManuallySampledMetrics(
      [&identifiers](const std::set<ManuallySampledMetrics*>& collections) {
        identifiers.reserve(collections.size());
        for (const ManuallySampledMetrics* msm : collections) {
          identifiers.push_back(IdentifierOf(*msm));
        }
      });
  return identifiers;
}

absl::StatusOr<RootInfo> StandardDataSource::GetRootInfo(const RootIdentifier& identifier) const {
  RootInfo info;
  absl::Status resolved = Resolve(
      identifier,
      [&info](Root* root) {
        // Each action resets info, so only the last visited container's fields stand. A root
        // reports a nonzero kind as true and its own protocol; a collection takes its location
        // from its root, adds its text as the description and always reports the internal
        // protocol.
        info = RootInfo();
        info.location_label_name = root->location_label_name();
        info.location_label_value = root->location_label_value();
        info.kind = root->kind() != 0;
        info.internal_protocol = root->UsesInternalProtocol();
      },
      [&info](ManuallySampledMetrics* msm) {
        info = RootInfo();
        info.location_label_name = msm->root()->location_label_name();
        info.location_label_value = msm->root()->location_label_value();
        info.description = msm->GetText();
        info.internal_protocol = true;
      });
  if (!resolved.ok()) return resolved;
  return info;
}

std::vector<MetricDescriptor> StandardDataSource::GetMetricsForRoot(
    const RootIdentifier& identifier) const {
  std::vector<MetricDescriptor> descriptors;
  // A container that is not found has no metrics: the status is dropped.
  ResolveMetricSet(identifier, [&descriptors](MetricSet* set) {
    set->ForEachMetric([&descriptors](GenericMetric* metric) {
      // Each metric's descriptor is built and inserted while the set is being visited.
      InsertDescriptor(DescribeMetric(*metric), &descriptors);
    });
  }).IgnoreError();
  return descriptors;
}

absl::StatusOr<MetricDescriptor> StandardDataSource::GetMetricDefinition(
    const RootIdentifier& identifier, absl::string_view metric_name) const {
  MetricDescriptor descriptor;
  absl::Status status = WithMetric(identifier, metric_name, [&descriptor](const GenericMetric& m) {
    descriptor = DescribeMetric(m);
  });
  if (!status.ok()) return status;
  return descriptor;
}

absl::StatusOr<std::vector<CellData>> StandardDataSource::GetCellData(
    const RootIdentifier& identifier, absl::string_view metric_name,
    const CellDataOptions& options) const {
  std::vector<CellData> cells;
  absl::Status status = WithMetric(identifier, metric_name, [&](const GenericMetric& metric) {
    // Cells are read inside the visit, while callback metrics have their values.
    cells = GetMetricCells(metric, options);
  });
  if (!status.ok()) return status;
  return cells;
}

absl::StatusOr<MetricData> StandardDataSource::GetMetricDefinitionAndCellData(
    const RootIdentifier& identifier, absl::string_view metric_name,
    const CellDataOptions& options) const {
  MetricData data;
  absl::Status status = WithMetric(identifier, metric_name, [&](const GenericMetric& metric) {
    // The descriptor and the cells come from the same visit, so both describe one state of the
    // metric.
    data.descriptor = DescribeMetric(metric);
    data.cells = GetMetricCells(metric, options);
  });
  if (!status.ok()) return status;
  return data;
}

absl::StatusOr<std::unique_ptr<RootIdentifier>> StandardDataSource::FindRoot(
    absl::string_view root_name) const {
  std::unique_ptr<RootIdentifier> identifier;
  VisitRootByName(root_name, [&identifier](Root* root) { identifier = IdentifierOf(*root); });
  if (identifier == nullptr) return absl::NotFoundError(root_name);
  return identifier;
}

absl::StatusOr<std::unique_ptr<RootIdentifier>> StandardDataSource::FindManuallySampledMetrics(
    int64_t id) const {
  std::unique_ptr<RootIdentifier> identifier;
  if (!LookupManuallySampledMetrics(
          id, [&identifier](ManuallySampledMetrics* msm) { identifier = IdentifierOf(*msm); })) {
    return absl::NotFoundError(absl::StrCat("ManuallySampledMetrics{", id, "}"));
  }
  return identifier;
}

MetricDescriptor StandardDataSource::DescribeMetric(const GenericMetric& metric) {
  MetricDescriptor descriptor;
  descriptor.name = metric.name();
  descriptor.value_type = metric.value_type();
  const std::vector<std::string>& names = metric.field_names();
  const std::vector<const char*>& types = metric.field_types();
  descriptor.fields.reserve(names.size());
  // field_names and field_types are parallel, paired by index, so types must be at least as long
  // as names.
  for (size_t i = 0; i < names.size(); ++i) descriptor.fields.emplace_back(names[i], types[i]);
  descriptor.metadata = metric.metadata();
  return descriptor;
}

std::vector<CellData> StandardDataSource::GetMetricCells(const GenericMetric& metric,
                                                         const CellDataOptions& options) const {
  std::vector<CellData> cells;
  auto read_cell = [&](const GenericCell* cell) {
    CellData data;
    const std::vector<std::string>& names = metric.field_names();
    std::vector<FieldValue> values = cell->GetFieldValues();
    // Every cell has one value per field; a cell that had fewer would only
    // lose its pairs, not crash the reader.
    const size_t n = std::min(names.size(), values.size());
    data.field_values.reserve(n);
    for (size_t i = 0; i < n; ++i) data.field_values.emplace_back(names[i], std::move(values[i]));

    // A cell whose value cannot be read is left out of the result: Cancelled, meaning no value, is
    // skipped quietly, and other failures are logged.
    if (absl::Status read = ReadValue(*cell, &data.value); !read.ok()) {
      if (!absl::IsCancelled(read)) {
        LOG(ERROR) << "[vantrix] GenericCell for metric " << metric.name()
                   << " has invalid value: " << read.ToString();
      }
      return;
    }

    if (options.render_html) {
      // The update time that the age reports: the grouped text's; none (so
      // only the reset time) when the metric renders the cell itself.
      int64_t update_timestamp = 0;
      // When the metric's sample hook writes the HTML, that replaces the default rendering and
      // update_timestamp stays 0. Otherwise ToGroupedString fills both the text and
      // update_timestamp.
      if (!metric.RunSampleHook(cell, &data.html)) {
        data.html = absl::Substitute("<span class='cell_value'>$0</span>",
                                     cell->ToGroupedString(&update_timestamp));
      }
      std::string unit;
      // The UNIT metadata is appended only for cells without field values.
      if (values.empty() && metric.metadata().Get("UNIT", &unit)) {
        absl::StrAppend(&data.html, " ", HtmlEscapeWithSpaces(unit));
      }
      if (options.include_age) {
        absl::StrAppend(&data.html, RenderCellAge(update_timestamp, cell->StartTimestamp()));
      }
    }

    data.reset_time = absl::FromUnixMicros(cell->StartTimestamp());
    // Timestamps are microseconds since the epoch; an update time of 0 means none, and update_time
    // is then left unset.
    if (const int64_t updated = cell->ValueTimestamp(); updated != 0) {
      data.update_time = absl::FromUnixMicros(updated);
    }
    cells.push_back(std::move(data));
  };
  // ForEachCell takes a callback object, so the lambda is wrapped in FunctionCallback1 and runs
  // once per cell.
  FunctionCallback1<const GenericCell*, decltype(read_cell)> visitor(std::move(read_cell));
  metric.ForEachCell(&visitor);
  return cells;
}

std::string RenderCellAge(int64_t update_timestamp, int64_t reset_timestamp) {
  // With no update time, only the reset time is shown.
  if (update_timestamp == 0) return RenderResetTime(reset_timestamp);
  const int64_t d = SaturatingSubtract(Now(), update_timestamp);
  // d is in microseconds, and the division truncates toward zero, so a future update time gives a
  // negative count.
  const int64_t s = d / 1000000;
  // The count is a 64-bit number: an update time far in the future gives
  // more negative seconds than 32 bits hold.
  int64_t count;
  const char* unit;
  // Each unit applies below twice the next one: under 120 s it counts seconds, under 2 h minutes,
  // under 48 h hours, and under 14 days days, else weeks. For example, d = 5400 s gives 90 minutes
  // and d = 108000 s gives 30 hours.
  if (d < int64_t{120} * 1000000) {
    count = s;
    unit = "seconds";
  } else if (d < int64_t{7200} * 1000000) {
    count = s / 60;
    unit = "minutes";
  } else if (d < int64_t{172800} * 1000000) {
    count = s / 3600;
    unit = "hours";
  } else if (d < int64_t{1209600} * 1000000) {
    count = s / 86400;
    unit = "days";
  } else {
    count = s / 604800;
    unit = "weeks";
  }
  return absl::Substitute("<br /><span class='age'>Last updated: $0 $1 ago</span>$2", count, unit,
                          RenderResetTime(reset_timestamp));
}

std::string RenderResetTime(int64_t reset_timestamp) {
  // The raw microsecond value goes into the title, so the exact time is available next to the
  // formatted local-zone text.
  return absl::Substitute(
      "<br /><span class='age' title='usecs since epoch: $0'>Reset on: $1</span>", reset_timestamp,
      absl::FormatTime("%a, %d %b %Y %H:%M:%S %Z", absl::FromUnixMicros(reset_timestamp),
                       absl::LocalTimeZone()));
}

std::string RenderPreformattedHtml(absl::string_view text) {
  // The text is escaped and wrapped in a pre element, so its spacing and line breaks are kept in
  // the page.
  return absl::StrCat("<pre class='inline'>", HtmlEscape(text), "</pre>");
}

}  // namespace monitoring::vantrix::internal

// A second run of the body makes nothing.
REGISTER_MODULE_INITIALIZER(standard_vantrix_data_source,
                            { monitoring::vantrix::internal::CreateStandardDataSource(); });
