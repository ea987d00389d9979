// Reading a flag file (--flagfile): the checks every flag file passes before
// any flag of it applies.
//
// A flag file is a small text that names flags, one per line. It must be a
// regular file: a directory holds no lines, a named pipe waits for a writer
// and a device (/dev/zero) never ends. It must hold at most
// kMaxFlagFileBytes bytes, and flag files may name further flag files only
// kMaxFlagFileNesting deep, which also ends a file that names itself.
//
//   absl::StatusOr<std::string> text = ReadFlagFile(path);
//   if (!text.ok()) report "Can't read flagfile <path>: " + message
//
// Thread-safety: thread-safe.
#ifndef BASE_FLAG_FILE_H_
#define BASE_FLAG_FILE_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace base {

// The largest flag file read, in bytes.
inline constexpr int64_t kMaxFlagFileBytes = 1 << 20;
// How many flag files may be open inside one another: the first one named on
// the command line is at depth 1.
inline constexpr int kMaxFlagFileNesting = 10;

// The whole text of the flag file at `path`. Failures, whose message says why
// without the path:
//  * the file cannot be opened: NOT_FOUND and the like, the system's text;
//  * it is not a regular file: FAILED_PRECONDITION "not a regular file" (a
//    named pipe is opened without waiting for a writer);
//  * it holds more than kMaxFlagFileBytes bytes: RESOURCE_EXHAUSTED "larger
//    than 1048576 bytes", found before reading when its length says so, or
//    by the read that passes the limit (16 KiB at most);
//  * a read fails: the system's text.
absl::StatusOr<std::string> ReadFlagFile(const std::string& path);

}  // namespace base

#endif  // BASE_FLAG_FILE_H_
