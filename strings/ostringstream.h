// strings::OStringStream: an output stream that appends to a caller's string.
//
//   std::string text = "count=";
//   strings::OStringStream stream(&text);
//   stream << 42;  // text == "count=42"
//
// Every character or block written goes straight into the string; the stream
// keeps no buffer of its own, so the string is up to date after every write.
// The string must outlive the stream. Thread-compatible.
#ifndef STRINGS_OSTRINGSTREAM_H_
#define STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

class OStringStream : private std::basic_streambuf<char>, public std::basic_ostream<char> {
 public:
  explicit OStringStream(std::string* target)
      : std::basic_ostream<char>(static_cast<std::basic_streambuf<char>*>(this)),
        target_(target) {}
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;
  ~OStringStream() override = default;

  std::string* str() { return target_; }
  const std::string* str() const { return target_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    target_->append(s, static_cast<size_t>(n));
    return n;
  }
  // Appends `c` unless it is the end-of-file value; succeeds either way.
  std::char_traits<char>::int_type overflow(std::char_traits<char>::int_type c) override {
    using traits = std::char_traits<char>;
    if (!traits::eq_int_type(c, traits::eof())) target_->push_back(traits::to_char_type(c));
    return traits::not_eof(c);
  }

 private:
  std::string* target_;
};

}  // namespace strings

#endif  // STRINGS_OSTRINGSTREAM_H_
