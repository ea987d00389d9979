// Rounding of addresses and sizes to an alignment (a page, a huge page), one
// definition for the section classifier and both reloads.
#ifndef PROGRAM_IMAGE_REMAPPER_ALIGN_H_
#define PROGRAM_IMAGE_REMAPPER_ALIGN_H_

#include <cstdint>

namespace image_remap_internal {

// REQUIRES: align > 0; x + align - 1 does not overflow.
inline uint64_t RoundUp(uint64_t x, uint64_t align) { return (x + align - 1) / align * align; }
// REQUIRES: align > 0.
inline uint64_t RoundDown(uint64_t x, uint64_t align) { return x / align * align; }

}  // namespace image_remap_internal

#endif  // PROGRAM_IMAGE_REMAPPER_ALIGN_H_
