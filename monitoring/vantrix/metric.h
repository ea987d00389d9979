// Metric definitions and the registry they live in.
//
// A metric is a static object defined once per process, usually at namespace
// scope, from its MetricOptions (the name) and its Metadata (description and
// defining source file):
//
//   monitoring::vantrix::Counter<> requests(
//       monitoring::vantrix::MetricOptions("/myserver/requests"),
//       monitoring::vantrix::Metadata().SetDescription("Requests served."));
//   ...
//   requests.Increment();
//
// Defining a metric registers it, by name, in a Root (the default root,
// Root::Default(), unless the options name another); destroying it removes
// it again. Readers (exporters, tests) look metrics up by name or take a
// snapshot of a whole root.
//
// Thread-safety: roots are internally synchronised; metric cells are updated
// with atomic operations and may be read from any thread while they change.
#ifndef MONITORING_VANTRIX_METRIC_H_
#define MONITORING_VANTRIX_METRIC_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace monitoring::vantrix {

class GenericMetric;

// The kinds of metric this library defines.
enum class MetricKind { kCounter };

// The current value of one metric without fields.
struct MetricSnapshot {
  std::string name;
  MetricKind kind;
  std::string description;
  int64_t value;
};

// A set of metrics keyed by name. The default root holds the metrics of the
// process and lives until the process ends.
class Root {
 public:
  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  // REQUIRES: no metric is registered any more.
  ~Root();

  // The process's default root; never destroyed.
  static Root& Default();

  // Adds `metric` under its name.
  // REQUIRES: no other metric of this root has the same name (a second
  // definition is a programming error and ends the process).
  void Register(GenericMetric* metric);
  // Removes `metric`; a metric that is not registered is ignored.
  void Unregister(GenericMetric* metric);

  // Returns the metric called `name`, or null. The pointer stays valid while
  // the metric is defined.
  const GenericMetric* Find(absl::string_view name) const;

  // Returns the values of all metrics, sorted by name.
  std::vector<MetricSnapshot> Snapshot() const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, GenericMetric*> metrics_ ABSL_GUARDED_BY(mu_);
};

// The name of a metric definition and the root it joins.
class MetricOptions {
 public:
  // REQUIRES: `name` is not empty.
  explicit MetricOptions(absl::string_view name);

  // Registers the metric in `root` instead of the default root. `root` must
  // outlive the metric.
  MetricOptions& SetRoot(Root* root);

  const std::string& name() const { return name_; }
  Root* root() const { return root_; }

 private:
  std::string name_;
  Root* root_;
};

// The annotations of a metric definition.
class Metadata {
 public:
  // `source_file` defaults to the file of the caller.
  explicit Metadata(const char* source_file = __builtin_FILE())
      : source_file_(source_file) {}

  Metadata& SetDescription(absl::string_view description);

  const std::string& description() const { return description_; }
  const std::string& source_file() const { return source_file_; }

 private:
  std::string description_;
  std::string source_file_;
};

// The base of every metric: its name, metadata and registration.
class GenericMetric {
 public:
  GenericMetric(const GenericMetric&) = delete;
  GenericMetric& operator=(const GenericMetric&) = delete;
  // Unregisters the metric.
  virtual ~GenericMetric();

  const std::string& name() const { return name_; }
  const Metadata& metadata() const { return metadata_; }
  virtual MetricKind kind() const = 0;
  // The current value of the metric's single cell.
  virtual int64_t Int64Value() const = 0;

 protected:
  // Registers the metric in options.root(); see Root::Register.
  GenericMetric(const MetricOptions& options, Metadata metadata);

 private:
  const std::string name_;
  const Metadata metadata_;
  Root* const root_;
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_METRIC_H_
