/*
 * Reads the host name through a swappable function pointer, which starts as the system gethostname
 * and can be replaced through SetGethostnameFunction. GetHostnameUncached grows its buffer, trims
 * the name and drops the production suffix. GetCachedHostname keeps one such reading.
 */
#include "base/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/logging.h"

namespace hostname_internal {
namespace {

int SystemGethostname(char* name, size_t length) { return gethostname(name, length); }

GethostnameFunction g_gethostname = &SystemGethostname;

}  // namespace

GethostnameFunction SetGethostnameFunction(GethostnameFunction function) {
  GethostnameFunction previous = g_gethostname;
  g_gethostname = function == nullptr ? &SystemGethostname : function;
  return previous;
}

}  // namespace hostname_internal

std::string GetHostnameUncached() {
  std::string buffer(256, '\0');
  while (hostname_internal::g_gethostname(buffer.data(), buffer.size()) != 0) {
    const int error = errno;
    if (error != ENAMETOOLONG) {
      RAW_LOG(FATAL, "gethostname() failed with error %d", error);
    }
    // The check comes before doubling, so 1048576 still doubles to 2097152, and a failure at
    // 2097152 is the fatal one.
    if (buffer.size() > (1u << 20)) {
      RAW_LOG(FATAL, "gethostname() failed with error %d and the buffer was already quite big",
              error);
    }
    buffer.resize(buffer.size() * 2, '\0');
  }
  buffer.resize(strnlen(buffer.data(), buffer.size()));
  const size_t dot = buffer.find('.');
  if (dot != std::string::npos &&
      buffer.compare(dot, std::string::npos, kProductionDomainSuffix) == 0) {
    buffer.resize(dot);
  }
  return buffer;
}

const char* GetCachedHostname() {
  // The string is never deleted, so the pointer stays valid through static destruction.
  static const std::string* const hostname = new std::string(GetHostnameUncached());
  return hostname->c_str();
}
