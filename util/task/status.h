// Error spaces: named families of codes that ride on an absl::Status.
//
// A failed status of a space other than the generic one carries its space's
// name and its own code as the payload "type.googleapis.com/util.
// ErrorSpacePayload", while the status's canonical code is the one the space
// maps that code to. StatusToString prints "space::CODE_NAME: message".
//
//   // file_space.cc
//   absl::string_view Name(const util::ErrorSpace*) { return "file"; }
//   std::string Text(const util::ErrorSpace*, int code) { ... }
//   absl::StatusCode Canonical(const util::ErrorSpace*, int code) { ... }
//   constexpr util::ErrorSpace kFileSpace = {&Name, &Text, &Canonical};
//   const util::ErrorSpace* FileSpace() { return &kFileSpace; }
//   REGISTER_ERROR_SPACE(FileSpace);
//
//   absl::Status s = util::ErrorSpace::MakeStatus(&kFileSpace, 3, "no such file");
//   util::StatusToString(s);  // "file::...: no such file"
//
// Spaces are constant objects compared by address; the registry finds them
// by name. Thread-safety: every function may be called from any thread.
// Spaces registered before the first look-up are found without a lock.
#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

#include <cstdint>
#include "absl/types/optional.h"
#include <string>
#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "proto2/bridge/message_set.pb.h"
#include "util/task/status_library.h"

namespace util {

// An error space is its own table of three operations; each takes the space
// itself as first argument. Define one as a constexpr aggregate so that it
// needs no construction at run time.
struct ErrorSpace {
  absl::string_view (*space_name)(const ErrorSpace* space);
  std::string (*code_to_string)(const ErrorSpace* space, int code);
  absl::StatusCode (*canonical_code)(const ErrorSpace* space, int code);

  absl::string_view SpaceName() const { return space_name(this); }
  std::string CodeToString(int code) const { return code_to_string(this, code); }
  absl::StatusCode CanonicalCode(int code) const { return canonical_code(this, code); }

