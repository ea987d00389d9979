/*
 * Defines the flags that steer moving the executable's text segment onto huge pages, each with its
 * default. They choose whether the remap runs and which ways it may use: file-backed transparent
 * huge pages, MADV_COLLAPSE, a file under --memfs_malloc_path, or anonymous pages. Other flags add
 * madvise, mlock and a NUMA node preference. Code elsewhere reads them through the declarations in
 * hugepage_text_flags.h.
 */
#include "program_image_remapper/hugepage_text_flags.h"

#include "absl/flags/flag.h"

// Empty by default; per hugepage_text_use_memfs_path's help, it is consulted for the remap only
// when that flag is set.
ABSL_FLAG(std::string, memfs_malloc_path, "",
          "Dummy filename on a hugetlbfs or tmpfs mounted filesystem. The directory of this dummy "
          "filename must be writeable.");
ABSL_FLAG(bool, hugepage_text, false, "use hugepage for executable text segment");
ABSL_FLAG(bool, hugepage_text_allow_remap_on_small_pages, false,
          "If true, allow mapping on (small) tmpfs");
ABSL_FLAG(bool, hugepage_text_allow_remap_on_tmpfs, false,
          "If true, allow mapping of binaries already on tmpfs.");
// This flag and the next default to true, so they take effect on a remap unless switched off.
ABSL_FLAG(bool, hugepage_text_madvise_hugepage, true,
          "If text segment is remapped by transparent hugepages, do madvise(MADV_HUGEPAGE) so the "
          "OS works hard to make hugepages available.");
ABSL_FLAG(bool, hugepage_text_madvise_collapse, true,
          "If true, allow using madvise(MADV_COLLAPSE) instead of remapping onto anonymous pages "
          "(kernel 6.1 or later; the text stays backed by the executable file).");
ABSL_FLAG(bool, hugepage_text_mlock_after_reload, false,
          "mlock sections after placing data onto hugepages");
ABSL_FLAG(bool, hugepage_text_allow_file_backed_thp, true,
          "allow the file-backed THP approach to huge page text");
ABSL_FLAG(bool, hugepage_text_allow_file_backed_thp_for_hot_text, true,
          "If true, treat .text/.text.hot/quorix_malloc like ordinary executable segments. If "
          "false, hot text is copied onto anonymous huge pages instead.");
// std::nullopt means no node was given; a value such as 0 is the node passed to mbind with
// MPOL_PREFERRED.
ABSL_FLAG(std::optional<int>, hugepage_text_mbind_preferred_node, std::nullopt,
          "If present, mbind remapped text huge pages to the given node with MPOL_PREFERRED.");
ABSL_FLAG(bool, hugepage_text_use_memfs_path, false, "Consider --memfs_malloc_path for remapping");

// Accepted on the command line for old invocations; it has no effect.
ABSL_RETIRED_FLAG(bool, hugepage_text_apply_to_aligned_mappings_only, false, "retired");
