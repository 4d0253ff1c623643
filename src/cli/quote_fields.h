// The measurement fields of a quote, as parse-quote shows them.
#ifndef TDX_EVIDENCE_CLI_QUOTE_FIELDS_H_
#define TDX_EVIDENCE_CLI_QUOTE_FIELDS_H_

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/quote_decoder.h>
#include "cli/result_records.h"

namespace tdx::cli {

// Decodes `raw` as a version 4 TDX quote and returns REPORTDATA,
// TDATTRIBUTES, MRTD and RTMR0 to RTMR3 as lowercase hexadecimal, in stored
// byte order. Every error begins with "parse quote: "; a decoder's error is
// kept as the cause.
Result<parsedQuotePayload> parseQuote(Bytes raw);

// The seven texts of a record already decoded, after testing that it is a
// version 4 record with a TD quote body of four RTMRs ("parse quote:
// unsupported quote type KIND", "parse quote: missing TD quote body",
// "parse quote: expected exactly 4 RTMRs, got N"). decodeQuote returns only
// records that pass; the tests guard that contract.
Result<parsedQuotePayload> measurementFields(const quote_decoder::decodedQuote& decoded);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_QUOTE_FIELDS_H_
