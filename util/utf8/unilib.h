// The UTF-8 validity test of the runtime.
#ifndef UTIL_UTF8_UNILIB_H_
#define UTIL_UTF8_UNILIB_H_

#include <cstdint>

// True when the `byte_length` bytes at `data` are well-formed UTF-8 (zero
// bytes are). A negative length is a fatal check. Thread-safe.
bool IsStructurallyValidUtf8(const char* data, int32_t byte_length);

#endif  // UTIL_UTF8_UNILIB_H_
