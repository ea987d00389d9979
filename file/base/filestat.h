// FileStat: the legacy stat record of the file layer, and its conversions to
// and from the stat message tech::file::StatProto and the properties message
// file::FileProperties.
//
// Back ends' legacy stat calls fill a FileStat; callers of the message form
// convert it:
//
//   FileStat stat;
//   ... a back end fills `stat` ...
//   tech::file::StatProto proto;
//   FileStatToStatProto(stat, &proto);
//
// The conversions are plain functions on values: no locks, no state; a
// record or message is used by one thread at a time.
#ifndef FILE_BASE_FILESTAT_H_
#define FILE_BASE_FILESTAT_H_

#include <cstdint>
#include <string>

#include "absl/numeric/int128.h"
#include "file/base/fileproperties.pb.h"
#include "tech/file/proto/types.pb.h"

// The record. Copyable field by field; the defaults below are those of a
// fresh record and of Clear().
struct FileStat {
  // Bits of `attributes`.
  static constexpr int32_t kProtected = 2;
  static constexpr int32_t kImmutable = 8;
  static constexpr int32_t kSticky = 32;
  // `attributes` when the file system cannot tell them.
  static constexpr int32_t kAttributesUnavailable = INT32_MAX;

  // Size in bytes; -1 when unavailable.
  int64_t length = -1;
  // Modification time, whole seconds since the Unix epoch.
  int64_t mtime = 0;
  // Bit set of kProtected, kImmutable and kSticky, or kAttributesUnavailable.
  int32_t attributes = 0;
  // Type and permission bits in the POSIX st_mode layout.
  int32_t mode = 0;
  std::string owner;
  std::string group;
  // Carried, copied and restored by Clear(); nothing sets or reads it.
  int64_t reserved = -1;
  std::string encoding;
  // Write granularity in bytes.
  int32_t write_quantum = 1;
  // Version number (the local file system uses the inode number).
  absl::int128 version = 0;
  // Everything else: times in nanoseconds, checksums, storage properties.
  file::FileProperties properties;

  // Restores every default; the properties message is cleared.
  void Clear();

  // Whether `mode` has the directory type bits.
  bool IsDirectory() const { return (mode & 0xF000) == 0x4000; }
};

// Replaces `*proto` with the message form of `stat`. Only the permission bits
// of `mode` (mode & 0777) travel; the type bits give `file_type` (a named pipe
// is FILE with `fifo` set, every type but a directory is FILE). The
// properties are merged in last, so their `mtime_nsecs` wins over `mtime`.
// A null `proto` does nothing.
void FileStatToStatProto(const FileStat& stat, tech::file::StatProto* proto);

// Replaces `*stat` with the record form of `proto`. Absent fields read as the
// message defaults (so `write_quantum` 0, not the record's 1); absent
// attribute fields give kAttributesUnavailable; a `version` that is not a
// decimal 128-bit integer gives 0. The type bits of `mode` are those of
// `file_type` (and `fifo`), or-ed with the message's whole `mode`: a `mode`
// that carries type bits of its own adds them. A null `stat` does nothing.
void StatProtoToFileStat(const tech::file::StatProto& proto, FileStat* stat);

// Copy the fields both messages have, each only when present in the source
// (proto to properties copies `mtime_nsecs` always). Scalars are assigned,
// sub-messages merged, lists appended; setting one member of the `fs` choice
// drops the other.
void MergeFilePropertiesIntoStatProto(const file::FileProperties& properties,
                                      tech::file::StatProto* proto);
void MergeStatProtoIntoFileProperties(const tech::file::StatProto& proto,
                                      file::FileProperties* properties);

#endif  // FILE_BASE_FILESTAT_H_
