/*
 * Lowers only the soft core-file limit, keeping the hard one; a failed get or set reports errno's
 * text on standard error.
 */
#include "base/test_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base_testing {

void LowerSoftCoreLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_CORE, &limit) == 0) return;
  }
  std::fprintf(stderr, "cannot lower the soft core-file limit: %s\n", std::strerror(errno));
}

}  // namespace base_testing
