// The two result documents and the one operation that writes them.
#ifndef TDX_EVIDENCE_CLI_JSON_OUTPUT_H_
#define TDX_EVIDENCE_CLI_JSON_OUTPUT_H_

#include <string>
#include <vector>

#include "support/error.h"
#include "support/kernel.h"

namespace tdx::cli {

// One event of the event log that was measured into RTMR0.
struct eventRecord {
  std::string Type;    // "type": the event type's TCG name
  std::string Digest;  // "digest": SHA-384 digest, lowercase hex, or empty
};

// The document of `attest`.
struct outputPayload {
  std::string QuoteBase64;            // "quoteBase64"
  std::vector<eventRecord> EventLog;  // "eventLog": always a list, "[]" when empty
};

// The document of `parse-quote`: TD quote body fields as lowercase hex.
struct parsedQuotePayload {
  std::string ReportData;    // "reportData"
  std::string TDAttributes;  // "tdattributes"
  std::string MRTD;          // "mrtd"
  std::string RTMR0;         // "rtmr0"
  std::string RTMR1;         // "rtmr1"
  std::string RTMR2;         // "rtmr2"
  std::string RTMR3;         // "rtmr3"
};

// The document's text: members one per line in table order, indented by two
// blanks per level, ending in one line feed.
std::string marshalJSON(const outputPayload& payload);
std::string marshalJSON(const parsedQuotePayload& payload);

// Writes the document to `outputPath`: serialised in memory first, then the
// file is opened (created with 0644 under the umask, or truncated keeping
// its permission bits), written and closed. Fails with "write output file
// PATH: CAUSE", CAUSE naming the failed step, the path and the system's text.
Status writeJSON(Kernel& kernel, const std::string& outputPath, const outputPayload& payload);
Status writeJSON(Kernel& kernel, const std::string& outputPath, const parsedQuotePayload& payload);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_JSON_OUTPUT_H_
