// Glob matching on the local disk: the pieces behind the local factory's
// Match operations (localfile.h), for its tests and for the callers that
// need one directory listed.
//
// The factory answers a pattern in three ways:
//  - the callback Match walks the pattern breadth first with readdir(3) and
//    one RE2 expression per directory (util::GlobToRegex), reporting each
//    match through ReportMatch;
//  - the stat-callback Match runs file::GenericMatch over
//    ListLocalDirectory;
//  - the legacy Match (and its wrapper without an operation) runs glob(3).
//
// Thread-safety: everything here runs on the caller's thread; nothing is
// shared between calls except the legacy match's per-thread error status.
#ifndef FILE_LOCALFILE_LOCAL_MATCH_H_
#define FILE_LOCALFILE_LOCAL_MATCH_H_

#include <cstddef>
#include <deque>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "file/base/file.h"
#include "file/base/filestat.h"
#include "file/base/match.h"
#include "file/base/options.pb.h"

namespace file::localfile {

// A path or pattern with the length of its part free of wildcards.
//
//   PotentialMatch m("/data/run*/x");
//   m.has_glob();         // true
//   m.non_glob_prefix();  // "/data/"
//
// The prefix ends with the "/" before the first component that holds an
// unescaped "*", "?" or "[...]" (a "[" with a "]" somewhere after it), or is
// empty when the first component holds one; without wildcards it is the
// whole string. A "\" escapes the byte after it.
class PotentialMatch {
 public:
  explicit PotentialMatch(std::string path);

  const std::string& path() const { return path_; }
  bool has_glob() const { return prefix_length_ < path_.size(); }
  absl::string_view non_glob_prefix() const {
    return absl::string_view(path_).substr(0, prefix_length_);
  }
  size_t prefix_length() const { return prefix_length_; }

 private:
  std::string path_;
  size_t prefix_length_ = 0;
};

// The entries of the directory `dir` ("" is the current directory) in
// readdir order, without "." and "..": type 2 (DirectoryEntry::
// kMaybeDirectory) for directories, symbolic links and entries of unknown
// type, 1 for the rest. A `dir` that is not a directory is NOT_FOUND with
// `dir` as the message; other opendir failures are LocalErrnoToStatus(errno,
// "Error opening directory <dir>"); a failed readdir is
// LocalErrnoToStatus(error, "Error reading entries from directory.").
absl::StatusOr<std::deque<DirectoryEntry>> ListLocalDirectory(const std::string& dir);

// The per-match step of the callback Match: reports `path`, a match of
// `pattern`, to `callback` unless it is a recovery name (ending in "~")
// matched by a pattern that ends in "*" or "?" without
// match.match_recovery_entries. With stat.statmask 0 the callback gets no
// record; otherwise `path` is stated and the record, passed through its
// message form, is handed over in `*scratch` (null when the stat failed; its
// error is dropped). Returns false when the callback asked to stop.
// REQUIRES: scratch != nullptr.
bool ReportMatch(const std::string& path, absl::string_view pattern, FileStat* scratch,
                 const MatchCallback& callback, const Options& options);

}  // namespace file::localfile

#endif  // FILE_LOCALFILE_LOCAL_MATCH_H_
