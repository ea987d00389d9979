/*
 * Stores source locations and captured stack traces as payloads under two private URLs, and reads
 * them back. Both are written only to statuses that HasHeapRecord accepts, meaning any message
 * other than the moved-from text, or any payload. OK, bare-code and moved-from statuses get
 * neither. Locations accumulate as "file:line\n" lines in one cord, oldest first; SourceLocations
 * parses them back and StatusLibraryText renders them after the public payloads. Stack capture
 * follows one relaxed atomic switch, off at start.
 */
#include "util/task/status_library.h"

#include <atomic>
#include <cstdint>

#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

namespace util {
namespace status_library {
namespace {

std::atomic<bool> g_capture_stack_traces{false};

// The locations payload: one "file:line\n" per location, oldest first.
void AppendLocationLine(absl::Cord* cord, SourceLocation location) {
  cord->Append(absl::StrCat(location.file, ":", location.line, "\n"));
}

std::string CurrentStackText() {
  void* frames[64];
  // Skip this function and MaybeCaptureStackTrace.
  const int depth = absl::GetStackTrace(frames, 64, 2);
  std::string text;
  for (int i = 0; i < depth; ++i) {
    char symbol[1024];
    const char* name = absl::Symbolize(frames[i], symbol, sizeof(symbol)) ? symbol : "(unknown)";
    absl::StrAppendFormat(&text, "    @ %p  %s\n", frames[i], name);
  }
  return text;
}

}  // namespace

bool IsPrivatePayloadUrl(absl::string_view url) {
  return url == kSourceLocationsUrl || url == kStackTraceUrl;
}

// The text a moved-from status reads as lives in the status library's own
// constant storage; a status whose message is that very storage holds no
// record. Found once by moving a status.
const char* MovedFromMessageData() {
  // The lambda runs once under C++ static initialization, so concurrent first callers all get the
  // same pointer.
  static const char* const data = [] {
    absl::Status from = absl::UnknownError("x");
    absl::Status to = std::move(from);
    return from.message().data();  // NOLINT(bugprone-use-after-move)
  }();
  return data;
}

bool HasHeapRecord(const absl::Status& status) {
  if (status.ok()) return false;
  // A non-empty message counts unless it is the moved-from text's own storage; the comparison is
  // by address, so equal text stored elsewhere still counts.
  if (!status.message().empty()) return status.message().data() != MovedFromMessageData();
  // With an empty message, any payload makes a record: kInternal with an empty message and one
  // payload gives true, and without the payload false.
  bool any = false;
  status.ForEachPayload([&](absl::string_view, const absl::Cord&) { any = true; });
  return any;
}

absl::Status MakeStatus(absl::StatusCode code, absl::string_view message,
                        SourceLocation location) {
  absl::Status status(code, message);
  MaybeCaptureStackTrace(&status);
  AppendSourceLocation(&status, location);
  return status;
}

void AppendSourceLocation(absl::Status* status, SourceLocation location) {
  // A null or empty file name records nothing.
  if (location.file == nullptr || location.file[0] == '\0') return;
  if (!HasHeapRecord(*status)) return;
  // Reads, appends to and writes back the whole cord, so each new line lands after the earlier
  // ones.
  absl::Cord cord = status->GetPayload(kSourceLocationsUrl).value_or(absl::Cord());
  AppendLocationLine(&cord, location);
  status->SetPayload(kSourceLocationsUrl, std::move(cord));
}

std::vector<std::pair<std::string, int>> SourceLocations(const absl::Status& status) {
  std::vector<std::pair<std::string, int>> out;
  absl::optional<absl::Cord> cord = status.GetPayload(kSourceLocationsUrl);
  if (!cord.has_value()) return out;
  const std::string flat(*cord);
  // Splitting at the last colon lets file names contain colons: "a:b.cc:12" gives ("a:b.cc", 12).
  // Empty lines and lines without a number after a colon are skipped.
  for (absl::string_view line : absl::StrSplit(flat, '\n', absl::SkipEmpty())) {
    const size_t colon = line.rfind(':');
    int number = 0;
    if (colon == absl::string_view::npos || !absl::SimpleAtoi(line.substr(colon + 1), &number)) {
      continue;
    }
    out.emplace_back(std::string(line.substr(0, colon)), number);
  }
  return out;
}

void CopySourceLocations(const absl::Status& from, absl::Status* to) {
  absl::optional<absl::Cord> cord = from.GetPayload(kSourceLocationsUrl);
  // Copies nothing when from has no locations or to cannot carry a payload; otherwise from's lines
  // follow to's existing ones.
  if (!cord.has_value() || !HasHeapRecord(*to)) return;
  absl::Cord joined = to->GetPayload(kSourceLocationsUrl).value_or(absl::Cord());
  joined.Append(*cord);
  to->SetPayload(kSourceLocationsUrl, std::move(joined));
}

void SetStackTraceCapture(bool enabled) {
  // Only the flag's own value is read back; no other data is published through it, so relaxed
  // order is used.
  g_capture_stack_traces.store(enabled, std::memory_order_relaxed);
}

bool StackTraceCaptureEnabled() { return g_capture_stack_traces.load(std::memory_order_relaxed); }

absl::optional<absl::Cord> StackTrace(const absl::Status& status) {
  return status.GetPayload(kStackTraceUrl);
}

void SetStackTrace(absl::Status* status, const absl::Cord& trace) {
  if (!HasHeapRecord(*status)) return;
  status->SetPayload(kStackTraceUrl, trace);
}

std::string StackTraceText(const absl::Status& status) {
  absl::optional<absl::Cord> trace = StackTrace(status);
  if (!trace.has_value()) return "";
  return absl::StrCat("\nStack trace:\n", std::string(*trace));
}

void MaybeCaptureStackTrace(absl::Status* status) {
  // Statuses that cannot carry the payload are skipped before any stack walk.
  if (!StackTraceCaptureEnabled() || !HasHeapRecord(*status)) return;
  status->SetPayload(kStackTraceUrl, absl::Cord(CurrentStackText()));
}

std::string StatusLibraryText(const absl::Status& status) {
  if (status.ok()) return "OK";
  std::string text = absl::StrCat(absl::StatusCodeToString(status.code()), ": ", status.message());
  const absl::status_internal::StatusPayloadPrinter printer =
      absl::status_internal::GetStatusPayloadPrinter();
  ForEachPublicPayload(status, [&](absl::string_view url, const absl::Cord& payload) {
    absl::optional<std::string> shown;
    // When the printer is unset or gives no text for a payload, the raw bytes are C-hex-escaped.
    if (printer != nullptr) shown = printer(url, payload);
    absl::StrAppend(&text, " [", url, "='",
                    shown.has_value() ? *shown : absl::CHexEscape(std::string(payload)), "']");
  });
  const std::vector<std::pair<std::string, int>> locations = SourceLocations(status);
  if (!locations.empty()) {
    absl::StrAppend(&text, "\n=== Source Location Trace: ===");
    for (const auto& [file, line] : locations) absl::StrAppend(&text, "\n", file, ":", line);
  }
  text += StackTraceText(status);
  return text;
}

}  // namespace status_library
}  // namespace util
