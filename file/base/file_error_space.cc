/*
 * Defines the "file" error space as a table giving each file code 0 to 16 a text and a canonical
 * code, plus three lookups over it bundled into one constant space object that registers itself
 * during static initialization. ToFileErrorCode keeps the code of a file-space status up to 15,
 * and maps any other status through its raw canonical number. ToFileStatus builds a file-space
 * status from that result.
 */
#include "file/base/file_error_space.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace file {
namespace {

constexpr int kUnknownError = 10;
// The file codes that a file-space status keeps as they are; 16, "failed
// precondition", is not among them and converts to kUnknownError.
constexpr int kLastKeptCode = 15;

// One row of the space: the text shown for a file code and the canonical code that a status
// carrying it reports.
struct CodeInfo {
  const char* text;
  absl::StatusCode canonical;
};

// Indexed by file code, so a row's position is its code and rows must not be reordered.
constexpr CodeInfo kCodes[] = {
    {"no error", absl::StatusCode::kOk},
    {"invalid argument", absl::StatusCode::kInvalidArgument},
    {"deadline exceeded", absl::StatusCode::kDeadlineExceeded},
    {"not found", absl::StatusCode::kNotFound},
    {"already exists", absl::StatusCode::kAlreadyExists},
    {"permission denied", absl::StatusCode::kPermissionDenied},
    {"wrong type", absl::StatusCode::kFailedPrecondition},
    {"directory is not empty", absl::StatusCode::kFailedPrecondition},
    {"out of space", absl::StatusCode::kResourceExhausted},
    {"past end of file", absl::StatusCode::kOutOfRange},
    {"unknown error", absl::StatusCode::kUnknown},
    {"operation is not supported", absl::StatusCode::kUnimplemented},
    {"internal error", absl::StatusCode::kInternal},
    {"temporary error", absl::StatusCode::kUnavailable},
    {"data loss", absl::StatusCode::kDataLoss},
    {"error occurred but not propagated correctly to fileop.", absl::StatusCode::kUnknown},
    {"failed precondition", absl::StatusCode::kFailedPrecondition},
};
constexpr int kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

// File code of each canonical code, indexed by its number 0 to 16.
constexpr int kFromCanonical[] = {
    0,   // OK
    10,  // CANCELLED
    10,  // UNKNOWN
    1,   // INVALID_ARGUMENT
    2,   // DEADLINE_EXCEEDED
    3,   // NOT_FOUND
    4,   // ALREADY_EXISTS
    5,   // PERMISSION_DENIED
    8,   // RESOURCE_EXHAUSTED
    16,  // FAILED_PRECONDITION
    10,  // ABORTED
    9,   // OUT_OF_RANGE
    11,  // UNIMPLEMENTED
    12,  // INTERNAL
    13,  // UNAVAILABLE
    14,  // DATA_LOSS
    5,   // UNAUTHENTICATED
};
// Guarantees one entry per canonical number 0 to 16, which the clamped index at the end of
// ToFileErrorCode relies on.
static_assert(sizeof(kFromCanonical) / sizeof(kFromCanonical[0]) == 17);

absl::string_view SpaceName(const util::ErrorSpace*) { return "file"; }

std::string CodeText(const util::ErrorSpace*, int code) {
  // Out-of-table codes get a text naming them, e.g. 17 gives "Unknown error code: 17", instead of
  // reading past kCodes.
  if (code < 0 || code >= kCodeCount) return absl::StrCat("Unknown error code: ", code);
  return kCodes[code].text;
}

absl::StatusCode Canonical(const util::ErrorSpace*, int code) {
  if (code < 0 || code >= kCodeCount) return absl::StatusCode::kUnknown;
  return kCodes[code].canonical;
}

constexpr util::ErrorSpace kFileErrorSpace = {&SpaceName, &CodeText, &Canonical};

// Registers the space once; later calls do nothing.
bool RegisterFileErrorSpace() {
  // A function-local static is initialized once, so repeated or concurrent calls register only
  // once.
  static const bool registered = util::RegisterErrorSpace(&FileErrorSpace);
  return registered;
}

// Runs the registration during static initialization, before main.
[[maybe_unused]] const bool file_error_space_registered = RegisterFileErrorSpace();

}  // namespace

const util::ErrorSpace* FileErrorSpace() { return &kFileErrorSpace; }

int ToFileErrorCode(const absl::Status& status) {
  const auto [space, code] = util::GetErrorSpaceAndCode(status);
  if (util::ResolveErrorSpace(space) == FileErrorSpace()) {
    // For example, 7 and 15 stay as they are, while 16, 99 and -3 all give 10.
    return code >= 0 && code <= kLastKeptCode ? code : kUnknownError;
  }
  int canonical = status.raw_code();
  // Casts can produce raw numbers outside the enum; for example, 1000 is clamped to UNKNOWN (2)
  // and gives 10.
  if (canonical < 0 || canonical > 16) canonical = static_cast<int>(absl::StatusCode::kUnknown);
  return kFromCanonical[canonical];
}

absl::Status ToFileStatus(const absl::Status& status) {
  // The code also fixes the result's canonical code through kCodes, e.g. NotFound to 3 to
  // kNotFound; the prefix is added even to a file-space input.
  return util::ErrorSpace::MakeStatus(FileErrorSpace(), ToFileErrorCode(status),
                                      absl::StrCat("canonical: ", status.message()));
}

}  // namespace file
