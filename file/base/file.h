// The file layer: open, read, write and stat files by path through the file
// system (back end) that serves the path.
//
//   File* f = nullptr;
//   absl::Status s = file::Open("data/netlist.pb.txt", "r", &f, file::Defaults());
//   if (!s.ok()) return s;
//   absl::Cord contents;
//   s = f->Read(&contents, 1 << 20, file::Defaults());
//   absl::Status closed = f->Close(file::Defaults());   // destroys f
//
// Back ends are FileFactory objects registered by name at start-up
// (FileFactory::RegisterFactory, normally from a module initialiser). Every
// path-level call finds "its" factory from the path: the first path component
// may name another file system (a fixed table of prefix words, empty in this
// program), else the path falls back to the local factory, registered as
// "local-file" (file::FindFactoryOrLocal). The caller's options can restrict
// the prefixes a path may resolve to (security.allowed_prefixes) and refuse
// ".." climbs (security.prevent_parent_traversal).
//
// Two generations of calls stand side by side: status-returning operations
// that take file::Options (file::Defaults() when the caller has none), and
// legacy ones that return bool (or a count) and report through an optional
// file::Operation; a legacy call without an operation logs its failure at
// ERROR (file::RecordOrLog).
//
// Thread-safety: registration and every look-up may run on any thread; the
// registry is filled at start-up and only read afterwards. A factory is
// shared by all threads and must be thread-safe. A File belongs to its opener
// and is used by one thread at a time.
#ifndef FILE_BASE_FILE_H_
#define FILE_BASE_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "file/base/fileops.h"
#include "file/base/filestat.h"
#include "file/base/options.pb.h"
#include "file/base/setstatoptions.pb.h"
#include "strings/memblock.h"
#include "tech/file/proto/types.pb.h"

// The legacy attribute record that the legacy FileFactory::Open forms carry;
// defined by the local back end, which is the one that reads it.
struct FileCreateAttributes;

