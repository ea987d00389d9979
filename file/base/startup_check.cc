/*
 * Reports each file-layer call to CheckNotDuringInit, with kind and detail joined, until
 * InitQuorixDone is first seen true; a flag then remembers that, so later calls cost one atomic
 * load.
 */
#include "file/base/startup_check.h"

#include <atomic>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/init_quorix.h"

namespace file {
namespace internal {
namespace {

std::atomic<bool> g_start_up_finished{false};

}  // namespace

void CheckFileLayerNotDuringInit(absl::string_view kind, absl::string_view detail) {
  if (g_start_up_finished.load(std::memory_order_acquire)) return;
  if (InitQuorixDone()) {
    g_start_up_finished.store(true, std::memory_order_release);
    return;
  }
  CheckNotDuringInit(absl::StrCat(kind, detail).c_str());
}

}  // namespace internal
}  // namespace file
