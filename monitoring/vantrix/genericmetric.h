// Metric definitions: MetricOptions (a metric's name and the metric sets it
// joins), FieldType (the types a field may have), MetricSpec (the interned,
// immutable definition) and GenericMetric, the base of every metric kind.
//
// A metric is defined once, usually as a static object at namespace scope,
// from its options and its Metadata (metadata.h):
//
//   monitoring::vantrix::Counter<> requests(
//       monitoring::vantrix::MetricOptions("/myserver/requests"),
//       monitoring::vantrix::Metadata("Requests served."));
//
// Options made from a name alone target the default root
// (internal/root.h): the first such definition of the process creates every
// root. A metric kind's constructor runs the GenericMetric constructor
// (which validates the name and fields: a malformed definition is a fatal
// check), builds its cells, then calls Register, which installs the metric
// in each of its sets; its destructor calls Unregister first.
//
// Names: a legacy name starts with "/" and matches (/[A-Za-z0-9-_]+)+, its
// field names [A-Za-z_][A-Za-z0-9_]*; any other name must be URL-like
// ("example.test/path/to/metric", see IsValidURLLikeName), its field names
// valid by IsValidFieldName.
//
// Metrics defined identically (name, binding, fields, field types and
// metadata all equal) share one MetricSpec: their name() is the same string
// object, which metric sets key their maps by.
//
// Thread-safety: construction, registration and destruction of one metric
// happen on one thread; any thread may read a metric, call
// last_modified_time and RaiseLastModifiedTime. Spec interning is
// serialised by the registry's mutex.
#ifndef MONITORING_VANTRIX_GENERICMETRIC_H_
#define MONITORING_VANTRIX_GENERICMETRIC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/container/node_hash_map.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"
#include "base/callback.h"
#include "monitoring/vantrix/metadata.h"

namespace monitoring::vantrix {

class GenericCell;
class MetricSet;
class ValueType;

// The name under which a metric is exported as a polnix variable, with
// labels. Given to MetricOptions::set_binding; it becomes the POLNIX_NAME
// annotation of the metric's metadata.
class ExportedNameBinding {
 public:
  explicit ExportedNameBinding(absl::string_view name) : name_(name) {}
  ExportedNameBinding(const ExportedNameBinding& other);
  ExportedNameBinding& operator=(const ExportedNameBinding&) = delete;

  // Sets label `name` to `value`. Up to four labels are kept inline in the
  // order they were first set; a fifth moves all of them into a hash map.
  void SetLabel(absl::string_view name, absl::string_view value);

  const std::string& name() const { return name_; }
  // The labels in iteration order: insertion order while inline, name
  // order once they live in the hash map.
  std::vector<std::pair<std::string, std::string>> labels() const;

  // The fingerprint of the name, folded with each label's name and value in
  // iteration order.
  uint64_t Fingerprint() const;

 private:
  static constexpr int kInlineLabels = 4;
  std::string name_;
  absl::InlinedVector<std::pair<std::string, std::string>, kInlineLabels> inline_labels_;
  std::unique_ptr<absl::node_hash_map<std::string, std::string>> map_labels_;
};

// The name of a metric definition and the metric sets it joins.
class MetricOptions {
 public:
  // Targets the default root (creating every root on the first call of the
  // process).
  explicit MetricOptions(const char* name);
  // Targets `metric_set`, which must outlive the metric. A null set is the
  // fatal check "'metric_set' Must be non-null".
  MetricOptions(absl::string_view name, MetricSet* metric_set);

  MetricOptions(const MetricOptions& other);
  MetricOptions& operator=(const MetricOptions&) = delete;

  // Adds a further target set (non-null; it must outlive the metric).
  MetricOptions& AddMetricSet(MetricSet* metric_set);
  // Gives the metric an exported name.
  MetricOptions& set_binding(std::unique_ptr<ExportedNameBinding> binding);

  const std::string& name() const { return name_; }
  const std::vector<MetricSet*>& metric_sets() const { return metric_sets_; }
  const ExportedNameBinding* binding() const { return binding_.get(); }

 private:
  std::string name_;
  std::vector<MetricSet*> metric_sets_;
  std::unique_ptr<ExportedNameBinding> binding_;
};

// The types of fields: a field type is valid only as one of these three
// pointers (pointer comparison; another copy of the same text is invalid).
struct FieldType {
  static constexpr char kStringType[] = "string";
  static constexpr char kBoolType[] = "bool";
  static constexpr char kIntType[] = "int";
};

// One distinct metric definition, shared by every metric defined the same
// way and immutable while any of them exists.
struct MetricSpec {
  std::string name;
  std::unique_ptr<ExportedNameBinding> binding;  // null: none
  std::vector<std::string> field_names;
  std::vector<const char*> field_types;  // FieldType pointers
  Metadata metadata;

  // The fingerprint of the definition (name, binding, field names, field
  // type texts, metadata); equal definitions give equal fingerprints.
  uint64_t Fingerprint() const;
  // Equal in every part (field types by pointer, metadata with its typed
  // values).
  bool SameDefinitionAs(const MetricSpec& other) const;
};

// The process's interned metric specs. Intern returns the one spec equal to
// the given definition, making it on first use; Release drops a reference
// and destroys the spec with the last one. Specs whose fingerprints collide
// but whose definitions differ are kept apart.
//
// Thread-safety: all operations are serialised by one mutex, held only
// around the map operation and a spec's creation or destruction.
class MetricSpecRegistry {
 public:
  // The process-wide registry, made on first use and never destroyed.
  static MetricSpecRegistry& Global();

