// The process-wide state of the failure signal handling that other code
// reads.
//
// The least form the thread library needs: the exit-has-begun flag. The
// failure handling builds its handlers here.
//
// Thread-safety: any thread, and signal handlers.
#ifndef BASE_SIGNAL_HANDLER_H_
#define BASE_SIGNAL_HANDLER_H_

// Whether process exit has begun (SetProcessExiting has run). One byte,
// read without a lock.
bool IsProcessExiting();

// Marks process exit as begun; the thread library registers it with atexit
// at its first thread start. Never cleared.
void SetProcessExiting();

#endif  // BASE_SIGNAL_HANDLER_H_
