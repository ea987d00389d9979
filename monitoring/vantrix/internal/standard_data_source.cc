#include "monitoring/vantrix/internal/standard_data_source.h"

#include "absl/strings/str_cat.h"
#include "strings/html_escape.h"

namespace monitoring::vantrix::internal {

std::string RenderPreformattedHtml(absl::string_view text) {
  return absl::StrCat("<pre class='inline'>", HtmlEscape(text), "</pre>");
}

}  // namespace monitoring::vantrix::internal
