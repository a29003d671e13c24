// Writing a generated report as JSON, CSV or PDF, and the download's file name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "reports/model.h"

namespace vantrel::reports {

// Where a writer puts its bytes; an error ends the writing and is returned unchanged.
using Writer = std::function<Status(std::string_view)>;

// Dispatches on the normalised format; any other format fails.
Status Write(const Writer& w, const Report& report, std::string_view format);
// One indented JSON document and a newline.
Status WriteJSON(const Writer& w, const Report& report);
// UTF-8 with a byte-order mark; raw numbers with their unit codes, not display texts. Cells are
// written as they are: one that starts with "=", "+", "-" or "@" is not altered for spreadsheets.
Status WriteCSV(const Writer& w, const Report& report);
// A4 pages, PDF 1.4, the standard Helvetica fonts; handed to the writer in one call.
Status WritePDF(const Writer& w, const Report& report);

// "vantrel-<type>-<YYYYMMDD>-<HHMMSS>.<format>" of the generation time in UTC.
std::string FileName(const Report& report, std::string_view format);
// Every code point outside A-Z, a-z, 0-9, ".", "_" and "-" becomes one "-".
std::string SanitizeFileName(std::string_view name);

}  // namespace vantrel::reports
