// Data sources: the read side of the metrics library, through which a
// collector or a status page would list the roots of the process, describe
// their metrics and read the cells.
//
// DataSourceInterface declares the questions; a concrete source (the
// standard data source, standard_data_source.h, is the one of this library)
// answers them for the containers it knows. DataSourceRegistry is the one
// process-wide source that asks every registered source and merges their
// answers; a reader talks to it alone:
//
//   const DataSourceInterface& sources = *DataSourceRegistry::Global();
//   for (auto& root : sources.GetRoots()) {
//     for (const MetricDescriptor& d : sources.GetMetricsForRoot(*root)) {
//       absl::StatusOr<std::vector<CellData>> cells =
//           sources.GetCellData(*root, d.name, {.render_html = true});
//       ...
//     }
//   }
//
// Registration. A source is registered only once it is complete and
// unregistered before any part of it is torn down, so that a query running
// on another thread never reaches a half-built or half-destroyed object
// (it would call a pure virtual function). A concrete source is therefore
// `final`, its constructor ends with
// DataSourceRegistry::Global()->RegisterDataSource(this), and its destructor
// begins with UnregisterDataSource(this). BaseDataSource's destructor
// unregisters once more, which does nothing then; it only keeps a source
// that forgot from staying in the table after it is freed.
//
// Thread-safety: every query of the registry may run on any thread, at the
// same time as others and as registrations. The registry lock is held
// shared while a query pins the sources, exclusively while a source is
// registered or unregistered; sources are called with it released. A
// source's operations run under a pin of its entry, and unregistering waits
// for the pins to drain while it holds the registry lock: a source must not
// query, register or unregister through the registry from its own
// operations. Lock order: the registry lock, then an entry's lock.
#ifndef MONITORING_VANTRIX_INTERNAL_DATA_SOURCES_H_
#define MONITORING_VANTRIX_INTERNAL_DATA_SOURCES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "monitoring/vantrix/genericcell.h"
#include "monitoring/vantrix/internal/distribution.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/metadata.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix::internal {

// One metric as a data source describes it.
struct MetricDescriptor {
  // The metric's name, a "/"-separated path.
  std::string name;
  // The kind of the metric's values; process-wide, not owned; may be null.
  const ValueType* value_type = nullptr;
  // (field name, field type name) in field order; the type names are
  // "string", "bool" and "int".
  std::vector<std::pair<std::string, std::string>> fields;
  // Copied from the metric; takes no part in the order.
  Metadata metadata{"", 0, ""};
};

// The order of descriptors wherever they are sorted, searched or merged:
// the names as byte strings; then the value-type code (EncodedType), a null
// value type first, codes compared as signed 32-bit integers; then the
// field lists pair by pair (name, then type, as byte strings), a proper
// prefix first. Equal: neither is less.
bool DescriptorLess(const MetricDescriptor& a, const MetricDescriptor& b);
bool DescriptorEqual(const MetricDescriptor& a, const MetricDescriptor& b);

// Inserts `descriptor` into `sorted` (kept in descriptor order) at its
// place found by binary search, unless an equal descriptor is there.
// Returns whether it was inserted.
bool InsertDescriptor(MetricDescriptor descriptor, std::vector<MetricDescriptor>* sorted);

// What lies under a path prefix.
struct MetricListing {
  // For each next path component with metrics below it, how many
  // descriptors lie below it; ordered by name as byte strings.
  std::map<std::string, int32_t> children;
  // The metrics directly under the prefix, in descriptor order, no two
  // equal.
  std::vector<MetricDescriptor> metrics;
};

// What a data source says of one root or manually sampled collection.
struct RootInfo {
  std::optional<std::string> location_label_name;
  std::optional<std::string> location_label_value;
  // Of a manually sampled collection: its description text.
  std::optional<std::string> description;
  // Of a root: its kind, as a bool.
  std::optional<bool> kind;
  // Whether collectors should use the internal protocol.
  bool internal_protocol = false;
};

// The value of one cell, in index order: int64, double, string, bool,
// distribution.
using CellValue = std::variant<int64_t, double, std::string, bool, Distribution>;

// One cell of a metric as a data source reads it.
struct CellData {
  // One (field name, value) pair per field of the metric, in field order.
  // The values keep the cells' own 64-bit int fields.
  std::vector<std::pair<std::string, FieldValue>> field_values;
  CellValue value;
  // When the cell's value began (from its start timestamp).
  absl::Time reset_time;
  // When the value was last updated; absent when the cell does not know.
  std::optional<absl::Time> update_time;
  // The cell as HTML; empty unless asked for.
  std::string html;
};

// A metric's descriptor and its cells.
struct MetricData {
  MetricDescriptor descriptor;
  std::vector<CellData> cells;
};

