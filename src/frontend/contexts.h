// The contexts that the tool's steps put in front of their causes. The
// companion's findings repeat them, so that a finding reads as attest's
// message for the same fault does (and the troubleshooting table matches
// both).
#ifndef TDX_EVIDENCE_FRONTEND_CONTEXTS_H_
#define TDX_EVIDENCE_FRONTEND_CONTEXTS_H_

#include <string>
#include <string_view>

namespace tdx::frontend {

// Of obtaining the quote from the kernel.
inline constexpr std::string_view kGetQuoteContext = "get TDX quote";
// Of turning the --report-data text into bytes.
inline constexpr std::string_view kDecodeReportDataContext = "decode report data";

// Of reading and of parsing the CCEL at `path`: "read CCEL event log
// \"PATH\"" and "parse CCEL event log \"PATH\"", the path quoted as every
// path in a message is.
std::string readCcelContext(std::string_view path);
std::string parseCcelContext(std::string_view path);

}  // namespace tdx::frontend

#endif  // TDX_EVIDENCE_FRONTEND_CONTEXTS_H_
