#include "file/base/filestat.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// seconds * 10^9, held at the int64 range instead of overflowing.
int64_t SecondsToNanosSaturated(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kNanosPerSecond) return kMax;
  if (seconds < kMin / kNanosPerSecond) return kMin;
  return seconds * kNanosPerSecond;
}

// nanos / 10^9 rounded toward negative infinity: -1 ns is second -1.
int64_t NanosToSecondsFloor(int64_t nanos) {
  int64_t seconds = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --seconds;
  return seconds;
}

// The decimal text of `value`, "-" first when negative.
void Int128ToDecimal(absl::int128 value, std::string* out) {
  char digits[41];  // 39 digits of 2^127, a sign, and room to spare.
  char* end = digits + sizeof(digits);
  char* p = end;
  const bool negative = value < 0;
  // The magnitude as unsigned, also for the smallest value, whose negation
  // does not fit an int128.
  absl::uint128 magnitude =
      negative ? absl::uint128(0) - static_cast<absl::uint128>(value)
               : static_cast<absl::uint128>(value);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  out->assign(p, static_cast<size_t>(end - p));
}

// A version written by Int128ToDecimal: an optional "-" and one or more
// digits, nothing else (no blanks, no "+"), within the int128 range.
// Anything else is not a version and reads as 0.
absl::int128 ParseVersion(absl::string_view text) {
  absl::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  absl::int128 value;
  if (!absl::SimpleAtoi(text, &value)) return 0;  // out of range
  return value;
}

}  // namespace

void FileStat::Clear() { *this = FileStat(); }

void FileStatToStatProto(const FileStat& stat, tech::file::StatProto* proto) {
  if (proto == nullptr) return;
  proto->Clear();
  proto->set_length(stat.length);
  proto->set_mtime_nsecs(SecondsToNanosSaturated(stat.mtime));
  proto->set_mode(static_cast<uint32_t>(stat.mode) & 0777);
  proto->set_owner(stat.owner);
  proto->set_group(stat.group);
  proto->set_encoding(stat.encoding);
  if (stat.attributes != FileStat::kAttributesUnavailable) {
    proto->set_protected_((stat.attributes & FileStat::kProtected) != 0);
    proto->set_immutable((stat.attributes & FileStat::kImmutable) != 0);
    proto->set_sticky((stat.attributes & FileStat::kSticky) != 0);
  }
  proto->set_write_quantum(stat.write_quantum);
  switch (stat.mode & 0xF000) {
    case 0x1000:  // FIFO
      proto->set_file_type(tech::file::FILE);
      proto->set_fifo(true);
      break;
    case 0x4000:
      proto->set_file_type(tech::file::DIRECTORY);
      break;
    default:  // regular files, and every type the message cannot name
      proto->set_file_type(tech::file::FILE);
      break;
  }
  Int128ToDecimal(stat.version, proto->mutable_version());
  MergeFilePropertiesIntoStatProto(stat.properties, proto);
}

void StatProtoToFileStat(const tech::file::StatProto& proto, FileStat* stat) {
  if (stat == nullptr) return;
  stat->Clear();
  stat->length = proto.length();
  stat->mtime = NanosToSecondsFloor(proto.mtime_nsecs());
  stat->write_quantum = proto.write_quantum();
  if (!proto.has_immutable() && !proto.has_protected_() && !proto.has_sticky()) {
    stat->attributes = FileStat::kAttributesUnavailable;
  } else {
    stat->attributes = (proto.immutable() ? FileStat::kImmutable : 0) |
                       (proto.protected_() ? FileStat::kProtected : 0) |
                       (proto.sticky() ? FileStat::kSticky : 0);
  }
  switch (proto.file_type()) {
    case tech::file::FILE:
      stat->mode = proto.fifo() ? 0x1000 : 0x8000;
      break;
    case tech::file::DIRECTORY:
      stat->mode = 0x4000;
      break;
  }
  // The whole `mode` is or-ed in, type bits included. The messages this
  // layer makes carry permission bits only (FileStatToStatProto), so the
  // type is then the one `file_type` gives.
  stat->mode |= static_cast<int32_t>(proto.mode());
  stat->owner = proto.owner();
  stat->group = proto.group();
  stat->encoding = proto.encoding();
  stat->version = proto.has_version() ? ParseVersion(proto.version()) : 0;
  MergeStatProtoIntoFileProperties(proto, &stat->properties);
}

