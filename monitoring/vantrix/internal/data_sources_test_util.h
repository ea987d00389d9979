// Test helpers of the data-source tests: an identifier of any name and
// kind, as a collector could hand one to a source that did not make it.
//
//   NamedIdentifier root("nope");                           // Test{nope}
//   NamedIdentifier msm("12x", /*is_manually_sampled_metrics=*/true);
//   source.GetRootInfo(msm);   // INVALID_ARGUMENT from the standard source
//
// For tests only.
#ifndef MONITORING_VANTRIX_INTERNAL_DATA_SOURCES_TEST_UTIL_H_
#define MONITORING_VANTRIX_INTERNAL_DATA_SOURCES_TEST_UTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "monitoring/vantrix/internal/data_sources.h"

namespace monitoring::vantrix::internal::data_source_testing {

class NamedIdentifier final : public RootIdentifier {
 public:
  explicit NamedIdentifier(std::string name, bool is_manually_sampled_metrics = false,
                           std::string tag = "Test")
      : name_(std::move(name)), msm_(is_manually_sampled_metrics), tag_(std::move(tag)) {}

  std::string name() const override { return name_; }
  // "<tag>{<name>}".
  std::string DebugString() const override { return absl::StrCat(tag_, "{", name_, "}"); }
  std::vector<std::string> reserved_list() const override { return {}; }
  std::vector<VantrixRootLabel> labels() const override { return {}; }
  std::vector<VantrixRootLabel> root_labels() const override { return {}; }
  bool is_manually_sampled_metrics() const override { return msm_; }

 private:
  const std::string name_;
  const bool msm_;
  const std::string tag_;
};

}  // namespace monitoring::vantrix::internal::data_source_testing

#endif  // MONITORING_VANTRIX_INTERNAL_DATA_SOURCES_TEST_UTIL_H_
