// The local back end's factory: its flags, how mode strings and open options
// become open(2) flags, and its registration by the module "localfile".
#include <fcntl.h>
#include <regex.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "base/judged_open.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/quorixinit.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/file.h"
#include "file/base/path.h"
#include "util/os/core/buffer_cache.h"
#include "util/task/errno_mapping.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"

DEFINE_V1_FLAG(string, osync_files_re, "",
               "If a filename matches this regular expression, it is opened in O_SYNC mode.  "
               "Improves performance if you intend to do a lot of small-writes followed by "
               "Flush. Currently only applies to normal files.");
DEFINE_V1_FLAG(bool, allow_localfile_snapshot, false,
               "Whether to allow Snapshot operation on localfile using copy");

ABSL_FLAG(int64_t, localfile_max_read_buffer_size, 2097152,
          "When reading from the file system via LocalFile, do not allocate buffers larger "
          "than this size. This implicitly limits the max fragment size of resulting Cords.");
ABSL_FLAG(bool, localfile_forward_binary_mode_flag, false,
          "file::localfile would previously forward binary mode strings (such as \"wb\" or "
          "\"r+b\") to fopen() rather than interpreting the strings and passing them to "
          "open(); doing so removes support for some features of Open().  Since the \"b\" "
          "suffix has no effect in POSIX, we now ignore it.  Setting this flag reverts to the "
          "old behavior.");
ABSL_RETIRED_FLAG(bool, localfile_allow_mode_to_affect_sticky_attribute, false, "retired");
// A pattern that does not compile ends start-up, not the first open.
REGISTER_FLAG_VALUE_CHECK(osync_files_re, &file::localfile::internal::CheckSyncPattern);

