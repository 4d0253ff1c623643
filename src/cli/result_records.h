// The records of the two result documents: what attest and parse-quote
// hand to the JSON writer, with the key of each field.
#ifndef TDX_EVIDENCE_CLI_RESULT_RECORDS_H_
#define TDX_EVIDENCE_CLI_RESULT_RECORDS_H_

#include <string>

#include "cli/event_list.h"

namespace tdx::cli {

// The document of `attest`.
struct outputPayload {
  std::string QuoteBase64;  // "quoteBase64"
  EventList EventLog;       // "eventLog": always a list, "[]" when empty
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

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_RESULT_RECORDS_H_
