#include "file/localfile/local_replacement.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/path.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "tech/file/proto/types.pb.h"
#include "util/task/status_macros.h"

namespace file::localfile {
namespace {

using base::scheduling::RunBlocking;
using internal::FailureErrno;

// The new file's name keeps at most this much of the name it replaces, so
// that it stays within NAME_MAX with its marks.
constexpr size_t kMaxStemBytes = 200;
// Names taken by other files before the open gives up (EEXIST each time).
constexpr int kMaxNameAttempts = 100;
// Symbolic links one replacement follows, in the directories of its name
// and at the name, before it gives up with ELOOP: the kernel's own bound.
constexpr int kMaxFollowedLinks = 40;
// The mode of the new file of a replaced regular file until it gets the old
// file's bits: no one but its owner may open it meanwhile.
constexpr mode_t kPrivateMode = 0600;

// An open descriptor, closed when the holder goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) RunBlocking([&] { return ::close(fd_); });
    fd_ = fd;
  }

 private:
  int fd_;
};

// A name for the new file, hidden beside `base`: ".<base>.new-<16 hex
// digits>". The digits mix the process id, the clock and a counter of the
// process, so that two processes or two calls rarely meet; the exclusive
// create settles the rest.
std::string NewFileName(absl::string_view base) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t count = counter.fetch_add(1, std::memory_order_relaxed);
  uint64_t mix = static_cast<uint64_t>(absl::GetCurrentTimeNanos()) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (count * 0x9E3779B97F4A7C15ULL);
  mix ^= mix >> 29;
  mix *= 0xBF58476D1CE4E5B9ULL;
  mix ^= mix >> 32;
  return absl::StrFormat(".%s.new-%016x", base.substr(0, kMaxStemBytes), mix);
}

