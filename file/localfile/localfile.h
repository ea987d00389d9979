// The local file system back end of the file layer.
//
// The module initialiser "localfile" (after "file") registers the one
// LocalFileFactory under the name "local-file"; file::Open reaches it for
// relative paths and for every absolute path that no other file system
// claims. Callers use the File interface:
//
//   File* f;
//   absl::Status s = file::Open("/data/netlist.pb.txt", "r", &f, file::Defaults());
//   if (!s.ok()) return s;
//   absl::Cord contents;
//   absl::Status read = f->Read(&contents, 1 << 20, file::AllowPartialReadsOptions());
//   absl::Status closed = f->Close(file::Defaults());  // f is gone either way
//
// A LocalFile is a stdio stream over an open(2) descriptor: sequential reads
// and writes go through the stream's buffer, positional ones (PRead, PWrite)
// use pread/pwrite on the descriptor and leave the stream's position alone.
// Every blocking system call runs inside a potentially blocking region of the
// calling thread's scheduling domain.
//
// Failures come back as statuses. A file also keeps the last system error of
// its seeks, writes, positional reads, mappings and opening as a sticky
// status in the "file" error space (GetCurrentErrorMessage/Code, ClearError).
//
// Thread-safety: a LocalFile is used by one caller at a time; only its sticky
// status is locked. A LocalProcFile (paths under /proc/) serialises its
// positional reads. The factory is shared by every thread.
#ifndef FILE_LOCALFILE_LOCALFILE_H_
#define FILE_LOCALFILE_LOCALFILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "file/base/filestat.h"
#include "file/base/options.pb.h"
#include "strings/memblock.h"
#include "tech/file/proto/types.pb.h"

// Largest buffer of one read pass (values below 65536 act as 65536); it also
// bounds the fragments of the cords that reads produce.
ABSL_DECLARE_FLAG(int64_t, localfile_max_read_buffer_size);
// Pass "b"/"t" mode strings to fopen instead of parsing them (read at every
// open).
ABSL_DECLARE_FLAG(bool, localfile_forward_binary_mode_flag);

// File attribute bits. The local back end knows one: sticky.
struct Attr_t {
  static constexpr int32_t STICKY = 0x20;
  // No attributes given.
  static constexpr int32_t DEFAULT = INT32_MAX;
};

// The legacy attribute record of the factory's legacy Open forms; every
// local file keeps one, filled from its open options.
struct FileCreateAttributes {
  // Owning group to set on creation; the local back end refuses any.
  std::string group;
  // Where a legacy Open form records its refusal (not owned; may be null).
  file::Operation* operation = nullptr;
  // Carried and copied, never interpreted here.
  std::string extra_name;
  int64_t extra_words[5] = {0, 0, 0, 0, 0};
  std::vector<int64_t> extra_values;
  // Permission bits for creation; INT32_MAX: none given (0666 is used).
  int32_t permissions = INT32_MAX;
  // Attr_t bits; the local back end refuses all but Attr_t::DEFAULT.
  int32_t attributes = Attr_t::DEFAULT;
  // tech::file::AccessPattern: read-ahead advice given after opening.
  int32_t access_pattern = tech::file::ACCESS_NONE;
  // tech::file::CachePolicy: UNCACHED drops written and read pages from the
  // page cache.
  int32_t cache_policy = tech::file::CACHED;
  bool direct_io = false;       // O_DIRECT
  bool noatime = false;         // O_NOATIME
  bool fail_if_exists = false;  // O_EXCL
};

namespace file::localfile {

class LocalFileFactory;

// A file of the local file system: a stdio stream over an open(2) descriptor.
//
// Made unopened by the factory and opened by OpenLocalFile; Close ends it
// (and destroys the object, whatever the status). Operations on a file that
// is not open fail without touching the system. Used by one caller at a
// time; only the sticky status is locked.
class LocalFile : public File {
 public:
  using File::Open;
  using File::PRead;
  using File::Stat;

  // A file named `name` (already canonical), to be opened with `mode`: the
  // permission bits from options.open_file().stat().mode when present, the
  // access pattern, cache policy and the O_EXCL/O_DIRECT/O_NOATIME wishes
  // from options.open_file(); under /sys/ and /proc/ it allows seeks past the
  // size (which such files do not report).
  LocalFile(absl::string_view name, absl::string_view mode, const Options& options);
  // The legacy forms' file: `attributes` kept whole, permission bits from
  // it, nothing special about the path.
  LocalFile(absl::string_view name, absl::string_view mode,
            const FileCreateAttributes& attributes);

