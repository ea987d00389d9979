// Whole new contents for local files: the local back end's
// file::Replacement (LocalFileFactory::OpenReplacement).
//
// A regular file is replaced, not rewritten. The new content goes to a new
// file beside the name, in the same directory, created for this replacement
// alone (O_CREAT|O_EXCL|O_NOFOLLOW: never a file or a link that was there
// before). Commit flushes it to the device (fsync), closes it and renames it
// over the name; any failure, an Abandon, and a replacement destroyed
// without Commit remove the new file and leave the name as it was.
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
// - nothing, or a regular file: replaced as above;
// - a regular file the process may not write: refused, as opening it for
//   writing is ("open failed for <name>: Permission denied"), whatever its
//   directory allows;
// - a regular file in a directory where the process may not create files
//   (EACCES, EPERM), in a sticky directory that will refuse the rename
//   (the process owns neither the file nor the directory, and lacks
//   CAP_FOWNER), or in an append-only directory (chattr +a, which lets a
//   file be made but no name be replaced or removed): written in place
//   instead, when the process may write it, so that a save still does what
//   it did before saves were atomic. The new content is held in memory
//   until Commit, which locks the whole file (an open-file-description
//   write lock: two in-place saves of one file, in one process or in
//   several, commit one after the other), makes sure of the room (the
//   file-size limit, and the space reserved with fallocate, the size kept;
//   where the file system cannot reserve, the file's holes filled with the
//   zeros they read as and the new content beyond the old end written
//   first, cut back on failure) and only then writes over the old bytes, in
//   as few writes as the system allows, and cuts the file to the new
//   length: a full disk or a size limit fails with the file whole, and so
//   does running out of memory (which can only happen before the first
//   byte changes). Only a kill (or a failing device) while Commit writes
//   leaves the file cut or mixed, and a failure then says so ("...; <name>,
//   written in place, may now be cut or mixed", or, when memory runs out
//   telling it, DATA_LOSS "The in-place save of <name> failed part way, and
//   memory ran out telling why; <name>, written in place, may now be cut or
//   mixed"). The lock is waited for 5 seconds at most (tried again after
//   pauses of 2 ms growing to 50 ms): a lock another process holds on any
//   byte of the file (a read lock needs only read access to it) for longer
//   fails the save with the file as it was, UNAVAILABLE "lock failed for
//   <name>: Resource temporarily unavailable: the file is locked by another
//   process (pid <pid>) for longer than the save waits (5s); it is left as
//   it was" (for an open-file-description lock, which names no process,
//   "(an open-file-description lock, which names no process)"). Where the
//   file system keeps no such locks the file is written unserialised. It
//   is taken only for the regular file that was looked at (the
//   same file once open, opened without following a link), and not for a
//   file of another user in a sticky directory, whose failure names the
//   directory. A new name in an append-only directory fails with
//   "open failed for <name>: Operation not permitted: the directory <dir>
//   is append-only (no name in it may be replaced or removed), and no new
//   file is made there", leaving nothing. A regular file of the kernel's
//   pseudo file systems (an attribute under /sys, a cgroup's control file),
//   whose directory lets no new file be made, is never written in place:
//   its write acts. Refused as a block device is, nothing opened:
//   INVALID_ARGUMENT "Cannot write <name>: it is a file of the kernel's sys
//   file system" (file::localfile::RefusedInputKind);
// - a FIFO or a character device (a terminal, /dev/null): written in place
//   as a stream, as the name's readers expect; opening a FIFO waits until a
//   reader opens it. Commit and Abandon only end the stream;
// - a directory: refused (FAILED_PRECONDITION "Open failed: Is a
//   directory", as opening it is); a name that ends in "/" after something
//   else than a directory ("p.plc/") fails with "open failed for <name>: Not
//   a directory";
// - a Unix socket: refused as opening it is ("open failed for <name>: No
//   such device or address"); a block device: refused as a restore refuses
//   reading one (INVALID_ARGUMENT "Cannot write <name>: it is a block
//   device"). Either node stays;
// - a symbolic link: followed only when the process's effective user or the
//   owner of the directory holding it made it (the rule the kernel's
//   fs.protected_symlinks applies in shared directories, kept here whatever
//   that setting says). A followed link is judged by what it leads to, where
//   that lies, as if that had been named: a file is replaced where it lies,
//   a FIFO written there; a link of the process file system to a stream
//   (/dev/stdout, /proc/self/fd/1) is written in place through the link.
//   Any other link, another user's link in a shared directory above all, is
//   itself replaced, and so is a link of the user's that leads to nothing:
//   its target is never opened.
//
// In a sticky directory that all may write (/tmp), or that its group may
// write, a FIFO or a regular file at the name, owned neither by the
// process's effective user nor by the directory's owner, is neither opened
// nor replaced (the kernel's fs.protected_fifos and fs.protected_regular
// rules as their strict setting, 2, applies them, kept here whatever those
// settings say): another user could plant it to read what is saved, or to
// get it in a file of the planter's, since a save keeps owner and mode. It
// fails with PERMISSION_DENIED "open failed for <name>: Permission denied:
// not opening <file>, a FIFO of uid <uid> in the sticky directory <dir> that
// all may write (only FIFOs of this process's user or of the directory's
// owner are opened there)" ("not replacing <file>, a regular file ... (only
// files ... are replaced there)"; "... that its group may write ..." in a
// directory that its group may write and the others may not), and the node
// stays as it was.
//
// The directories of the name are walked one by one without letting the
// kernel follow a link. A symbolic link among them is followed (its text
// walked in turn) unless it lies in a sticky directory that all may write
// and neither the process's effective user nor that directory's owner made
// it: such a link fails the replacement with PERMISSION_DENIED "open failed
// for <name>: Permission denied: not following <link>, ...". At most 40
// links are followed in all, the kernel's bound; past it "open failed for
// <name>: Too many levels of symbolic links". A name of PATH_MAX bytes or
// more fails as the kernel fails it in any other call ("open failed for
// <name>: File name too long").
//
// Failures carry the texts that writing the name in place gives: "open
// failed for <name>: <reason>" when the new file cannot be made, the
// write's "LocalFile::SharedWrite: <reason>", "fflush: <reason>" or "fsync
// failed on <name>: <reason>", and "rename failed for <name>: <reason>".
//
// A failure while the replacement is opened, running out of memory
// included, leaves no new file and no open descriptor; so do Abandon and
// the destructor, which allocate nothing that could fail.
//
// Warnings logged (set-ID bits not carried over, owner or group not kept, a
// new file that could not be removed, a directory not synced) quote names
// escaped (base_logging::LogEscaped), each on one line.
//
// Thread-safety: replacements of different names may run at once; two of
// the same name end with one of them in place (the last rename wins; two
// written in place commit one after the other under the file's lock).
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
