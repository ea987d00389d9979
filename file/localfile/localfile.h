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
// A stream that moves at the pace of another party is the exception: a
// pipe (named or not), a socket, a terminal or another character device
// whose reads and writes can wait (internal::IsPeerStream). Its descriptor
// is non-blocking and its sequential reads and writes go to the descriptor
// itself, waiting for the other end (poll). All of them together, from the
// open to the last byte, take at most internal::StreamTransferWait (60 s),
// and each waits at most internal::StreamProgressWait (60 s) for a byte to
// move; opening a named pipe for writing waits for its reader at most
// internal::StreamOpenWait (60 s) before that. Any of them running out
// fails with DEADLINE_EXCEEDED and a text that says what did not come, and
// how many bytes did. An input opened with OpenLocalInput is judged on a
// node of its name that opens nothing (O_PATH), a device refused there
// unopened, and only that very node is then opened. No open of a mode in
// the mode table makes a terminal the process's controlling terminal
// (O_NOCTTY); a mode outside the table (or a binary mode under
// --localfile_forward_binary_mode_flag) is opened by fopen, which cannot say
// so, and no caller in the tree uses one.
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
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/scheduling/kernel_timeout.h"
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

// What an input's open refused (OpenLocalInput): a device, or a file of
// one of the kernel's pseudo file systems (quorix::KernelFileSystem,
// base/judged_open.h), refused as a device is, since its read can act too.
enum class InputDevice {
  kNone,
  kCharacter,
  kBlock,
  kProcFile,
  kSysFile,
  kDebugFile,
  kTraceFile,
  kSecurityFile,
  kConfigFile,
  kBpfFile,
  kCgroupFile,
  kEfiVariablesFile,
  kPstoreFile,
  kSelinuxFile,
  kSmackFile,
  kBinfmtMiscFile,
};

// What `refused` is, as a refusal says it: "a character device", "a block
// device", "a file of the kernel's proc file system" (the file system's
// name as quorix::KernelFileSystemName gives it); "" for kNone.
std::string RefusedInputKind(InputDevice refused);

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
  // Compares device and inode of the open descriptor with stat(2) of the
  // canonical `path`; false when either cannot be read.
  bool IsSameFile(absl::string_view path) override;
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
  friend absl::Status AdoptLocalDescriptor(LocalFile* file, int fd, bool synchronous);
  friend class LocalFileFactory;
  friend absl::Status OpenLocalInput(absl::string_view path, File** f, InputDevice* refused);

  // OpenLocalFile; with `refused` not null, the file is opened as an input
  // (OpenLocalInput): its mode must be a read-only one of the mode table,
  // and `*refused` tells a device refused.
  static absl::Status OpenStream(LocalFile* file, Operation* op, bool log, InputDevice* refused);
  // A new file of the canonical `name` (a LocalProcFile under /proc/),
  // opened with OpenStream without an operation or a log: `*f` gets it, or
  // null on failure, the file then gone.
  static absl::Status OpenNew(const std::string& name, absl::string_view mode,
                              const Options& options, InputDevice* refused, File** f);

  // Closes the stream of a file whose opening failed half way.
  void AbandonStream();
  int fd() const { return ::fileno(internal_file_); }
  // Sets the open descriptor's pacing by what it is (`st`, its fstat
  // record): a peer stream (internal::IsPeerStream) non-blocking, its
  // transfer's bound started (StartPeerTransfer); anything else blocking,
  // as every descriptor was before opens were bounded (the opens make
  // every descriptor non-blocking first). Returns 0, or the errno of a
  // failed fcntl.
  int SetPacing(const struct stat& st);
  // Marks the open file, whose fstat record is `st`, a stream read and
  // written at another party's pace (see the top) and starts its
  // transfer's bound, StreamTransferWait from now. Called once, by the
  // opens.
  void StartPeerTransfer(const struct stat& st);
  // A read or write of the pipe's descriptor (`for_write`), up to
  // `size` bytes, after waiting for the other end (poll) at most
  // StreamProgressWait and never past the transfer's bound: the count (0
  // at the end of a read), or -1 with errno set; *timed_out when a bound
  // ran out (errno EAGAIN then; at once when the transfer's had already).
  ssize_t PeerTransfer(bool for_write, char* buffer, size_t size, bool* timed_out);
  // The failure of a read or write of the pipe that waited in vain.
  absl::Status PeerWaitedTooLong(bool for_write) const;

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
  // A peer stream opened non-blocking (see the top): read and written
  // through PeerTransfer, never through the stream's buffer.
  bool peer_stream_ = false;
  // A pipe: a read before its first byte waits for a writer rather than
  // taking an empty read for the end (nobody may have opened it yet).
  bool peer_fifo_ = false;
  // What the stream is, as its failures name it: "pipe", "socket",
  // "terminal" or "device".
  const char* peer_noun_ = "pipe";
  bool peer_at_end_ = false;   // a read met the end (eof())
  bool peer_failed_ = false;   // a write failed (as the stream's error indicator)
  int64_t peer_moved_ = 0;     // bytes read or written so far
  // The end of the whole transfer's bound (on the steady clock), and
  // whether it is the bound that ran out (rather than a wait's).
  base::scheduling::KernelTimeout peer_deadline_;
  bool peer_overran_ = false;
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