bool IsStream(const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

absl::Status OpenFailed(int error, absl::string_view name) {
  return LocalErrnoToStatus(error, absl::StrCat("open failed for ", name));
}

// The open's failure for `error`, with why at the end.
absl::Status OpenFailedBecause(int error, absl::string_view name, absl::string_view why) {
  const absl::Status failed = OpenFailed(error, name);
  return absl::Status(failed.code(), absl::StrCat(failed.message(), ": ", why));
}

// What opening a directory gives.
absl::Status IsADirectory() { return LocalErrnoToStatus(EISDIR, "Open failed"); }

// `directory` + "/" + `component`, as a walk spells the names it meets.
std::string JoinName(absl::string_view directory, absl::string_view component) {
  if (directory == ".") return std::string(component);
  if (absl::EndsWith(directory, "/")) return absl::StrCat(directory, component);
  return absl::StrCat(directory, "/", component);
}

// Whether the link `link` in the directory `directory` was made by the
// process's effective user or by the directory's owner.
bool MadeByUserOrDirectoryOwner(const struct stat& link, const struct stat& directory) {
  return link.st_uid == ::geteuid() || link.st_uid == directory.st_uid;
}

// A sticky directory that all may write (/tmp): where other users can plant
// names but not remove those of others.
bool IsSharedDirectory(const struct stat& directory) {
  return (directory.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// The walk of one replacement's name, directory by directory, with no link
// followed by the kernel: each symbolic link met in a directory of the name
// is judged by the shared-directory rule and its text walked in turn, at
// most kMaxFollowedLinks in all (those at the name count too). Failures are
// the open's, "open failed for <name>: <reason>".
class NameWalk {
 public:
  // `name` is the replaced name, for messages; it must outlive the walk.
  explicit NameWalk(const std::string& name) : name_(name) {}

  // Walks into the directory `path` names, from where the walk stands (the
  // process's current directory at first) or from the root for an absolute
  // `path`; "" stays. Ends in a directory, or fails.
  absl::Status Enter(absl::string_view path) {
    std::vector<std::string> pending;  // the components still to walk, the next one last
    RETURN_IF_ERROR(Push(path, &pending));
    if (directory_.get() < 0) RETURN_IF_ERROR(OpenStart("."));
    while (!pending.empty()) {
      const std::string component = std::move(pending.back());
      pending.pop_back();
      RETURN_IF_ERROR(Step(component, &pending));
    }
    return absl::OkStatus();
  }

  // Counts one more followed link: ELOOP past the bound.
  absl::Status CountLink() {
    if (++links_ > kMaxFollowedLinks) return OpenFailed(ELOOP, name_);
    return absl::OkStatus();
  }

  // The text of the link `base` in the directory the walk stands in.
  absl::StatusOr<std::string> ReadLink(const std::string& base) const {
    return ReadLinkAt(directory_.get(), base.c_str());
  }

  // Whether the link `link` at a name of the current directory may be
  // followed as the replaced name (MadeByUserOrDirectoryOwner).
  bool MayFollowAtName(const struct stat& link) const {
    struct stat directory;
    return RunBlocking([&] { return ::fstat(directory_.get(), &directory); }) == 0 &&
           MadeByUserOrDirectoryOwner(link, directory);
  }

  // The directory the walk stands in (O_PATH) and its name as walked.
  int directory() const { return directory_.get(); }
  const std::string& directory_name() const { return directory_name_; }
  int ReleaseDirectory() { return directory_.release(); }

 private:
  // Puts the components of `path` on `pending`, the first one last; an
  // absolute path moves the walk to the root first.
  absl::Status Push(absl::string_view path, std::vector<std::string>* pending) {
    if (absl::StartsWith(path, "/")) RETURN_IF_ERROR(OpenStart("/"));
    std::vector<absl::string_view> components = absl::StrSplit(path, '/', absl::SkipEmpty());
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      if (*it != ".") pending->emplace_back(*it);
    }
    return absl::OkStatus();
  }

  absl::Status OpenStart(const char* start) {
    errno = 0;
    const int fd =
        RunBlocking([&] { return ::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return OpenFailed(FailureErrno(), name_);
    directory_.reset(fd);
    directory_name_ = start;
    return absl::OkStatus();
  }

  // Moves the walk into `component` of the current directory; a link there
  // puts its text's components on `pending` instead.
  absl::Status Step(const std::string& component, std::vector<std::string>* pending) {
    const int at = directory_.get();
    errno = 0;
    Descriptor next(RunBlocking([&] {
      return ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (next.get() < 0) {
      // ENOTDIR: a link (O_NOFOLLOW) or something else than a directory.
      if (errno != ENOTDIR) return OpenFailed(FailureErrno(), name_);
      const std::string link_name = JoinName(directory_name_, component);
      errno = 0;
      Descriptor link(RunBlocking(
          [&] { return ::openat(at, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
      if (link.get() < 0) return OpenFailed(FailureErrno(), name_);
      struct stat st;
      if (RunBlocking([&] { return ::fstat(link.get(), &st); }) != 0) {
        return OpenFailed(FailureErrno(), name_);
      }
      if (S_ISDIR(st.st_mode)) {  // made a directory since the first look
        next.reset(link.release());
      } else if (!S_ISLNK(st.st_mode)) {
        return OpenFailed(ENOTDIR, name_);
      } else {
        RETURN_IF_ERROR(MayFollow(st, link_name));
        RETURN_IF_ERROR(CountLink());
        struct statfs fs;
        if (RunBlocking([&] { return ::fstatfs(link.get(), &fs); }) == 0 &&
            fs.f_type == PROC_SUPER_MAGIC) {
          // A link of the process file system (/proc/self, /proc/<pid>/cwd,
          // /proc/self/fd/<n>) stands for a directory the kernel holds; its
          // text may name a deleted or unreachable one. The kernel follows
          // it; no user can plant a name there.
          errno = 0;
          next.reset(RunBlocking([&] {
            return ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          }));
          if (next.get() < 0) return OpenFailed(FailureErrno(), name_);
        } else {
          ASSIGN_OR_RETURN(const std::string text, ReadLinkAt(link.get(), ""));
          return Push(text, pending);
        }
      }
    }
    directory_.reset(next.release());
    directory_name_ = JoinName(directory_name_, component);
    return absl::OkStatus();
  }

  // OK when the link `link` (named `link_name`) in the current directory
  // may be followed: the kernel's fs.protected_symlinks rule, whatever that
  // setting says.
  //
  // Choice: in a directory of the name, a link is refused only in a sticky
  // directory that all may write, as the kernel refuses it there. Refusing
  // it fails the save, so the rule is not widened to every directory (a
  // link an administrator made in a user's directory keeps working); at the
  // name itself the stricter rule of MayFollowAtName stays, since a link
  // not followed there is replaced, not a failure.
  absl::Status MayFollow(const struct stat& link, const std::string& link_name) const {
    struct stat directory;
    if (RunBlocking([&] { return ::fstat(directory_.get(), &directory); }) != 0) {
      return OpenFailed(FailureErrno(), name_);
    }
    if (!IsSharedDirectory(directory) || MadeByUserOrDirectoryOwner(link, directory)) {
      return absl::OkStatus();
    }
    return OpenFailedBecause(
        EACCES, name_,
        absl::StrCat("not following ", link_name, ", a symbolic link of uid ", link.st_uid,
                     " in the sticky directory ", directory_name_,
                     " that all may write (only links of this process's user or of the "
                     "directory's owner are followed there)"));
  }

  // The text of the link at `path` in `at` ("" for the link `at` itself).
  absl::StatusOr<std::string> ReadLinkAt(int at, const char* path) const {
    std::string text(PATH_MAX, '\0');
    errno = 0;
    const ssize_t length =
        RunBlocking([&] { return ::readlinkat(at, path, text.data(), text.size()); });
    if (length < 0) return OpenFailed(FailureErrno(), name_);
    if (static_cast<size_t>(length) >= text.size()) return OpenFailed(ENAMETOOLONG, name_);
    // An empty link names nothing, as the kernel reads it.
    if (length == 0) return OpenFailed(ENOENT, name_);
    text.resize(length);
    return text;
  }

  const std::string& name_;
  Descriptor directory_;
  std::string directory_name_;
  int links_ = 0;
};

class LocalReplacement final : public Replacement {
 public:
  // The name written in place through `file`.
  explicit LocalReplacement(LocalFile* file) : file_(file) {}
  // The new file `new_base` in the directory `directory` (a descriptor this
  // object owns), to be renamed over `base` there; `name` for messages.
  LocalReplacement(LocalFile* file, int directory, std::string name, std::string base,
                   std::string new_base)
      : file_(file),
        directory_(directory),
        name_(std::move(name)),
        base_(std::move(base)),
        new_base_(std::move(new_base)) {}

  ~LocalReplacement() override {
    Abandon();
    if (directory_ >= 0) RunBlocking([&] { return ::close(directory_); });
  }

  File* file() override { return file_; }

  absl::Status Commit(const Options& options) override {
    if (file_ == nullptr) return absl::FailedPreconditionError("The replacement has ended");
    // Durable before it takes the name: a rename that reached the disk
    // ahead of the data would leave an empty file after a machine crash. A
    // pipe or a device has nothing to sync (LocalFile::Flush).
    Options flush_options = options;
    flush_options.mutable_flush()->set_flush_type(tech::file::FlushOptions::FROM_MACHINE);
    const absl::Status flushed = file_->Flush(flush_options);
    LocalFile* const file = std::exchange(file_, nullptr);
    const absl::Status closed = file->Close(options);
    const absl::Status written = flushed.ok() ? closed : flushed;
    if (directory_ < 0) return written;
    if (!written.ok()) {
      RemoveNewFile();
      return written;
    }
    errno = 0;
    if (RunBlocking([&] {
          return ::renameat(directory_, new_base_.c_str(), directory_, base_.c_str());
        }) != 0) {
      const int error = FailureErrno();
      RemoveNewFile();
      return LocalErrnoToStatus(error, absl::StrCat("rename failed for ", name_));
    }
    SyncDirectory();
    return absl::OkStatus();
  }

  void Abandon() override {
    if (file_ == nullptr) return;
    std::exchange(file_, nullptr)->Close(file::Defaults()).IgnoreError();
    if (directory_ >= 0) RemoveNewFile();
  }

 private:
  void RemoveNewFile() {
    if (RunBlocking([&] { return ::unlinkat(directory_, new_base_.c_str(), 0); }) != 0) {
      LOG(WARNING) << "Could not remove the unused new file " << new_base_ << " beside " << name_
                   << ": " << std::strerror(errno);
    }
  }

  // Choice: the directory is synced after the rename, so that the new name
  // survives a crash of the machine as the data does (the writers promised
  // a durable file before renames came in). Its failure cannot be reported
  // as the save's: the rename is done and the old file is gone, so a
  // failed save would be a false report. It is logged, and the save stands.
  void SyncDirectory() {
    errno = 0;
    const Descriptor readable(
        RunBlocking([&] { return ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // A directory the process may write but not read cannot be opened to
    // be synced; the rename stands unsynced.
    if (readable.get() < 0) return;
    if (RunBlocking([&] { return ::fsync(readable.get()); }) != 0 && errno != EINVAL) {
      LOG(WARNING) << "fsync of the directory of " << name_ << " failed: " << std::strerror(errno);
    }
  }

  LocalFile* file_;
  const int directory_ = -1;  // O_PATH; -1 for a name written in place
  const std::string name_;
  const std::string base_;
  const std::string new_base_;
};

// Makes `fd` a replacement written in place as `name`.
absl::Status AdoptInPlace(int fd, const std::string& name, bool synchronous,
                          const Options& options, std::unique_ptr<Replacement>* replacement) {
  auto* file = new LocalFile(name, "w", options);
  if (absl::Status adopted = AdoptLocalDescriptor(file, fd, synchronous); !adopted.ok()) {
    file->Close(file::Defaults()).IgnoreError();
    return adopted;
  }
  *replacement = std::make_unique<LocalReplacement>(file);
  return absl::OkStatus();
}

// The stream of the FIFO or character device `base` in `directory`, or null
// in `*replacement` when the name no longer is one (it changed since it was
// looked at; nothing was written). Opening a FIFO waits for its reader.
absl::Status OpenInPlace(int directory, const std::string& base, const std::string& name,
                         bool follow, bool synchronous, const Options& options,
                         std::unique_ptr<Replacement>* replacement) {
  const int flags = O_WRONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW) | (synchronous ? O_SYNC : 0);
  errno = 0;
  Descriptor fd(RunBlocking([&] { return ::openat(directory, base.c_str(), flags); }));
  if (fd.get() < 0) return OpenFailed(FailureErrno(), name);
  struct stat st;
  if (RunBlocking([&] { return ::fstat(fd.get(), &st); }) != 0) {
    return LocalErrnoToStatus(FailureErrno(), "Open failed");
  }
  if (!IsStream(st)) return absl::OkStatus();
  return AdoptInPlace(fd.release(), name, synchronous, options, replacement);
}

// The regular file `old` at `base` in the walk's directory, where the
// process may not create the new file (`create_error`), opened to be
// written in place: truncated, with its mode, owner, group and links as
// they are.
//
// Choice: such a file is written in place, as saves did before they
// replaced files, rather than refused: a user who may write the file but
// not its directory (a shared results file in a directory of another user)
// relied on it, and in place keeps everything set on the file. The cost is
// atomicity, in this case only: a failure or a kill part way leaves the
// file cut. It is done only where it cannot be turned against the process:
// the name is opened without following a link (the walk judged every link
// before it), without waiting on a FIFO put there meanwhile, and must still
// be the file that was looked at; in a sticky directory the file must be
// the process's user's or the directory owner's (the kernel's
// fs.protected_regular rule: a file another user left in a shared directory
// is not written into), else the failure names the directory and why.
absl::Status OpenRegularInPlace(const NameWalk& walk, const std::string& base,
                                const struct stat& old, int create_error, const std::string& name,
                                bool synchronous, const Options& options,
                                std::unique_ptr<Replacement>* replacement) {
  const std::string why = absl::StrCat(
      "the directory ", walk.directory_name(),
      " does not let this process create the new file of the save (",
      std::strerror(create_error), ")");
  struct stat directory;
  if (RunBlocking([&] { return ::fstat(walk.directory(), &directory); }) != 0) {
    return OpenFailed(create_error, name);
  }
  if ((directory.st_mode & S_ISVTX) != 0 && old.st_uid != ::geteuid() &&
      old.st_uid != directory.st_uid) {
    return OpenFailedBecause(
        create_error, name,
        absl::StrCat(why, ", and the file, of uid ", old.st_uid,
                     " in that sticky directory, is not written in place"));
  }
  const int flags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (synchronous ? O_SYNC : 0);
  errno = 0;
  Descriptor fd(RunBlocking([&] { return ::openat(walk.directory(), base.c_str(), flags); }));
  // The file cannot be written either (EACCES): the plain failure is true.
  if (fd.get() < 0) return OpenFailed(FailureErrno(), name);
  struct stat now;
  if (RunBlocking([&] { return ::fstat(fd.get(), &now); }) != 0) {
    return OpenFailed(FailureErrno(), name);
  }
  if (!S_ISREG(now.st_mode) || now.st_dev != old.st_dev || now.st_ino != old.st_ino) {
    return OpenFailedBecause(create_error, name,
                             absl::StrCat(why, ", and the name changed while it was opened"));
  }
  const int status_flags = RunBlocking([&] { return ::fcntl(fd.get(), F_GETFL); });
  if (status_flags < 0 ||
      RunBlocking([&] { return ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK); }) != 0 ||
      RunBlocking([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    return OpenFailed(FailureErrno(), name);
  }
  return AdoptInPlace(fd.release(), name, synchronous, options, replacement);
}

// Gives the new file `fd` of `name` what the process may keep of the
// regular file `old` it replaces: owner and group first (a change of owner
// clears set-id bits), then the mode, never wider than the old one. What
// cannot be kept is logged. Fails only when the mode cannot be set.
//
// Choice: set-user-ID, set-group-ID and sticky bits are not carried over.
// A save writes data, not a program: a set-ID bit on content the evaluator
// wrote would hand the file's owner's rights to whatever it holds (the
// kernel clears these bits too when an unprivileged process writes such a
// file), and the sticky bit means nothing on a regular file. A WARNING says
// so when the old file had them.
absl::Status KeepAttributes(int fd, const struct stat& old, const std::string& name) {
  struct stat now;
  if (RunBlocking([&] { return ::fstat(fd, &now); }) != 0) {
    return OpenFailed(FailureErrno(), name);
  }
  bool owner_kept = now.st_uid == old.st_uid;
  bool group_kept = now.st_gid == old.st_gid;
  int owner_error = 0;
  int group_error = 0;
  if (!owner_kept) {
    errno = 0;
    if (RunBlocking([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) == 0) {
      owner_kept = group_kept = true;
    } else {
      owner_error = FailureErrno();
    }
  }
  if (!group_kept) {
    // A process may give its own file a group it belongs to.
    errno = 0;
    if (RunBlocking([&] { return ::fchown(fd, static_cast<uid_t>(-1), old.st_gid); }) == 0) {
      group_kept = true;
    } else {
      group_error = FailureErrno();
    }
  }
  const mode_t old_mode = old.st_mode & 07777;
  mode_t mode = old_mode & 0777;
  if (!group_kept) {
    // Choice: group and others alike get what the old group and the others
    // were both granted (0640 gives 0600, 0664 gives 0644, 0604 gives
    // 0600). Members of the new group then get no more than they had as
    // others, and members of the old group, now others, no more than they
    // had as its members; the owner's bits stay.
    const mode_t both = (mode >> 3) & mode & 07;
    mode = (mode & 0700) | (both << 3) | both;
  }
  errno = 0;
  if (RunBlocking([&] { return ::fchmod(fd, mode); }) != 0) {
    return OpenFailed(FailureErrno(), name);
  }
  if (!owner_kept) {
    LOG(WARNING) << "The save of " << name << " cannot keep the owner of the file it replaces (uid "
                 << old.st_uid << "): " << std::strerror(owner_error)
                 << "; the new file belongs to uid " << now.st_uid;
  }
  if (!group_kept) {
    LOG(WARNING) << "The save of " << name << " cannot keep the group of the file it replaces (gid "
                 << old.st_gid << "): " << std::strerror(group_error)
                 << "; the new file has gid " << now.st_gid
                 << absl::StrFormat(" and mode %04o (was %04o), no wider for the new group", mode,
                                    old_mode);
  }
  if ((old_mode & 07000) != 0) {
    LOG(WARNING) << "The save of " << name
                 << absl::StrFormat(
                        " does not carry over the set-ID and sticky bits of the file it replaces "
                        "(mode %04o); the new file has mode %04o",
                        old_mode, mode);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status OpenLocalReplacement(absl::string_view name_view,
                                  std::unique_ptr<Replacement>* replacement,
                                  const Options& options) {
  replacement->reset();
  const std::string name(name_view);
  const bool synchronous = internal::MatchesSyncPattern(name.c_str());
  const int permissions = options.open_file().has_stat() && options.open_file().stat().has_mode()
                              ? static_cast<int>(options.open_file().stat().mode())
                              : 0666;

  // The name is walked to its directory; a link at the name that may be
  // followed and leads to a regular file (or to nothing) has its text
  // walked in turn from the link's directory, so that the file it leads to
  // is replaced where it lies, with every link on the way judged.
  NameWalk walk(name);
  std::string path = name;
  std::string base;
  struct stat st;
  bool exists = false;
  for (;;) {
    base = std::string(file::Basename(path));
    if (base.empty() || base == "." || base == "..") return IsADirectory();
    RETURN_IF_ERROR(walk.Enter(file::Dirname(path)));
    errno = 0;
    exists = RunBlocking([&] {
               return ::fstatat(walk.directory(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
             }) == 0;
    if (!exists && errno != ENOENT) return OpenFailed(FailureErrno(), name);
    if (exists && S_ISDIR(st.st_mode)) return IsADirectory();
    if (exists && IsStream(st)) {
      absl::Status opened = OpenInPlace(walk.directory(), base, name, /*follow=*/false,
                                        synchronous, options, replacement);
      if (!opened.ok() || *replacement != nullptr) return opened;
    }
    if (!exists || !S_ISLNK(st.st_mode) || !walk.MayFollowAtName(st)) break;
    struct stat target;
    // A dangling link is replaced by the file.
    if (RunBlocking([&] { return ::fstatat(walk.directory(), base.c_str(), &target, 0); }) != 0) {
      break;
    }
    if (S_ISDIR(target.st_mode)) return IsADirectory();
    if (IsStream(target)) {
      // /dev/stdout, /proc/self/fd/1: the kernel follows the link to the
      // stream, which no name stands for (a pipe).
      absl::Status opened = OpenInPlace(walk.directory(), base, name, /*follow=*/true,
                                        synchronous, options, replacement);
      if (!opened.ok() || *replacement != nullptr) return opened;
      break;
    }
    // Anything else than a regular file there: the link itself is replaced.
    if (!S_ISREG(target.st_mode)) break;
    RETURN_IF_ERROR(walk.CountLink());
    ASSIGN_OR_RETURN(path, walk.ReadLink(base));
  }

  // The new file: created here and now, never a file or a link that was
  // there (O_EXCL refuses both; O_NOFOLLOW says so once more). One that
  // replaces a regular file starts private and gets the old file's
  // attributes before anything is written to it.
  const bool replaces_file = exists && S_ISREG(st.st_mode);
  // Choice: a regular file the process may not write is not replaced, even
  // where its directory would allow it: saves refused it when they wrote
  // in place, and a user who took the write bits away (chmod a-w) counts on
  // the file staying. The failure is the one that writing it gives.
  if (replaces_file) {
    errno = 0;
    if (RunBlocking([&] {
          return ::faccessat(walk.directory(), base.c_str(), W_OK, AT_EACCESS);
        }) != 0 &&
        (errno == EACCES || errno == EPERM)) {
      return OpenFailed(errno, name);
    }
  }
  const int create_mode = replaces_file ? kPrivateMode : permissions;
  const int flags =
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (synchronous ? O_SYNC : 0);
  std::string new_base;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxNameAttempts && fd < 0; ++attempt) {
    new_base = NewFileName(base);
    errno = 0;
    fd = RunBlocking(
        [&] { return ::openat(walk.directory(), new_base.c_str(), flags, create_mode); });
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = FailureErrno();
    if (replaces_file && (error == EACCES || error == EPERM)) {
      return OpenRegularInPlace(walk, base, st, error, name, synchronous, options, replacement);
    }
    return OpenFailed(error, name);
  }
  if (replaces_file) {
    if (absl::Status kept = KeepAttributes(fd, st, name); !kept.ok()) {
      RunBlocking([&] { return ::close(fd); });
      RunBlocking([&] { return ::unlinkat(walk.directory(), new_base.c_str(), 0); });
      return kept;
    }
  }
  auto* file = new LocalFile(name, "w", options);
  if (absl::Status adopted = AdoptLocalDescriptor(file, fd, synchronous); !adopted.ok()) {
    file->Close(file::Defaults()).IgnoreError();
    RunBlocking([&] { return ::unlinkat(walk.directory(), new_base.c_str(), 0); });
    return adopted;
  }
  *replacement = std::make_unique<LocalReplacement>(file, walk.ReleaseDirectory(), name, base,
                                                    std::move(new_base));
  return absl::OkStatus();
}

absl::Status LocalFileFactory::OpenReplacement(absl::string_view path,
                                               std::unique_ptr<Replacement>* replacement,
                                               const Options& options) {
  return OpenLocalReplacement(file::CanonicalName(path), replacement, options);
}

}  // namespace file::localfile
