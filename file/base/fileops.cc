/*
 * Implements the legacy operation record, the shared option presets and the per-thread bulk-item
 * context. An Operation takes its starting priority from the fileops_default_priority flag, which
 * is also checked by a registered value check. Start and Finish move the record through its
 * states, and CopyFrom carries a caller's settings into a callee's record. Defaults and the
 * presets are heap records built once by function-local statics and never freed. The bulk-item
 * context is a thread-local string that the thread's exit node frees.
 */
#include "file/base/fileops.h"

#include <cstring>
#include <memory>
#include <string>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/per_thread.h"

ABSL_FLAG(std::string, fileops_default_priority, "",
          "Default priority at which file operations are executed. See "
          "util/priority/priority.cc for various priority names.");

namespace file {
namespace {

// A name String2Priority does not know would fail the check of the first
// file operation, long after start-up: it ends start-up instead.
absl::Status CheckDefaultPriority(absl::string_view name) {
  ::util::Priority priority;
  // Empty keeps the built-in besteffort default, so it is accepted without a lookup.
  if (name.empty() || ::util::String2Priority(name, &priority)) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("Unknown priority ", name));
}

}  // namespace
}  // namespace file

// Registers CheckDefaultPriority as the flag's value check.
REGISTER_FLAG_VALUE_CHECK(fileops_default_priority, &file::CheckDefaultPriority);

