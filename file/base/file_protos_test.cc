// The file layer's schemas as generated code: field numbers and declaration
// order, reserved numbers, defaults and presence, closed enums, oneofs, maps,
// merging, the initialisation test and the wire form, checked against
// protoc's own encoder and decoder where the bytes matter.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "file/base/fileproperties.pb.h"
#include "file/base/filesystem.pb.h"
#include "file/base/options.pb.h"
#include "file/base/setstatoptions.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/wire_format_lite.h"
#include "gtest/gtest.h"
#include "proto2/bridge/message_set.pb.h"
#include "schemas/schema_test_util.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "tech/file/proto/blob_types.pb.h"
#include "tech/file/proto/types.pb.h"

namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::google::protobuf::Reflection;
using ::identity_schemas::ExpectGolden;
using ::identity_schemas::Hex;
using ::identity_schemas::ProtocDecode;
using ::identity_schemas::ProtocDecodeRaw;

// Looks up a message type by its full name, package included, in the pool of linked generated
// schemas. It returns null when no linked schema declares the name, so every caller asserts on the
// result before dereferencing it.
const Descriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

// Builds an empty, heap-owned instance of the named type from the generated factory's prototype.
// Tests can then drive any schema by name through reflection alone. An unknown name gives null
// rather than a crash, and each caller checks for it with ASSERT_NE.
std::unique_ptr<Message> New(const std::string& name) {
  const Descriptor* type = Find(name);
  if (type == nullptr) return nullptr;
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// One varint field on the wire.
std::string VarintField(int number, uint64_t value) {
  // Filled by the stream. The inner block matters: CodedOutputStream holds written bytes in its
  // buffer and hands them to the string only when it is destroyed, so returning before the block
  // closes would yield a short or empty string.
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // The tag is the field number times eight plus wire type 0. For field 27 with value 7 the tag
    // is 216, written as the varint bytes D8 01, followed by 07.
    out.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
        number, google::protobuf::internal::WireFormatLite::WIRETYPE_VARINT));
    // Writes the full 64-bit value as an unsigned varint, so any number the enum cases pass,
    // including 0, is encoded exactly as given.
    out.WriteVarint64(value);
  }
  return bytes;
}

// "name=number" of every field in declaration order, then "reserved" and the
// reserved ranges ("3", "10-31").
std::string Layout(const Descriptor& type) {
  // Fields come out in .proto declaration order, not number order. That is why StatProto's
  // expiration_time_secs=29 sits between ttl_secs=18 and gc_delay_secs=19 in the expected strings.
  std::vector<std::string> parts;
  for (int i = 0; i < type.field_count(); ++i) {
    parts.push_back(absl::StrCat(type.field(i)->name(), "=", type.field(i)->number()));
  }
  // Reserved ranges are half-open [start, end). A lone number such as start 3, end 4 prints as
  // "reserved 3". The range start 10, end 32 prints as "reserved 10-31".
  for (int i = 0; i < type.reserved_range_count(); ++i) {
    const auto* range = type.reserved_range(i);
    parts.push_back(range->end - range->start == 1
                        ? absl::StrCat("reserved ", range->start)
                        : absl::StrCat("reserved ", range->start, "-", range->end - 1));
  }
  return absl::StrJoin(parts, " ");
}

