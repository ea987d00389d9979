// Path-level file-system functions: whatever back end serves a path, these
// resolve it (file::FindFactoryOrLocal) and call the factory.
//
//   absl::Status s = file::Exists(path, file::Defaults());
//   if (absl::IsNotFound(s)) ...   // OK: exists; NOT_FOUND: does not
//
// Every function takes the caller's options by reference and never changes
// them (it edits a copy where it needs other options). A path no factory
// serves fails with INVALID_ARGUMENT "FileFactory not found for file: "
// and the cleaned path. Thread-safe as the back ends are.
#ifndef FILE_BASE_FILE_FUNCTIONS_H_
#define FILE_BASE_FILE_FUNCTIONS_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "file/base/filestat.h"
#include "file/base/options.pb.h"
#include "tech/file/proto/types.pb.h"

class BandwidthLimit;
class File;
class FileFactory;

namespace file {

// Copies the file `from` to the file `to`, paced by `limit` (null: by
// --copy_bwlimit alone) in the chunks of file::CopyBytes. By default the
// destination must not exist: ALREADY_EXISTS "destination file <to> already
// exists", nothing touched. With copy.overwrite an existing destination is
// emptied and rewritten; with copy.resume (and not overwrite) the copy
// appends to it from the source position equal to its length, and a
// destination already as long as the source (or longer) is left as it is (OK).
// When overwriting would empty the source itself (the same path, a hard link
// or a symbolic link to it) the copy is INVALID_ARGUMENT "source and
// destination are the same file: <to>" and nothing is touched. A failed copy
// leaves what it wrote. The options of both files derive from `options`
// (copy.source_open_file for the source; copy.destination_lorwick and
// copy.clear_euc_for_destination_operations for the destination); the
// source's copyable extended attributes travel to the destination.
absl::Status Copy(absl::string_view from, absl::string_view to, BandwidthLimit* limit,
                  const Options& options);

// Creates the directory `path` through its factory with `options` (its
// create_dir.stat gives mode, sticky bit, owner and group where the back end
// supports them). An existing directory is the back end's error (the local
// one: ALREADY_EXISTS). "" is ALREADY_EXISTS "Current directory . already
// exists"; "." and a file-factory root ("/", "./") are ALREADY_EXISTS "Path
// <path> is a file factory root directory". A path no factory serves is
// INVALID_ARGUMENT "FileFactory not found for file: <path>".
absl::Status CreateDir(absl::string_view path, const Options& options);

// Creates the directory `path` and its missing parents; OK when it exists
// already as a directory ("", "." and "/" are OK without asking any back
// end). An existing non-directory on the way is FAILED_PRECONDITION "<p>
// exists, but is not a directory". The factory sees
// create_dir.internal_recursive set; a factory that made the parents itself
// says so with the file::CreateDirRecursed marker in the status's message
// set, which is removed before the status is returned. A path no factory
// serves is INVALID_ARGUMENT "FileFactory not found for file: " + the cleaned
// path.
absl::Status RecursivelyCreateDir(absl::string_view path, const Options& options);

// Stats `path` through its factory (the caller's path, not the cleaned one,
// reaches the factory).
absl::Status Stat(absl::string_view path, tech::file::StatProto* stat, const Options& options);
absl::Status Stat(absl::string_view path, FileStat* stat, const Options& options);

// OK when `path` exists, NOT_FOUND when it does not; any other status is a
// failure of the test. Stats with the stat mask 0.
absl::Status Exists(absl::string_view path, const Options& options);

// OK when `path` is a directory (a file-factory root without asking the
// file system); FAILED_PRECONDITION "<path> exists, but is not a directory"
// for anything else that exists; otherwise the stat's failure.
absl::Status IsDirectory(absl::string_view path, const Options& options);

// The length of an open file through its legacy record stat (mask reduced
// to the length): `*size` gets it, or -1 when the stat fails.
absl::Status StatSize(File* file, int64_t* size, const Options& options);

namespace internal {

// One directory of RecursivelyCreateDir: the factory's CreateDir of `path`;
// when that answers ALREADY_EXISTS, file::IsDirectory of the path instead.
absl::Status CreateDirIfMissing(FileFactory* factory, absl::string_view path,
                                const Options& options);

}  // namespace internal
}  // namespace file

// Whether `path` is the root directory of the file system that serves it;
// exactly when nothing follows its last "/" and file::Dirname of it is "/":
// "/" and "//" are roots, "/a" and "/a/" are not. No other file system with
// roots of its own is served here, so the local rule applies to every path.
bool IsFileFactoryRoot(absl::string_view path);

#endif  // FILE_BASE_FILE_FUNCTIONS_H_
