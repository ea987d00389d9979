// Splitting of host-and-port texts.
//
// Least form: only SplitHostPort, which the URL class needs; the string
// utilities replace this file in place with the full set of splitters.
#ifndef STRINGS_SPLIT_H_
#define STRINGS_SPLIT_H_

#include <cstdint>

#include "absl/strings/string_view.h"

// Splits "host", "host:port", "[v6]" or "[v6]:port". A text with two or
// more ":" and no brackets is an IPv6 host with the default port. The port
// is decimal digits (leading zeros allowed) up to 65535; the default port
// must lie in 0 to 65535. Returns false, writing nothing, for a malformed
// text: "h:", "h:x", "h:65536", "[1.2.3.4]", "[]", "[::1]x".
bool SplitHostPort(absl::string_view text, int32_t default_port, absl::string_view* host,
                   uint16_t* port);

#endif  // STRINGS_SPLIT_H_
