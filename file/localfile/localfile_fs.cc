// The path-level operations of the local factory: rename, directory
// creation, stat, file-system statistics, deletion, snapshots and the
// changes of owner, group, permission bits, sticky bit and times.
#include "file/localfile/localfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/nsscache.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/file_functions.h"
#include "file/base/fileops.h"
#include "file/base/list_tree.h"
#include "file/base/path.h"
#include "file/base/filestat.h"
#include "util/task/errno_mapping.h"

// Read only by Snapshot below, which refuses with Unimplemented while this flag is false, before
// it touches any path.
DECLARE_V1_FLAG(bool, allow_localfile_snapshot);

namespace file::localfile {
namespace {

using base::scheduling::RunBlocking;

// Added to permission bits that were first masked with 0777, so + acts as |: 0644 + 01000 = 01644.
constexpr mode_t kStickyMode = S_ISVTX;  // 01000

// Nanoseconds since the epoch as a timespec, split by floor division so that
// the nanoseconds stay in [0, 999999999] for times before 1970 too (a
// truncating split gives negative nanoseconds, which utimensat refuses).
struct timespec SplitNanos(int64_t nanos) {
  // Worked case: nanos = -1 gives seconds 0 and rest -1, so rest becomes 999999999 and seconds -1,
  // which is one nanosecond before the epoch.
  int64_t seconds = nanos / 1'000'000'000;
  int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest);
  return ts;
}

// Sets both the access and the modification time; errno on failure.
bool SetBothTimes(const std::string& path, const struct timespec& ts) {
  // Both entries get the same value, and flags 0 makes utimensat follow a symbolic link and set
  // the times of its target.
  const struct timespec times[2] = {ts, ts};
  return RunBlocking([&] { return ::utimensat(AT_FDCWD, path.c_str(), times, 0); }) == 0;
}

// statfs counts blocks in units of f_frsize; f_bsize is the preferred
// transfer size, which may differ. A file system that leaves f_frsize 0 counts
// in f_bsize.
uint64_t BlockUnit(const struct statfs& fs) {
  return fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize)
                          : static_cast<uint64_t>(fs.f_bsize);
}


}  // namespace

// True only when the open descriptor and the path name the same device and inode right now. A
// missing internal file or a failed fstat or stat gives false, not an error. stat follows symbolic
// links, so a link to the open file counts as the same file.
bool LocalFile::IsSameFile(absl::string_view path) {
  if (internal_file_ == nullptr) return false;
  const std::string name = CanonicalName(path);
  struct stat open_file;
  struct stat named;
  if (RunBlocking([&] { return ::fstat(fd(), &open_file); }) != 0 ||
      RunBlocking([&] { return ::stat(name.c_str(), &named); }) != 0) {
    return false;
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// The status is both recorded on `op` (when given) and returned, so callers of either style see
// the same result.
absl::Status StatLocalPath(absl::string_view path, FileStat* stat, Operation* op,
                           const Options& options) {
  const std::string p(path);
  struct stat st;
  const int result = RunBlocking([&] { return ::stat(p.c_str(), &st); });
  // errno is saved right after stat, before any other call can overwrite it, and FillFileStat
  // turns result and error into the status.
  const int error = errno;
  absl::Status status = FillFileStat(result, error, path, st, stat, options);
  if (op != nullptr) op->SetStatus(status);
  return status;
}

// A name that cannot be looked up fails with FailedPrecondition before chown is called, so nothing
// changes. chown follows symbolic links.
absl::Status SetOwnerAndGroup(absl::string_view path, std::optional<absl::string_view> owner,
                              std::optional<absl::string_view> group) {
  if (!owner.has_value() && !group.has_value()) {
    return absl::InvalidArgumentError("SetOwnerAndGroup called with neither owner nor group set.");
  }
  // For chown, -1 leaves that id as it is, so giving only an owner or only a group keeps the
  // other.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (owner.has_value() && !LookupUIDByName(*owner, &uid)) {
    return absl::FailedPreconditionError(absl::StrCat("Invalid user: \"", *owner, "\""));
  }
  if (group.has_value() && !LookupGIDByGroupName(*group, &gid)) {
    return absl::FailedPreconditionError(absl::StrCat("Invalid group: \"", *group, "\""));
  }
  const std::string p(path);
  if (RunBlocking([&] { return ::chown(p.c_str(), uid, gid); }) != 0) {
    return LocalErrnoToStatus(errno,
                              absl::StrCat("Failed to set owner and group of \"", path, "\""));
  }
  return absl::OkStatus();
}

absl::Status SetMode(absl::string_view path, mode_t mode) {
  const std::string p(path);
  if (RunBlocking([&] { return ::chmod(p.c_str(), mode); }) != 0) {
    return LocalErrnoToStatus(errno, absl::StrCat("SetMode on path ", path));
  }
  return absl::OkStatus();
}

// seconds and nanos go into the timespec as given, with no normalisation. A failure goes on `op`
// when there is one and is only logged otherwise; errno is read right after the failed call.
bool SetFileTimes(absl::string_view path, int64_t seconds, int64_t nanos, Operation* op) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(nanos);
  if (SetBothTimes(std::string(path), ts)) return true;
  if (op != nullptr) {
    op->SetStatus(util::ErrnoToStatus(errno, ""));
  } else {
    LOG(ERROR) << "Couldn't set nanosec mtime on '" << base_logging::LogEscaped(path) << "'";
  }
  return false;
}

