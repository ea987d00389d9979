#include "base/time/zone_info_source.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "base/time/zone_info_table.h"

namespace base_time {
namespace {

// The general table of compiled-in zones. This program carries none: the
// table is empty and its version text empty, so the general step of the
// factory never serves (it is kept for a build that adds one).
constexpr const ZoneInfoEntry* kEmbeddedZoneInfo = nullptr;
constexpr size_t kEmbeddedZoneInfoSize = 0;
constexpr const char kEmbeddedZoneInfoVersion[] = "";

// Bisection over a table sorted by name in byte order.
const ZoneInfoEntry* FindZone(const ZoneInfoEntry* table, size_t size, absl::string_view name) {
  const ZoneInfoEntry* end = table + size;
  const ZoneInfoEntry* it =
      std::lower_bound(table, end, name, [](const ZoneInfoEntry& e, absl::string_view n) {
        return absl::string_view(e.name) < n;
      });
  return it != end && absl::string_view(it->name) == name ? it : nullptr;
}

}  // namespace

size_t MemZoneInfoSource::Read(void* ptr, size_t size) {
  const size_t n = std::min(size, static_cast<size_t>(end_ - pos_));
  if (n > 0) std::memcpy(ptr, pos_, n);
  pos_ += n;
  return n;
}

int MemZoneInfoSource::Skip(size_t offset) {
  pos_ += std::min(offset, static_cast<size_t>(end_ - pos_));
  return 0;
}

std::string MemZoneInfoSource::Version() const { return kEmbeddedZoneInfoVersion; }

std::unique_ptr<ZoneInfoSource> ZoneInfoSourceFactory(
    const std::string& name, const FallbackZoneInfoSourceFactory& fallback) {
  if (name == "Etc/Unknown") return ZoneInfoSourceFactory("Etc/GMT", fallback);

  if (kEmbeddedZoneInfoSize > 0) {
    absl::string_view zone = name;
    absl::ConsumePrefix(&zone, "mem:");
    if (const ZoneInfoEntry* e = FindZone(kEmbeddedZoneInfo, kEmbeddedZoneInfoSize, zone)) {
      return std::make_unique<MemZoneInfoSource>(e->data, e->size);
    }
  }

  if (std::unique_ptr<ZoneInfoSource> source = fallback(name)) return source;

  absl::string_view zone = name;
  absl::ConsumePrefix(&zone, "crit:");
  if (const ZoneInfoEntry* e = FindZone(kCriticalZoneInfo, kCriticalZoneInfoSize, zone)) {
    // Raw: the library may load a zone before logging is set up, and while
    // it holds its own locks.
    RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data", e->name);
    return std::make_unique<CriticalZoneInfoSource>(e->data, e->size);
  }
  return nullptr;
}

}  // namespace base_time

// The time library's hook. Its own (weak) definition, in the shared library
// too, reads only the system's files; the program's definition takes its
// place for every load, as the library reaches the variable through the
// dynamic symbol table.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = base_time::ZoneInfoSourceFactory;
}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
