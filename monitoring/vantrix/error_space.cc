/*
 * Defines the "monitoring_vantrix" error space as one constant record of three hooks: a fixed
 * name, a lookup into a name table indexed by code, and a canonical mapping that sends every code
 * to UNKNOWN.
 */
#include "monitoring/vantrix/error_space.h"

#include <string>

#include "absl/strings/str_format.h"

namespace monitoring::vantrix {
namespace {

// Index is the code, so existing entries must keep their positions; a new name goes at the end.
constexpr const char* kCodeNames[] = {
    "OK",
    "ERROR_INVALID_DESCRIPTOR",
    "ERROR_INVALID_FIELD",
    "ERROR_INVALID_HIERARCHY",
    "ERROR_INVALID_PREDICATE",
    "ERROR_INVALID_STREAM_ID",
    "ERROR_INVALID_OPERATOR",
    "ERROR_INVALID_METRIC",
    "ERROR_RPC_FAILED",
    "ERROR_RESPONSE_TOO_LARGE",
    "ERROR_UNKNOWN_ROOT",
    "ERROR_PROTOCOL",
    "ERROR_NO_ATTACHED_COLLECTORS",
    "ERROR_DEADLINE_EXCEEDED",
    "ERROR_SESSION_UNAVAILABLE",
    "ERROR_TOO_MANY_CLIENTS",
    "ERROR_VANTRIX_UNAVAILABLE",
    "ERROR_SAMPLE_DISCARDED",
};
constexpr int kCodeCount = sizeof(kCodeNames) / sizeof(kCodeNames[0]);

absl::string_view SpaceName(const util::ErrorSpace*) { return "monitoring_vantrix"; }

std::string CodeName(const util::ErrorSpace*, int code) {
  // Out-of-range codes are formatted rather than rejected, e.g. -1 gives "UNKNOWN:-1" and 18 gives
  // "UNKNOWN:18".
  if (code < 0 || code >= kCodeCount) return absl::StrFormat("UNKNOWN:%d", code);
  return kCodeNames[code];
}

absl::StatusCode Canonical(const util::ErrorSpace*, int code) { return absl::StatusCode::kUnknown; }

// Constexpr, so the space exists before any dynamic initialiser runs and VantrixErrorSpace is
// usable from static metrics.
constexpr util::ErrorSpace kVantrixErrorSpace = {&SpaceName, &CodeName, &Canonical};

}  // namespace

const util::ErrorSpace* VantrixErrorSpace() { return &kVantrixErrorSpace; }

}  // namespace monitoring::vantrix

REGISTER_ERROR_SPACE(monitoring::vantrix::VantrixErrorSpace);
