// A test program that links this file chooses its default fiber domain from
// the environment as well as from flags (the fiber test programs parse no
// flags): FIBER_TEST_USE_SWG_DOMAIN=1 stands for
// --fibers_experimental_use_swg_domain, and =2 adds --swg_domain_v2;
// FIBER_TEST_USE_UMCG_DOMAIN=1 stands for --fibers_use_umcg_domain. Set by a
// static initialiser, before any fiber exists. Any other value is fatal.
#include <cstdlib>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/swg_domain.h"

namespace thread {
namespace {

bool SetUmcgFromEnvironment() {
  const char* use = getenv("FIBER_TEST_USE_UMCG_DOMAIN");
  if (use == nullptr || use[0] == '\0') return false;
  if (std::string(use) != "1") {
    ABSL_RAW_LOG(FATAL, "FIBER_TEST_USE_UMCG_DOMAIN: unknown value '%s'", use);
  }
  absl::SetFlag(&FLAGS_fibers_use_umcg_domain, true);
  return true;
}

bool SetFromEnvironment() {
  SetUmcgFromEnvironment();
  const char* use = getenv("FIBER_TEST_USE_SWG_DOMAIN");
  if (use == nullptr || use[0] == '\0') return false;
  const std::string value = use;
  if (value != "1" && value != "2") {
    ABSL_RAW_LOG(FATAL, "FIBER_TEST_USE_SWG_DOMAIN: unknown value '%s'", use);
  }
  absl::SetFlag(&FLAGS_fibers_experimental_use_swg_domain, true);
  FLAGS_swg_domain_v2 = value == "2";
  return true;
}

[[maybe_unused]] const bool set = SetFromEnvironment();

}  // namespace
}  // namespace thread
