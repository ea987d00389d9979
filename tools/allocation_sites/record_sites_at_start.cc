// Starts the injector's recording of allocation sites when the environment
// variable QUORIX_ALLOCATION_SITES_FILE names a file: linked into the
// recording evaluator (placement_evaluator_allocation_sites), whose
// allocations are then written as the distinct stacks that reached them
// (base/allocation_failure_injector.h, "Stack files").
#include <stdio.h>
#include <stdlib.h>

#include "base/allocation_failure_injector.h"

namespace {

// Choice: a constructor of the program rather than a call in main(): the
// evaluator's own main() stays as it is, and recording starts before any
// thread does. What start-up allocates is recorded too; the measure keeps
// the stacks that run through the request loop.
[[gnu::constructor]] void StartRecordingFromEnvironment() {
  const char* const path = getenv("QUORIX_ALLOCATION_SITES_FILE");
  if (path == nullptr || *path == '\0') return;
  if (!allocation_failure::StartRecordingSites(path)) {
    fprintf(stderr, "QUORIX_ALLOCATION_SITES_FILE is too long a path; recording nothing\n");
  }
}

}  // namespace