// Pins every message's field names, numbers, declaration order and reserved ranges in one string
// each. Renaming, renumbering, reordering or dropping a reservation fails here with a readable
// diff instead of silently changing the wire form.
TEST(FileProtosTest, FieldsInDeclarationOrderWithTheirNumbers) {
  struct Case {
    const char* message;
    const char* layout;
  };
  for (const Case& c : {
           // file.Options declares its fields out of number order, and field 1 is absent without
           // being reserved. The unknown-field test further down relies on that gap.
           Case{"file.Options",
                "security=35 lorwick=22 rpc_authority=34 traffic_class=26 priority=27 "
                "resources=32 rename_options=17 close=31 copy=28 create_dir=18 delete=25 "
                "flush=29 match=23 stat=24 open_file=19 read=20 write=21 snapshot=30 "
                "set_stat=33"},
           Case{"file.CopyOptions",
                "overwrite=1 resume=2 buffer_size_bytes=3 sync_interval_bytes=4 "
                "destination_lorwick=5 source_open_file=6 "
                "clear_euc_for_destination_operations=7"},
           Case{"file.SecurityOptions", "allowed_prefixes=1 prevent_parent_traversal=2"},
           Case{"tech.file.StatProto",
                "version=1 length=2 file_type=4 immutable=5 protected=6 sticky=7 owner=8 "
                "group=9 mode=10 crc32c=11 partition=12 encoding=13 target_encoding=14 "
                "write_quantum=15 mtime_nsecs=16 fuzzy_atime_nsecs=17 ttl_secs=18 "
                "expiration_time_secs=29 gc_delay_secs=19 encryption_properties=20 "
                "content_properties=21 blob_v2_bucket=22 blob_v2_object=23 space_used=24 "
                "locality=25 fifo=26 extended_attributes=27 extended_results=31 "
                "already_encrypted=28 quota_accounting=30 reserved 3"},
           Case{"tech.file.FSStat", "total_bytes=1 used_bytes=2 available_bytes=3"},
           Case{"tech.file.Unsigned128", "low_bits=1 high_bits=2"},
           Case{"tech.file.ContentProperties", "content_type=1 content_encoding=2"},
           Case{"tech.file.SpaceUsage", "space_usage=1"},
           Case{"tech.file.PerPartitionUsage", "partition=1 space_used=2 space_overhead=3"},
           Case{"tech.file.QuotaAccounting", "capacity_quota_user=1"},
           Case{"tech.file.OpenOptions",
                "stat=1 fail_if_exists=2 require_write_checksum=3 direct_io=4 "
                "access_pattern=5 cache_policy=6 noatime=7 encryption_access=8 "
                "verify_authorship=9 allow_stale_metadata=10 client_managed_master_key=11 "
                "integrity_mode=15 extended_options=13 reserved 12 reserved 14"},
           Case{"tech.file.CloseOptions", "mutability=1 omit_flush=2 extended_options=3"},
           Case{"tech.file.ReadOptions", "allow_partial_reads=1 extended_options=2"},
           Case{"tech.file.WriteOptions", "allow_partial_writes=1 data_crc=2 extended_options=3"},
           Case{"tech.file.FlushOptions", "flush_type=1 force_flush=2 extended_options=3"},
           Case{"tech.file.RenameOptions",
                "overwrite=1 destination_lorwick=2 extended_options=3"},
           Case{"tech.file.CreateDirOptions", "stat=1 internal_recursive=2 extended_options=3"},
           Case{"tech.file.DeleteOptions", "version=1 internal_recursive=2 extended_options=3"},
           Case{"tech.file.MatchOptions",
                "match_dot=1 match_recovery_entries=2 match_strict=3 extended_options=4"},
           Case{"tech.file.StatOptions",
                "statmask=1 local_info_only=2 allow_stale_metadata=3 "
                "extended_attributes_types=4 extended_options=5"},
           Case{"tech.file.SetStatOptions", "verification=1 extended_options=2"},
           Case{"tech.file.VerificationOptions",
                "verify_authorship=1 keystore_config_id=2 master_key_name=3 "
                "client_managed_master_key=4"},
           Case{"tech.file.SnapshotOptions",
                "keep_owner=1 keep_group=2 dir_mask=3 file_mask=4 destination_lorwick=5 "
                "file_system_options=7 reserved 6"},
           Case{"tech.file.Resources", "network=1 metadata=2 disk_time=3"},
           Case{"tech.file.NetworkBucket", "traffic_class=1 delegated_user=2"},
           Case{"tech.file.MetadataBucket", "user=1 priority=2"},
           Case{"tech.file.DiskTimeBucket", "user=1 isolation_class=2 priority=3"},
           Case{"tech.file.EncryptionKey", "key=1 serialized_keyset=3 crc32c=2"},
           Case{"tech.file.ChecksumKey", "key=1 key_crc32c=2"},
           Case{"tech.file.EncryptionProperties",
                "keystore_config_id=1 master_key_name=2 encryption_mode=13 "
                "encryption_key_length=14 master_key_hash=3 wrapped_key=4 "
                "wrapped_key_crc32c=15 encryption_key_hash=16 wrapped_checksum_key=17 "
                "wrapped_checksum_key_crc32c=18 ciphertext_length=5 authentication_code=6 "
                "plaintext_crc32c=19 owner=7 document_id=8 expiry=10 key_type=11 crc32c=12 "
                "reserved 9"},
           Case{"tech.file.BlobV2BucketStat",
                "metadata_generation=1 project=2 location=3 custom_placement_config=7 "
                "storage_class=4 encryption_config=5 zone_separation=8 zone_isolation=32 "
                "zone_separation_root_customer_project_number=9 reserved 6 reserved 10-31"},
           Case{"tech.file.BlobV2BucketStat.CustomPlacementConfig", "data_locations=1"},
           Case{"tech.file.EncryptionConfig", "default_kms_key_name=1"},
           Case{"tech.file.BlobV2ObjectStat",
                "generation=1 metadata_generation=2 md5_hash=3 custom_metadata=4 "
                "object_state=5 kms_key_name=6 custom_time_nano=7 storage_class=8 "
                "next_marker=9"},
           Case{"file.FileProperties",
                "crc32c=1 ttl_seconds_from_mtime=2 expiration_time_secs=18 "
                "gc_delay_seconds=3 target_encoding=4 mtime_nsecs=5 partition=6 locality=14 "
                "encryption_properties=9 content_properties=10 space_used=11 "
                "blob_v2_bucket=12 blob_v2_object=13 fifo=15 extended_attributes=16 "
                "extended_results=20 already_encrypted=17 quota_accounting=19 "
                "reserved 7 reserved 8"},
           Case{"file.SetStatOptions",
                "owner=1 group=2 mode=3 attributes=4 mtime=5 mtime_nsecs=9 encoding=6 "
                "partition=10 locality=15 ttl_seconds_from_mtime=7 expiration_time_secs=17 "
                "gc_delay_seconds=8 encryption_properties=11 content_properties=12 "
                "blob_v2_bucket=13 blob_v2_object=14 extended_attributes=19 "
                "already_encrypted=16 quota_accounting=18"},
           Case{"file.CreateDirRecursed", ""},
           Case{"file.DeleteRecursed", "undeleted_dirs=1 undeleted_files=2"},
       }) {
    // ASSERT ends the whole test at the first missing type, because Layout would dereference null
    // otherwise.
    const Descriptor* type = Find(c.message);
    ASSERT_NE(type, nullptr) << c.message;
    EXPECT_EQ(Layout(*type), c.layout) << c.message;
    // proto2 throughout: every singular field has presence, none is required.
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor& field = *type->field(i);
      EXPECT_FALSE(field.is_required()) << field.full_name();
      // Repeated fields, maps included, have no presence, so only singular fields are held to the
      // has_presence rule.
      if (!field.is_repeated()) {
        EXPECT_TRUE(field.has_presence()) << field.full_name();
      }
    }
  }
}