// The two merges below are mirror images; a field added to one belongs in
// the other. A sub-message, the chosen `fs` member included, is merged into
// the target's member of the same type, which is created when absent
// (replacing a member of the other type).
void MergeFilePropertiesIntoStatProto(const file::FileProperties& from,
                                      tech::file::StatProto* to) {
  if (from.has_mtime_nsecs()) to->set_mtime_nsecs(from.mtime_nsecs());
  if (from.has_crc32c()) to->set_crc32c(from.crc32c());
  if (from.has_ttl_seconds_from_mtime()) to->set_ttl_secs(from.ttl_seconds_from_mtime());
  if (from.has_expiration_time_secs()) to->set_expiration_time_secs(from.expiration_time_secs());
  if (from.has_gc_delay_seconds()) to->set_gc_delay_secs(from.gc_delay_seconds());
  if (from.has_target_encoding()) to->set_target_encoding(from.target_encoding());
  if (from.has_partition()) to->set_partition(from.partition());
  if (from.has_encryption_properties()) {
    to->mutable_encryption_properties()->MergeFrom(from.encryption_properties());
  }
  if (from.has_content_properties()) {
    to->mutable_content_properties()->MergeFrom(from.content_properties());
  }
  if (from.has_space_used()) to->mutable_space_used()->MergeFrom(from.space_used());
  switch (from.fs_case()) {
    case file::FileProperties::kBlobV2Object:
      to->mutable_blob_v2_object()->MergeFrom(from.blob_v2_object());
      break;
    case file::FileProperties::kBlobV2Bucket:
      to->mutable_blob_v2_bucket()->MergeFrom(from.blob_v2_bucket());
      break;
    case file::FileProperties::FS_NOT_SET:
      break;
  }
  if (from.has_locality()) to->set_locality(from.locality());
  if (from.has_fifo()) to->set_fifo(from.fifo());
  to->mutable_extended_attributes()->MergeFrom(from.extended_attributes());
  to->mutable_extended_results()->MergeFrom(from.extended_results());
  if (from.has_already_encrypted()) to->set_already_encrypted(from.already_encrypted());
  if (from.has_quota_accounting()) {
    to->mutable_quota_accounting()->MergeFrom(from.quota_accounting());
  }
}

void MergeStatProtoIntoFileProperties(const tech::file::StatProto& from,
                                      file::FileProperties* to) {
  // Always, present or not: the record's whole seconds come from the same
  // field, so the properties keep its nanoseconds.
  to->set_mtime_nsecs(from.mtime_nsecs());
  if (from.has_crc32c()) to->set_crc32c(from.crc32c());
  if (from.has_ttl_secs()) to->set_ttl_seconds_from_mtime(from.ttl_secs());
  if (from.has_expiration_time_secs()) to->set_expiration_time_secs(from.expiration_time_secs());
  if (from.has_gc_delay_secs()) to->set_gc_delay_seconds(from.gc_delay_secs());
  if (from.has_target_encoding()) to->set_target_encoding(from.target_encoding());
  if (from.has_partition()) to->set_partition(from.partition());
  if (from.has_encryption_properties()) {
    to->mutable_encryption_properties()->MergeFrom(from.encryption_properties());
  }
  if (from.has_content_properties()) {
    to->mutable_content_properties()->MergeFrom(from.content_properties());
  }
  if (from.has_space_used()) to->mutable_space_used()->MergeFrom(from.space_used());
  switch (from.fs_case()) {
    case tech::file::StatProto::kBlobV2Object:
      to->mutable_blob_v2_object()->MergeFrom(from.blob_v2_object());
      break;
    case tech::file::StatProto::kBlobV2Bucket:
      to->mutable_blob_v2_bucket()->MergeFrom(from.blob_v2_bucket());
      break;
    case tech::file::StatProto::FS_NOT_SET:
      break;
  }
  if (from.has_locality()) to->set_locality(from.locality());
  if (from.has_fifo()) to->set_fifo(from.fifo());
  to->mutable_extended_attributes()->MergeFrom(from.extended_attributes());
  to->mutable_extended_results()->MergeFrom(from.extended_results());
  if (from.has_already_encrypted()) to->set_already_encrypted(from.already_encrypted());
  if (from.has_quota_accounting()) {
    to->mutable_quota_accounting()->MergeFrom(from.quota_accounting());
  }
}
