// The local file object: its operations, the status conversions of the local
// back end, stat records and mappings.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "absl/numeric/int128.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/nsscache.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/file_error_space.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "strings/memblock.h"
#include "tech/file/proto/types.pb.h"
#include "util/os/core/buffer_cache.h"
#include "util/task/errno_mapping.h"

namespace file::localfile {
namespace {

using base::scheduling::RunBlocking;

int64_t PageSize() {
  static const int64_t page_size = ::sysconf(_SC_PAGESIZE);
  return page_size;
}

std::atomic<internal::PwriteFunction> pwrite_for_testing{nullptr};

}  // namespace

absl::Status LocalErrnoToStatus(int error, absl::string_view context) {
  switch (error) {
    case ENAMETOOLONG:
      return absl::NotFoundError(absl::StrCat(context, ": ", std::strerror(error)));
    case EBADF:
      return absl::InternalError(absl::StrCat(context, ": File descriptor unexpectedly closed"));
    default:
      break;
  }
  absl::Status status = util::ErrnoToStatus(error, context);
  if (status.code() == absl::StatusCode::kUnknown) {
    LOG_EVERY_N_SEC(INFO, 5) << "Converted posix error " << error << " to UNKNOWN";
  }
  return status;
}

absl::Status FillFileStat(int result, int error, absl::string_view path, const struct stat& st,
                          FileStat* out, const Options& options) {
  if (result != 0) {
    const std::string message = absl::StrCat("Stat failed for ", path);
    if (error == ENOTDIR) return absl::NotFoundError(message);
    return LocalErrnoToStatus(error, message);
  }
  if (out == nullptr) return absl::OkStatus();
  out->length = st.st_size;
  out->mtime = st.st_mtime;
  // Seconds x 10^9 + nanoseconds overflows after the year 2262 (and before
  // 1678), which any user can set with touch; the conversion holds the value
  // at the int64 range instead.
  out->properties.set_mtime_nsecs(absl::ToUnixNanos(absl::TimeFromTimespec(st.st_mtim)));
  out->attributes = (st.st_mode & S_ISVTX) != 0 ? FileStat::kSticky : 0;
  out->mode = static_cast<int32_t>(st.st_mode);
  out->version = st.st_ino;
  const uint64_t statmask = options.stat().statmask();
  if ((statmask & tech::file::STAT_OWNER) != 0) {
    out->owner = UserNameFromUid(st.st_uid);
    if (out->owner.empty()) out->owner = absl::StrCat(st.st_uid);
  }
  if ((statmask & tech::file::STAT_GROUP) != 0) {
    if (!GroupNameFromGid(st.st_gid, &out->group)) out->group = absl::StrCat(st.st_gid);
  }
  return absl::OkStatus();
}

void DropPageCache(FILE* stream, int64_t start, int64_t end) {
  const int64_t page = PageSize();
  if (start < 0) start = 0;
  const int64_t first = start - start % page;
  const int64_t last = end - end % page;
  if (last <= 0 || first >= last) return;
  // Choice: a refused advice (on a pipe, say) is ignored; the data is
  // written either way and keeping pages cached is only a cost.
  util_os_core_buffer_cache::Fadvise(::fileno(stream), first, last - first,
                                     util_os_core_buffer_cache::kDontNeed);
}

namespace internal {

absl::Status StickyStatusFromErrno(int error, absl::string_view context) {
  return file::ToFileStatus(util::ErrnoToStatus(error, context));
}

std::unique_ptr<strings::MemBlock> MapFileRange(int fd, int64_t position, int64_t size,
                                                int* mmap_error) {
  *mmap_error = 0;
  const int64_t delta = position % PageSize();
  const absl::int128 start = absl::int128(position) - delta;
  const absl::int128 length = absl::int128(size) + delta;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A negative position or size can give a non-negative start and length
  // once rounded to the page; both are refused as well.
  if (position < 0 || size < 0 || length < 0 || start < 0 || length > kMax ||
      start >= kMax - length) {
    LOG(ERROR) << absl::StrFormat("Offset/size out of range for mmap. Tried offset/size (%d, %d) ",
                                  start, length);
    return nullptr;
  }
  // A mapping reaching past the end of the file maps pages that raise SIGBUS
  // when read; such a range is left to the caller's read path instead.
  struct stat st;
  if (RunBlocking([&] { return ::fstat(fd, &st); }) != 0 ||
      absl::int128(position) + size > st.st_size) {
    VLOG(2) << "Not mapping " << size << " bytes at " << position
            << ": not inside the file";
    return nullptr;
  }
  void* address = RunBlocking([&] {
    return ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd,
                  static_cast<off_t>(start));
  });
  if (address == MAP_FAILED || address == nullptr) {
    *mmap_error = errno;
    LOG(INFO) << "Mmap error";
    return nullptr;
  }
  auto block = std::make_unique<strings::MMappedMemBlock>(address, static_cast<uint64_t>(length));
  block->Skip(static_cast<uint64_t>(delta));
  return block;
}

void SetPwriteForTesting(PwriteFunction pwrite_function) {
  pwrite_for_testing.store(pwrite_function, std::memory_order_release);
}

}  // namespace internal
}  // namespace file::localfile