// An open file.
//
// A factory's Open creates it; Close ends its life: Close destroys the object
// whatever its status, so an owner calls Close exactly once and never
// deletes a File (the destructor is protected for that reason).
//
// The core byte operations are pure; the optional, legacy and asynchronous
// ones have the base behaviours described at each. Several operations are
// overloaded; a back end that overrides one overload must bring the others
// back into scope (`using File::Stat;`, `using File::PRead;`,
// `using File::Open;`), or they are hidden from callers of the derived type.
//
// Every constructor runs the start-up check with "File": a file opened while
// module initialisers still run is reported there.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The name the file was opened with (the back end may have canonicalised it).
  const std::string& filename() const { return name_; }

  // Ends the file and destroys the object, which must not be used afterwards.
  // Returns the outcome of flushing and closing.
  virtual absl::Status Close(const file::Options& options) = 0;

  // Reads up to `n` bytes at the current position, appending them to `*out`.
  virtual absl::Status Read(absl::Cord* out, int64_t n, const file::Options& options) = 0;

  // Writes `data` at the current position; `*written` (may be null) gets the
  // number of bytes written, -1 after an error.
  virtual absl::Status Write(const absl::Cord& data, int64_t* written,
                             const file::Options& options) = 0;

  virtual absl::Status Flush(const file::Options& options) = 0;
  virtual absl::Status Seek(int64_t offset, const file::Options& options) = 0;
  virtual absl::Status Tell(int64_t* position, const file::Options& options) = 0;
  virtual bool eof() = 0;

  // Reads up to `n` bytes at `position` into `*out` without moving the
  // current position. Back ends validate with file::CheckPReadArguments: a
  // short read at the end delivers its bytes and returns OUT_OF_RANGE
  // (OK with read.allow_partial_reads).
  virtual absl::Status PRead(int64_t position, absl::Cord* out, int64_t n,
                             const file::Options& options) = 0;

  // Writes `data` at `position`; `*written` as for Write.
  virtual absl::Status PWrite(int64_t position, const absl::Cord& data, int64_t* written,
                              const file::Options& options) = 0;

  // Base: stats the file by its name through file::Stat.
  virtual absl::Status Stat(tech::file::StatProto* stat, const file::Options& options);

  virtual absl::Status Truncate(int64_t length, const file::Options& options) = 0;

  // Base: the length from the legacy record Stat with the stat mask reduced
  // to the length; -1 when that stat fails.
  virtual int64_t Size();

  // Legacy positional read wrapped in `op` (Start "PRead", UNKNOWN recorded
  // for a negative result, Finish). Returns the inner call's result. A null
  // `op` calls the inner form directly.
  virtual int64_t PRead(int64_t position, char* buffer, int64_t n, file::Operation* op);

  // Legacy positional read: the cord form with file::Defaults(); OK and
  // OUT_OF_RANGE copy the bytes read into `buffer` and return their number;
  // any other status is logged at verbosity 1 and gives -1.
  virtual int64_t PRead(int64_t position, char* buffer, int64_t n);

  // Asynchronous forms. Nothing in this program implements or calls them;
  // their arguments are those of the synchronous positional forms. The base
  // PWriteAsync and PReadAsync end the process (fatal log); the wrappers run
  // them in `op` like the PRead wrapper.
  virtual bool PWriteAsync(int64_t position, const absl::Cord& data);
  virtual bool WriteAsync(int64_t position, const absl::Cord& data, file::Operation* op);
  virtual bool PReadAsync(int64_t position, absl::Cord* out, int64_t n);
  virtual bool ReadAsync(int64_t position, absl::Cord* out, int64_t n, file::Operation* op);

  // Base: stats the file by its name through the legacy file::Stat.
  virtual absl::Status Stat(FileStat* stat, const file::Options& options);

  // Whether `path` (symbolic links followed) names this open file itself,
  // so that opening `path` for writing would empty it: file::Copy asks
  // before it truncates a destination. A path that does not exist is not
  // this file. Base: false (the back end cannot tell).
  virtual bool IsSameFile(absl::string_view path);

  // Legacy stat by name: the name is canonicalised and resolved
  // (GetFactoryForFile); `*stat` is cleared; the factory's legacy Stat with
  // `op`, or without `op` its Stat with file::Defaults(). A name no factory
  // serves fails with UNKNOWN "<name> does not map to a valid FileFactory",
  // recorded on `op` or logged. Returns whether the stat succeeded.
  virtual bool Stat(FileStat* stat, file::Operation* op);

  // Base: Size().
  virtual int64_t GetSize();

  // The bytes [position, position + size) in a block the caller owns, or
  // null. Sizes of 32768 bytes and more try TryMMap first; otherwise (or
  // when that gives nothing) a heap block filled by the legacy PRead in
  // reads of at most 16 MiB; a short fill gives null (the first 100 in the
  // process are logged at ERROR). A non-zero `mlock_bytes` locks that many
  // bytes of the block; a failure to lock is logged and ignored. A negative
  // size gives null at once.
  virtual std::unique_ptr<strings::MemBlock> GetMemBlock(int64_t position, int64_t size,
                                                         int64_t mlock_bytes);

  // Base: null (no mapping).
  virtual std::unique_ptr<strings::MemBlock> TryMMap(int64_t position, int64_t size);

  // Base: a warning naming the file; "error messages not implemented".
  virtual std::string GetCurrentErrorMessage();
  // Base: a warning naming the file; 10, the file space's "unknown error".
  virtual int GetCurrentErrorCode();
  // Base: fatal.
  virtual void ClearError();
  // Base: fatal.
  virtual bool Resize(int64_t length);

  // Deprecated: opens a file that a legacy factory Open made unopened. Base:
  // a warning "File::Open is deprecated (and unimplemented)" and false.
  virtual bool Open();
  // The deprecated Open wrapped in `op` (a null `op` calls it directly).
  virtual bool Open(file::Operation* op);

  // Legacy match by pattern: the pattern is canonicalised, resolved
  // (GetFactoryForPattern) and handed to the factory's legacy Match. A
  // pattern no factory serves fails with UNKNOWN "<pattern> does not map to
  // a valid FileFactory", recorded on `op` or logged.
  static bool ExtendedMatch(const char* pattern, std::vector<std::string>* matches,
                            int32_t match_flags, file::Operation* op);

  // Legacy changes by name: the name is canonicalised and resolved with
  // file::FindFactoryOrLocal, then the factory's legacy SetAttributes or
  // SetStat runs on the canonical name. A failed look-up is recorded on
  // `op` or logged, and the result is false.
  static bool SetAttributes(absl::string_view name, int32_t attributes, file::Operation* op);
  static bool SetStat(absl::string_view name, const file::SetStatOptions& options,
                      file::Operation* op);

 protected:
  // Copies `name`, then runs the start-up check with "File".
  explicit File(absl::string_view name);
  // Frees the name. Reached only through Close.
  virtual ~File();

 private:
  std::string name_;
};

