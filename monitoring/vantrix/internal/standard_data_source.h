// The standard data source, through which a collector reads the roots and
// their metrics. Least form: only the HTML rendering of preformatted values,
// which string cells share with it.
//
//   RenderPreformattedHtml("a < b\n  c")
//   // "<pre class='inline'>a &lt; b\n  c</pre>"
//
// Thread-safety: pure functions.
#ifndef MONITORING_VANTRIX_INTERNAL_STANDARD_DATA_SOURCE_H_
#define MONITORING_VANTRIX_INTERNAL_STANDARD_DATA_SOURCE_H_

#include <string>

#include "absl/strings/string_view.h"

namespace monitoring::vantrix::internal {

// "<pre class='inline'>" + HtmlEscape(text) + "</pre>": the five markup
// characters escaped, white space kept as it is.
std::string RenderPreformattedHtml(absl::string_view text);

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_STANDARD_DATA_SOURCE_H_
