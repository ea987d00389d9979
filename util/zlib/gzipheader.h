// GZipHeader: an incremental parser of the member header of gzip data
// (RFC 1952), fed one chunk at a time.
//
//   GZipHeader header;
//   const char* end;
//   switch (header.ReadMore(chunk, chunk_len, &end)) {
//     case GZipHeader::INCOMPLETE_HEADER: ...  // every byte was header; feed more
//     case GZipHeader::COMPLETE_HEADER: ...    // the deflate data starts at `end`
//     case GZipHeader::INVALID_HEADER: ...     // not a gzip member
//   }
//
// The parser only walks the header; it keeps none of its fields. The
// optional fields (FEXTRA, FNAME, FCOMMENT, FHCRC) are skipped wherever the
// chunks split them: the result for a header is the same for every way of
// cutting its bytes into chunks. The header CRC is not checked.
//
// Thread-safety: none; a parser belongs to one thread at a time.
#ifndef UTIL_ZLIB_GZIPHEADER_H_
#define UTIL_ZLIB_GZIPHEADER_H_

#include <cstdint>

class GZipHeader {
 public:
  enum Status {
    INCOMPLETE_HEADER = 0,  // every byte given was consumed; the header goes on
    COMPLETE_HEADER = 1,    // *header_end is the first byte after the header
    INVALID_HEADER = 2,     // the bytes are not a gzip member header
  };

  GZipHeader() { Reset(); }
  GZipHeader(const GZipHeader&) = delete;
  GZipHeader& operator=(const GZipHeader&) = delete;

  // Forgets any header in progress: the next byte is the first of a header.
  void Reset() {
    state_ = 0;
    flags_ = 0;
    extra_length_ = 0;
  }

  // Consumes up to `inbuf_len` bytes of header from `inbuf`, continuing
  // where the previous call stopped. On COMPLETE_HEADER, *header_end points
  // at the first byte after the header (within the input, or its end).
  // REQUIRES: inbuf_len >= 0 (checked).
  Status ReadMore(const char* inbuf, int64_t inbuf_len, const char** header_end);

 private:
  int state_;              // position in the header, 0..17 (see gzipheader.cc)
  uint8_t flags_;          // FHCRC, FEXTRA, FNAME, FCOMMENT bits still to be consumed
  uint16_t extra_length_;  // bytes of the FEXTRA field still to be skipped
};

#endif  // UTIL_ZLIB_GZIPHEADER_H_
