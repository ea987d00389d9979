// The metrics library's error space, "monitoring_vantrix": the codes of
// metric collection and of its protocol.
//
//   absl::Status s = util::ErrorSpace::MakeStatus(VantrixErrorSpace(), 7, "bad metric");
//   // canonical code UNKNOWN; util::StatusToString(s) is
//   // "monitoring_vantrix::ERROR_INVALID_METRIC: bad metric"
//
// Codes 0 to 17 have names ("OK", then "ERROR_INVALID_DESCRIPTOR" ...
// "ERROR_SAMPLE_DISCARDED"); any other code is named "UNKNOWN:<code>".
// Every code maps to the canonical code UNKNOWN (a status of code 0 is OK
// all the same: statuses treat code 0 as OK in every space). The space
// registers itself under its name before main.
//
// Thread-safety: a constant object; every operation may run on any thread.
#ifndef MONITORING_VANTRIX_ERROR_SPACE_H_
#define MONITORING_VANTRIX_ERROR_SPACE_H_

#include "util/task/status.h"

namespace monitoring::vantrix {

// The space; never null, lives as long as the process.
const util::ErrorSpace* VantrixErrorSpace();

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_ERROR_SPACE_H_
