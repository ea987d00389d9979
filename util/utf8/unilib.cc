/*
 * Checks that a byte range is well-formed UTF-8 by handing it to utf8_range, after a fatal check
 * that the length is not negative.
 */
#include "util/utf8/unilib.h"

#include "base/logging.h"
#include "utf8_range/utf8_validity.h"

bool IsStructurallyValidUtf8(const char* data, int32_t byte_length) {
  if (std::string* failure =
          base_logging::internal::CheckGEImpl(byte_length, 0, "byte_length >= 0")) {
    base_logging::LogMessageFatal("util/utf8/internal/unilib.cc", 87, failure);
  }
  return utf8_range::IsStructurallyValid(absl::string_view(data, static_cast<size_t>(byte_length)));
}