// Opens the local file `path` for reading (mode "r") so that what is judged
// is the very file that is read. The name (made canonical as
// LocalFileFactory::Open makes it; links followed) is opened first as a
// node, O_PATH, whose open runs no driver's open and waits for nobody, and
// judged on that descriptor (fstat, fstatfs): a character or block device,
// or a file of one of the kernel's pseudo file systems (/proc/version,
// /sys/kernel/uevent_seqnum; quorix::KernelFileSystem), is refused there,
// never opened: `*refused` says which, and the status is INVALID_ARGUMENT
// "open failed for <name>: it is <RefusedInputKind(*refused)>" ("a
// character device", "a file of the kernel's proc file system"), for a
// caller that words its own refusal from `*refused`. A pipe reached
// through /proc/<pid>/fd/<n> or /dev/stdin is the pipe, on a file system of
// its own, and is read as one. Anything else is opened through that node's descriptor
// (/proc/thread-self/fd/<n>, base/judged_open.h), the same file whatever the name
// leads to by then, as LocalFileFactory::Open(path, "r", f,
// file::Defaults()) opens a name: non-blocking and never as a controlling
// terminal (O_NOCTTY), within internal::OpenWithinBound's waits, judged once
// more on the opened descriptor (a directory fails FAILED_PRECONDITION "Open
// failed: Is a directory"), a named pipe read as a stream within the bounds
// every peer stream has. Every other failure is the one that open gives, in
// its words, naming the canonical name: NOT_FOUND "open failed for <name>:
// No such file or directory", PERMISSION_DENIED "open failed for <name>:
// Permission denied", a link loop ("Too many levels of symbolic links"), a
// socket ("No such device or address"). Without /proc the judged node
// cannot be reached and nothing is opened: FAILED_PRECONDITION "open failed
// for <name>: /proc is not mounted, and a file is opened only through the
// descriptor it was judged on" (internal::JudgedNodeUnreachable). On OK `*f` is the open file, owned by the
// caller (ended with File::Close), and `*refused` is kNone; on failure `*f`
// is null. Thread-safe.
absl::Status OpenLocalInput(absl::string_view path, File** f, InputDevice* refused);

