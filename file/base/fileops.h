// Shared state of the file layer's calls: the record of one legacy call
// (file::Operation), the shared option records, and the per-thread context of
// bulk operations.
//
// file::Defaults() is the options record that callers without options of
// their own pass to every file call:
//
//   absl::Status s = file::SetContents(path, text, file::Defaults());
//
// To change one option, copy it and change the copy:
//
//   file::Options options = file::Defaults();
//   options.mutable_read()->set_allow_partial_reads(true);
//
// The presets are fixed records for the common single changes; two have
// accessors. All of them are built on first use, once, and are never modified
// or freed, so any thread may read them at any time.
#ifndef FILE_BASE_FILEOPS_H_
#define FILE_BASE_FILEOPS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "file/base/options.pb.h"
#include "security/lorwick/proto/core/lorwick_core.pb.h"
#include "tech/file/proto/types.pb.h"
#include "util/task/status.h"

// The priority every new file::Operation starts with: "besteffort",
// "expedited" or "assured"; empty for besteffort (10).
ABSL_DECLARE_FLAG(std::string, fileops_default_priority);

namespace file {

// The record of one legacy file call: the call's status and the caller's
// settings, which a callee's operation takes over with CopyFrom. Only the
// status and the state mean something to the file layer; the other fields
// are carried.
//
//   file::Operation op;
//   if (!LegacyCall(path, &op)) LOG(ERROR) << util::StatusToString(op.status());
//
// States: idle -> Start -> active -> Finish -> finished -> Start -> active ...
// Starting an active operation, finishing one that is not active and
// destroying an active one are fatal. Used by one thread at a time.
class Operation {
 public:
  enum State : uint8_t { IDLE = 0, ACTIVE = 1, FINISHED = 2 };

  // Idle, OK, priority from --fileops_default_priority (fatal when the flag
  // is set to a name that is not a priority).
  Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // REQUIRES: not active.
  ~Operation();

  // REQUIRES: not active. Becomes active with an OK status. The names are
  // accepted for the caller's benefit and not kept.
  void Start(absl::string_view operation_name, absl::string_view file_name);
  // REQUIRES: active. Becomes finished.
  void Finish();

  absl::Status status() const { return status_; }
  void ClearStatus() { status_ = absl::OkStatus(); }
  // Stores `status` rebuilt in the generic space with its canonical code:
  // message, other payloads and source locations stay, the error-space
  // payload goes (a "file" status is kept as its canonical equivalent).
  void SetStatus(const absl::Status& status);

  // Takes over every field of `other` but the state: status, flags, deadline,
  // priority, name, buffer, value, copies of both tokens, extra.
  void CopyFrom(const Operation& other);

  State state() const { return state_; }

  // The carried settings.
  absl::Time deadline() const { return deadline_; }
  void set_deadline(absl::Time deadline) { deadline_ = deadline; }
  int32_t priority() const { return priority_; }
  void set_priority(int32_t priority) { priority_ = priority; }
  const std::string& name() const { return name_; }
  void set_name(absl::string_view name) { name_.assign(name.data(), name.size()); }
  uint64_t value() const { return value_; }
  void set_value(uint64_t value) { value_ = value; }
  uint8_t flags() const { return flags_; }
  void set_flags(uint8_t flags) { flags_ = flags & 0xF; }
  int32_t extra() const { return extra_; }
  void set_extra(int32_t extra) { extra_ = extra; }
  // Token 0 or 1; null when absent.
  const lorwick::Lorwick* token(int i) const { return tokens_[i].get(); }
  lorwick::Lorwick* mutable_token(int i);
  void clear_token(int i) { tokens_[i].reset(); }
  // The carried bytes: a buffer of `buffer_capacity()` bytes (-1 when none
  // is allocated) and three counts, the last the used length. set_buffer
  // copies `data` (at most 32767 bytes; returns false for more) with counts
  // 0, 0 and its length.
  bool set_buffer(absl::string_view data);
  absl::string_view buffer() const;
  int16_t buffer_capacity() const { return buffer_capacity_; }
  int16_t buffer_count(int i) const { return buffer_counts_[i]; }

 private:
  absl::Status status_;
  absl::Time deadline_ = absl::InfiniteFuture();
  int32_t priority_ = util::kPriorityBestEffort;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  int16_t buffer_capacity_ = -1;
  int16_t buffer_counts_[3] = {0, 0, 0};
  uint64_t value_ = 0;
  std::unique_ptr<lorwick::Lorwick> tokens_[2];
  uint8_t flags_ = 0x1;
  int32_t extra_ = 0;
  State state_ = IDLE;
};

// The record-or-log convention of the legacy calls: a failed `status` is
// stored in `*op` (SetStatus) when `op` is not null, else logged at ERROR as
// its StatusToString text. Returns status.ok(), the legacy call's result.
bool RecordOrLog(const absl::Status& status, Operation* op);

// The process-wide default options: a default-constructed record, so every
// option reads as its schema default. Every call returns the same object.
// Thread-safe.
const Options& Defaults();

// Defaults() with read.allow_partial_reads set: a read may return fewer bytes
// than asked for. The record reader uses it. Thread-safe.
const Options& AllowPartialReadsOptions();

// Defaults() with flush.flush_type FROM_MACHINE: a flush also syncs the file
// to stable storage. The record writer uses it. Thread-safe.
const Options& FlushFromMachineOptions();

// The calling thread's bulk-item context: bulk operations hand the starting
// thread's context to the worker that runs each item. Set stores a copy for
// this thread only (freed when the thread ends); Get returns a copy, or the
// empty string when this thread never set one. The first Set of a thread
// allocates the thread's string.
void SetBulkItemContext(absl::string_view context);
std::string GetBulkItemContext();

namespace internal {

// Every preset, built together on the first call of either accessor above.
// Five have no accessor of their own; they are here so that the whole set is
// one record built in one step.
struct Presets {
  Options overwrite;             // rename_options.overwrite, copy.overwrite
  Options allow_partial_reads;   // read.allow_partial_reads
  Options allow_partial_writes;  // write.allow_partial_writes
  Options flush_from_machine;    // flush.flush_type = FROM_MACHINE
  Options close_immutable;       // close.mutability = IMMUTABLE
  Options strict_match;          // match.match_strict
  tech::file::StatProto immutable_stat;  // immutable
};

// The presets. Thread-safe; never freed.
const Presets& GetPresets();

}  // namespace internal
}  // namespace file

#endif  // FILE_BASE_FILEOPS_H_