// The Unimplemented status goes on `op` when given, otherwise to the log, through RecordOrLog.
void ReportUnsupported(absl::string_view what, Operation* op) {
  RecordOrLog(absl::UnimplementedError(absl::StrCat(what, " is not supported by localfile")), op);
}

// The destination must belong to a factory on the same file system as this one. With overwrite the
// call is a plain rename; without it, an existence probe is followed by a rename that the kernel
// itself stops from replacing.
absl::Status LocalFileFactory::Rename(absl::string_view from, absl::string_view to,
                                      const Options& options) {
  FileFactory* to_factory = nullptr;
  if (absl::Status s = FindFactoryOrLocal(to, &to_factory, options); !s.ok()) return s;
  if (!to_factory->IsSameFilesystem(to, this)) {
    return absl::InvalidArgumentError(absl::StrCat("Cannot rename between '", from, "' and '", to,
                                                   "' because those are on different filesystems."));
  }
  const std::string f(from);
  const std::string t(to);
  if (options.rename_options().overwrite()) {
    // Checked before rename so that any directory destination gives AlreadyExists, whatever rename
    // would have answered.
    if (IsDirectory(to, Defaults()).ok()) {
      return absl::AlreadyExistsError(absl::StrCat("Can't overwrite: ", to, " is a directory"));
    }
    if (RunBlocking([&] { return ::rename(f.c_str(), t.c_str()); }) != 0) {
      return LocalErrnoToStatus(errno, "Rename failed: rename");
    }
    return absl::OkStatus();
  }
  absl::Status exists = Exists(to, Defaults());
  if (exists.ok()) {
    return absl::AlreadyExistsError(absl::StrCat("Rename failed: ", to, " exists"));
  }
  // Any other failure of the probe is returned unchanged and nothing is renamed.
  if (!absl::IsNotFound(exists)) return exists;
  // The existence test above and the rename are not atomic: a destination
  // that appears between them must not be replaced, so the rename itself
  // refuses an existing destination. Only where the kernel or the file system
  // does not know the flag is the plain rename used.
  int result = RunBlocking([&] {
    return ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE);
  });
  if (result != 0 && errno == EEXIST) {
    return absl::AlreadyExistsError(absl::StrCat("Rename failed: ", to, " exists"));
  }
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    result = RunBlocking([&] { return ::rename(f.c_str(), t.c_str()); });
  }
  if (result != 0) return LocalErrnoToStatus(errno, "Rename failed: rename");
  return absl::OkStatus();
}

