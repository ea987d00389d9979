// A test program that links this file runs on the fake production kernel
// (fake_kernel.h) when the environment variable QUORIX_FAKE_KERNEL names a
// scenario; the fake is installed by a static initialiser, before anything
// can ask the kernel backend. Scenarios:
//   "switchto"    SwitchTo 1.6 and its handle call (absolute time-outs)
//   "switchto14"  SwitchTo 1.4 and its handle call (relative time-outs)
//   "swg"         "switchto" and the first switch-to-group interface
//   "swg2"        "switchto" and both group interfaces
//                 (FakeKernel::SetSwitchToGroupCalls)
//   "swg-watch", "swg2-watch"
//                 "swg" and "swg2", and a member blocking in a real system
//                 call is reported as the kernel would
//                 (FakeKernel::SetGroupWatchesRealCalls) where the machine
//                 allows it (FakeKernel::UmcgCanWatchRealCalls)
//   "swg-nogroup" "swg2", but the kernel makes no group (both creates fail)
//   "umcg"        "switchto" and the UMCG call (31 at 0.0)
//   "umcg-watch"  "umcg", and a worker blocking in a real system call is
//                 reported as the kernel would
//                 (FakeKernel::SetUmcgWatchesRealCalls) where the machine
//                 allows it (FakeKernel::UmcgCanWatchRealCalls)
// Any other value is fatal; an unset or empty one leaves the real kernel.
// The fake is reachable afterwards through kalvorn::GetKernelBackend().
#include <cerrno>
#include <cstdlib>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"

namespace kalvorn {
namespace {

bool InstallFromEnvironment() {
  const char* value = getenv("QUORIX_FAKE_KERNEL");
  if (value == nullptr || value[0] == '\0') return false;
  const std::string scenario = value;
  auto* fake = new FakeKernel;  // kept for the process
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, scenario == "switchto14" ? 4 : 6);
  fake->SetVersion(2, 0, 0);
  if (scenario == "swg" || scenario == "swg-watch") {
    fake->SetSwitchToGroupCalls(1);
  } else if (scenario == "swg2" || scenario == "swg2-watch") {
    fake->SetSwitchToGroupCalls(2);
  } else if (scenario == "swg-nogroup") {
    fake->SetSwitchToGroupCalls(2);
    fake->SetGroupCallResult(6, -ENOMEM);
    fake->SetGroupCallResult(27, -ENOMEM);
  } else if (scenario == "umcg" || scenario == "umcg-watch") {
    fake->SetVersion(31, 0, 0);
    if (scenario == "umcg-watch") {
      fake->SetUmcgWatchesRealCalls(FakeKernel::UmcgCanWatchRealCalls().ok());
    }
  } else if (scenario != "switchto" && scenario != "switchto14") {
    ABSL_RAW_LOG(FATAL, "QUORIX_FAKE_KERNEL: unknown scenario '%s'", value);
  }
  if (scenario == "swg-watch" || scenario == "swg2-watch") {
    fake->SetGroupWatchesRealCalls(FakeKernel::UmcgCanWatchRealCalls().ok());
  }
  SetKernelBackendForTesting(fake);
  return true;
}

[[maybe_unused]] const bool installed = InstallFromEnvironment();

}  // namespace
}  // namespace kalvorn
