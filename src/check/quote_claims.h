// What a quote claims, of either version the companion reads.
#ifndef TDX_EVIDENCE_CHECK_QUOTE_CLAIMS_H_
#define TDX_EVIDENCE_CHECK_QUOTE_CLAIMS_H_

#include <cstdint>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/quote_decoder.h>

namespace tdx::check {

struct quoteClaims {
  std::uint16_t Version = 0;
  quote_decoder::tdQuoteBody Body;  // the fields both versions share
};

// Decodes `raw` as a TDX quote of version 4 or 5, with the decoder's
// checks, and takes its version and the body fields both versions share.
// Fails with the decoder's message.
Result<quoteClaims> decodeClaims(Bytes raw);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_QUOTE_CLAIMS_H_
