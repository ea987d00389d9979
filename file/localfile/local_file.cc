// The local file system back end, registered as "local-file" by the module
// "localfile" (which runs after the module "file").
//
// Least form: unbuffered descriptors with open, stat and delete; the other
// factory operations answer as file::FileFactoryBase does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/quorixinit.h"
#include "file/base/file.h"
#include "file/base/path.h"
#include "util/task/errno_mapping.h"

namespace file {
namespace localfile {
namespace {

// A file over one POSIX descriptor with no buffer of its own: Read and Write move the shared
// offset, PRead and PWrite use explicit positions, both through ReadAt and WriteAt.
class LocalFile final : public File {
 public:
  using File::Open;
  using File::PRead;
  using File::Stat;

  LocalFile(absl::string_view name, int fd, bool append)
      : File(name), fd_(fd), append_(append) {}

  // The descriptor is copied before delete this, since fd_ is gone afterwards; the object is freed
  // even when close fails, and an EINTR from close counts as success.
  absl::Status Close(const Options&) override {
    const int fd = fd_;
    delete this;
    if (::close(fd) != 0 && errno != EINTR) return util::ErrnoToStatus(errno, "close");
    return absl::OkStatus();
  }

  absl::Status Read(absl::Cord* out, int64_t n, const Options& options) override {
    if (n < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Number of bytes to be read must be nonnegative but was ", n));
    }
    // -1 makes ReadAt use read(2), so the file offset advances by the bytes read.
    return ReadAt(-1, out, n, options);
  }

  absl::Status Write(const absl::Cord& data, int64_t* written, const Options&) override {
    return WriteAt(-1, data, written);
  }

  absl::Status Flush(const Options&) override { return absl::OkStatus(); }

  absl::Status Seek(int64_t offset, const Options&) override {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return util::ErrnoToStatus(errno, "Seek failed");
    // A seek clears the end-of-file flag a read set, even when the new offset is still at or past
    // the end.
    eof_ = false;
    return absl::OkStatus();
  }

  absl::Status Tell(int64_t* position, const Options&) override {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    *position = at;
    if (at < 0) return util::ErrnoToStatus(errno, "Tell failed");
    return absl::OkStatus();
  }

  bool eof() override { return eof_; }

  absl::Status PRead(int64_t position, absl::Cord* out, int64_t n,
                     const Options& options) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return util::ErrnoToStatus(errno, "fstat");
    int64_t count = 0;
    // Given the size from fstat, CheckPReadArguments sets count, the bytes to read, and returns
    // the status to give back; a read error replaces it, but bytes already read still go to out.
    absl::Status check = CheckPReadArguments(position, n, st.st_size, &count, options);
    if (count > 0) {
      absl::Cord scratch;
      absl::Status read = ReadAt(position, &scratch, count, AllowPartialReadsOptions());
      out->Append(std::move(scratch));
      if (!read.ok()) return read;
    }
    return check;
  }

  absl::Status PWrite(int64_t position, const absl::Cord& data, int64_t* written,
                      const Options&) override {
    // On Linux pwrite(2) to an O_APPEND descriptor appends whatever the offset, so a positioned
    // write is refused rather than landing at the end.
    if (append_) {
      if (written != nullptr) *written = -1;
      return absl::FailedPreconditionError(
          absl::StrCat("PWrite on a file opened for append: ", filename()));
    }
    return WriteAt(position, data, written);
  }

  absl::Status Truncate(int64_t length, const Options&) override {
    if (::ftruncate(fd_, length) != 0) return util::ErrnoToStatus(errno, "ftruncate");
    return absl::OkStatus();
  }

 private:
  // Private: a LocalFile ends only through Close, which deletes it; the destructor itself does not
  // close fd_.
  ~LocalFile() override = default;

  // Reads up to `n` bytes at `position` (-1: the current position).
  absl::Status ReadAt(int64_t position, absl::Cord* out, int64_t n, const Options& options) {
    // The buffer holds at most 1 MiB: n = 3 MiB takes three calls of 1 MiB each, and n = 0
    // allocates nothing and reads nothing.
    std::string buffer(static_cast<size_t>(std::min<int64_t>(n, 1 << 20)), '\0');
    int64_t total = 0;
    while (total < n) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(n - total, buffer.size()));
      const ssize_t got = position < 0 ? ::read(fd_, buffer.data(), want)
                                       : ::pread(fd_, buffer.data(), want, position + total);
      if (got < 0) {
        if (errno == EINTR) continue;
        return util::ErrnoToStatus(errno, "read");
      }
      if (got == 0) {
        eof_ = true;
        break;
      }
      out->Append(absl::string_view(buffer.data(), static_cast<size_t>(got)));
      total += got;
    }
    // Example: asking for 10 bytes with 4 left reads 4 and, unless partial reads are allowed,
    // fails with OutOfRange.
    if (total < n && !options.read().allow_partial_reads()) {
      return absl::OutOfRangeError(
          absl::StrCat("Requested ", n, " bytes but only read ", total, " from ", filename(), "."));
    }
    return absl::OkStatus();
  }

