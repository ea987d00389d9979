#include "util/zlib/gzipheader.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace {

// The FLG bits of a gzip member that announce optional fields.
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kOptionalFields = kFlagHcrc | kFlagExtra | kFlagName | kFlagComment;

// The states: one per fixed header byte, then one per step of the optional
// fields. Each consumes at most one byte, except the FEXTRA body and the two
// NUL-terminated texts, which consume as much of the input as belongs to them.
enum State {
  kId1 = 0,
  kId2 = 1,
  kMethod = 2,
  kFlags = 3,
  kMtime0 = 4,  // 4..7: the modification time, skipped
  kXfl = 8,
  kOs = 9,
  kExtraLength0 = 10,
  kExtraLength1 = 11,
  kExtraBody = 12,
  kName = 13,
  kComment = 14,
  kHcrc0 = 15,
  kHcrc1 = 16,
  kDone = 17,
};

}  // namespace

GZipHeader::Status GZipHeader::ReadMore(const char* inbuf, int64_t inbuf_len,
                                        const char** header_end) {
  CHECK(inbuf_len >= 0);
  const uint8_t* pos = reinterpret_cast<const uint8_t*>(inbuf);
  const uint8_t* const end = pos + inbuf_len;

  while (pos < end) {
    switch (state_) {
      case kId1:
        if (*pos != 0x1f) return INVALID_HEADER;
        ++pos;
        state_ = kId2;
        break;
      case kId2:
        if (*pos != 0x8b) return INVALID_HEADER;
        ++pos;
        state_ = kMethod;
        break;
      case kMethod:
        if (*pos != 8) return INVALID_HEADER;  // deflate is the only method
        ++pos;
        state_ = kFlags;
        break;
      case kFlags:
        // FTEXT and the reserved bits say nothing about the layout.
        flags_ = *pos & kOptionalFields;
        ++pos;
        state_ = kMtime0;
        break;
      case kMtime0:
      case kMtime0 + 1:
      case kMtime0 + 2:
      case kMtime0 + 3:
      case kXfl:
        ++pos;
        ++state_;
        break;
      case kOs:
        ++pos;
        state_ = kExtraLength0;
        break;
      case kExtraLength0:
        if (flags_ & kFlagExtra) {
          extra_length_ = *pos;
          ++pos;
          state_ = kExtraLength1;
        } else {
          state_ = kName;
        }
        break;
      case kExtraLength1:
        extra_length_ = static_cast<uint16_t>(extra_length_ + (*pos << 8));
        ++pos;
        state_ = kExtraBody;
        [[fallthrough]];  // an empty field ends here, even at the end of the input
      case kExtraBody: {
        const size_t skip = std::min<size_t>(end - pos, extra_length_);
        pos += skip;
        extra_length_ = static_cast<uint16_t>(extra_length_ - skip);
        if (extra_length_ == 0) {
          flags_ &= ~kFlagExtra;
          state_ = kName;
        }
        break;
      }
      case kName:
      case kComment: {
        const uint8_t flag = state_ == kName ? kFlagName : kFlagComment;
        if (flags_ & flag) {
          const void* nul = memchr(pos, '\0', end - pos);
          if (nul == nullptr) return INCOMPLETE_HEADER;  // the text goes on
          pos = static_cast<const uint8_t*>(nul) + 1;
          flags_ &= ~flag;
        }
        state_ = state_ == kName ? kComment : kHcrc0;
        break;
      }
      case kHcrc0:
        if (flags_ & kFlagHcrc) {
          ++pos;
          state_ = kHcrc1;
        } else {
          state_ = kDone;
        }
        break;
      case kHcrc1:
        ++pos;
        flags_ &= ~kFlagHcrc;
        state_ = kDone;
        break;
      case kDone:
        *header_end = reinterpret_cast<const char*>(pos);
        return COMPLETE_HEADER;
    }
  }

  // The input ends here. Once the fixed part is read and no optional field
  // is pending, the header ends here too.
  if (state_ >= kExtraLength0 && flags_ == 0) {
    *header_end = reinterpret_cast<const char*>(end);
    return COMPLETE_HEADER;
  }
  return INCOMPLETE_HEADER;
}