namespace file {

// A whole new content for a path, written aside and put in place at once
// (file::OpenReplacement). A reader of the path sees the old file or the
// new one, never a part of either.
//
//   std::unique_ptr<file::Replacement> replacement;
//   RETURN_IF_ERROR(file::OpenReplacement(path, &replacement, file::Defaults()));
//   absl::Status written = replacement->file()->Write(data, nullptr, file::Defaults());
//   if (!written.ok()) return written;   // dropping it leaves the old file
//   return replacement->Commit(file::Defaults());
//
// Where the back end cannot put a new file in place (a pipe, a device), the
// file writes the name itself as a stream, and Commit and Abandon only end
// it; the back end says which forms it serves.
//
// Used by one caller at a time, like the File it holds.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // A replacement neither committed nor abandoned is abandoned.
  virtual ~Replacement() = default;

  // The file to write the new content to, owned by the replacement; null
  // once Commit or Abandon has run.
  virtual File* file() = 0;

  // Makes the written content durable and puts it in place under the name.
  // On failure nothing is in place: the name holds what it held before, and
  // the written content is gone. Either way the file is ended; a second call
  // is FAILED_PRECONDITION.
  virtual absl::Status Commit(const Options& options) = 0;

  // Ends the file and drops what was written; the name keeps what it held.
  // Does nothing once Commit or Abandon has run.
  virtual void Abandon() = 0;
};

// Called once per match of a FileFactory's callback Match: the path, its
// legacy stat record (null when none was asked for or the stat failed), and
// a flag the callback sets to end the match.
using MatchCallback = std::function<void(absl::string_view path, const FileStat* stat,
                                         bool* stop)>;

// Called once per match of a FileFactory's stat-callback Match: the path,
// its stat message or the error of stating it, and the stop flag.
using StatMatchCallback =
    std::function<void(absl::string_view path,
                       const absl::StatusOr<tech::file::StatProto>& stat, bool* stop)>;

}  // namespace file

// One file-system back end.
//
// Back ends derive from file::FileFactoryBase, which answers the operations
// a back end does not serve. The bulk operations and the legacy MatchStat
// and bulk forms have base versions here, built on the per-path operations
// of the same factory. As with File, a back end that overrides one overload
// of Open, Match, Stat, SetStat or a bulk operation brings the others back
// with a using-declaration.
//
// Factories are registered once, live for the process, and are called from
// any thread concurrently.
class FileFactory {
 public:
  FileFactory() = default;
  FileFactory(const FileFactory&) = delete;
  FileFactory& operator=(const FileFactory&) = delete;
  virtual ~FileFactory() = default;

  // Whether a path served by this factory and one served by `other` are on
  // the same file system.
  virtual bool IsSameFilesystem(absl::string_view path, const FileFactory* other) = 0;

  // Opens `path` with an fopen-style `mode`. On OK `*f` is a new open file
  // owned by the caller (ended with File::Close); on failure `*f` is null.
  virtual absl::Status Open(absl::string_view path, absl::string_view mode, File** f,
                            const file::Options& options) = 0;