namespace file::localfile {
namespace internal {
namespace {

// The synchronous-name pattern: compiled at most once, never freed.
absl::Mutex sync_pattern_mu(absl::kConstInit);
std::atomic<const regex_t*> sync_pattern{nullptr};

}  // namespace

int OpenFlagsForMode(absl::string_view mode, bool forward_binary_mode) {
  if (mode.empty() || mode.size() > 3) return kUnparsedMode;
  int read_only;
  int read_write;
  switch (mode[0]) {
    case 'r':
      read_only = O_RDONLY;
      read_write = O_RDWR;
      break;
    case 'w':
      read_only = O_WRONLY | O_CREAT | O_TRUNC;
      read_write = O_RDWR | O_CREAT | O_TRUNC;
      break;
    case 'a':
      read_only = O_WRONLY | O_CREAT | O_APPEND;
      read_write = O_RDWR | O_CREAT | O_APPEND;
      break;
    default:
      return kUnparsedMode;
  }
  const absl::string_view rest = mode.substr(1);
  if (rest.empty()) return read_only;
  if (rest == "+") return read_write;
  if (forward_binary_mode) return kUnparsedMode;
  if (rest == "b" || rest == "t") return read_only;
  if (rest == "b+" || rest == "+b" || rest == "t+" || rest == "+t") return read_write;
  return kUnparsedMode;
}

namespace {

// Compiles `pattern` as the synchronous-name pattern is compiled. On
// failure returns false with the complaint "Bad RE \"<pattern>\": <regerror
// text, at most 1000 bytes>" in *complaint; nothing then needs freeing.
bool CompileSyncPattern(const std::string& pattern, regex_t* compiled, std::string* complaint) {
  const int error = ::regcomp(compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (error == 0) return true;
  char text[1000];
  ::regerror(error, compiled, text, sizeof(text));
  *complaint = absl::StrCat("Bad RE \"", pattern, "\": ", text);
  return false;
}

}  // namespace

absl::Status CheckSyncPattern(absl::string_view pattern) {
  if (pattern.empty()) return absl::OkStatus();
  regex_t compiled;
  std::string complaint;
  if (!CompileSyncPattern(std::string(pattern), &compiled, &complaint)) {
    return absl::InvalidArgumentError(complaint);
  }
  ::regfree(&compiled);
  return absl::OkStatus();
}

void CompileSyncPatternOnce() {
  absl::MutexLock lock(&sync_pattern_mu);
  if (sync_pattern.load(std::memory_order_relaxed) != nullptr) return;
  const std::string pattern = FLAGS_osync_files_re;
  if (pattern.empty()) return;
  auto* compiled = new regex_t;
  std::string complaint;
  // Reached only by a value set in code: the command line's is checked at
  // start-up (CheckSyncPattern).
  if (!CompileSyncPattern(pattern, compiled, &complaint)) {
    LOG(FATAL) << base_logging::LogEscaped(complaint);
  }
  sync_pattern.store(compiled, std::memory_order_release);
}

bool MatchesSyncPattern(const char* name) {
  const regex_t* pattern = sync_pattern.load(std::memory_order_acquire);
  return pattern != nullptr && ::regexec(pattern, name, 0, nullptr, 0) == 0;
}

namespace {

// Choice: 60 seconds for another process to open a named pipe that the
// evaluator opens (StreamOpenWait), and 60 seconds for the whole transfer
// once the pipe is open, from the open to its last byte
// (StreamTransferWait), whatever the other end does meanwhile: a writer
// that never stops, or a reader that takes a piece now and then, runs it
// out as surely as one that stops. A reader or writer that a user or a
// script starts beside the request comes within a second or two, and a
// program that reads a placement as it comes takes each piece at once
// (a placement of a million nodes is some 30 MB, seconds through a pipe);
// one that has not come, or has not finished, in a minute is not coming,
// and the evaluator must not stop serving for it. A wait for the other end
// to move a byte (StreamProgressWait) has the same bound, so that in
// production the transfer's bound, which starts first, is the one that
// runs out; tests shorten either alone. All stay well under the client's
// reply timeout (600 s by default; a save waits at most the open's bound
// and then the transfer's), so that the failure reaches the client as a
// reply.
constexpr absl::Duration kStreamOpenWait = absl::Seconds(60);
constexpr absl::Duration kStreamTransferWait = absl::Seconds(60);
constexpr absl::Duration kStreamProgressWait = absl::Seconds(60);
constexpr absl::Duration kFirstPause = absl::Milliseconds(2);
constexpr absl::Duration kLongestPause = absl::Milliseconds(50);

// The test seams' bounds in nanoseconds; 0 for the production ones.
std::atomic<int64_t> stream_open_wait_for_testing_ns{0};
std::atomic<int64_t> stream_transfer_wait_for_testing_ns{0};
std::atomic<int64_t> stream_progress_wait_for_testing_ns{0};

int64_t TestingNanos(absl::Duration wait) {
  return wait > absl::ZeroDuration() ? absl::ToInt64Nanoseconds(wait) : 0;
}

// Whether `name` in `directory` is a FIFO now (the link at it followed
// unless `flags` say O_NOFOLLOW).
bool IsFifoAt(int directory, const char* name, int flags) {
  struct stat st;
  return base::scheduling::RunBlocking([&] {
           return ::fstatat(directory, name, &st,
                            (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0);
         }) == 0 &&
         S_ISFIFO(st.st_mode);
}

// What /proc/locks says of leases on a file.
enum class LeaseListing { kListed, kNotListed, kUnknown };

// Whether the line `line` of /proc/locks is a lease on the file of
// `device` and `inode`: "<n>: LEASE  <state> <type> <pid>
// <major>:<minor>:<inode> <start> <end>", the device's numbers in hex. A
// waiter's line has "->" where the kind stands.
bool IsLeaseLineOn(absl::string_view line, dev_t device, ino_t inode) {
  int field = 0;
  for (absl::string_view word : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
    if (field == 1 && word != "LEASE") return false;
    if (field == 5) {
      const size_t first = word.find(':');
      const size_t second = first == absl::string_view::npos ? first : word.find(':', first + 1);
      if (second == absl::string_view::npos) return false;
      unsigned int device_major = 0;
      unsigned int device_minor = 0;
      uint64_t number = 0;
      return absl::SimpleHexAtoi(word.substr(0, first), &device_major) &&
             absl::SimpleHexAtoi(word.substr(first + 1, second - first - 1), &device_minor) &&
             absl::SimpleAtoi(word.substr(second + 1), &number) &&
             device_major == major(device) && device_minor == minor(device) &&
             number == static_cast<uint64_t>(inode);
    }
    ++field;
  }
  return false;
}

// Whether /proc/locks lists a lease (F_SETLEASE, held or being broken) on
// the file of device `device` and inode `inode` (as fstat gives them):
// kUnknown when the list cannot be read. Waiters on a lease ("->" lines)
// and NFS delegations ("DELEG") are not counted. Allocates nothing.
//
// Choice: the list is the one place that tells of another process's lease:
// F_GETLEASE tells only of a lease that the caller's own open file holds.
// The kernel leaves out of it the locks and leases of processes that the
// PID namespace of /proc does not see (a holder outside a container), so
// that kNotListed says what the list shows, no more.
LeaseListing LeaseListedOn(dev_t device, ino_t inode) {
  errno = 0;
  const int fd = base::scheduling::RunBlocking(
      [] { return ::open("/proc/locks", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LeaseListing::kUnknown;
  // Its lines are under 100 bytes; one too long for the buffer (none the
  // kernel writes) is passed over whole.
  char buffer[4096];
  size_t held = 0;       // bytes of an unfinished line at the buffer's start
  bool passing = false;  // within a line too long for the buffer
  LeaseListing listing = LeaseListing::kNotListed;
  while (listing == LeaseListing::kNotListed) {
    errno = 0;
    const ssize_t got = base::scheduling::RunBlocking(
        [&] { return ::read(fd, buffer + held, sizeof(buffer) - held); });
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) listing = LeaseListing::kUnknown;
    if (got <= 0) break;
    const size_t end = held + static_cast<size_t>(got);
    size_t start = 0;
    while (const void* line_end = std::memchr(buffer + start, '\n', end - start)) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(line_end) - buffer);
      if (!passing &&
          IsLeaseLineOn(absl::string_view(buffer + start, stop - start), device, inode)) {
        listing = LeaseListing::kListed;
        break;
      }
      passing = false;
      start = stop + 1;
    }
    held = end - start;
    if (held == sizeof(buffer)) {
      passing = true;
      held = 0;
    } else {
      std::memmove(buffer, buffer + start, held);
    }
  }
  ::close(fd);
  return listing;
}

// LeaseListedOn for `name` in `directory` (the link at it followed unless
// `flags` say O_NOFOLLOW); kUnknown when it cannot be looked at.
LeaseListing LeaseListingAt(int directory, const char* name, int flags) {
  struct stat st;
  if (base::scheduling::RunBlocking([&] {
        return ::fstatat(directory, name, &st,
                         (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0);
      }) != 0) {
    return LeaseListing::kUnknown;
  }
  return LeaseListedOn(st.st_dev, st.st_ino);
}

}  // namespace

GrowingPauses::GrowingPauses(absl::Duration bound)
    : deadline_(base::scheduling::KernelTimeout::Relative(bound)), pause_(kFirstPause) {}

bool GrowingPauses::Pause() {
  const absl::Duration left = deadline_.Remaining();
  if (left <= absl::ZeroDuration()) return false;
  const struct timespec ts = absl::ToTimespec(std::min(pause_, left));
  base::scheduling::RunBlocking([&] { return ::nanosleep(&ts, nullptr); });
  pause_ = std::min(pause_ * 2, kLongestPause);
  return true;
}

absl::Duration StreamOpenWait() {
  const int64_t ns = stream_open_wait_for_testing_ns.load(std::memory_order_relaxed);
  return ns > 0 ? absl::Nanoseconds(ns) : kStreamOpenWait;
}

absl::Duration StreamTransferWait() {
  const int64_t ns = stream_transfer_wait_for_testing_ns.load(std::memory_order_relaxed);
  return ns > 0 ? absl::Nanoseconds(ns) : kStreamTransferWait;
}

absl::Duration StreamProgressWait() {
  const int64_t ns = stream_progress_wait_for_testing_ns.load(std::memory_order_relaxed);
  return ns > 0 ? absl::Nanoseconds(ns) : kStreamProgressWait;
}

BoundedOpen OpenWithinBound(int directory, const char* name, int flags, mode_t mode,
                            OpenWaitsFor waits_for) {
  BoundedOpen opened;
  auto opens = [&] {
    errno = 0;
    opened.fd = base::scheduling::RunBlocking(
        [&] { return ::openat(directory, name, flags | O_NONBLOCK, mode); });
    if (opened.fd < 0) opened.error = FailureErrno();
    return opened.fd >= 0;
  };
  GrowingPauses pauses(StreamOpenWait());
  for (;;) {
    if (opens()) return opened;
    const char* awaited = nullptr;
    if (waits_for == OpenWaitsFor::kReaderOrLease && opened.error == ENXIO &&
        (flags & O_ACCMODE) != O_RDONLY && IsFifoAt(directory, name, flags)) {
      awaited = "no reader opened the named pipe";
    } else if (opened.error != EWOULDBLOCK && opened.error != EINTR) {
      return opened;
    }
    if (pauses.Pause()) continue;
    if (opened.error == EWOULDBLOCK) {
      // Said as far as it is known: a lease only where one is listed.
      switch (LeaseListingAt(directory, name, flags)) {
        case LeaseListing::kListed:
          awaited = "another process holds a lease on the file and did not give it up";
          break;
        case LeaseListing::kNotListed:
          // A lease given up since the last try is listed no more: one
          // more try, so that it is not told as a busy file.
          if (opens()) return opened;
          if (opened.error != EWOULDBLOCK) return opened;
          awaited = "no lease on the file is listed in /proc/locks, and it could not be opened";
          break;
        case LeaseListing::kUnknown:
          awaited = "the file could not be opened";
          break;
      }
    }
    opened.awaited = awaited;
    return opened;
  }
}

bool IsPeerStream(const struct stat& st, int fd) {
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
  if (S_ISCHR(st.st_mode)) {
    constexpr unsigned int kMemoryDevices = 1;
    constexpr unsigned int kKernelMessages = 11;
    return major(st.st_rdev) != kMemoryDevices || minor(st.st_rdev) == kKernelMessages;
  }
  if (!S_ISREG(st.st_mode)) return false;
  struct statfs fs;
  if (base::scheduling::RunBlocking([&] { return ::fstatfs(fd, &fs); }) != 0) return false;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
      return true;
    default:
      return false;
  }
}

const char* PeerStreamNoun(const struct stat& st, int fd) {
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISREG(st.st_mode)) return "file";
  return ::isatty(fd) != 0 ? "terminal" : "device";
}

std::string BoundText(absl::Duration bound) {
  if (bound % absl::Seconds(1) == absl::ZeroDuration()) {
    return absl::StrCat(absl::ToInt64Seconds(bound), "s");
  }
  return absl::FormatDuration(bound);
}

absl::Status OpenWaitedTooLong(const absl::Status& failed, const char* awaited) {
  return absl::DeadlineExceededError(
      absl::StrCat(failed.message(), ": ", awaited, " within ", BoundText(StreamOpenWait())));
}

void SetStreamOpenWaitForTesting(absl::Duration wait) {
  stream_open_wait_for_testing_ns.store(TestingNanos(wait), std::memory_order_relaxed);
}

void SetStreamTransferWaitForTesting(absl::Duration wait) {
  stream_transfer_wait_for_testing_ns.store(TestingNanos(wait), std::memory_order_relaxed);
}

void SetStreamProgressWaitForTesting(absl::Duration wait) {
  stream_progress_wait_for_testing_ns.store(TestingNanos(wait), std::memory_order_relaxed);
}

BoundedOpen OpenNodeWithinBound(int node, int flags, mode_t mode, OpenWaitsFor waits_for) {
  const quorix::SameFileName same_file(node);
  return OpenWithinBound(AT_FDCWD, same_file.c_str(), flags & ~O_NOFOLLOW, mode, waits_for);
}

absl::Status JudgedNodeUnreachable(absl::string_view name) {
  return absl::FailedPreconditionError(
      absl::StrCat("open failed for ", name,
                   ": /proc is not mounted, and a file is opened only through the descriptor it "
                   "was judged on"));
}

namespace {

// The refusal of a file of each of the kernel's pseudo file systems.
struct KernelFileKind {
  quorix::KernelFileSystem file_system;
  InputDevice refused;
};
constexpr KernelFileKind kKernelFileKinds[] = {
    {quorix::KernelFileSystem::kProc, InputDevice::kProcFile},
    {quorix::KernelFileSystem::kSys, InputDevice::kSysFile},
    {quorix::KernelFileSystem::kDebug, InputDevice::kDebugFile},
    {quorix::KernelFileSystem::kTrace, InputDevice::kTraceFile},
    {quorix::KernelFileSystem::kSecurity, InputDevice::kSecurityFile},
    {quorix::KernelFileSystem::kConfig, InputDevice::kConfigFile},
    {quorix::KernelFileSystem::kBpf, InputDevice::kBpfFile},
    {quorix::KernelFileSystem::kCgroup, InputDevice::kCgroupFile},
    {quorix::KernelFileSystem::kEfiVariables, InputDevice::kEfiVariablesFile},
    {quorix::KernelFileSystem::kPstore, InputDevice::kPstoreFile},
    {quorix::KernelFileSystem::kSelinux, InputDevice::kSelinuxFile},
    {quorix::KernelFileSystem::kSmack, InputDevice::kSmackFile},
    {quorix::KernelFileSystem::kBinfmtMisc, InputDevice::kBinfmtMiscFile},
};

}  // namespace

InputDevice KernelFileRefusal(quorix::KernelFileSystem file_system) {
  for (const KernelFileKind& kind : kKernelFileKinds) {
    if (kind.file_system == file_system) return kind.refused;
  }
  return InputDevice::kNone;
}

namespace {

// What OpenInputWithinBound found.
struct InputOpen {
  // The open of the node's file (or, when it never came to that, the
  // node's own failure, its errno in `error`).
  BoundedOpen opened;
  // A device judged on its node: refused, nothing opened.
  InputDevice device = InputDevice::kNone;
  // The node was judged, but could not be opened through its descriptor:
  // /proc/thread-self/fd is not there.
  bool unreachable = false;
};

// Opens `name` as an input with `flags` (OpenLocalInput): judged on an
// O_PATH node, then that node opened through its descriptor within
// OpenWithinBound's waits. Allocates nothing.
InputOpen OpenInputWithinBound(const char* name, int flags) {
  InputOpen input;
  bool opened_through = false;
  const long result = base::scheduling::RunBlocking([&] {
    return quorix::OpenJudged(
        name, /*node_flags=*/0,
        [&](const struct stat& st, long node) -> long {
          if (S_ISCHR(st.st_mode)) input.device = InputDevice::kCharacter;
          if (S_ISBLK(st.st_mode)) input.device = InputDevice::kBlock;
          if (input.device == InputDevice::kNone) {
            // Its file system, asked of the node: a file the kernel makes
            // from its own state is no input, whatever its kind.
            quorix::KernelFileSystem file_system;
            if (const long asked = quorix::KernelFileSystemOf(node, &file_system);
                quorix_raw::RawFailed(asked)) {
              return asked;
            }
            input.device = KernelFileRefusal(file_system);
          }
          return input.device == InputDevice::kNone ? 0 : -ENODEV;
        },
        [&](const char* same_file) -> long {
          opened_through = true;
          input.opened = OpenWithinBound(AT_FDCWD, same_file, flags, 0);
          return input.opened.fd >= 0 ? input.opened.fd : -input.opened.error;
        });
  });
  if (!opened_through) {
    input.opened.fd = -1;
    input.opened.error = quorix_raw::RawFailed(result) ? static_cast<int>(-result) : EIO;
  } else if (input.opened.fd < 0 && input.opened.error == ENOENT) {
    // The node is held open, so its file exists: only the way to it
    // through the descriptor can be missing.
    input.unreachable = true;
  }
  return input;
}

}  // namespace
}  // namespace internal

namespace {

using base::scheduling::RunBlocking;

using internal::FailureErrno;

// The refusal of a device, or of a file of the kernel's pseudo file
// systems, as an input (OpenLocalInput).
absl::Status DeviceRefusal(absl::string_view name, InputDevice device) {
  return absl::InvalidArgumentError(
      absl::StrCat("open failed for ", name, ": it is ", RefusedInputKind(device)));
}

// The kernel's pseudo file system whose files `refused` is; kNone for a
// device and for kNone.
quorix::KernelFileSystem RefusedFileSystem(InputDevice refused) {
  for (const internal::KernelFileKind& kind : internal::kKernelFileKinds) {
    if (kind.refused == refused) return kind.file_system;
  }
  return quorix::KernelFileSystem::kNone;
}

}  // namespace

std::string RefusedInputKind(InputDevice refused) {
  switch (refused) {
    case InputDevice::kNone:
      return "";
    case InputDevice::kCharacter:
      return "a character device";
    case InputDevice::kBlock:
      return "a block device";
    default:
      break;
  }
  return absl::StrCat("a file of the kernel's ",
                      quorix::KernelFileSystemName(RefusedFileSystem(refused)), " file system");
}

absl::Status OpenLocalFile(LocalFile* file, Operation* op, bool log) {
  return LocalFile::OpenStream(file, op, log, /*refused=*/nullptr);
}

absl::Status LocalFile::OpenStream(LocalFile* file, Operation* op, bool log,
                                   InputDevice* refused) {
  if (refused != nullptr) *refused = InputDevice::kNone;
  if (op != nullptr) op->ClearStatus();
  const std::string& name = file->filename();
  const std::string& mode = file->mode_;
  if (file->internal_file_ != nullptr) {
    if (op != nullptr) {
      op->SetStatus(absl::UnknownError("Can't open an open file"));
    } else if (log) {
      LOG(ERROR) << "Can't open an open file: " << base_logging::LogEscaped(name);
    }
    return absl::FailedPreconditionError(absl::StrCat("Can't open an open file: ", name));
  }

  // Step 14 of the opening: every failure with a system error ends here;
  // `awaited` (when not null) says what the open waited for in vain.
  auto fail = [&](int error, const char* awaited = nullptr) {
    absl::Status failed = LocalErrnoToStatus(error, absl::StrCat("open failed for ", name));
    if (awaited != nullptr) failed = internal::OpenWaitedTooLong(failed, awaited);
    if (op != nullptr) {
      op->SetStatus(awaited != nullptr ? failed : util::ErrnoToStatus(error, name));
    } else {
      if (log && !absl::StartsWith(file::Basename(name), ".attr.")) {
        LOG(INFO) << "Could not open local file:" << base_logging::LogEscaped(name)
                  << " mode:" << base_logging::LogEscaped(mode)
                  << " error = " << std::strerror(error);
      }
      file->SetErrorFromErrno(error, "open");
    }
    return failed;
  };

  const bool permissions_given = file->permissions_ != INT32_MAX;
  const int permissions = permissions_given ? file->permissions_ : 0666;
  int flags = internal::OpenFlagsForMode(mode, absl::GetFlag(FLAGS_localfile_forward_binary_mode_flag));
  const bool parsed = flags != internal::kUnparsedMode;
  const FileCreateAttributes& attributes = file->attributes_;
  if (parsed) {
    if (attributes.direct_io) flags |= O_DIRECT;
    if (attributes.noatime) flags |= O_NOATIME;
  }
  if (attributes.fail_if_exists) {
    if (!parsed) {
      absl::Status status = absl::UnimplementedError(
          absl::StrCat("'fail_if_exists' is incompatible with mode: ", mode));
      if (op != nullptr) {
        op->SetStatus(status);
      } else if (log) {
        LOG(ERROR) << base_logging::LogEscaped(status.message());
      }
      return status;
    }
    flags |= O_EXCL;
  }

  if (refused != nullptr && (!parsed || (flags & O_ACCMODE) != O_RDONLY ||
                             (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("An input is opened for reading only, not with mode: ", mode));
  }

  bool synchronous = false;
  if (!parsed) {
    // Choice: fopen takes no permission bits, so a mode outside the table
    // with explicit bits cannot be served; it fails as an invalid argument
    // (EINVAL) and the file stays unopened.
    if (permissions_given) return fail(EINVAL);
    errno = 0;
    FILE* stream = RunBlocking([&] { return ::fopen(name.c_str(), mode.c_str()); });
    if (stream == nullptr) return fail(FailureErrno());
    file->internal_file_ = stream;
    const int status_flags = ::fcntl(::fileno(stream), F_GETFL);
    file->append_ = status_flags != -1 && (status_flags & O_APPEND) != 0;
  } else {
    if (internal::MatchesSyncPattern(name.c_str())) {
      flags |= O_SYNC;
      synchronous = true;
    }
    // Non-blocking, so that a named pipe's open waits for its other end
    // only within a bound; a descriptor that is no peer stream is made
    // blocking again below. A terminal opened here never becomes the
    // process's controlling terminal.
    internal::BoundedOpen opened;
    if (refused == nullptr) {
      opened = internal::OpenWithinBound(AT_FDCWD, name.c_str(), flags | O_NOCTTY, permissions);
    } else {
      // An input: judged on a node whose open opens nothing, and only then
      // opened, through that node (OpenLocalInput).
      const internal::InputOpen input =
          internal::OpenInputWithinBound(name.c_str(), flags | O_NOCTTY);
      if (input.device != InputDevice::kNone) {
        *refused = input.device;
        return DeviceRefusal(name, input.device);
      }
      // Without /proc the node judged cannot be opened through its
      // descriptor: nothing is opened (internal::JudgedNodeUnreachable).
      if (input.unreachable) {
        if (log) {
          LOG(ERROR) << "Can't open " << base_logging::LogEscaped(name)
                     << " through its descriptor: /proc/thread-self/fd is not there";
        }
        file->SetErrorFromErrno(ENOENT, "open");
        return internal::JudgedNodeUnreachable(name);
      }
      opened = input.opened;
    }
    if (opened.fd < 0) return fail(opened.error, opened.awaited);
    const int fd = opened.fd;
    errno = 0;
    FILE* stream = RunBlocking([&] { return ::fdopen(fd, mode.c_str()); });
    if (stream == nullptr) {
      const int error = FailureErrno();
      RunBlocking([&] { return ::close(fd); });
      // fdopen fails with ENOMEM only when it cannot allocate the stream:
      // that is running out of memory, reported as every allocation's
      // failure is (the request loop answers "Out of memory"), not as a
      // file that cannot be opened.
      if (error == ENOMEM) throw std::bad_alloc();
      return fail(error);
    }
    file->internal_file_ = stream;
    file->append_ = (flags & O_APPEND) != 0;
    // "a+" keeps the position at 0 (its reads start at the beginning)
    // unless the name asked for O_SYNC.
    if (mode.find('+') == std::string::npos || synchronous) {
      file->synchronous_ = synchronous;
      if ((flags & O_APPEND) != 0) {
        errno = 0;
        const int64_t size = file->Size();
        const int size_error = errno;
        absl::Status seek = size < 0 ? absl::OkStatus() : file->Seek(size, file::Defaults());
        if (size < 0 || !seek.ok()) {
          const int error = size < 0 ? (size_error != 0 ? size_error : EIO) : FailureErrno();
          if (log) LOG(ERROR) << "Seek(Size()) failed";
          file->AbandonStream();
          return fail(error);
        }
      }
    }
  }

  struct stat st;
  errno = 0;
  const int stat_result =
      RunBlocking([&] { return ::fstat(::fileno(file->internal_file_), &st); });
  if (stat_result != 0 || S_ISDIR(st.st_mode)) {
    const bool is_directory = stat_result == 0;
    const int error = is_directory ? EISDIR : FailureErrno();
    if (op != nullptr) {
      op->SetStatus(util::ErrnoToStatus(error, name));
    } else {
      if (log) {
        LOG(ERROR) << "Can't open " << base_logging::LogEscaped(name)
                   << (is_directory ? " because it's a directory."
                                    : " because it could not be fstat()'d");
      }
      file->SetErrorFromErrno(error, is_directory ? "open" : "fstat");
    }
    file->AbandonStream();
    return LocalErrnoToStatus(error, "Open failed");
  }
  // The file opened is the node judged: a device (or a file of the
  // kernel's pseudo file systems) here would mean that
  // /proc/thread-self/fd/ led elsewhere. Refused all the same, before a byte moves.
  if (refused != nullptr) {
    quorix::KernelFileSystem file_system = quorix::KernelFileSystem::kNone;
    if (S_ISCHR(st.st_mode)) {
      *refused = InputDevice::kCharacter;
    } else if (S_ISBLK(st.st_mode)) {
      *refused = InputDevice::kBlock;
    } else if (const long asked = RunBlocking([&] {
                 return quorix::KernelFileSystemOf(::fileno(file->internal_file_), &file_system);
               });
               quorix_raw::RawFailed(asked)) {
      file->AbandonStream();
      return fail(static_cast<int>(-asked));
    } else {
      *refused = internal::KernelFileRefusal(file_system);
    }
    if (*refused != InputDevice::kNone) {
      file->AbandonStream();
      return DeviceRefusal(name, *refused);
    }
  }
  file->not_regular_ = !S_ISREG(st.st_mode);
  if (const int error = file->SetPacing(st); error != 0) {
    file->AbandonStream();
    return fail(error);
  }

  const int pattern = file->attributes_.access_pattern;
  if (pattern == tech::file::ACCESS_NONE) return absl::OkStatus();
  if (pattern >= tech::file::ACCESS_NORMAL && pattern <= tech::file::ACCESS_SEQUENTIAL) {
    switch (util_os_core_buffer_cache::Fadvise(::fileno(file->internal_file_), 0, 0, pattern)) {
      case util_os_core_buffer_cache::kFadviseOk:
        return absl::OkStatus();
      case util_os_core_buffer_cache::kFadviseUnsupported:
        file->attributes_.access_pattern = tech::file::ACCESS_NONE;
        return absl::OkStatus();
      default:
        break;
    }
  }
  VLOG(2) << "Error calling Fadvise: " << base_logging::LogEscaped(name) << " pattern:" << pattern
          << " error = " << std::strerror(errno);
  return absl::OkStatus();
}

absl::Status AdoptLocalDescriptor(LocalFile* file, int fd, bool synchronous) {
  if (file->internal_file_ != nullptr) {
    RunBlocking([&] { return ::close(fd); });
    return absl::FailedPreconditionError(
        absl::StrCat("Can't open an open file: ", file->filename()));
  }
  errno = 0;
  // "w" here only names the stream's direction: fdopen neither creates nor
  // empties the file.
  FILE* stream = RunBlocking([&] { return ::fdopen(fd, "w"); });
  if (stream == nullptr) {
    const int error = FailureErrno();
    RunBlocking([&] { return ::close(fd); });
    if (error == ENOMEM) throw std::bad_alloc();
    return LocalErrnoToStatus(error, absl::StrCat("open failed for ", file->filename()));
  }
  struct stat st;
  errno = 0;
  if (RunBlocking([&] { return ::fstat(fd, &st); }) != 0) {
    const int error = FailureErrno();
    RunBlocking([&] { return ::fclose(stream); });
    return LocalErrnoToStatus(error, "Open failed");
  }
  // The stream's buffer, made now rather than at the first write: stdio
  // that cannot allocate it there writes unbuffered instead, so that a
  // failing write (a full device) would fail at another call, in other
  // words than with the buffer. Made here, running out of memory is
  // reported as any allocation's failure is. A terminal keeps stdio's own
  // choice (line buffering), made at its first write.
  //
  // Choice: only the streams of saves (this function) are given their
  // buffer here: a read stream without one reads the same bytes.
  // (setvbuf with no buffer of the caller's fails only when it cannot
  // allocate one.)
  if ((!S_ISCHR(st.st_mode) || ::isatty(fd) == 0) &&
      ::setvbuf(stream, nullptr, _IOFBF, 0) != 0) {
    RunBlocking([&] { return ::fclose(stream); });
    throw std::bad_alloc();
  }
  file->internal_file_ = stream;
  file->append_ = false;
  file->synchronous_ = synchronous;
  file->not_regular_ = !S_ISREG(st.st_mode);
  if (const int error = file->SetPacing(st); error != 0) {
    file->internal_file_ = nullptr;
    file->synchronous_ = false;
    RunBlocking([&] { return ::fclose(stream); });
    return LocalErrnoToStatus(error, absl::StrCat("open failed for ", file->filename()));
  }
  return absl::OkStatus();
}

int LocalFile::SetPacing(const struct stat& st) {
  const int descriptor = fd();
  const int status_flags = ::fcntl(descriptor, F_GETFL);
  if (status_flags < 0) return FailureErrno();
  const bool peer = internal::IsPeerStream(st, descriptor);
  const bool non_blocking = (status_flags & O_NONBLOCK) != 0;
  if (peer != non_blocking &&
      ::fcntl(descriptor, F_SETFL,
              peer ? status_flags | O_NONBLOCK : status_flags & ~O_NONBLOCK) != 0) {
    return FailureErrno();
  }
  if (peer) StartPeerTransfer(st);
  return 0;
}

bool LocalFileFactory::IsSameFilesystem(absl::string_view path, const FileFactory* other) {
  return other == this;
}

absl::Status LocalFileFactory::Open(absl::string_view path, absl::string_view mode, File** f,
                                    const Options& options) {
  const std::string name = file::CanonicalName(path);
  if (options.open_file().has_stat()) {
    const tech::file::StatProto& stat = options.open_file().stat();
    if (stat.immutable() || stat.protected_() || stat.sticky()) {
      return absl::InvalidArgumentError(
          "options.open_file().stat() requests are incompatible with localfile.  See "
          "LocalFileFactory::Open.");
    }
  }
  return LocalFile::OpenNew(name, mode, options, /*refused=*/nullptr, f);
}

absl::Status LocalFile::OpenNew(const std::string& name, absl::string_view mode,
                                const Options& options, InputDevice* refused, File** f) {
  *f = nullptr;
  LocalFile* file = name.size() >= 6 && absl::StartsWith(name, "/proc/")
                        ? new LocalProcFile(name, mode, options)
                        : new LocalFile(name, mode, options);
  // Running out of memory while the file is opened (an exception) closes
  // the file object, which frees it; closing one that did not open
  // allocates nothing.
  struct CloseUnlessKept {
    LocalFile* file;
    ~CloseUnlessKept() {
      if (file != nullptr) file->Close(file::Defaults()).IgnoreError();
    }
  } close_unless_kept{file};
  absl::Status status = OpenStream(file, nullptr, /*log=*/false, refused);
  if (!status.ok()) {
    close_unless_kept.file = nullptr;
    file->Close(file::Defaults()).IgnoreError();
    return status;
  }
  close_unless_kept.file = nullptr;
  *f = file;
  return absl::OkStatus();
}

absl::Status OpenLocalInput(absl::string_view path, File** f, InputDevice* refused) {
  *refused = InputDevice::kNone;
  return LocalFile::OpenNew(file::CanonicalName(path), "r", file::Defaults(), refused, f);
}

File* LocalFileFactory::Open(absl::string_view path, absl::string_view mode) {
  return Open(path, mode, Attr_t::DEFAULT, INT32_MAX, nullptr);
}

File* LocalFileFactory::Open(absl::string_view path, absl::string_view mode, int32_t attributes,
                             int32_t permissions, const char* group) {
  FileCreateAttributes record;
  record.attributes = attributes;
  record.permissions = permissions;
  if (group != nullptr) record.group = group;
  return Open(path, mode, record);
}

File* LocalFileFactory::Open(absl::string_view path, absl::string_view mode,
                             const FileCreateAttributes& attributes) {
  if (!attributes.group.empty() || attributes.attributes != Attr_t::DEFAULT) {
    LOG(ERROR) << "Cannot set group or attributes for file \"" << base_logging::LogEscaped(path)
               << "\"";
    if (attributes.operation != nullptr) {
      attributes.operation->SetStatus(
          absl::UnimplementedError(absl::StrCat("Cannot set group or attributes on ", path)));
    }
    return nullptr;
  }
  if (absl::StartsWith(mode, "=")) mode.remove_prefix(1);
  if (absl::StartsWith(path, "/proc/")) {
    FileCreateAttributes defaults;
    defaults.permissions = attributes.permissions;
    return new LocalProcFile(path, mode, defaults);
  }
  return new LocalFile(path, mode, attributes);
}

// Least forms of the path-level stat and delete; the local file-system
// operations replace them.
LocalFileFactory* NewLocalFileFactory() {
  internal::CompileSyncPatternOnce();
  return new LocalFileFactory;
}

}  // namespace file::localfile

DECLARE_MODULE_INITIALIZER(file);
REGISTER_MODULE_INITIALIZER(localfile, {
  FileFactory::RegisterFactory(file::localfile::NewLocalFileFactory(),
                               file::kLocalFileFactoryName);
});
// The file layer's module runs first.
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, localfile);
