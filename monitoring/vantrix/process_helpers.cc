#include "monitoring/vantrix/process_helpers.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "absl/base/internal/cycleclock.h"
#include "absl/strings/str_format.h"
#include "base/hostname.h"
#include "util/seeded_string_hash.h"

uint64_t GlobalProcessId() {
  static const uint64_t id = [] {
    while (true) {
      const char* host = GetCachedHostname();
      uint64_t a = static_cast<uint64_t>(time(nullptr));
      uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(getpid()));
      uint64_t c = static_cast<uint64_t>(absl::base_internal::CycleClock::Now());
      JenkinsMix64(a, b, c);
      const uint64_t value = SeededStringHash64(host, strlen(host), c);
      if (value != 0) return value;
    }
  }();
  return id;
}

std::string PrintGlobalProcessId() { return absl::StrFormat("0x%x", GlobalProcessId()); }
