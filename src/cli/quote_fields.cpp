#include "cli/quote_fields.h"

#include <string>
#include <utility>

#include <tdx-evidence/text.h>

namespace tdx::cli {
namespace {

// The kind of a decoded record, named by its type and the version it holds.
std::string kindName(const quote_decoder::decodedQuote& decoded) {
  return "decodedQuote version " + std::to_string(decoded.Header.Version);
}

}  // namespace

Result<parsedQuotePayload> measurementFields(const quote_decoder::decodedQuote& decoded) {
  if (decoded.Header.Version != quote_decoder::kQuoteVersion) {
    return Error("parse quote: unsupported quote type " + kindName(decoded));
  }
  if (!decoded.TDQuoteBody) return Error("parse quote: missing TD quote body");
  const quote_decoder::tdQuoteBody& body = *decoded.TDQuoteBody;
  if (body.RTMRs.size() != quote_decoder::kRTMRCount) {
    return Error("parse quote: expected exactly 4 RTMRs, got " + std::to_string(body.RTMRs.size()));
  }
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

Result<parsedQuotePayload> parseQuote(Bytes raw) {
  Result<quote_decoder::decodedQuote> decoded = catchOutOfMemory([&] { return quote_decoder::decodeQuote(raw); });
  if (!decoded.ok()) return Error::wrap("parse quote", std::move(decoded).error());
  return measurementFields(*decoded);
}

}  // namespace tdx::cli
