// How the engine names and opens the files it reads and writes (netlist
// files, placement files, partition files, place-and-route scripts).
//
// Names arrive from the controller's requests and may hold any byte. The
// file layer passes a local path on to the system as a C string, so a name
// holding a NUL byte would be cut there and name another file: such a name
// is refused, for reading and writing alike, before any file is touched.
//
// A local input that is a device is refused: a device such as /dev/zero
// never ends, a terminal waits for its user, and opening one can act (a
// pseudo-terminal master makes a terminal, a watchdog arms). So is a file of
// the kernel's pseudo file systems (proc, sys, debug, trace, security,
// config and the like: quorix::KernelFileSystem), whose bytes the kernel
// makes at each read and whose read can act (/proc/kmsg takes the kernel's
// messages from the system's own readers). What a file is,
// is asked of the file, never of a name, which another user may point
// elsewhere between a look and an open: the file layer opens an input
// (file::localfile::OpenLocalInput) by judging it on a descriptor whose
// open runs no driver's open (O_PATH), refusing a device there without
// opening it, and opening that very file through that descriptor, whatever
// the name leads to by then (non-blocking, never as a controlling terminal,
// so that the open itself waits for nobody). The engine holds no system
// call of its own. Everything else is left to that open, which reports in
// the file layer's own words: a missing file (NOT_FOUND "open failed for
// <name>: No such file or directory"), a directory (FAILED_PRECONDITION
// "Open failed: Is a directory"). A named pipe (FIFO, also what a shell's
// "<(command)" hands out) is read as a stream: reading it lasts until the
// writer closes it, within the file layer's bound for the whole transfer.
// The evaluator serves one request at a time, so it waits that long too.
// Objects of the object store ("kl://") are read whole by their client and
// are not checked here beyond the NUL byte.
//
//   RETURN_IF_ERROR(CheckFileName(filename));   // before a writer opens it
//   ASSIGN_OR_RETURN(std::unique_ptr<riegeli::Reader> reader,
//                    OpenInputFile(filename));  // a reader, checked once open
//
// Thread-safety: the functions may run on any thread.
#ifndef ENGINE_FILE_NAME_CHECKS_H_
#define ENGINE_FILE_NAME_CHECKS_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "riegeli/reader.h"

namespace veldrana {

// OK, or INVALID_ARGUMENT "File name holds a NUL byte: " + the name with
// its control bytes, quotes and backslashes escaped (the NUL as \000).
// Touches no file.
absl::Status CheckFileName(absl::string_view name);

// CheckFileName, then a reader of the local file `name` opened as an input
// by the file layer (riegeli::FileReader::OpenLocalInput), whatever the name
// looks like. A device, however reached (a link at the name, a swap), is
// refused without being opened: INVALID_ARGUMENT "Cannot read <name>: it is
// a character device" (or "a block device"), <name> as given, nothing read;
// so is a file of the kernel's pseudo file systems: "Cannot read <name>: it
// is a file of the kernel's proc file system" (or "sys", ...:
// file::localfile::RefusedInputKind). A pipe reached through
// /proc/<pid>/fd/<n> or /dev/stdin is the pipe, and is read as one.
// An open that fails is the reader's status (check ok() before reading), in
// the file layer's words. Never null on success.
absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenLocalInputFile(absl::string_view name);

// OpenLocalInputFile for a local name; CheckFileName and the object
// store's reader for an object ("kl://"), for inputs that may be either.
absl::StatusOr<std::unique_ptr<riegeli::Reader>> OpenInputFile(absl::string_view name);

}  // namespace veldrana

#endif  // ENGINE_FILE_NAME_CHECKS_H_
