// The process's global identifier: one 64-bit value that tells this process
// incarnation apart from every other, never 0.
//
// Least form: GlobalProcessId and its text; the metrics library adds its
// random ids and definition fingerprints here.
//
// Thread-safety: any thread; the first caller computes the value, the
// others wait for it.
#ifndef MONITORING_VANTRIX_PROCESS_HELPERS_H_
#define MONITORING_VANTRIX_PROCESS_HELPERS_H_

#include <cstdint>
#include <string>

// Computed on the first call from the cached host name, the wall-clock time
// in seconds, the process id and the cycle clock (absl's, or the cycle-clock
// source installed in its place): the last three are mixed into a seed for
// SeededStringHash64 of the host name. A result of 0 is computed again.
uint64_t GlobalProcessId();

// "0x" and the lower-case hexadecimal digits of GlobalProcessId().
std::string PrintGlobalProcessId();

#endif  // MONITORING_VANTRIX_PROCESS_HELPERS_H_
