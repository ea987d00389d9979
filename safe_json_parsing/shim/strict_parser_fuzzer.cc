// libFuzzer target over the strict JSON parser.
//
// Every input is parsed
//  * with the request reader's options into jsoncpp values and, when jsoncpp's
//    own reader (same settings) accepts it too, the two values must be equal
//    (see SameValue);
//  * with options chosen by the first byte and callbacks that check every
//    reported string, to reach the other switches.
// A failure must come with one of the parser's error texts and a position,
// and a null value. A document the parser accepts, written back by jsoncpp's
// writer as plain JSON, must read back as the same value. ReplaceInvalidUtf8
// must give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace {

using jsoncpp_shim::StrictParseOptions;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

const char* const kTexts[] = {
    "EOF while parsing a block comment",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `/` or `*` after `/`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

void CheckErrorText(const std::string& error) {
  for (const char* text : kTexts) {
    const size_t n = std::strlen(text);
    if (error.compare(0, n, text) != 0) continue;
    long line = -2, column = -2;
    int consumed = 0;
    const std::string rest = error.substr(n);
    if (std::sscanf(rest.c_str(), " at line %ld column %ld%n", &line, &column,
                    &consumed) == 2 &&
        static_cast<size_t>(consumed) == rest.size() && line >= 1 &&
        column >= 0) {
      return;
    }
  }
  Die("unexpected error text", error);
}

bool IsValidUtf8(const std::string& s) {
  return jsoncpp_shim::ReplaceInvalidUtf8(s) == s;
}

bool g_check_utf8 = true;
void CheckString(const char* data, size_t size) {
  if (g_check_utf8 && !IsValidUtf8(std::string(data, size))) {
    Die("reported string is not UTF-8", std::string(data, size));
  }
}

int g_dummy;
void* Ctx(void*) { return &g_dummy; }
constexpr jsoncpp_shim::ValueBuilderOps kCheckingOps = {
    [](void*) {},
    [](void*, bool) {},
    [](void*, int64_t) {},
    [](void*, uint64_t v) {
      if (v <= 2147483647u) Die("small uint64", std::to_string(v));
    },
    [](void*, double) {},
    [](void*, const char* d, size_t n) { CheckString(d, n); },
    Ctx,
    Ctx,
    [](void*, const char* k, size_t kn) { CheckString(k, kn); },
    [](void*, const char* k, size_t kn, bool) { CheckString(k, kn); },
    [](void*, const char* k, size_t kn, int64_t) { CheckString(k, kn); },
    [](void*, const char* k, size_t kn, uint64_t v) {
      CheckString(k, kn);
      if (v <= 2147483647u) Die("small uint64", std::to_string(v));
    },
    [](void*, const char* k, size_t kn, double) { CheckString(k, kn); },
    [](void*, const char* k, size_t kn, const char* d, size_t n) {
      CheckString(k, kn);
      CheckString(d, n);
    },
    [](void*, const char* k, size_t kn) -> void* {
      CheckString(k, kn);
      return &g_dummy;
    },
    [](void*, const char* k, size_t kn) -> void* {
      CheckString(k, kn);
      return &g_dummy;
    },
};

Json::CharReader* JsoncppReader() {
  Json::CharReaderBuilder builder;
  builder.settings_["stackLimit"] = 128;
  return builder.newCharReader();
}

// jsoncpp's equality, except that an int and a uint of the same number are
// equal: this jsoncpp types the integers from 2^31 to 2^63 - 1 as int where
// the strict parser reports uint.
bool SameValue(const Json::Value& a, const Json::Value& b) {
  const bool a_integer = a.type() == Json::intValue || a.type() == Json::uintValue;
  const bool b_integer = b.type() == Json::intValue || b.type() == Json::uintValue;
  if (a_integer && b_integer && a.type() != b.type()) {
    const Json::Value& i = a.type() == Json::intValue ? a : b;
    const Json::Value& u = a.type() == Json::intValue ? b : a;
    return i.asLargestInt() >= 0 &&
           static_cast<Json::LargestUInt>(i.asLargestInt()) == u.asLargestUInt();
  }
  if (a.type() != b.type()) return false;
  if (a.isArray()) {
    if (a.size() != b.size()) return false;
    for (Json::ArrayIndex k = 0; k < a.size(); ++k) {
      if (!SameValue(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.isObject()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const char* key_end;
      const char* key = it.memberName(&key_end);
      const Json::Value* other = b.find(key, key_end);
      if (other == nullptr || !SameValue(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Plain JSON with every double written so that it reads back exactly and
// every character beyond ASCII as a \u escape.
std::string Show(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["precision"] = 17;
  return Json::writeString(w, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* const begin = reinterpret_cast<const char*>(data);
  const char* const end = begin + size;

  // 1. The request reader's options, against jsoncpp.
  StrictParseOptions request;
  request.allow_trailing_commas = true;
  Json::Value strict;
  std::string error;
  const bool strict_ok =
      jsoncpp_shim::StrictParse(begin, end, &strict, request, &error);
  if (!strict_ok) {
    CheckErrorText(error);
    if (!strict.isNull()) Die("value not null after a failure", error);
  }
  static Json::CharReader* const reader = JsoncppReader();
  Json::Value library;
  bool library_ok;
  try {
    library_ok = reader->parse(begin, end, &library, nullptr);
  } catch (const std::exception&) {
    library_ok = false;
  }
  if (strict_ok && library_ok && !SameValue(strict, library)) {
    Die("the parsers differ", "strict:  " + Show(strict) +
                                  "\njsoncpp: " + Show(library) +
                                  "\ninput:   " + std::string(begin, size));
  }

  // 2. What was accepted reads back from its plain JSON text, without any
  // leniency.
  if (strict_ok) {
    const std::string written = Show(strict);
    StrictParseOptions plain;
    plain.allow_comments = false;
    plain.allow_raw_line_breaks_in_strings = false;
    plain.stack_limit = 1000;
    Json::Value again;
    std::string again_error;
    if (!jsoncpp_shim::StrictParse(written.data(), written.data() + written.size(),
                                   &again, plain, &again_error)) {
      Die("written value does not read back", again_error + "\n" + written);
    }
    if (!(again == strict) || again.type() != strict.type()) {
      Die("written value reads back differently",
          written + "\n" + Show(again));
    }
  }

  // 3. Options from the first byte, checking callbacks.
  if (size > 0) {
    const uint8_t b = data[0];
    StrictParseOptions options;
    options.allow_trailing_commas = b & 1;
    options.replace_unpaired_surrogates = b & 2;
    options.allow_comments = b & 4;
    options.allow_raw_line_breaks_in_strings = b & 8;
    options.allow_raw_control_chars_in_strings = b & 16;
    options.allow_invalid_utf8_in_strings = b & 32;
    options.allow_escaped_single_quote = b & 64;
    options.stack_limit = (b & 128) ? 3 : 128;
    g_check_utf8 = !options.allow_invalid_utf8_in_strings;
    jsoncpp_shim::StrictParseError e;
    if (!jsoncpp_shim::StrictParseBytes(begin + 1, size - 1, options,
                                        kCheckingOps, nullptr, &e)) {
      if (e.message == nullptr) Die("failure without a message", "");
      CheckErrorText(e.message);
    } else if (e.message != nullptr) {
      Die("success with a message", e.message);
    }
  }

  // 4. Echoing request bytes.
  const std::string echoed =
      jsoncpp_shim::ReplaceInvalidUtf8(std::string(begin, size));
  if (!IsValidUtf8(echoed)) Die("echoed text is not UTF-8", echoed);
  return 0;
}
