#include "util/symbolize/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

std::string DemangleSymbol(const char* mangled) {
  if (mangled == nullptr) return std::string();
  size_t length = 0;
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, &length, &status);
  std::string result;
  if (status == 0 && demangled != nullptr && length >= 2) {
    // The runtime reports the size of the buffer it allocated, which may be
    // larger than the text ("long" comes back in an 8-byte buffer), so the
    // text is taken up to its NUL rather than by the reported length.
    result.assign(demangled, strnlen(demangled, length));
  } else {
    result = mangled;
  }
  std::free(demangled);
  return result;
}
