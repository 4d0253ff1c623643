// The quote encoder: decoded records written back out as quote bytes, for
// the decoder's tests and fuzz targets, which check that a decoded quote is
// the input field for field. Not installed.
#ifndef TDX_EVIDENCE_QUOTE_DECODER_QUOTE_ENCODER_H_
#define TDX_EVIDENCE_QUOTE_DECODER_QUOTE_ENCODER_H_

#include <cstdint>
#include <vector>

#include <tdx-evidence/quote_decoder.h>

namespace tdx::quote_decoder {

// The quote bytes of `quote`: each field in the layout's order, the length
// fields N, C, A and S as stored (not recomputed from the byte strings).
// For a record from decodeQuote this is the decoded input, byte for byte.
std::vector<std::uint8_t> encodeQuote(const decodedQuote& quote);

// The quote bytes of `quote`, as encodeQuote writes them, with the body
// descriptor after the header when the version is 5 and the TDX 1.5 fields
// after the body when present. For a record from decodeAnyQuote this is
// the decoded input, byte for byte.
std::vector<std::uint8_t> encodeAnyQuote(const decodedAnyQuote& quote);

}  // namespace tdx::quote_decoder

#endif  // TDX_EVIDENCE_QUOTE_DECODER_QUOTE_ENCODER_H_
