// The size limit of one request of the command protocol, shared by the
// evaluator's request loop and the controlling clients.
#ifndef FRONTEND_REQUEST_LIMIT_H_
#define FRONTEND_REQUEST_LIMIT_H_

#include <cstddef>

namespace frontend {

// The most bytes the evaluator takes as one request. The bytes of a longer
// request beyond this limit are read as the next request, so a client
// refuses to send one (tools/client/controller.h).
inline constexpr size_t kMaxRequestBytes = 1048575;

}  // namespace frontend

#endif  // FRONTEND_REQUEST_LIMIT_H_
