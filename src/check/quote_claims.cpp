/*
 * Decodes a raw TDX quote with the shared decoder and keeps only its header version and common
 * body fields.
 */
#include "check/quote_claims.h"

#include <utility>

namespace tdx::check {

Result<quoteClaims> decodeClaims(Bytes raw) {
  Result<quote_decoder::decodedAnyQuote> quote = quote_decoder::decodeAnyQuote(raw);
  if (!quote.ok()) return std::move(quote).error();
  return quoteClaims{quote->Header.Version, quote->TDQuoteBody};
}

}  // namespace tdx::check
