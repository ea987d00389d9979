// Huge-page reload of the program's own data segments.
//
// While the process still has one thread, start-up can move the data
// segments of the main program (initialised data, zero-initialised data and
// the part made read-only after relocation) onto huge pages: each is copied
// to a fresh huge-page-backed mapping that takes its place at the same
// address (RemapSegmentToHugePages, hugepage_text.h). A segment is either
// remapped whole or left as it was; every report is a raw log line.
//
// Thread-safety: RemapDataInHugePages requires a single-threaded process; it
// checks that before and after every segment, and a thread that appears
// while segments are copied ends the process.
#ifndef PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_H_
#define PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_H_

#include "program_image_remapper/hugepage_text.h"

struct HugepageDataOptions {
  bool enabled = false;
  // The text options with allow_file_backed_thp false and the data flag's
  // NUMA node.
  HugepageTextOptions remap;
  bool pad_sections = false;
};

HugepageDataOptions HugepageDataOptionsFromFlags();

// False when `hugepage_data` was given on the command line or the heap leak
// checker is active; else the value
// of QUORIX_HUGEPAGE_DATA_HINT read as a bool (false when unset or not a
// bool). The environment is scanned directly.
bool HugepageDataHint();

// Reloads the data segments onto huge pages when `hugepage_data` is set.
void RemapDataInHugePages();

// The reload with explicit options.
void RemapDataInHugePages(const HugepageDataOptions& options);

#endif  // PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_H_