// Each enum's values are listed as "NAME=number" in declaration order. Gaps such as
// EncryptionMode's missing 1 and FileType's missing 0 are pinned too. The closed-enum test below
// uses those gaps as out-of-range numbers.
TEST(FileProtosTest, EnumValues) {
  struct Case {
    const char* name;
    const char* values;
  };
  for (const Case& c : {
           Case{"tech.file.FileType", "FILE=1 DIRECTORY=2"},
           Case{"tech.file.AccessPattern",
                "ACCESS_NONE=0 ACCESS_NORMAL=1 ACCESS_RANDOM=2 ACCESS_SEQUENTIAL=3"},
           Case{"tech.file.CachePolicy", "CACHED=0 UNCACHED=1"},
           Case{"tech.file.EncryptionAccess", "DEFAULT_ACCESS=0 RAW_CIPHERTEXT_ACCESS=1"},
           Case{"tech.file.Integrity",
                "INTEGRITY_UNKNOWN=0 INTEGRITY_BEST_EFFORT=1 INTEGRITY_GUARANTEED=2"},
           Case{"tech.file.CloseOptions.Mutability", "UNKNOWN=0 MUTABLE=1 IMMUTABLE=2"},
           Case{"tech.file.FlushOptions.FlushType", "FROM_PROCESS=1 FROM_MACHINE=2"},
           Case{"tech.file.MetadataBucket.Priority",
                "PRIORITY_UNSPECIFIED=0 PRIORITY_BEST_EFFORT=1 PRIORITY_EXPEDITED=2 "
                "PRIORITY_ASSURED=3"},
           Case{"tech.file.DiskTimeBucket.Priority",
                "UNSPECIFIED=0 BEST_EFFORT=1 THROUGHPUT=2 LOW_LATENCY=3 BEST_EFFORT_PLUS=4 "
                "ULTRA_LOW_LATENCY=5"},
           Case{"tech.file.EncryptionMode",
                "UNKNOWN_ENCRYPTION_MODE=0 AES_SHA1_HMAC=2 AES_GCM=3 AES_SHA256_HMAC=4 "
                "AES_XTS=5 AES_GCM_PER_STRIPE_CRC=6 AES_CTR_SHA256_HMAC_PER_STRIPE_CRC=7 "
                "AES_GCM_PER_FILE_CRC=8 AES_CTR_SHA256_HMAC_PER_FILE_CRC=9 "
                "AES_GHAC_PER_FILE_CRC=10"},
           Case{"tech.file.BlobV2ObjectStat.ObjectState",
                "OBJECT_STATE_UNSPECIFIED=0 NOT_FINALIZED=1 CURRENT=2 ARCHIVED=3"},
       }) {
    // Nested enums are found by their full name through the enclosing message, for example
    // "tech.file.CloseOptions.Mutability".
    const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(type, nullptr) << c.name;
    std::vector<std::string> values;
    for (int i = 0; i < type->value_count(); ++i) {
      values.push_back(absl::StrCat(type->value(i)->name(), "=", type->value(i)->number()));
    }
    EXPECT_EQ(absl::StrJoin(values, " "), c.values) << c.name;
  }
  // STAT_ALL is the 31 low bits, more than the 27 defined ones; the mask
  // names exactly one bit per field of the stat record plus STAT_NONE.
  EXPECT_EQ(tech::file::STAT_ALL, 0x7FFFFFFF);
  EXPECT_EQ(tech::file::StatMask_descriptor()->value_count(), 29);
  // Seven values, and each of the numbers 0 to 6 found, together mean the numbers are exactly 0 to
  // 6 with no gap and no number shared by two values.
  EXPECT_EQ(tech::file::WrappedKeyType_descriptor()->value_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(tech::file::WrappedKeyType_descriptor()->FindValueByNumber(i), nullptr) << i;
  }
}