  // Closes the stream; the first of: a failed fclose, the stream's error
  // indicator of a writable file (UNKNOWN "ferror"), a failed page-cache
  // drop of an uncached file ("Fadvise"). Destroys the object.
  absl::Status Close(const Options& options) override;
  // At most `n` bytes at the current position (see ReadToCord).
  absl::Status Read(absl::Cord* out, int64_t n, const Options& options) override;
  absl::Status Write(const absl::Cord& data, int64_t* written, const Options& options) override;
  // Empties the stream's buffer; with flush.flush_type FROM_MACHINE also
  // fsyncs a regular file that was not opened with O_SYNC. Never OK while
  // the stream's error indicator is set.
  absl::Status Flush(const Options& options) override;
  // OUT_OF_RANGE past the size (except under /sys/ and /proc/, and for a
  // file whose size is unknown); a failed seek is recorded as sticky.
  absl::Status Seek(int64_t offset, const Options& options) override;
  absl::Status Tell(int64_t* position, const Options& options) override;
  bool eof() override;
  absl::Status PRead(int64_t position, absl::Cord* out, int64_t n,
                     const Options& options) override;
  // FAILED_PRECONDITION for a file opened for append, whose writes the
  // kernel puts at the end whatever the position.
  absl::Status PWrite(int64_t position, const absl::Cord& data, int64_t* written,
                      const Options& options) override;
  absl::Status Stat(tech::file::StatProto* stat, const Options& options) override;
  absl::Status Truncate(int64_t length, const Options& options) override;
  int64_t PRead(int64_t position, char* buffer, int64_t n) override;
  absl::Status Stat(FileStat* stat, const Options& options) override;
  // Null when the range is not wholly inside the file (see GetMemBlock).
  std::unique_ptr<strings::MemBlock> TryMMap(int64_t position, int64_t size) override;
  std::string GetCurrentErrorMessage() override;
  int GetCurrentErrorCode() override;
  void ClearError() override;
  bool Resize(int64_t length) override;
  bool Open() override;
  bool Open(Operation* op) override;

  // Reads up to `n` (> 0) bytes at `position` (-1: the stream's position)
  // into `*out`, in passes of at most --localfile_max_read_buffer_size
  // (at least 64 KiB). A pass that fills at least half of its heap buffer
  // hands the buffer to the cord without copying. Bytes read before a failure
  // stay in `*out`. Fewer bytes than asked for before the end of the file:
  // OUT_OF_RANGE "Requested N bytes but only read M from <name>.", OK with
  // read.allow_partial_reads when some were read.
  absl::Status ReadToCord(int64_t position, absl::Cord* out, int64_t n, const Options& options);
  // Writes `data` at `position` (-1: through the stream); `*written` (may be
  // null) gets the count, -1 after a failure, which is also recorded as the
  // sticky error.
  absl::Status SharedWrite(int64_t position, const absl::Cord& data, int64_t* written,
                           const Options& options);
  // Records ErrnoToStatus(error, context), in the "file" space, as the sticky
  // status. Thread-safe.
  void SetErrorFromErrno(int error, absl::string_view context);

  const std::string& mode() const { return mode_; }
  bool synchronous() const { return synchronous_; }
  bool is_open() const { return internal_file_ != nullptr; }

 protected:
  ~LocalFile() override;

  // The stream, for subclasses' own reads; null when not open.
  FILE* stream_for_subclass() const { return internal_file_; }
  // Checks the arguments of a legacy positional read and that the file is
  // open; logs at ERROR and returns false when not.
  bool LegacyPReadAllowed(int64_t position, const char* buffer, int64_t n);

 private:
  friend absl::Status OpenLocalFile(LocalFile* file, Operation* op, bool log);

  // Closes the stream of a file whose opening failed half way.
  void AbandonStream();
  int fd() const { return ::fileno(internal_file_); }

  FILE* internal_file_ = nullptr;
  const std::string mode_;
  int32_t permissions_;
  bool not_regular_ = false;
  bool under_sys_ = false;
  bool under_proc_ = false;
  bool synchronous_ = false;
  // Whether the mode lets the file be written (file::ParseOpenMode's write
  // flag: "w", "a" and every mode with "+", "rb+" and "rt+" included).
  const bool writable_;
  // Whether the descriptor appends (set when opened).
  bool append_ = false;
  FileCreateAttributes attributes_;
  mutable absl::Mutex sticky_mu_;
  absl::Status sticky_ ABSL_GUARDED_BY(sticky_mu_);
};

// A file under /proc/: its positional reads seek and read the stream, which
// moves the stream's position, so they hold a lock of their own throughout.
class LocalProcFile : public LocalFile {
 public:
  using LocalFile::LocalFile;
  using LocalFile::PRead;

