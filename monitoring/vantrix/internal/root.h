// Roots: the named, labelled metric sets of the process, and their
// registry.
//
// The process has a fixed set of roots, all created at once on first
// demand (the first metric defined by name alone, normally during static
// initialisation) and never destroyed:
//   - the default root (name ""), the target of MetricOptions made from a
//     name alone;
//   - the meta-monitoring root "__VANTRIX_METAMONITORING__";
//   - VANTRIX_NUM_PRESET_ROOTS preset roots "__PRESET_0000__",
//     "__PRESET_0001__", ... (at most kMaxPresetRoots; a value that is not a
//     32-bit decimal, is negative or exceeds the limit ends the process with
//     exit status 1, before main when a static metric creates the roots).
//
//   Root* root = monitoring::vantrix::GetDefaultRoot();
//   VisitRootByName("__VANTRIX_METAMONITORING__", [](Root* root) { ... });
//
// A root computes its labels and its location label once, at the first
// request, under a lock of its own.
//
// Thread-safety: everything here may be called from any thread. The
// registry is built once under its lock held for writing and only read
// afterwards; actions run with no lock of this file held, so they may look
// roots up themselves.
#ifndef MONITORING_VANTRIX_INTERNAL_ROOT_H_
#define MONITORING_VANTRIX_INTERNAL_ROOT_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "monitoring/vantrix/internal/metricset.h"

// If true, misuse that the metrics library otherwise only logs (duplicate
// metric names, uninstalling unknown metrics, conflicting annotations) ends
// the process. Read as a plain variable: flags are constant-initialised,
// and metrics defined before the command line is parsed see the default.
DECLARE_V1_FLAG(bool, vantrix_strict_sanity_checks);
// The answer of Root::UsesInternalProtocol once a root observer exists.
DECLARE_V1_FLAG(bool, vantrix_internal_protocol);

namespace monitoring::vantrix {

// One root label: a name with a string, int64 or bool value (none while it
// is not initialised).
struct VantrixRootLabel {
  VantrixRootLabel() = default;
  VantrixRootLabel(std::string name, std::string value)
      : name(std::move(name)), value(std::move(value)) {}
  VantrixRootLabel(std::string name, int64_t value) : name(std::move(name)), value(value) {}
  VantrixRootLabel(std::string name, bool value) : name(std::move(name)), value(value) {}

  friend bool operator==(const VantrixRootLabel& a, const VantrixRootLabel& b) = default;

  std::string name;
  std::variant<std::monostate, std::string, int64_t, bool> value;
};

// What identifies a root: its name, labels and location label.
class RootIdentity {
 public:
  explicit RootIdentity(absl::string_view name) : name_(name) {}
  RootIdentity(const RootIdentity&) = delete;
  RootIdentity& operator=(const RootIdentity&) = delete;
  virtual ~RootIdentity() = default;

  const std::string& name() const { return name_; }

  // The location label's name and value ("unknown-ip" and the short host
  // name, say).
  virtual const std::string& location_label_name() const = 0;
  virtual const std::string& location_label_value() const = 0;
  virtual const std::vector<VantrixRootLabel>& labels() const = 0;

 private:
  const std::string name_;
};

// A named, labelled metric set. Every root of the process is an
// internal::ProcessPermanentRoot.
class Root : public RootIdentity, public MetricSet {
 public:
  // Counts the root as created.
  Root(absl::string_view name, uint8_t kind);
  // Counts the root as destroyed; the metric set must be empty.
  ~Root() override;

  uint8_t kind() const { return kind_; }

  // Whether collectors should talk to this root over the internal protocol:
  // --vantrix_internal_protocol for kind-1 roots once a root observer is
  // installed, else false. No observer exists in this process.
  bool UsesInternalProtocol() const;

 private:
  const uint8_t kind_;
};

namespace internal {

// A root that lives until the process ends; destroying one is fatal.
class ProcessPermanentRoot final : public Root {
 public:
  using LabelsFunction = std::function<std::vector<VantrixRootLabel>()>;

  ProcessPermanentRoot(absl::string_view name, uint8_t kind, LabelsFunction labels_function);
  // Fatal: "monitoring::vantrix::Root::~Root() destructor called on a
  // process-permanent root."
  ~ProcessPermanentRoot() override;

  // Computed by GetRootLocationLabel at the first request of either.
  const std::string& location_label_name() const override;
  const std::string& location_label_value() const override;
  // Computed by the labels function at the first request; the function
  // runs under the root's labels lock and must not ask this root for its
  // labels.
  const std::vector<VantrixRootLabel>& labels() const override;

 private:
  void ComputeLocationOnce() const;

  mutable absl::Mutex location_mu_;
  mutable std::string location_label_name_ ABSL_GUARDED_BY(location_mu_);
  mutable std::string location_label_value_ ABSL_GUARDED_BY(location_mu_);
  mutable bool location_computed_ ABSL_GUARDED_BY(location_mu_) = false;
  mutable absl::Mutex labels_mu_;
  mutable std::vector<VantrixRootLabel> labels_ ABSL_GUARDED_BY(labels_mu_);
  mutable bool labels_computed_ ABSL_GUARDED_BY(labels_mu_) = false;
  const LabelsFunction labels_function_;
};

// The most preset roots a process may ask for: their names have four
// digits.
inline constexpr int32_t kMaxPresetRoots = 10000;

// VANTRIX_NUM_PRESET_ROOTS, read at each call: 0 when unset. A value that
// does not parse as a 32-bit decimal (absl::SimpleAtoi), or is negative,
// ends the process (quiet fatal check, exit status 1).
int32_t NumPresetRoots();

// The number of roots created and destroyed so far.
struct RootCounts {
  int64_t created;
  int64_t destroyed;
};
RootCounts GetRootCounts();

// Labels functions of the roots. Least form until root labels are built:
// every root has no labels.
std::vector<VantrixRootLabel> GetDefaultRootLabels();
std::vector<VantrixRootLabel> MetaMonitoringRootLabels();
std::vector<VantrixRootLabel> PresetRootLabels(int32_t index);

}  // namespace internal

// The default root; creates every root on the first call of any of the
// three functions below. Never null.
Root* GetDefaultRoot();

// Runs `action` on the root called `name` and returns true; false, without
// running it, when there is none.
bool VisitRootByName(absl::string_view name, absl::FunctionRef<void(Root*)> action);

// Runs `action` once with every root, ordered by address.
void ForEachRoot(absl::FunctionRef<void(const std::set<Root*>&)> action);

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_INTERNAL_ROOT_H_