// Makes the unopened, writable `file` a stream over `fd`, a descriptor the
// caller opened for writing, which the file takes over whatever the result
// (on failure it is closed and the file stays unopened). `synchronous`: the
// descriptor was opened with O_SYNC. Used where the open needs flags that
// the mode table does not give (local_replacement.cc). The stream's memory
// running out throws std::bad_alloc (the descriptor closed), as any other
// allocation does, so that the caller reports running out of memory.
absl::Status AdoptLocalDescriptor(LocalFile* file, int fd, bool synchronous);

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

  // Renames `from` to `to` (a path of this file system: INVALID_ARGUMENT
  // "Cannot rename between ..." otherwise). With rename_options.overwrite an
  // existing file at `to` is replaced and a directory there refused
  // (ALREADY_EXISTS "Can't overwrite: <to> is a directory"); without it an
  // existing `to` is ALREADY_EXISTS "Rename failed: <to> exists", also when
  // it appears while the rename runs (renameat2 with RENAME_NOREPLACE; a
  // plain rename only where the file system does not know the flag).
  absl::Status Rename(absl::string_view from, absl::string_view to,
                      const Options& options) override;
  // A whole new content for CanonicalName(path) (local_replacement.h).
  absl::Status OpenReplacement(absl::string_view path,
                               std::unique_ptr<Replacement>* replacement,
                               const Options& options) override;
  // mkdir with create_dir.stat's permission bits (mode & 0777, 0777 when
  // absent) plus S_ISVTX for `sticky`, under the process umask; then chown to
  // the named owner and group. An unknown name is INVALID_ARGUMENT before
  // anything is made; an existing path is ALREADY_EXISTS. A failed chown
  // leaves the directory.
  absl::Status CreateDir(absl::string_view path, const Options& options) override;
  // stat(2) of `path` (links followed) into the message, converted from the
  // legacy record whatever the status.
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const Options& options) override;
  // StatLocalPath without an operation.
  absl::Status Stat(absl::string_view path, FileStat* stat, const Options& options) override;
  // StatLocalPath with `op` and file::Defaults().
  bool Stat(absl::string_view path, FileStat* stat, Operation* op) override;
  // Total, used and available bytes of the file system (statfs), in the low
  // bits of each 128-bit field.
  absl::Status FSStat(absl::string_view path, tech::file::FSStat* stat,
                      const Options& options) override;
  // The same amounts in KiB; false (outputs untouched, nothing recorded)
  // when statfs fails.
  bool GetFileSystemUsage(absl::string_view path, int64_t* total_kib, int64_t* used_kib,
                          int64_t* available_kib, Operation* op) override;
  // rmdir, else unlink; not recursive. A non-empty directory reports rmdir's
  // reason (ENOTEMPTY), a missing path NOT_FOUND.
  absl::Status Delete(absl::string_view path, const Options& options) override;
  // Copies `from` to the new path `to` with the layer's defaults (`options`
  // are not consulted): a file with file::Copy, a directory by creating `to`
  // and copying every file below `from` (names beginning with "." too) to the
  // same relative path below `to`, making the directories on the way;
  // directories that hold no file are not reproduced. Refused (UNIMPLEMENTED)
  // unless --allow_localfile_snapshot; NOT_FOUND for a missing source or
  // parent of `to`, ALREADY_EXISTS for an existing `to`. The first failure
  // ends the copy and leaves what was copied. Not atomic.
  absl::Status Snapshot(absl::string_view from, absl::string_view to,
                        const Options& options) override;
  // Sets what `mask` names of owner, group, permission bits, sticky bit and
  // modification time (a negative ttl_secs with STAT_TTL_SECS is ignored);
  // any other bit is UNIMPLEMENTED and changes nothing. Every step runs; the
  // first failure is the result.
  absl::Status SetStat(absl::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& stat, const Options& options) override;
  // Legacy forms: SetStat with a SetStatOptions that holds only `attributes`
  // (only Attr_t::STICKY is supported); the options form sets owner, group,
  // mode and sticky bit, and the times, and reports every other field as
  // unsupported. Failures are recorded on `op` or logged; false when any
  // step failed.
  bool SetAttributes(absl::string_view path, int32_t attributes, Operation* op) override;
  bool SetStat(absl::string_view path, const SetStatOptions& options, Operation* op) override;

  // Matching (local_match.h). The callback form walks the pattern breadth
  // first with readdir and reports matches in readdir order: a component is
  // matched as Latin-1 bytes against util::GlobToRegex(component,
  // {match.match_dot, true, false}); the walk descends only through entries
  // typed directory, link or unknown; a pattern ending in "/" still reports
  // files. It returns OK unless match.match_strict turns a search failure
  // (other than a missing path), a PERMISSION_DENIED opendir, a failed
  // readdir or a component whose expression RE2 refuses (INVALID_ARGUMENT
  // naming the pattern) into its result.
  absl::Status Match(absl::string_view pattern, const MatchCallback& callback,
                     const Options& options) override;
  // file::GenericMatch over ListLocalDirectory.
  absl::Status Match(absl::string_view pattern, const StatMatchCallback& callback,
                     const Options& options) override;
  // glob(3) with lstat for every stat (links are not followed), GLOB_ONLYDIR
  // for a pattern ending in "/" and GLOB_PERIOD for flag bit 0; names are
  // appended in glob's sorted order, then FilterMatchResults. No match is
  // success. Unreadable directories are skipped, or with flag bit 2 fail
  // the match; a failure is set on `op` (INVALID_ARGUMENT for a null list).
  // The error travels through a per-thread status, so concurrent matches on
  // different threads keep their errors apart.
  bool Match(absl::string_view pattern, std::vector<std::string>* matches, int32_t match_flags,
             Operation* op) override;
  // The legacy match with a fresh operation; its failure is logged at ERROR.
  bool Match(absl::string_view pattern, std::vector<std::string>* matches,
             int32_t match_flags) override;
};

// stat(2) of `path`, links followed, into `*stat` (FillFileStat); with `op`
// the result is also set on it. Returns the result.
absl::Status StatLocalPath(absl::string_view path, FileStat* stat, Operation* op,
                           const Options& options);

// chown to the named owner and group; either may be absent (unchanged), not
// both (INVALID_ARGUMENT). An unknown name is FAILED_PRECONDITION "Invalid
// user: \"<name>\"" (or "Invalid group: "); a failed chown names the path.
absl::Status SetOwnerAndGroup(absl::string_view path, std::optional<absl::string_view> owner,
                              std::optional<absl::string_view> group);

// chmod; failure "SetMode on path <path>: " + the system's text.
absl::Status SetMode(absl::string_view path, mode_t mode);

// Sets the access and modification times to (seconds, nanos). A failure is
// set on `op` (": " + the system's text) or logged at ERROR. Returns success.
bool SetFileTimes(absl::string_view path, int64_t seconds, int64_t nanos, Operation* op);

// UNIMPLEMENTED "<what> is not supported by localfile", recorded on `op` or
// logged.
void ReportUnsupported(absl::string_view what, Operation* op);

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
