/*
 * Tests MigrationCount and MigrationInfo against FakeMigrationDir directories: the live count seen
 * through the mapping while the file is rewritten in place, exact INTERNAL messages for every
 * unusable count file, the rule that only a count above every count seen is a new migration, the
 * record readers' unit conversions and their re-reading on each call, ReadBinaryProtoFile's
 * refusals, and the records' wire form checked against protoc. Each test makes its own temporary
 * directory.
 */
#include "zalt/zaltletlib/migration_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"
#include "util/task/status_library.h"
#include "zalt/zaltletlib/fake_task_test_util.h"
#include "zalt/zaltletlib/migration.pb.h"

namespace zalt {
namespace {

using ::testing::Contains;
using ::testing::Pair;
using ::testing::StartsWith;
using zalt_testing::FakeMigrationDir;

// Create maps the page once; SetCount rewrites the same inode, so Get sees each new value without
// a new Create.
TEST(MigrationCountTest, ReadsTheLiveCount) {
  FakeMigrationDir dir(0);
  absl::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::Create(dir.path());
  ASSERT_TRUE(count.ok()) << count.status();
  EXPECT_EQ((*count)->Get(), 0u);
  // The migration system rewrites the word in place; the mapping sees it.
  dir.SetCount(7);
  EXPECT_EQ((*count)->Get(), 7u);
  // A value near the top of the unsigned 32-bit range comes through unchanged.
  dir.SetCount(0xfffffffe);
  EXPECT_EQ((*count)->Get(), 0xfffffffeu);
}

TEST(MigrationCountTest, ALongerFileIsReadFromItsFirstFourBytes) {
  FakeMigrationDir dir(0);
  // 11 bytes: the 4 count bytes, then 7 more. Create only needs at least 4 bytes, and Get reads
  // just the first word; the 9 holds on a little-endian host because the word is read in native
  // order.
  dir.WriteCountBytes(std::string("\x09\x00\x00\x00garbage", 11));
  absl::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::Create(dir.path());
  ASSERT_TRUE(count.ok()) << count.status();
  EXPECT_EQ((*count)->Get(), 9u);
}

// Every counter file it cannot use is a status: a short file in particular,
// whose mapped page would fault (empty) or read padding (1 to 3 bytes).
TEST(MigrationCountTest, UnusableCounterFilesAreStatuses) {
  // `make` takes captureless lambdas, which convert to a plain function pointer.
  struct Case {
    const char* name;
    void (*make)(const std::string& dir);
    const char* message;
  };
  const Case cases[] = {
      {"missing", [](const std::string& dir) { ::unlink((dir + "/count").c_str()); },
       "Unable to open migration count file: No such file or directory"},
      {"empty", [](const std::string& dir) { std::ofstream(dir + "/count", std::ios::trunc); },
       "Migration count file is too short: 0"},
      {"two bytes",
       [](const std::string& dir) { std::ofstream(dir + "/count", std::ios::trunc) << "\x01\x02"; },
       "Migration count file is too short: 2"},
      {"three bytes",
       [](const std::string& dir) { std::ofstream(dir + "/count", std::ios::trunc) << "abc"; },
       "Migration count file is too short: 3"},
      {"directory",
       [](const std::string& dir) {
         ::unlink((dir + "/count").c_str());
         ::mkdir((dir + "/count").c_str(), 0755);
       },
       "Failed to mmap the count file: No such device"},
      // A device is refused on its node, never opened: a node's length is 0.
      {"device",
       [](const std::string& dir) {
         ::unlink((dir + "/count").c_str());
         ::symlink("/dev/zero", (dir + "/count").c_str());
       },
       "Migration count file is too short: 0"},
      // A file of the kernel's pseudo file systems: refused on its node too.
      {"kernel file",
       [](const std::string& dir) {
         ::unlink((dir + "/count").c_str());
         ::symlink("/sys/kernel/uevent_seqnum", (dir + "/count").c_str());
       },
       "Unable to open migration count file: it is a file of the kernel's sys file system"},
      // Opened without blocking; a FIFO has no size.
      {"fifo",
       [](const std::string& dir) {
         ::unlink((dir + "/count").c_str());
         ::mkfifo((dir + "/count").c_str(), 0644);
       },
       "Migration count file is too short: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, valid directory that `make` then damages.
    FakeMigrationDir dir(0);
    c.make(dir.path());
    absl::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::Create(dir.path());
    EXPECT_EQ(count.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(count.status().message(), c.message);

    // MigrationInfo::Create must pass on the same code and message as MigrationCount::Create.
    absl::StatusOr<std::unique_ptr<MigrationInfo>> info = MigrationInfo::Create(dir.path());
    EXPECT_EQ(info.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(info.status().message(), c.message);
    // Handed on with MigrationInfo::Create's own place in the source.
    EXPECT_THAT(util::status_library::SourceLocations(info.status()),
                Contains(Pair(testing::HasSubstr("migration_info.cc"), testing::_)));
  }
}

// The message is checked only when the default count file is absent; where it exists, this test
// expects nothing.
TEST(MigrationCountTest, DefaultDirectory) {
  absl::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::CreateDefault();
  struct stat st;
  if (::stat("/var/quorix/session/zaltlet/migration/count", &st) != 0) {
    EXPECT_EQ(count.status().message(),
              "Unable to open migration count file: No such file or directory");
  }
}

// Sequence: 0 is not above the starting 0, so false twice; 5 is true, then false; 7 is true; 6 is
// false, yet GetMigrationCount still reads 6 live.
TEST(MigrationInfoTest, NewMigrationsAreCountsAboveEveryOneSeen) {
  FakeMigrationDir dir(0);
  absl::StatusOr<std::unique_ptr<MigrationInfo>> info = MigrationInfo::Create(dir.path());
  ASSERT_TRUE(info.ok()) << info.status();
  MigrationInfo& m = **info;
  EXPECT_FALSE(m.CheckForNewMigration());
  EXPECT_FALSE(m.CheckForNewMigration());
  dir.SetCount(5);
  EXPECT_EQ(m.GetMigrationCount(), 5u);
  EXPECT_TRUE(m.CheckForNewMigration());
  EXPECT_FALSE(m.CheckForNewMigration());
  dir.SetCount(7);
  EXPECT_TRUE(m.CheckForNewMigration());
  dir.SetCount(6);  // going back is no migration
  EXPECT_FALSE(m.CheckForNewMigration());
  EXPECT_EQ(m.GetMigrationCount(), 6u);
}

// A count of 3 is above the starting 0, so the first check is true and the second false.
TEST(MigrationInfoTest, FirstCheckIsTrueForANonZeroCount) {
  FakeMigrationDir dir(3);
  absl::StatusOr<std::unique_ptr<MigrationInfo>> info = MigrationInfo::Create(dir.path());
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_TRUE((*info)->CheckForNewMigration());
  EXPECT_FALSE((*info)->CheckForNewMigration());
}

// The count starts at 1 so that Create succeeds; no record file exists until a test writes one.
class MigrationRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<MigrationInfo>> info = MigrationInfo::Create(dir_.path());
    ASSERT_TRUE(info.ok()) << info.status();
    info_ = *std::move(info);
  }

  FakeMigrationDir dir_{1};
  std::unique_ptr<MigrationInfo> info_;
};

// Empty text encodes to an empty file, which parses with every field unset, so every reader
// returns zero.
TEST_F(MigrationRecordsTest, EmptyRecordsReadAsZero) {
  dir_.WriteCheckpointsInfo("");
  dir_.WriteRestoresInfo("");
  EXPECT_EQ(info_->GetLatestCheckpointTime().value(), absl::UnixEpoch());
  EXPECT_EQ(info_->GetLatestRestoreTime().value(), absl::UnixEpoch());
  EXPECT_EQ(info_->GetVirtualCycleOffset().value(), 0);
  EXPECT_EQ(info_->GetVirtualMonotonicOffset().value(), absl::ZeroDuration());
  EXPECT_EQ(info_->GetVirtualBootTimeOffset().value(), absl::ZeroDuration());
}

// 1700000000123456 µs after the epoch; -1 µs is just before it; -1500000000 ns is -1.5 s; 250 ns
// stays 250 ns.
TEST_F(MigrationRecordsTest, FieldsConvertToTheirUnits) {
  dir_.WriteCheckpointsInfo("latest_checkpoint_timestamp: 1700000000123456 number_of_checkpoints: 4");
  dir_.WriteRestoresInfo(
      "latest_restore_timestamp: -1 virtual_cycle_offset: -9000000000 "
      "virtual_monotonic_offset: -1500000000 virtual_boot_time_offset: 250");
  EXPECT_EQ(info_->GetLatestCheckpointTime().value(),
            absl::FromUnixMicros(1700000000123456));
  EXPECT_EQ(info_->GetLatestRestoreTime().value(), absl::UnixEpoch() - absl::Microseconds(1));
  EXPECT_EQ(info_->GetVirtualCycleOffset().value(), -9000000000);
  EXPECT_EQ(info_->GetVirtualMonotonicOffset().value(), absl::Seconds(-1.5));
  EXPECT_EQ(info_->GetVirtualBootTimeOffset().value(), absl::Nanoseconds(250));
}

// The rename in WriteFile puts a new file behind the name, and each call reads it again.
TEST_F(MigrationRecordsTest, RecordsAreReadAgainOnEveryCall) {
  dir_.WriteRestoresInfo("virtual_cycle_offset: 1");
  EXPECT_EQ(info_->GetVirtualCycleOffset().value(), 1);
  dir_.WriteRestoresInfo("virtual_cycle_offset: 2");
  EXPECT_EQ(info_->GetVirtualCycleOffset().value(), 2);
}

// A missing and a malformed file fail every reader the same way, with the
// reader's place in the source added.
TEST_F(MigrationRecordsTest, MissingAndMalformedFiles) {
  // The first pass has no record files at all (the fixture writes none); the second writes bad
  // bytes.
  for (const bool malformed : {false, true}) {
    SCOPED_TRACE(malformed ? "malformed" : "missing");
    if (malformed) {
      // A field 1 of wire type "length-delimited" whose length runs past the end.
      std::ofstream(dir_.path() + "/checkpoints_info") << "\x0a\x05xy";
      std::ofstream(dir_.path() + "/restores_info") << "\xff\xff\xff";
    }
    const std::string checkpoints = "Failed to parse the file: " + dir_.path() + "/checkpoints_info";
    const std::string restores = "Failed to parse the file: " + dir_.path() + "/restores_info";
    // The four readers of restores_info must all give the same status.
    const absl::Status statuses[] = {
        info_->GetLatestRestoreTime().status(), info_->GetVirtualCycleOffset().status(),
        info_->GetVirtualMonotonicOffset().status(), info_->GetVirtualBootTimeOffset().status()};
    for (const absl::Status& status : statuses) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_EQ(status.message(), restores);
      EXPECT_THAT(util::status_library::SourceLocations(status),
                  Contains(Pair(testing::HasSubstr("migration_info.cc"), testing::_)));
    }
    EXPECT_EQ(info_->GetLatestCheckpointTime().status().message(), checkpoints);
  }
}

TEST(ReadBinaryProtoFileTest, Outcomes) {
  const std::string dir = base_testing::MakeTempDir("records");
  RestoresInfo message;
  // A directory is no regular file, so it fails with the same message as a missing file.
  EXPECT_EQ(ReadBinaryProtoFile(dir, &message).message(), "Failed to parse the file: " + dir);
  EXPECT_EQ(ReadBinaryProtoFile(dir + "/none", &message).message(),
            "Failed to parse the file: " + dir + "/none");
  // The bytes given as hex text; the test expects them to parse with virtual_cycle_offset 7.
  std::ofstream(dir + "/ok", std::ios::binary) << identity_schemas::Hex("10 07");
  ASSERT_TRUE(ReadBinaryProtoFile(dir + "/ok", &message).ok());
  EXPECT_EQ(message.virtual_cycle_offset(), 7);
  // Nothing but a regular file of at most kMaxRecordFileBytes, and each
  // refusal at once: a FIFO nobody writes (which a blocking open would wait
  // on for good), a device, a sparse file of 1 TiB, one byte over the bound.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/device").c_str()), 0);
  // 1 << 40 bytes is 1 TiB; kMaxRecordFileBytes + 1 is 1048577 bytes.
  for (const auto& [name, length] : {std::pair<std::string, off_t>{"sparse", off_t{1} << 40},
                                     {"over", off_t{kMaxRecordFileBytes} + 1}}) {
    const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate on an empty new file sets its length without writing data, so the large file takes
    // almost no disk.
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
  }
  // Every refusal must return, and with the same message as a parse failure.
  for (const char* name : {"fifo", "device", "sparse", "over"}) {
    RestoresInfo refused;
    EXPECT_EQ(ReadBinaryProtoFile(dir + "/" + name, &refused).message(),
              "Failed to parse the file: " + dir + "/" + name);
  }
}

// The records' wire form, checked against protoc.
TEST(MigrationSchemaTest, GoldenForms) {
  RestoresInfo restores;
  restores.set_latest_restore_timestamp(1);
  restores.set_virtual_cycle_offset(-1);
  restores.set_virtual_monotonic_offset(300);
  restores.set_virtual_boot_time_offset(2);
  // In the raw form a negative int64 shows as its unsigned 64-bit value: -1 is 2^64 - 1 =
  // 18446744073709551615.
  identity_schemas::ExpectGolden(
      restores, {.text = "latest_restore_timestamp: 1\nvirtual_cycle_offset: -1\n"
                         "virtual_monotonic_offset: 300\nvirtual_boot_time_offset: 2\n",
                 .bytes = identity_schemas::Hex("08 01 10 ff ff ff ff ff ff ff ff ff 01 18 ac 02 20 02"),
                 .raw = "1: 1\n2: 18446744073709551615\n3: 300\n4: 2\n"});
  CheckpointsInfo checkpoints;
  checkpoints.set_latest_checkpoint_timestamp(5);
  checkpoints.set_number_of_checkpoints(-2);
  // -2 shows as 2^64 - 2 = 18446744073709551614 in the raw form.
  identity_schemas::ExpectGolden(
      checkpoints, {.text = "latest_checkpoint_timestamp: 5\nnumber_of_checkpoints: -2\n",
                    .bytes = identity_schemas::Hex("08 05 10 fe ff ff ff ff ff ff ff ff 01"),
                    .raw = "1: 5\n2: 18446744073709551614\n"});
}

}  // namespace
}  // namespace zalt
