// The machine's host name, read once from the system.
//
//   const char* host = GetCachedHostname();   // "node7"
//
// The name loses the production network's domain (kProductionDomainSuffix)
// when that suffix starts at its first dot: "node7.prd.quorix.test" reads
// "node7", "node7.rack3.prd.quorix.test" stays whole.
//
// Thread-safety: any thread may make the first call; concurrent first
// callers wait for one reading. Later calls read the cached text.
#ifndef BASE_HOSTNAME_H_
#define BASE_HOSTNAME_H_

#include <cstddef>
#include <string>

// The production network's domain, with its leading dot (16 characters).
// The name is under the reserved top-level name "test": it matches only on
// machines named for it (a UTS namespace in tests, say).
inline constexpr char kProductionDomainSuffix[] = ".prd.quorix.test";

// The cached host name, NUL-terminated; valid for the life of the process.
const char* GetCachedHostname();

// Reads the host name from the system: gethostname into a buffer of 256
// bytes, doubled while the call reports ENAMETOOLONG, up to 2 MiB; cut at
// the first NUL; the production domain removed as above. Any other failure,
// or a name longer than 2 MiB, ends the process with a raw FATAL line.
std::string GetHostnameUncached();

namespace hostname_internal {

// The system call behind GetHostnameUncached, with gethostname's contract
// (0 on success; -1 with errno set on failure).
using GethostnameFunction = int (*)(char* name, size_t length);

// Replaces the system call (null restores gethostname) and returns the one
// in force before. For tests; not thread-safe against a concurrent reading.
GethostnameFunction SetGethostnameFunction(GethostnameFunction function);

}  // namespace hostname_internal

#endif  // BASE_HOSTNAME_H_
