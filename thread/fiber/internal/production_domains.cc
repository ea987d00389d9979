// The production kernel's fiber domains as the domain choice sees them.
// The UMCG factory builds nothing yet; the switch-to-group factories are
// defined with their domains (thread/fiber/swg_domain*.cc).
#include "thread/fiber/internal/production_domains.h"

#include "base/per_thread_sem.h"
#include "kalvorn/api/base/quorix_syscalls.h"
#include "kalvorn/api/base/switchto_group.h"
#include "thread/fiber/internal/switchto_domain.h"

namespace thread {

bool UmcgDomainAvailable() {
  static const bool available = kalvorn::GetExtendedCallState(31) == kalvorn::kExtendedCallUsable;
  return available;
}

// Either group interface level counts; both need call 10 at major 2.
bool SwgDomainAvailable() { return kalvorn::SwgApiLevel() != 0; }

bool SwitchToDomainAvailable() { return base::PerThreadSemUsesSwitchTo(); }

namespace internal {
base::scheduling::Domain* CreateUmcgDomain(const std::string&, int32_t) { return nullptr; }
base::scheduling::Domain* CreateSwitchToDomain(const std::string& name, int32_t concurrency) {
  return SwitchToDomain::Create(name, concurrency);
}
}  // namespace internal

}  // namespace thread
