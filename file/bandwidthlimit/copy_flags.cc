/*
 * Defines the copy flags: 1 MiB chunks, forced syncs off and no bandwidth cap by default.
 */
#include "file/bandwidthlimit/copy_flags.h"

#include "absl/flags/flag.h"

ABSL_FLAG(int32_t, mbs_to_copy_at_a_time, 1, "MBs to copy at a time, for CopyBytes()");
ABSL_FLAG(int32_t, mbs_to_flush_at_a_time, -1,
          "If >0, force a Sync() to the underlying storage system at least every "
          "mbs_to_flush_at_a_time megabytes");
ABSL_FLAG(int64_t, copy_bwlimit, 0,
          "Limit copy transfer rate.  In KB/s, so '500' means 500 KB/s. A value of <=0 is "
          "ignored.");