class RootManagerInterface {
 public:
  // Names a root, or a manually sampled collection, for one data source.
  // Each answer hands out a fresh identifier, owned by the caller.
  class RootIdentifier {
   public:
    RootIdentifier() = default;
    RootIdentifier(const RootIdentifier&) = delete;
    RootIdentifier& operator=(const RootIdentifier&) = delete;
    virtual ~RootIdentifier() = default;

    // The root's name, or the collection's decimal id.
    virtual std::string name() const = 0;
    // A readable text naming the kind and the name:
    // Root{"<name>"} or ManuallySampledMetrics{"<id>"}.
    virtual std::string DebugString() const = 0;
    // Kept for sources that need it; empty for the standard source.
    virtual std::vector<std::string> reserved_list() const = 0;
    virtual std::vector<VantrixRootLabel> labels() const = 0;
    virtual std::vector<VantrixRootLabel> root_labels() const = 0;
    virtual bool is_manually_sampled_metrics() const = 0;
  };

  // How cells are read.
  struct CellDataOptions {
    bool render_html = false;
    // Appends the cell's age and reset time to the HTML (with render_html
    // only).
    bool include_age = false;
  };

  RootManagerInterface() = default;
  RootManagerInterface(const RootManagerInterface&) = delete;
  RootManagerInterface& operator=(const RootManagerInterface&) = delete;
  virtual ~RootManagerInterface() = default;
};

using RootIdentifier = RootManagerInterface::RootIdentifier;
using CellDataOptions = RootManagerInterface::CellDataOptions;

// The questions a collector asks a data source. Every operation may be
// called from any thread. Operations that name a container or a metric
// fail with a status when the source does not know it.
class DataSourceInterface : public RootManagerInterface {
 public:
  // One identifier per root the source knows.
  virtual std::vector<std::unique_ptr<RootIdentifier>> GetRoots() const = 0;
  virtual int64_t GetRootCount() const = 0;
  // One identifier per manually sampled collection the source knows.
  virtual std::vector<std::unique_ptr<RootIdentifier>> GetManuallySampledMetricsRoots() const = 0;
  virtual absl::StatusOr<RootInfo> GetRootInfo(const RootIdentifier& root) const = 0;
  // The descriptors of the container's metrics, in descriptor order, no two
  // equal; empty for a container the source does not know.
  virtual std::vector<MetricDescriptor> GetMetricsForRoot(const RootIdentifier& root) const = 0;
  // The listing of the container's metrics under `prefix`
  // (ListMetricsUnderPrefix).
  virtual MetricListing GetMetricDirectory(const RootIdentifier& root,
                                           absl::string_view prefix) const = 0;
  virtual absl::StatusOr<MetricDescriptor> GetMetricDefinition(
      const RootIdentifier& root, absl::string_view metric_name) const = 0;
  virtual absl::StatusOr<std::vector<CellData>> GetCellData(const RootIdentifier& root,
                                                            absl::string_view metric_name,
                                                            const CellDataOptions& options) const = 0;
  virtual absl::StatusOr<MetricData> GetMetricDefinitionAndCellData(
      const RootIdentifier& root, absl::string_view metric_name,
      const CellDataOptions& options) const = 0;
  // The source's name.
  virtual absl::string_view Name() const = 0;
  virtual absl::StatusOr<std::unique_ptr<RootIdentifier>> FindRoot(
      absl::string_view root_name) const = 0;
  virtual absl::StatusOr<std::unique_ptr<RootIdentifier>> FindManuallySampledMetrics(
      int64_t id) const = 0;
};

// The listing of `source.GetMetricsForRoot(root)` under `prefix`. The
// directory is `prefix` when it ends in "/", else `prefix` + "/" ("" gives
// "/"). For each descriptor whose name starts with the directory, the rest
// of the name is split at every "/", keeping empty components: one
// component makes it a metric of the listing, more add one to the child
// named by the first (so "/a/c//w" counts under "c" of "/a/"). Cannot fail.
MetricListing ListMetricsUnderPrefix(const DataSourceInterface& source, const RootIdentifier& root,
                                     absl::string_view prefix);

// The base of concrete data sources: the listing, and the safety net of
// unregistration (see the top of this file).
class BaseDataSource : public DataSourceInterface {
 public:
  // Unregisters the source if it is still registered (waiting for the
  // queries under way).
  ~BaseDataSource() override;

  MetricListing GetMetricDirectory(const RootIdentifier& root,
                                   absl::string_view prefix) const override {
    return ListMetricsUnderPrefix(*this, root, prefix);
  }
};

