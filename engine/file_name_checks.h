// Checks the engine makes on the names of the files it reads and writes
// (netlist files, placement files, partition files, place-and-route
// scripts) before it hands them to the readers and writers.
//
// Names arrive from the controller's requests and may hold any byte. The
// file layer passes a local path on to the system as a C string, so a name
// holding a NUL byte would be cut there and name another file: such a name
// is refused, for reading and writing alike, before any file is touched.
//
// A local input that is a device is refused before it is opened: a device
// such as /dev/zero never ends. The check asks the file layer (file::Stat)
// about the canonical name its local back end opens (file::CanonicalName),
// so "localhost:/dev/zero" is refused as /dev/zero is. Everything else is
// left to the open, which reports in the file layer's own words: a missing
// file (NOT_FOUND "open failed for <name>: No such file or directory"), a
// directory (FAILED_PRECONDITION "Open failed: Is a directory"). A named
// pipe (FIFO, also what a shell's "<(command)" hands out) is read as a
// stream: opening it waits until a writer has opened the other end, and
// reading it lasts until the writer closes it. The evaluator serves one
// request at a time, so it waits that long too. Objects of the object store
// ("kl://") are read whole by their client and are not checked here beyond
// the NUL byte.
//
//   RETURN_IF_ERROR(CheckFileName(filename));   // before a writer opens it
//   RETURN_IF_ERROR(CheckInputFile(filename));  // before a reader opens it
//   RETURN_IF_ERROR(CheckLocalInputFile(path));  // an input never in the store
//
// Thread-safety: the functions may run on any thread.
#ifndef ENGINE_FILE_NAME_CHECKS_H_
#define ENGINE_FILE_NAME_CHECKS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace veldrana {

// OK, or INVALID_ARGUMENT "File name holds a NUL byte: " + the name with
// its control bytes, quotes and backslashes escaped (the NUL as \000).
// Touches no file.
absl::Status CheckFileName(absl::string_view name);

// CheckFileName, then, for a name that the file layer finds to be a device,
// INVALID_ARGUMENT "Cannot read <name>: it is a character device" (or "a
// block device"). Symbolic links are followed. A name that does not exist
// or cannot be looked at passes: opening it reports why.
absl::Status CheckLocalInputFile(absl::string_view name);

// CheckLocalInputFile for a local name; CheckFileName alone for an object
// of the object store ("kl://"), for inputs that may be either.
absl::Status CheckInputFile(absl::string_view name);

}  // namespace veldrana

#endif  // ENGINE_FILE_NAME_CHECKS_H_
