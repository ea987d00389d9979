// The file layer's start-up check: every File construction ("File") and
// every factory look-up ("Path: " + the path) is reported by
// CheckNotDuringInit while start-up has not finished.
//
// Once start-up has been seen finished (it never un-finishes) the check is a
// single atomic load, so look-ups on many threads share no written state.
#ifndef FILE_BASE_STARTUP_CHECK_H_
#define FILE_BASE_STARTUP_CHECK_H_

#include "absl/strings/string_view.h"

namespace file {
namespace internal {

// CheckNotDuringInit(kind + detail) until start-up has finished; nothing
// afterwards. Thread-safe.
void CheckFileLayerNotDuringInit(absl::string_view kind, absl::string_view detail);

}  // namespace internal
}  // namespace file

#endif  // FILE_BASE_STARTUP_CHECK_H_
