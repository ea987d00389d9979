#include "file/localfile/local_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/path.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "tech/file/proto/types.pb.h"

namespace file::localfile {
namespace {

using base::scheduling::RunBlocking;
using internal::FailureErrno;

// The new file's name keeps at most this much of the name it replaces, so
// that it stays within NAME_MAX with its marks.
constexpr size_t kMaxStemBytes = 200;
// Names taken by other files before the open gives up (EEXIST each time).
constexpr int kMaxNameAttempts = 100;
// A followed link leads to a regular file, which is replaced where it lies;
// a name that is a link again by then is not followed once more.
constexpr int kMaxFollowedLinks = 1;

// An open descriptor, closed when the holder goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) RunBlocking([&] { return ::close(fd_); });
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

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

// What opening a directory gives.
absl::Status IsADirectory() { return LocalErrnoToStatus(EISDIR, "Open failed"); }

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
  const int directory_ = -1;  // O_PATH; -1 for a stream written in place
  const std::string name_;
  const std::string base_;
  const std::string new_base_;
};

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
  auto* file = new LocalFile(name, "w", options);
  if (absl::Status adopted = AdoptLocalDescriptor(file, fd.release(), synchronous);
      !adopted.ok()) {
    file->Close(file::Defaults()).IgnoreError();
    return adopted;
  }
  *replacement = std::make_unique<LocalReplacement>(file);
  return absl::OkStatus();
}

absl::Status OpenReplacementFollowing(absl::string_view name_view, int links_left,
                                      std::unique_ptr<Replacement>* replacement,
                                      const Options& options) {
  replacement->reset();
  const std::string name(name_view);
  const std::string base(file::Basename(name));
  if (base.empty() || base == "." || base == "..") return IsADirectory();
  absl::string_view directory_name = file::Dirname(name);
  if (directory_name.empty()) directory_name = ".";
  const std::string directory_path(directory_name);
  const bool synchronous = internal::MatchesSyncPattern(name.c_str());
  const int permissions = options.open_file().has_stat() && options.open_file().stat().has_mode()
                              ? static_cast<int>(options.open_file().stat().mode())
                              : 0666;

  errno = 0;
  Descriptor directory(RunBlocking([&] {
    return ::open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }));
  if (directory.get() < 0) return OpenFailed(FailureErrno(), name);

  struct stat st;
  errno = 0;
  const bool exists = RunBlocking([&] {
                        return ::fstatat(directory.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
                      }) == 0;
  if (!exists && errno != ENOENT) return OpenFailed(FailureErrno(), name);
  if (exists && S_ISDIR(st.st_mode)) return IsADirectory();
  if (exists && IsStream(st)) {
    absl::Status opened =
        OpenInPlace(directory.get(), base, name, /*follow=*/false, synchronous, options,
                    replacement);
    if (!opened.ok() || *replacement != nullptr) return opened;
  }
  if (exists && S_ISLNK(st.st_mode) && links_left > 0) {
    struct stat directory_st;
    struct stat target;
    const bool trusted =
        st.st_uid == ::geteuid() ||
        (RunBlocking([&] { return ::fstat(directory.get(), &directory_st); }) == 0 &&
         st.st_uid == directory_st.st_uid);
    if (trusted && RunBlocking([&] {
          return ::fstatat(directory.get(), base.c_str(), &target, 0);
        }) == 0) {
      if (S_ISDIR(target.st_mode)) return IsADirectory();
      if (IsStream(target)) {
        absl::Status opened = OpenInPlace(directory.get(), base, name, /*follow=*/true,
                                          synchronous, options, replacement);
        if (!opened.ok() || *replacement != nullptr) return opened;
      } else if (S_ISREG(target.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> resolved(
            RunBlocking([&] { return ::realpath(name.c_str(), nullptr); }), &std::free);
        if (resolved != nullptr) {
          return OpenReplacementFollowing(resolved.get(), links_left - 1, replacement, options);
        }
      }
    }
    // Not followed: the link itself is replaced below.
  }

  // The new file: created here and now, never a file or a link that was
  // there (O_EXCL refuses both; O_NOFOLLOW says so once more).
  const int flags =
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (synchronous ? O_SYNC : 0);
  std::string new_base;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxNameAttempts && fd < 0; ++attempt) {
    new_base = NewFileName(base);
    errno = 0;
    fd = RunBlocking([&] { return ::openat(directory.get(), new_base.c_str(), flags, permissions); });
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return OpenFailed(FailureErrno(), name);
  auto* file = new LocalFile(name, "w", options);
  if (absl::Status adopted = AdoptLocalDescriptor(file, fd, synchronous); !adopted.ok()) {
    file->Close(file::Defaults()).IgnoreError();
    RunBlocking([&] { return ::unlinkat(directory.get(), new_base.c_str(), 0); });
    return adopted;
  }
  *replacement = std::make_unique<LocalReplacement>(file, directory.release(), name, base,
                                                    std::move(new_base));
  return absl::OkStatus();
}

}  // namespace

absl::Status OpenLocalReplacement(absl::string_view name,
                                  std::unique_ptr<Replacement>* replacement,
                                  const Options& options) {
  return OpenReplacementFollowing(name, kMaxFollowedLinks, replacement, options);
}

absl::Status LocalFileFactory::OpenReplacement(absl::string_view path,
                                               std::unique_ptr<Replacement>* replacement,
                                               const Options& options) {
  return OpenLocalReplacement(file::CanonicalName(path), replacement, options);
}

}  // namespace file::localfile
