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

class File;

namespace file {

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

}  // namespace file

// Whether `path` is the root directory of the file system that serves it;
// exactly when nothing follows its last "/" and file::Dirname of it is "/":
// "/" and "//" are roots, "/a" and "/a/" are not. No other file system with
// roots of its own is served here, so the local rule applies to every path.
bool IsFileFactoryRoot(absl::string_view path);

#endif  // FILE_BASE_FILE_FUNCTIONS_H_
