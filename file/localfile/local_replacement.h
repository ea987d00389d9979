// Whole new contents for local files: the local back end's
// file::Replacement (LocalFileFactory::OpenReplacement).
//
// A regular file is never written in place. The new content goes to a new
// file beside the name, in the same directory, created for this replacement
// alone (O_CREAT|O_EXCL|O_NOFOLLOW: never a file or a link that was there
// before), with the permission bits 0666 under the process umask, as a file
// made by opening "w" gets them. Commit flushes it to the device (fsync),
// closes it and renames it over the name; any failure, and an Abandon,
// removes the new file and leaves the name as it was.
//
//   std::unique_ptr<file::Replacement> r;
//   RETURN_IF_ERROR(file::OpenReplacement("/data/run/placement.plc", &r, file::Defaults()));
//   ... r->file()->Write(...) ...
//   RETURN_IF_ERROR(r->Commit(file::Defaults()));
//
// What the name holds decides the form:
// - nothing, a regular file, or anything else that is not a directory, a
//   FIFO or a character device: replaced as above (the thing there before
//   is unlinked by the rename, never opened);
// - a FIFO or a character device (a terminal, /dev/null): written in place
//   as a stream, as the name's readers expect; opening a FIFO waits until a
//   reader opens it. Commit and Abandon only end the stream;
// - a directory: refused (FAILED_PRECONDITION "Open failed: Is a
//   directory", as opening it is);
// - a symbolic link: followed only when the process's effective user or the
//   owner of the directory holding it made it (the rule the kernel's
//   fs.protected_symlinks applies in shared directories, kept here whatever
//   that setting says). A followed link to a FIFO or a character device is
//   written in place through the link (/dev/stdout, /proc/self/fd/1); to a
//   regular file, that file is replaced where it lies. Any other link,
//   another user's link in a shared directory above all, is itself
//   replaced: its target is never opened.
//
// Failures carry the texts that writing the name in place gives: "open
// failed for <name>: <reason>" when the new file cannot be made, the
// write's "LocalFile::SharedWrite: <reason>", "fflush: <reason>" or "fsync
// failed on <name>: <reason>", and "rename failed for <name>: <reason>".
//
// Thread-safety: replacements of different names may run at once; two of
// the same name end with one of them in place (the last rename wins).
#ifndef FILE_LOCALFILE_LOCAL_REPLACEMENT_H_
#define FILE_LOCALFILE_LOCAL_REPLACEMENT_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "file/base/file.h"
#include "file/base/options.pb.h"

namespace file::localfile {

// Starts the replacement of the canonical local name `name` as described
// above. On OK `*replacement` holds it; on failure it is null and nothing
// was created.
absl::Status OpenLocalReplacement(absl::string_view name,
                                  std::unique_ptr<Replacement>* replacement,
                                  const Options& options);

}  // namespace file::localfile

#endif  // FILE_LOCALFILE_LOCAL_REPLACEMENT_H_
