/*
 * Logs ICU's error name: at ERROR for a failure still held at destruction, fatally from
 * assertSuccess.
 */
#include "i18n/icu/errorcode.h"

#include "base/logging.h"

namespace q3icu {

ErrorCode::~ErrorCode() {
  if (isFailure()) LOG(ERROR) << errorName();
}

void ErrorCode::handleFailure() const { LOG(FATAL) << errorName(); }

}  // namespace q3icu
