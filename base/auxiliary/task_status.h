// The task status file: one message for the cluster manager, in the file
// STATUS of the directory that $QUORIX_STATUS_DIR names.
//
//   if (!WriteTaskStatus(text.data(), text.size(), /*with_stack_link=*/false)) ...
//
// A new message replaces the old one whole: it is written to a file beside
// STATUS ("STATUS.new", mode 0644) and renamed over it, so a reader sees the
// previous message or the new one, never a part. Flag errors and failures
// are reported here (WriteStatusFileMessage in base/logging.h).
//
// Once the end of the process has begun (base/logger.h: a fatal message,
// the exit), the file is written by the end's worker for other files
// (RunForTheEnd), which the writer waits for no longer than a tenth of the
// end's bound (1 s of 10 s): a status directory on a device that stopped
// answering does not hold a fatal message's end, and leaves it the rest of
// the bound for its own line. A status not written by then is given up (it
// may still be written later, whole, by that thread).
//
// Thread-safety: any thread may write, and so may a signal handler (the call
// takes no lock and allocates nothing). Writers of one process never share
// the temporary file: the one that finds STATUS.new in use writes through
// "STATUS.new.<thread id>" instead, and the last rename wins.
#ifndef BASE_AUXILIARY_TASK_STATUS_H_
#define BASE_AUXILIARY_TASK_STATUS_H_

#include <cstddef>

// Writes `data` (`length` bytes) as the task status and moves it into place.
// With `with_stack_link`, and when a debug stack-trace hook is registered
// with absl, the message is followed by " <a href=\"", the hook's text for
// the current stack and "\"><b>stack trace</b></a>".
//
// Returns true when the file was written whole and renamed into place, and
// when $QUORIX_STATUS_DIR is unset or empty (then nothing is written).
// Returns false when the temporary file cannot be made, a write or the close
// fails (STATUS is left as it was; the temporary file may stay), the rename
// fails, or, once the end has begun, it was not written in that time. Then the message is cut to the worker's 64 KiB (less the
// link's addresses). A failed write is reported with one raw ERROR line
// "Failed to write status: <reason>"; nothing else is logged. errno is the
// same after the call as before it.
bool WriteTaskStatus(const char* data, size_t length, bool with_stack_link);

#endif  // BASE_AUXILIARY_TASK_STATUS_H_
