// Recursive listing of a directory tree through the file layer's legacy
// calls: the paths of its files and of its directories.
//
//   std::vector<std::string> files, directories;
//   int bad = 0;
//   file::Operation op;
//   file::ListTree("/data/run", /*match_flags=*/1, &files, &directories, &bad, &op);
//   if (!op.status().ok() || bad != 0) ...   // some entries were not listed
//
// Works for any file system that serves the legacy Stat and Match. Each
// directory is listed with the legacy Match of its escaped name + "/*" and
// its entries are walked in the order that Match returns them; a directory
// is appended after everything beneath it (post-order). Paths no registered
// file system claims by prefix (local paths) are guarded against directory
// cycles: a directory whose device and inode were seen before in the same
// call (through a symbolic link, say) is listed but not walked again.
//
// Thread-safety: the call runs on the caller's thread; concurrent calls share
// only the process-wide stat options, which are never modified.
#ifndef FILE_BASE_LIST_TREE_H_
#define FILE_BASE_LIST_TREE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "file/base/fileops.h"

namespace file {

// Appends the files under `path` (or `path` itself when it is not a
// directory) to `*files` and the directories, each after its contents, to
// `*directories`; entries that cannot be stated (and directories whose
// identity cannot be read) add one each to `*bad_entries`. Any output may be
// null; nothing is cleared. `match_flags` go to the legacy Match unchanged
// (bit 0 lets names beginning with "." through, bit 1 names ending in "~").
//
// The walk never stops early. Its first failure is recorded on `op` (later
// ones only while op's status is OK): UNKNOWN "Error trying to stat '<p>'"
// for an entry that cannot be stated, UNKNOWN "Error in ExtendedMatch
// '<pattern>' on dir '<p>'" for a directory that cannot be listed (not
// counted as bad). Without `op` failures are logged at ERROR.
//
// One trailing "/" of a path is dropped before it is stated, so "/" itself
// is the empty path and counts as bad.
void ListTree(absl::string_view path, int32_t match_flags, std::vector<std::string>* files,
              std::vector<std::string>* directories, int* bad_entries, Operation* op);

// ListTree without an operation.
void ListTree(absl::string_view path, int32_t match_flags, std::vector<std::string>* files,
              std::vector<std::string>* directories, int* bad_entries);

}  // namespace file

#endif  // FILE_BASE_LIST_TREE_H_