// The registry of data sources, "__data_source_registry", itself a data
// source that asks all the registered ones. Each query first takes a
// snapshot: it pins every registered source, in registration order, under
// the registry lock held shared, then calls them with the lock released.
//   - GetRoots, GetManuallySampledMetricsRoots: the lists of all sources
//     joined, in snapshot order; GetRootCount: the sum.
//   - GetMetricsForRoot: all sources' descriptors, stably sorted, equal ones
//     merged into the first (that of the earliest source, metadata
//     included).
//   - The others: the first source that succeeds answers; errors of sources
//     are discarded. Without a success, NOT_FOUND with the identifier's
//     DebugString (", " and the metric name for the metric operations),
//     the root name (FindRoot), or "msm#" and the signed id
//     (FindManuallySampledMetrics).
class DataSourceRegistry final : public DataSourceInterface {
 public:
  // The process-wide registry, made on first use and never destroyed.
  static DataSourceRegistry* Global();

  // Would release every entry, each after its pins have drained; the
  // process-wide registry is never destroyed.
  ~DataSourceRegistry() override;

  // Adds `source` (not owned). A source already registered is left as it
  // is. REQUIRES: `source` is complete; it stays alive until it is
  // unregistered.
  void RegisterDataSource(DataSourceInterface* source);
  // Removes `source` once no query holds it any more; nothing when it is
  // not registered. Must not be called from a source's own operation.
  void UnregisterDataSource(DataSourceInterface* source);

  std::vector<std::unique_ptr<RootIdentifier>> GetRoots() const override;
  int64_t GetRootCount() const override;
  std::vector<std::unique_ptr<RootIdentifier>> GetManuallySampledMetricsRoots() const override;
  absl::StatusOr<RootInfo> GetRootInfo(const RootIdentifier& root) const override;
  std::vector<MetricDescriptor> GetMetricsForRoot(const RootIdentifier& root) const override;
  MetricListing GetMetricDirectory(const RootIdentifier& root,
                                   absl::string_view prefix) const override {
    return ListMetricsUnderPrefix(*this, root, prefix);
  }
  absl::StatusOr<MetricDescriptor> GetMetricDefinition(
      const RootIdentifier& root, absl::string_view metric_name) const override;
  absl::StatusOr<std::vector<CellData>> GetCellData(const RootIdentifier& root,
                                                    absl::string_view metric_name,
                                                    const CellDataOptions& options) const override;
  absl::StatusOr<MetricData> GetMetricDefinitionAndCellData(
      const RootIdentifier& root, absl::string_view metric_name,
      const CellDataOptions& options) const override;
  absl::string_view Name() const override { return "__data_source_registry"; }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindRoot(
      absl::string_view root_name) const override;
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindManuallySampledMetrics(
      int64_t id) const override;

 private:
  // One registered source and its holders: 1 while registered, plus one
  // per pin. Allocated on its own, so that it keeps its address.
  struct Entry {
    explicit Entry(DataSourceInterface* source) : source(source) {}
    DataSourceInterface* const source;
    absl::Mutex mu;
    int32_t users ABSL_GUARDED_BY(mu) = 1;
    // Signalled when users falls back to 1.
    absl::CondVar idle;
  };

  // A counted hold on one entry: the entry's source stays registered while
  // the pin lives. Copying adds a holder; moving hands the hold over.
  class PinnedSource {
   public:
    explicit PinnedSource(Entry* entry);
    PinnedSource(const PinnedSource& other) : PinnedSource(other.entry_) {}
    PinnedSource(PinnedSource&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
    PinnedSource& operator=(const PinnedSource&) = delete;
    PinnedSource& operator=(PinnedSource&&) = delete;
    ~PinnedSource();

    const DataSourceInterface& operator*() const { return *entry_->source; }
    const DataSourceInterface* operator->() const { return entry_->source; }

   private:
    Entry* entry_;
  };

  // The pins of a snapshot, released from the last to the first.
  class Snapshot {
   public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
      while (!pins.empty()) pins.pop_back();
    }
    std::vector<PinnedSource> pins;
  };

  DataSourceRegistry() = default;

  // Pins every registered source, in registration order.
  void TakeSnapshot(Snapshot* snapshot) const;
  // Asks `call` of each source of a snapshot in turn; the first OK answer
  // is the result, errors are dropped; without one, NOT_FOUND with
  // message().
  template <typename T, typename Call>
  absl::StatusOr<T> FirstSuccess(const Call& call, absl::FunctionRef<std::string()> message) const;
  // Waits until `entry` has no holder but the registry.
  static void AwaitSoleUser(Entry* entry);

  mutable absl::Mutex mu_;
  // In registration order; looked up by address (a process has a handful
  // of sources).
  std::vector<std::unique_ptr<Entry>> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_DATA_SOURCES_H_
