#include "monitoring/vantrix/metric.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace monitoring::vantrix {

Root::~Root() {
  absl::MutexLock lock(&mu_);
  CHECK(metrics_.empty()) << "a metric root destroyed before its metrics";
}

Root& Root::Default() {
  static Root* const root = new Root;
  return *root;
}

void Root::Register(GenericMetric* metric) {
  absl::MutexLock lock(&mu_);
  const bool inserted = metrics_.emplace(metric->name(), metric).second;
  CHECK(inserted) << "metric \"" << metric->name() << "\" defined twice";
}

void Root::Unregister(GenericMetric* metric) {
  absl::MutexLock lock(&mu_);
  auto it = metrics_.find(metric->name());
  if (it != metrics_.end() && it->second == metric) metrics_.erase(it);
}

const GenericMetric* Root::Find(absl::string_view name) const {
  absl::MutexLock lock(&mu_);
  auto it = metrics_.find(name);
  return it == metrics_.end() ? nullptr : it->second;
}

std::vector<MetricSnapshot> Root::Snapshot() const {
  std::vector<MetricSnapshot> out;
  {
    absl::MutexLock lock(&mu_);
    out.reserve(metrics_.size());
    for (const auto& [name, metric] : metrics_) {
      out.push_back(MetricSnapshot{name, metric->kind(),
                                   metric->metadata().description(),
                                   metric->Int64Value()});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const MetricSnapshot& a, const MetricSnapshot& b) {
              return a.name < b.name;
            });
  return out;
}

MetricOptions::MetricOptions(absl::string_view name)
    : name_(name), root_(&Root::Default()) {
  CHECK(!name_.empty()) << "a metric needs a name";
}

MetricOptions& MetricOptions::SetRoot(Root* root) {
  root_ = root;
  return *this;
}

Metadata& Metadata::SetDescription(absl::string_view description) {
  description_ = std::string(description);
  return *this;
}

GenericMetric::GenericMetric(const MetricOptions& options, Metadata metadata)
    : name_(options.name()),
      metadata_(std::move(metadata)),
      root_(options.root()) {
  root_->Register(this);
}

GenericMetric::~GenericMetric() { root_->Unregister(this); }

}  // namespace monitoring::vantrix
