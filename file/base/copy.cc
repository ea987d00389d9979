#include "file/base/copy.h"

#include <algorithm>
#include <limits>

#include "absl/flags/flag.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "file/bandwidthlimit/copy_flags.h"
#include "file/bandwidthlimit/ratelimit.h"
#include "file/base/fileops.h"

namespace file {

absl::Status CopyBytes(File* from, File* to, int64_t max_bytes, BandwidthLimit* limit,
                       const Options& options) {
  int64_t position = 0;
  if (!from->Tell(&position, options).ok()) position = 0;
  limit->RecordEvent(kCopyEventType, kCopyStarted, position);
  limit->Throttle(0);

  constexpr int64_t kMiB = 1048576;
  int64_t chunk = options.copy().buffer_size_bytes();
  if (chunk <= 0) {
    CHECK(absl::GetFlag(FLAGS_mbs_to_copy_at_a_time) > 0);
    chunk = int64_t{absl::GetFlag(FLAGS_mbs_to_copy_at_a_time)} * kMiB;
  }
  int64_t sync_interval = options.copy().sync_interval_bytes();
  if (sync_interval <= 0) {
    const int32_t mbs = absl::GetFlag(FLAGS_mbs_to_flush_at_a_time);
    sync_interval = mbs > 0 ? int64_t{mbs} * kMiB : std::numeric_limits<int64_t>::max();
  }

  Options write_options = options;
  if (options.copy().has_destination_lorwick()) {
    *write_options.mutable_lorwick() = options.copy().destination_lorwick();
  } else {
    write_options.clear_lorwick();
  }

  absl::Cord buffer;
  bool eof = false;
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
  int64_t last_sync = 0;
  while (true) {
    if (max_bytes >= 0 ? bytes_written >= max_bytes : eof && buffer.empty()) {
      return absl::OkStatus();
    }
    if (!eof) {
      int64_t want = chunk - static_cast<int64_t>(buffer.size());
      if (max_bytes >= 0) want = std::min(want, max_bytes - bytes_read);
      if (want > 0) {
        const int64_t before = static_cast<int64_t>(buffer.size());
        absl::Status read = from->Read(&buffer, want, options);
        if (read.ok()) {
          const int64_t added = static_cast<int64_t>(buffer.size()) - before;
          bytes_read += added;
          limit->RecordEvent(kCopyEventType, kCopyRead, added);
          if (added == 0) {
            // A back end that answers the end of the file with an empty
            // successful read rather than OUT_OF_RANGE: without this the
            // loop would ask again forever.
            if (max_bytes >= 0) {
              return absl::OutOfRangeError(absl::StrCat(
                  "source ended after ", bytes_read, " of ", max_bytes, " bytes"));
            }
            eof = true;
            continue;
          }
        } else if (max_bytes < 0 && absl::IsOutOfRange(read)) {
          // End of the source. What a short last read appended stays in the
          // buffer and is written by the passes that follow.
          eof = true;
          continue;
        } else {
          limit->RecordEvent(kCopyEventType, kCopyReadFailed, want);
          return read;
        }
      }
    }

    const int64_t buffered = static_cast<int64_t>(buffer.size());
    int64_t written = 0;
    absl::Status write = to->Write(buffer, &written, write_options);
    if (!write.ok()) {
      limit->RecordEvent(kCopyEventType, kCopyWriteFailed, buffered);
      return write;
    }
    // A back end that reports more bytes taken than it was given, or a
    // negative count, has lost track of the data: stop rather than drop or
    // repeat bytes.
    if (written < 0 || written > buffered) {
      limit->RecordEvent(kCopyEventType, kCopyWriteFailed, buffered);
      return absl::InternalError(absl::StrCat("File::Write() reported ", written,
                                              " bytes written of ", buffered));
    }
    buffer.RemovePrefix(static_cast<size_t>(written));
    bytes_written += written;
    limit->RecordEvent(kCopyEventType, kCopyWritten, written);

    if (bytes_written - last_sync > sync_interval) {
      absl::Status flush = to->Flush(FlushFromMachineOptions());
      last_sync = bytes_written;
      if (!flush.ok()) {
        limit->RecordEvent(kCopyEventType, kCopyWriteFailed, max_bytes - bytes_written);
        return flush;
      }
    }
    limit->Throttle(written);
  }
}

absl::Status CopyBytesWithDefaultLimit(File* from, File* to, BandwidthLimit* limit,
                                       const Options& options) {
  if (from == nullptr) return absl::InvalidArgumentError("from");
  if (to == nullptr) return absl::InvalidArgumentError("to");
  if (limit != nullptr) return CopyBytes(from, to, -1, limit, options);
  // Only --copy_bwlimit paces a copy that brings no limit of its own.
  bandwidthlimit::RateLimit flag_only(0, bandwidthlimit::RateLimit::kSinceLast, false);
  return CopyBytes(from, to, -1, &flag_only, options);
}

}  // namespace file
