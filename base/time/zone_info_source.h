// Where the time library finds zoneinfo data.
//
// The time library (absl's time zones) asks a replaceable factory for the
// zoneinfo bytes of each zone it loads, handing it the library's own
// fallback factory, which reads the system's zoneinfo files. This program
// installs ZoneInfoSourceFactory as that factory (in zone_info_source.cc),
// so that zones compiled into the program serve where the system has none:
//
//   absl::TimeZone tz;
//   absl::LoadTimeZone("America/Los_Angeles", &tz);       // the system's file
//   absl::LoadTimeZone("crit:America/Los_Angeles", &tz);  // the compiled-in copy
//
// Thread-safety: the library calls the factory serially, once per zone name;
// the factory itself holds no state and may be called from any thread. A
// source belongs to one reader.
#ifndef BASE_TIME_ZONE_INFO_SOURCE_H_
#define BASE_TIME_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace base_time {

using ZoneInfoSource = absl::time_internal::cctz::ZoneInfoSource;
using FallbackZoneInfoSourceFactory =
    std::function<std::unique_ptr<ZoneInfoSource>(const std::string& name)>;

// The zoneinfo source for `name`, or null when no step serves it:
//  1. "Etc/Unknown" is served as "Etc/GMT";
//  2. a zone of the program's general table (optionally named "mem:<zone>";
//     this program carries no general table, so the step never serves);
//  3. whatever `fallback` gives for the unchanged name;
//  4. a zone of the critical table (optionally named "crit:<zone>"), with
//     the raw WARNING "Falling back to critical <zone> zoneinfo data" each
//     time it serves.
std::unique_ptr<ZoneInfoSource> ZoneInfoSourceFactory(
    const std::string& name, const FallbackZoneInfoSourceFactory& fallback);

// A source over bytes compiled into the program, which it does not own.
class MemZoneInfoSource : public ZoneInfoSource {
 public:
  MemZoneInfoSource(const unsigned char* data, size_t size) : pos_(data), end_(data + size) {}

  // Copies min(size, bytes left) bytes to `ptr` and moves past them;
  // returns how many.
  size_t Read(void* ptr, size_t size) override;
  // Moves min(offset, bytes left) bytes on. Always returns 0 (success), also
  // when the end stops it short.
  int Skip(size_t offset) override;
  // The version text of the general table: empty, as there is none.
  std::string Version() const override;

 private:
  const unsigned char* pos_;
  const unsigned char* end_;
};

// A source over the critical table's data; it differs from its base only in
// type, so that a reader can tell where its data came from.
class CriticalZoneInfoSource : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
};

}  // namespace base_time

#endif  // BASE_TIME_ZONE_INFO_SOURCE_H_
