// The production kernel's fiber domains as the domain choice sees them.
// The switch-to-group factories are defined with their domains
// (thread/fiber/swg_domain*.cc).
#include "thread/fiber/internal/production_domains.h"

#include "absl/flags/flag.h"
#include "base/per_thread_sem.h"
#include "kalvorn/api/base/quorix_syscalls.h"
#include "kalvorn/api/base/switchto_group.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/internal/switchto_domain.h"
#include "thread/fiber/internal/umcg_domain.h"

namespace thread {

bool UmcgDomainAvailable() { return internal::UmcgKernelAvailable() && !internal::UmcgDomain::Exists(); }

bool UseUmcgDomain() { return UmcgDomainAvailable() && absl::GetFlag(FLAGS_fibers_use_umcg_domain); }

// Either group interface level counts; both need call 10 at major 2.
bool SwgDomainAvailable() { return kalvorn::SwgApiLevel() != 0; }

bool SwitchToDomainAvailable() { return base::PerThreadSemUsesSwitchTo(); }

namespace internal {

bool UmcgKernelAvailable() {
  static const bool available = kalvorn::GetExtendedCallState(31) == kalvorn::kExtendedCallUsable;
  return available;
}

base::scheduling::Domain* CreateUmcgDomain(const std::string& name, int32_t concurrency) {
  if (!UmcgDomainAvailable()) return nullptr;
  // Claimed before anything is built: of two callers at once, one gets the
  // domain and the other null.
  if (UmcgDomain::created_.exchange(true, std::memory_order_seq_cst)) return nullptr;
  return UmcgDomain::Build(name, concurrency);
}

base::scheduling::Domain* CreateSwitchToDomain(const std::string& name, int32_t concurrency) {
  return SwitchToDomain::Create(name, concurrency);
}
}  // namespace internal

}  // namespace thread
