// Flags of the huge-page text remap (hugepage_text.h).
#ifndef PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_FLAGS_H_
#define PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_FLAGS_H_

#include <optional>
#include <string>

#include "absl/flags/declare.h"

// These declarations let other files read and set the flags with absl::GetFlag and absl::SetFlag;
// the type given here must match the definition in hugepage_text_flags.cc.
ABSL_DECLARE_FLAG(std::string, memfs_malloc_path);
ABSL_DECLARE_FLAG(bool, hugepage_text);
ABSL_DECLARE_FLAG(bool, hugepage_text_allow_remap_on_small_pages);
ABSL_DECLARE_FLAG(bool, hugepage_text_allow_remap_on_tmpfs);
ABSL_DECLARE_FLAG(bool, hugepage_text_madvise_hugepage);
ABSL_DECLARE_FLAG(bool, hugepage_text_madvise_collapse);
ABSL_DECLARE_FLAG(bool, hugepage_text_mlock_after_reload);
ABSL_DECLARE_FLAG(bool, hugepage_text_allow_file_backed_thp);
ABSL_DECLARE_FLAG(bool, hugepage_text_allow_file_backed_thp_for_hot_text);
// An empty optional means no node was given, which is the default.
ABSL_DECLARE_FLAG(std::optional<int>, hugepage_text_mbind_preferred_node);
ABSL_DECLARE_FLAG(bool, hugepage_text_use_memfs_path);

#endif  // PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_FLAGS_H_