namespace file {

Operation::Operation() {
  // The flag is read on each construction, so a changed value affects only operations made
  // afterwards.
  if (!absl::GetFlag(FLAGS_fileops_default_priority).empty()) {
    CHECK(::util::String2Priority(absl::GetFlag(FLAGS_fileops_default_priority), &priority_))
        << "Unknown priority "
        << base_logging::LogEscaped(absl::GetFlag(FLAGS_fileops_default_priority));
  }
}

Operation::~Operation() { CHECK(state_ != ACTIVE) << ": deleting active operation"; }

void Operation::Start(absl::string_view operation_name, absl::string_view file_name) {
  CHECK(state_ != ACTIVE) << ": restarting active operation";
  state_ = ACTIVE;
  // Resetting here keeps a reused, finished operation from carrying the previous call's error.
  status_ = absl::OkStatus();
}

void Operation::Finish() {
  CHECK(state_ == ACTIVE) << ": finishing operation that was not started";
  state_ = FINISHED;
}

void Operation::SetStatus(const absl::Status& status) {
  status_ = util::StatusWithErrorSpace(status, util::GenericErrorSpace(),
                                       static_cast<int>(status.code()));
}

lorwick::Lorwick* Operation::mutable_token(int i) {
  // Tokens are allocated on first mutable access; token() returns null until then.
  if (tokens_[i] == nullptr) tokens_[i] = std::make_unique<lorwick::Lorwick>();
  return tokens_[i].get();
}

bool Operation::set_buffer(absl::string_view data) {
  // The counts are int16_t, so 32768 bytes or more returns false and leaves the buffer unchanged.
  if (data.size() > INT16_MAX) return false;
  const auto length = static_cast<int16_t>(data.size());
  // Reallocated only when too small, so the capacity never shrinks. With capacity 100, ten bytes
  // reuse the buffer and count 2 becomes 10; empty data with no buffer allocates zero bytes and
  // capacity 0.
  if (buffer_capacity_ < length) {
    buffer_ = std::make_unique<char[]>(static_cast<size_t>(length));
    buffer_capacity_ = length;
  }
  // Skipped for empty data, whose pointer may be null.
  if (length > 0) std::memcpy(buffer_.get(), data.data(), data.size());
  buffer_counts_[0] = 0;
  buffer_counts_[1] = 0;
  buffer_counts_[2] = length;
  return true;
}

absl::string_view Operation::buffer() const {
  // Capacity -1 means no buffer was ever allocated.
  if (buffer_capacity_ < 0) return absl::string_view();
  return absl::string_view(buffer_.get(), static_cast<size_t>(buffer_counts_[2]));
}

void Operation::CopyFrom(const Operation& other) {
  if (this == &other) return;
  status_ = other.status_;  // shares the status's representation
  flags_ = other.flags_;
  deadline_ = other.deadline_;
  priority_ = other.priority_;
  name_ = other.name_;
  // When the source has no buffer, this record drops its own as well.
  if (other.buffer_capacity_ < 0) {
    buffer_.reset();
    buffer_capacity_ = -1;
    std::memset(buffer_counts_, 0, sizeof(buffer_counts_));
  } else {
    const int16_t used = other.buffer_counts_[2];
    // Grows only to the source's capacity, then copies just the used bytes.
    if (buffer_capacity_ < other.buffer_capacity_) {
      buffer_ = std::make_unique<char[]>(static_cast<size_t>(other.buffer_capacity_));
      buffer_capacity_ = other.buffer_capacity_;
    }
    if (used > 0) std::memcpy(buffer_.get(), other.buffer_.get(), static_cast<size_t>(used));
    std::memcpy(buffer_counts_, other.buffer_counts_, sizeof(buffer_counts_));
  }
  value_ = other.value_;
  // Tokens are deep-copied through mutable_token; absent ones are cleared. The state is not
  // copied.
  for (int i = 0; i < 2; ++i) {
    if (other.tokens_[i] == nullptr) {
      tokens_[i].reset();
    } else {
      mutable_token(i)->CopyFrom(*other.tokens_[i]);
    }
  }
  extra_ = other.extra_;
}

bool RecordOrLog(const absl::Status& status, Operation* op) {
  if (status.ok()) return true;
  if (op != nullptr) {
    op->SetStatus(status);
  } else {
    // Without an operation the status is not kept anywhere; only the escaped log line remains.
    LOG(ERROR) << base_logging::LogEscaped(util::StatusToString(status));
  }
  return false;
}

const Options& Defaults() {
  // Built under the function-local static's one-time guard; leaked on purpose
  // so that file calls made while the process exits still find it.
  static const Options* const defaults = new Options;
  return *defaults;
}

namespace internal {
namespace {

Presets* BuildPresets() {
  auto* presets = new Presets;
  presets->overwrite.mutable_rename_options()->set_overwrite(true);
  presets->overwrite.mutable_copy()->set_overwrite(true);
  presets->allow_partial_reads.mutable_read()->set_allow_partial_reads(true);
  presets->allow_partial_writes.mutable_write()->set_allow_partial_writes(true);
  presets->flush_from_machine.mutable_flush()->set_flush_type(
      tech::file::FlushOptions::FROM_MACHINE);
  presets->close_immutable.mutable_close()->set_mutability(tech::file::CloseOptions::IMMUTABLE);
  presets->strict_match.mutable_match()->set_match_strict(true);
  presets->immutable_stat.set_immutable(true);
  return presets;
}

}  // namespace

const Presets& GetPresets() {
  // Built and kept for the process lifetime, as Defaults is.
  static const Presets* const presets = BuildPresets();
  return *presets;
}

}  // namespace internal

const Options& AllowPartialReadsOptions() { return internal::GetPresets().allow_partial_reads; }

const Options& FlushFromMachineOptions() { return internal::GetPresets().flush_from_machine; }

namespace {

// Made by the thread's first SetBulkItemContext, which registers the thread's
// exit node; the node's data is the string, freed when the thread ends.
thread_local PerThread::ExitNode bulk_item_context_node;

std::string* BulkItemContext() { return static_cast<std::string*>(bulk_item_context_node.data); }

void FreeBulkItemContext(void* context) { delete static_cast<std::string*>(context); }

}  // namespace

void SetBulkItemContext(absl::string_view context) {
  // Later calls overwrite the thread's string in place, so the exit node is registered only once
  // per thread.
  if (std::string* current = BulkItemContext()) {
    current->assign(context.data(), context.size());
    return;
  }
  bulk_item_context_node.data = new std::string(context);
  PerThread::AtExit(&bulk_item_context_node, FreeBulkItemContext);
}

std::string GetBulkItemContext() {
  const std::string* context = BulkItemContext();
  return context == nullptr ? std::string() : *context;
}

}  // namespace file