// The non-zero defaults, which constructors and Clear() restore, and the
// default instance an unset sub-message reads as.
TEST(FileProtosTest, NonZeroDefaultsAreSetByConstructionAndClear) {
  // These fields default to non-zero values, read from a fresh record with nothing set.
  tech::file::OpenOptions open;
  EXPECT_TRUE(open.verify_authorship());
  EXPECT_EQ(open.integrity_mode(), tech::file::INTEGRITY_BEST_EFFORT);
  tech::file::VerificationOptions verification;
  EXPECT_TRUE(verification.verify_authorship());
  tech::file::FlushOptions flush;
  EXPECT_EQ(flush.flush_type(), tech::file::FlushOptions::FROM_PROCESS);
  tech::file::StatOptions stat;
  // The stat mask defaults to all 64 bits, so a stat asks for every field unless the caller
  // narrows the mask.
  EXPECT_EQ(stat.statmask(), UINT64_MAX);

  tech::file::SnapshotOptions snapshot;
  EXPECT_EQ(snapshot.dir_mask(), 146);
  EXPECT_EQ(snapshot.file_mask(), 146);
  // After an explicit 0, Clear() goes back to the schema default, not to zero, and also drops
  // presence.
  snapshot.set_dir_mask(0);
  EXPECT_EQ(snapshot.dir_mask(), 0);
  snapshot.Clear();
  EXPECT_EQ(snapshot.dir_mask(), 146);
  EXPECT_FALSE(snapshot.has_dir_mask());

  // FileProperties and SetStatOptions are walked through reflection because both carry the same
  // two -1 defaults. Each raw `new` is handed to a unique_ptr at once, so neither message leaks
  // even when an expectation fails.
  for (Message* m : std::vector<Message*>{new file::FileProperties, new file::SetStatOptions}) {
    std::unique_ptr<Message> owned(m);
    SCOPED_TRACE(m->GetTypeName());
    const Reflection& r = *m->GetReflection();
    for (const char* name : {"ttl_seconds_from_mtime", "gc_delay_seconds"}) {
      const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(name);
      // -1 is read while the field is absent; the default comes from the schema and is not stored
      // in the record.
      EXPECT_EQ(r.GetInt32(*m, f), -1) << name;
      EXPECT_FALSE(r.HasField(*m, f)) << name;
      r.SetInt32(m, f, 7);
      m->Clear();
      EXPECT_EQ(r.GetInt32(*m, f), -1) << name;
    }
    // After Clear() no field is present, so the -1 defaults cost no bytes on the wire.
    EXPECT_EQ(m->ByteSizeLong(), 0u);
  }

  // An options record without sub-messages reads every option as its
  // default, through each sub-message's shared default instance.
  file::Options options;
  EXPECT_FALSE(options.security().prevent_parent_traversal());
  EXPECT_EQ(options.security().allowed_prefixes_size(), 0);
  EXPECT_EQ(options.priority(), 0);
  EXPECT_EQ(options.traffic_class(), net_base::qos::BE1);
  EXPECT_EQ(options.stat().statmask(), UINT64_MAX);
  EXPECT_EQ(options.flush().flush_type(), tech::file::FlushOptions::FROM_PROCESS);
  EXPECT_TRUE(options.open_file().verify_authorship());
  EXPECT_EQ(options.snapshot().file_mask(), 146);
  // A message-typed field that is unset reads back as the factory's prototype itself, compared by
  // address. Reading an unset sub-message therefore allocates nothing and never marks it present.
  const Reflection& r = *options.GetReflection();
  for (int i = 0; i < options.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = options.GetDescriptor()->field(i);
    EXPECT_FALSE(r.HasField(options, f)) << f->name();
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    EXPECT_EQ(&r.GetMessage(options, f),
              MessageFactory::generated_factory()->GetPrototype(f->message_type()))
        << f->name();
  }
  // Reads alone never set anything, so the record still serialises to zero bytes.
  EXPECT_EQ(options.ByteSizeLong(), 0u);
}

// Fresh records serialise to nothing: protoc reads the empty input as the
// empty message.
TEST(FileProtosTest, FreshStatAndPropertiesSerialiseToZeroBytes) {
  // file_type reads as FILE while absent, which is why a fresh record encodes to nothing.
  tech::file::StatProto stat;
  EXPECT_EQ(stat.file_type(), tech::file::FILE);
  EXPECT_FALSE(stat.has_file_type());
  ExpectGolden(stat, {.text = "", .bytes = "", .raw = ""});
  ExpectGolden(file::FileProperties(), {.text = "", .bytes = "", .raw = ""});

  // Set to their defaults, the fields are present and travel.
  stat.set_file_type(tech::file::FILE);
  // Once set, even to its default value, the field is present and is written as field 4 with value
  // 1.
  ExpectGolden(stat, {.text = "file_type: FILE\n", .bytes = Hex("20 01"), .raw = "4: 1\n"});
  file::FileProperties properties;
  // An int32 of -1 is sign-extended to 64 bits on the wire. It takes ten varint bytes, and a
  // schema-less decoder prints it as 2^64 - 1 = 18446744073709551615.
  properties.set_ttl_seconds_from_mtime(-1);
  ExpectGolden(properties,
               {.text = "ttl_seconds_from_mtime: -1\n",
                .bytes = Hex("10 FF FF FF FF FF FF FF FF FF 01"),
                .raw = "2: 18446744073709551615\n"});
}

