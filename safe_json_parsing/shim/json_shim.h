// A drop-in replacement for jsoncpp's reader factory.
//
// Code that would make a Json::CharReaderBuilder makes a
// jsoncpp_shim::CharReaderBuilder instead and gets readers whose parser back
// end is chosen by the builder's `Backend`:
//
//   0  jsoncpp's own reader;
//   1  the strict parser;
//   2  both, compared, with jsoncpp's result returned.
//
// Back end 2 counts how the two parsers compare in four counters of the
// default metrics root, under "/safe_json_parsing/shim/backend2/". Any
// `Backend` value other than 0, 1 and 2 is fatal (see newCharReader).
//
//   jsoncpp_shim::CharReaderBuilder builder;
//   builder.Backend = 0;
//   std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
//   Json::Value value;
//   std::string errors;
//   bool ok = reader->parse(text.data(), text.data() + text.size(), &value,
//                           &errors);
//
// A reader lets no C++ exception escape but std::bad_alloc: a failure inside
// jsoncpp (for example nesting deeper than "stackLimit") is reported as a
// parse failure; running out of memory throws std::bad_alloc (a string that
// jsoncpp could not allocate included, see IsAllocationFailure). Except in
// jsoncpp's own reader (back ends 0 and 2): it reads a number through a
// string stream, which swallows the failure, so that running out of memory
// there reads as a malformed number ("... is not a number").
//
// Thread-safety: a builder and each reader are used by one thread at a time;
// different readers may be used by different threads at once.
#ifndef SAFE_JSON_PARSING_SHIM_JSON_SHIM_H_
#define SAFE_JSON_PARSING_SHIM_JSON_SHIM_H_

#include <cstdint>
#include <memory>

#include "json/reader.h"
#include "json/value.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace jsoncpp_shim {

// Reader factory. Its settings (inherited `settings_`) start as jsoncpp's
// defaults, except for "stackLimit", which is 128, and the additional setting
// "replaceUnpairedSurrogatesWithFFFD", which is false.
class CharReaderBuilder : public Json::CharReaderBuilder {
 public:
  // Default settings (see above) and Backend = 1.
  CharReaderBuilder();
  ~CharReaderBuilder() override;

  // Returns a new reader, owned by the caller, that parses with `Backend`.
  // The strict parser (back ends 1 and 2) takes "stackLimit",
  // "allowComments", "allowTrailingCommas" and
  // "replaceUnpairedSurrogatesWithFFFD" from the settings; raw line breaks
  // in strings stay allowed.
  // REQUIRES: `Backend` is 0, 1 or 2; any other value ends the process with
  // the fatal error "Unexpected value for Backend: " and the value. Settings
  // that cannot be read (a "stackLimit" that is not a number, ...) are
  // fatal too.
  Json::CharReader* newCharReader() const override;

  // The parser back end of the readers made from now on: 0 jsoncpp, 1 strict
  // parser, 2 both.
  int32_t Backend;
};

// The reader made by CharReaderBuilder::newCharReader.
class CharReaderImpl : public Json::CharReader {
 public:
  CharReaderImpl(const CharReaderImpl&) = delete;
  CharReaderImpl& operator=(const CharReaderImpl&) = delete;
  ~CharReaderImpl() override;

  // Parses the bytes [begin, end) as one JSON document into *root. Returns
  // true on success. On failure returns false and, when `errors` is not
  // null, stores the parser's error text in *errors; *root is then null for
  // back end 1 and unspecified otherwise (jsoncpp may leave a partial value
  // in it). Back end 2 returns the strict parser's value when both parsers
  // accept alike and jsoncpp's result, value and error text otherwise.
  // Running out of memory throws std::bad_alloc with *root null.
  // REQUIRES: begin <= end; root is not null.
  bool parse(const char* begin, const char* end, Json::Value* root,
             Json::String* errors) override;

 private:
  friend class CharReaderBuilder;
  CharReaderImpl(int32_t backend, const StrictParseOptions& strict_options,
                 std::unique_ptr<Json::CharReader> jsoncpp_reader);

  const int32_t backend_;
  // Options of the strict parser; used by back ends 1 and 2.
  const StrictParseOptions strict_options_;
  // jsoncpp's reader; present for back ends 0 and 2.
  const std::unique_ptr<Json::CharReader> jsoncpp_reader_;
};

// Whether `error`, thrown by jsoncpp, reports a block that it could not
// allocate: jsoncpp takes a string value's storage from malloc and throws
// Json::RuntimeError ("... Failed to allocate string value buffer") when it
// gets none. Code that builds values treats it as std::bad_alloc.
bool IsAllocationFailure(const Json::RuntimeError& error);

}  // namespace jsoncpp_shim

#endif  // SAFE_JSON_PARSING_SHIM_JSON_SHIM_H_
