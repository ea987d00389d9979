/*
 * Builds fiber domains. Flags and the CPU count fix the concurrency, then kinds are tried in a
 * fixed order, and the first that applies and whose factory returns a domain wins.
 * GetDefaultDomain runs this once behind call_once, after optionally raising the soft
 * RLIMIT_NPROC, and pairs the domain with a FIFO OrderedScheduler kept in a global. CreateDomain
 * can also be called alone with other options and then gets no scheduler.
 */
#include "thread/fiber/default_domain.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "base/scheduling/ordered_scheduler.h"
#include "thread/fiber/internal/futex_domain.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/internal/pthread_domain.h"

// A value below 0 means unset, and DomainConcurrency then falls back to the CPU rule.
DEFINE_V1_FLAG(int32, fibers_default_domain_concurrency, -1,
               "Default domain concurrency, ~NumCPUs() when unspecified");
DEFINE_V1_FLAG(bool, fibers_use_pthread_compatibility_mode, false,
               "Enable to disable the use of SwitchTo.  Should only be used for debugging.");
DEFINE_V1_FLAG(bool, fibers_increase_thread_rlimit, true,
               "Automatically attempt to increase thread rlimit where permitted.");
ABSL_FLAG(bool, fibers_use_futex_domain, false, "Use futex domain as the default fiber domain.");
ABSL_FLAG(bool, fibers_experimental_use_swg_domain, false,
          "Use an SWG Domain as the default domain. This is an experimental/test flag. Not for "
          "prod.");

namespace thread {
namespace {

constexpr rlim_t kWantedThreads = 0x20000;  // 131,072

// Both are written only inside GetDefaultDomain's call_once and never freed.
base::scheduling::Domain* g_default_domain = nullptr;
base::scheduling::Scheduler* g_default_root = nullptr;

}  // namespace

namespace internal {

void IncreaseThreadRlimit() {
  struct rlimit limit;
  // Failures only log; fiber setup goes on with the limit unchanged.
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) {
    LOG(ERROR) << "Unexpected getrlimit() failure: " << strerror(errno);
    return;
  }
  // Nothing is done when the soft limit is already high enough or already equals the hard limit.
  if (limit.rlim_cur >= kWantedThreads || limit.rlim_cur == limit.rlim_max) return;
  // The soft limit rises to 131,072, capped by the hard limit. Soft 4096 with hard 100000 becomes
  // 100000, and with hard 150000 it becomes 131072.
  limit.rlim_cur = limit.rlim_max < kWantedThreads ? limit.rlim_max : kWantedThreads;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    LOG(ERROR) << "Unexpected setrlimit() failure: " << strerror(errno);
  }
}

int32_t DomainConcurrency(int32_t requested) {
  int32_t concurrency = requested;
  // A negative request defers to the flag, and a negative flag defers to the CPU rule.
  if (concurrency < 0) concurrency = FLAGS_fibers_default_domain_concurrency;
  if (concurrency < 0) {
    const int n = absl::base_internal::NumCPUs();
    // CPUs plus a tenth, rounded down: 20 CPUs give 22, and 8 give 8.
    concurrency = n + n / 10;
  }
  // A domain without root slots would never run a fiber, and every caller
  // waiting for one (bulk file operations, say) would hang: run one at a
  // time instead.
  if (concurrency == 0) {
    LOG(WARNING) << "A fiber domain concurrency of 0 (--fibers_default_domain_concurrency or the "
                    "domain options) leaves no fiber able to run; using 1";
    concurrency = 1;
  }
  return concurrency;
}

}  // namespace internal

base::scheduling::Domain* CreateDomain(const DomainOptions& options) {
  const int32_t concurrency = internal::DomainConcurrency(options.concurrency);
  const std::string prefix = options.name_prefix.empty() ? "default" : options.name_prefix;
  const bool futex = absl::GetFlag(FLAGS_fibers_use_futex_domain);
  const bool swg = absl::GetFlag(FLAGS_fibers_experimental_use_swg_domain);
  const bool pthread = FLAGS_fibers_use_pthread_compatibility_mode;
  // Conflicting flags are only logged and the list below decides; pthread mode with the futex flag
  // picks futex, which comes first.
  if (int{futex} + int{swg} + int{pthread} >= 2) {
    ABSL_RAW_LOG(ERROR, "More than one fiber domain flag set.");
  }
  // Each kind in order, with whether it applies and its factory. A
  // production-kernel factory that builds nothing (the switch-to-group
  // domains, absent from this program; a UMCG domain that exists already)
  // returns null, and the choice goes on with the next kind.
  struct Kind {
    const char* name;
    bool applies;
    base::scheduling::Domain* (*factory)(const std::string& name, int32_t concurrency);
  };
  // "switchto" is skipped only in pthread mode, and the final "futex" entry applies
  // unconditionally.
  const Kind kinds[] = {
      {"umcg", UseUmcgDomain(),
       &internal::CreateUmcgDomain},
      {"futex", futex,
       [](const std::string& name, int32_t n) -> base::scheduling::Domain* {
         return internal::FutexDomain::Create(name, n);
       }},
      {"swg", swg && SwgDomainAvailable(), &internal::CreateSwgDomain},
      {"switchto", !pthread && SwitchToDomainAvailable(), &internal::CreateSwitchToDomain},
      {"pthread", pthread,
       [](const std::string& name, int32_t n) -> base::scheduling::Domain* {
         return internal::PthreadDomain::Create(name, n);
       }},
      {"futex", true,
       [](const std::string& name, int32_t n) -> base::scheduling::Domain* {
         return internal::FutexDomain::Create(name, n);
       }},
  };
  for (const Kind& kind : kinds) {
    if (!kind.applies) continue;
    // With the default prefix "futex" gives "futex-default", the name passed to the factory and
    // logged.
    const std::string name = absl::StrCat(kind.name, "-", prefix);
    base::scheduling::Domain* domain = kind.factory(name, concurrency);
    if (domain == nullptr) continue;
    LOG(INFO) << "Fiber init: default domain = " << kind.name << ", concurrency = " << concurrency
              << ", prefix = " << name;
    return domain;
  }
  return nullptr;  // not reached: the last kind always applies
}

base::scheduling::Domain* GetDefaultDomain() {
  static absl::once_flag once;
  absl::call_once(once, [] {
    if (FLAGS_fibers_increase_thread_rlimit) internal::IncreaseThreadRlimit();
    g_default_domain = CreateDomain(DomainOptions());
    // The root scheduler is built on the domain just chosen and kept in g_default_root for the
    // life of the process.
    g_default_root = new OrderedScheduler(OrderedScheduler::kFifo, g_default_domain);
  });
  return g_default_domain;
}

}  // namespace thread
