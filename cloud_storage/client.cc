#include "cloud_storage/client.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace cloud_storage {

bool IsObjectName(absl::string_view name) {
  return name.size() >= kScheme.size() && absl::StartsWith(name, kScheme);
}

absl::StatusOr<ObjectName> ParseObjectName(absl::string_view name) {
  if (!IsObjectName(name)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Not an object name (expected kl://bucket/object): ", name));
  }
  absl::string_view rest = name.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == absl::string_view::npos || slash == 0) {
    return absl::InvalidArgumentError(absl::StrCat("Object name has no bucket: ", name));
  }
  if (slash + 1 == rest.size()) {
    return absl::InvalidArgumentError(absl::StrCat("Object name has no object: ", name));
  }
  return ObjectName{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

absl::StatusOr<std::string> Client::ReadObject(const ObjectName& name) const {
  return absl::UnimplementedError(absl::StrCat(
      "The object store client is not available in this build; cannot read kl://",
      name.bucket, "/", name.object));
}

absl::Status Client::WriteObject(const ObjectName& name, absl::string_view) const {
  return absl::UnimplementedError(absl::StrCat(
      "The object store client is not available in this build; cannot write kl://",
      name.bucket, "/", name.object));
}

}  // namespace cloud_storage
