/*
 * Tests FileStat's conversions to and from StatProto, the two property merges and Clear.
 * RecordToMessage and MessageToRecord are tables. Each case changes a record or parses a message,
 * converts it and compares text or fields. The cases cover mode type bits, attribute presence,
 * saturated and floored times, and 128-bit version text. RoundTrips converts a record there and
 * back. The merge test carries every shared field from FileProperties to StatProto and back, then
 * checks how lists, sub-messages and the fs choice merge, and that absent fields leave targets
 * alone.
 */
#include "file/base/filestat.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace {

using ::google::protobuf::util::MessageDifferencer;

// The limits used for the saturation and version edge cases.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
const absl::int128 kInt128Max = std::numeric_limits<absl::int128>::max();
const absl::int128 kInt128Min = std::numeric_limits<absl::int128>::min();

// Parses text format into an M; a parse error fails the test and prints the text.
template <typename M>
M Parse(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

std::string ToProtoText(const FileStat& stat) {
  tech::file::StatProto proto;
  // The conversion never sets locality, so its absence from the output shows the message is
  // cleared first.
  proto.set_locality("stale");  // replaced, not merged into
  FileStatToStatProto(stat, &proto);
  // Only present fields are printed, so attribute fields that were never set simply do not appear.
  return proto.ShortDebugString();
}

// What every record converts to apart from the fields a case changes.
constexpr char kDefaultText[] =
    "version: \"0\" length: -1 file_type: FILE immutable: false protected: false "
    "sticky: false owner: \"\" group: \"\" mode: 0 encoding: \"\" write_quantum: 1 "
    "mtime_nsecs: 0";

// Each case edits a default record. The version cases build their text by replacing the leading
// version: "0" of kDefaultText. The mtime cases cut kDefaultText before its final "0" (sizeof
// counts the terminating NUL, hence minus 2) and append the nanoseconds.
TEST(FileStatTest, RecordToMessage) {
  struct Case {
    const char* name;
    std::function<void(FileStat&)> change;
    std::string text;
  };
  // Bits 1 and 4 belong to no attribute and vanish. For mode, the permission bits are mode & 0777,
  // so 0x41ed gives 0x1ed = 493 with DIRECTORY from 0x4000. 0x11a4 gives 420 with fifo set. A
  // socket's 0xC000 falls to FILE. From 0x8fff, only 511 survives.
  const Case cases[] = {
      {"default", [](FileStat&) {}, kDefaultText},
      {"attributes unavailable",
       [](FileStat& s) { s.attributes = FileStat::kAttributesUnavailable; },
       "version: \"0\" length: -1 file_type: FILE owner: \"\" group: \"\" mode: 0 "
       "encoding: \"\" write_quantum: 1 mtime_nsecs: 0"},
      {"all attributes", [](FileStat& s) { s.attributes = 2 | 8 | 32 | 1 | 4; },
       "version: \"0\" length: -1 file_type: FILE immutable: true protected: true "
       "sticky: true owner: \"\" group: \"\" mode: 0 encoding: \"\" write_quantum: 1 "
       "mtime_nsecs: 0"},
      {"directory rwxr-xr-x", [](FileStat& s) { s.mode = 0x41ed; },
       "version: \"0\" length: -1 file_type: DIRECTORY immutable: false protected: false "
       "sticky: false owner: \"\" group: \"\" mode: 493 encoding: \"\" write_quantum: 1 "
       "mtime_nsecs: 0"},
      {"fifo rw-r--r--", [](FileStat& s) { s.mode = 0x11a4; },
       "version: \"0\" length: -1 file_type: FILE immutable: false protected: false "
       "sticky: false owner: \"\" group: \"\" mode: 420 encoding: \"\" write_quantum: 1 "
       "mtime_nsecs: 0 fifo: true"},
      {"socket rwxrwxrwx", [](FileStat& s) { s.mode = 0xC1ff; },
       "version: \"0\" length: -1 file_type: FILE immutable: false protected: false "
       "sticky: false owner: \"\" group: \"\" mode: 511 encoding: \"\" write_quantum: 1 "
       "mtime_nsecs: 0"},
      {"set-id and sticky mode bits stay behind", [](FileStat& s) { s.mode = 0x8fff; },
       "version: \"0\" length: -1 file_type: FILE immutable: false protected: false "
       "sticky: false owner: \"\" group: \"\" mode: 511 encoding: \"\" write_quantum: 1 "
       "mtime_nsecs: 0"},
      {"strings and numbers",
       [](FileStat& s) {
         // Version 42 becomes the text "42", and 7 seconds become 7000000000 nanoseconds.
         s.length = 12;
         s.mtime = 7;
         s.owner = "root";
         s.group = "wheel";
         s.encoding = "gzip";
         s.write_quantum = 4096;
         s.version = 42;
       },
       "version: \"42\" length: 12 file_type: FILE immutable: false protected: false "
       "sticky: false owner: \"root\" group: \"wheel\" mode: 0 encoding: \"gzip\" "
       "write_quantum: 4096 mtime_nsecs: 7000000000"},
      {"largest version", [](FileStat& s) { s.version = kInt128Max; },
       "version: \"170141183460469231731687303715884105727\"" +
           std::string(kDefaultText).substr(std::string("version: \"0\"").size())},
      {"smallest version", [](FileStat& s) { s.version = kInt128Min; },
       "version: \"-170141183460469231731687303715884105728\"" +
           std::string(kDefaultText).substr(std::string("version: \"0\"").size())},
      {"mtime saturates high", [](FileStat& s) { s.mtime = kInt64Max / 1000000000 + 1; },
       std::string(kDefaultText, sizeof(kDefaultText) - 2) + "9223372036854775807"},
      {"mtime saturates low", [](FileStat& s) { s.mtime = kInt64Min; },
       std::string(kDefaultText, sizeof(kDefaultText) - 2) + "-9223372036854775808"},
      {"properties nanoseconds win over whole seconds",
       [](FileStat& s) {
         // 1500 seconds alone would give 1500000000000, but the properties are merged last, so
         // their 1500000000123 wins.
         s.mtime = 1500;
         s.properties.set_mtime_nsecs(1500000000123);
       },
       std::string(kDefaultText, sizeof(kDefaultText) - 2) + "1500000000123"},
  };
  // kInt64Max / 1000000000 is 9223372036, so mtime 9223372037 is the first value that saturates to
  // kInt64Max. kInt64Min seconds clamp to kInt64Min.
  for (const Case& c : cases) {
    FileStat stat;
    c.change(stat);
    EXPECT_EQ(ToProtoText(stat), c.text) << c.name;
  }
}

// The nanoseconds are divided with flooring. -1000000001 / 10^9 is -1 with remainder -1, which
// becomes -2. kInt64Min nanoseconds give -9223372036 with a negative remainder, hence -9223372037.
// A version one past the int128 maximum passes the digit check but fails SimpleAtoi, so it reads
// as 0.
TEST(FileStatTest, MessageToRecord) {
  struct Case {
    const char* proto;
    int64_t length;
    int64_t mtime;
    int32_t attributes;
    int32_t mode;
    int32_t write_quantum;
    absl::int128 version;
  };
  // An empty message reads file_type as FILE, so mode is 0x8000 and write_quantum is 0. fifo is
  // ignored for a DIRECTORY. mode 4294967295 becomes int32 -1, and or-ing in 0x8000 leaves -1.
  // "sticky: false" alone counts as present, giving 0 rather than unavailable. The three true
  // attributes give 8 + 2 + 32 = 42.
  const Case cases[] = {
      // Absent fields read as the message's defaults, not the record's.
      {"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"length: 9 write_quantum: 512 file_type: DIRECTORY mode: 493", 9, 0,
       FileStat::kAttributesUnavailable, 0x41ed, 512, 0},
      {"fifo: true mode: 420", 0, 0, FileStat::kAttributesUnavailable, 0x11a4, 0, 0},
      {"fifo: true file_type: DIRECTORY", 0, 0, FileStat::kAttributesUnavailable, 0x4000, 0, 0},
      // The whole `mode` is or-ed in, type bits too: a directory's 0x4000
      // and a regular file's 0x81ed give 0xc1ed.
      {"file_type: DIRECTORY mode: 33261", 0, 0, FileStat::kAttributesUnavailable, 0xc1ed, 0, 0},
      {"mode: 36863", 0, 0, FileStat::kAttributesUnavailable, 0x8fff, 0, 0},
      {"mode: 4294967295", 0, 0, FileStat::kAttributesUnavailable, -1, 0, 0},
      {"sticky: false", 0, 0, 0, 0x8000, 0, 0},
      {"immutable: true protected: true sticky: true", 0, 0, 42, 0x8000, 0, 0},
      {"protected: true", 0, 0, 2, 0x8000, 0, 0},
      // Floor division of the nanoseconds.
      {"mtime_nsecs: -1", 0, -1, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"mtime_nsecs: -1000000000", 0, -1, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"mtime_nsecs: -1000000001", 0, -2, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"mtime_nsecs: 1999999999", 0, 1, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"mtime_nsecs: -9223372036854775808", 0, -9223372037, FileStat::kAttributesUnavailable,
       0x8000, 0, 0},
      // Versions: decimal 128-bit integers only.
      {"version: \"170141183460469231731687303715884105727\"", 0, 0,
       FileStat::kAttributesUnavailable, 0x8000, 0, kInt128Max},
      {"version: \"-170141183460469231731687303715884105728\"", 0, 0,
       FileStat::kAttributesUnavailable, 0x8000, 0, kInt128Min},
      {"version: \"170141183460469231731687303715884105728\"", 0, 0,
       FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"version: \"-42\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, -42},
      {"version: \"12a\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"version: \" 5\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"version: \"+5\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"version: \"0x10\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"version: \"-\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
      {"version: \"\"", 0, 0, FileStat::kAttributesUnavailable, 0x8000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto);
    FileStat stat;
    // These fields are dirtied first. The conversion clears the record, so owner comes back empty
    // and reserved comes back -1.
    stat.owner = "stale";
    stat.reserved = 5;
    StatProtoToFileStat(Parse<tech::file::StatProto>(c.proto), &stat);
    EXPECT_EQ(stat.length, c.length);
    EXPECT_EQ(stat.mtime, c.mtime);
    EXPECT_EQ(stat.attributes, c.attributes);
    EXPECT_EQ(stat.mode, c.mode);
    EXPECT_EQ(stat.write_quantum, c.write_quantum);
    EXPECT_EQ(stat.version, c.version);
    EXPECT_EQ(stat.owner, "");
    EXPECT_EQ(stat.reserved, -1);
    // The nanoseconds always reach the properties, present or not.
    EXPECT_TRUE(stat.properties.has_mtime_nsecs());
  }
}

// The mode 0x41ed travels as 493 plus DIRECTORY and comes back as 0x4000 | 493. -5 seconds travel
// as -5000000000 nanoseconds and floor back to exactly -5. The minimum version survives as text.
TEST(FileStatTest, RoundTrips) {
  FileStat stat;
  stat.length = 3;
  stat.mtime = -5;
  stat.attributes = FileStat::kAttributesUnavailable;
  stat.mode = 0x41ed;
  stat.owner = "o";
  stat.group = "g";
  stat.encoding = "e";
  stat.write_quantum = 8;
  stat.version = kInt128Min;
  stat.properties.set_crc32c(9);
  tech::file::StatProto proto;
  FileStatToStatProto(stat, &proto);
  // kAttributesUnavailable leaves all three attribute fields absent, and that absence is what
  // reads back as unavailable.
  EXPECT_FALSE(proto.has_immutable() || proto.has_protected_() || proto.has_sticky());
  FileStat back;
  StatProtoToFileStat(proto, &back);
  EXPECT_EQ(back.attributes, FileStat::kAttributesUnavailable);
  EXPECT_EQ(back.length, 3);
  EXPECT_EQ(back.mtime, -5);
  EXPECT_EQ(back.mode, 0x41ed);
  EXPECT_TRUE(back.IsDirectory());
  EXPECT_EQ(back.owner + back.group + back.encoding, "oge");
  EXPECT_EQ(back.write_quantum, 8);
  EXPECT_EQ(back.version, kInt128Min);
  EXPECT_EQ(back.properties.crc32c(), 9u);
  // The record's properties never set mtime_nsecs; the copy from the message's nanoseconds
  // supplies it.
  EXPECT_EQ(back.properties.mtime_nsecs(), -5000000000);

  // Null targets are left alone (and nothing crashes).
  FileStatToStatProto(stat, nullptr);
  StatProtoToFileStat(proto, nullptr);
}

// Every shared field travels from properties to stat message and back.
TEST(FileStatTest, PropertiesMergesCarryEverySharedField) {
  // One of each shared field, with blob_v2_object as the chosen fs member; ttl and gc carry
  // different names in StatProto.
  const auto full = Parse<file::FileProperties>(R"pb(
    crc32c: 1
    ttl_seconds_from_mtime: 2
    expiration_time_secs: 3
    gc_delay_seconds: 4
    target_encoding: "t"
    mtime_nsecs: 5
    partition: "p"
    locality: "l"
    encryption_properties { encryption_mode: AES_GCM }
    content_properties { content_type: "c" }
    space_used { space_usage { partition: "p" space_used: 6 } }
    blob_v2_object { generation: 7 custom_metadata { key: "k" value: "v" } }
    fifo: false
    extended_attributes { type_url: "a" }
    extended_results { type_url: "r" }
    already_encrypted: true
    quota_accounting { capacity_quota_user: "q" }
  )pb");
  tech::file::StatProto proto;
  MergeFilePropertiesIntoStatProto(full, &proto);
  // The message prints fields in its own order, which differs from the order in full's text.
  EXPECT_EQ(proto.ShortDebugString(),
            "crc32c: 1 partition: \"p\" target_encoding: \"t\" mtime_nsecs: 5 "
            "ttl_secs: 2 gc_delay_secs: 4 encryption_properties { encryption_mode: AES_GCM } "
            "content_properties { content_type: \"c\" } blob_v2_object { generation: 7 "
            "custom_metadata { key: \"k\" value: \"v\" } } space_used { space_usage { "
            "partition: \"p\" space_used: 6 } } locality: \"l\" fifo: false "
            "extended_attributes { type_url: \"a\" } already_encrypted: true "
            "expiration_time_secs: 3 quota_accounting { capacity_quota_user: \"q\" } "
            "extended_results { type_url: \"r\" }");
  file::FileProperties back;
  MergeStatProtoIntoFileProperties(proto, &back);
  // Going back to properties gives exactly full, so each field crossed both ways under its
  // counterpart's name.
  EXPECT_TRUE(MessageDifferencer::Equals(back, full)) << back.ShortDebugString();

  // Merging again appends the lists, merges sub-messages and replaces the
  // other member of the choice.
  back.mutable_blob_v2_bucket()->set_project("x");
  MergeStatProtoIntoFileProperties(proto, &back);
  EXPECT_EQ(back.extended_attributes_size(), 2);
  EXPECT_EQ(back.fs_case(), file::FileProperties::kBlobV2Object);
  // Merging the same key keeps custom_metadata at one entry, while extended_attributes and
  // space_usage are appended to 2.
  EXPECT_EQ(back.blob_v2_object().custom_metadata().size(), 1u);
  EXPECT_EQ(back.space_used().space_usage_size(), 2);

  // Absent fields leave the target alone, apart from mtime_nsecs.
  file::FileProperties kept = full;
  MergeStatProtoIntoFileProperties(tech::file::StatProto(), &kept);
  // The empty message's mtime_nsecs, 0, overwrote 5 because that field is copied unconditionally;
  // restoring it makes kept equal full again.
  EXPECT_EQ(kept.mtime_nsecs(), 0);
  kept.set_mtime_nsecs(full.mtime_nsecs());
  EXPECT_TRUE(MessageDifferencer::Equals(kept, full));
  tech::file::StatProto untouched = proto;
  // This direction copies nothing unconditionally, so empty properties leave the message
  // unchanged.
  MergeFilePropertiesIntoStatProto(file::FileProperties(), &untouched);
  EXPECT_TRUE(MessageDifferencer::Equals(untouched, proto));
}

TEST(FileStatTest, ClearRestoresEveryDefault) {
  FileStat stat;
  stat.length = 1;
  stat.mtime = 1;
  stat.attributes = 1;
  stat.mode = 0x4000;
  stat.owner = "o";
  stat.group = "g";
  stat.reserved = 1;
  stat.encoding = "e";
  stat.write_quantum = 9;
  stat.version = 1;
  stat.properties.set_crc32c(1);
  // The copy taken before Clear shows that every field, properties included, is copied, and that
  // clearing the original leaves the copy alone.
  FileStat copy = stat;
  EXPECT_TRUE(copy.IsDirectory());
  EXPECT_EQ(copy.properties.crc32c(), 1u);
  stat.Clear();
  // The default text does not show reserved or properties, so both are checked directly below.
  EXPECT_EQ(ToProtoText(stat), kDefaultText);
  EXPECT_EQ(stat.reserved, -1);
  EXPECT_EQ(stat.properties.ByteSizeLong(), 0u);
  EXPECT_FALSE(stat.IsDirectory());
  EXPECT_EQ(copy.owner, "o");
}

}  // namespace
