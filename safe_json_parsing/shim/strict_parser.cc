#include "safe_json_parsing/shim/strict_parser.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace jsoncpp_shim {
namespace {

// Error texts.
constexpr char kEofBlockComment[] = "EOF while parsing a block comment";
constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kExpectedColon[] = "expected `:`";
constexpr char kExpectedCommentStart[] = "expected `/` or `*` after `/`";
constexpr char kExpectedCommaOrBracket[] = "expected `,` or `]`";
constexpr char kExpectedCommaOrBrace[] = "expected `,` or `}`";
constexpr char kExpectedIdent[] = "expected ident";
constexpr char kExpectedValue[] = "expected value";
constexpr char kExpectedQuote[] = "expected `\"`";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kNumberOutOfRange[] = "number out of range";
constexpr char kInvalidCodePoint[] = "invalid unicode code point";
constexpr char kControlCharacter[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr char kKeyMustBeString[] = "key must be a string";
constexpr char kLoneLeadingSurrogate[] = "lone leading surrogate in hex escape";
constexpr char kTrailingComma[] = "trailing comma";
constexpr char kTrailingCharacters[] = "trailing characters";
constexpr char kEndOfHexEscape[] = "unexpected end of hex escape";
constexpr char kRecursionLimit[] = "recursion limit exceeded";

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that a string may contain without a closer look: printable ASCII
// other than '"' and '\\'.
struct PlainStringBytes {
  bool plain[256];
  constexpr PlainStringBytes() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainStringBytes kPlain;

inline bool IsPlainStringByte(char c) {
  return kPlain.plain[static_cast<unsigned char>(c)];
}

inline bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for bytes that begin some JSON value other than a string.
inline bool BeginsNonStringValue(char c) {
  return IsDigit(c) || c == '-' || c == 't' || c == 'f' || c == 'n' ||
         c == '[' || c == '{';
}

enum class Utf8Check { kValid, kInvalid, kTruncated };

// Examines the UTF-8 sequence that begins at p, a byte >= 0x80, in
// [p, end). kValid: *length is the length of the well-formed sequence.
// kInvalid: *length is the length of the maximal ill-formed subpart (at
// least 1). kTruncated: the input ends inside an otherwise valid prefix;
// *length is end - p.
Utf8Check CheckUtf8(const char* p, const char* end, int* length) {
  const unsigned char lead = static_cast<unsigned char>(p[0]);
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead == 0xE0) {
    n = 3;
    lo = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    n = 3;
  } else if (lead == 0xED) {
    n = 3;
    hi = 0x9F;
  } else if (lead >= 0xEE && lead <= 0xEF) {
    n = 3;
  } else if (lead == 0xF0) {
    n = 4;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    n = 4;
  } else if (lead == 0xF4) {
    n = 4;
    hi = 0x8F;
  } else {
    *length = 1;
    return Utf8Check::kInvalid;
  }
  for (int i = 1; i < n; ++i) {
    if (p + i == end) {
      *length = i;
      return Utf8Check::kTruncated;
    }
    const unsigned char b = static_cast<unsigned char>(p[i]);
    if (b < lo || b > hi) {
      *length = i;
      return Utf8Check::kInvalid;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  *length = n;
  return Utf8Check::kValid;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

// One parse. Iterative: the containers being read are kept on an explicit
// stack, so deep nesting (with a large stack limit) cannot exhaust the
// thread's stack.
class Parser {
 public:
  Parser(const char* data, size_t size, const StrictParseOptions& options,
         const ValueBuilderOps& ops, StrictParseError* error)
      : text_(data),
        p_(data),
        end_(data + size),
        options_(options),
        ops_(ops),
        error_(error) {}

  bool Run(void* root);

 private:
  // A container being read. `depth` is the container's remaining depth; its
  // elements have depth - 1. Always at least 1 on the stack.
  struct Frame {
    void* context;
    bool is_object;
    uint64_t depth;
  };

  // Records the error `what` at `at`: the byte at `at` is counted in the
  // column when `include`, which is the case for every error found at a
  // byte (and not at the end of the input). Returns false.
  bool Fail(const char* what, const char* at, bool include);

  // Skips white space and, when allowed, comments. A '/' at the very end is
  // consumed, so that the caller reports the end of input in its own terms,
  // and noted in slash_at_end_.
  bool SkipWhiteSpace();
  bool SkipComment();

  // Reads the string at p_ (on its '"'). On success *data/*size hold the
  // unescaped bytes: in the input when there were no escapes, else in
  // `buffer`.
  bool ParseString(std::string* buffer, const char** data, size_t* size);
  // Reads the escape at p_ (on its '\\') onto `out`.
  bool ParseEscape(std::string* out);
  // Reads the four hex digits after the 'u' at p_; leaves p_ behind them.
  bool ReadHex4(uint32_t* value);
  bool ParseLiteral(const char* word, size_t length);
  bool ParseNumber();
  bool ReportDouble(const char* start);

  // Report a scalar to the current container.
  void ReportNull() {
    const Frame& f = stack_.back();
    if (f.is_object) {
      ops_.set_null(f.context, key_, key_size_);
    } else {
      ops_.append_null(f.context);
    }
  }
  void ReportBool(bool v) {
    const Frame& f = stack_.back();
    if (f.is_object) {
      ops_.set_bool(f.context, key_, key_size_, v);
    } else {
      ops_.append_bool(f.context, v);
    }
  }
  void ReportInt64(int64_t v) {
    const Frame& f = stack_.back();
    if (f.is_object) {
      ops_.set_int64(f.context, key_, key_size_, v);
    } else {
      ops_.append_int64(f.context, v);
    }
  }
  void ReportUint64(uint64_t v) {
    const Frame& f = stack_.back();
    if (f.is_object) {
      ops_.set_uint64(f.context, key_, key_size_, v);
    } else {
      ops_.append_uint64(f.context, v);
    }
  }
  void ReportDoubleValue(double v) {
    const Frame& f = stack_.back();
    if (f.is_object) {
      ops_.set_double(f.context, key_, key_size_, v);
    } else {
      ops_.append_double(f.context, v);
    }
  }
  void ReportString(const char* data, size_t size) {
    const Frame& f = stack_.back();
    if (f.is_object) {
      ops_.set_string(f.context, key_, key_size_, data, size);
    } else {
      ops_.append_string(f.context, data, size);
    }
  }
  void* StartArray() {
    const Frame& f = stack_.back();
    return f.is_object ? ops_.set_array(f.context, key_, key_size_)
                       : ops_.append_array(f.context);
  }
  void* StartObject() {
    const Frame& f = stack_.back();
    return f.is_object ? ops_.set_object(f.context, key_, key_size_)
                       : ops_.append_object(f.context);
  }

  // Start of the text that positions count from (after a byte-order mark).
  const char* text_;
  const char* p_;
  const char* const end_;
  const StrictParseOptions& options_;
  const ValueBuilderOps& ops_;
  StrictParseError* const error_;

  absl::InlinedVector<Frame, 32> stack_;
  // The key of the member being read, when the current container is an
  // object.
  const char* key_ = nullptr;
  size_t key_size_ = 0;
  std::string key_buffer_;
  std::string string_buffer_;
  // The input ends in a '/' that SkipWhiteSpace consumed.
  bool slash_at_end_ = false;
};

bool Parser::Fail(const char* what, const char* at, bool include) {
  int64_t line = 1;
  const char* line_start = text_;
  // (An empty input may be a null range, which memchr must not see.)
  for (const char* q = text_; q < at;) {
    const void* lf = std::memchr(q, '\n', at - q);
    if (lf == nullptr) break;
    ++line;
    q = line_start = static_cast<const char*>(lf) + 1;
  }
  const int64_t column = (at - line_start) + (include ? 1 : 0);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  error_->line = line <= kMax ? static_cast<int32_t>(line) : -1;
  error_->column = column <= kMax ? static_cast<int32_t>(column) : -1;
  const std::string message = absl::StrCat(what, " at line ", error_->line,
                                           " column ", error_->column);
  CHECK(std::memchr(message.data(), '\0', message.size()) == nullptr);
  error_->message = new char[message.size() + 1];
  std::memcpy(error_->message, message.c_str(), message.size() + 1);
  return false;
}

bool Parser::SkipWhiteSpace() {
  for (;;) {
    while (p_ != end_ && IsWhiteSpace(*p_)) ++p_;
    if (p_ == end_ || *p_ != '/' || !options_.allow_comments) return true;
    if (!SkipComment()) return false;
  }
}

bool Parser::SkipComment() {
  ++p_;  // the '/'
  if (p_ == end_) {
    slash_at_end_ = true;
    return true;
  }
  if (*p_ == '/') {  // a line comment ends at LF or CR
    while (p_ != end_ && *p_ != '\n' && *p_ != '\r') ++p_;
    if (p_ != end_) ++p_;
    return true;
  }
  if (*p_ == '*') {
    ++p_;
    for (;;) {
      const void* star = std::memchr(p_, '*', end_ - p_);
      if (star == nullptr) return Fail(kEofBlockComment, end_, false);
      p_ = static_cast<const char*>(star) + 1;
      if (p_ == end_) return Fail(kEofBlockComment, end_, false);
      if (*p_ == '/') {
        ++p_;
        return true;
      }
    }
  }
  return Fail(kExpectedCommentStart, p_, true);
}

bool Parser::ReadHex4(uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    ++p_;
    if (p_ == end_) return Fail(kEofString, end_, false);
    const int d = HexValue(*p_);
    if (d < 0) return Fail(kEndOfHexEscape, p_, true);
    v = v * 16 + static_cast<uint32_t>(d);
  }
  ++p_;
  *value = v;
  return true;
}

bool Parser::ParseEscape(std::string* out) {
  ++p_;  // the backslash
  if (p_ == end_) return Fail(kEofString, end_, false);
  char c;
  switch (*p_) {
    case '"':
    case '\\':
    case '/':
      c = *p_;
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case '\'':
      if (!options_.allow_escaped_single_quote) {
        return Fail(kInvalidEscape, p_, true);
      }
      c = '\'';
      break;
    case 'u': {
      uint32_t cp;
      if (!ReadHex4(&cp)) return false;
      for (;;) {
        if (cp < 0xD800 || cp > 0xDFFF) {
          AppendUtf8(cp, out);
          return true;
        }
        if (cp >= 0xDC00) {  // a trailing surrogate without its leading half
          if (!options_.replace_unpaired_surrogates) {
            return Fail(kInvalidCodePoint, p_ - 1, true);
          }
          out->append(kReplacementCharacter);
          return true;
        }
        // A leading surrogate: its trailing half must follow as "\uXXXX".
        const char* leading_end = p_ - 1;
        if (p_ == end_) return Fail(kEofString, end_, false);
        uint32_t next = 0;
        bool next_is_escape = false;
        if (*p_ == '\\') {
          if (p_ + 1 == end_) return Fail(kEofString, end_, false);
          if (p_[1] == 'u') {
            ++p_;
            if (!ReadHex4(&next)) return false;
            if (next >= 0xDC00 && next <= 0xDFFF) {
              AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00),
                         out);
              return true;
            }
            next_is_escape = true;
          }
        }
        if (!options_.replace_unpaired_surrogates) {
          return Fail(kLoneLeadingSurrogate, leading_end, true);
        }
        out->append(kReplacementCharacter);
        if (!next_is_escape) return true;
        cp = next;  // the escape after the lone half stands on its own
      }
    }
    default:
      return Fail(kInvalidEscape, p_, true);
  }
  out->push_back(c);
  ++p_;
  return true;
}

bool Parser::ParseString(std::string* buffer, const char** data,
                         size_t* size) {
  ++p_;  // the opening quote
  const char* const start = p_;
  bool copying = false;  // an escape was seen: the value is in `buffer`
  const char* run = p_;  // start of the bytes not yet copied
  for (;;) {
    while (p_ != end_ && IsPlainStringByte(*p_)) ++p_;
    if (p_ == end_) return Fail(kEofString, end_, false);
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (copying) {
        buffer->append(run, p_ - run);
        *data = buffer->data();
        *size = buffer->size();
      } else {
        *data = start;
        *size = p_ - start;
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!copying) {
        buffer->clear();
        copying = true;
      }
      buffer->append(run, p_ - run);
      if (!ParseEscape(buffer)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      const bool allowed = (c == '\n' || c == '\r')
                               ? options_.allow_raw_line_breaks_in_strings
                               : options_.allow_raw_control_chars_in_strings;
      if (!allowed) return Fail(kControlCharacter, p_, true);
      ++p_;
      continue;
    }
    // c >= 0x80
    if (options_.allow_invalid_utf8_in_strings) {
      ++p_;
      continue;
    }
    int length;
    switch (CheckUtf8(p_, end_, &length)) {
      case Utf8Check::kValid:
        p_ += length;
        break;
      case Utf8Check::kTruncated:
        return Fail(kEofString, end_, false);
      case Utf8Check::kInvalid:
        return Fail(kInvalidCodePoint, p_, true);
    }
  }
}

bool Parser::ParseLiteral(const char* word, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (p_ == end_) return Fail(kEofValue, end_, false);
    if (*p_ != word[i]) return Fail(kExpectedIdent, p_, true);
    ++p_;
  }
  return true;
}

bool Parser::ParseNumber() {
  const char* const start = p_;
  const bool negative = *p_ == '-';
  if (negative) {
    ++p_;
    if (p_ == end_) return Fail(kEofValue, end_, false);
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && IsDigit(*p_)) return Fail(kInvalidNumber, p_, true);
  } else if (IsDigit(*p_)) {
    do {
      const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
          __builtin_add_overflow(magnitude, digit, &magnitude)) {
        overflow = true;
      }
      ++p_;
    } while (p_ != end_ && IsDigit(*p_));
  } else {
    return Fail(kInvalidNumber, p_, true);
  }
  bool integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_) return Fail(kEofValue, end_, false);
    if (!IsDigit(*p_)) return Fail(kInvalidNumber, p_, true);
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ == end_) return Fail(kEofValue, end_, false);
    if (*p_ == '+' || *p_ == '-') {
      ++p_;
      if (p_ == end_) return Fail(kEofValue, end_, false);
    }
    if (!IsDigit(*p_)) return Fail(kInvalidNumber, p_, true);
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (integer && !overflow) {
    if (!negative) {
      if (magnitude <= 2147483647u) {
        ReportInt64(static_cast<int64_t>(magnitude));
      } else {
        ReportUint64(magnitude);
      }
      return true;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (magnitude < kMinMagnitude) {
      ReportInt64(-static_cast<int64_t>(magnitude));
      return true;
    }
    if (magnitude == kMinMagnitude) {
      ReportInt64(std::numeric_limits<int64_t>::min());
      return true;
    }
  }
  return ReportDouble(start);
}