  MetricSpecRegistry() = default;
  MetricSpecRegistry(const MetricSpecRegistry&) = delete;
  MetricSpecRegistry& operator=(const MetricSpecRegistry&) = delete;

  // Returns the spec equal to `spec` (stored under `fingerprint`), taking
  // over `spec` when there is none yet, and counts one reference.
  const MetricSpec* Intern(uint64_t fingerprint, std::unique_ptr<MetricSpec> spec);
  // Drops one reference to `spec`, stored under `fingerprint`.
  // REQUIRES: `spec` came from Intern with the same fingerprint.
  void Release(uint64_t fingerprint, const MetricSpec* spec);

  // The number of distinct specs held.
  int size() const;

 private:
  struct Entry {
    std::unique_ptr<MetricSpec> spec;
    int32_t count;
  };
  mutable absl::Mutex mu_;
  // Usually one entry per fingerprint; more only after a collision.
  absl::flat_hash_map<uint64_t, absl::InlinedVector<Entry, 1>> specs_ ABSL_GUARDED_BY(mu_);
};

// Name rules (see the top of this file). IsValidURLLikeName: a domain that
// passes IsValidHostnameSyntax, holds no upper-case letter and does not end
// in "."; then a path of "/"-separated non-empty components of letters,
// digits and :!$%'()*+,-._; a "%" must be followed by two upper-case
// hexadecimal digits of a byte that needs escaping. With
// `allow_trailing_slash` the path may end in "/" (a directory prefix);
// metric names never may.
bool IsValidURLLikeName(absl::string_view name, bool allow_trailing_slash);
// Valid field names of URL-like metrics: no ":", and an identifier, a
// URL-like name or a valid path.
bool IsValidFieldName(absl::string_view name);

class GenericMetric {
 public:
  GenericMetric(const GenericMetric&) = delete;
  GenericMetric& operator=(const GenericMetric&) = delete;
  // Releases the spec. Does not uninstall: a metric kind's destructor calls
  // Unregister first.
  virtual ~GenericMetric();

  // The metric itself.
  virtual GenericMetric* AsGenericMetric() { return this; }
  // The kind's process-wide value type.
  virtual const ValueType* value_type() const = 0;
  // Two queries kept for metric kinds that answer them; null in every
  // metric of this library.
  virtual const void* ReservedQuery1() const { return nullptr; }
  virtual const void* ReservedQuery2() const { return nullptr; }
  // Runs the metric's own rendering hook for `cell` into `out`, if it has
  // one, and returns whether it did. False in every metric of this library.
  virtual bool RunSampleHook(const GenericCell* cell, std::string* out) const { return false; }
  // Hands every cell of the metric to `visitor`, which must not keep it.
  virtual void ForEachCell(Callback1<const GenericCell*>* visitor) const = 0;
  // Under the metric's mutex: stores `t` and returns true when the
  // last-modified time is at most `t`; otherwise returns false.
  virtual bool RaiseLastModifiedTime(int64_t t);

  // A process-unique id: 0 for the first metric constructed, then 1, ...
  int64_t id() const { return id_; }
  // The interned name: the same string object for every metric defined
  // identically.
  const std::string& name() const { return spec_->name; }
  const std::vector<std::string>& field_names() const { return spec_->field_names; }
  const std::vector<const char*>& field_types() const { return spec_->field_types; }
  const Metadata& metadata() const { return spec_->metadata; }
  const MetricSpec& spec() const { return *spec_; }
  // The sets the metric is installed in (after Register: less any that
  // refused it).
  absl::Span<MetricSet* const> metric_sets() const { return metric_sets_; }

  // Microseconds since the epoch; when still unset, first set to the
  // metrics clock's now. Cells of non-cumulative metrics start then.
  int64_t last_modified_time();

 protected:
  // Validates and interns the definition. `fieldtypes` must be FieldType
  // pointers, as many as `fieldnames`. Any invalid input is a fatal check.
  GenericMetric(const MetricOptions& options, const std::vector<absl::string_view>& fieldnames,
                const std::vector<const char*>& fieldtypes, const Metadata& metadata);

  // Installs the metric in each of its sets, dropping a set that refuses it
  // (a duplicate name; logged at INFO). Called once by the kind's
  // constructor after its cells exist.
  void Register();
  // Uninstalls the metric from each of its sets. Called first by the kind's
  // destructor.
  void Unregister();

  // Gives each cell made from now on a mutex of its own instead of the
  // metric's. No metric kind of this library does.
  void UsePerCellLocks();

 private:
  friend class GenericCell;

  // The id of the next metric constructed.
  static int64_t NextId();

  const int64_t id_;
  absl::InlinedVector<MetricSet*, 2> metric_sets_;
  const MetricSpec* spec_;
  uint64_t spec_fingerprint_;
  // One 64-bit word: the time (63 bits, all set = -1 = unset) and the
  // per-cell-lock bit on top.
  int64_t last_modified_time_ : 63;
  uint64_t per_cell_locks_ : 1;
  // Guards the word above; the lock of every cell unless per_cell_locks_.
  mutable absl::Mutex mu_;
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_GENERICMETRIC_H_