  // A status in `space` with `code`: OK for code 0 in every space; in the
  // generic space the canonical status with that code; in another space the
  // canonical status of CanonicalCode(code) plus the error-space payload. A
  // space code whose canonical code is OK gives UNKNOWN instead (a failure
  // must never read as success); the payload still names space and code.
  static absl::Status MakeStatus(const ErrorSpace* space, int code, absl::string_view message,
                                 SourceLocation location = SourceLocation::current());
  // As MakeStatus; a failed result also carries `message_set` (when not
  // null, even when empty) as the message-set payload.
  static absl::Status MakeStatusWithPayload(const ErrorSpace* space, int code,
                                            absl::string_view message,
                                            const proto2::bridge::MessageSet* message_set,
                                            SourceLocation location = SourceLocation::current());
};

// A space not resolved yet: its name, or the object.
using ErrorSpaceRef = std::variant<std::string, const ErrorSpace*>;

// The space of plain canonical codes, "generic".
const ErrorSpace* GenericErrorSpace();
// The space of names no registered space answers to, "UnknownErrorSpace".
const ErrorSpace* UnknownErrorSpace();

// Queues the space (before the first look-up) or adds it to the late map.
// A space named "generic" is ignored; a later space of a name replaces an
// earlier one. Always true, so that it can initialise a static.
using ErrorSpaceGetter = const ErrorSpace* (*)();
bool RegisterErrorSpace(ErrorSpaceGetter getter);

#define REGISTER_ERROR_SPACE(getter)                                          \
  [[maybe_unused]] static const bool UTIL_TASK_ERROR_SPACE_CONCAT(            \
      util_error_space_registered_, __LINE__) = ::util::RegisterErrorSpace(getter)
#define UTIL_TASK_ERROR_SPACE_CONCAT_INNER(a, b) a##b
#define UTIL_TASK_ERROR_SPACE_CONCAT(a, b) UTIL_TASK_ERROR_SPACE_CONCAT_INNER(a, b)

// The registered space of that name, or null. "generic" is always found.
const ErrorSpace* FindErrorSpace(absl::string_view name);
// The object; UnknownErrorSpace for an unregistered name; never null.
const ErrorSpace* ResolveErrorSpace(const ErrorSpaceRef& ref);

// Space (unresolved) and code of a status: from its error-space payload
// when present and well formed, else the generic space and the canonical
// code.
std::pair<ErrorSpaceRef, int> GetErrorSpaceAndCode(const absl::Status& status);

// Rebuilds: each keeps the payloads and the recorded source locations.
absl::Status StatusWithErrorSpace(const absl::Status& status, const ErrorSpace* space, int code);
absl::Status StatusWithMessage(const absl::Status& status, absl::string_view message);
// "message; extra" (or "extra" for an empty message); an empty extra or an
// OK status is returned unchanged.
absl::Status AnnotateStatus(const absl::Status& status, absl::string_view extra);
// Gives *status the canonical code `canonical` (0: the space's own mapping
// of its code), keeping message, every payload and the locations. A status of
// the generic space, or one whose code already matches, is left alone.
void SetCanonicalCode(absl::StatusCode canonical, absl::Status* status);
// Sets on `to` every payload of `from` except the error-space payload (none
// when `to` is OK); a stack trace of `from` goes before `to`'s own.
void CopyStatusPayloads(const absl::Status& from, absl::Status* to);

// "OK", or space "::" code text ": " message, the message-set payload as
// single-line text, other payloads as " [url='hex-escaped bytes']", then the
// captured stack trace.
std::string StatusToString(const absl::Status& status);

bool HasMessageSetPayload(const absl::Status& status);
// Empty when the payload is absent (or does not parse) or the status is OK.
proto2::bridge::MessageSet GetStatusMessageSet(const absl::Status& status);

// The payload printer installed into the status library: text for the
// error-space and message-set payloads, nullopt for every other URL.
absl::optional<std::string> PrintStatusPayload(absl::string_view url, const absl::Cord& payload);

// The named priorities of tasks.
using Priority = int32_t;
inline constexpr Priority kPriorityBestEffort = 10;
inline constexpr Priority kPriorityExpedited = 50;
inline constexpr Priority kPriorityAssured = 100;
// "assured", "expedited" or "besteffort", matched exactly: true and the value;
// any other text: false and *priority untouched.
bool String2Priority(absl::string_view text, Priority* priority);

namespace status_internal {
// The standard type-URL prefix and the two payload URLs.
inline constexpr absl::string_view kErrorSpacePayloadUrl =
    "type.googleapis.com/util.ErrorSpacePayload";
inline constexpr absl::string_view kMessageSetPayloadUrl =
    "type.googleapis.com/util.MessageSetPayload";

// The error-space payload bytes, encoded by hand: 0x08, code as an unsigned
// 32-bit varint, 0x12, name length varint, name. Writes at most
// kMaxErrorSpacePayloadOverhead + space.size() bytes to `out`; returns the
// count.
inline constexpr size_t kMaxErrorSpacePayloadOverhead = 12;
size_t EncodeErrorSpacePayload(int code, absl::string_view space, char* out);
struct ParsedErrorSpacePayload {
  int code;
  std::string space;
};
// Field by field: tags 0x08 and 0x12 only, varints of at most five bytes
// whose fifth is at most 15, any order, repeats (the last wins); both fields
// required.
absl::optional<ParsedErrorSpacePayload> ParseErrorSpacePayload(absl::string_view bytes);

// A canonical code as the rebuilding operations pass it on: 0 to 16 as is,
// anything else UNKNOWN.
inline absl::StatusCode MapToCanonical(int code) {
  return code >= 0 && code <= 16 ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown;
}
}  // namespace status_internal

}  // namespace util

#endif  // UTIL_TASK_STATUS_H_
