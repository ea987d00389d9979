// The least form of the production kernel's fiber domains: the probes ask
// the kernel, the factories build nothing yet.
#include "thread/fiber/internal/production_domains.h"

#include "base/per_thread_sem.h"
#include "kalvorn/api/base/quorix_syscalls.h"

namespace thread {

bool UmcgDomainAvailable() {
  static const bool available = kalvorn::GetExtendedCallState(31) == kalvorn::kExtendedCallUsable;
  return available;
}

bool SwgDomainAvailable() { return kalvorn::ExtendedCallAvailable(10, 2, 0); }

bool SwitchToDomainAvailable() { return base::PerThreadSemUsesSwitchTo(); }

namespace internal {
base::scheduling::Domain* CreateUmcgDomain(const std::string&, int32_t) { return nullptr; }
base::scheduling::Domain* CreateSwgDomain(const std::string&, int32_t) { return nullptr; }
base::scheduling::Domain* CreateSwitchToDomain(const std::string&, int32_t) { return nullptr; }
}  // namespace internal

}  // namespace thread
