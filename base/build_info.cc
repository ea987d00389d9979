#include "base/build_info.h"

#include "absl/strings/str_cat.h"
#include "base/build_stamp.h"
#include "base/commandlineflags.h"

using build_info_internal::kBuildStamp;

absl::string_view BuildUserHostClient() { return kBuildStamp.user_host_client; }
absl::string_view BuildTool() { return kBuildStamp.tool; }
absl::string_view BuildClientDir() { return kBuildStamp.client_dir; }
absl::string_view BuildTargetBinaryPath() { return kBuildStamp.target_binary_path; }
absl::string_view BuildLabel() { return kBuildStamp.label; }
absl::string_view BuildTimeText() { return kBuildStamp.time_text; }
int64_t BuildTimestamp() { return kBuildStamp.timestamp; }
absl::string_view BuildDepotPath() { return kBuildStamp.depot_path; }
absl::string_view BuildChangelist() { return kBuildStamp.changelist; }
absl::string_view BuildTarget() { return kBuildStamp.target; }
absl::string_view BuildToolchain() { return kBuildStamp.toolchain; }

// Fixed for every program of this build: no build-wide timeout scaling, no
// verifiable option, no profile-guided, link-time or post-link
// optimisation.
bool BuildTimeoutScaleFlag() { return false; }
bool BuildIsVerifiable() { return false; }
absl::string_view BuildFdoType() { return "plain"; }
absl::string_view BuildLtoType() { return "none"; }
absl::string_view BuildPropellerType() { return "none"; }
absl::string_view BuildPghoType() { return "none"; }

namespace build_info_internal {

// The last line says that the program carries no package version
// information: this build makes no packages.
std::string VersionText(absl::string_view program, const BuildStamp& stamp) {
  std::string text = absl::StrCat(program, "\n", stamp.time_text, "\nBuilt by ",
                                  stamp.user_host_client, "\nBuilt as ", stamp.target);
  if (stamp.changelist[0] != '\0') absl::StrAppend(&text, "\nBuilt from ", stamp.changelist);
  if (stamp.label[0] != '\0') absl::StrAppend(&text, "\nBuild label: ", stamp.label);
  absl::StrAppend(&text, "\nBuild tool: ", stamp.tool,
                  // No colon after "Build target": the path follows directly.
                  "\nBuild target ", stamp.target_binary_path,
                  "\nBuilt with --verifiable=", BuildIsVerifiable() ? "true" : "false",
                  "\nBuild FDO type: ", BuildFdoType(), "\nBuild LTO type: ", BuildLtoType(),
                  "\nBuild Propeller type: ", BuildPropellerType(),
                  "\nBuild PGHO type: ", BuildPghoType(),
                  "\nNo package version information is present.\n");
  return text;
}

}  // namespace build_info_internal

std::string PrintBuildInfo() {
  return build_info_internal::VersionText(GetArgv0Basename(), kBuildStamp);
}
