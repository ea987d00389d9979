#include "file/localfile/local_replacement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/judged_open.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/raw_syscall.h"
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
  // Not StrFormat: an allocation that fails inside it ends the process
  // (std::terminate) instead of reaching the caller as std::bad_alloc.
  return absl::StrCat(".", base.substr(0, kMaxStemBytes), ".new-",
                      absl::Hex(mix, absl::kZeroPad16));
}

bool IsStream(const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

absl::Status OpenFailed(int error, absl::string_view name) {
  return LocalErrnoToStatus(error, absl::StrCat("open failed for ", name));
}

// The failure of an OpenWithinBound that failed: the open's, and what it
// waited for in vain where its bound ran out.
absl::Status BoundedOpenFailed(const internal::BoundedOpen& opened, absl::string_view name) {
  const absl::Status failed = OpenFailed(opened.error, name);
  return opened.awaited != nullptr ? internal::OpenWaitedTooLong(failed, opened.awaited) : failed;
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

// Whether `entry` (a link, a FIFO, a file) in the directory `directory`
// belongs to the process's effective user or to the directory's owner.
bool OfUserOrDirectoryOwner(const struct stat& entry, const struct stat& directory) {
  return entry.st_uid == ::geteuid() || entry.st_uid == directory.st_uid;
}

// Whether the process holds the capability `capability` in its effective
// set.
bool HasEffectiveCapability(int capability) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

// Whether the kernel lets this process rename another file over `old` in
// `directory`: in a sticky directory only the file's owner, the directory's
// owner or a process with CAP_FOWNER may remove or replace a name.
bool MayReplaceIn(const struct stat& directory, const struct stat& old) {
  if ((directory.st_mode & S_ISVTX) == 0) return true;
  const uid_t user = ::geteuid();
  return old.st_uid == user || directory.st_uid == user || HasEffectiveCapability(CAP_FOWNER);
}

// OK for what the name may hold; the failure for a node that no save may
// open or replace: a directory (as opening it), a socket (as opening it:
// ENXIO), a block device (refused as a restore refuses reading one: writing
// it would overwrite a disk, replacing it would take a device node away).
absl::Status RefuseKind(const struct stat& st, const std::string& name) {
  if (S_ISDIR(st.st_mode)) return IsADirectory();
  if (S_ISSOCK(st.st_mode)) return OpenFailed(ENXIO, name);
  if (S_ISBLK(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot write ", name, ": it is a block device"));
  }
  return absl::OkStatus();
}

// Runs `log` (a LOG statement), dropping it when the memory for its text
// runs out: for paths that must not fail once they have changed a file, or
// that run in a destructor.
template <typename Log>
void LogUnlessOutOfMemory(Log&& log) {
  try {
    log();
  } catch (const std::bad_alloc&) {
  }
}

// 0 when the process may write the file `file` (a descriptor, O_PATH
// included), else the errno of the refusal, by the permission bits and the
// effective ids (faccessat2 with AT_EMPTY_PATH). Where the system cannot ask
// it of a descriptor (a kernel before 5.8 has no faccessat2; a C library
// may emulate it without AT_EMPTY_PATH), it is asked of `base` in
// `directory`, the name the file was opened at.
int WriteAccessOf(int file, int directory, const std::string& base) {
  errno = 0;
  if (RunBlocking([&] { return ::faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH); }) ==
      0) {
    return 0;
  }
  const int error = FailureErrno();
  if (error != EINVAL && error != ENOSYS && error != ENOENT) return error;
  errno = 0;
  return RunBlocking([&] { return ::faccessat(directory, base.c_str(), W_OK, AT_EACCESS); }) == 0
             ? 0
             : FailureErrno();
}

// A sticky directory that all may write (/tmp): where other users can plant
// names but not remove those of others.
bool IsSharedDirectory(const struct stat& directory) {
  return (directory.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// Who besides its owner may plant names in a sticky directory, as the
// kernel's fs.protected_fifos and fs.protected_regular rules see it at
// their strict setting (2): all users, or the members of its group.
enum class Planters { kNone, kAll, kGroup };
Planters PlantersOf(const struct stat& directory) {
  if ((directory.st_mode & S_ISVTX) == 0) return Planters::kNone;
  if ((directory.st_mode & S_IWOTH) != 0) return Planters::kAll;
  if ((directory.st_mode & S_IWGRP) != 0) return Planters::kGroup;
  return Planters::kNone;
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

  // The text of the link `link` (a descriptor opened on the link itself,
  // O_PATH | O_NOFOLLOW): the text of the link that was judged, whatever
  // its name holds by now.
  absl::StatusOr<std::string> ReadLinkOf(int link) const { return ReadLinkAt(link, ""); }

  // Whether the link `link` at a name of the current directory may be
  // followed as the replaced name (OfUserOrDirectoryOwner).
  bool MayFollowAtName(const struct stat& link) const {
    struct stat directory;
    return RunBlocking([&] { return ::fstat(directory_.get(), &directory); }) == 0 &&
           OfUserOrDirectoryOwner(link, directory);
  }

  // OK when the FIFO or regular file `st` at `base` in the current
  // directory may be opened or replaced as the replaced name: the kernel's
  // fs.protected_fifos and fs.protected_regular rules as their strict
  // setting (2) applies them, whatever those settings say. In a sticky
  // directory that all may write, or that its group may write, another user
  // may plant a FIFO to read what is saved, or a file to be replaced and so
  // get the content in a file of the planter's (the save keeps owner and
  // mode); only those of this process's user or of the directory's owner
  // are taken there. A refused one fails the replacement with
  // PERMISSION_DENIED, naming it and the rule, and is left as it was.
  //
  // Choice: the group's case is judged as the strict setting judges it,
  // whoever the planter is (a member of the group or not): the mode of the
  // directory says who may plant there, not the owner of the name.
  absl::Status MayOpenAtName(const struct stat& st, const std::string& base) const {
    if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) return absl::OkStatus();
    struct stat directory;
    if (RunBlocking([&] { return ::fstat(directory_.get(), &directory); }) != 0) {
      return OpenFailed(FailureErrno(), name_);
    }
    const Planters planters = PlantersOf(directory);
    if (planters == Planters::kNone || OfUserOrDirectoryOwner(st, directory)) {
      return absl::OkStatus();
    }
    const bool fifo = S_ISFIFO(st.st_mode);
    return OpenFailedBecause(
        EACCES, name_,
        absl::StrCat(fifo ? "not opening " : "not replacing ", JoinName(directory_name_, base),
                     fifo ? ", a FIFO of uid " : ", a regular file of uid ", st.st_uid,
                     " in the sticky directory ", directory_name_,
                     planters == Planters::kAll ? " that all may write (only "
                                                : " that its group may write (only ",
                     fifo ? "FIFOs" : "files",
                     " of this process's user or of the directory's owner are ",
                     fifo ? "opened" : "replaced", " there)"));
  }

  // Whether the directory the walk stands in is on the process file
  // system (/proc), whose links stand for what the kernel holds (a pipe, a
  // terminal) rather than for names to walk.
  bool OnProcessFileSystem() const {
    struct statfs fs;
    return RunBlocking([&] { return ::fstatfs(directory_.get(), &fs); }) == 0 &&
           fs.f_type == PROC_SUPER_MAGIC;
  }

  // The replaced name.
  const std::string& name() const { return name_; }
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
    if (!IsSharedDirectory(directory) || OfUserOrDirectoryOwner(link, directory)) {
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

// The content of a regular file written in place, held in memory until the
// replacement's Commit writes it over the old bytes, so that everything the
// save needs is allocated, and the whole length known, before the first
// byte of the old file changes. Write appends (and may throw
// std::bad_alloc, leaving the file as it was); Flush and Tell answer; the
// other operations are refused, since a replacement is written from start
// to end. Close drops the content.
class HeldContent final : public File {
 public:
  using File::PRead;
  using File::Stat;

  explicit HeldContent(absl::string_view name) : File(name) {}

  const absl::Cord& content() const { return content_; }

  absl::Status Close(const Options&) override {
    delete this;
    return absl::OkStatus();
  }
  absl::Status Write(const absl::Cord& data, int64_t* written, const Options&) override {
    if (written != nullptr) *written = -1;
    content_.Append(data);
    if (written != nullptr) *written = static_cast<int64_t>(data.size());
    return absl::OkStatus();
  }
  absl::Status Flush(const Options&) override { return absl::OkStatus(); }
  absl::Status Tell(int64_t* position, const Options&) override {
    *position = static_cast<int64_t>(content_.size());
    return absl::OkStatus();
  }
  bool eof() override { return true; }
  absl::Status Read(absl::Cord*, int64_t, const Options&) override { return Refused("Read"); }
  absl::Status Seek(int64_t, const Options&) override { return Refused("Seek"); }
  absl::Status PRead(int64_t, absl::Cord*, int64_t, const Options&) override {
    return Refused("PRead");
  }
  absl::Status PWrite(int64_t, const absl::Cord&, int64_t* written, const Options&) override {
    if (written != nullptr) *written = -1;
    return Refused("PWrite");
  }
  absl::Status Truncate(int64_t, const Options&) override { return Refused("Truncate"); }

 private:
  ~HeldContent() override = default;

  static absl::Status Refused(absl::string_view operation) {
    return absl::UnimplementedError(
        absl::StrCat(operation, " is not supported on the new content of a replacement"));
  }

  absl::Cord content_;
};

// `mode`'s permission bits as four octal digits ("0640"), for messages;
// made without allocating (StrFormat's failure to allocate would end the
// process).
struct OctalText {
  char text[8];
};
OctalText Octal(mode_t mode) {
  OctalText octal;
  std::snprintf(octal.text, sizeof(octal.text), "%04o", static_cast<unsigned>(mode & 07777));
  return octal;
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
absl::Status KeepAttributes(int fd, const struct stat& old, const std::string& name);

// The content of a file written in place as the system's vectored writes
// take it: one entry per chunk of the held content, and room for one call's
// worth of entries. Made before the first byte of the old file changes, so
// that writing it allocates nothing.
class ContentVectors {
 public:
  explicit ContentVectors(const absl::Cord& content) {
    for (absl::string_view piece : content.Chunks()) {
      if (piece.empty()) continue;
      // pwritev only reads through the entries.
      chunks_.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    batch_.resize(std::min<size_t>(std::max<size_t>(chunks_.size(), 1), kMaxVectors));
  }

  // Writes bytes [from, to) of the content to `fd` at the same offsets, in
  // as few calls as the system allows (pwritev, up to IOV_MAX chunks a
  // call), resuming after a short or interrupted write. 0, or the errno of
  // the write that failed (EIO for one that wrote nothing). Allocates
  // nothing.
  int Write(int fd, int64_t from, int64_t to) {
    // The chunk holding `from`, and where in it.
    size_t index = 0;
    size_t skip = static_cast<size_t>(from);
    while (index < chunks_.size() && skip >= chunks_[index].iov_len) {
      skip -= chunks_[index].iov_len;
      ++index;
    }
    int64_t position = from;
    while (position < to) {
      size_t count = 0;
      int64_t end = position;
      for (size_t i = index, offset = skip;
           i < chunks_.size() && count < batch_.size() && end < to; ++i, offset = 0) {
        const size_t piece = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(chunks_[i].iov_len - offset), to - end));
        batch_[count++] = {static_cast<char*>(chunks_[i].iov_base) + offset, piece};
        end += static_cast<int64_t>(piece);
      }
      if (count == 0) return EIO;  // the content ends before `to`
      errno = 0;
      const ssize_t written = RunBlocking([&] {
        return ::pwritev(fd, batch_.data(), static_cast<int>(count), position);
      });
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return FailureErrno();
      if (written == 0) return EIO;
      position += written;
      // Moves past what was written.
      size_t left = static_cast<size_t>(written);
      while (left > 0 && index < chunks_.size()) {
        const size_t rest = chunks_[index].iov_len - skip;
        if (left < rest) {
          skip += left;
          left = 0;
        } else {
          left -= rest;
          skip = 0;
          ++index;
        }
      }
    }
    return 0;
  }

 private:
  // What one pwritev takes at most.
  static constexpr size_t kMaxVectors = IOV_MAX;

  std::vector<iovec> chunks_;
  std::vector<iovec> batch_;
};

// Zeros, for the holes of a file written in place (FillHoles).
constexpr size_t kZeroBytes = 64 * 1024;
constexpr char kZeros[kZeroBytes] = {};

// Writes zeros to `fd` over [from, to); 0 or the errno of the write that
// failed. Allocates nothing.
int WriteZeros(int fd, int64_t from, int64_t to) {
  constexpr int kVectors = 16;
  iovec zeros[kVectors];
  for (iovec& entry : zeros) entry = {const_cast<char*>(kZeros), kZeroBytes};
  while (from < to) {
    const int64_t left = to - from;
    int count = 0;
    for (int64_t covered = 0; count < kVectors && covered < left; ++count) {
      zeros[count].iov_len = static_cast<size_t>(std::min<int64_t>(kZeroBytes, left - covered));
      covered += static_cast<int64_t>(zeros[count].iov_len);
    }
    errno = 0;
    const ssize_t written = RunBlocking([&] { return ::pwritev(fd, zeros, count, from); });
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return FailureErrno();
    if (written == 0) return EIO;
    from += written;
  }
  return 0;
}

// Gives the holes of the regular file `fd` within [0, end) (end at most its
// size) blocks of their own, by writing there the zeros they read as: the
// content stays what it was, and overwriting it later takes no new block.
// 0, or the errno of the call that failed. Where the file system does not
// tell holes (it reports the whole file as data), nothing is written.
int FillHoles(int fd, int64_t end) {
  int64_t position = 0;
  while (position < end) {
    errno = 0;
    const off_t hole = RunBlocking([&] { return ::lseek(fd, position, SEEK_HOLE); });
    if (hole < 0) return errno == ENXIO || errno == EINVAL ? 0 : FailureErrno();
    if (hole >= end) return 0;
    errno = 0;
    off_t data = RunBlocking([&] { return ::lseek(fd, hole, SEEK_DATA); });
    if (data < 0) {
      if (errno != ENXIO) return FailureErrno();
      data = end;  // a hole up to the end of the file
    }
    data = std::min<off_t>(data, end);
    if (const int error = WriteZeros(fd, hole, data); error != 0) return error;
    position = data;
  }
  return 0;
}

// Makes sure of the room for `length` bytes, the content `vectors`, in the
// regular file `fd` before its first byte is overwritten: within the
// process's file-size limit (RLIMIT_FSIZE, which the kernel would otherwise
// meet part way, with SIGXFSZ), and on the device. Sets `*written_from` to
// the offset from which the content is already in the file (the whole
// length when nothing was written). 0, or the errno of the failure (EFBIG,
// ENOSPC...), the file's content left as it was; `*cut_back_failed` is set
// in the one case it cannot be (see below). Allocates nothing.
//
// The room is reserved with fallocate, the size kept, so that the file
// still reads as before (space reserved beyond its end by a reservation
// that failed part way is given back).
//
// Choice: where the file system cannot reserve space (EOPNOTSUPP: ext2, an
// ext4 file without extents, ramfs, some network and FUSE file systems),
// the save is not refused, since it worked there before; the room is made
// by writing instead. The file's holes within the range kept are filled
// with the zeros they read as, and the new content beyond the old end is
// written there, the old bytes untouched; only then are the old bytes
// overwritten, which takes no new block on a file system that writes in
// place. The file system itself counts what each block takes, its block
// map included, which a comparison of the free space with the bytes to add
// cannot (an ext2 file past its twelfth block needs map blocks too). A
// write that does not fit fails and the file is cut back to its old size,
// whole; should that cut fail, `*cut_back_failed` says the file now goes on
// past its old end with part of the new content. There, and on
// copy-on-write file systems (btrfs), whose overwrite needs new blocks that
// a reservation of the old range does not give, a file system that does
// not report holes (it reads the whole file as data) or that needs blocks
// to overwrite can still cut the file when it fills.
//
// Choice: a failure to make room is reported as a write's failure, "File
// too large" or "No space left on device", the text every other save gives
// for a full disk or a size limit, so that one reply means one thing.
int MakeRoom(int fd, int64_t length, ContentVectors* vectors, int64_t* written_from,
             bool* cut_back_failed) {
  *written_from = length;
  *cut_back_failed = false;
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(length) > static_cast<uint64_t>(limit.rlim_cur)) {
    return EFBIG;
  }
  if (length == 0) return 0;
  struct stat old;
  if (RunBlocking([&] { return ::fstat(fd, &old); }) != 0) {
    return FailureErrno();
  }
  int reserved;
  do {
    errno = 0;
    reserved = RunBlocking([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); });
  } while (reserved != 0 && errno == EINTR);
  if (reserved == 0) return 0;
  int error = FailureErrno();
  if (error != EOPNOTSUPP && error != ENOSYS) {
    if (length > old.st_size) {
      RunBlocking([&] {
        return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old.st_size,
                           length - old.st_size);
      });
    }
    return error;
  }
  const int64_t kept = std::min<int64_t>(old.st_size, length);
  error = FillHoles(fd, kept);
  if (error == 0 && length > old.st_size) {
    error = vectors->Write(fd, old.st_size, length);
    if (error != 0 && RunBlocking([&] { return ::ftruncate(fd, old.st_size); }) != 0) {
      *cut_back_failed = true;
    }
  }
  if (error != 0) return error;
  *written_from = kept;
  return 0;
}

// How long an in-place save waits for a lock that another holds on its
// file before it fails (LockWholeFile).
//
// Choice: 5 seconds. Another evaluator's in-place save holds the lock from
// its room to its sync, which for a large placement (tens of megabytes,
// written and synced to a local disk) takes well under that; a lock held
// longer is a reader's or a tool's that does not end with a save, and the
// evaluator must not stop serving for it. The client's reply timeout is
// longer still, so that the failure reaches it as a reply.
constexpr absl::Duration kInPlaceLockWait = absl::Seconds(5);

// SetInPlaceLockWaitForTesting's bound in nanoseconds; 0 for kInPlaceLockWait.
std::atomic<int64_t> lock_wait_for_testing_ns{0};

absl::Duration InPlaceLockWait() {
  const int64_t ns = lock_wait_for_testing_ns.load(std::memory_order_relaxed);
  return ns > 0 ? absl::Nanoseconds(ns) : kInPlaceLockWait;
}

// A whole-file write lock of `fd` in `lock`.
void WholeFileWriteLock(struct flock* lock) {
  *lock = {};
  lock->l_type = F_WRLCK;
  lock->l_whence = SEEK_SET;
  lock->l_start = 0;
  lock->l_len = 0;  // to the end, wherever it goes
}

// What LockWholeFile found.
struct LockOutcome {
  bool held_by_another = false;  // still locked at the deadline: the save fails
  pid_t holder = 0;              // the holder's pid where the kernel names one, else <= 0
};

// Takes an open-file-description write lock on the whole of the file `fd`
// (F_OFD_SETLK, tried again after short pauses while another holds a lock
// that conflicts, up to InPlaceLockWait): two in-place saves of one file, in
// one process or in several, commit one after the other, each from its room
// to its sync. The lock goes when `fd` is closed.
//
// A write lock conflicts with any other lock on any byte of the file, read
// or write, OFD or POSIX (lockf, F_SETLK), and any user who may read the
// file may take a read lock: the wait is bounded so that such a lock, held
// for long, fails the save rather than stalling the process. Then
// `held_by_another` is set and `holder` is the holder's pid as F_OFD_GETLK
// reports it (-1 for an open-file-description lock, 0 for a process the
// kernel does not show in this one's PID namespace). A lock that goes
// between the last try and that look is taken after all. Allocates nothing.
//
// Choice: where the file system keeps no such locks (ENOLCK, EINVAL), the
// save is written unserialised, as it was before; it is not refused. So is
// any other failure of the call that is not a conflict (none is known).
LockOutcome LockWholeFile(int fd) {
  LockOutcome outcome;
  // On the steady clock: a change of the real-time clock moves no deadline.
  internal::GrowingPauses pauses(InPlaceLockWait());
  for (;;) {
    struct flock lock;
    WholeFileWriteLock(&lock);
    errno = 0;
    if (RunBlocking([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return outcome;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return outcome;  // unserialised
    if (!pauses.Pause()) break;
  }
  struct flock holder;
  WholeFileWriteLock(&holder);
  if (RunBlocking([&] { return ::fcntl(fd, F_OFD_GETLK, &holder); }) == 0 &&
      holder.l_type == F_UNLCK) {
    // Gone since the last try: one more.
    struct flock lock;
    WholeFileWriteLock(&lock);
    if (RunBlocking([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return outcome;
  }
  outcome.held_by_another = true;
  outcome.holder = holder.l_type == F_UNLCK ? 0 : holder.l_pid;
  return outcome;
}

// Whether the directory `fd` (O_PATH) is append-only (chattr +a): a file
// may be made there, but no name removed, renamed or replaced. False where
// the file system does not say.
bool IsAppendOnly(int fd) {
  struct statx attributes;
  if (RunBlocking([&] { return ::statx(fd, "", AT_EMPTY_PATH, 0, &attributes); }) != 0) {
    return false;
  }
  return (attributes.stx_attributes_mask & attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// One replacement of a local name, in one of three forms (see the header):
// a new file beside the name, renamed over it by Commit; a regular file
// written in place by Commit from the content held meanwhile; a FIFO or a
// character device written as a stream.
//
// The opener fills it step by step; from its first step on, whatever fails
// or throws leaves the object holding what was made, and its destructor
// (Abandon) removes the new file and closes every descriptor, so that a
// failure while opening, running out of memory included, leaves nothing
// behind. Abandon, the destructor and a Commit that has put the new file in
// place allocate nothing that may throw out of them.
class LocalReplacement final : public Replacement {
 public:
  // `name` is the replaced name, for messages; `synchronous` asks for
  // O_SYNC writes (MatchesSyncPattern).
  LocalReplacement(std::string name, bool synchronous)
      : name_(std::move(name)), synchronous_(synchronous) {}

  ~LocalReplacement() override { Abandon(); }

  const std::string& name() const { return name_; }

  File* file() override { return file_; }

  absl::Status Commit(const Options& options) override {
    if (file_ == nullptr) return absl::FailedPreconditionError("The replacement has ended");
    if (form_ == Form::kInPlace) return CommitInPlace();
    // Durable before it takes the name: a rename that reached the disk
    // ahead of the data would leave an empty file after a machine crash. A
    // pipe or a device has nothing to sync (LocalFile::Flush).
    Options flush_options = options;
    flush_options.mutable_flush()->set_flush_type(tech::file::FlushOptions::FROM_MACHINE);
    const absl::Status flushed = file_->Flush(flush_options);
    File* const file = std::exchange(file_, nullptr);
    const absl::Status closed = file->Close(options);
    const absl::Status written = flushed.ok() ? closed : flushed;
    if (form_ == Form::kStream) return written;
    if (!written.ok()) {
      RemoveNewFile();
      return written;
    }
    errno = 0;
    if (RunBlocking([&] {
          return ::renameat(directory_.get(), new_base_.c_str(), directory_.get(),
                            base_.c_str());
        }) != 0) {
      const int error = FailureErrno();
      RemoveNewFile();
      return LocalErrnoToStatus(error, absl::StrCat("rename failed for ", name_));
    }
    new_file_exists_ = false;
    SyncDirectory();
    return absl::OkStatus();
  }

  void Abandon() override {
    // The new file goes first: whatever happens next, nothing of it stays.
    if (new_file_exists_) RemoveNewFile();
    if (file_ != nullptr) {
      File* const file = std::exchange(file_, nullptr);
      held_ = nullptr;
      // A close that fails allocates its message; out of memory, the
      // message is dropped (the file is closed before it is made).
      try {
        file->Close(file::Defaults()).IgnoreError();
      } catch (const std::bad_alloc&) {
      }
    }
    target_.reset();
  }

  // The steps of opening, each OK or failed with the open's status.

  // Opens the FIFO or character device `base` in `walk`'s directory to be
  // written as a stream: the very node judged at the name, through its
  // descriptor `node` (O_PATH | O_NOFOLLOW; internal::OpenNodeWithinBound),
  // or, with `node` -1, the name itself, the kernel following links there
  // when `follow` (a link of the process file system, which no user can
  // swap). Leaves `*streamed` false when what was opened is no stream (the
  // name changed since it was looked at; nothing was written). Opening a FIFO waits for
  // its reader at most internal::StreamOpenWait; its writes end within
  // internal::StreamTransferWait of the open, and each waits for the reader
  // at most internal::StreamProgressWait (the descriptor stays
  // non-blocking; LocalFile bounds its writes). What was opened is judged on
  // its descriptor, since the name may hold something else by now than what
  // was looked at: a node no save may write is refused as the look at the
  // name refuses it (RefuseKind, the same text), and a FIFO opened at the
  // name is judged once more by the shared-directory rule
  // (NameWalk::MayOpenAtName), now that it is the one that will be written.
  // O_NOCTTY: a terminal written as a stream never becomes the process's
  // controlling terminal (whose hang-up would end the process).
  absl::Status OpenStream(const NameWalk& walk, const std::string& base, int node, bool follow,
                          const Options& options, bool* streamed) {
    *streamed = false;
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW) |
                      (synchronous_ ? O_SYNC : 0);
    const internal::BoundedOpen opened =
        node >= 0 ? internal::OpenNodeWithinBound(node, flags, 0)
                  : internal::OpenWithinBound(walk.directory(), base.c_str(), flags, 0);
    if (node >= 0 && opened.fd < 0 && opened.error == ENOENT) {
      return internal::JudgedNodeUnreachable(name_);
    }
    // A directory put at the name meanwhile: the refusal of one seen there.
    if (opened.fd < 0 && opened.error == EISDIR) return IsADirectory();
    if (opened.fd < 0) return BoundedOpenFailed(opened, name_);
    Descriptor fd(opened.fd);
    struct stat st;
    if (RunBlocking([&] { return ::fstat(fd.get(), &st); }) != 0) {
      return LocalErrnoToStatus(FailureErrno(), "Open failed");
    }
    RETURN_IF_ERROR(RefuseKind(st, name_));
    if (!IsStream(st)) return absl::OkStatus();
    if (!follow) RETURN_IF_ERROR(walk.MayOpenAtName(st, base));
    RETURN_IF_ERROR(AdoptStream(fd.release(), options));
    form_ = Form::kStream;
    *streamed = true;
    return absl::OkStatus();
  }

  // Opens the regular file `old` at `base` in `walk`'s directory to be
  // written in place by Commit: the very node judged at the name, through
  // its descriptor `node` (O_PATH | O_NOFOLLOW; internal::
  // OpenNodeWithinBound); `error` and `why` say why it is not replaced (the
  // directory refuses the new file, or its rename), for the failures.
  // Nothing of the file changes before Commit.
  //
  // Choice: such a file is written in place, as saves did before they
  // replaced files, rather than refused: a user who may write the file but
  // not its directory (a shared results file in a directory of another
  // user) relied on it, and in place keeps everything set on the file. The
  // cost is atomicity, in this case only: Commit makes sure of the room
  // before it overwrites a byte, so that a full disk or a size limit fails
  // with the file whole, but a kill (or a failing device) while it writes
  // leaves the file cut or mixed. It is done only where it cannot be turned
  // against the process: the file opened is the node judged at the name
  // (no link followed: the walk judged every link before it), opened
  // without waiting, and is checked once more to be the file that was
  // looked at; in a sticky
  // directory the file must be the process's user's or the directory
  // owner's (the kernel's fs.protected_regular rule: a file another user
  // left in a shared directory is not written into), else the failure
  // names the directory and why.
  //
  // A lease that another process holds on the file (F_SETLEASE, as file
  // servers take) is waited for as the other opens wait for one
  // (internal::OpenWithinBound, up to internal::StreamOpenWait, 60 s): the
  // open asks the holder to give it up, and the save goes on once it has.
  // Still held at the bound, the save fails with a text that names the
  // lease, the file as it was.
  //
  // Choice: that bound is longer than the kernel's lease-break time
  // (/proc/sys/fs/lease-break-time, 45 s by default), after which the
  // kernel takes a lease that was not given up, so that with the default a
  // holder that never answers costs the save 45 s and the save is written.
  // A shorter bound would not spare the lease: the first open has asked for
  // it, and the kernel breaks it at that time whatever the save does next,
  // so that giving up sooner would cost both the holder's lease and the
  // save. The bound runs out first only where the break time is set longer,
  // or where the holder takes a new lease each time one is broken.
  absl::Status OpenInPlace(const NameWalk& walk, int node, const struct stat& old, int error,
                           const std::string& why) {
    // A file of the kernel's pseudo file systems (an attribute under /sys,
    // a cgroup's control file: their directories let no new file be made)
    // holds no stored bytes, and a write of it acts: refused as a block
    // device is, judged on the node looked at, nothing opened.
    quorix::KernelFileSystem file_system;
    if (const long asked =
            RunBlocking([&] { return quorix::KernelFileSystemOf(node, &file_system); });
        quorix_raw::RawFailed(asked)) {
      return OpenFailed(static_cast<int>(-asked), name_);
    }
    if (const InputDevice refused = internal::KernelFileRefusal(file_system);
        refused != InputDevice::kNone) {
      return absl::InvalidArgumentError(
          absl::StrCat("Cannot write ", name_, ": it is ", RefusedInputKind(refused)));
    }
    struct stat directory;
    if (RunBlocking([&] { return ::fstat(walk.directory(), &directory); }) != 0) {
      return OpenFailed(error, name_);
    }
    // The sticky directory's rule on the file's owner. Judged on the file
    // that was looked at, so that another user's file is not even opened
    // (an open would break a lease its owner holds), and once more on the
    // file that was opened, below: the rule holds for what is written.
    const auto refused_in_sticky = [&](const struct stat& file) -> absl::Status {
      if ((directory.st_mode & S_ISVTX) == 0 || file.st_uid == ::geteuid() ||
          file.st_uid == directory.st_uid) {
        return absl::OkStatus();
      }
      return OpenFailedBecause(
          error, name_,
          absl::StrCat(why, ", and the file, of uid ", file.st_uid,
                       " in that sticky directory, is not written in place"));
    };
    RETURN_IF_ERROR(refused_in_sticky(old));
    // Non-blocking; a lease is waited for as every open waits for one (see
    // above). O_NOCTTY as every open of a stream has.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (synchronous_ ? O_SYNC : 0);
    const internal::BoundedOpen opened =
        internal::OpenNodeWithinBound(node, flags, 0, internal::OpenWaitsFor::kLeaseOnly);
    if (opened.fd < 0 && opened.error == ENOENT) return internal::JudgedNodeUnreachable(name_);
    // The file cannot be written either (EACCES): the plain failure is true.
    if (opened.fd < 0) return BoundedOpenFailed(opened, name_);
    target_.reset(opened.fd);
    struct stat now;
    if (RunBlocking([&] { return ::fstat(target_.get(), &now); }) != 0) {
      return OpenFailed(FailureErrno(), name_);
    }
    if (!S_ISREG(now.st_mode) || now.st_dev != old.st_dev || now.st_ino != old.st_ino) {
      return OpenFailedBecause(error, name_,
                               absl::StrCat(why, ", and the name changed while it was opened"));
    }
    RETURN_IF_ERROR(refused_in_sticky(now));
    const int status_flags = RunBlocking([&] { return ::fcntl(target_.get(), F_GETFL); });
    if (status_flags < 0 ||
        RunBlocking(
            [&] { return ::fcntl(target_.get(), F_SETFL, status_flags & ~O_NONBLOCK); }) != 0) {
      return OpenFailed(FailureErrno(), name_);
    }
    held_ = new HeldContent(name_);
    file_ = held_;
    form_ = Form::kInPlace;
    return absl::OkStatus();
  }

  // Creates the new file beside `base` in `walk`'s directory, taking the
  // walk's directory on success; `old` is the regular file it replaces, or
  // null. When the directory refuses the new file, `*create_error` is the
  // errno (else 0).
  absl::Status CreateNewFile(NameWalk* walk, const std::string& base, const struct stat* old,
                             int permissions, const Options& options, int* create_error) {
    *create_error = 0;
    base_ = base;
    // The new file: created here and now, never a file or a link that was
    // there (O_EXCL refuses both; O_NOFOLLOW says so once more). One that
    // replaces a regular file starts private and gets the old file's
    // attributes before anything is written to it.
    const int create_mode = old != nullptr ? kPrivateMode : permissions;
    const int flags =
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (synchronous_ ? O_SYNC : 0);
    Descriptor fd;
    for (int attempt = 0; attempt < kMaxNameAttempts && fd.get() < 0; ++attempt) {
      new_base_ = NewFileName(base);
      errno = 0;
      fd.reset(RunBlocking(
          [&] { return ::openat(walk->directory(), new_base_.c_str(), flags, create_mode); }));
      if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) {
      *create_error = FailureErrno();
      return OpenFailed(*create_error, name_);
    }
    directory_.reset(walk->ReleaseDirectory());
    new_file_exists_ = true;
    form_ = Form::kNewFile;
    if (old != nullptr) RETURN_IF_ERROR(KeepAttributes(fd.get(), *old, name_));
    return AdoptStream(fd.release(), options);
  }

 private:
  enum class Form {
    kNone,     // nothing made yet
    kNewFile,  // a new file beside the name (file_, a LocalFile), renamed over it
    kInPlace,  // the old file (target_), written over from held_ by Commit
    kStream,   // a FIFO or character device, written through file_ (a LocalFile)
  };

  // Makes the descriptor `fd` (taken whatever happens) the LocalFile file_.
  absl::Status AdoptStream(int fd, const Options& options) {
    Descriptor owned(fd);
    auto* const file = new LocalFile(name_, "w", options);
    file_ = file;
    // AdoptLocalDescriptor closes the descriptor when it fails.
    return AdoptLocalDescriptor(file, owned.release(), synchronous_);
  }

  // Writes the held content over the old file: room first, then every
  // byte, then the file cut to the new length and synced, all under a lock
  // of the whole file, so that two in-place saves of one file do not mix.
  // Nothing is allocated from the first byte written on, so that running
  // out of memory cannot stop it part way; a failure then is told with a
  // text made ahead when its own text cannot be made.
  absl::Status CommitInPlace() {
    const absl::Cord& content = held_->content();
    const int fd = target_.get();
    const int64_t length = static_cast<int64_t>(content.size());
    ContentVectors vectors(content);
    // Choice: a failure after the first byte whose text cannot be made for
    // want of memory replies this one, made now: DATA_LOSS, since the file
    // may be cut, and without the reason, which could not be told. The
    // "Out of memory" reply would say the file is as it was.
    const absl::Status untold = absl::DataLossError(
        absl::StrCat("The in-place save of ", name_,
                     " failed part way, and memory ran out telling why; ", name_,
                     ", written in place, may now be cut or mixed"));
    if (const LockOutcome locked = LockWholeFile(fd); locked.held_by_another) {
      Abandon();  // nothing of the file changed
      return LockedByAnother(locked.holder);
    }
    int64_t written_from = length;
    bool cut_back_failed = false;
    int error = MakeRoom(fd, length, &vectors, &written_from, &cut_back_failed);
    if (error != 0) {
      Abandon();
      // The file is as it was: the failure's text may run out of memory
      // ("Out of memory" then tells the truth).
      if (!cut_back_failed) return LocalErrnoToStatus(error, "LocalFile::SharedWrite");
      try {
        return InPlaceFailure(LocalErrnoToStatus(error, "LocalFile::SharedWrite"), untold);
      } catch (const std::bad_alloc&) {
        return untold;
      }
    }
    enum class Step { kWrite, kCut, kSync, kClose } step = Step::kWrite;
    error = vectors.Write(fd, 0, written_from);
    if (error == 0) {
      step = Step::kCut;
      if (RunBlocking([&] { return ::ftruncate(fd, length); }) != 0) error = FailureErrno();
    }
    if (error == 0 && !synchronous_) {
      step = Step::kSync;
      if (RunBlocking([&] { return ::fsync(fd); }) != 0) error = FailureErrno();
    }
    if (error == 0) {
      step = Step::kClose;
      errno = 0;
      // Linux closes the descriptor even when close reports EINTR.
      if (RunBlocking([&] { return ::close(target_.release()); }) != 0 && errno != EINTR) {
        error = FailureErrno();
      }
    }
    Abandon();  // the held content goes, and the lock with the descriptor
    if (error == 0) return absl::OkStatus();
    try {
      absl::Status failed;
      switch (step) {
        case Step::kWrite:
          failed = LocalErrnoToStatus(error, "LocalFile::SharedWrite");
          break;
        case Step::kCut:
          failed = LocalErrnoToStatus(error, absl::StrCat("ftruncate failed for ", name_));
          break;
        case Step::kSync:
          failed = LocalErrnoToStatus(error, absl::StrCat("fsync failed on ", name_));
          break;
        case Step::kClose:
          failed = LocalErrnoToStatus(error, absl::StrCat("close failed for ", name_));
          break;
      }
      return InPlaceFailure(failed, untold);
    } catch (const std::bad_alloc&) {
      return untold;
    }
  }

  // The failure of an in-place save whose file another process kept locked
  // past the wait (LockWholeFile), `holder` the pid it reported. Nothing
  // of the file changed, so running out of memory here tells the truth.
  //
  // Choice: the text names the holder's pid where the kernel gives one (a
  // POSIX lock of a process in sight), so that the user can find it;
  // otherwise it says why there is none.
  absl::Status LockedByAnother(pid_t holder) const {
    const absl::Status failed = LocalErrnoToStatus(EAGAIN, absl::StrCat("lock failed for ", name_));
    std::string who;
    if (holder > 0) {
      who = absl::StrCat("pid ", holder);
    } else if (holder == -1) {
      who = "an open-file-description lock, which names no process";
    } else {
      who = "a process that the kernel does not name here";
    }
    return absl::Status(
        failed.code(),
        absl::StrCat(failed.message(), ": the file is locked by another process (", who,
                     ") for longer than the save waits (",
                     absl::FormatDuration(InPlaceLockWait()), "); it is left as it was"));
  }

  // `failed`, a failure of an in-place save after the old bytes began to
  // change, with the reply's word that they did; `untold` when that text
  // cannot be made for want of memory.
  absl::Status InPlaceFailure(const absl::Status& failed, const absl::Status& untold) const {
    try {
      return absl::Status(failed.code(),
                          absl::StrCat(failed.message(), "; ", name_,
                                       ", written in place, may now be cut or mixed"));
    } catch (const std::bad_alloc&) {
      return untold;
    }
  }

  void RemoveNewFile() {
    new_file_exists_ = false;
    if (RunBlocking([&] { return ::unlinkat(directory_.get(), new_base_.c_str(), 0); }) != 0) {
      const int error = errno;
      LogUnlessOutOfMemory([&] {
        LOG(WARNING) << "Could not remove the unused new file "
                     << base_logging::LogEscaped(new_base_) << " beside "
                     << base_logging::LogEscaped(name_) << ": " << std::strerror(error);
      });
    }
  }

  // Choice: the directory is synced after the rename, so that the new name
  // survives a crash of the machine as the data does (the writers promised
  // a durable file before renames came in). Its failure cannot be reported
  // as the save's: the rename is done and the old file is gone, so a
  // failed save would be a false report. It is logged, and the save stands.
  void SyncDirectory() {
    errno = 0;
    const Descriptor readable(RunBlocking(
        [&] { return ::openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // A directory the process may write but not read cannot be opened to
    // be synced; the rename stands unsynced.
    if (readable.get() < 0) return;
    if (RunBlocking([&] { return ::fsync(readable.get()); }) != 0 && errno != EINVAL) {
      const int error = errno;
      LogUnlessOutOfMemory([&] {
        LOG(WARNING) << "fsync of the directory of " << base_logging::LogEscaped(name_)
                     << " failed: " << std::strerror(error);
      });
    }
  }

  const std::string name_;
  const bool synchronous_;
  Form form_ = Form::kNone;
  File* file_ = nullptr;          // what the caller writes; null once ended
  HeldContent* held_ = nullptr;   // file_ when kInPlace
  Descriptor directory_;          // kNewFile: the directory (O_PATH)
  std::string base_;              // kNewFile: the name in it
  std::string new_base_;          // kNewFile: the new file's name in it
  bool new_file_exists_ = false;  // kNewFile: made and not yet renamed or removed
  Descriptor target_;             // kInPlace: the old file, open for writing
};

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
    LOG(WARNING) << "The save of " << base_logging::LogEscaped(name)
                 << " cannot keep the owner of the file it replaces (uid "
                 << old.st_uid << "): " << std::strerror(owner_error)
                 << "; the new file belongs to uid " << now.st_uid;
  }
  if (!group_kept) {
    LOG(WARNING) << "The save of " << base_logging::LogEscaped(name)
                 << " cannot keep the group of the file it replaces (gid "
                 << old.st_gid << "): " << std::strerror(group_error)
                 << "; the new file has gid " << now.st_gid
                 << " and mode " << Octal(mode).text << " (was " << Octal(old_mode).text
                 << "), no wider for the new group";
  }
  if ((old_mode & 07000) != 0) {
    LOG(WARNING) << "The save of " << base_logging::LogEscaped(name)
                 << " does not carry over the set-ID and sticky bits of the file it replaces "
                    "(mode "
                 << Octal(old_mode).text << "); the new file has mode " << Octal(mode).text;
  }
  return absl::OkStatus();
}

// The failure for a name that ends in "/" ("p.plc/"), which names a
// directory: what opening it for writing gives. A regular file (or any
// other node that is not a directory) before the slash fails with "Not a
// directory", the file named; a directory there, or nothing (which open
// with O_CREAT calls EISDIR), with "Open failed: Is a directory".
absl::Status RefuseDirectoryName(NameWalk* walk, absl::string_view path) {
  absl::string_view stem = path;
  while (stem.size() > 1 && absl::EndsWith(stem, "/")) stem.remove_suffix(1);
  const std::string last(file::Basename(stem));
  if (last.empty()) return IsADirectory();  // "/"
  RETURN_IF_ERROR(walk->Enter(file::Dirname(stem)));
  struct stat st;
  errno = 0;
  if (RunBlocking([&] {
        return ::fstatat(walk->directory(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    if (errno == ENOENT) return IsADirectory();
    return OpenFailed(FailureErrno(), walk->name());
  }
  // Links on the way are judged as in any directory of a name.
  RETURN_IF_ERROR(walk->Enter(last));
  return IsADirectory();
}

}  // namespace

namespace internal {

void SetInPlaceLockWaitForTesting(absl::Duration wait) {
  lock_wait_for_testing_ns.store(wait > absl::ZeroDuration() ? absl::ToInt64Nanoseconds(wait) : 0,
                                 std::memory_order_relaxed);
}

}  // namespace internal

absl::Status OpenLocalReplacement(absl::string_view name_view,
                                  std::unique_ptr<Replacement>* replacement,
                                  const Options& options) {
  replacement->reset();
  const std::string name(name_view);
  // Choice: a name of PATH_MAX bytes or more is refused as the kernel
  // refuses it in any other call ("File name too long"), although the walk,
  // which passes the kernel one component at a time, could reach it: a
  // restore of the same name fails so, and a save should not write a file
  // that no restore can read back.
  if (name.size() >= PATH_MAX) return OpenFailed(ENAMETOOLONG, name);
  const int permissions = options.open_file().has_stat() && options.open_file().stat().has_mode()
                              ? static_cast<int>(options.open_file().stat().mode())
                              : 0666;
  // Made before anything else, so that from here on whatever is opened or
  // created belongs to it, and its destructor removes it on any failure.
  auto opened = std::make_unique<LocalReplacement>(
      name, internal::MatchesSyncPattern(name.c_str()));

  // The name is walked to its directory; a link at the name that may be
  // followed and leads to a regular file or a FIFO has its text walked in
  // turn from the link's directory, so that what it leads to is judged
  // and replaced where it lies, with every link on the way judged.
  //
  // What stands at the name is opened first (O_PATH | O_NOFOLLOW: nothing
  // is read, no device is opened, no FIFO waited on, no link followed) and
  // judged on that descriptor: a link's text is read from the link that was
  // judged, and a file is the one its owner and mode were judged on, so
  // that a name swapped meanwhile (renameat2 RENAME_EXCHANGE, by anyone
  // who may write the directory) never gets another user's link followed.
  // What is opened afterwards to be written at the name (a stream, a file
  // in place) is that very node, opened through its descriptor, and judged
  // again on the descriptor opened.
  NameWalk walk(opened->name());
  std::string path = name;
  std::string base;
  struct stat st;
  bool exists = false;
  Descriptor at_name;  // what stands at the name, O_PATH | O_NOFOLLOW
  for (;;) {
    base = std::string(file::Basename(path));
    if (base.empty()) return RefuseDirectoryName(&walk, path);
    // A name that ends in "." or ".." names a directory when the walk to it
    // succeeds, and fails as that walk fails otherwise ("FILE/." is "Not a
    // directory", as the kernel has it).
    if (base == "." || base == "..") {
      RETURN_IF_ERROR(walk.Enter(path));
      return IsADirectory();
    }
    RETURN_IF_ERROR(walk.Enter(file::Dirname(path)));
    errno = 0;
    at_name.reset(RunBlocking([&] {
      return ::openat(walk.directory(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }));
    exists = at_name.get() >= 0 && RunBlocking([&] { return ::fstat(at_name.get(), &st); }) == 0;
    if (!exists) {
      if (errno != ENOENT) return OpenFailed(FailureErrno(), name);
      break;
    }
    RETURN_IF_ERROR(RefuseKind(st, name));
    if (IsStream(st)) {
      RETURN_IF_ERROR(walk.MayOpenAtName(st, base));
      bool streamed = false;
      RETURN_IF_ERROR(opened->OpenStream(walk, base, at_name.get(), /*follow=*/false, options,
                                         &streamed));
      if (streamed) {
        *replacement = std::move(opened);
        return absl::OkStatus();
      }
    }
    if (!S_ISLNK(st.st_mode) || !walk.MayFollowAtName(st)) break;
    // Where the link leads, through the name: it decides only whether the
    // link dangles (and is replaced), fails, or leads to a stream of the
    // process file system, whose names no user can swap. Its text, which
    // is walked, is read from the link judged above.
    struct stat target;
    errno = 0;
    if (RunBlocking([&] { return ::fstatat(walk.directory(), base.c_str(), &target, 0); }) != 0) {
      const int error = FailureErrno();
      // Choice: a link that leads nowhere (ENOENT, or ENOTDIR: its text
      // goes through something that is not a directory) is dangling and is
      // replaced by the file, as before. Any other failure to follow it
      // fails the save with its reason: ELOOP past the kernel's bound of
      // links ("Too many levels of symbolic links"), EACCES for a
      // directory on the way that the process may not search. The user's
      // own link is never replaced because its target could not be seen.
      if (error == ENOENT || error == ENOTDIR) break;
      return OpenFailed(error, name);
    }
    RETURN_IF_ERROR(RefuseKind(target, name));
    if (IsStream(target) && walk.OnProcessFileSystem()) {
      // /proc/self/fd/1 (where /dev/stdout leads): the kernel follows the
      // link to the stream, which no name stands for (a pipe, a terminal).
      bool streamed = false;
      RETURN_IF_ERROR(
          opened->OpenStream(walk, base, /*node=*/-1, /*follow=*/true, options, &streamed));
      if (streamed) {
        *replacement = std::move(opened);
        return absl::OkStatus();
      }
      break;
    }
    RETURN_IF_ERROR(walk.CountLink());
    ASSIGN_OR_RETURN(path, walk.ReadLinkOf(at_name.get()));
  }

  const bool replaces_file = exists && S_ISREG(st.st_mode);
  if (replaces_file) {
    RETURN_IF_ERROR(walk.MayOpenAtName(st, base));
    // Choice: a regular file the process may not write is not replaced,
    // even where its directory would allow it: saves refused it when they
    // wrote in place, and a user who took the write bits away (chmod a-w)
    // counts on the file staying. The failure is the one that writing it
    // gives. Asked of the file judged above (at_name).
    if (const int error = WriteAccessOf(at_name.get(), walk.directory(), base);
        error == EACCES || error == EPERM) {
      return OpenFailed(error, name);
    }
    // A sticky directory that lets the process create the new file but
    // will refuse its rename (the process owns neither the file nor the
    // directory): the file is written in place, where that is allowed,
    // rather than a new file written to no avail. (Where the new file
    // cannot be made either, that failure comes first, below.)
    //
    // Choice: the refusal is foreseen from the kernel's sticky-directory
    // rule (MayReplaceIn) rather than met at Commit: a save in place needs
    // the whole content held before the first byte changes, which a save
    // whose rename failed no longer has at hand. A rename refused all the
    // same (a security module, say) fails the save with "rename failed for
    // <name>: <reason>", the old file kept and the new one removed.
    struct stat directory;
    if (RunBlocking([&] { return ::fstat(walk.directory(), &directory); }) != 0) {
      return OpenFailed(FailureErrno(), name);
    }
    if (!MayReplaceIn(directory, st) &&
        RunBlocking([&] {
          return ::faccessat(walk.directory(), ".", W_OK | X_OK, AT_EACCESS);
        }) == 0) {
      RETURN_IF_ERROR(opened->OpenInPlace(
          walk, at_name.get(), st, EPERM,
          absl::StrCat("the sticky directory ", walk.directory_name(),
                       " does not let this process replace the file (only the file's owner or "
                       "the directory's may)")));
      *replacement = std::move(opened);
      return absl::OkStatus();
    }
  }
  // Choice: an append-only directory (chattr +a) lets the new file be made
  // but neither renamed over the name nor removed, so that every save would
  // fail at its rename and leave its new file behind. It is foreseen, as an
  // immutable directory is met at the create: a regular file is written in
  // place; a new name (or a link at the name, which a rename would replace)
  // is refused before anything is made, since a file made there under the
  // name itself could not be taken back if the save failed.
  if (IsAppendOnly(walk.directory())) {
    const std::string why =
        absl::StrCat("the directory ", walk.directory_name(),
                     " is append-only (no name in it may be replaced or removed)");
    if (!replaces_file) {
      return OpenFailedBecause(EPERM, name, absl::StrCat(why, ", and no new file is made there"));
    }
    RETURN_IF_ERROR(opened->OpenInPlace(walk, at_name.get(), st, EPERM, why));
    *replacement = std::move(opened);
    return absl::OkStatus();
  }
  int create_error = 0;
  absl::Status created = opened->CreateNewFile(&walk, base, replaces_file ? &st : nullptr,
                                               permissions, options, &create_error);
  if (!created.ok() && replaces_file && (create_error == EACCES || create_error == EPERM)) {
    created = opened->OpenInPlace(
        walk, at_name.get(), st, create_error,
        absl::StrCat("the directory ", walk.directory_name(),
                     " does not let this process create the new file of the save (",
                     std::strerror(create_error), ")"));
  }
  RETURN_IF_ERROR(created);
  *replacement = std::move(opened);
  return absl::OkStatus();
}

absl::Status LocalFileFactory::OpenReplacement(absl::string_view path,
                                               std::unique_ptr<Replacement>* replacement,
                                               const Options& options) {
  return OpenLocalReplacement(file::CanonicalName(path), replacement, options);
}

}  // namespace file::localfile
