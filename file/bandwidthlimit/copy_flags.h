// The process-wide flags of copying: chunk size, sync interval and the
// bandwidth cap that every BandwidthLimit applies (file/base/copy.h reads the
// first two, BandwidthLimit::CapBandwidth the third).
#ifndef FILE_BANDWIDTHLIMIT_COPY_FLAGS_H_
#define FILE_BANDWIDTHLIMIT_COPY_FLAGS_H_

#include <cstdint>

#include "absl/flags/declare.h"

// Chunk size in MiB of file::CopyBytes when the copy options give none.
// Must be above 0 whenever it is used.
ABSL_DECLARE_FLAG(int32_t, mbs_to_copy_at_a_time);

// Sync interval in MiB of file::CopyBytes when the copy options give none;
// 0 or less never syncs.
ABSL_DECLARE_FLAG(int32_t, mbs_to_flush_at_a_time);

// Cap of every copy in KiB per second (times 1024 bytes); 0 or less: none.
ABSL_DECLARE_FLAG(int64_t, copy_bwlimit);

#endif  // FILE_BANDWIDTHLIMIT_COPY_FLAGS_H_