  // Writes every byte of `data` at `position` (-1: the current position).
  absl::Status WriteAt(int64_t position, const absl::Cord& data, int64_t* written) {
    // *written stays -1 unless every byte went out, so a failure part way through reports no
    // count.
    if (written != nullptr) *written = -1;
    int64_t total = 0;
    for (absl::string_view chunk : data.Chunks()) {
      while (!chunk.empty()) {
        const ssize_t put = position < 0 ? ::write(fd_, chunk.data(), chunk.size())
                                         : ::pwrite(fd_, chunk.data(), chunk.size(),
                                                    position + total);
        if (put < 0) {
          if (errno == EINTR) continue;
          return util::ErrnoToStatus(errno, "write");
        }
        // A write of zero bytes would repeat forever; it is reported as EIO.
        if (put == 0) return util::ErrnoToStatus(EIO, "write");
        chunk.remove_prefix(static_cast<size_t>(put));
        total += put;
      }
    }
    if (written != nullptr) *written = total;
    return absl::OkStatus();
  }

  // fd_ is owned and closed by Close; eof_ is set when a read hits the end and cleared by Seek.
  const int fd_;
  const bool append_;
  bool eof_ = false;
};

void FillFileStat(const struct stat& st, FileStat* stat) {
  // Cleared first so fields not set below keep no earlier values; version is the inode number.
  stat->Clear();
  stat->length = st.st_size;
  stat->mtime = st.st_mtime;
  stat->mode = static_cast<int32_t>(st.st_mode);
  stat->version = st.st_ino;
}

class LocalFileFactory final : public FileFactoryBase {
 public:
  using FileFactoryBase::Open;
  using FileFactoryBase::Stat;

  absl::Status Open(absl::string_view path, absl::string_view mode, File** f,
                    const Options&) override {
    *f = nullptr;
    const OpenMode parsed = ParseOpenMode(mode);
    // Modes with s or p, or any mode ParseOpenMode rejects, are refused before anything touches
    // the disk.
    if (!parsed.valid || parsed.s || parsed.p) {
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported file mode \"", mode, "\" for ", path));
    }
    // Read with write gives O_RDWR, write alone O_WRONLY, anything else O_RDONLY; create, truncate
    // and append add their flags.
    int flags = parsed.read && parsed.write ? O_RDWR : parsed.write ? O_WRONLY : O_RDONLY;
    if (parsed.create) flags |= O_CREAT;
    if (parsed.truncate) flags |= O_TRUNC;
    if (parsed.append) flags |= O_APPEND;
    const std::string name = CanonicalName(path);
    int fd;
    do {
      // 0666 is narrowed by the process umask; an open interrupted by a signal is retried.
      fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return util::ErrnoToStatus(errno, absl::StrCat("open failed for ", name));
    struct stat st;
    // Opening a directory read-only succeeds, so fstat rejects it here with EISDIR; if fstat
    // itself fails the descriptor is kept.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return util::ErrnoToStatus(EISDIR, absl::StrCat("open failed for ", name));
    }
    *f = new LocalFile(name, fd, parsed.append);
    return absl::OkStatus();
  }

  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const Options& options) override {
    FileStat record;
    // The proto is filled from record even when the stat failed; the stat's status is what is
    // returned.
    absl::Status status = Stat(path, &record, options);
    FileStatToStatProto(record, stat);
    return status;
  }

  absl::Status Stat(absl::string_view path, FileStat* stat, const Options&) override {
    const std::string name = CanonicalName(path);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return util::ErrnoToStatus(errno, name);
    FillFileStat(st, stat);
    return absl::OkStatus();
  }

  absl::Status Delete(absl::string_view path, const Options&) override {
    const std::string name = CanonicalName(path);
    if (::unlink(name.c_str()) != 0) return util::ErrnoToStatus(errno, name);
    return absl::OkStatus();
  }
};

}  // namespace
}  // namespace localfile
}  // namespace file

DECLARE_MODULE_INITIALIZER(file);
REGISTER_MODULE_INITIALIZER(localfile, {
  FileFactory::RegisterFactory(new file::localfile::LocalFileFactory,
                               file::kLocalFileFactoryName);
});
// The file layer's module runs first.
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, localfile);
