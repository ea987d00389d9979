// Client of the cloud object store that "kl://bucket/object" names refer to.
//
// This is the one place through which the process reaches the object store.
// Until the transport is built, reads and writes return UNIMPLEMENTED with a
// message naming the object; name parsing is complete.
//
// Thread-safety: a Client may be used from several threads at once.
#ifndef CLOUD_STORAGE_CLIENT_H_
#define CLOUD_STORAGE_CLIENT_H_

#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace cloud_storage {

// The scheme prefix of object names.
inline constexpr absl::string_view kScheme = "kl://";

// True when `name` is an object name: at least five characters, the first
// five exactly "kl://" (case-sensitive).
bool IsObjectName(absl::string_view name);

struct ObjectName {
  std::string bucket;
  std::string object;
};

// Splits "kl://bucket/object" into its bucket and object. Returns
// INVALID_ARGUMENT when the scheme is missing or the bucket or the object is
// empty.
absl::StatusOr<ObjectName> ParseObjectName(absl::string_view name);

class Client {
 public:
  // A client with default options.
  Client() = default;
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  // Returns the whole content of the object, or a failed status.
  absl::StatusOr<std::string> ReadObject(const ObjectName& name) const;

  // Creates or replaces the object with `contents`. Returns OK once the
  // object store has the whole content, or a failed status.
  absl::Status WriteObject(const ObjectName& name, absl::string_view contents) const;
};

}  // namespace cloud_storage

#endif  // CLOUD_STORAGE_CLIENT_H_
