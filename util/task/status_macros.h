// Early-return helpers over StatusBuilder.
//
//   RETURN_IF_ERROR(DoThing());
//   ASSIGN_OR_RETURN(auto value, ComputeValue());
//
// Both hand a failed status on through util::StatusBuilder with the caller's
// source location, keeping its code and message.
#ifndef UTIL_TASK_STATUS_MACROS_H_
#define UTIL_TASK_STATUS_MACROS_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "util/task/status_builder.h"

// Evaluates expr once; do-while(0) makes the macro one statement, so it also works as the body of
// an unbraced if followed by else.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    absl::Status _status_to_return = (expr);                               \
    if (!_status_to_return.ok()) {                                         \
      return ::util::StatusBuilder(std::move(_status_to_return), __FILE__, \
                                   __LINE__);                              \
    }                                                                      \
  } while (0)

#define STATUS_MACROS_CONCAT_INNER(a, b) a##b
// The extra level lets __LINE__ expand before pasting, giving names like _statusor_42; two
// ASSIGN_OR_RETURN on one line would clash.
#define STATUS_MACROS_CONCAT(a, b) STATUS_MACROS_CONCAT_INNER(a, b)

#define ASSIGN_OR_RETURN(lhs, rexpr) \
  ASSIGN_OR_RETURN_IMPL(STATUS_MACROS_CONCAT(_statusor_, __LINE__), lhs, rexpr)

// Expands to bare statements, not a block, so a declaration in lhs stays in scope after the macro;
// the value is moved out only on success.
#define ASSIGN_OR_RETURN_IMPL(statusor, lhs, rexpr)                        \
  auto statusor = (rexpr);                                                 \
  if (!statusor.ok()) {                                                    \
    return ::util::StatusBuilder(std::move(statusor).status(), __FILE__,   \
                                 __LINE__);                                \
  }                                                                        \
  lhs = *std::move(statusor)

#endif  // UTIL_TASK_STATUS_MACROS_H_