  virtual absl::Status Rename(absl::string_view from, absl::string_view to,
                              const file::Options& options) = 0;
  // Starts a whole new content for `path` (file::Replacement). On OK
  // `*replacement` holds it; on failure it is null and nothing was made.
  virtual absl::Status OpenReplacement(absl::string_view path,
                                       std::unique_ptr<file::Replacement>* replacement,
                                       const file::Options& options) = 0;
  virtual absl::Status CreateDir(absl::string_view path, const file::Options& options) = 0;

  // Legacy list match without an operation: appends the matching names.
  virtual bool Match(absl::string_view pattern, std::vector<std::string>* matches,
                     int32_t match_flags) = 0;
  // Calls `callback` once per match.
  virtual absl::Status Match(absl::string_view pattern, const file::MatchCallback& callback,
                             const file::Options& options) = 0;
  // Calls `callback` once per match with its stat message or error.
  virtual absl::Status Match(absl::string_view pattern, const file::StatMatchCallback& callback,
                             const file::Options& options) = 0;

  virtual absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                            const file::Options& options) = 0;
  virtual absl::Status Stat(absl::string_view path, FileStat* stat,
                            const file::Options& options) = 0;
  virtual absl::Status FSStat(absl::string_view path, tech::file::FSStat* stat,
                              const file::Options& options) = 0;
  virtual absl::Status Delete(absl::string_view path, const file::Options& options) = 0;
  virtual absl::Status Snapshot(absl::string_view from, absl::string_view to,
                                const file::Options& options) = 0;
  virtual absl::Status SetStat(absl::string_view path, tech::file::StatMask mask,
                               const tech::file::StatProto& stat,
                               const file::Options& options) = 0;

  // Base: the legacy BulkSetAttributes with a fresh file::Operation; the
  // options are not consulted.
  virtual bool BulkSetAttributes(const std::vector<std::string_view>& paths, int32_t attributes,
                                 std::vector<bool>* results, const file::Options& options);

  // The bulk operations. Base: `*statuses` (and the per-path output vector)
  // emptied and resized to the path count, then item i runs the per-path
  // operation of this factory on paths[i] with `options` through BulkRunN;
  // the result is the first failure in index order, or OK. BulkOpen drops
  // what `*files` held without closing it. BulkRename with vectors of
  // different lengths sets every entry to INVALID_ARGUMENT "Rename: Number
  // of sources and destinations not equal (srcs: N; dests: M)" and returns
  // it without renaming anything.
  virtual absl::Status BulkStat(const std::vector<std::string_view>& paths,
                                std::vector<absl::Status>* statuses, std::vector<FileStat>* stats,
                                const file::Options& options);
  virtual absl::Status BulkDelete(const std::vector<std::string_view>& paths,
                                  std::vector<absl::Status>* statuses,
                                  const file::Options& options);
  virtual absl::Status BulkOpen(const std::vector<std::string_view>& paths,
                                std::string_view mode, std::vector<absl::Status>* statuses,
                                std::vector<File*>* files, const file::Options& options);
  virtual absl::Status BulkRename(const std::vector<std::string_view>& sources,
                                  const std::vector<std::string_view>& destinations,
                                  std::vector<absl::Status>* statuses,
                                  const file::Options& options);
  virtual absl::Status BulkSetStat(const std::vector<std::string_view>& paths,
                                   tech::file::StatMask mask, const tech::file::StatProto& stat,
                                   std::vector<absl::Status>* statuses,
                                   const file::Options& options);

  // Legacy Open forms: a new, not yet opened file (the caller opens it with
  // File::Open and owns it), or null. `attributes` and `permissions` of
  // INT32_MAX mean none given; `group` may be null. One string type serves
  // every caller, so each form has one overload.
  virtual File* Open(absl::string_view path, absl::string_view mode) = 0;
  virtual File* Open(absl::string_view path, absl::string_view mode, int32_t attributes,
                     int32_t permissions, const char* group) = 0;
  virtual File* Open(absl::string_view path, absl::string_view mode,
                     const FileCreateAttributes& attributes) = 0;

  // Total, used and available space of the file system of `path`, in KiB.
  virtual bool GetFileSystemUsage(absl::string_view path, int64_t* total_kib, int64_t* used_kib,
                                  int64_t* available_kib, file::Operation* op) = 0;
  virtual bool SetAttributes(absl::string_view path, int32_t attributes,
                             file::Operation* op) = 0;
  virtual bool SetStat(absl::string_view path, const file::SetStatOptions& options,
                       file::Operation* op) = 0;
  // Legacy list match: appends the matching names.
  virtual bool Match(absl::string_view pattern, std::vector<std::string>* matches,
                     int32_t match_flags, file::Operation* op) = 0;

  // Base: without `want_stats` the legacy Match appends the names; with it
  // the names are matched into a scratch list and stated with the legacy
  // BulkStat, and names and records are appended only when that succeeds.
  // REQUIRES: `matches` and `stats` not null.
  virtual bool MatchStat(absl::string_view pattern, std::vector<std::string>* matches,
                         std::vector<FileStat>* stats, int32_t match_flags, bool want_stats,
                         file::Operation* op);

  virtual bool Stat(absl::string_view path, FileStat* stat, file::Operation* op) = 0;

  // Legacy bulk forms. Base: one path after another with a local operation
  // (carrying `op`'s settings); `*stats` resized to the path count and
  // `*results` written per path (BulkStat) or cleared and appended; `op`
  // keeps the first failure. Returns the AND of the per-path results (true
  // for no paths).
  virtual bool BulkStat(const std::vector<std::string_view>& paths, std::vector<FileStat>* stats,
                        std::vector<bool>* results, file::Operation* op);
  virtual bool BulkSetAttributes(const std::vector<std::string_view>& paths, int32_t attributes,
                                 std::vector<bool>* results, file::Operation* op);
  virtual bool BulkSetStat(const std::vector<std::string_view>& paths,
                           const file::SetStatOptions& options, std::vector<bool>* results,
                           file::Operation* op);

  // Registers `factory` (never destroyed, never unregistered) under `name`.
  // A name registered before is fatal: "There already exists a FileFactory
  // registered with the name: <name>".
  static void RegisterFactory(FileFactory* factory, absl::string_view name);

  // The factory of `path` by its first component (the prefix-word table) and
  // the registry; `*factory` and `*prefix_length` (both may be null) get the
  // factory and the length of the prefix that selected it. Errors, with both
  // outputs cleared: INVALID_ARGUMENT for the empty path; FAILED_PRECONDITION
  // when the path names a file system that is not registered; NOT_FOUND "No
  // file factory found for path '<path>'" when nothing claims it (relative
  // and plain local paths); the allowlist errors of file::CheckPrefixAllowed.
  static absl::Status FindFactory(absl::string_view path, FileFactory** factory,
                                  int* prefix_length, const file::Options& options);

  // Whether a look-up has returned this factory. Nothing depends on it.
  bool used() const { return used_.load(std::memory_order_relaxed); }

 private:
  friend void MarkFactoryUsed(FileFactory* factory);
  std::atomic<bool> used_{false};
};

