#include "monitoring/vantrix/internal/root_defaults.h"

#include "absl/strings/string_view.h"
#include "base/hostname.h"

namespace monitoring::vantrix::internal {

void GetRootLocationLabel(std::string* name, std::string* value) {
  const absl::string_view host = GetCachedHostname();
  *name = "unknown-ip";
  *value = std::string(host.substr(0, host.find('.')));
}

void RunRootDefaultsHookOnce() {}

}  // namespace monitoring::vantrix::internal
