/*
 * Defines the library's flags, the Root classes, label parsing, and a process-wide registry of
 * roots keyed by name. The first call that needs the registry builds it once, through call_once.
 * It creates the default root, the meta-monitoring root and the preset roots counted by
 * VANTRIX_NUM_PRESET_ROOTS, then the entity metrics reporting how many Root objects were
 * constructed and destroyed. Each process-permanent root computes its labels on its first labels()
 * call. Default labels come from the linked defaults plus flags; meta-monitoring adds to those,
 * and preset roots read the base64 configuration. Visits raise an entry's holder count under the
 * registry reader lock and run their action without it.
 */
#include "monitoring/vantrix/internal/root.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/container/flat_hash_map.h"
#include "absl/flags/flag.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "monitoring/vantrix/callbackmetric.h"
#include "strings/split.h"
#include "util/utf8/unilib.h"

DEFINE_V1_FLAG(bool, vantrix_strict_sanity_checks, false,
               "If true, Vantrix will immediately CHECK-fail if the user potentially breaks their "
               "own monitoring. (e.g., through duplicate metric registration). Vantrix may still "
               "CHECK-fail regardless if internal state becomes inconsistent.");
// Read on every call of UsesInternalProtocol, not cached.
DEFINE_V1_FLAG(bool, vantrix_internal_protocol, true,
               "Whether roots talk to collectors over the internal protocol once a root observer "
               "is installed; without one it has no effect.");
// Parsed once per process by ComputeDefaultRootLabels, on the first GetDefaultRootLabels call.
DEFINE_V1_FLAG(string, vantrix_default_root_labels, "",
               "Root labels of the default Vantrix root, applied on top of the standard ones: "
               "declarations separated by ',', each '<name>:<type>:<value>' with <type> one of "
               "'string', 'int' or 'bool'. In string values a backslash escapes ',', ':' and "
               "backslash itself; an empty string value is allowed. Example: "
               "'team:string:storage,shard:int:3,canary:bool:false'.");
// Used only while vantrix_default_root_labels is empty.
DEFINE_V1_FLAG(string, custom_meldor_fields, "",
               "DEPRECATED: use vantrix_default_root_labels.");
DEFINE_V1_FLAG(string, vantrix_injected_custom_root_labels, "",
               "Labels to attach to custom Vantrix roots. The same rules defined in the "
               "vantrix_default_root_labels flag apply.");
// Read by ParsePresetRootsFlag, which PresetRootLabels calls each time a preset root first
// computes its labels.
ABSL_FLAG(std::string, vantrix_preset_roots_base64, "",
          "Base64 of a serialized monitoring.vantrix.PresetRootsConfig holding the labels of the "
          "preset roots. Takes effect only when the VANTRIX_NUM_PRESET_ROOTS environment "
          "variable asks for a positive number of preset roots; the number of preset_root "
          "entries must match it. The root names are generated (__PRESET_0000__, ...).");

// The root defaults (root_defaults.h) live in a library of their own, which
// `vantrix` links into every program; `vantrix_core` leaves them out for
// the ThreadSanitizer programs of this library's own concurrency. Weak
// references keep this file from pulling them in.
namespace monitoring::vantrix::internal {
// A weak declaration left undefined at link time has a null address, which is why callers compare
// the function's address before calling it.
void AppendDefaultRootLabels(std::vector<VantrixRootLabel>* labels) __attribute__((weak));
void GetRootLocationLabel(std::string* name, std::string* value) __attribute__((weak));
void RunRootDefaultsHookOnce() __attribute__((weak));
}  // namespace monitoring::vantrix::internal

