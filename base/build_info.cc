#include "base/build_info.h"

#include <string>

#include "absl/time/time.h"

#ifndef QUORIX_BUILD_USER_HOST_CLIENT
#define QUORIX_BUILD_USER_HOST_CLIENT "unknown@unknown:"
#endif

const char* BuildTimeText() {
  static const std::string* const text = [] {
    // __DATE__ is "Mmm dd yyyy" (a day below 10 with a blank), in the
    // compiler's local time, read here as UTC.
    const std::string stamp = std::string(__DATE__) + " " + __TIME__;
    absl::Time t;
    std::string error;
    const bool parsed = absl::ParseTime("%b %e %Y %H:%M:%S", stamp, absl::UTCTimeZone(), &t, &error);
    return new std::string("Built on " + stamp + " (" +
                           std::to_string(parsed ? absl::ToUnixSeconds(t) : 0) + ")");
  }();
  return text->c_str();
}

const char* BuildUserHostClient() { return QUORIX_BUILD_USER_HOST_CLIENT; }

const char* BuildToolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#else
  return "gcc " __VERSION__;
#endif
}
