// Host-name syntax and the conversion of internationalised host names to
// their ASCII form (IDNA, UTS #46).
//
//   IsValidHostnameSyntax("node7.example.test", 18);   // true
//   std::string ascii;
//   IdnToAscii("bücher.test", 12, &ascii);              // "xn--bcher-kva.test"
//
// Thread-safety: both may be called from any thread. The process-wide IDNA
// instance is made once, on the first conversion, and never freed.
#ifndef WEBUTIL_URL_IDN_H_
#define WEBUTIL_URL_IDN_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Whether `name` is a syntactically valid host name: labels separated by
// ".", each 1 to 63 ASCII letters, digits and "-", beginning and ending with
// a letter or digit; the last label begins with a letter; one trailing "."
// is allowed. A NUL byte ends the search for dots and then fails the
// character rules. There is no limit on the total length. A length of 0 or
// less is not valid.
bool IsValidHostnameSyntax(const char* name, int32_t length);

// Converts the UTF-8 host name to ASCII with UTS #46 in transitional mode
// with the bidirectional rule ("ß" becomes "ss"; ASCII letters are
// lower-cased). On success *output receives the result and the call
// returns true; on failure (any ICU error or IDNA error bit, logged at
// verbose level 1) *output is left unchanged and the call returns false.
// When the IDNA instance could not be made, every call fails, with an
// ERROR line at most once a minute.
bool IdnToAscii(const char* name, size_t length, std::string* output);

#endif  // WEBUTIL_URL_IDN_H_
