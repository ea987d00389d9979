// Readers of the files that the cluster manager's migration system keeps for
// a task that can be checkpointed and restored on another machine.
//
// A migration directory (by default kDefaultMigrationDir) holds:
//  - "count": an unsigned 32-bit count in native byte order in its first 4
//    bytes, incremented by the migration system on every migration;
//  - "checkpoints_info": a zalt::CheckpointsInfo in the binary wire format;
//  - "restores_info": a zalt::RestoresInfo in the binary wire format.
// This process never writes any of them.
//
//   absl::StatusOr<std::unique_ptr<zalt::MigrationCount>> count =
//       zalt::MigrationCount::CreateDefault();
//   if (count.ok()) {
//     uint32_t seen = (*count)->Get();  // one load from a mapped page
//     ...
//     if ((*count)->Get() != seen) { /* the task has moved since */ }
//   }
//
// A failed Create means that the task has no migration support here (no
// migration system, or a counter file it cannot use); callers fall back
// quietly.
#ifndef ZALT_ZALTLETLIB_MIGRATION_INFO_H_
#define ZALT_ZALTLETLIB_MIGRATION_INFO_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"

namespace zalt {

// Where the migration system keeps its files on a production machine.
inline constexpr char kDefaultMigrationDir[] = "/var/quorix/session/zaltlet/migration";

// The live migration count of a task: the first page of the "count" file,
// mapped shared and read-only, so that a read is one memory load and no
// system call. The mapping stays until the object is destroyed; the file
// descriptor is closed as soon as the page is mapped.
//
// Thread-safety: Get may be called from any thread at any time. The value is
// written by another process; callers compare successive values and must
// tolerate any of them.
class MigrationCount {
 public:
  // Maps the first page of `dir`/count. Errors (INTERNAL):
  //  - "Unable to open migration count file: " + the errno text;
  //  - "Migration count file is too short: " + its size, for a file that
  //    does not hold the 4 bytes of the count (a read of the page would
  //    fault, or see padding);
  //  - "Failed to mmap the count file: " + the errno text.
  static absl::StatusOr<std::unique_ptr<MigrationCount>> Create(absl::string_view dir);
  // Create(kDefaultMigrationDir).
  static absl::StatusOr<std::unique_ptr<MigrationCount>> CreateDefault();

  MigrationCount(const MigrationCount&) = delete;
  MigrationCount& operator=(const MigrationCount&) = delete;
  // Unmaps the page.
  virtual ~MigrationCount();

  // The count now in the file. A relaxed atomic load of the mapped word:
  // each call reads memory again (the compiler may not keep an earlier
  // value), and no call enters the kernel.
  virtual uint32_t Get() const;

 private:
  explicit MigrationCount(const uint32_t* page) : page_(page) {}

  const uint32_t* page_;
};

// The count of a migration directory together with its checkpoint and
// restore records.
//
// Thread-safety: the record readers and GetMigrationCount may be called from
// any thread; CheckForNewMigration updates the highest count seen without a
// lock, so one object is for one thread at a time when that is called.
class MigrationInfo {
 public:
  // Maps the counter of `dir` (MigrationCount::Create); its failure is
  // returned with this call's source location added.
  static absl::StatusOr<std::unique_ptr<MigrationInfo>> Create(absl::string_view dir);
  // Create(kDefaultMigrationDir).
  static absl::StatusOr<std::unique_ptr<MigrationInfo>> CreateDefault();

  MigrationInfo(const MigrationInfo&) = delete;
  MigrationInfo& operator=(const MigrationInfo&) = delete;
  virtual ~MigrationInfo();

  // True when the count is above every count this object has seen before
  // (starting at 0), which it then remembers; so the first call after
  // creation is true whenever the count is not 0, and a count that goes
  // back is no new migration.
  virtual bool CheckForNewMigration();
  // The count now in the file.
  virtual uint32_t GetMigrationCount() const;

  // Each reader parses its record file anew on every call. An unset field
  // reads as 0 (the Unix epoch for times). A missing, unreadable or malformed
  // file gives ReadBinaryProtoFile's status, with the reader's source
  // location added.
  // The epoch plus `latest_checkpoint_timestamp` microseconds.
  virtual absl::StatusOr<absl::Time> GetLatestCheckpointTime() const;
  // The epoch plus `latest_restore_timestamp` microseconds.
  virtual absl::StatusOr<absl::Time> GetLatestRestoreTime() const;
  // `virtual_cycle_offset` as it is.
  virtual absl::StatusOr<int64_t> GetVirtualCycleOffset() const;
  // `virtual_monotonic_offset` nanoseconds.
  virtual absl::StatusOr<absl::Duration> GetVirtualMonotonicOffset() const;
  // `virtual_boot_time_offset` nanoseconds.
  virtual absl::StatusOr<absl::Duration> GetVirtualBootTimeOffset() const;

 private:
  MigrationInfo(std::string dir, std::unique_ptr<MigrationCount> count)
      : dir_(std::move(dir)), count_(std::move(count)) {}

  // The record of type Record in the file `name` of the directory.
  template <typename Record>
  absl::StatusOr<Record> ReadRecord(absl::string_view name) const;

  const std::string dir_;
  const std::unique_ptr<MigrationCount> count_;
  uint32_t highest_seen_count_ = 0;
};

// Parses the whole file at `path` into `message` (which must be empty). An
// empty file is a message with every field unset. A file that cannot be
// opened or read, is not a regular file (judged on the opened file, opened
// without waiting), holds more than kMaxRecordFileBytes, or does not parse,
// is INTERNAL "Failed to parse the file: " + path.
absl::Status ReadBinaryProtoFile(const std::string& path, google::protobuf::Message* message);

// The most bytes of a record file read.
// Choice: 1 MiB, as for a flag file; a record is a few dozen bytes.
inline constexpr size_t kMaxRecordFileBytes = size_t{1} << 20;

}  // namespace zalt

#endif  // ZALT_ZALTLETLIB_MIGRATION_INFO_H_
