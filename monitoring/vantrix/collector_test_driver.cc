// A stand-in collector for the tests of the metrics library's read side:
// it does what the evaluator does with requests (parses a few through the
// JSON shim's comparing back end, which counts them), then reads every root,
// metric and cell through the data-source registry, as a collector would,
// and writes what it read to a file.
//
//   vantrix_collector_driver <output file> [flags...]
//
// The file holds, for the roots in name order:
//   root <debug text>
//   label <name> int <value> | bool true|false | string "<C-escaped>"
//   location <name> "<C-escaped value>"
//   kind true|false|none internal_protocol true|false
// then, for each metric of the root in descriptor order,
//   metric <name> <value type name> <value type code>
// and one line per cell:
//   cell int64|double|bool|string|distribution <value> html <HTML>
// Exit status 0; 1 when the file cannot be written; 2 without a file name.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/init_quorix.h"
#include "json/value.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/data_sources.h"
#include "monitoring/vantrix/metric.h"
#include "safe_json_parsing/shim/json_shim.h"

namespace {

using monitoring::vantrix::internal::CellData;
using monitoring::vantrix::internal::DataSourceRegistry;
using monitoring::vantrix::internal::MetricDescriptor;
using monitoring::vantrix::internal::RootIdentifier;

// A count with digit grouping and a text with markup, beside the library's
// own metrics.
monitoring::vantrix::Counter<> collector_count(
    monitoring::vantrix::MetricOptions("/vantrix/test/collector_count"),
    monitoring::vantrix::Metadata("The driver's count."));
monitoring::vantrix::Metric<std::string> collector_text(
    monitoring::vantrix::MetricOptions("/vantrix/test/collector_text"),
    monitoring::vantrix::Metadata("The driver's text."));

// Requests as the evaluator would read them, through the comparing back
// end: three agreements (a refusal by both counts as one), one value that
// the two parsers read differently, and one text only jsoncpp accepts once
// single quotes are allowed.
void ParseRequests() {
  jsoncpp_shim::CharReaderBuilder builder;
  builder.Backend = 2;
  jsoncpp_shim::CharReaderBuilder lenient;
  lenient.Backend = 2;
  lenient.settings_["allowSingleQuotes"] = true;
  const struct {
    const jsoncpp_shim::CharReaderBuilder* builder;
    const char* text;
  } requests[] = {
      {&builder, R"({"name": "GetCost", "args": []})"},
      {&builder, R"({"name": "SetCanvasSize", "args": [10.5, 20]})"},
      {&builder, R"({"name" 1})"},
      {&builder, "[3000000000]"},
      {&lenient, "{'name': 'GetCost'}"},
  };
  for (const auto& request : requests) {
    std::unique_ptr<Json::CharReader> reader(request.builder->newCharReader());
    Json::Value value;
    std::string errors;
    const std::string text = request.text;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  }
}

std::string LabelText(const monitoring::vantrix::VantrixRootLabel& label) {
  struct Printer {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(const std::string& v) const {
      return absl::StrFormat("string \"%s\"", absl::CEscape(v));
    }
    std::string operator()(int64_t v) const { return absl::StrFormat("int %d", v); }
    std::string operator()(bool v) const { return v ? "bool true" : "bool false"; }
  };
  return std::visit(Printer(), label.value);
}

std::string ValueText(const CellData& cell) {
  struct Printer {
    std::string operator()(int64_t v) const { return absl::StrCat("int64 ", v); }
    std::string operator()(double v) const { return absl::StrCat("double ", v); }
    std::string operator()(const std::string& v) const {
      return absl::StrFormat("string \"%s\"", absl::CEscape(v));
    }
    std::string operator()(bool v) const { return v ? "bool true" : "bool false"; }
    std::string operator()(const monitoring::vantrix::Distribution& v) const {
      return absl::StrCat("distribution count ", v.count(), " mean ", v.mean());
    }
  };
  return std::visit(Printer(), cell.value);
}

// Everything the registry says, in the file's line format.
std::string Collect() {
  const DataSourceRegistry& sources = *DataSourceRegistry::Global();
  std::vector<std::unique_ptr<RootIdentifier>> roots = sources.GetRoots();
  std::sort(roots.begin(), roots.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  std::string out;
  for (const std::unique_ptr<RootIdentifier>& root : roots) {
    absl::StrAppend(&out, "root ", root->DebugString(), "\n");
    for (const monitoring::vantrix::VantrixRootLabel& label : root->labels()) {
      absl::StrAppend(&out, "label ", label.name, " ", LabelText(label), "\n");
    }
    absl::StatusOr<monitoring::vantrix::internal::RootInfo> info = sources.GetRootInfo(*root);
    if (!info.ok()) {
      absl::StrAppend(&out, "info ", info.status().ToString(), "\n");
    } else {
      absl::StrAppend(&out, "location ", info->location_label_name.value_or("none"), " \"",
                      absl::CEscape(info->location_label_value.value_or("")), "\"\n");
      absl::StrAppend(&out, "kind ",
                      info->kind.has_value() ? (*info->kind ? "true" : "false") : "none",
                      " internal_protocol ", info->internal_protocol ? "true" : "false", "\n");
    }
    for (const MetricDescriptor& metric : sources.GetMetricsForRoot(*root)) {
      absl::StrAppend(&out, "metric ", metric.name, " ",
                      metric.value_type != nullptr ? metric.value_type->TypeName() : "none", " ",
                      metric.value_type != nullptr ? metric.value_type->EncodedType() : -1, "\n");
      absl::StatusOr<std::vector<CellData>> cells =
          sources.GetCellData(*root, metric.name, {.render_html = true});
      if (!cells.ok()) {
        absl::StrAppend(&out, "cells ", cells.status().ToString(), "\n");
        continue;
      }
      for (const CellData& cell : *cells) {
        absl::StrAppend(&out, "cell ", ValueText(cell), " html ", cell.html, "\n");
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (argc < 2) {
    fprintf(stderr, "usage: %s <output file> [flags...]\n", argv[0]);
    return 2;
  }
  for (int i = 0; i < 1234567; ++i) collector_count.Increment();
  collector_text.Set("a<b, 1234567", /*update_time=*/0);
  ParseRequests();
  const std::string text = Collect();
  FILE* file = fopen(argv[1], "w");
  if (file == nullptr) {
    perror(argv[1]);
    return 1;
  }
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  if (fclose(file) != 0 || !written) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
