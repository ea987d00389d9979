/*
 * Defines the three command-line flags of the huge-page data reload: whether to reload the data
 * segments, whether to pad sections toward huge pages, and an optional NUMA node.
 */
#include "program_image_remapper/hugepage_data_flags.h"

#include "absl/flags/flag.h"

ABSL_FLAG(bool, hugepage_data, false,
          "If true, reload the .data and .bss into hugepages when RemapDataInHugePages is called.");
ABSL_FLAG(bool, hugepage_remap_pad_sections, false,
          "If true, try to pad sections to fit them into hugepages. This can result in wasted "
          "memory usage though, up to one huge page on each side of every data segment.");
ABSL_FLAG(std::optional<int>, hugepage_data_mbind_preferred_node, std::nullopt,
          "If present, mbind remapped text huge pages to the given node.");
