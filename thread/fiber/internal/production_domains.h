// The fiber domains of the production kernel, as the choice of the default
// domain (thread/fiber/default_domain.h) sees them: for each, the probe that
// tells whether the running kernel offers what it needs, and its factory.
//
// The probes ask the kernel interfaces (the extended calls, the SwitchTo
// per-thread semaphore); on a standard kernel every one is false. The
// factories of domains that this program lacks (production_domains.cc)
// return null, and the choice goes on to the next kind.
//
// Thread-safety: any thread.
#ifndef THREAD_FIBER_INTERNAL_PRODUCTION_DOMAINS_H_
#define THREAD_FIBER_INTERNAL_PRODUCTION_DOMAINS_H_

#include <cstdint>
#include <string>

#include "base/scheduling/domain.h"

namespace thread {

// The kernel offers sys_umcg (extended call 31) and no UMCG domain exists.
bool UmcgDomainAvailable();
// UmcgDomainAvailable() and --fibers_use_umcg_domain: the domain choice
// takes the UMCG domain first.
bool UseUmcgDomain();
// Extended call 10 is at major version 2.
bool SwgDomainAvailable();
// The SwitchTo call and its handle call exist (the per-thread semaphore
// uses them).
bool SwitchToDomainAvailable();

namespace internal {
// The kernel offers sys_umcg (probed once, then cached).
bool UmcgKernelAvailable();

// Each builds and registers a domain named `name` with `concurrency` root
// slots, or returns null while the domain does not exist in this program.
// The UMCG factory returns null where UmcgDomainAvailable() is false: the
// kernel lacks UMCG, or a UMCG domain exists (also when another thread
// creates one at the same time).
base::scheduling::Domain* CreateUmcgDomain(const std::string& name, int32_t concurrency);
base::scheduling::Domain* CreateSwgDomain(const std::string& name, int32_t concurrency);
base::scheduling::Domain* CreateSwitchToDomain(const std::string& name, int32_t concurrency);
}  // namespace internal

}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_PRODUCTION_DOMAINS_H_