  absl::Status PRead(int64_t position, absl::Cord* out, int64_t n,
                     const Options& options) override;
  int64_t PRead(int64_t position, char* buffer, int64_t n) override;

 protected:
  ~LocalProcFile() override = default;

 private:
  absl::Mutex mu_;
};

// Opens the unopened `file`: the mode table (or fopen for modes outside it),
// the open options, the synchronous-name pattern, the read-ahead advice. With
// `op` its status is reset first and receives a failure; without `op` a
// failure is recorded as the file's sticky status and, with `log`, logged.
// On failure the file is left unopened. REQUIRES: `file` not null.
absl::Status OpenLocalFile(LocalFile* file, Operation* op, bool log);

// The back end. One instance, made by the module "localfile"; thread-safe.
class LocalFileFactory : public FileFactoryBase {
 public:
  using FileFactoryBase::Open;
  using FileFactoryBase::Stat;

  // True exactly for this factory.
  bool IsSameFilesystem(absl::string_view path, const FileFactory* other) override;
  // Opens CanonicalName(path) (a LocalProcFile under /proc/). Never logs. On
  // failure `*f` is null and no file is left behind; options that ask for an
  // immutable, protected or sticky file are INVALID_ARGUMENT.
  absl::Status Open(absl::string_view path, absl::string_view mode, File** f,
                    const Options& options) override;
  // Legacy forms: a new unopened file named `path` as given (the caller opens
  // it with File::Open and owns it), or null for a group or attributes
  // (ERROR logged; UNIMPLEMENTED on the record's operation).
  File* Open(absl::string_view path, absl::string_view mode) override;
  File* Open(absl::string_view path, absl::string_view mode, int32_t attributes,
             int32_t permissions, const char* group) override;
  File* Open(absl::string_view path, absl::string_view mode,
             const FileCreateAttributes& attributes) override;

  // Least forms of the path-level stat and delete.
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const Options& options) override;
  absl::Status Stat(absl::string_view path, FileStat* stat, const Options& options) override;
  absl::Status Delete(absl::string_view path, const Options& options) override;
};

// Compiles the synchronous-name pattern (--osync_files_re) if none was
// compiled yet, then makes a factory. A bad pattern ends the process.
LocalFileFactory* NewLocalFileFactory();

// The local back end's conversion of a system error number: ENAMETOOLONG is
// NOT_FOUND (context + ": " + the system's text), EBADF is INTERNAL
// (context + ": File descriptor unexpectedly closed"), any other number what
// util::ErrnoToStatus gives; an UNKNOWN result is logged ("Converted posix
// error N to UNKNOWN", at most once every 5 seconds in the process). 0 gives
// OK. Thread-safe.
absl::Status LocalErrnoToStatus(int error, absl::string_view context);

// Fills `*out` from the stat record `st` of `path`, as stat, lstat or fstat
// returned it (`result`, and `error` its errno when it failed). A failure is
// "Stat failed for " + path: NOT_FOUND for ENOTDIR, else LocalErrnoToStatus.
// On success with a null `out`: OK. Otherwise `*out` gets the length, mtime
// (seconds) and properties.mtime_nsecs (nanoseconds, held at the int64
// range), attributes 32 when the sticky bit is set (else 0), st_mode as the
// mode and the inode number as the version; with STAT_OWNER in
// options.stat().statmask (the default asks for everything) the owner's user
// name (the decimal uid when it has none), with STAT_GROUP the group name
// (the decimal gid when unknown), both through the cached user database.
absl::Status FillFileStat(int result, int error, absl::string_view path, const struct stat& st,
                          FileStat* out, const Options& options);

// Tells the kernel that the pages of `stream`'s file in [start, end), both
// rounded down to pages (a negative start counts as 0), are not needed.
// Nothing when the range is empty. A refused advice (a pipe, say) is ignored:
// dropping pages is only an economy.
void DropPageCache(FILE* stream, int64_t start, int64_t end);

}  // namespace file::localfile

#endif  // FILE_LOCALFILE_LOCALFILE_H_
