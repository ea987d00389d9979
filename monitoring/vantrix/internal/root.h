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
// The meta-monitoring root holds the library's metrics about roots: the
// callback metrics "/vantrix/entity/created_count", ".../destroyed_count"
// and ".../num_total", which one callback trigger computes from the counts
// of Root objects whenever a collection reads them. The default root holds
// "/vantrix/vantrix_preset_roots_flag", a string metric for the decoded
// --vantrix_preset_roots_base64 (no value until preset root 0 computes its
// labels).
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
#include "absl/flags/declare.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/metric.h"
#include "monitoring/vantrix/public/preset_roots_config.pb.h"

// If true, misuse that the metrics library otherwise only logs (duplicate
// metric names, uninstalling unknown metrics, conflicting annotations) ends
// the process. Read as a plain variable: flags are constant-initialised,
// and metrics defined before the command line is parsed see the default.
DECLARE_V1_FLAG(bool, vantrix_strict_sanity_checks);
// The answer of Root::UsesInternalProtocol once a root observer exists.
DECLARE_V1_FLAG(bool, vantrix_internal_protocol);
// The base64 of a serialized PresetRootsConfig: the labels of the preset
// roots.
ABSL_DECLARE_FLAG(std::string, vantrix_preset_roots_base64);
// Label declarations applied on top of the default root's labels
// ("<name>:<type>:<value>,...", see ParseVantrixRootLabels).
DECLARE_V1_FLAG(string, vantrix_default_root_labels);
// The former name of vantrix_default_root_labels, used when that one is
// empty.
DECLARE_V1_FLAG(string, custom_meldor_fields);
// Labels of custom roots; no root of this process reads it.
DECLARE_V1_FLAG(string, vantrix_injected_custom_root_labels);

namespace monitoring::vantrix {

class CallbackTrigger;

// One root label: a name with a string, int64 or bool value (none while it
// is not initialised). A list of labels keeps its order; in a valid list
// (internal::ValidateRootLabels) each name occurs once.
struct VantrixRootLabel {
  VantrixRootLabel() = default;
  VantrixRootLabel(std::string name, std::string value)
      : name(std::move(name)), value(std::move(value)) {}
  // A string label: without this, a literal would pick the bool constructor.
  VantrixRootLabel(std::string name, const char* value)
      : VantrixRootLabel(std::move(name), std::string(value)) {}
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

  // A hook a kind of root may override; the roots of this process inherit
  // this one, which does nothing. Nothing in this process calls it.
  virtual void Hook() {}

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

  // Two accessors each kind of root answers with an empty container of its
  // own. Nothing in this process calls them. The element type is not
  // settled by the design; strings were chosen.
  virtual const std::vector<std::string>& first_empty_container() const = 0;
  virtual const std::vector<std::string>& second_empty_container() const = 0;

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

