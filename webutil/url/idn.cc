/*
 * Checks host-name syntax and converts UTF-8 host names to ASCII. IsValidHostnameSyntax walks the
 * text label by label and applies a first-byte, a last-byte and a middle-byte rule to each label.
 * IdnToAscii passes the whole name to one shared ICU UTS #46 object and writes the caller's output
 * only when ICU reports neither an error code nor an IDNA error bit.
 */
#include "webutil/url/idn.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>
#include <unicode/uidna.h>

#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "i18n/icu/errorcode.h"

namespace {

// Folds case by setting bit 0x20: 'A' (0x41) becomes 'a' (0x61), while '@' (0x40) becomes '`'
// (0x60), which is outside the range, so only letters pass.
bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

// The process-wide instance: made once, never freed; null when ICU could
// not make it.
const icu::IDNA* GetIdna() {
  // A function-local static, so ICU builds the instance on the first call, and concurrent first
  // calls wait for that single construction.
  static const icu::IDNA* const idna = []() -> const icu::IDNA* {
    // The bidirectional rule alone: transitional processing, no STD3 rules.
    q3icu::ErrorCode error;
    icu::IDNA* made = icu::IDNA::createUTS46Instance(UIDNA_CHECK_BIDI, error);
    if (error.isFailure()) {
      LOG(ERROR) << "Cannot create IDNA instance: " << error.errorName();
      delete made;
      return nullptr;  // `error` logs the name once more as it goes
    }
    return made;
  }();
  return idna;
}

}  // namespace

bool IsValidHostnameSyntax(const char* name, int32_t length) {
  if (length <= 0) return false;
  const char* label = name;
  const char* const end = name + length;
  while (true) {
    const char* stop = label;
    while (stop < end && *stop != '.' && *stop != '\0') ++stop;
    // Example: in "ab\0.c" the whole text becomes one label and then fails the middle-byte rule on
    // the NUL, so it is not read as "ab".
    if (stop < end && *stop == '\0') stop = end;  // the rest is one label
    const ptrdiff_t label_length = stop - label;
    if (label_length < 1 || label_length > 63) return false;
    // This is the last label when the text ends here or only one trailing dot follows. In "a.b."
    // the label "b" stops at index 3, and stop + 1 == end.
    const bool last = stop == end || stop + 1 == end;
    const unsigned char first = static_cast<unsigned char>(label[0]);
    if (last ? !IsAsciiLetter(first) : !IsAsciiAlnum(first)) return false;
    if (!IsAsciiAlnum(static_cast<unsigned char>(stop[-1]))) return false;
    // Only the middle bytes are checked here. A one-byte label has none, and its single byte was
    // already checked as both first and last.
    for (const char* p = label + 1; p < stop - 1; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (last) return true;
    label = stop + 1;
  }
}

bool IdnToAscii(const char* name, size_t length, std::string* output) {
  const icu::IDNA* idna = GetIdna();
  if (idna == nullptr) {
    LOG_EVERY_N_SEC(ERROR, 60) << "IDNA instance not created";
    return false;
  }
  // ICU measures text in 32-bit counts; a longer name is no host name.
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  icu::IDNAInfo info;
  q3icu::ErrorCode error;
  idna->nameToASCII_UTF8(icu::StringPiece(name, static_cast<int32_t>(length)), sink, info, error);
  if (error.isFailure() || info.hasErrors()) {
    VLOG(1) << "ToASCII error: " << error.errorName() << ", error bits: "
            << absl::StrFormat("0x%X", info.getErrors())
            << ", input: " << base_logging::LogEscaped(absl::string_view(name, length));
    error.reset();
    return false;
  }
  *output = std::move(result);
  return true;
}
