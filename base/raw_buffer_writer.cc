/*
 * Sets up and advances the bounded cursor, keeping the buffer's last byte for the NUL and pinning
 * the cursor there once text is cut.
 */
#include "base/raw_buffer_writer.h"

#include "base/logging.h"

namespace quorix {

void RawBufferWriter::Reset(char* buffer, size_t n) {
  RAW_CHECK(n >= 1, "RawBufferWriter needs room for the terminating NUL");
  base = pos = buffer;
  limit = buffer + n - 1;
  *base = '\0';
  *limit = '\0';
}

void RawBufferWriter::Advance(int written) {
  // The formatter reports the full length it wanted, so a count beyond the room before the limit
  // means the text was cut.
  if (written < 0 || written > limit - pos) {
    pos = limit;
  } else {
    pos += written;
  }
}

}  // namespace quorix
