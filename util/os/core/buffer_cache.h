// Advice to the kernel's page cache about how a file's bytes will be used.
//
//   namespace bc = util_os_core_buffer_cache;
//   if (bc::Fadvise(fd, 0, 0, bc::kSequential) == bc::kFadviseFailed) {
//     LOG(WARNING) << "advice: " << strerror(errno);
//   }
//
// Thread-safe; the call runs inside a potentially blocking region of the
// calling thread's scheduling domain.
#ifndef UTIL_OS_CORE_BUFFER_CACHE_H_
#define UTIL_OS_CORE_BUFFER_CACHE_H_

#include <cstdint>

namespace util_os_core_buffer_cache {

// The advice values; they match the file layer's access patterns 1 to 3
// (ACCESS_NORMAL, ACCESS_RANDOM, ACCESS_SEQUENTIAL).
enum Advice : int {
  kNormal = 1,
  kRandom = 2,
  kSequential = 3,
  kWillNeed = 4,
  kDontNeed = 5,
  kNoReuse = 6,  // given to the kernel as "don't need" as well
};

// Results of Fadvise.
inline constexpr int kFadviseOk = 0;
inline constexpr int kFadviseUnsupported = 1;
inline constexpr int kFadviseFailed = 2;

// Gives `advice` for the `length` bytes of `fd` at `offset` (length 0: to the
// end of the file). Returns kFadviseOk when the advice was applied, or when
// `advice` is not one of 1 to 6 (then nothing is done); kFadviseUnsupported
// when the system does not support advice (ENOSYS); kFadviseFailed for any
// other failure. Both failures leave the system's error number in errno (the
// system call returns it rather than setting errno; it is stored there so
// callers read the cause of this call, not a stale one).
int Fadvise(int fd, int64_t offset, int64_t length, int advice);

}  // namespace util_os_core_buffer_cache

#endif  // UTIL_OS_CORE_BUFFER_CACHE_H_
