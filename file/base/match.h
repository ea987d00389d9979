// Glob matching over any back end that can list one directory.
//
// A back end's stat-callback Match hands its own directory lister to
// file::GenericMatch, which expands the pattern level by level:
//
//   absl::Status MyFactory::Match(absl::string_view pattern,
//                                 const file::StatMatchCallback& callback,
//                                 const file::Options& options) {
//     return file::GenericMatch(this, &ListMyDirectory, pattern, options, callback, "");
//   }
//
// Only the directories that the pattern's levels can reach are listed; names
// are filtered with fnmatch(3) (FNM_PERIOD unless options match.match_dot);
// matches are stated through the factory's Stat (message form) when the
// caller asks for stat fields (stat.statmask non-zero), when the pattern ends
// in "/" (directories only) or when its last level holds no wildcard.
//
// Order: directories are walked depth first, the last matching entry of a
// listing first; the matches of one listing are reported in listing order.
//
// Failures: listing and stat failures never stop the walk; NOT_FOUND never
// counts (names may vanish between listing and stat), PERMISSION_DENIED
// counts only with match.match_strict; the first other failure is the
// result. A walk the callback stops returns OK, even after a failure.
//
// Thread-safety: the walk runs on the caller's thread and calls the lister,
// the factory and the callback one at a time. Concurrent walks share
// nothing.
#ifndef FILE_BASE_MATCH_H_
#define FILE_BASE_MATCH_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "file/base/file.h"
#include "file/base/options.pb.h"

namespace file {

// One name a lister found in a directory.
struct DirectoryEntry {
  // Certainly not a directory.
  static constexpr int32_t kNotDirectory = 1;
  // A directory, a symbolic link or an entry of undetermined type.
  static constexpr int32_t kMaybeDirectory = 2;

  // One path component, without "/".
  std::string name;
  int32_t type = kNotDirectory;
};

// Lists the directory `path` ("" is the current directory): its entries in
// listing order, without "." and "..". NOT_FOUND when there is no such
// directory.
using DirectoryLister =
    std::function<absl::StatusOr<std::deque<DirectoryEntry>>(const std::string& path)>;

// Calls `callback` once per path that matches `pattern`, with its stat
// message (an empty record when no stat was needed) or the error of stating
// it; the callback may set its stop flag to end the walk. Stats go through
// `factory`'s Stat (message form) with `options`, plus STAT_FILE_TYPE when
// the pattern ends in "/". A non-empty `extra_attribute_type` retries a
// NOT_FOUND stat of an entry that may be a directory with that extended
// attribute type asked for. Names ending in "~" are reported only when the
// pattern's last byte is not a wildcard or with match.match_recovery_entries.
// Returns OK when the walk finished or was stopped, else the first failure
// that counts (see above).
// REQUIRES: factory != nullptr.
absl::Status GenericMatch(FileFactory* factory, const DirectoryLister& lister,
                          absl::string_view pattern, const Options& options,
                          const StatMatchCallback& callback,
                          const std::string& extra_attribute_type);

namespace internal {

// One level of a parsed pattern: a literal path part, the "/" run after it,
// and one component with a wildcard.
struct PatternSegment {
  // Backslash escapes removed.
  std::string literal;
  // The number of "/" between the literal and the glob.
  int64_t separator_count = 0;
  // One path component with an unescaped wildcard, escapes kept for
  // fnmatch; empty only in a final segment that is all literal.
  std::string glob;
};

// A pattern split into levels: the leading "/" run, the segments, the
// trailing "/" run. "/a/b*/c/d?/e" gives leading "/", segments (a, 1, b*),
// (/c, 1, d?), (/e, 0, "") and no trailing run.
struct ParsedPattern {
  std::string leading;
  std::string trailing;
  std::vector<PatternSegment> segments;

  bool HasSegment(int64_t index) const {
    return index >= 0 && static_cast<size_t>(index) < segments.size();
  }
  // REQUIRES: HasSegment(index).
  const std::string& Glob(int64_t index) const { return segments[index].glob; }
};

// Parses `pattern` for GenericMatch. Never fails: a pattern without
// wildcards is one literal segment; "" and runs of "/" have no segments.
ParsedPattern ParsePattern(absl::string_view pattern);

}  // namespace internal
}  // namespace file

#endif  // FILE_BASE_MATCH_H_
