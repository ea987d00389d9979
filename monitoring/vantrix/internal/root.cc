#include "monitoring/vantrix/internal/root.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "monitoring/vantrix/internal/root_defaults.h"

DEFINE_V1_FLAG(bool, vantrix_strict_sanity_checks, false,
               "If true, Vantrix will immediately CHECK-fail if the user potentially breaks their "
               "own monitoring. (e.g., through duplicate metric registration). Vantrix may still "
               "CHECK-fail regardless if internal state becomes inconsistent.");
DEFINE_V1_FLAG(bool, vantrix_internal_protocol, true,
               "Whether roots talk to collectors over the internal protocol once a root observer "
               "is installed; without one it has no effect.");

namespace monitoring::vantrix {
namespace {

// Everything below is made once, by InitializeRootModule (which may run
// during static initialisation, from the first metric of any file), and
// never freed. The mutexes and the once-flag are constant-initialised and
// the rest are pointers, so nothing depends on this file's own static
// initialiser having run.

// The created and destroyed counts of Root objects.
ABSL_CONST_INIT absl::Mutex counts_mu(absl::kConstInit);
int64_t roots_created ABSL_GUARDED_BY(counts_mu) = 0;
int64_t roots_destroyed ABSL_GUARDED_BY(counts_mu) = 0;

// One registered root and its holders: 1 for the registry, plus one per
// running visit.
struct RootRegistryEntry {
  explicit RootRegistryEntry(Root* root) : root(root) {}
  Root* const root;
  absl::Mutex mu;
  int32_t holders ABSL_GUARDED_BY(mu) = 1;
};

ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);
absl::flat_hash_map<std::string, std::unique_ptr<RootRegistryEntry>>* roots
    ABSL_GUARDED_BY(registry_mu) = nullptr;

ABSL_CONST_INIT absl::once_flag root_module_once;
Root* default_root = nullptr;
Root* metamonitoring_root = nullptr;
// Preset root i at index i: as many slots as preset roots were asked for.
std::vector<Root*>* preset_roots = nullptr;

// An observer of root creation. Nothing in this process installs one.
class RootObserver;
RootObserver* root_observer = nullptr;

void RegisterRoot(Root* root) ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  roots->emplace(root->name(), std::make_unique<RootRegistryEntry>(root));
}

void InitializeRootModule() {
  const int32_t n = internal::NumPresetRoots();
  // Each preset root needs a distinct four-digit name.
  QCHECK_LE(n, internal::kMaxPresetRoots) << "VANTRIX_NUM_PRESET_ROOTS asks for more preset roots "
                                             "than the process can name.";
  absl::MutexLock lock(&registry_mu);
  CHECK(roots == nullptr);
  roots = new absl::flat_hash_map<std::string, std::unique_ptr<RootRegistryEntry>>;
  default_root =
      new internal::ProcessPermanentRoot("", 1, [] { return internal::GetDefaultRootLabels(); });
  RegisterRoot(default_root);
  metamonitoring_root = new internal::ProcessPermanentRoot(
      "__VANTRIX_METAMONITORING__", 1, [] { return internal::MetaMonitoringRootLabels(); });
  RegisterRoot(metamonitoring_root);
  preset_roots = new std::vector<Root*>(n);
  for (int32_t i = 0; i < n; ++i) {
    (*preset_roots)[i] = new internal::ProcessPermanentRoot(
        absl::StrFormat("__PRESET_%04d__", i), 1, [i] { return internal::PresetRootLabels(i); });
    RegisterRoot((*preset_roots)[i]);
  }
}

void EnsureRootModule() { absl::call_once(root_module_once, InitializeRootModule); }

}  // namespace

// ---------------------------------------------------------------------------
// Root classes.

Root::Root(absl::string_view name, uint8_t kind) : RootIdentity(name), kind_(kind) {
  absl::MutexLock lock(&counts_mu);
  ++roots_created;
}

Root::~Root() {
  absl::MutexLock lock(&counts_mu);
  ++roots_destroyed;
}

bool Root::UsesInternalProtocol() const {
  internal::RunRootDefaultsHookOnce();
  return kind_ == 1 && root_observer != nullptr && FLAGS_vantrix_internal_protocol;
}

namespace internal {

ProcessPermanentRoot::ProcessPermanentRoot(absl::string_view name, uint8_t kind,
                                           LabelsFunction labels_function)
    : Root(name, kind), labels_function_(std::move(labels_function)) {}

ProcessPermanentRoot::~ProcessPermanentRoot() {
  LOG(FATAL) << "monitoring::vantrix::Root::~Root() destructor called on a process-permanent "
                "root.";
}

void ProcessPermanentRoot::ComputeLocationOnce() const {
  absl::MutexLock lock(&location_mu_);
  if (location_computed_) return;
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
  if (!labels_computed_) {
    labels_ = labels_function_();
    labels_computed_ = true;
  }
  return labels_;
}

int32_t NumPresetRoots() {
  const char* num_preset_env = getenv("VANTRIX_NUM_PRESET_ROOTS");
  if (num_preset_env == nullptr) return 0;
  int32_t num_preset_roots = 0;
  QCHECK(absl::SimpleAtoi(num_preset_env, &num_preset_roots));
  QCHECK_GE(num_preset_roots, 0);
  return num_preset_roots;
}

RootCounts GetRootCounts() {
  absl::MutexLock lock(&counts_mu);
  return RootCounts{roots_created, roots_destroyed};
}

// Least form of the root labels: none.
std::vector<VantrixRootLabel> GetDefaultRootLabels() { return {}; }
std::vector<VantrixRootLabel> MetaMonitoringRootLabels() { return {}; }
std::vector<VantrixRootLabel> PresetRootLabels(int32_t index) { return {}; }

}  // namespace internal

// ---------------------------------------------------------------------------
// The registry.

Root* GetDefaultRoot() {
  EnsureRootModule();
  CHECK(default_root != nullptr);
  return default_root;
}

bool VisitRootByName(absl::string_view name, absl::FunctionRef<void(Root*)> action) {
  EnsureRootModule();
  RootRegistryEntry* entry = nullptr;
  {
    absl::ReaderMutexLock lock(&registry_mu);
    auto it = roots->find(name);
    if (it == roots->end()) return false;
    entry = it->second.get();
    absl::MutexLock entry_lock(&entry->mu);
    ++entry->holders;
  }
  action(entry->root);
  absl::MutexLock entry_lock(&entry->mu);
  --entry->holders;
  return true;
}

void ForEachRoot(absl::FunctionRef<void(const std::set<Root*>&)> action) {
  EnsureRootModule();
  std::vector<RootRegistryEntry*> entries;
  {
    absl::ReaderMutexLock lock(&registry_mu);
    entries.reserve(roots->size());
    for (const auto& [name, entry] : *roots) {
      absl::MutexLock entry_lock(&entry->mu);
      ++entry->holders;
      entries.push_back(entry.get());
    }
  }
  std::set<Root*> all;
  for (RootRegistryEntry* entry : entries) all.insert(entry->root);
  action(all);
  for (RootRegistryEntry* entry : entries) {
    absl::MutexLock entry_lock(&entry->mu);
    --entry->holders;
  }
}

}  // namespace monitoring::vantrix
