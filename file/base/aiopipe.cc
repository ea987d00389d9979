#include "file/base/aiopipe.h"

#include "absl/flags/flag.h"
#include "thread/thread_local.h"

ABSL_FLAG(int32_t, aiopipe_log, 0, "Logging level for AIOPipe");

// The data-buffer module's flags: registered so that command lines that set
// them are accepted; no code of this process reads them.
ABSL_FLAG(int64_t, databuffer_copy_threshold_percent, 75,
          "Copy rather than share DataBufferBlocks that are using (sharing) less than this "
          "percent of capacity.");
// Retired: accepted on the command line, without effect. The type it had is
// not recorded anywhere; a bool accepts the usual "--databuffer_expensive_check".
ABSL_RETIRED_FLAG(bool, databuffer_expensive_check, false, "retired");

namespace aiopipe {

// Both live until the process ends, so values are freed only at thread
// exit.
bool& ThreadFlag() {
  static ThreadLocal<bool>* const flag = new ThreadLocal<bool>;
  return *flag->Get();
}

PendingOwnerStack& PendingOwners() {
  static ThreadLocal<PendingOwnerStack>* const owners = new ThreadLocal<PendingOwnerStack>;
  return *owners->Get();
}

}  // namespace aiopipe
