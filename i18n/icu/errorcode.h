// q3icu::ErrorCode: an ICU error-code holder that reports what ICU leaves
// in it.
//
//   q3icu::ErrorCode error;
//   idna->nameToASCII_UTF8(input, sink, info, error);
//   if (error.isFailure()) { ...; error.reset(); }   // handled: stays quiet
//
// A holder destroyed while it holds a failure logs the ICU error name at
// ERROR; assertSuccess() on a failure logs it at FATAL and ends the process.
//
// Thread-safety: one holder per call; not shared.
#ifndef I18N_ICU_ERRORCODE_H_
#define I18N_ICU_ERRORCODE_H_

#include <unicode/errorcode.h>

namespace q3icu {

class ErrorCode : public icu::ErrorCode {
 public:
  ErrorCode() = default;
  ~ErrorCode() override;

 protected:
  void handleFailure() const override;
};

}  // namespace q3icu

#endif  // I18N_ICU_ERRORCODE_H_
