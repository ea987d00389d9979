// The local file object: its operations, the status conversions of the local
// back end, stat records and mappings.
#include <poll.h>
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

#include "absl/flags/flag.h"
#include "absl/numeric/int128.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/substitute.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/nsscache.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/file_error_space.h"
#include "file/base/path.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "strings/memblock.h"
#include "tech/file/proto/types.pb.h"
#include "util/os/core/buffer_cache.h"
#include "util/task/errno_mapping.h"
#include "util/task/status.h"

namespace file::localfile {
namespace {

using base::scheduling::RunBlocking;

int64_t PageSize() {
  static const int64_t page_size = ::sysconf(_SC_PAGESIZE);
  return page_size;
}

std::atomic<internal::PwriteFunction> pwrite_for_testing{nullptr};

ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  const internal::PwriteFunction replacement =
      pwrite_for_testing.load(std::memory_order_acquire);
  return replacement != nullptr ? replacement(fd, buffer, count, offset)
                                : ::pwrite(fd, buffer, count, offset);
}

using internal::FailureErrno;

bool IsUnder(absl::string_view name, absl::string_view root) {
  // "/sys/" needs more than 4 bytes and "/proc/" more than 5: the root and at
  // least the slash after it.
  return name.size() > root.size() - 1 && absl::StartsWith(name, root);
}

constexpr int64_t kMinReadBuffer = 65536;
constexpr int64_t kStackReadBuffer = 256;

}  // namespace

LocalFile::LocalFile(absl::string_view name, absl::string_view mode, const Options& options)
    : File(name),
      mode_(mode),
      permissions_(options.open_file().has_stat() && options.open_file().stat().has_mode()
                       ? static_cast<int32_t>(options.open_file().stat().mode())
                       : INT32_MAX),
      under_sys_(IsUnder(name, "/sys/")),
      under_proc_(IsUnder(name, "/proc/")),
      writable_(file::ParseOpenMode(mode).write) {
  const tech::file::OpenOptions& open = options.open_file();
  attributes_.access_pattern = open.access_pattern();
  attributes_.cache_policy = open.cache_policy();
  if (open.fail_if_exists()) attributes_.fail_if_exists = true;
  if (open.direct_io()) attributes_.direct_io = true;
  if (open.noatime()) attributes_.noatime = true;
}

LocalFile::LocalFile(absl::string_view name, absl::string_view mode,
                     const FileCreateAttributes& attributes)
    : File(name),
      mode_(mode),
      permissions_(attributes.permissions),
      writable_(file::ParseOpenMode(mode).write),
      attributes_(attributes) {}

LocalFile::~LocalFile() = default;

void LocalFile::SetErrorFromErrno(int error, absl::string_view context) {
  absl::Status sticky = internal::StickyStatusFromErrno(error, context);
  absl::MutexLock lock(&sticky_mu_);
  sticky_ = std::move(sticky);
}

void LocalFile::AbandonStream() {
  RunBlocking([&] { return ::fclose(internal_file_); });
  internal_file_ = nullptr;
  synchronous_ = false;
}

void LocalFile::StartPeerTransfer(const struct stat& st) {
  peer_stream_ = true;
  peer_fifo_ = S_ISFIFO(st.st_mode);
  peer_noun_ = internal::PeerStreamNoun(st, fd());
  // On the steady clock: a change of the real-time clock moves no deadline.
  peer_deadline_ = base::scheduling::KernelTimeout::Relative(internal::StreamTransferWait());
}

