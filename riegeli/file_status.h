// The failure texts of the file readers and writers.
//
// The program's file texts name the file as the caller gave it, then the
// system's text: "<path>: <system text>" (for instance
// "plc/out.plc: No space left on device"). The file layer's back end words
// its own failures differently ("open failed for <canonical name>: ...",
// "fflush: ...", "LocalFile::SharedWrite: ..."); FileReader and FileWriter
// pass every failure of the file layer through FileFailure, which keeps the
// program's texts whatever the back end says.
//
// Thread-safety: thread-safe.
#ifndef RIEGELI_FILE_STATUS_H_
#define RIEGELI_FILE_STATUS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace riegeli::internal {

// A failure of the file layer on `path`, as the readers and writers report
// it. When the message of `status` ends in ": " and the system's text of an
// error number, the result has the same code and the message
// "<path>: <system text>", without payloads. Any other status (OK, or a
// failure of the file layer that no system error caused, such as an unusable
// path) is returned unchanged.
absl::Status FileFailure(absl::string_view path, absl::Status status);

}  // namespace riegeli::internal

#endif  // RIEGELI_FILE_STATUS_H_
