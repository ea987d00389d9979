// Copying bytes between two open files, in bounded chunks, synced at
// intervals and paced by a bandwidth limit.
//
//   file::bandwidthlimit::RateLimit limit(8 << 20, RateLimit::kSinceLast, false);
//   absl::Status s = file::CopyBytes(from, to, /*max_bytes=*/-1, &limit, options);
//
// The chunk size is `copy.buffer_size_bytes` of the options, else
// --mbs_to_copy_at_a_time MiB; the destination is synced (a flush from the
// machine) whenever strictly more than `copy.sync_interval_bytes` (else
// --mbs_to_flush_at_a_time MiB, else never) were written since the last
// sync. At most one chunk is held in memory.
//
// The copy records its progress on the limit (type kCopyEventType, the kinds
// below), which keeps the events when it was built with a history.
//
// Thread-safety: the files and the limit are used by the calling thread
// only for the length of the call.
#ifndef FILE_BASE_COPY_H_
#define FILE_BASE_COPY_H_

#include <cstdint>

#include "absl/status/status.h"
#include "file/bandwidthlimit/bandwidthlimit.h"
#include "file/base/file.h"
#include "file/base/options.pb.h"

namespace file {

// The events file::CopyBytes records on its limit: all of type
// kCopyEventType, with these kinds and values.
inline constexpr int32_t kCopyEventType = 1;
enum CopyEventKind : int32_t {
  kCopyStarted = 0,      // the source's position when the copy began
  kCopyRead = 1,         // bytes read
  kCopyReadFailed = 2,   // bytes asked for
  kCopyWritten = 3,      // bytes written
  kCopyWriteFailed = 4,  // bytes still buffered after a failed write, or
                         // max_bytes minus bytes written after a failed sync
};

// Copies from the current position of `from` to the current position of
// `to`: until the end of `from` when max_bytes < 0, else exactly max_bytes
// bytes (a source that ends before fails with its read's status). Returns
// OK or the first failure of a read, write or sync; what was written stays
// written. `limit` is throttled after every write. Reads use `options`;
// writes use them with `lorwick` replaced by `copy.destination_lorwick`
// (cleared when that is absent).
// REQUIRES: from, to and limit not null. Fatal when the options give no
// chunk size and --mbs_to_copy_at_a_time is not above 0.
absl::Status CopyBytes(File* from, File* to, int64_t max_bytes, BandwidthLimit* limit,
                       const Options& options);

// CopyBytes of everything to the end of `from`. Without a limit (null) the
// copy is paced by --copy_bwlimit alone. Returns INVALID_ARGUMENT "from" for
// a null `from` (tested first) and "to" for a null `to`.
absl::Status CopyBytesWithDefaultLimit(File* from, File* to, BandwidthLimit* limit,
                                       const Options& options);

}  // namespace file

#endif  // FILE_BASE_COPY_H_
