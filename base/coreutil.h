// The kernel core-dump policy of the process.
//
// The least form start-up needs, with the default settings: kernel core
// dumps are not allowed, so the soft core-file limit is lowered to 0 (the
// hard limit is kept) and the limits found are saved for the failure
// handling, which extends this file.
//
// Thread-safety: ApplyKernelCoreDumpPolicy is for start-up; GetSavedCoreLimit
// may be called from any thread after it.
#ifndef BASE_COREUTIL_H_
#define BASE_COREUTIL_H_

#include <sys/resource.h>

// Saves RLIMIT_CORE and sets its soft limit to 0, keeping the hard limit. A
// failing system call is fatal.
void ApplyKernelCoreDumpPolicy();

// The limits saved by ApplyKernelCoreDumpPolicy; false before it ran.
bool GetSavedCoreLimit(struct rlimit* out);

#endif  // BASE_COREUTIL_H_
