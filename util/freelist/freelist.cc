// Flags of free lists. This process has no free lists; the flags are
// registered so that command lines that set them keep working.
#include "absl/flags/flag.h"

// TODO(legacy-flags): register through the legacy flag layer once it is in
// the tree; until then a flag of the flags library with the same name, type,
// default and help.
ABSL_FLAG(bool, use_freelists, true,
          "If this is unset, all freelist functionality will be disabled. This is very useful "
          "for debugging memory leaks, as freelists will no longer show up as large "
          "allocations.");

// Accepted on the command line and ignored.
ABSL_RETIRED_FLAG(bool, expensive_freelist_debug_check, false, "retired");
