// BulkRunN: the runner under the bulk operations of FileFactory. It runs
// one item function over many indices concurrently and records one status
// per index.
//
//   std::vector<absl::Status> statuses(paths.size());
//   absl::Status first = BulkRunN(&statuses, [&](int i) { return Delete(paths[i]); });
//
// Up to 100 items every item gets a task of its own (item 0 runs on the
// calling thread, so one item starts nothing); beyond 100 items a fixed set
// of 100 workers takes indices from a queue that holds at most 200 waiting
// ones, so memory does not grow with the item count. Each task runs with the
// caller's bulk-item context (file::GetBulkItemContext) and restores its own
// afterwards; item 0 runs with the caller's own.
//
// Large runs stop handing out indices when the caller is cancelled or when a
// hand-out would have to wait past the caller's deadline; every index not
// handed out then holds one status, CANCELLED or DEADLINE_EXCEEDED
// "BulkRunN". Items already handed out run to completion. Small runs consult
// neither. The threads under this runner know no cancellation and no
// deadline, so today every item runs.
//
// Thread-safety: `fn` is called concurrently from up to 100 threads with
// distinct indices and must be safe for that; item i may write only state of
// its own index. The caller must not touch *statuses until the call returns,
// which is after every item has finished.
#ifndef FILE_BASE_BULK_H_
#define FILE_BASE_BULK_H_

#include <functional>
#include <vector>

#include "absl/status/status.h"

// Runs fn(i) for every i in [0, n), n = statuses->size(), storing each
// result in (*statuses)[i] (the vector is never resized). Every handed-out
// item runs, whatever the others return. Returns the first entry in index
// order that is not OK, or OK (at once for n = 0, starting nothing).
absl::Status BulkRunN(std::vector<absl::Status>* statuses, std::function<absl::Status(int)> fn);

#endif  // FILE_BASE_BULK_H_
