/*
 * Makes JSON readers that parse with jsoncpp, with the strict parser, or with both. newCharReader
 * checks `Backend` first. It derives strict options from `settings_` only when the strict parser
 * will run, and builds a jsoncpp reader only when jsoncpp will run, then hands both to
 * CharReaderImpl. parse dispatches on `backend_`. Back end 2 parses with jsoncpp into *root, then
 * with the strict parser into a local value, and counts how the two compared in exactly one of
 * four counters. Running out of memory in either parser throws std::bad_alloc with *root reset to
 * null.
 */
#include "safe_json_parsing/shim/json_shim.h"

#include <cstring>
#include <exception>
#include <new>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/genericmetric.h"
#include "monitoring/vantrix/metadata.h"
#include "safe_json_parsing/shim/strict_parser.h"

namespace jsoncpp_shim {
namespace {

// Back ends, the values of CharReaderBuilder::Backend.
constexpr int32_t kJsoncppBackend = 0;
constexpr int32_t kStrictBackend = 1;
constexpr int32_t kCompareBackend = 2;

// LogMessageFatal ends the process; [[noreturn]] lets parse's default case end without a return
// statement.
[[noreturn]] void DieUnexpectedBackend(int32_t backend) {
  ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
      << "Unexpected value for Backend: " << backend;
}

// How the two parsers of back end 2 compared.
monitoring::vantrix::Counter<> agreement_count(
    monitoring::vantrix::MetricOptions("/safe_json_parsing/shim/backend2/agree"),
    monitoring::vantrix::Metadata(
        "Requests that jsoncpp and the strict parser both accepted with equal "
        "values, or both refused."));
// Together with agreement_count, each back end 2 request increments exactly one of these four
// counters.
monitoring::vantrix::Counter<> differing_values_count(
    monitoring::vantrix::MetricOptions(
        "/safe_json_parsing/shim/backend2/values_differ"),
    monitoring::vantrix::Metadata(
        "Requests that jsoncpp and the strict parser both accepted with "
        "different values."));
monitoring::vantrix::Counter<> only_first_accepts_count(
    monitoring::vantrix::MetricOptions(
        "/safe_json_parsing/shim/backend2/only_jsoncpp_accepts"),
    monitoring::vantrix::Metadata(
        "Requests that jsoncpp accepted and the strict parser refused."));
monitoring::vantrix::Counter<> only_second_accepts_count(
    monitoring::vantrix::MetricOptions(
        "/safe_json_parsing/shim/backend2/only_strict_accepts"),
    monitoring::vantrix::Metadata(
        "Requests that the strict parser accepted and jsoncpp refused."));

// The strict parser's options from the builder's settings.
StrictParseOptions StrictOptionsFromSettings(const Json::Value& settings) {
  // Fields not assigned below keep StrictParseOptions' own defaults.
  StrictParseOptions options;
  // jsoncpp's as*() conversions throw when a setting has a type they cannot convert, such as a
  // string "stackLimit"; that becomes a fatal error.
  try {
    options.stack_limit = settings["stackLimit"].asUInt64();
    options.allow_comments = settings["allowComments"].asBool();
    options.allow_trailing_commas = settings["allowTrailingCommas"].asBool();
    options.replace_unpaired_surrogates =
        settings["replaceUnpairedSurrogatesWithFFFD"].asBool();
  } catch (const std::exception& e) {
    ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Bad JSON reader settings: " << e.what();
  }
  return options;
}

// Runs jsoncpp's reader. jsoncpp reports some failures (nesting deeper than
// "stackLimit", among others) by throwing; they become parse failures here,
// except running out of memory, which throws std::bad_alloc.
bool ParseWithJsoncpp(Json::CharReader& reader, const char* begin,
                      const char* end, Json::Value* root,
                      Json::String* errors) {
  try {
    return reader.parse(begin, end, root, errors);
  } catch (const std::bad_alloc&) {
    *root = Json::Value();
    throw;
  } catch (const Json::RuntimeError& e) {
    *root = Json::Value();
    // Json::RuntimeError derives from std::exception, so this handler must come before the general
    // one, or allocation failures would read as parse failures.
    if (IsAllocationFailure(e)) throw std::bad_alloc();
    if (errors != nullptr) *errors = e.what();
    return false;
  } catch (const std::exception& e) {
    *root = Json::Value();
    if (errors != nullptr) *errors = e.what();
    return false;
  }
}

}  // namespace

bool IsAllocationFailure(const Json::RuntimeError& error) {
  // Matches the text anywhere in what(), for example in "... Failed to allocate string value
  // buffer".
  return std::strstr(error.what(), "Failed to allocate") != nullptr;
}

CharReaderBuilder::CharReaderBuilder() : Backend(kStrictBackend) {
  // jsoncpp's own defaults allow much deeper nesting.
  settings_["stackLimit"] = 128;
  settings_["replaceUnpairedSurrogatesWithFFFD"] = false;
}

CharReaderBuilder::~CharReaderBuilder() = default;

Json::CharReader* CharReaderBuilder::newCharReader() const {
  // An invalid `Backend` is fatal here, when the reader is made, instead of on the first parse.
  if (Backend != kJsoncppBackend && Backend != kStrictBackend &&
      Backend != kCompareBackend) {
    DieUnexpectedBackend(Backend);
  }
  StrictParseOptions strict_options;
  // A jsoncpp-only reader never reads the strict settings, so unreadable strict settings are fatal
  // only for back ends 1 and 2.
  if (Backend != kJsoncppBackend) {
    strict_options = StrictOptionsFromSettings(settings_);
  }
  std::unique_ptr<Json::CharReader> jsoncpp_reader;
  if (Backend != kStrictBackend) {
    try {
      // The base builder makes jsoncpp's reader from the same `settings_`.
      jsoncpp_reader.reset(Json::CharReaderBuilder::newCharReader());
    } catch (const std::exception& e) {
      ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
          << "Bad JSON reader settings: " << e.what();
    }
  }
  // For back end 0, strict_options stays default-constructed; for back end 1, jsoncpp_reader stays
  // null. parse touches only what its back end uses.
  return new CharReaderImpl(Backend, strict_options, std::move(jsoncpp_reader));
}

CharReaderImpl::CharReaderImpl(int32_t backend,
                               const StrictParseOptions& strict_options,
                               std::unique_ptr<Json::CharReader> jsoncpp_reader)
    : backend_(backend),
      strict_options_(strict_options),
      jsoncpp_reader_(std::move(jsoncpp_reader)) {}

CharReaderImpl::~CharReaderImpl() = default;

bool CharReaderImpl::parse(const char* begin, const char* end,
                           Json::Value* root, Json::String* errors) {
  switch (backend_) {
    case kJsoncppBackend:
      return ParseWithJsoncpp(*jsoncpp_reader_, begin, end, root, errors);
    case kStrictBackend:
      return StrictParse(begin, end, root, strict_options_, errors);
    case kCompareBackend: {
      const bool jsoncpp_ok =
          ParseWithJsoncpp(*jsoncpp_reader_, begin, end, root, errors);
      Json::Value strict_value;
      bool strict_ok;
      try {
        // Errors are not collected here, so *errors keeps jsoncpp's text.
        strict_ok = StrictParse(begin, end, &strict_value, strict_options_, nullptr);
      } catch (const std::bad_alloc&) {
        *root = Json::Value();
        throw;
      }
      if (jsoncpp_ok) {
        if (!strict_ok) {
          only_first_accepts_count.Increment();
        } else if (*root == strict_value) {
          agreement_count.Increment();
          // When the values compare equal, the caller gets the strict parser's value.
          root->swap(strict_value);
        } else {
          LOG(INFO) << "The JSON parser back ends produced different results; "
                       "returning the result of the first (jsoncpp)";
          differing_values_count.Increment();
        }
      } else if (strict_ok) {
        only_second_accepts_count.Increment();
      } else {
        agreement_count.Increment();
      }
      // jsoncpp's verdict is returned even when only the strict parser accepted; *root then holds
      // whatever jsoncpp left in it.
      return jsoncpp_ok;
    }
    default:
      DieUnexpectedBackend(backend_);
  }
}

}  // namespace jsoncpp_shim
