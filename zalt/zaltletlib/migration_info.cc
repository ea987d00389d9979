#include "zalt/zaltletlib/migration_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "absl/base/internal/strerror.h"
#include "absl/strings/str_cat.h"
#include "base/judged_open.h"
#include "base/raw_syscall.h"
#include "base/regular_file.h"
#include "file/base/path.h"
#include "util/task/status_builder.h"
#include "zalt/zaltletlib/migration.pb.h"

namespace zalt {
namespace {

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

absl::StatusOr<std::unique_ptr<MigrationCount>> MigrationCount::Create(absl::string_view dir) {
  const std::string path = file::JoinPath(dir, "count");
  // A device in its place is refused on a node that opens nothing (O_PATH),
  // as too short (a device node's length is 0), without its driver's open
  // running; anything else is opened through that node (base/judged_open.h),
  // whatever the name leads to by then. Non-blocking, so that a FIFO in its
  // place cannot hold the caller (a task-information request, under its
  // lock) in open(); mmap refuses it. O_NOCTTY as every open of a name has.
  // What was opened is judged on the descriptor below. A file of the
  // kernel's pseudo file systems is no count either (its bytes are the
  // kernel's state; a mapping of one under /sys can be a device's memory):
  // refused on the node too, unopened.
  off_t device_length = 0;
  quorix::KernelFileSystem kernel_file = quorix::KernelFileSystem::kNone;
  const long opened = quorix::OpenJudged(
      path.c_str(), /*node_flags=*/0,
      [&device_length, &kernel_file](const struct stat& st, long node) -> long {
        if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
          const long asked = quorix::KernelFileSystemOf(node, &kernel_file);
          if (quorix_raw::RawFailed(asked)) return asked;
          return kernel_file == quorix::KernelFileSystem::kNone ? 0 : -EPERM;
        }
        device_length = st.st_size;
        return -ENODEV;
      },
      [](const char* same_file) {
        return quorix_raw::RawOpenRetrying(same_file,
                                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      });
  if (opened == -ENODEV) {
    return absl::InternalError(absl::StrCat("Migration count file is too short: ", device_length));
  }
  if (kernel_file != quorix::KernelFileSystem::kNone) {
    return absl::InternalError(
        absl::StrCat("Unable to open migration count file: it is a file of the kernel's ",
                     quorix::KernelFileSystemName(kernel_file), " file system"));
  }
  if (quorix_raw::RawFailed(opened)) {
    return absl::InternalError(absl::StrCat("Unable to open migration count file: ",
                                            absl::base_internal::StrError(static_cast<int>(-opened))));
  }
  const int fd = static_cast<int>(opened);
  // The page beyond the end of the file faults when read: a file without the
  // whole count would end the process at its first Get.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return absl::InternalError(
        absl::StrCat("Unable to stat migration count file: ", absl::base_internal::StrError(error)));
  }
  if (st.st_size < static_cast<off_t>(sizeof(uint32_t))) {
    ::close(fd);
    return absl::InternalError(absl::StrCat("Migration count file is too short: ", st.st_size));
  }
  void* page = ::mmap(nullptr, PageSize(), PROT_READ, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);
  if (page == MAP_FAILED) {
    return absl::InternalError(
        absl::StrCat("Failed to mmap the count file: ", absl::base_internal::StrError(error)));
  }
  return std::unique_ptr<MigrationCount>(new MigrationCount(static_cast<const uint32_t*>(page)));
}

absl::StatusOr<std::unique_ptr<MigrationCount>> MigrationCount::CreateDefault() {
  return Create(kDefaultMigrationDir);
}

MigrationCount::~MigrationCount() { ::munmap(const_cast<uint32_t*>(page_), PageSize()); }

uint32_t MigrationCount::Get() const { return __atomic_load_n(page_, __ATOMIC_RELAXED); }

absl::StatusOr<std::unique_ptr<MigrationInfo>> MigrationInfo::Create(absl::string_view dir) {
  absl::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::Create(dir);
  if (!count.ok()) return util::StatusBuilder(std::move(count).status(), __FILE__, __LINE__);
  return std::unique_ptr<MigrationInfo>(new MigrationInfo(std::string(dir), *std::move(count)));
}

absl::StatusOr<std::unique_ptr<MigrationInfo>> MigrationInfo::CreateDefault() {
  return Create(kDefaultMigrationDir);
}

MigrationInfo::~MigrationInfo() = default;

bool MigrationInfo::CheckForNewMigration() {
  const uint32_t count = GetMigrationCount();
  if (count <= highest_seen_count_) return false;
  highest_seen_count_ = count;
  return true;
}

uint32_t MigrationInfo::GetMigrationCount() const { return count_->Get(); }

template <typename Record>
absl::StatusOr<Record> MigrationInfo::ReadRecord(absl::string_view name) const {
  Record record;
  absl::Status status = ReadBinaryProtoFile(file::JoinPath(dir_, name), &record);
  if (!status.ok()) return util::StatusBuilder(std::move(status), __FILE__, __LINE__);
  return record;
}

absl::StatusOr<absl::Time> MigrationInfo::GetLatestCheckpointTime() const {
  absl::StatusOr<CheckpointsInfo> info = ReadRecord<CheckpointsInfo>("checkpoints_info");
  if (!info.ok()) return info.status();
  return absl::UnixEpoch() + absl::Microseconds(info->latest_checkpoint_timestamp());
}

absl::StatusOr<absl::Time> MigrationInfo::GetLatestRestoreTime() const {
  absl::StatusOr<RestoresInfo> info = ReadRecord<RestoresInfo>("restores_info");
  if (!info.ok()) return info.status();
  return absl::UnixEpoch() + absl::Microseconds(info->latest_restore_timestamp());
}

absl::StatusOr<int64_t> MigrationInfo::GetVirtualCycleOffset() const {
  absl::StatusOr<RestoresInfo> info = ReadRecord<RestoresInfo>("restores_info");
  if (!info.ok()) return info.status();
  return info->virtual_cycle_offset();
}

absl::StatusOr<absl::Duration> MigrationInfo::GetVirtualMonotonicOffset() const {
  absl::StatusOr<RestoresInfo> info = ReadRecord<RestoresInfo>("restores_info");
  if (!info.ok()) return info.status();
  return absl::Nanoseconds(info->virtual_monotonic_offset());
}

absl::StatusOr<absl::Duration> MigrationInfo::GetVirtualBootTimeOffset() const {
  absl::StatusOr<RestoresInfo> info = ReadRecord<RestoresInfo>("restores_info");
  if (!info.ok()) return info.status();
  return absl::Nanoseconds(info->virtual_boot_time_offset());
}

absl::Status ReadBinaryProtoFile(const std::string& path, google::protobuf::Message* message) {
  const absl::Status failed = absl::InternalError(absl::StrCat("Failed to parse the file: ", path));
  // As the count file: opened without blocking, so that a FIFO in its place
  // cannot hold the caller (a task-information request, under its lock),
  // and judged on the descriptor (ReadRegularFile). The bytes read
  // are bounded: a record is a few dozen bytes, and a longer file (a sparse
  // one of terabytes) fails as one that cannot be read.
  const RegularFileContents contents =
      ReadRegularFile(path.c_str(), kMaxRecordFileBytes, KernelFiles::kRefused);
  if (contents.outcome != RegularFileContents::Outcome::kRead ||
      !message->ParseFromString(contents.bytes)) {
    return failed;
  }
  return absl::OkStatus();
}

}  // namespace zalt