// Owner and group names are looked up before mkdir, so a bad name creates nothing. When chown
// fails after a successful mkdir, the error is returned but the new directory stays.
absl::Status LocalFileFactory::CreateDir(absl::string_view path, const Options& options) {
  const tech::file::StatProto& s = options.create_dir().stat();
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (!s.owner().empty() && !LookupUIDByName(s.owner(), &uid)) {
    return LocalErrnoToStatus(EINVAL, absl::StrCat("CreateDir: lookup of user '", s.owner(), "' failed"));
  }
  if (!s.group().empty() && !LookupGIDByGroupName(s.group(), &gid)) {
    return LocalErrnoToStatus(EINVAL, absl::StrCat("CreateDir: lookup of group '", s.group(), "' failed"));
  }
  mode_t mode = 0777;
  // Only the permission bits are kept: mode 04755 becomes 0755, and 01755 with sticky set. mkdir
  // then applies the process umask.
  if (s.has_mode()) mode = s.mode() & 0777;
  if (s.has_sticky() && s.sticky()) mode += kStickyMode;
  const std::string p(path);
  if (RunBlocking([&] { return ::mkdir(p.c_str(), mode); }) != 0) {
    return LocalErrnoToStatus(errno, absl::StrCat("Localfile::CreateDir mkdir failed on ", path));
  }
  if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
    if (RunBlocking([&] { return ::chown(p.c_str(), uid, gid); }) != 0) {
      return LocalErrnoToStatus(errno, absl::StrCat("Localfile::CreateDir chown failed on ", path));
    }
  }
  return absl::OkStatus();
}

// The record is converted even when the stat failed, so `stat` is filled from whatever
// FillFileStat left in it.
absl::Status LocalFileFactory::Stat(absl::string_view path, tech::file::StatProto* stat,
                                    const Options& options) {
  FileStat record;
  absl::Status status = StatLocalPath(path, &record, nullptr, options);
  FileStatToStatProto(record, stat);
  return status;
}

absl::Status LocalFileFactory::Stat(absl::string_view path, FileStat* stat, const Options& options) {
  return StatLocalPath(path, stat, nullptr, options);
}

bool LocalFileFactory::Stat(absl::string_view path, FileStat* stat, Operation* op) {
  return StatLocalPath(path, stat, op, Defaults()).ok();
}

// Example with unit 4096, f_blocks 1000, f_bfree 250, f_bavail 200: total 4096000, used 3072000,
// available 819200. Used counts from f_bfree and available from f_bavail, so used plus available
// can fall short of total. Only low_bits is set.
absl::Status LocalFileFactory::FSStat(absl::string_view path, tech::file::FSStat* out,
                                      const Options& options) {
  const std::string p(path);
  struct statfs fs;
  if (RunBlocking([&] { return ::statfs(p.c_str(), &fs); }) != 0) {
    return LocalErrnoToStatus(errno, absl::StrCat("Localfile::FSStat statfs failed on ", path));
  }
  const uint64_t unit = BlockUnit(fs);
  const uint64_t blocks = fs.f_blocks;
  out->mutable_total_bytes()->set_low_bits(unit * blocks);
  out->mutable_used_bytes()->set_low_bits(unit * (blocks - static_cast<uint64_t>(fs.f_bfree)));
  out->mutable_available_bytes()->set_low_bits(unit * static_cast<uint64_t>(fs.f_bavail));
  return absl::OkStatus();
}

