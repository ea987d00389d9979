// Flags of free lists. This process has no free lists; the flags are
// registered so that command lines that set them keep working.
#include "absl/flags/flag.h"
#include "base/commandlineflags.h"

DEFINE_V1_FLAG(bool, use_freelists, true,
               "If this is unset, all freelist functionality will be disabled. This is very "
               "useful for debugging memory leaks, as freelists will no longer show up as large "
               "allocations.");

// Accepted on the command line and ignored.
ABSL_RETIRED_FLAG(bool, expensive_freelist_debug_check, false, "retired");
