// The JSON text of the two result documents and the one operation that
// writes them.
#ifndef TDX_EVIDENCE_CLI_JSON_OUTPUT_H_
#define TDX_EVIDENCE_CLI_JSON_OUTPUT_H_

#include <string>

#include <tdx-evidence/error.h>
#include "cli/result_records.h"
#include "tool_support/kernel.h"
#include "tool_support/large_block.h"

namespace tdx::cli {

// The text of a document. An attest document of a large log is about as
// large as the log, so it is held in huge-page-advised memory.
using JsonText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

// The document's text: members one per line in table order, indented by two
// blanks per level, ending in one line feed.
JsonText marshalJSON(const outputPayload& payload);
JsonText marshalJSON(const parsedQuotePayload& payload);

// Writes the document to `outputPath`: serialised in memory first, then
// handed whole to writeOutputFile, so that a failed write leaves an
// existing file as it was (created with 0644 under the umask, or keeping an
// existing file's permission bits, owner and group). Fails with "marshal JSON: cannot
// allocate memory", or "write output file PATH: CAUSE", CAUSE naming the
// failed step, the path and the system's text.
Status writeJSON(Kernel& kernel, const std::string& outputPath, const outputPayload& payload);
Status writeJSON(Kernel& kernel, const std::string& outputPath, const parsedQuotePayload& payload);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_JSON_OUTPUT_H_
