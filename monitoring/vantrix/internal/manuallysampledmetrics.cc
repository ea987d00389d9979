/*
 * Keeps a process-wide registry from ids to ManuallySampledMetrics objects, so callers can visit
 * one by id or all at once while destruction is held off. Each object registers at the end of its
 * constructor and unregisters at the start of its destructor. A visit pins the handle under the
 * registry lock and unpins it after its callback. The destructor then waits until only the
 * registry's own pin remains.
 */
#include "monitoring/vantrix/internal/manuallysampledmetrics.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "base/logging.h"

DEFINE_V1_FLAG(bool, vantrix_manuallysampledmetrics_collection_api, true,
               "Whether ManuallySampledMetrics should use the Vantrix Collection API instead of "
               "the legacy VantrixManualSampling protocol.");

namespace monitoring::vantrix {
namespace {

// One registered collection and its holders: 1 for the registry, plus one
// per running visit.
struct MsmHandle {
  explicit MsmHandle(ManuallySampledMetrics* object) : object(object) {}
  ManuallySampledMetrics* const object;
  absl::Mutex mu;
  int32_t pins ABSL_GUARDED_BY(mu) = 1;
};

// Pins change only under the handle mutex, so the destructor's LockWhen condition is re-checked on
// each change.
void Pin(MsmHandle* handle) {
  absl::MutexLock lock(&handle->mu);
  ++handle->pins;
}

void Unpin(MsmHandle* handle) {
  absl::MutexLock lock(&handle->mu);
  --handle->pins;
}

// The registry: made on first use under the constant-initialised mutex,
// never freed.
ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);
std::map<int64_t, std::unique_ptr<MsmHandle>>* registry ABSL_GUARDED_BY(registry_mu) = nullptr;

std::map<int64_t, std::unique_ptr<MsmHandle>>& Registry()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  if (registry == nullptr) registry = new std::map<int64_t, std::unique_ptr<MsmHandle>>;
  return *registry;
}

// The handle of `id`, pinned, or null.
MsmHandle* PinnedHandle(int64_t id) {
  absl::ReaderMutexLock lock(&registry_mu);
  // Null here means no object has been constructed yet, so there is nothing to find.
  if (registry == nullptr) return nullptr;
  auto it = registry->find(id);
  if (it == registry->end()) return nullptr;
  Pin(it->second.get());
  return it->second.get();
}

}  // namespace

ManuallySampledMetrics::ManuallySampledMetrics(int64_t id, Root* root)
    : msm_id_(id), root_(root) {
  CHECK(root != nullptr) << "A ManuallySampledMetrics needs the root it belongs to.";
  // Last: the collection is complete once others can find it.
  absl::MutexLock lock(&registry_mu);
  // On a duplicate id the first object's handle stays, and the newcomer is never reachable by
  // lookup or iteration.
  auto [it, inserted] = Registry().try_emplace(id, nullptr);
  if (inserted) {
    it->second = std::make_unique<MsmHandle>(this);
  } else {
    LOG(LEVEL(internal::MisuseSeverity()))
        << "[vantrix] Duplicate ManuallySampledMetrics id " << id << "; not registered.";
  }
}

ManuallySampledMetrics::~ManuallySampledMetrics() {
  // First: no new visit may reach a collection being torn down, and the
  // visits under way finish before it is.
  std::unique_ptr<MsmHandle> handle;
  {
    absl::MutexLock lock(&registry_mu);
    auto it = Registry().find(msm_id_);
    // The object check keeps an unregistered duplicate from erasing the entry of the first object
    // with its id.
    if (it == Registry().end() || it->second->object != this) return;
    handle = std::move(it->second);
    Registry().erase(it);
  }
  MsmHandle* const h = handle.get();
  // Example: with two visits running, pins is 3, and LockWhen blocks until both unpin and it drops
  // to 1. The handle is freed when this scope ends.
  auto sole_holder = [h]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(h->mu) { return h->pins == 1; };
  h->mu.LockWhen(absl::Condition(&sole_holder));
  h->mu.Unlock();
}

void ManuallySampledMetrics::set_text_provider(TextProvider provider) {
  absl::MutexLock lock(&text_mu_);
  text_provider_ = std::move(provider);
}

std::string ManuallySampledMetrics::GetText() const {
  absl::ReaderMutexLock lock(&text_mu_);
  std::string text;
  // Returns an empty string when no provider is set.
  if (text_provider_) text_provider_(&text);
  return text;
}

void ForEachManuallySampledMetrics(
    absl::FunctionRef<void(const std::set<ManuallySampledMetrics*>&)> callback) {
  std::vector<MsmHandle*> handles;
  {
    absl::ReaderMutexLock lock(&registry_mu);
    if (registry != nullptr) {
      handles.reserve(registry->size());
      for (const auto& [id, handle] : *registry) {
        Pin(handle.get());
        handles.push_back(handle.get());
      }
    }
  }
  std::set<ManuallySampledMetrics*> objects;
  // The set removes repeats and is ordered by pointer, not by id.
  for (MsmHandle* handle : handles) objects.insert(handle->object);
  callback(objects);
  // Unpinning only after the callback keeps every visited object alive for the whole callback.
  for (MsmHandle* handle : handles) Unpin(handle);
}

bool LookupManuallySampledMetrics(int64_t id,
                                  absl::FunctionRef<void(ManuallySampledMetrics*)> callback) {
  MsmHandle* handle = PinnedHandle(id);
  if (handle == nullptr) return false;
  callback(handle->object);
  Unpin(handle);
  return true;
}

}  // namespace monitoring::vantrix
