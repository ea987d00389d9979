// Shared option records of the file layer and the per-thread context of bulk
// operations.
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

#include <string>

#include "absl/strings/string_view.h"
#include "file/base/options.pb.h"
#include "tech/file/proto/types.pb.h"

namespace file {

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