namespace file {

// The base back ends derive from: every operation a back end may lack
// answers UNIMPLEMENTED "<operation> is not supported by this file system"
// (legacy forms: recorded or logged, false or null), and IsSameFilesystem is
// true for this factory only. Open (status form) stays for each back end to
// supply.
class FileFactoryBase : public FileFactory {
 public:
  // The status form of Open stays pure; keep it visible beside the legacy
  // forms answered here.
  using FileFactory::Open;

  bool IsSameFilesystem(absl::string_view path, const FileFactory* other) override;
  absl::Status Rename(absl::string_view from, absl::string_view to,
                      const Options& options) override;
  absl::Status OpenReplacement(absl::string_view path,
                               std::unique_ptr<Replacement>* replacement,
                               const Options& options) override;
  absl::Status CreateDir(absl::string_view path, const Options& options) override;
  bool Match(absl::string_view pattern, std::vector<std::string>* matches,
             int32_t match_flags) override;
  absl::Status Match(absl::string_view pattern, const MatchCallback& callback,
                     const Options& options) override;
  absl::Status Match(absl::string_view pattern, const StatMatchCallback& callback,
                     const Options& options) override;
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const Options& options) override;
  absl::Status Stat(absl::string_view path, FileStat* stat, const Options& options) override;
  absl::Status FSStat(absl::string_view path, tech::file::FSStat* stat,
                      const Options& options) override;
  absl::Status Delete(absl::string_view path, const Options& options) override;
  absl::Status Snapshot(absl::string_view from, absl::string_view to,
                        const Options& options) override;
  absl::Status SetStat(absl::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& stat, const Options& options) override;
  File* Open(absl::string_view path, absl::string_view mode) override;
  File* Open(absl::string_view path, absl::string_view mode, int32_t attributes,
             int32_t permissions, const char* group) override;
  File* Open(absl::string_view path, absl::string_view mode,
             const FileCreateAttributes& attributes) override;
  bool GetFileSystemUsage(absl::string_view path, int64_t* total_kib, int64_t* used_kib,
                          int64_t* available_kib, Operation* op) override;
  bool SetAttributes(absl::string_view path, int32_t attributes, Operation* op) override;
  bool SetStat(absl::string_view path, const SetStatOptions& options, Operation* op) override;
  bool Match(absl::string_view pattern, std::vector<std::string>* matches, int32_t match_flags,
             Operation* op) override;
  bool Stat(absl::string_view path, FileStat* stat, Operation* op) override;
};

