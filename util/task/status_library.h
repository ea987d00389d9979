// What the status values of this process carry besides absl::Status's code,
// message and payloads: the list of source locations a failed status was
// handed on through, and an optional captured stack trace.
//
// absl 20220623 has neither, so both ride as payloads under private type
// URLs. Every function here treats them as part of the status itself, not as
// payloads: ForEachPublicPayload skips them, and StatusLibraryText renders
// them after the payloads. Keep all knowledge of those URLs in this file.
//
// Thread-safety: the functions are thread-compatible per status; the
// capture switch is an atomic that any thread may read or set.
#ifndef UTIL_TASK_STATUS_LIBRARY_H_
#define UTIL_TASK_STATUS_LIBRARY_H_

#include "absl/types/optional.h"
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"

namespace util {

// A point in the source: file name (must outlive every use, normally a
// literal) and line. current() defaults to the caller's location.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file = "";
  int line = 0;
};

namespace status_library {

// Private type URLs (never shown as payloads).
inline constexpr absl::string_view kSourceLocationsUrl = "quorix.internal/status.source_locations";
inline constexpr absl::string_view kStackTraceUrl = "quorix.internal/status.stack_trace";

bool IsPrivatePayloadUrl(absl::string_view url);

// True when the status holds a heap record: a message, or any payload. OK,
// a bare canonical code and a moved-from status hold none.
bool HasHeapRecord(const absl::Status& status);

// A status with `code` and `message`; `location` is recorded when the status
// holds a heap record; a stack trace is captured when the capture switch is on
// and the status holds a heap record.
absl::Status MakeStatus(absl::StatusCode code, absl::string_view message,
                        SourceLocation location = SourceLocation());

// Appends `location` to the recorded source locations. Records nothing on a
// status without a heap record or for an empty (or null) file name.
void AppendSourceLocation(absl::Status* status, SourceLocation location);

// The recorded source locations, oldest first.
std::vector<std::pair<std::string, int>> SourceLocations(const absl::Status& status);

// Appends every location recorded on `from` to `to`, in order.
void CopySourceLocations(const absl::Status& from, absl::Status* to);

// The switch that makes new statuses capture a stack trace (off at start).
void SetStackTraceCapture(bool enabled);
bool StackTraceCaptureEnabled();

// The captured stack trace of the status (text, one line per frame), if any.
absl::optional<absl::Cord> StackTrace(const absl::Status& status);
// Replaces the captured stack trace; no-op on a status without a heap record.
void SetStackTrace(absl::Status* status, const absl::Cord& trace);
// "\nStack trace:\n" and the frames of the captured trace; empty without one.
std::string StackTraceText(const absl::Status& status);
// Captures the current stack into `status` when the switch is on and the
// status holds a heap record.
void MaybeCaptureStackTrace(absl::Status* status);

// Calls f(url, payload) for every payload except the private ones, in the
// status library's iteration order.
template <typename F>
void ForEachPublicPayload(const absl::Status& status, F&& f) {
  status.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    if (!IsPrivatePayloadUrl(url)) f(url, payload);
  });
}

// The status library's complete text: "OK", or the code's name, ": ", the
// message, " [url='text']" per public payload (text from the payload printer
// when it gives one, else the bytes C-hex-escaped), then, when locations are
// recorded, "\n=== Source Location Trace: ===" and one "\nfile:line" per
// location, then StackTraceText.
std::string StatusLibraryText(const absl::Status& status);

}  // namespace status_library
}  // namespace util

#endif  // UTIL_TASK_STATUS_LIBRARY_H_
