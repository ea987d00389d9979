// The process's default fiber domain: which kind of domain cooperative
// fibers run in, with which concurrency and name, chosen once at the first
// fiber operation and kept for the life of the process.
//
//   base::scheduling::Domain* domain = thread::GetDefaultDomain();
//   domain->root_scheduler();  // the FIFO root built with it
//
// The choice, in order: "umcg" (kernel UMCG calls, --fibers_use_umcg_domain),
// "futex" (--fibers_use_futex_domain), "swg" (switch-to groups,
// --fibers_experimental_use_swg_domain), "switchto" (the kernel's SwitchTo,
// unless --fibers_use_pthread_compatibility_mode), "pthread"
// (--fibers_use_pthread_compatibility_mode), else "futex". On a standard
// kernel the production-kernel branches never apply and the default domain
// is "futex-default". The choice is logged at INFO ("Fiber init: default
// domain = ...").
//
// Thread-safety: any thread; concurrent first callers wait for the one that
// builds the domain.
#ifndef THREAD_FIBER_DEFAULT_DOMAIN_H_
#define THREAD_FIBER_DEFAULT_DOMAIN_H_

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "base/commandlineflags.h"
#include "base/scheduling/domain.h"

DECLARE_V1_FLAG(int32, fibers_default_domain_concurrency);
DECLARE_V1_FLAG(bool, fibers_use_pthread_compatibility_mode);
DECLARE_V1_FLAG(bool, fibers_increase_thread_rlimit);
ABSL_DECLARE_FLAG(bool, fibers_use_futex_domain);
ABSL_DECLARE_FLAG(bool, fibers_experimental_use_swg_domain);
ABSL_DECLARE_FLAG(bool, fibers_use_umcg_domain);

namespace thread {

struct DomainOptions {
  // Empty: "default".
  std::string name_prefix;
  // Below 0: the flag, else the CPU rule.
  int32_t concurrency = -1;
};

// The default domain, built on the first call: raises RLIMIT_NPROC's soft
// limit towards 131,072 (--fibers_increase_thread_rlimit), chooses and
// builds the domain with default options, and gives it a FIFO root
// scheduler. Never null, never freed.
base::scheduling::Domain* GetDefaultDomain();

// Chooses and builds a domain for `options` (no root scheduler yet) and
// logs the choice. Concurrency: the options' when 0 or more, else
// --fibers_default_domain_concurrency when 0 or more, else n + n / 10 for n
// = the CPUs of the machine (absl's count, which ignores the affinity mask:
// under taskset set the flag). A concurrency of 0 would leave the domain
// without root slots, so that no fiber could ever run: it is raised to 1
// with a WARNING naming the flag.
base::scheduling::Domain* CreateDomain(const DomainOptions& options);

namespace internal {
// The concurrency CreateDomain uses for a requested value, with the rule
// above (tests).
int32_t DomainConcurrency(int32_t requested);
// Raises the soft RLIMIT_NPROC as GetDefaultDomain's first step (tests).
void IncreaseThreadRlimit();
}  // namespace internal

}  // namespace thread

#endif  // THREAD_FIBER_DEFAULT_DOMAIN_H_