  // Each a process-wide empty container, made at its first call (on any
  // root) and never freed; the two are distinct, and every root returns
  // the same two.
  const std::vector<std::string>& first_empty_container() const override;
  const std::vector<std::string>& second_empty_container() const override;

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

// --vantrix_preset_roots_base64 decoded, at each call; an empty flag gives
// an empty configuration. A flag that is not standard base64, or not a
// PresetRootsConfig (invalid UTF-8 in a string included), ends the process
// (quiet fatal check, exit status 1).
PresetRootsConfig ParsePresetRootsFlag();

// The callback trigger of the meta-monitoring root's entity metrics, made
// with the roots (which the call creates if need be). Never null.
const CallbackTrigger* EntityCountTrigger();

// The metric "/vantrix/vantrix_preset_roots_flag" of the default root.
Metric<std::string>* PresetRootsFlagMetric();

// The number of roots created and destroyed so far.
struct RootCounts {
  int64_t created;
  int64_t destroyed;
};
RootCounts GetRootCounts();

// ---------------------------------------------------------------------------
// Root labels.
//
// Each root computes its labels once, at its first labels() request, with
// its labels function: GetDefaultRootLabels for the default root,
// MetaMonitoringRootLabels for the meta-monitoring root and PresetRootLabels
// bound to its index for a preset root. Nothing in this process asks a root
// for its labels; a collector would, long after start-up.
//
// The log lines of the parse and the validation begin with "[vantrix] ".

// The label that MetaMonitoringRootLabels adds; reserved for it.
inline constexpr char kCommonProcessRoleLabel[] = "common_process_role";

// Applies the label declarations in `text` to `labels`, in order; true when
// every declaration was applied.
//
// Declarations are separated by ',' (empty ones dropped) and have the form
// "<name>:<type>:<value>" with the type "int" (a decimal int64 as
// absl::SimpleAtoi reads it: white space around and a sign allowed), "bool"
// (exactly "true" or "false") or "string" (a backslash right before ',' or
// ':' is dropped; an empty value is a value). In both splits a backslash
// before the delimiter or a backslash stands for that character alone. A
// declaration that names a label already in `labels` replaces the value of
// the first such label in place (INFO "[vantrix] vantrix root label: <name>
// overridden by flag to: <value text>"); any other is appended.
//
// WARNING lines, each making the result false: "[vantrix] No labels in
// raw_flag_val: <text>" (a non-empty text without declarations), and for a
// declaration that is skipped: "[vantrix] Unparseable vantrix root label
// decl: ", "[vantrix] Could not parse int64: ", "[vantrix] Could not parse
// bool: ", "[vantrix] Unknown vantrix root label type: ". Before the command
// line is parsed it also warns "ParseVantrixRootLabels should never run
// before flags are parsed." and goes on.
bool ParseVantrixRootLabels(absl::string_view text, std::vector<VantrixRootLabel>* labels);

// Whether `labels` is valid. Per label, in order, each problem an ERROR line
// (names and values quoted and C-escaped): an uninitialised value ("[vantrix]
// Uninitialized root label provided"), else a name that an earlier label has
// ("[vantrix] Duplicate root label provided for \"<name>\""), else an empty
// or non-UTF-8 name ("[vantrix] Invalid root label name \"<name>\"
// provided") and then a non-UTF-8 string value ("[vantrix] Invalid root
// label value \"<value>\" for label \"<name>\"").
bool ValidateRootLabels(const std::vector<VantrixRootLabel>& labels);

// The default root's labels: the defaults (AppendDefaultRootLabels,
// root_defaults.h), then --vantrix_default_root_labels, or
// --custom_meldor_fields when that one is empty (both set: a WARNING, FATAL
// under --vantrix_strict_sanity_checks). An invalid result ends the process
// through the ordinary fatal check "ValidateRootLabels(labels)", with its
// crash report.
std::vector<VantrixRootLabel> ComputeDefaultRootLabels();

// A copy of the process's default root labels, computed by
// ComputeDefaultRootLabels on the first call (concurrent first callers
// wait). The default root's labels function, and the starting point of the
// others.
std::vector<VantrixRootLabel> GetDefaultRootLabels();

// The meta-monitoring root's labels: the default labels; then
// common_process_role = the concatenation of "<name>_<value>" of every
// string label named pelvar or sornik, in list order, when there is one;
// then include_in_metamonitoring_schema = true. A default label named
// common_process_role ends the process (quiet fatal check, exit status 1).
std::vector<VantrixRootLabel> MetaMonitoringRootLabels();

// Preset root `index`'s labels: exactly the entity labels of preset_root
// `index` of ParsePresetRootsFlag(), in order, a from_default_label one
// taking the value of the first default label of its name (none: an ERROR
// line and the label is left out). Preset root 0 also sets
// "/vantrix/vantrix_preset_roots_flag" to the configuration's one-line text
// form and logs it at INFO. Ends the process (quiet fatal check, exit status
// 1) when the configuration's preset_root count differs from
// NumPresetRoots() or does not reach `index`, when a name occurs twice, when
// an entity label has no value ("Missing value.") or when
// from_default_label is false.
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
