// Whole new contents for local files: the local back end's
// file::Replacement (LocalFileFactory::OpenReplacement).
//
// A regular file is replaced, not rewritten. The new content goes to a new
// file beside the name, in the same directory, created for this replacement
// alone (O_CREAT|O_EXCL|O_NOFOLLOW: never a file or a link that was there
// before). Commit flushes it to the device (fsync), closes it and renames it
// over the name; any failure, and an Abandon, removes the new file and
// leaves the name as it was.
//
//   std::unique_ptr<file::Replacement> r;
//   RETURN_IF_ERROR(file::OpenReplacement("/data/run/placement.plc", &r, file::Defaults()));
//   ... r->file()->Write(...) ...
//   RETURN_IF_ERROR(r->Commit(file::Defaults()));
//
// What the new file keeps of the one it replaces:
// - the permission bits (0777), set before any byte is written; the file is
//   created 0600 and never more open than that meanwhile. Set-user-ID,
//   set-group-ID and sticky bits are not carried over (a WARNING says so);
// - the owner and the group, where the process may give them: a privileged
//   process both, any other the group when it belongs to it. What cannot be
//   kept is said in a WARNING, and the mode is never wider than before: with
//   another group, the group and other bits are both cut to what the old
//   group and the others were both granted;
// - not the other hard links of the old file: they keep the old content.
// A new name gets 0666 under the process umask (or the options'
// open_file.stat.mode), as a file made by opening "w" does.
//
// What the name holds decides the form:
// - nothing, a regular file, or anything else that is not a directory, a
//   FIFO or a character device: replaced as above (the thing there before
//   is unlinked by the rename, never opened);
// - a regular file the process may not write: refused, as opening it for
//   writing is ("open failed for <name>: Permission denied"), whatever its
//   directory allows;
// - a regular file in a directory where the process may not create files
//   (EACCES, EPERM): written in place instead, truncated first, when the
//   process may write it, so that a save still does what it did before
//   saves were atomic. That form is not atomic: a failure or a kill part
//   way leaves the file cut. It is taken only for the regular file that was
//   looked at (the same file once open, opened without following a link),
//   and not for a file of another user in a sticky directory, whose
//   failure names the directory;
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
// The directories of the name are walked one by one without letting the
// kernel follow a link. A symbolic link among them is followed (its text
// walked in turn) unless it lies in a sticky directory that all may write
// and neither the process's effective user nor that directory's owner made
// it: such a link fails the replacement with PERMISSION_DENIED "open failed
// for <name>: Permission denied: not following <link>, ...". At most 40
// links are followed in all, the kernel's bound; past it "open failed for
// <name>: Too many levels of symbolic links".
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