// Numbers outside a closed enum go to the unknown fields; the field keeps
// its default and the number is written back unchanged.
TEST(FileProtosTest, ClosedEnumsKeepOutOfRangeNumbersAsUnknownFields) {
  // Each case gives one value the enum has and one it lacks. Zero counts as outside for FileType
  // and FlushType because they start at 1. EncryptionMode's 1 lies in a gap.
  struct Case {
    const char* message;
    const char* field;
    uint64_t inside;   // the highest (or only other) value of the enum
    uint64_t outside;  // a number the enum does not have
  };
  for (const Case& c : {
           Case{"file.Options", "traffic_class", 11, 12},
           Case{"tech.file.NetworkBucket", "traffic_class", 11, 12},
           Case{"tech.file.StatProto", "file_type", 2, 3},
           Case{"tech.file.StatProto", "file_type", 2, 0},
           Case{"tech.file.OpenOptions", "access_pattern", 3, 4},
           Case{"tech.file.OpenOptions", "cache_policy", 1, 2},
           Case{"tech.file.OpenOptions", "encryption_access", 1, 2},
           Case{"tech.file.OpenOptions", "integrity_mode", 2, 3},
           Case{"tech.file.CloseOptions", "mutability", 2, 3},
           Case{"tech.file.FlushOptions", "flush_type", 2, 0},
           Case{"tech.file.FlushOptions", "flush_type", 2, 3},
           Case{"tech.file.MetadataBucket", "priority", 3, 4},
           Case{"tech.file.DiskTimeBucket", "priority", 5, 6},
           Case{"tech.file.EncryptionProperties", "encryption_mode", 10, 1},
           Case{"tech.file.EncryptionProperties", "encryption_mode", 10, 11},
           Case{"tech.file.BlobV2ObjectStat", "object_state", 3, 4},
       }) {
    SCOPED_TRACE(absl::StrCat(c.message, ".", c.field, " ", c.outside));
    std::unique_ptr<Message> m = New(c.message);
    ASSERT_NE(m, nullptr);
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    const Reflection& r = *m->GetReflection();

    // ParseFromString clears the message before parsing. Each parse therefore starts fresh, and
    // the in-range parse first shows that the field number itself is right.
    ASSERT_TRUE(m->ParseFromString(VarintField(f->number(), c.inside)));
    EXPECT_TRUE(r.HasField(*m, f));
    EXPECT_EQ(r.GetEnumValue(*m, f), static_cast<int>(c.inside));

    const std::string bytes = VarintField(f->number(), c.outside);
    ASSERT_TRUE(m->ParseFromString(bytes));
    // The out-of-range number leaves the field absent and reading its default. It is kept as
    // exactly one unknown field and re-serialised byte for byte.
    EXPECT_FALSE(r.HasField(*m, f));
    // Without an explicit default a closed enum reads as its first declared value, for example
    // FROM_PROCESS for FlushType.
    EXPECT_EQ(r.GetEnumValue(*m, f), f->default_value_enum()->number());
    EXPECT_EQ(r.GetUnknownFields(*m).field_count(), 1);
    EXPECT_EQ(m->SerializeAsString(), bytes);
  }
}

// Fields the schema does not know, reserved numbers included, survive a
// round trip; protoc's decoder prints them by number.
TEST(FileProtosTest, UnknownAndReservedFieldsRoundTrip) {
  struct Case {
    const char* message;
    int number;
  };
  // The numbers cover both kinds of unknown field. Some are reserved (OpenOptions 12 and 14,
  // StatProto 3, the start and end of BlobV2BucketStat's 10-31 range). Others are simply unused
  // (Options 40 and 1).
  for (const Case& c : {Case{"file.Options", 40}, Case{"file.Options", 1},
                        Case{"tech.file.OpenOptions", 12}, Case{"tech.file.OpenOptions", 14},
                        Case{"tech.file.StatProto", 3}, Case{"tech.file.SnapshotOptions", 6},
                        Case{"tech.file.EncryptionProperties", 9},
                        Case{"file.FileProperties", 7}, Case{"file.FileProperties", 8},
                        Case{"tech.file.BlobV2BucketStat", 6},
                        Case{"tech.file.BlobV2BucketStat", 31}}) {
    SCOPED_TRACE(absl::StrCat(c.message, " ", c.number));
    std::unique_ptr<Message> m = New(c.message);
    ASSERT_NE(m, nullptr);
    const std::string bytes = VarintField(c.number, 5);
    ASSERT_TRUE(m->ParseFromString(bytes));
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
    EXPECT_EQ(m->SerializeAsString(), bytes);
    // Decoding against the message's own .proto file still prints the field by number, because the
    // schema has no name for it.
    absl::StatusOr<std::string> text =
        ProtocDecode(c.message, m->GetDescriptor()->file()->name(), bytes);
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, absl::StrCat(c.number, ": 5\n"));
  }

  // Field 40 behind the known fields: written back after them.
  file::Options options;
  // On the wire the unknown field 40 comes before priority (27).
  ASSERT_TRUE(options.ParseFromString(Hex("C0 02 05 D8 01 07")));  // 40: 5, priority: 7
  EXPECT_EQ(options.priority(), 7);
  // Known fields are written first and unknown ones after them, so the round trip reorders the
  // bytes while keeping both values.
  EXPECT_EQ(absl::BytesToHexString(options.SerializeAsString()), "d80107c00205");
  // The schema-less decode shows both fields by number in the order they were written back.
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(options.SerializeAsString());
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, "27: 7\n40: 5\n");
}