// Converts the number in [start, p_), already checked against the grammar,
// to the correctly rounded double.
bool Parser::ReportDouble(const char* start) {
  double value = 0;
  const std::from_chars_result r = std::from_chars(start, p_, value);
  if (r.ec == std::errc() && r.ptr == p_) {
    ReportDoubleValue(value);
    return true;
  }
  CHECK(r.ec == std::errc::result_out_of_range)
      << "number conversion failed on a well-formed number";
  // Out of range: either beyond the largest double or below half the
  // smallest subnormal. Tell them apart by the decimal exponent of the first
  // significant digit, which is far above 0 or far below it.
  const char* q = start;
  const bool negative = *q == '-';
  if (negative) ++q;
  int64_t magnitude = 0;
  bool seen_significant = false;
  for (; q != p_ && IsDigit(*q); ++q) {
    if (seen_significant || *q != '0') {
      seen_significant = true;
      ++magnitude;
    }
  }
  magnitude -= 1;  // digits before the point, less one
  if (q != p_ && *q == '.') {
    for (++q; q != p_ && IsDigit(*q); ++q) {
      if (!seen_significant) {
        if (*q == '0') {
          --magnitude;
        } else {
          seen_significant = true;
        }
      }
    }
  }
  int64_t exponent = 0;
  if (q != p_ && (*q == 'e' || *q == 'E')) {
    ++q;
    bool exponent_negative = false;
    if (*q == '+' || *q == '-') exponent_negative = *q++ == '-';
    for (; q != p_; ++q) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (magnitude + exponent > 0) {
    return Fail(kNumberOutOfRange, p_ - 1, true);
  }
  ReportDoubleValue(negative ? -0.0 : 0.0);
  return true;
}

bool Parser::Run(void* root) {
  if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
    p_ += 3;
  }
  text_ = p_;
  stack_.push_back(Frame{root, false, options_.stack_limit});

  enum class State { kValue, kKey, kAfterValue };
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        if (!SkipWhiteSpace()) return false;
        if (p_ == end_) return Fail(kEofValue, end_, false);
        const uint64_t depth = stack_.back().depth - 1;  // of a new container
        switch (*p_) {
          case '[': {
            void* context = StartArray();
            if (depth == 0) return Fail(kRecursionLimit, p_, true);
            ++p_;
            if (!SkipWhiteSpace()) return false;
            if (p_ == end_) return Fail(kEofList, end_, false);
            if (*p_ == ']') {
              ++p_;
              state = State::kAfterValue;
            } else {
              stack_.push_back(Frame{context, false, depth});
            }
            break;
          }
          case '{': {
            void* context = StartObject();
            ++p_;
            if (!SkipWhiteSpace()) return false;
            if (p_ == end_) return Fail(kEofObject, end_, false);
            if (*p_ == '}') {
              ++p_;
              state = State::kAfterValue;
            } else {
              if (depth == 0) return Fail(kRecursionLimit, p_, true);
              stack_.push_back(Frame{context, true, depth});
              state = State::kKey;
            }
            break;
          }
          case '"': {
            const char* data;
            size_t size;
            if (!ParseString(&string_buffer_, &data, &size)) return false;
            ReportString(data, size);
            state = State::kAfterValue;
            break;
          }
          case 't':
            if (!ParseLiteral("true", 4)) return false;
            ReportBool(true);
            state = State::kAfterValue;
            break;
          case 'f':
            if (!ParseLiteral("false", 5)) return false;
            ReportBool(false);
            state = State::kAfterValue;
            break;
          case 'n':
            if (!ParseLiteral("null", 4)) return false;
            ReportNull();
            state = State::kAfterValue;
            break;
          case '-':
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            if (!ParseNumber()) return false;
            state = State::kAfterValue;
            break;
          default:
            return Fail(kExpectedValue, p_, true);
        }
        break;
      }

      case State::kKey: {
        // p_ is on the first byte of a member, not white space.
        if (*p_ != '"') {
          return Fail(BeginsNonStringValue(*p_) ? kKeyMustBeString
                                                : kExpectedQuote,
                      p_, true);
        }
        if (!ParseString(&key_buffer_, &key_, &key_size_)) return false;
        if (!SkipWhiteSpace()) return false;
        if (p_ == end_) return Fail(kEofObject, end_, false);
        if (*p_ != ':') return Fail(kExpectedColon, p_, true);
        ++p_;
        state = State::kValue;
        break;
      }

      case State::kAfterValue: {
        if (!SkipWhiteSpace()) return false;
        if (stack_.size() == 1) {  // the document is complete
          if (p_ != end_) return Fail(kTrailingCharacters, p_, true);
          // After the document no value is due: a '/' that ends the input
          // starts no comment.
          if (slash_at_end_) return Fail(kExpectedCommentStart, end_, false);
          return true;
        }
        const bool is_object = stack_.back().is_object;
        const char close = is_object ? '}' : ']';
        if (p_ == end_) return Fail(is_object ? kEofObject : kEofList, end_, false);
        if (*p_ == close) {
          ++p_;
          stack_.pop_back();
          break;
        }
        if (*p_ != ',') {
          return Fail(is_object ? kExpectedCommaOrBrace : kExpectedCommaOrBracket,
                      p_, true);
        }
        ++p_;
        if (!SkipWhiteSpace()) return false;
        if (p_ != end_ && *p_ == close) {
          if (!options_.allow_trailing_commas) {
            return Fail(kTrailingComma, p_, true);
          }
          ++p_;
          stack_.pop_back();
          break;
        }
        if (is_object) {
          if (p_ == end_) return Fail(kEofObject, end_, false);
          state = State::kKey;
        } else {
          state = State::kValue;  // reports the end of input, if any
        }
        break;
      }
    }
  }
}

