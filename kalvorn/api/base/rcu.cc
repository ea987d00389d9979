#include "kalvorn/api/base/rcu.h"

#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace rcu {
namespace {
ABSL_CONST_INIT absl::Mutex g_flag_mu(absl::kConstInit);
bool module_initializer_ran_ = false;  // guarded by g_flag_mu
}  // namespace

void RunModuleInitializer() {
  absl::MutexLock lock(&g_flag_mu);
  CHECK(!module_initializer_ran_) << "Module initializer can only be called once.";
  module_initializer_ran_ = true;
}

}  // namespace rcu
