// What the entries of every program's .preinit_array (base/preinit.cc) found
// at start, before any static initialiser ran, for the programs that must
// know it later.
//
// Every program opens /dev/null on each standard descriptor 0, 1 and 2 that
// it was started with closed, first thing, so that nothing it opens later
// takes their numbers. After that the descriptor is open, and nothing the
// program can ask the system tells /dev/null given by the start-up from
// /dev/null given by the user (`>/dev/null`). A program whose output is its
// product (the client prints its replies) asks here instead:
//
//   if (base::StandardDescriptorClosedAtStart(STDOUT_FILENO)) {
//     // say so on standard error and exit with a failure
//   }
//
// Thread-safety: the record is written once, in .preinit_array, before any
// thread exists, and only read afterwards: any thread may ask.
// Only executables run .preinit_array: the function is defined in
// base/preinit.cc, which every program links (QUORIX_PROGRAM_LIBRARIES).
#ifndef BASE_PREINIT_H_
#define BASE_PREINIT_H_

namespace base {

// Whether the standard descriptor `fd` (0, 1 or 2) was closed when the
// program started, so that the start-up opened /dev/null in its place.
// False for a descriptor that was open (whatever it was open on, /dev/null
// included) and for any other number. Allocates nothing; async-signal-safe.
bool StandardDescriptorClosedAtStart(int fd);

}  // namespace base

#endif  // BASE_PREINIT_H_
