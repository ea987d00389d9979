#include "safe_json_parsing/shim/json_shim.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/logging.h"

namespace jsoncpp_shim {
namespace {

// Back ends, the values of CharReaderBuilder::Backend.
constexpr int32_t kJsoncppBackend = 0;
constexpr int32_t kStrictBackend = 1;
constexpr int32_t kCompareBackend = 2;

[[noreturn]] void DieUnexpectedBackend(int32_t backend) {
  ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
      << "Unexpected value for Backend: " << backend;
}

// Back ends 1 and 2 need the strict parser, which this build does not have
// yet.
[[noreturn]] void DieBackendNotBuilt(int32_t backend) {
  ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
      << "JSON parser back end " << backend
      << " (strict parser) is not available in this build; use back end "
      << kJsoncppBackend;
}

// Runs jsoncpp's reader. jsoncpp reports some failures (nesting deeper than
// "stackLimit", among others) by throwing; they become parse failures here.
bool ParseWithJsoncpp(Json::CharReader& reader, const char* begin,
                      const char* end, Json::Value* root,
                      Json::String* errors) {
  try {
    return reader.parse(begin, end, root, errors);
  } catch (const std::exception& e) {
    *root = Json::Value();
    if (errors != nullptr) *errors = e.what();
    return false;
  }
}

}  // namespace

CharReaderBuilder::CharReaderBuilder() : Backend(kStrictBackend) {
  // jsoncpp's own defaults allow much deeper nesting.
  settings_["stackLimit"] = 128;
  settings_["replaceUnpairedSurrogatesWithFFFD"] = false;
}

CharReaderBuilder::~CharReaderBuilder() = default;

Json::CharReader* CharReaderBuilder::newCharReader() const {
  switch (Backend) {
    case kJsoncppBackend: {
      std::unique_ptr<Json::CharReader> jsoncpp_reader;
      try {
        jsoncpp_reader.reset(Json::CharReaderBuilder::newCharReader());
      } catch (const std::exception& e) {
        ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
            << "Bad JSON reader settings: " << e.what();
      }
      return new CharReaderImpl(Backend, std::move(jsoncpp_reader));
    }
    case kStrictBackend:
    case kCompareBackend:
      DieBackendNotBuilt(Backend);
    default:
      DieUnexpectedBackend(Backend);
  }
}

CharReaderImpl::CharReaderImpl(int32_t backend,
                               std::unique_ptr<Json::CharReader> jsoncpp_reader)
    : backend_(backend), jsoncpp_reader_(std::move(jsoncpp_reader)) {}

CharReaderImpl::~CharReaderImpl() = default;

bool CharReaderImpl::parse(const char* begin, const char* end,
                           Json::Value* root, Json::String* errors) {
  switch (backend_) {
    case kJsoncppBackend:
      return ParseWithJsoncpp(*jsoncpp_reader_, begin, end, root, errors);
    case kStrictBackend:
    case kCompareBackend:
      DieBackendNotBuilt(backend_);
    default:
      DieUnexpectedBackend(backend_);
  }
}

}  // namespace jsoncpp_shim
