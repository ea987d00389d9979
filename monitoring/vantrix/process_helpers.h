// Process-wide helpers of the metrics library and its neighbours:
//
//  - the global process id, one 64-bit value that tells this process
//    incarnation apart from every other (never 0);
//  - random 64-bit ids, handed out from per-thread blocks of 4096 (each
//    metric set takes one as its id);
//  - the string hash and the hash combination that fingerprint metric
//    definitions.
//
//   const uint64_t id = NextRandomId();
//   const uint64_t parts[] = {HashString64(name.data(), name.size()), 7};
//   const uint64_t fingerprint = CombineHashes64(parts, 2);
//
// Ids and fingerprints are meant for use inside the process only: they are
// not stable across processes or builds.
//
// Thread-safety: every function may be called from any thread, also during
// static initialisation (nothing here relies on another file's static
// initialiser). GlobalProcessId's first caller computes the value and the
// others wait for it; NextRandomId locks a process-wide mutex only once per
// 4096 ids per thread.
#ifndef MONITORING_VANTRIX_PROCESS_HELPERS_H_
#define MONITORING_VANTRIX_PROCESS_HELPERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

// Computed on the first call from the cached host name, the wall-clock time
// in seconds, the process id and the cycle clock (absl's, or the cycle-clock
// source installed in its place): the last three are mixed into a seed for
// SeededStringHash64 of the host name. A result of 0 is computed again.
uint64_t GlobalProcessId();

// "0x" and the lower-case hexadecimal digits of GlobalProcessId(), without
// leading zeros.
std::string PrintGlobalProcessId();

// A new random id. Each thread draws its ids from blocks of 4096 that share
// their upper 52 bits; the low 12 bits step through every value once by an
// odd increment, so the ids of one block are all different. A block's upper
// bits and step come from a process-wide state, seeded once from the host
// name, the time and the process id and mixed with the cycle clock at every
// refill.
uint64_t NextRandomId();

// The seeded 64-bit hash of `length` bytes at `bytes` (SeededStringHash64
// under the seed 0x2b992ddfa23249d6). A negative length hashes as 0 bytes.
uint64_t HashString64(const char* bytes, int32_t length);
// The same hash of a text (of fewer than 2^31 bytes).
inline uint64_t HashString64(absl::string_view text) {
  return HashString64(text.data(), static_cast<int32_t>(text.size()));
}

// Starting from 0x2b992ddfa23249d6, for each value in order: rotate the
// running value left by one bit and add the value (modulo 2^64). No values
// (a count of 0 or less) give the start value.
uint64_t CombineHashes64(const uint64_t* values, int count);
uint64_t CombineHashes64(const std::vector<uint64_t>& values);

namespace process_helpers_internal {

// The text of PrintGlobalProcessId for the id `id`.
std::string FormatGlobalProcessId(uint64_t id);

}  // namespace process_helpers_internal

#endif  // MONITORING_VANTRIX_PROCESS_HELPERS_H_
