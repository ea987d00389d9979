// The error space "file": the file layer's older vocabulary of error codes,
// for callers that still speak it.
//
// Codes are plain ints 0 to 16 (0 "no error", 3 "not found", 10 "unknown
// error", ...), each with a text and a canonical code. Most of the file layer
// reports canonical statuses; these two conversions turn any status into a
// file code or a file-space status:
//
//   absl::Status s = absl::NotFoundError("x");
//   file::ToFileErrorCode(s);  // 3
//   util::StatusToString(file::ToFileStatus(s));  // "file::not found: canonical: x"
//
// The space registers itself under "file" before main. Every function is
// thread-safe and allocates only for the status it returns.
#ifndef FILE_BASE_FILE_ERROR_SPACE_H_
#define FILE_BASE_FILE_ERROR_SPACE_H_

#include "absl/status/status.h"
#include "util/task/status.h"

namespace file {

// The space; a constant object that lives as long as the process.
const util::ErrorSpace* FileErrorSpace();

// The file code of `status`: its own code, 0 to 15, when it is a file-space
// status (any other code of the space gives 10, "unknown error"); otherwise
// the code its canonical code maps to (raw canonical codes above 16 count as
// UNKNOWN). OK gives 0.
int ToFileErrorCode(const absl::Status& status);

// A file-space status with ToFileErrorCode(status) and the message
// "canonical: " + status.message(), whatever the input's space (so a second
// conversion prefixes again). OK gives OK.
absl::Status ToFileStatus(const absl::Status& status);

}  // namespace file

#endif  // FILE_BASE_FILE_ERROR_SPACE_H_
