/*
 * Defines decodeReportData, which ignores its text and returns an error.
 */
#include "cli/report_data.h"

namespace tdx::cli {

Result<reportData> decodeReportData(std::string_view /*text*/) { return Error("not implemented"); }

}  // namespace tdx::cli