// The same sums as FSStat shifted right by 10 and rounded down: 4096000, 3072000 and 819200 bytes
// give 4000, 3000 and 800 KiB. A failed statfs returns false and leaves `op` and the outputs
// untouched.
bool LocalFileFactory::GetFileSystemUsage(absl::string_view path, int64_t* total_kib,
                                          int64_t* used_kib, int64_t* available_kib,
                                          Operation* op) {
  const std::string p(path);
  struct statfs fs;
  if (RunBlocking([&] { return ::statfs(p.c_str(), &fs); }) != 0) return false;
  const uint64_t unit = BlockUnit(fs);
  const uint64_t blocks = fs.f_blocks;
  *total_kib = static_cast<int64_t>((unit * blocks) >> 10);
  *used_kib = static_cast<int64_t>((unit * (blocks - static_cast<uint64_t>(fs.f_bfree))) >> 10);
  *available_kib = static_cast<int64_t>((unit * static_cast<uint64_t>(fs.f_bavail)) >> 10);
  return true;
}

// rmdir is tried first; a file or a symbolic link makes it fail (ENOTDIR) and is then removed by
// unlink, so a link to a directory removes the link only.
absl::Status LocalFileFactory::Delete(absl::string_view path, const Options& options) {
  const std::string p(path);
  if (RunBlocking([&] { return ::rmdir(p.c_str()); }) == 0) return absl::OkStatus();
  const int rmdir_error = errno;
  if (RunBlocking([&] { return ::unlink(p.c_str()); }) == 0) return absl::OkStatus();
  // A directory answers unlink with EISDIR; rmdir's reason (ENOTEMPTY, say)
  // is the one that tells the caller something.
  const int error = errno == EISDIR ? rmdir_error : errno;
  return LocalErrnoToStatus(error, absl::StrCat("Delete failed: ", path));
}