// Setting a member of a oneof clears whichever member was set before. The case value equals the
// set member's field number, 23 for blob_v2_object.
TEST(FileProtosTest, OneofsKeepTheLastMemberSet) {
  tech::file::StatProto stat;
  stat.mutable_blob_v2_bucket()->set_project("p");
  stat.mutable_blob_v2_object()->set_generation(4);
  EXPECT_FALSE(stat.has_blob_v2_bucket());
  EXPECT_EQ(stat.fs_case(), tech::file::StatProto::kBlobV2Object);
  EXPECT_EQ(stat.fs_case(), 23);
  ExpectGolden(stat, {.text = "blob_v2_object {\n  generation: 4\n}\n",
                      .bytes = Hex("BA 01 02 08 04"),
                      .raw = "23 {\n  1: 4\n}\n"});

  // The same last-set-wins rule holds in EncryptionKey's key_data oneof: setting serialized_keyset
  // drops key.
  tech::file::EncryptionKey key;
  key.set_key("k");
  key.set_serialized_keyset("s");
  EXPECT_FALSE(key.has_key());
  EXPECT_EQ(key.key_data_case(), tech::file::EncryptionKey::kSerializedKeyset);

  // Merging a member of the other case replaces it; of the same case merges.
  file::FileProperties properties;
  properties.mutable_blob_v2_bucket()->set_project("p");
  file::FileProperties from;
  from.mutable_blob_v2_object()->set_generation(1);
  // The source holds the other oneof member, so the merge replaces the bucket with the object.
  properties.MergeFrom(from);
  EXPECT_EQ(properties.fs_case(), file::FileProperties::kBlobV2Object);
  from.mutable_blob_v2_object()->clear_generation();
  from.mutable_blob_v2_object()->set_md5_hash("h");
  // This time both sides hold the object member, so the two merge field by field. generation keeps
  // 1 because the source no longer has it, and md5_hash is added.
  properties.MergeFrom(from);
  EXPECT_EQ(properties.blob_v2_object().generation(), 1);
  EXPECT_EQ(properties.blob_v2_object().md5_hash(), "h");
}

// Merging maps is per key. A key present in both takes the source's value, keys only in the
// destination stay, and keys only in the source are added.
TEST(FileProtosTest, MapMergeKeepsTheSourceValue) {
  tech::file::BlobV2ObjectStat to;
  (*to.mutable_custom_metadata())["a"] = "old";
  (*to.mutable_custom_metadata())["b"] = "kept";
  tech::file::BlobV2ObjectStat from;
  (*from.mutable_custom_metadata())["a"] = "new";
  (*from.mutable_custom_metadata())["c"] = "added";
  to.MergeFrom(from);
  EXPECT_EQ(to.custom_metadata().size(), 3u);
  EXPECT_EQ(to.custom_metadata().at("a"), "new");
  EXPECT_EQ(to.custom_metadata().at("b"), "kept");
  EXPECT_EQ(to.custom_metadata().at("c"), "added");
  // On the wire a map entry is a message of key = 1 and value = 2.
  tech::file::BlobV2ObjectStat one;
  (*one.mutable_custom_metadata())["k"] = "v";
  // The single entry is written as a length-delimited field 4 holding a key of field 1 and a value
  // of field 2.
  ExpectGolden(one, {.text = "custom_metadata {\n  key: \"k\"\n  value: \"v\"\n}\n",
                     .bytes = Hex("22 06 0A 01 6B 12 01 76"),
                     .raw = "4 {\n  1: \"k\"\n  2: \"v\"\n}\n"});
}

