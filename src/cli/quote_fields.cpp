#include "cli/quote_fields.h"

#include <tuple>
#include <utility>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/text.h>

namespace tdx::cli {
namespace {

// A decoded record always has its TD quote body, and the body the four
// RTMRs that the document shows.
static_assert(std::tuple_size_v<decltype(quote_decoder::tdQuoteBody::RTMRs)> == 4);

// The seven texts of a decoded record.
parsedQuotePayload measurementFields(const quote_decoder::tdQuoteBody& body) {
  parsedQuotePayload out;
  out.ReportData = toLowerHex(body.ReportData);
  out.TDAttributes = toLowerHex(body.TDAttributes);
  out.MRTD = toLowerHex(body.MRTD);
  out.RTMR0 = toLowerHex(body.RTMRs[0]);
  out.RTMR1 = toLowerHex(body.RTMRs[1]);
  out.RTMR2 = toLowerHex(body.RTMRs[2]);
  out.RTMR3 = toLowerHex(body.RTMRs[3]);
  return out;
}

}  // namespace

Result<parsedQuotePayload> parseQuote(Bytes raw) {
  Result<quote_decoder::decodedQuote> decoded = catchOutOfMemory([&] { return quote_decoder::decodeQuote(raw); });
  if (!decoded.ok()) return Error::wrap("parse quote", std::move(decoded).error());
  return measurementFields(decoded->TDQuoteBody);
}

}  // namespace tdx::cli
