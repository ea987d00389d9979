// Flags of the huge-page data reload (hugepage_data.h).
#ifndef PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_FLAGS_H_
#define PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_FLAGS_H_

#include <optional>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, hugepage_data);
ABSL_DECLARE_FLAG(bool, hugepage_remap_pad_sections);
ABSL_DECLARE_FLAG(std::optional<int>, hugepage_data_mbind_preferred_node);

#endif  // PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_FLAGS_H_