// The copy constructor copies deeply: sub-messages live at different addresses. Clearing a
// sub-message in the copy leaves the source's copy and its values untouched.
TEST(FileProtosTest, OptionsCopyMergeAndInitialisation) {
  file::Options source;
  source.mutable_copy()->set_overwrite(true);
  source.mutable_security()->add_allowed_prefixes("B");
  source.set_priority(3);
  source.set_traffic_class(net_base::qos::LLQ3);
  file::Options copy(source);
  EXPECT_NE(&copy.copy(), &source.copy());
  copy.clear_copy();
  EXPECT_TRUE(source.has_copy());
  EXPECT_TRUE(source.copy().overwrite());
  EXPECT_EQ(copy.priority(), 3);
  EXPECT_EQ(copy.traffic_class(), net_base::qos::LLQ3);

  file::Options other;
  other.mutable_security()->add_allowed_prefixes("A");
  other.mutable_security()->set_prevent_parent_traversal(true);
  // A merge appends repeated fields (here "B,A"), overrides singular ones the source has set, and
  // keeps sub-messages such as copy that the source lacks.
  source.MergeFrom(other);
  EXPECT_EQ(absl::StrJoin(source.security().allowed_prefixes(), ","), "B,A");
  EXPECT_TRUE(source.security().prevent_parent_traversal());
  EXPECT_TRUE(source.copy().overwrite());

  // Every sub-message but the authority set: still initialised.
  file::Options full;
  const Reflection& r = *full.GetReflection();
  // Creating every message-typed field except rpc_authority as an empty record leaves nothing
  // required missing. Neither the deeper sub-messages set next nor an empty self authority changes
  // that.
  for (int i = 0; i < full.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = full.GetDescriptor()->field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && f->name() != "rpc_authority") {
      r.MutableMessage(&full, f);
    }
  }
  full.mutable_open_file()->mutable_stat()->mutable_blob_v2_object();
  full.mutable_copy()->mutable_destination_lorwick()->add_signature_and_message("t");
  EXPECT_TRUE(full.IsInitialized());
  full.mutable_rpc_authority()->mutable_self();
  EXPECT_TRUE(full.IsInitialized());

  // End-user credentials that miss a required field deep inside: the only
  // way an options record is not initialised.
  full.mutable_rpc_authority()
      ->mutable_end_user_creds()
      ->mutable_asserted_user()
      ->mutable_internal_use_only()
      ->mutable_ldap_user();
  // The only required field reachable from Options sits under the end-user credentials. Creating
  // that chain without user_name makes the record uninitialised.
  EXPECT_FALSE(full.IsInitialized());
  // The error string is the dotted path from Options down to the missing required field.
  EXPECT_EQ(full.InitializationErrorString(),
            "rpc_authority.end_user_creds.asserted_user.internal_use_only.ldap_user.user_name");
  full.mutable_rpc_authority()
      ->mutable_end_user_creds()
      ->mutable_asserted_user()
      ->mutable_internal_use_only()
      ->mutable_ldap_user()
      ->set_user_name("u");
  EXPECT_TRUE(full.IsInitialized());
}

// Markers in a message set travel as items with their type ids.
TEST(FileProtosTest, StatusMarkersInAMessageSet) {
  // The marker is stored as an extension of the message set. proto_file names the file that
  // declares the extension, so protoc can resolve it by name when decoding.
  proto2::bridge::MessageSet set;
  set.MutableExtension(file::CreateDirRecursed::message_set_extension);
  ExpectGolden(set, {.text = "[file.CreateDirRecursed] {\n}\n",
                     .bytes = Hex("0B 10 E9 90 BA 1A 1A 00 0C"),
                     .raw = "1 {\n  2: 55478377\n  3: \"\"\n}\n",
                     .proto_file = "file/base/filesystem.proto"});
  proto2::bridge::MessageSet parsed;
  // A parse round trip restores the one extension that was written and no other.
  ASSERT_TRUE(parsed.ParseFromString(set.SerializeAsString()));
  EXPECT_TRUE(parsed.HasExtension(file::CreateDirRecursed::message_set_extension));
  EXPECT_FALSE(parsed.HasExtension(file::DeleteRecursed::message_set_extension));

  proto2::bridge::MessageSet deleted;
  deleted.MutableExtension(file::DeleteRecursed::message_set_extension)->set_undeleted_files(3);
  ExpectGolden(deleted,
               {.text = "[file.DeleteRecursed] {\n  undeleted_files: 3\n}\n",
                .bytes = Hex("0B 10 A8 E0 D4 48 1A 02 10 03 0C"),
                .raw = "1 {\n  2: 152383528\n  3 {\n    2: 3\n  }\n}\n",
                .proto_file = "file/base/filesystem.proto"});
  ASSERT_TRUE(parsed.ParseFromString(deleted.SerializeAsString()));
  EXPECT_EQ(parsed.GetExtension(file::DeleteRecursed::message_set_extension).undeleted_files(), 3);
  // ReleaseExtension hands ownership of the sub-message to the caller, here to the unique_ptr, and
  // removes the extension from the set.
  std::unique_ptr<file::DeleteRecursed> released(
      parsed.ReleaseExtension(file::DeleteRecursed::message_set_extension));
  EXPECT_EQ(released->undeleted_files(), 3);
  EXPECT_FALSE(parsed.HasExtension(file::DeleteRecursed::message_set_extension));
}

