// BulkRunN: the runner under the bulk operations of FileFactory.
//
//   std::vector<absl::Status> statuses(paths.size());
//   absl::Status first = BulkRunN(&statuses, [&](int i) { return Delete(paths[i]); });
//
// Least form: the items run one after another on the calling thread, in
// index order, with the calling thread's bulk-item context. The concurrent
// runner on fibers replaces it under the same name and contract.
//
// Thread-safety: the caller must not touch *statuses until the call returns;
// `fn` is called on the calling thread only.
#ifndef FILE_BASE_BULK_H_
#define FILE_BASE_BULK_H_

#include <functional>
#include <vector>

#include "absl/status/status.h"

// Runs fn(i) for every i in [0, n), n = statuses->size(), storing each
// result in (*statuses)[i] (the vector is never resized). Every item runs,
// whatever the others return. Returns the first entry in index order that is
// not OK, or OK (also for n = 0).
absl::Status BulkRunN(std::vector<absl::Status>* statuses, std::function<absl::Status(int)> fn);

#endif  // FILE_BASE_BULK_H_
