// The measurement fields of a quote, as parse-quote shows them.
#ifndef TDX_EVIDENCE_CLI_QUOTE_FIELDS_H_
#define TDX_EVIDENCE_CLI_QUOTE_FIELDS_H_

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include "cli/result_records.h"

namespace tdx::cli {

// Decodes `raw` as a version 4 TDX quote and returns REPORTDATA,
// TDATTRIBUTES, MRTD and RTMR0 to RTMR3 as lowercase hexadecimal, in stored
// byte order. Every error is "parse quote: " and the decoder's error, which
// is kept as the cause.
Result<parsedQuotePayload> parseQuote(Bytes raw);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_QUOTE_FIELDS_H_
