// The memory-map iterator of the huge-page data reload.
//
// The reload reads this process's maps with the runtime's one
// ProcMapsIterator (base/proc_maps.h): construction with a process id (0 for
// this process) and an optional 5,120-byte buffer, Next with every output
// optional, and a destructor that closes the file and frees an owned buffer.
#ifndef PROGRAM_IMAGE_REMAPPER_PROC_MAPS_H_
#define PROGRAM_IMAGE_REMAPPER_PROC_MAPS_H_

#include "base/proc_maps.h"

#endif  // PROGRAM_IMAGE_REMAPPER_PROC_MAPS_H_
