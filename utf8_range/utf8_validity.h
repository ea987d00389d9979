// Structural UTF-8 validation (stand-in for the utf8_range library, which no
// Debian package ships; the least form: validity only).
//
// Valid means well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no stray continuation
// bytes and no truncated sequence. Thread-safe, no state.
#ifndef UTF8_RANGE_UTF8_VALIDITY_H_
#define UTF8_RANGE_UTF8_VALIDITY_H_

#include "absl/strings/string_view.h"

namespace utf8_range {

bool IsStructurallyValid(absl::string_view bytes);

}  // namespace utf8_range

#endif  // UTF8_RANGE_UTF8_VALIDITY_H_
