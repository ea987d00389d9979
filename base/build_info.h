// How the program was built: a fixed record stamped when it is linked.
//
//   LOG(INFO) << BuildTimeText() << " by " << BuildUserHostClient();
//   std::cout << PrintBuildInfo();   // the --version text
//
// A program gets its record from the build: cmake/quorix.cmake's
// quorix_build_info(<target>) generates one small source file per program
// with the stamped items (cmake/build_stamp.cmake says how each is found).
// The file is rewritten only when a stamped item changes, so an unchanged
// build recompiles and relinks nothing, and a changed one recompiles that
// one object besides what changed. A program built without a stamp (a test,
// say) sees empty texts and a build time of 0.
//
// Text accessors return views of static text; nothing here changes while
// the program runs. Thread-safety: every function may be called from any
// thread at any time, also before main().
#ifndef BASE_BUILD_INFO_H_
#define BASE_BUILD_INFO_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

// "<user>@<host>:<client directory>" of the build.
absl::string_view BuildUserHostClient();
// The build tool's name and release.
absl::string_view BuildTool();
// The client (workspace) directory of the build.
absl::string_view BuildClientDir();
// The program's path under the build's output tree.
absl::string_view BuildTargetBinaryPath();
// The release label; empty in this build.
absl::string_view BuildLabel();
// "Built on Dec 12 2026 18:40:07 (1797100807)": the build time in UTC and
// in seconds since the epoch.
absl::string_view BuildTimeText();
// The build time in seconds since the epoch (the number in BuildTimeText).
int64_t BuildTimestamp();
// The root of the source depot.
absl::string_view BuildDepotPath();
// A sentence naming the source revision and the state of the workspace;
// empty when the sources were not under version control.
absl::string_view BuildChangelist();
// The build target label, "//<package path>:<name>".
absl::string_view BuildTarget();
// The compiler tool chain.
absl::string_view BuildToolchain();
// True makes the exit watchdog's timeouts five times longer; false here.
bool BuildTimeoutScaleFlag();
// Whether the build was made with the verifiable option; false here.
bool BuildIsVerifiable();
// "plain".
absl::string_view BuildFdoType();
// "none".
absl::string_view BuildLtoType();
// "none".
absl::string_view BuildPropellerType();
// "none".
absl::string_view BuildPghoType();

// The version text: the program's short name (GetArgv0Basename), then one
// line per item (see build_info.cc), ending in "\n".
std::string PrintBuildInfo();

#endif  // BASE_BUILD_INFO_H_