ssize_t LocalFile::PeerTransfer(bool for_write, char* buffer, size_t size, bool* timed_out) {
  *timed_out = false;
  const int descriptor = fd();
  // The transfer's bound is looked at before each call, not only when the
  // other end keeps it waiting: a writer that never stops, or a reader that
  // takes a piece now and then, never keeps it waiting long.
  const auto overran = [&] {
    peer_overran_ = true;
    *timed_out = true;
    errno = EAGAIN;
    return -1;
  };
  if (peer_deadline_.Remaining() <= absl::ZeroDuration()) return overran();
  const base::scheduling::KernelTimeout progress_deadline =
      base::scheduling::KernelTimeout::Relative(internal::StreamProgressWait());
  for (;;) {
    errno = 0;
    const ssize_t count = RunBlocking([&] {
      return for_write ? ::write(descriptor, buffer, size) : ::read(descriptor, buffer, size);
    });
    if (count >= 0) {
      // A named pipe that no writer has opened yet reads as its end; the
      // poll below tells the two apart (it waits until a writer has come).
      // Anything else that reads nothing is at its end.
      if (count > 0 || for_write || peer_moved_ > 0 || !peer_fifo_) return count;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      return -1;
    }
    const absl::Duration transfer_left = peer_deadline_.Remaining();
    if (transfer_left <= absl::ZeroDuration()) return overran();
    const absl::Duration left = std::min(progress_deadline.Remaining(), transfer_left);
    if (left <= absl::ZeroDuration()) {
      *timed_out = true;
      errno = EAGAIN;
      return -1;
    }
    struct pollfd wanted = {descriptor, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // Rounded up, so that a wait never ends before the bound.
    const int64_t ms = absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
    const int ready = RunBlocking([&] {
      return ::poll(&wanted, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    });
    if (ready < 0 && errno != EINTR) return -1;
    // A pipe whose writer came and went without writing reads as its end.
    if (ready > 0 && !for_write && peer_moved_ == 0 &&
        (wanted.revents & (POLLIN | POLLHUP)) == POLLHUP) {
      return 0;
    }
  }
}

absl::Status LocalFile::PeerWaitedTooLong(bool for_write) const {
  const std::string bound = internal::BoundText(
      peer_overran_ ? internal::StreamTransferWait() : internal::StreamProgressWait());
  const std::string context =
      absl::StrCat(for_write ? "write failed for " : "read failed for ", filename(), ": ",
                   std::strerror(EAGAIN), ": ");
  // Choice: the count of bytes that went through is told, so that a write
  // that moved some is never taken for one that changed nothing. Where
  // nothing moved, the texts are the same whichever bound ran out (both
  // count from the open or later); where something did, the transfer's
  // bound is told as the time since the pipe's opening, which is what it
  // measures, and a wait's as the time without a byte.
  const std::string moved =
      for_write
          ? absl::StrCat("; ", filename(),
                         peer_moved_ > 0
                             ? absl::StrCat(" got only the first ", peer_moved_, " bytes written")
                             : std::string(" got nothing of what was written"))
          : absl::StrCat(" after the first ", peer_moved_, " bytes");
  if (peer_moved_ > 0 && peer_overran_) {
    return absl::DeadlineExceededError(absl::StrCat(
        context,
        for_write ? "the reader did not read everything within "
                  : "the writer did not finish within ",
        bound, " of the ", peer_noun_, "'s opening", for_write ? "" : ",", moved));
  }
  if (for_write) {
    return absl::DeadlineExceededError(
        absl::StrCat(context, "the reader read nothing for ", bound, moved));
  }
  if (peer_moved_ == 0) {
    return absl::DeadlineExceededError(
        absl::StrCat(context, "no writer wrote to the ", peer_noun_, " within ", bound));
  }
  return absl::DeadlineExceededError(
      absl::StrCat(context, "the writer wrote nothing for ", bound, moved));
}

absl::Status LocalFile::Close(const Options& options) {
  absl::Status status;
  if (internal_file_ != nullptr) {
    int advice_error = 0;
    if (attributes_.cache_policy == tech::file::UNCACHED &&
        util_os_core_buffer_cache::Fadvise(fd(), 0, 0, util_os_core_buffer_cache::kDontNeed) >
            util_os_core_buffer_cache::kFadviseUnsupported) {
      advice_error = errno;
    }
    const bool error_indicator = writable_ && (::ferror(internal_file_) != 0 || peer_failed_);
    errno = 0;
    const int closed = RunBlocking([&] { return ::fclose(internal_file_); });
    const int close_error = closed != 0 ? FailureErrno() : 0;
    internal_file_ = nullptr;
    if (closed != 0) {
      status = LocalErrnoToStatus(close_error, "fclose");
    } else if (error_indicator) {
      status = absl::UnknownError("ferror");
    } else if (advice_error != 0) {
      status = LocalErrnoToStatus(advice_error, "Fadvise");
    }
  }
  delete this;
  return status;
}

absl::Status LocalFile::Read(absl::Cord* out, int64_t n, const Options& options) {
  if (n < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Number of bytes to be read must be nonnegative but was ", n));
  }
  if (n == 0) return absl::OkStatus();
  return ReadToCord(-1, out, n, options);
}

absl::Status LocalFile::ReadToCord(int64_t position, absl::Cord* out, int64_t n,
                                   const Options& options) {
  // Not in the table of operations that refuse an unopened file, but a read
  // of a null stream would crash.
  if (internal_file_ == nullptr) return absl::FailedPreconditionError("internal file not open");
  const int64_t cap =
      std::max(absl::GetFlag(FLAGS_localfile_max_read_buffer_size), kMinReadBuffer);
  const bool partial = options.read().allow_partial_reads();
  FILE* const stream = internal_file_;
  int64_t remaining = n;
  while (true) {
    const int64_t chunk = std::min(remaining, cap);
    char stack_buffer[kStackReadBuffer];
    std::unique_ptr<char[]> heap_buffer;
    char* buffer = stack_buffer;
    if (remaining > kStackReadBuffer) {
      heap_buffer.reset(new char[chunk]);
      buffer = heap_buffer.get();
    }
    int64_t got = 0;
    int read_error = 0;
    bool at_end = false;
    while (got < chunk) {
      int64_t count;
      if (position == -1 && peer_stream_) {
        bool timed_out = false;
        count = static_cast<int64_t>(
            PeerTransfer(/*for_write=*/false, buffer + got, static_cast<size_t>(chunk - got),
                         &timed_out));
        if (timed_out) {
          // What arrived before stays in `*out`, as for any failed read.
          if (got > 0) out->Append(absl::string_view(buffer, static_cast<size_t>(got)));
          return PeerWaitedTooLong(/*for_write=*/false);
        }
        if (count < 0) {
          read_error = FailureErrno();
          break;
        }
        if (count == 0) {
          peer_at_end_ = true;
          at_end = true;
          break;
        }
        peer_moved_ += count;
      } else if (position == -1) {
        ::clearerr(stream);
        count = static_cast<int64_t>(RunBlocking(
            [&] { return ::fread(buffer + got, 1, static_cast<size_t>(chunk - got), stream); }));
        if (count == 0) {
          if (::ferror(stream) != 0) {
            read_error = FailureErrno();
          } else {
            at_end = true;
          }
          break;
        }
      } else {
        if (writable_ && RunBlocking([&] { return ::fflush(stream); }) != 0) {
          return absl::InternalError("Couldn't flush read/write file before reading.");
        }
        count = RunBlocking([&] {
          return ::pread(::fileno(stream), buffer + got, static_cast<size_t>(chunk - got),
                         static_cast<off_t>(position));
        });
        if (count < 0) {
          read_error = FailureErrno();
          break;
        }
        if (count == 0) {
          at_end = true;
          break;
        }
        position += count;
      }
      got += count;
      if (partial) break;
    }
    if (got == 0) {
      if (read_error != 0) {
        return util::ErrnoToStatus(read_error,
                                   absl::StrCat("Failed to read chunk from ", filename()));
      }
      if (at_end) {
        const int64_t done = n - remaining;
        if (done == 0 || !partial) {
          return absl::OutOfRangeError(absl::Substitute(
              "Requested $0 bytes but only read $1 from $2.", n, done, filename()));
        }
        return absl::OkStatus();
      }
    }
    if (heap_buffer == nullptr || got < chunk / 2) {
      out->Append(absl::string_view(buffer, static_cast<size_t>(got)));
    } else {
      char* const owned = heap_buffer.release();
      out->Append(absl::MakeCordFromExternal(absl::string_view(owned, static_cast<size_t>(got)),
                                             [owned](absl::string_view) { delete[] owned; }));
    }
    if (partial) return absl::OkStatus();
    remaining -= got;
    if (remaining < 1) return absl::OkStatus();
  }
}

absl::Status LocalFile::Write(const absl::Cord& data, int64_t* written, const Options& options) {
  if (internal_file_ == nullptr) {
    if (written != nullptr) *written = -1;
    return absl::FailedPreconditionError("Can't Write to an unopened file");
  }
  return SharedWrite(-1, data, written, options);
}

absl::Status LocalFile::SharedWrite(int64_t position, const absl::Cord& data, int64_t* written,
                                    const Options& options) {
  if (written != nullptr) *written = -1;
  if (internal_file_ == nullptr) return absl::FailedPreconditionError("internal file not open");
  FILE* const stream = internal_file_;
  if (data.empty()) {
    if (written != nullptr) *written = 0;
    return absl::OkStatus();
  }
  // The start position serves only to drop an uncached file's pages
  // afterwards; a cached stream write skips the ftello, whose lseek would
  // be a system call on every buffered write.
  const bool uncached = attributes_.cache_policy == tech::file::UNCACHED;
  const int64_t start = position >= 0 ? position : (uncached ? ::ftello(stream) : -1);
  const bool partial = options.write().allow_partial_writes();
  int64_t total = 0;
  int error = 0;
  bool timed_out = false;
  for (absl::string_view piece : data.Chunks()) {
    while (!piece.empty() && error == 0) {
      int64_t count;
      if (position < 0 && peer_stream_) {
        // Straight to the descriptor: a short count is a part taken, the
        // rest written by the next turn.
        count = static_cast<int64_t>(PeerTransfer(
            /*for_write=*/true, const_cast<char*>(piece.data()), piece.size(), &timed_out));
        if (count < 0) {
          error = FailureErrno();
        } else if (count == 0) {
          error = EIO;
        } else {
          peer_moved_ += count;
        }
        if (error != 0) peer_failed_ = true;
      } else if (position < 0) {
        errno = 0;
        count = static_cast<int64_t>(
            RunBlocking([&] { return ::fwrite(piece.data(), 1, piece.size(), stream); }));
        // fwrite comes back short only after a failed write, and the stream
        // may have dropped part of what it took (a failing buffer flush
        // discards the buffer): a short count is an error like 0, never a
        // short write to be finished later.
        if (count < static_cast<int64_t>(piece.size())) error = FailureErrno();
      } else {
        errno = 0;
        count = RunBlocking([&] {
          return Pwrite(::fileno(stream), piece.data(), piece.size(),
                        static_cast<off_t>(position + total));
        });
        // A pwrite that writes nothing of a non-empty piece would be retried
        // for ever; it is an error.
        if (count < 0) {
          error = FailureErrno();
        } else if (count == 0) {
          error = EIO;
        }
      }
      if (error != 0) break;
      piece.remove_prefix(static_cast<size_t>(count));
      total += count;
      if (partial) break;
    }
    if (error != 0 || partial) break;
  }
  if (error == 0 && position < 0 && synchronous_ &&
      RunBlocking([&] { return ::fflush(stream); }) != 0) {
    error = FailureErrno();
  }
  if (error != 0) {
    SetErrorFromErrno(error, "LocalFile::SharedWrite");
    if (timed_out) return PeerWaitedTooLong(/*for_write=*/true);
    return LocalErrnoToStatus(error, "LocalFile::SharedWrite");
  }
  if (uncached && start >= 0) {
    DropPageCache(stream, 0, start + total);
  }
  if (written != nullptr) *written = total;
  return absl::OkStatus();
}

absl::Status LocalFile::Flush(const Options& options) {
  if (internal_file_ == nullptr) return absl::FailedPreconditionError("internal file not open");
  errno = 0;
  const int flushed = RunBlocking([&] { return ::fflush(internal_file_); });
  // Taken at the failing call; an error indicator left by an earlier write
  // (whose errno is gone) reads as EIO. Either way the flush is not OK.
  const int flush_error = flushed != 0 ? FailureErrno() : 0;
  if (flushed != 0 || ::ferror(internal_file_) != 0 || peer_failed_) {
    return util::ErrnoToStatus(flush_error != 0 ? flush_error : EIO, "fflush");
  }
  if (options.flush().flush_type() != tech::file::FlushOptions::FROM_MACHINE) {
    return absl::OkStatus();
  }
  if (not_regular_ || synchronous_) return absl::OkStatus();
  if (RunBlocking([&] { return ::fsync(fd()); }) != 0) {
    return util::ErrnoToStatus(FailureErrno(), absl::StrCat("fsync failed on ", filename()));
  }
  return absl::OkStatus();
}

absl::Status LocalFile::Seek(int64_t offset, const Options& options) {
  if (internal_file_ == nullptr) {
    return absl::FailedPreconditionError("Can't seek on an un-open file.");
  }
  if (offset < 0) return absl::InvalidArgumentError("Seek position must be non-negative");
  // Files under /sys/ and /proc/ report no size; an unknown size (-1) is the
  // largest unsigned number, so it never refuses.
  if (!under_sys_ && !under_proc_ &&
      static_cast<uint64_t>(Size()) < static_cast<uint64_t>(offset)) {
    return absl::OutOfRangeError("Attempt to seek past eof");
  }
  if (RunBlocking([&] { return ::fseeko(internal_file_, offset, SEEK_SET); }) != 0) {
    const int error = FailureErrno();
    SetErrorFromErrno(error, "lseek");
    return LocalErrnoToStatus(error, "lseek");
  }
  // A peer stream that can seek (a file of /proc) is read from there on, a
  // transfer of its own with a bound of its own: a file held open and read
  // again is not failed by the time its earlier reads took.
  if (peer_stream_) {
    peer_at_end_ = false;
    peer_deadline_ = base::scheduling::KernelTimeout::Relative(internal::StreamTransferWait());
  }
  return absl::OkStatus();
}

absl::Status LocalFile::Tell(int64_t* position, const Options& options) {
  if (internal_file_ == nullptr) {
    *position = -1;
    return absl::FailedPreconditionError("LocalFile::Tell: file not open");
  }
  const off_t at = ::ftello(internal_file_);
  if (at < 0) {
    *position = -1;
    return LocalErrnoToStatus(FailureErrno(), "Tell failed");
  }
  *position = at;
  return absl::OkStatus();
}

bool LocalFile::eof() {
  return internal_file_ == nullptr || peer_at_end_ || ::feof(internal_file_) != 0;
}

absl::Status LocalFile::PRead(int64_t position, absl::Cord* out, int64_t n,
                              const Options& options) {
  int64_t count = 0;
  absl::Status check = file::CheckPReadArguments(position, n, std::numeric_limits<int64_t>::max(),
                                                 &count, options);
  if (!check.ok() || count == 0) return check;
  return ReadToCord(position, out, n, options);
}

absl::Status LocalFile::PWrite(int64_t position, const absl::Cord& data, int64_t* written,
                               const Options& options) {
  if (written != nullptr) *written = -1;
  if (internal_file_ == nullptr) {
    return absl::FailedPreconditionError("Can't PWrite to an unopened file");
  }
  // Linux puts every write of an O_APPEND descriptor at the end, whatever
  // the position, and reports success: the data would land elsewhere.
  if (append_) {
    return absl::FailedPreconditionError(
        absl::StrCat("PWrite on a file opened for append: ", filename()));
  }
  // A negative position would mean "through the stream" below.
  if (position < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Position to write at must be nonnegative but was ", position));
  }
  errno = 0;
  if (RunBlocking([&] { return ::fflush(internal_file_); }) != 0) {
    return LocalErrnoToStatus(FailureErrno(), "pwrite");
  }
  return SharedWrite(position, data, written, options);
}

absl::Status LocalFile::Stat(tech::file::StatProto* stat, const Options& options) {
  FileStat record;
  absl::Status status = Stat(&record, options);
  FileStatToStatProto(record, stat);
  return status;
}

absl::Status LocalFile::Stat(FileStat* stat, const Options& options) {
  if (internal_file_ == nullptr) return absl::FailedPreconditionError("internal file not open");
  if ((options.stat().statmask() & tech::file::STAT_LENGTH) != 0) {
    if (under_sys_) {
      return absl::InvalidArgumentError(absl::StrCat("Stat unsupported for ", filename()));
    }
    if (writable_) {
      absl::Status flushed = Flush(file::Defaults());
      if (!flushed.ok()) return flushed;
    }
  }
  struct stat st;
  const int result = RunBlocking([&] { return ::fstat(fd(), &st); });
  return FillFileStat(result, result != 0 ? FailureErrno() : 0, filename(), st, stat, options);
}

absl::Status LocalFile::Truncate(int64_t length, const Options& options) {
  if (internal_file_ == nullptr) return LocalErrnoToStatus(EBADF, "file is not open");
  if (length < 0) {
    return LocalErrnoToStatus(
        EINVAL, absl::StrCat("Can't truncate file ", filename(), " to negative size ", length));
  }
  absl::Status flushed = Flush(file::Defaults());
  if (!flushed.ok()) return flushed;
  if (RunBlocking([&] { return ::ftruncate(fd(), static_cast<off_t>(length)); }) != 0) {
    return LocalErrnoToStatus(FailureErrno(), "ftruncate failed");
  }
  return absl::OkStatus();
}

bool LocalFile::LegacyPReadAllowed(int64_t position, const char* buffer, int64_t n) {
  if (buffer == nullptr || position < 0 || n < 0) {
    LOG(ERROR) << "Bad PRead arguments.  position: " << position
               << " buffer: " << static_cast<const void*>(buffer) << " size: " << n
               << " file: " << base_logging::LogEscaped(filename());
    return false;
  }
  if (internal_file_ == nullptr) {
    LOG(ERROR) << "Can't PRead on an un-open file: " << base_logging::LogEscaped(filename());
    return false;
  }
  return true;
}

int64_t LocalFile::PRead(int64_t position, char* buffer, int64_t n) {
  if (!LegacyPReadAllowed(position, buffer, n)) return -1;
  if (writable_ && RunBlocking([&] { return ::fflush(internal_file_); }) != 0) return -1;
  const int64_t first = position;
  int64_t total = 0;
  int64_t remaining = n;
  int64_t count = 0;
  while (remaining > 0) {
    count = RunBlocking([&] {
      return ::pread(fd(), buffer, static_cast<size_t>(remaining), static_cast<off_t>(position));
    });
    if (count <= 0) break;
    buffer += count;
    position += count;
    total += count;
    remaining -= count;
  }
  int64_t result = total;
  if (count < 0 && total == 0) {
    const int error = FailureErrno();
    LOG(ERROR) << "Could not read to " << position << " , " << remaining;
    SetErrorFromErrno(error, "pread");
    result = -1;
  }
  if (attributes_.cache_policy == tech::file::UNCACHED) {
    DropPageCache(internal_file_, first, position);
  }
  return result;
}

std::unique_ptr<strings::MemBlock> LocalFile::TryMMap(int64_t position, int64_t size) {
  if (internal_file_ == nullptr) {
    LOG(ERROR) << "internal_file_ is NULL. Failing TryMMap";
    return nullptr;
  }
  int mmap_error = 0;
  std::unique_ptr<strings::MemBlock> block =
      internal::MapFileRange(fd(), position, size, &mmap_error);
  if (mmap_error != 0) SetErrorFromErrno(mmap_error, "mmap");
  return block;
}

std::string LocalFile::GetCurrentErrorMessage() {
  absl::ReaderMutexLock lock(&sticky_mu_);
  return std::string(sticky_.message());
}

int LocalFile::GetCurrentErrorCode() {
  absl::ReaderMutexLock lock(&sticky_mu_);
  return sticky_.ok() ? 0 : util::GetErrorSpaceAndCode(sticky_).second;
}

void LocalFile::ClearError() {
  absl::MutexLock lock(&sticky_mu_);
  sticky_ = absl::OkStatus();
}

bool LocalFile::Resize(int64_t length) { return Truncate(length, file::Defaults()).ok(); }

bool LocalFile::Open() { return OpenLocalFile(this, nullptr, /*log=*/true).ok(); }

bool LocalFile::Open(Operation* op) {
  return OpenLocalFile(this, op, /*log=*/op == nullptr).ok();
}

absl::Status LocalProcFile::PRead(int64_t position, absl::Cord* out, int64_t n,
                                  const Options& options) {
  absl::MutexLock lock(&mu_);
  absl::Status status = Seek(position, options);
  if (status.ok()) status = Read(out, n, options);
  return status;
}

int64_t LocalProcFile::PRead(int64_t position, char* buffer, int64_t n) {
  // The arguments and the open stream are checked as for any local file:
  // the seek below must not run on a null stream.
  if (!LegacyPReadAllowed(position, buffer, n)) return -1;
  absl::MutexLock lock(&mu_);
  FILE* const stream = stream_for_subclass();
  if (RunBlocking([&] { return ::fseeko(stream, position, SEEK_SET); }) != 0) {
    const int error = FailureErrno();
    LOG(ERROR) << "Could not read to " << position << " , " << n;
    SetErrorFromErrno(error, "read");
    return -1;
  }
  return static_cast<int64_t>(
      RunBlocking([&] { return ::fread(buffer, 1, static_cast<size_t>(n), stream); }));
}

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