// Builder callbacks over jsoncpp values.
//
// The root context is the output value itself, marked in its lowest bit (a
// Json::Value is aligned to more than one byte): the one element that the
// parser reports to the root, the document, is moved into the output value
// instead of being appended to an array that would only be thrown away with
// its node.
constexpr uintptr_t kRootMark = 1;

void* RootContext(Json::Value* value) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(value) | kRootMark);
}

Json::Value* AsValue(void* context) { return static_cast<Json::Value*>(context); }

// Adds `element` at the end of the array context `a`, or makes it the
// document when `a` is the root; returns where it now lies.
Json::Value& Append(void* a, Json::Value&& element) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(a);
  if ((bits & kRootMark) != 0) {
    Json::Value& document = *reinterpret_cast<Json::Value*>(bits & ~kRootMark);
    document = std::move(element);
    return document;
  }
  return AsValue(a)->append(std::move(element));
}

Json::Value& Member(void* object, const char* key, size_t key_size) {
  return *AsValue(object)->demand(key, key + key_size);
}

constexpr ValueBuilderOps kJsoncppOps = {
    /*append_null=*/[](void* a) { Append(a, Json::Value()); },
    /*append_bool=*/
    [](void* a, bool v) { Append(a, Json::Value(v)); },
    /*append_int64=*/
    [](void* a, int64_t v) {
      Append(a, Json::Value(static_cast<Json::Int64>(v)));
    },
    /*append_uint64=*/
    [](void* a, uint64_t v) {
      Append(a, Json::Value(static_cast<Json::UInt64>(v)));
    },
    /*append_double=*/
    [](void* a, double v) { Append(a, Json::Value(v)); },
    /*append_string=*/
    [](void* a, const char* data, size_t size) {
      Append(a, Json::Value(data, data + size));
    },
    /*append_array=*/
    [](void* a) -> void* {
      return &Append(a, Json::Value(Json::arrayValue));
    },
    /*append_object=*/
    [](void* a) -> void* {
      return &Append(a, Json::Value(Json::objectValue));
    },
    /*set_null=*/
    [](void* o, const char* k, size_t ks) { Member(o, k, ks) = Json::Value(); },
    /*set_bool=*/
    [](void* o, const char* k, size_t ks, bool v) {
      Member(o, k, ks) = Json::Value(v);
    },
    /*set_int64=*/
    [](void* o, const char* k, size_t ks, int64_t v) {
      Member(o, k, ks) = Json::Value(static_cast<Json::Int64>(v));
    },
    /*set_uint64=*/
    [](void* o, const char* k, size_t ks, uint64_t v) {
      Member(o, k, ks) = Json::Value(static_cast<Json::UInt64>(v));
    },
    /*set_double=*/
    [](void* o, const char* k, size_t ks, double v) {
      Member(o, k, ks) = Json::Value(v);
    },
    /*set_string=*/
    [](void* o, const char* k, size_t ks, const char* data, size_t size) {
      Member(o, k, ks) = Json::Value(data, data + size);
    },
    /*set_array=*/
    [](void* o, const char* k, size_t ks) -> void* {
      Json::Value& m = Member(o, k, ks);
      m = Json::Value(Json::arrayValue);
      return &m;
    },
    /*set_object=*/
    [](void* o, const char* k, size_t ks) -> void* {
      Json::Value& m = Member(o, k, ks);
      m = Json::Value(Json::objectValue);
      return &m;
    },
};

}  // namespace