// The name the local factory registers under.
inline constexpr char kLocalFileFactoryName[] = "local-file";

// Opens `path` through its factory. The cleaned path selects the factory
// (FindFactoryOrLocal); a "/../" that leaves the factory of the part before
// it is INVALID_ARGUMENT "Path \"<path>\" is indefinite: the /../ in the path
// escapes a file factory."; with security.prevent_parent_traversal a ".."
// component is INVALID_ARGUMENT "Path \"<path> contains parent traversal.".
// The factory receives the caller's path unchanged. On OK `*f` is a new open
// file owned by the caller (ended with File::Close); on failure `*f` is null.
absl::Status Open(absl::string_view path, absl::string_view mode, File** f,
                  const Options& options);

// The factory every path-level call uses: relative and empty paths, and
// paths FileFactory::FindFactory answers NOT_FOUND, go to the local factory
// (LocalFactoryIfAllowed); any other look-up error is returned. `*factory`
// is null on failure.
absl::Status FindFactoryOrLocal(absl::string_view path, FileFactory** factory,
                                const Options& options);

// The local factory, when `allowed_prefixes` is empty or holds "/local"
// (entries are not validated here): PERMISSION_DENIED "Prefix '/local' is
// not in the allowlist" otherwise, FAILED_PRECONDITION when no local factory
// is registered (yet).
absl::Status LocalFactoryIfAllowed(
    FileFactory** factory, const google::protobuf::RepeatedPtrField<std::string>& allowed_prefixes);

// The factory registered as "local-file", or null; marks it used.
FileFactory* FindLocalFactory();

// Whether the first `prefix_length` bytes of `path` are an allowed prefix:
// an empty list allows everything; every entry is validated in order, even
// after a match (INVALID_ARGUMENT "Prefix is empty", "Prefix '<p>' does not
// start with a slash", "Prefix '<p>' contains a non-starting slash"); no
// entry equal to the prefix is PERMISSION_DENIED "Prefix '<prefix>' is not
// in the allowlist".
absl::Status CheckPrefixAllowed(absl::string_view path, int prefix_length,
                                const SecurityOptions& security);

// The name of the factory that the first component of an absolute `path`
// selects through the prefix-word table, and the prefix length (component
// plus its slash) in `*prefix_length` (may be null); "local-file" and 0
// otherwise. A bare root component ("/word" with no further "/") counts only
// with `accept_bare_root`.
absl::string_view FactoryNameForPath(absl::string_view path, bool accept_bare_root,
                                     int* prefix_length);

