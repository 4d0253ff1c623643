// The version 4 TDX quote layout and its checks.
#ifndef TDX_EVIDENCE_QUOTE_DECODER_QUOTE_DECODER_H_
#define TDX_EVIDENCE_QUOTE_DECODER_QUOTE_DECODER_H_

namespace tdx::quote {}  // namespace tdx::quote

#endif  // TDX_EVIDENCE_QUOTE_DECODER_QUOTE_DECODER_H_
