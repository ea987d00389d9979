#include "webutil/url/cloud_domain_helper.h"

#include <atomic>

#include "base/logging.h"
#include "base/quorixinit.h"

namespace {

// Written once by the module initialiser, never freed.
std::atomic<const CloudDomainHelper*> gGlobalDomain{nullptr};
std::atomic<const CloudDomainHelper*> g_override{nullptr};

}  // namespace

absl::StatusOr<std::string> CloudDomainHelper::GetDomain() const {
  return std::string(kDefaultCloudDomain);
}

const CloudDomainHelper* CloudDomainHelper::GlobalInstance() {
  if (const CloudDomainHelper* helper = g_override.load(std::memory_order_acquire)) return helper;
  const CloudDomainHelper* helper = gGlobalDomain.load(std::memory_order_acquire);
  // The check names the variable, not the load.
  if (helper == nullptr) {
    base_logging::LogMessageFatal(__FILE__, __LINE__) << "Check failed: gGlobalDomain != nullptr ";
  }
  return helper;
}

void CloudDomainHelper::SetGlobalInstanceOverrideForTesting(const CloudDomainHelper* helper) {
  g_override.store(helper, std::memory_order_release);
}

// Start-up makes the process-wide instance; it is never freed.
REGISTER_MODULE_INITIALIZER(cloud_domain_helper, {
  gGlobalDomain.store(new CloudDomainHelper, std::memory_order_release);
});
