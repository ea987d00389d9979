#include "file/base/bulk.h"

#include <utility>
#include <vector>

absl::Status BulkRunN(std::vector<absl::Status>* statuses, std::function<absl::Status(int)> fn) {
  const int n = static_cast<int>(statuses->size());
  for (int i = 0; i < n; ++i) (*statuses)[i] = fn(i);
  for (const absl::Status& status : *statuses) {
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}
