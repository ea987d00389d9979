#include "base/profile-handler.h"

namespace quorix {

void ProfileHandler::RegisterThread() {}

}  // namespace quorix
