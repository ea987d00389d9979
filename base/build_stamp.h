// The stamped part of the build record (base/build_info.h), as the
// generated file of each program defines it. Only base/build_info.cc, the
// generated files and tests use this header.
#ifndef BASE_BUILD_STAMP_H_
#define BASE_BUILD_STAMP_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

namespace build_info_internal {

struct BuildStamp {
  const char* user_host_client;
  const char* tool;
  const char* client_dir;
  const char* target_binary_path;
  const char* label;
  const char* depot_path;
  const char* changelist;
  const char* target;
  const char* toolchain;
  const char* time_text;
  int64_t timestamp;
};

// The program's stamp: the strong definition in its generated file, else
// the weak empty one of build_stamp_default.cc.
extern const BuildStamp kBuildStamp;

// The version text of `program` with `stamp` (PrintBuildInfo's text).
std::string VersionText(absl::string_view program, const BuildStamp& stamp);

}  // namespace build_info_internal

#endif  // BASE_BUILD_STAMP_H_
