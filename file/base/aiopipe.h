// The declared state of the asynchronous-I/O pipe module: its log-level
// flag, a per-thread flag and a per-thread stack of pending asynchronous-I/O
// owners. The pipes themselves are not part of this process; nothing here
// pushes onto the stack or sets the flag, so every thread sees false and an
// empty stack unless a test sets them.
//
// Thread-safety: each accessor returns the calling thread's own value; the
// values of a thread are destroyed when it ends.
#ifndef FILE_BASE_AIOPIPE_H_
#define FILE_BASE_AIOPIPE_H_

#include <cstdint>
#include <deque>
#include <stack>
#include <variant>

#include "absl/flags/declare.h"

// Logging level for AIOPipe.
ABSL_DECLARE_FLAG(int32_t, aiopipe_log);

class AIOPipe;
class AsyncIO;

namespace aiopipe {

// An owner of pending asynchronous I/O.
using PendingOwner = std::variant<AIOPipe*, AsyncIO*>;
using PendingOwnerStack = std::stack<PendingOwner, std::deque<PendingOwner>>;

// The calling thread's flag, false in each new thread.
bool& ThreadFlag();

// The calling thread's stack of pending owners, empty in each new thread.
PendingOwnerStack& PendingOwners();

}  // namespace aiopipe

#endif  // FILE_BASE_AIOPIPE_H_