// Validates the arguments of a positional read of `n` bytes at `position` of
// a file of `file_size` bytes; `*count_to_read` gets how many to read (0 on
// every error). In order: a negative count, then a zero count (OK), a
// negative position, a position at or past the end (OUT_OF_RANGE); then a
// short read is OUT_OF_RANGE, or OK with read.allow_partial_reads. The
// caller reads `*count_to_read` bytes before returning a short-read status,
// so the bytes that exist are delivered.
absl::Status CheckPReadArguments(int64_t position, int64_t n, int64_t file_size,
                                 int64_t* count_to_read, const Options& options);

// Reads the whole file at `path` into `*contents`.
absl::Status GetContents(absl::string_view path, std::string* contents, const Options& options);

// GetContents of a file that may hold at most `max_size` bytes. A larger
// file fails with RESOURCE_EXHAUSTED "<path>: file of <n> bytes exceeds the
// limit of <max_size> bytes" before anything is read when its length is
// known, or "<path>: file exceeds the limit of <max_size> bytes" as soon as
// the reading passes the limit (a device, a /proc file, a pipe), having read
// at most one pass of 1 MiB beyond it; `*contents` is then left as it was.
absl::Status GetContents(absl::string_view path, std::string* contents, const Options& options,
                         int64_t max_size);

// GetContents of `file`, opened for reading by the caller, from where it
// stands to its end: the same reads, the same bound and the same failures,
// which name `path`. For a caller that judges the file it opened (fstat
// through file->Stat) before it reads it. `file` stays open.
absl::Status GetOpenFileContents(File* file, absl::string_view path, std::string* contents,
                                 const Options& options, int64_t max_size);

// Starts a whole new content for `path` through its factory, resolved and
// checked as file::Open resolves and checks a path (the factory receives the
// caller's path unchanged). On OK `*replacement` holds it (write through its
// file(), then Commit); on failure it is null. Every file the program writes
// on a request goes through here, so that a failed or interrupted write
// never costs the previous file.
absl::Status OpenReplacement(absl::string_view path, std::unique_ptr<Replacement>* replacement,
                             const Options& options);

// Creates or empties the file at `path` and writes `contents` to it; the
// status of the close is part of the result.
absl::Status SetContents(absl::string_view path, absl::string_view contents,
                         const Options& options);

// Removes the file at `path` through its factory.
absl::Status Delete(absl::string_view path, const Options& options);

namespace internal {

// Adds `word` to the prefix-word table: absolute paths whose first component
// is `word` select the factory registered as `factory_name`, or fail naming
// `library_label` while none is. The program's table is empty; tests add
// words for back ends of their own. Call before look-ups run on other
// threads.
void AddPrefixWordForTesting(absl::string_view word, absl::string_view factory_name,
                             absl::string_view library_label);

}  // namespace internal
}  // namespace file

// For the legacy by-name calls: canonicalises `file_name` into
// `*canonical_name` and resolves it with file::FindFactoryOrLocal and
// file::Defaults(). Null when it fails (after an ERROR naming the file as
// unsupported) or when `file_name` is null (after an ERROR).
// REQUIRES: canonical_name != nullptr.
FileFactory* GetFactoryForFile(const char* file_name, std::string* canonical_name);

// As GetFactoryForFile, for patterns; a failed look-up gives null without a
// log. REQUIRES: canonical_pattern != nullptr.
FileFactory* GetFactoryForPattern(const char* pattern, std::string* canonical_pattern);

// Removes unwanted names from (*results)[first_index...] after a legacy
// match of `pattern`, keeping the order: names whose last component is "."
// or ".."; without flag bit 0, dot names when the pattern's last component
// begins with "*" or "?"; without flag bit 1, names ending in "~" when the
// pattern ends with "*" or "?".
void FilterMatchResults(absl::string_view pattern, std::vector<std::string>* results,
                        int32_t match_flags, size_t first_index);

#endif  // FILE_BASE_FILE_H_
