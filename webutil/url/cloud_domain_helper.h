// CloudDomainHelper: the domain under which the process builds the hosts of
// its links into the cloud (the metrics library's trace links).
//
//   absl::StatusOr<std::string> domain =
//       CloudDomainHelper::GlobalInstance()->GetDomain();   // always OK
//
// The process-wide instance is made by the module initialiser
// "cloud_domain_helper" when start-up runs the initialisers of type
// "module"; asking for it earlier is a fatal check. Tests may install an
// override, which GlobalInstance returns first.
//
// Thread-safety: the instance is written once during start-up and only read
// afterwards; GetDomain may be called from any thread.
#ifndef WEBUTIL_URL_CLOUD_DOMAIN_HELPER_H_
#define WEBUTIL_URL_CLOUD_DOMAIN_HELPER_H_

#include <string>

#include "absl/status/statusor.h"

// The built-in domain, under the reserved top-level name "test".
inline constexpr char kDefaultCloudDomain[] = "cloud.quorix.test";

class CloudDomainHelper {
 public:
  CloudDomainHelper() = default;
  CloudDomainHelper(const CloudDomainHelper&) = delete;
  CloudDomainHelper& operator=(const CloudDomainHelper&) = delete;
  virtual ~CloudDomainHelper() = default;

  // The process's domain: kDefaultCloudDomain, always OK.
  virtual absl::StatusOr<std::string> GetDomain() const;

  // The installed override if there is one, else the instance made by the
  // module initialiser. Neither: a fatal check "gGlobalDomain != nullptr".
  static const CloudDomainHelper* GlobalInstance();

  // Installs `helper` (owned by the caller, outliving its use) as the
  // override; null removes it. For tests only: nothing in the system calls
  // it.
  static void SetGlobalInstanceOverrideForTesting(const CloudDomainHelper* helper);
};

#endif  // WEBUTIL_URL_CLOUD_DOMAIN_HELPER_H_