namespace monitoring::vantrix {
namespace {

// Fatal in a program linked without the root defaults.
void CheckRootDefaultsLinked() {
  // Only these two are required; the hook is optional and skipped when absent.
  CHECK(&internal::AppendDefaultRootLabels != nullptr && &internal::GetRootLocationLabel != nullptr)
      << "The root defaults are not linked: link `vantrix`, not `vantrix_core`.";
}

// Everything below is made once, by InitializeRootModule (which may run
// during static initialisation, from the first metric of any file), and
// never freed. The mutexes and the once-flag are constant-initialised and
// the rest are pointers, so nothing depends on this file's own static
// initialiser having run.

// The created and destroyed counts of Root objects.
ABSL_CONST_INIT absl::Mutex counts_mu(absl::kConstInit);
// Counts every Root construction and destruction in the process, not only registered roots.
// GetRootCounts and the entity trigger read both under counts_mu.
int64_t roots_created ABSL_GUARDED_BY(counts_mu) = 0;
int64_t roots_destroyed ABSL_GUARDED_BY(counts_mu) = 0;

// One registered root and its holders: 1 for the registry, plus one per
// running visit.
struct RootRegistryEntry {
  explicit RootRegistryEntry(Root* root) : root(root) {}
  Root* const root;
  absl::Mutex mu;
  // Changed only by VisitRootByName and ForEachRoot, always under mu.
  int32_t holders ABSL_GUARDED_BY(mu) = 1;
};

ABSL_CONST_INIT absl::Mutex roots_mu(absl::kConstInit);
// Keyed by the root's name. emplace does not replace, so a root whose name is already registered
// leaves the first in place.
absl::flat_hash_map<std::string, std::unique_ptr<RootRegistryEntry>>* roots
    ABSL_GUARDED_BY(roots_mu) = nullptr;

ABSL_CONST_INIT absl::once_flag root_module_once;
// Written once inside CreateRoots. Readers call EnsureRootModule first, and call_once makes these
// writes visible to them.
Root* default_root = nullptr;
Root* metamonitoring_root = nullptr;
// Preset root i at index i: as many slots as preset roots were asked for.
std::vector<Root*>* preset_roots = nullptr;

// An observer of root creation. Nothing in this process installs one.
class RootObserver;
// Read by UsesInternalProtocol, which answers false while it is null.
RootObserver* root_observer = nullptr;

void RegisterRoot(Root* root) ABSL_EXCLUSIVE_LOCKS_REQUIRED(roots_mu) {
  roots->emplace(root->name(), std::make_unique<RootRegistryEntry>(root));
}

// The meta-monitoring root's entity metrics and their trigger: made with
// the roots, never destroyed.
CallbackMetric<long>* entity_created = nullptr;
CallbackMetric<long>* entity_destroyed = nullptr;
CallbackMetric<long>* entity_total = nullptr;
CallbackTrigger* entity_count_trigger = nullptr;

void DefineEntityMetrics() {
  // Built after CreateRoots, so metamonitoring_root exists for the options to name.
  entity_created = new CallbackMetric<long>(
      MetricOptions("/vantrix/entity/created_count", metamonitoring_root),
      Metadata("The number of monitorable entities created").SetCumulative());
  entity_destroyed = new CallbackMetric<long>(
      MetricOptions("/vantrix/entity/destroyed_count", metamonitoring_root),
      Metadata("The number of monitorable entities destroyed").SetCumulative());
  entity_total = new CallbackMetric<long>(
      MetricOptions("/vantrix/entity/num_total", metamonitoring_root),
      Metadata("The number of extant monitorable entities."));
  // The trigger covers the three metrics. With only the default, meta-monitoring and two preset
  // roots ever made, a visit reads created 4, destroyed 0 and total 4.
  entity_count_trigger = new CallbackTrigger(
      [] {
        // The three values under one hold of the lock, so that they agree.
        absl::MutexLock lock(&counts_mu);
        entity_created->Set(roots_created);
        entity_destroyed->Set(roots_destroyed);
        entity_total->Set(roots_created - roots_destroyed);
      },
      CallbackTrigger::Options{.min_interval_secs = 0, .start_timestamp = -1, .clock = nullptr},
      {entity_created, entity_destroyed, entity_total});
}

// The registry and every root, under the registry lock.
void CreateRoots(int32_t n) {
  absl::MutexLock lock(&roots_mu);
  // Fatal if called twice; call_once keeps that from happening.
  CHECK(roots == nullptr);
  roots = new absl::flat_hash_map<std::string, std::unique_ptr<RootRegistryEntry>>;
  // Labels are passed as a function that runs at the first labels() call, not here, so flags
  // parsed after this point still count.
  default_root =
      new internal::ProcessPermanentRoot("", 1, [] { return internal::GetDefaultRootLabels(); });
  RegisterRoot(default_root);
  metamonitoring_root = new internal::ProcessPermanentRoot(
      "__VANTRIX_METAMONITORING__", 1, [] { return internal::MetaMonitoringRootLabels(); });
  RegisterRoot(metamonitoring_root);
  // One slot per preset root; n = 0 gives an empty vector.
  preset_roots = new std::vector<Root*>(n);
  for (int32_t i = 0; i < n; ++i) {
    (*preset_roots)[i] = new internal::ProcessPermanentRoot(
        absl::StrFormat("__PRESET_%04d__", i), 1, [i] { return internal::PresetRootLabels(i); });
    RegisterRoot((*preset_roots)[i]);
  }
}

void InitializeRootModule() {
  // The environment is read here to size the roots. PresetRootLabels reads it again later and
  // checks it against the configuration.
  const int32_t n = internal::NumPresetRoots();
  // Each preset root needs a distinct four-digit name.
  QCHECK_LE(n, internal::kMaxPresetRoots) << "VANTRIX_NUM_PRESET_ROOTS asks for more preset roots "
                                             "than the process can name.";
  CreateRoots(n);
  // With the registry lock released: the metrics install themselves in the
  // meta-monitoring root.
  DefineEntityMetrics();
}

// Concurrent first callers block until initialisation has finished, and later calls return at
// once.
void EnsureRootModule() { absl::call_once(root_module_once, InitializeRootModule); }

}  // namespace

// ---------------------------------------------------------------------------
// Root classes.

Root::Root(absl::string_view name, uint8_t kind) : RootIdentity(name), kind_(kind) {
  absl::MutexLock lock(&counts_mu);
  // Updated under the lock the trigger holds, so its three values never see a half-made change.
  ++roots_created;
}

Root::~Root() {
  absl::MutexLock lock(&counts_mu);
  ++roots_destroyed;
}

bool Root::UsesInternalProtocol() const {
  if (&internal::RunRootDefaultsHookOnce != nullptr) internal::RunRootDefaultsHookOnce();
  // All three conditions must hold; any kind_ other than 1 always answers false.
  return kind_ == 1 && root_observer != nullptr && FLAGS_vantrix_internal_protocol;
}

namespace internal {

ProcessPermanentRoot::ProcessPermanentRoot(absl::string_view name, uint8_t kind,
                                           LabelsFunction labels_function)
    : Root(name, kind), labels_function_(std::move(labels_function)) {}

ProcessPermanentRoot::~ProcessPermanentRoot() {
  // The registry roots are made with new and never deleted here; destroying one ends the process.
  LOG(FATAL) << "monitoring::vantrix::Root::~Root() destructor called on a process-permanent "
                "root.";
}

void ProcessPermanentRoot::ComputeLocationOnce() const {
  absl::MutexLock lock(&location_mu_);
  // Computed at most once; later calls return without touching the weak function.
  if (location_computed_) return;
  // Checked before the call, since calling an unlinked weak function would jump through a null
  // address.
  CheckRootDefaultsLinked();
  GetRootLocationLabel(&location_label_name_, &location_label_value_);
  location_computed_ = true;
}

const std::string& ProcessPermanentRoot::location_label_name() const {
  ComputeLocationOnce();
  absl::MutexLock lock(&location_mu_);
  return location_label_name_;
}

const std::string& ProcessPermanentRoot::location_label_value() const {
  ComputeLocationOnce();
  absl::MutexLock lock(&location_mu_);
  return location_label_value_;
}

const std::vector<VantrixRootLabel>& ProcessPermanentRoot::labels() const {
  absl::MutexLock lock(&labels_mu_);
  // The first call runs labels_function_ under labels_mu_, so concurrent first callers compute
  // once. Later calls return the cached vector.
  if (!labels_computed_) {
    labels_ = labels_function_();
    labels_computed_ = true;
  }
  return labels_;
}

const std::vector<std::string>& ProcessPermanentRoot::first_empty_container() const {
  // Allocated and never deleted, so the returned reference stays valid even while static objects
  // are destroyed at exit.
  static const std::vector<std::string>* const empty = new std::vector<std::string>();
  return *empty;
}

const std::vector<std::string>& ProcessPermanentRoot::second_empty_container() const {
  static const std::vector<std::string>* const empty = new std::vector<std::string>();
  return *empty;
}

int32_t NumPresetRoots() {
  const char* num_preset_env = getenv("VANTRIX_NUM_PRESET_ROOTS");
  // Unset means no preset roots.
  if (num_preset_env == nullptr) return 0;
  int32_t num_preset_roots = 0;
  // "3" gives 3. Text that is not a number ends the process, and "-1" parses but fails the next
  // check.
  QCHECK(absl::SimpleAtoi(num_preset_env, &num_preset_roots));
  QCHECK_GE(num_preset_roots, 0);
  return num_preset_roots;
}

RootCounts GetRootCounts() {
  absl::MutexLock lock(&counts_mu);
  // Both counts come from one hold of the lock, so the pair is consistent.
  return RootCounts{roots_created, roots_destroyed};
}

PresetRootsConfig ParsePresetRootsFlag() {
  std::string unescaped_string;
  // Invalid base64 ends the process, and so do bytes that do not parse as the configuration
  // message.
  QCHECK(absl::Base64Unescape(absl::GetFlag(FLAGS_vantrix_preset_roots_base64),
                              &unescaped_string));
  PresetRootsConfig output;
  QCHECK(output.ParseFromString(unescaped_string));
  return output;
}

const CallbackTrigger* EntityCountTrigger() {
  // Ensures the roots module is built, so the trigger exists before its pointer is returned.
  EnsureRootModule();
  return entity_count_trigger;
}

Metric<std::string>* PresetRootsFlagMetric() {
  // Defined by this file's static initialiser (so in every program that
  // links the library) or by the first caller before it; never destroyed.
  static Metric<std::string>* const metric = new Metric<std::string>(
      MetricOptions("/vantrix/vantrix_preset_roots_flag"),
      Metadata("The parsed value of the '--vantrix_preset_roots_base64' flag.")
          .SetConstant()
          .SetForEyesOnly());
  return metric;
}

// ---------------------------------------------------------------------------
// Root labels.

namespace {

// What a backslash escapes in a string label value, beyond what the two
// splits have already taken.
constexpr CharSet kStringValueEscapes = CharSet::Of(",:");

// A declaration's value, or why it has none (a WARNING text).
bool ParseLabelValue(absl::string_view type, const std::string& value_text,
                     VantrixRootLabel* label) {
  if (type == "int") {
    int64_t value;
    // SimpleAtoi rejects trailing text and out-of-range numbers: "3" gives 3, while "3x" logs and
    // returns false.
    if (!absl::SimpleAtoi(value_text, &value)) {
      LOG(WARNING) << "[vantrix] Could not parse int64: " << base_logging::LogEscaped(value_text);
      return false;
    }
    label->value = value;
  } else if (type == "bool") {
    // Exactly these two texts: absl::SimpleAtob would take "True" or "1".
    if (value_text != "true" && value_text != "false") {
      LOG(WARNING) << "[vantrix] Could not parse bool: " << base_logging::LogEscaped(value_text);
      return false;
    }
    label->value = value_text == "true";
  } else if (type == "string") {
    std::string value;
    // Only string values are unescaped; int and bool texts are used as split.
    BackslashUnescape(value_text, kStringValueEscapes, &value);
    label->value = std::move(value);
  } else {
    // Any other type, such as "float", rejects the declaration.
    LOG(WARNING) << "[vantrix] Unknown vantrix root label type: " << base_logging::LogEscaped(type);
    return false;
  }
  return true;
}

// A double quote, `text` C-escaped, a double quote.
std::string Quoted(absl::string_view text) { return absl::StrCat("\"", absl::CEscape(text), "\""); }

bool IsValidUtf8(const std::string& text) {
  // The length is cast to int32_t, the type the checker takes.
  return IsStructurallyValidUtf8(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

bool ParseVantrixRootLabels(absl::string_view text, std::vector<VantrixRootLabel>* labels) {
  // Only warns; the text is still parsed.
  if (!logging_internal::LoggingFlagsParsed()) {
    LOG(WARNING) << "ParseVantrixRootLabels should never run before flags are parsed.";
  }
  bool result = true;
  std::vector<std::string> declarations;
  // Empty declarations are skipped: "a:int:1,,b:int:2" gives two.
  SplitEscapedStringSkipEmpty(text, ',', &declarations);
  // Text that yields no declarations, such as a lone ",", is reported and makes the result false,
  // leaving `labels` unchanged.
  if (!text.empty() && declarations.empty()) {
    LOG(WARNING) << "[vantrix] No labels in raw_flag_val: " << base_logging::LogEscaped(text);
    result = false;
  }
  for (const std::string& declaration : declarations) {
    // Empty parts stay: "h:string:" declares an empty string.
    std::vector<std::string> parts;
    SplitEscapedString(declaration, ':', &parts);
    // Two parts ("team:string") or four ("a:b:c:d") reject this declaration; the loop goes on with
    // the next.
    if (parts.size() != 3) {
      LOG(WARNING) << "[vantrix] Unparseable vantrix root label decl: "
                   << base_logging::LogEscaped(declaration);
      result = false;
      continue;
    }
    VantrixRootLabel label;
    label.name = parts[0];
    // A value that does not parse skips the declaration, so no label is added or changed.
    if (!ParseLabelValue(parts[1], parts[2], &label)) {
      result = false;
      continue;
    }
    // The search covers labels already in the vector, defaults and earlier declarations alike. So
    // "a:int:1,a:int:2" ends with a single label a = 2 and one INFO line.
    auto existing = std::find_if(labels->begin(), labels->end(),
                                 [&label](const VantrixRootLabel& l) { return l.name == label.name; });
    if (existing != labels->end()) {
      LOG(INFO) << "[vantrix] vantrix root label: " << base_logging::LogEscaped(label.name)
                << " overridden by flag to: " << base_logging::LogEscaped(parts[2]);
      // Only the value is replaced; the label keeps its position, and its type may change, for
      // instance from string to int.
      existing->value = std::move(label.value);
    } else {
      labels->push_back(std::move(label));
    }
  }
  // False if any declaration failed, though the valid ones have still been applied.
  return result;
}

bool ValidateRootLabels(const std::vector<VantrixRootLabel>& labels) {
  bool valid = true;
  // The views point into `labels` and live only for this call.
  std::set<absl::string_view> names;
  for (const VantrixRootLabel& label : labels) {
    // A label whose value was never set.
    if (std::holds_alternative<std::monostate>(label.value)) {
      LOG(ERROR) << "[vantrix] Uninitialized root label provided";
      valid = false;
      continue;
    }
    // Each extra occurrence of a name is reported, and the later checks are skipped for it.
    if (!names.insert(label.name).second) {
      LOG(ERROR) << "[vantrix] Duplicate root label provided for " << Quoted(label.name);
      valid = false;
      continue;
    }
    // The name check and the value check both run, so one label can log two errors.
    if (label.name.empty() || !IsValidUtf8(label.name)) {
      LOG(ERROR) << "[vantrix] Invalid root label name " << Quoted(label.name) << " provided";
      valid = false;
    }
    if (const std::string* value = std::get_if<std::string>(&label.value);
        value != nullptr && !IsValidUtf8(*value)) {
      LOG(ERROR) << "[vantrix] Invalid root label value " << Quoted(*value) << " for label "
                 << Quoted(label.name);
      valid = false;
    }
  }
  // Every label is checked and each problem is logged before this returns.
  return valid;
}

std::vector<VantrixRootLabel> ComputeDefaultRootLabels() {
  std::vector<VantrixRootLabel> labels;
  CheckRootDefaultsLinked();
  AppendDefaultRootLabels(&labels);
  // The deprecated flag is the default source; a non-empty new flag replaces it. When both are set
  // the new one is used after the misuse line.
  const std::string* declarations = &FLAGS_custom_meldor_fields;
  if (!FLAGS_vantrix_default_root_labels.empty()) {
    declarations = &FLAGS_vantrix_default_root_labels;
    if (!FLAGS_custom_meldor_fields.empty()) {
      LOG(LEVEL(MisuseSeverity())) << "[vantrix] --vantrix_default_root_labels and "
          << "--custom_meldor_fields both specified.";
    }
  }
  // A declaration that does not apply has been reported; the others stand.
  ParseVantrixRootLabels(*declarations, &labels);
  // Fatal whatever the strict flag says.
  CHECK(ValidateRootLabels(labels)) << "Invalid root labels generated for default root.";
  return labels;
}

std::vector<VantrixRootLabel> GetDefaultRootLabels() {
  // Computed once per process, kept for its life; callers get copies.
  static const std::vector<VantrixRootLabel>* const labels =
      new std::vector<VantrixRootLabel>(ComputeDefaultRootLabels());
  // Returns a copy, so callers can change their vector freely.
  return *labels;
}

std::vector<VantrixRootLabel> MetaMonitoringRootLabels() {
  std::vector<VantrixRootLabel> labels = GetDefaultRootLabels();
  std::string role;
  for (const VantrixRootLabel& label : labels) {
    // Checked on every label before the filter, so a default label with this name ends the
    // process.
    QCHECK_NE(label.name, kCommonProcessRoleLabel)
        << "Do not set the '" << kCommonProcessRoleLabel
        << "' root label. It is reserved for meta-monitoring.";
    // With string labels pelvar = "a" then sornik = "b", the role is "pelvar_asornik_b".
    if (label.name != "pelvar" && label.name != "sornik") continue;
    // Labels of these names with non-string values add nothing to the role.
    if (const std::string* value = std::get_if<std::string>(&label.value)) {
      // The pieces follow each other with nothing between them.
      absl::StrAppend(&role, label.name, "_", *value);
    }
  }
  // Added only when a string piece was found.
  if (!role.empty()) labels.emplace_back(kCommonProcessRoleLabel, std::move(role));
  // Appended to every meta-monitoring label list, as the last entry.
  labels.emplace_back("include_in_metamonitoring_schema", true);
  return labels;
}

std::vector<VantrixRootLabel> PresetRootLabels(int32_t index) {
  // The environment and the flag are read again at each call rather than cached; each preset root
  // calls this through its first labels().
  const int32_t num_preset_roots = NumPresetRoots();
  const PresetRootsConfig preset_roots_config = ParsePresetRootsFlag();
  // Only the root at index 0 publishes the metric and the log line.
  if (index == 0) {
    // The one-line text form, which has no trailing blank, for the metric
    // and for the log line alike: the configuration stays on one line.
    const std::string text = preset_roots_config.ShortDebugString();
    PresetRootsFlagMetric()->Set(text, /*update_time=*/0);
    LOG(INFO) << "Unpacked content of the '--vantrix_preset_roots_base64' flag: " << text;
  }
  // A lambda, so the message is built only when a check fails and streams it.
  const auto mismatch = [num_preset_roots] {
    return absl::StrCat(
        "The value of 'VANTRIX_NUM_PRESET_ROOTS' environment variable must match the number of "
        "preset roots in the 'vantrix_preset_roots_base64' flag.\n Env variable is set to ",
        num_preset_roots);
  };
  // Environment 2 with 3 configuration entries ends the process.
  QCHECK_EQ(preset_roots_config.preset_root_size(), num_preset_roots) << mismatch();
  // The roots were made from the variable as it was at start-up; a process
  // that changed its environment since may hold more roots than the
  // configuration now has entries.
  QCHECK_LT(index, preset_roots_config.preset_root_size()) << mismatch();

  // Defaults only supply the from_default_label values; they are not merged into a preset root's
  // labels.
  const std::vector<VantrixRootLabel> defaults = GetDefaultRootLabels();
  std::vector<VantrixRootLabel> labels;
  std::set<std::string> configured_labels;
  for (const PresetRootsConfig::PresetRootConfig::EntityLabel& entity_label :
       preset_roots_config.preset_root(index).entity_label()) {
    VantrixRootLabel vantrix_root_label;
    vantrix_root_label.name = entity_label.name();
    // A name repeated within one preset entry is fatal.
    QCHECK(configured_labels.emplace(vantrix_root_label.name).second)
        << "The [" << vantrix_root_label.name << "] label is defined more than once.\n"
        << "Check out the --vantrix_preset_roots_base64 flag.";
    using EntityLabel = PresetRootsConfig::PresetRootConfig::EntityLabel;
    switch (entity_label.value_case()) {
      case EntityLabel::kStringValue:
        vantrix_root_label.value = entity_label.string_value();
        break;
      case EntityLabel::kInt64Value:
        // int64_t{} selects the int64 alternative of the value.
        vantrix_root_label.value = int64_t{entity_label.int64_value()};
        break;
      case EntityLabel::kBoolValue:
        vantrix_root_label.value = entity_label.bool_value();
        break;
      case EntityLabel::kFromDefaultLabel: {
        // Present but false is fatal.
        QCHECK(entity_label.from_default_label()) << "'from_default_label' must be True.";
        auto found = std::find_if(
            defaults.begin(), defaults.end(),
            [&vantrix_root_label](const VantrixRootLabel& l) { return l.name == vantrix_root_label.name; });
        // A label with no matching default is left out with an ERROR, and the push_back below is
        // skipped.
        if (found == defaults.end()) {
          LOG(ERROR) << "Skipping the [" << base_logging::LogEscaped(vantrix_root_label.name)
                     << "] root label - no matching standard label.\n"
                     << "Unless it is a local run where the 'zalt_(user|cell|job_task_num)' are "
                        "obviously missing this is most likle a misconfiguration.";
          continue;
        }
        vantrix_root_label.value = found->value;
        break;
      }
      case EntityLabel::VALUE_NOT_SET:
        LOG(QFATAL) << "Missing value.";
        break;
    }
    labels.push_back(std::move(vantrix_root_label));
  }
  // In configuration order, without the default labels.
  return labels;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// The registry.

Root* GetDefaultRoot() {
  EnsureRootModule();
  // Guards the result of the one-time initialisation.
  CHECK(default_root != nullptr);
  return default_root;
}

bool VisitRootByName(absl::string_view name, absl::FunctionRef<void(Root*)> action) {
  EnsureRootModule();
  RootRegistryEntry* entry = nullptr;
  {
    absl::ReaderMutexLock lock(&roots_mu);
    // An unknown name returns false before any pin, so the action never runs.
    auto it = roots->find(name);
    if (it == roots->end()) return false;
    entry = it->second.get();
    // The holder count is raised while the registry reader lock is held, taking the registry lock
    // first and the entry lock second.
    absl::MutexLock entry_lock(&entry->mu);
    ++entry->holders;
  }
  // The action runs with no lock held.
  action(entry->root);
  absl::MutexLock entry_lock(&entry->mu);
  --entry->holders;
  return true;
}

void ForEachRoot(absl::FunctionRef<void(const std::set<Root*>&)> action) {
  EnsureRootModule();
  std::vector<RootRegistryEntry*> entries;
  {
    absl::ReaderMutexLock lock(&roots_mu);
    entries.reserve(roots->size());
    for (const auto& [name, entry] : *roots) {
      absl::MutexLock entry_lock(&entry->mu);
      ++entry->holders;
      entries.push_back(entry.get());
    }
  }
  std::set<Root*> all;
  // A std::set of pointers orders the roots by address, not by name.
  for (RootRegistryEntry* entry : entries) all.insert(entry->root);
  action(all);
  // Holders are released only after the action has returned.
  for (RootRegistryEntry* entry : entries) {
    absl::MutexLock entry_lock(&entry->mu);
    --entry->holders;
  }
}

}  // namespace monitoring::vantrix

namespace {
// Calling the function during this file's static initialisation creates the metric in every
// program that links this file. The pointer itself is never read.
[[maybe_unused]] monitoring::vantrix::Metric<std::string>* const preset_roots_flag_metric =
    monitoring::vantrix::internal::PresetRootsFlagMetric();
}  // namespace