TEST(FileProtosTest, StatMaskSelectsFields) {
  // The default mask has every bit set, so the second check below holds for any non-zero bit. It
  // still pins that default against change.
  const uint64_t default_mask = tech::file::StatOptions().statmask();
  for (uint64_t bit : {tech::file::STAT_FIFO, tech::file::STAT_QUOTA_ACCOUNTING,
                       tech::file::STAT_VERSION, tech::file::STAT_FS_PROPERTIES}) {
    // Each bit must lie inside STAT_ALL and must not overlap STAT_NONE.
    EXPECT_NE(bit & tech::file::STAT_ALL, 0u) << bit;
    EXPECT_NE(bit & default_mask, 0u) << bit;
    EXPECT_EQ(bit & tech::file::STAT_NONE, 0u) << bit;
  }
  // A 128-bit size: high_bits * 2^64 + low_bits.
  tech::file::Unsigned128 size;
  size.set_high_bits(1);
  size.set_low_bits(0);
  // The 128-bit value is high_bits shifted left by 64 plus low_bits: high 1 and low 0 give 2^64.
  EXPECT_EQ((absl::uint128(size.high_bits()) << 64) + size.low_bits(),
            absl::MakeUint128(1, 0));
  // low_bits was set explicitly, so it is present and written even though it is 0.
  ExpectGolden(size, {.text = "low_bits: 0\nhigh_bits: 1\n", .bytes = Hex("08 00 10 01"),
                      .raw = "1: 0\n2: 1\n"});
}

// The data-policy marks of the sensitive fields.
TEST(FileProtosTest, SensitiveFieldsCarryTheirDataPolicyMark) {
  // Each case pairs a field's full name with the semantic type its field options carry through the
  // data-policy extension.
  struct Case {
    const char* field;
    datapol::SemanticType type;
  };
  for (const Case& c : {
           Case{"file.Options.lorwick", datapol::ST_ACCOUNT_CREDENTIAL},
           Case{"file.Options.rpc_authority", datapol::ST_ACCOUNT_CREDENTIAL},
           Case{"file.CopyOptions.destination_lorwick", datapol::ST_ACCOUNT_CREDENTIAL},
           Case{"tech.file.RenameOptions.destination_lorwick", datapol::ST_ACCOUNT_CREDENTIAL},
           Case{"tech.file.SnapshotOptions.destination_lorwick", datapol::ST_ACCOUNT_CREDENTIAL},
           Case{"tech.file.StatProto.owner", datapol::ST_USERNAME},
           Case{"tech.file.StatProto.crc32c", datapol::ST_SECURITY_MATERIAL},
           Case{"file.FileProperties.crc32c", datapol::ST_SECURITY_MATERIAL},
           Case{"tech.file.OpenOptions.client_managed_master_key", datapol::ST_SECURITY_KEY},
           Case{"tech.file.VerificationOptions.client_managed_master_key",
                datapol::ST_SECURITY_KEY},
           Case{"tech.file.WriteOptions.data_crc", datapol::ST_SENSITIVE_PERSONAL_DATA},
           Case{"tech.file.EncryptionKey.key", datapol::ST_SECURITY_KEY},
           Case{"tech.file.EncryptionKey.serialized_keyset", datapol::ST_SECURITY_KEY},
           Case{"tech.file.ChecksumKey.key", datapol::ST_SECURITY_KEY},
           Case{"tech.file.EncryptionProperties.wrapped_key", datapol::ST_SECURITY_KEY},
           Case{"tech.file.EncryptionProperties.wrapped_checksum_key", datapol::ST_SECURITY_KEY},
           Case{"tech.file.EncryptionKey.crc32c", datapol::ST_SECURITY_MATERIAL},
           Case{"tech.file.ChecksumKey.key_crc32c", datapol::ST_SECURITY_MATERIAL},
           Case{"tech.file.EncryptionProperties.plaintext_crc32c", datapol::ST_SECURITY_MATERIAL},
           Case{"tech.file.BlobV2BucketStat.project", datapol::ST_IDENTIFYING_ID},
           Case{"tech.file.BlobV2BucketStat.zone_separation_root_customer_project_number",
                datapol::ST_IDENTIFYING_ID},
           Case{"tech.file.EncryptionConfig.default_kms_key_name", datapol::ST_USER_CONTENT},
           Case{"tech.file.BlobV2ObjectStat.custom_metadata", datapol::ST_USER_CONTENT},
           Case{"tech.file.BlobV2ObjectStat.kms_key_name", datapol::ST_USER_CONTENT},
       }) {
    // FindFieldByName on the pool takes the full name, message path plus field name.
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    // Reading the extension on a field without a mark returns the extension's default, checked
    // below for StatProto.group.
    EXPECT_EQ(f->options().GetExtension(datapol::semantic_type), c.type) << c.field;
  }
  // An unmarked field reads as unspecified.
  EXPECT_EQ(tech::file::StatProto::descriptor()
                ->FindFieldByName("group")
                ->options()
                .GetExtension(datapol::semantic_type),
            datapol::ST_NOT_SPECIFIED);
}

}  // namespace