// Options are ignored. A source that is not a directory becomes one Copy; a directory becomes a
// new directory holding a copy of each listed file. A failure part way returns at once, leaving
// what was copied so far.
absl::Status LocalFileFactory::Snapshot(absl::string_view from, absl::string_view to,
                                        const Options& /*options*/) {
  if (!FLAGS_allow_localfile_snapshot) {
    return absl::UnimplementedError(
        "Snapshot operation is disallowed on localfile by default. To use it in test, set "
        "--allow_localfile_snapshot to true ");
  }
  // Only NotFound stops here; another failure of Exists lets the snapshot go on.
  if (absl::IsNotFound(file::Exists(from, Defaults()))) {
    return absl::NotFoundError(absl::StrCat("Source path ", from, " does not exist"));
  }
  if (file::Exists(to, Defaults()).ok()) {
    return absl::AlreadyExistsError(absl::StrCat("Destination ", to, " already exists"));
  }
  const absl::string_view parent = Dirname(to);
  if (absl::IsNotFound(file::Exists(parent, Defaults()))) {
    return absl::NotFoundError(absl::StrCat("Destination parent ", parent, " does not exist"));
  }
  // When IsDirectory fails for any reason, the source is treated as a single file.
  if (!file::IsDirectory(from, Defaults()).ok()) return file::Copy(from, to, nullptr, Defaults());

  if (absl::Status s = file::CreateDir(to, Defaults()); !s.ok()) return s;
  // Files only, names beginning with "." included; directories that hold no
  // file are not reproduced. An entry the listing could not reach fails the
  // snapshot instead of leaving a copy with files missing behind an OK.
  std::vector<std::string> files;
  int bad_entries = 0;
  file::Operation listing;
  file::ListTree(from, /*match_flags=*/1, &files, nullptr, &bad_entries, &listing);
  if (!listing.status().ok()) return listing.status();
  if (bad_entries != 0) {
    return absl::UnknownError(
        absl::StrCat("Snapshot: ", bad_entries, " entries under ", from, " could not be listed"));
  }
  // The part of each path below `from` is joined to `to`: with trailing
  // slashes kept on `from` ("a/") a plain concatenation would glue the rest
  // to the name of `to` ("b" + "x" = "bx", beside the destination).
  absl::string_view base = from;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  for (const std::string& p : files) {
    // Compared with the name without its trailing slashes: the listing gives
    // the files of "a//" as "a/x".
    if (!from.empty() && !absl::StartsWith(p, base)) {
      return absl::UnknownError(
          absl::StrCat("Unexpected error, ", p, " is not under a subdir of ", from));
    }
    // With from "a/" and p "a/x/y", base is "a" and the part joined to `to` is "/x/y".
    const std::string target = JoinPath(to, absl::string_view(p).substr(base.size()));
    // Parent directories are made per file, which reproduces the nesting of every directory that
    // holds a file.
    if (absl::Status s = file::RecursivelyCreateDir(Dirname(target), Defaults()); !s.ok()) return s;
    if (absl::Status s = file::Copy(p, target, nullptr, Defaults()); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// A mask bit outside kAllowed fails before any change. Each later step runs even after an earlier
// one failed; Status::Update keeps the first error, which is what is returned.
absl::Status LocalFileFactory::SetStat(absl::string_view path, tech::file::StatMask mask,
                                       const tech::file::StatProto& stat, const Options& options) {
  using tech::file::StatMask;
  constexpr uint32_t kAllowed = tech::file::STAT_STICKY | tech::file::STAT_OWNER |
                                tech::file::STAT_GROUP | tech::file::STAT_MODE |
                                tech::file::STAT_MTIME_NSECS | tech::file::STAT_TTL_SECS;
  const uint32_t bits = static_cast<uint32_t>(mask);
  if ((bits & ~kAllowed) != 0) {
    return absl::UnimplementedError(
        absl::StrCat("Unsupported property requested in SetStat mask: ", static_cast<int32_t>(mask)));
  }
  // The TTL bit is accepted only with a negative ttl_secs, which changes nothing.
  if ((bits & tech::file::STAT_TTL_SECS) != 0 && stat.ttl_secs() >= 0) {
    return absl::UnimplementedError("Setting ttl_secs is not supported by localfile");
  }
  absl::Status result;
  if ((bits & (tech::file::STAT_OWNER | tech::file::STAT_GROUP)) != 0) {
    std::optional<absl::string_view> owner;
    std::optional<absl::string_view> group;
    if ((bits & tech::file::STAT_OWNER) != 0) owner = stat.owner();
    if ((bits & tech::file::STAT_GROUP) != 0) group = stat.group();
    result.Update(SetOwnerAndGroup(path, owner, group));
  }
  const bool set_mode = (bits & tech::file::STAT_MODE) != 0;
  const bool set_sticky = (bits & tech::file::STAT_STICKY) != 0;
  // With both bits the mode is written outright; with one of them, the other is read back first.
  // Example: only sticky, stat.sticky true, file at 0644: 0644 + 01000 = 01644.
  if (set_mode && set_sticky) {
    result.Update(SetMode(path, (stat.mode() & 0777) + (stat.sticky() ? kStickyMode : 0)));
  } else if (set_mode || set_sticky) {
    Options current_options;
    current_options.mutable_stat()->set_statmask(set_mode ? tech::file::STAT_STICKY
                                                          : tech::file::STAT_MODE);
    tech::file::StatProto current;
    absl::Status read_back = Stat(path, &current, current_options);
    // A failed read-back is recorded and chmod is skipped, since the missing half of the mode is
    // unknown.
    if (!read_back.ok()) {
      result.Update(read_back);
    } else {
      const uint32_t permissions = (set_mode ? stat.mode() : current.mode()) & 0777;
      const bool sticky = set_sticky ? stat.sticky() : current.sticky();
      result.Update(SetMode(path, permissions + (sticky ? kStickyMode : 0)));
    }
  }
  if ((bits & tech::file::STAT_MTIME_NSECS) != 0) {
    // mtime_nsecs sets the access time as well as the modification time.
    if (!SetBothTimes(std::string(path), SplitNanos(stat.mtime_nsecs()))) {
      result.Update(LocalErrnoToStatus(errno, absl::StrCat("SetMtimeNanos on path ", path)));
    }
  }
  return result;
}

// Goes through the SetStat below with only attributes set, so only the sticky bit can change.
bool LocalFileFactory::SetAttributes(absl::string_view path, int32_t attributes, Operation* op) {
  SetStatOptions options;
  options.set_attributes(attributes);
  return SetStat(path, options, op);
}

// `ok` turns false on any failing step, but every step still runs. Owner and group go first, then
// mode, times, and the refusals of what localfile cannot set.
bool LocalFileFactory::SetStat(absl::string_view path, const SetStatOptions& o, Operation* op) {
  bool ok = true;
  const int32_t a = o.has_attributes() ? o.attributes() : 0;
  // DEFAULT never counts as sticky, even where its value has the STICKY bit.
  const bool sticky = a != Attr_t::DEFAULT && (a & Attr_t::STICKY) != 0;
  if (o.has_owner() || o.has_group()) {
    std::optional<absl::string_view> owner;
    std::optional<absl::string_view> group;
    if (o.has_owner()) owner = o.owner();
    if (o.has_group()) group = o.group();
    ok &= RecordOrLog(SetOwnerAndGroup(path, owner, group), op);
  }
  if (o.has_mode() && o.has_attributes()) {
    ok &= RecordOrLog(SetMode(path, (o.mode() & 0777) + (sticky ? kStickyMode : 0)), op);
  } else if (o.has_mode() || o.has_attributes()) {
    FileStat current;
    // Only a failure of the read-back is recorded on `op`: an OK stat must
    // not clear a failure that an earlier step recorded there.
    absl::Status read_back = StatLocalPath(path, &current, nullptr, Defaults());
    if (!read_back.ok() && op != nullptr) op->SetStatus(read_back);
    // A failed read-back leaves `current` empty (mode 0); setting the mode
    // from it would wipe the permission bits, so the mode is left alone.
    if (read_back.ok()) {
      mode_t mode;
      if (o.has_mode()) {
        // Mode alone keeps the file's sticky bit: a file at 01644 given mode 0600 becomes 01600.
        // Attributes alone keep the current permission bits.
        mode = (current.mode & kStickyMode) | (o.mode() & 0777);
      } else {
        mode = (current.mode & 0777) | (sticky ? kStickyMode : 0);
      }
      ok &= RecordOrLog(SetMode(path, mode), op);
    } else {
      ok = false;
    }
  }
  // mtime_nsecs wins over mtime; mtime alone sets whole seconds with 0 nanoseconds. Both set the
  // access time too.
  if (o.has_mtime_nsecs()) {
    const struct timespec ts = SplitNanos(o.mtime_nsecs());
    ok &= SetFileTimes(path, ts.tv_sec, ts.tv_nsec, op);
  } else if (o.has_mtime()) {
    ok &= SetFileTimes(path, o.mtime(), 0, op);
  }
  // Any attribute bit other than STICKY fails: DEFAULT as an invalid argument, anything else as
  // unsupported.
  if ((a & ~Attr_t::STICKY) != 0) {
    if (a == Attr_t::DEFAULT) {
      ok &= RecordOrLog(absl::InvalidArgumentError("Attr_t::DEFAULT is only allowed when creating a file"), op);
    } else {
      ReportUnsupported("Setting attributes other than sticky", op);
      ok = false;
    }
  }
  if (o.has_encoding()) {
    ReportUnsupported("Setting encoding", op);
    ok = false;
  }
  // A value of -1 is accepted and changes nothing.
  if (o.has_ttl_seconds_from_mtime() && o.ttl_seconds_from_mtime() != -1) {
    ReportUnsupported("Setting ttl_seconds_from_mtime", op);
    ok = false;
  }
  if (o.has_gc_delay_seconds()) {
    ReportUnsupported("Setting gc_delay_seconds", op);
    ok = false;
  }
  return ok;
}

}  // namespace file::localfile