StrictParseError::~StrictParseError() { StrictParseErrorRelease(this); }

void StrictParseErrorRelease(StrictParseError* error) {
  delete[] error->message;
  error->message = nullptr;
  error->line = 0;
  error->column = 0;
}

bool StrictParseBytes(const char* data, size_t size,
                      const StrictParseOptions& options,
                      const ValueBuilderOps& ops, void* root,
                      StrictParseError* error) {
  CHECK_GE(options.stack_limit, 1u) << "the stack limit must be at least 1";
  StrictParseErrorRelease(error);
  Parser parser(data, size, options, ops, error);
  return parser.Run(root);
}

bool StrictParse(const char* begin, const char* end, Json::Value* value,
                 const StrictParseOptions& options, std::string* errors) {
  *value = Json::Value();
  StrictParseError error;
  bool parsed;
  try {
    parsed = StrictParseBytes(begin, static_cast<size_t>(end - begin), options,
                              kJsoncppOps, RootContext(value), &error);
  } catch (const std::bad_alloc&) {
    *value = Json::Value();
    throw;
  } catch (const Json::RuntimeError&) {
    // Building values, jsoncpp throws it only for a string it could not
    // allocate.
    *value = Json::Value();
    throw std::bad_alloc();
  }
  if (!parsed) {
    // What was reported before the failure goes; the output is null.
    *value = Json::Value();
    if (errors != nullptr) *errors = error.message;
    return false;
  }
  return true;
}

std::string ReplaceInvalidUtf8(absl::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, p - run);
    if (p == end) break;
    int length;
    if (CheckUtf8(p, end, &length) == Utf8Check::kValid) {
      out.append(p, length);
    } else {
      out.append(kReplacementCharacter);
    }
    p += length;
  }
  return out;
}

}  // namespace jsoncpp_shim
