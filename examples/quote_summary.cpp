// quote_summary QUOTE_FILE: decodes a raw version 4 TDX quote with the
// installed quote decoder and prints what it claims. Like tdx-evidence
// itself it verifies no signature: a quote that decodes is well-formed, not
// trusted.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/text.h>
#include "read_file.h"

namespace {

void printField(const char* name, std::span<const std::uint8_t> bytes) {
  std::printf("%-14s %s\n", name, tdx::toLowerHex(bytes).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    static_cast<void>(std::fprintf(stderr, "usage: quote_summary QUOTE_FILE\n"));
    return 2;
  }
  std::vector<std::uint8_t> raw;
  if (!examples::readWholeFile(argv[1], raw)) {
    static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[1]));
    return 1;
  }
  const tdx::Result<tdx::quote_decoder::decodedQuote> decoded = tdx::quote_decoder::decodeQuote(raw);
  if (!decoded) {
    static_cast<void>(std::fprintf(stderr, "not a TDX quote: %s\n", decoded.error().message().c_str()));
    return 1;
  }
  const tdx::quote_decoder::decodedQuote& quote = *decoded;
  std::printf("version        %u\n", static_cast<unsigned>(quote.Header.Version));
  std::printf("tee type       0x%x\n", static_cast<unsigned>(quote.Header.TEEType));
  const tdx::quote_decoder::tdQuoteBody& body = quote.TDQuoteBody;
  printField("tdattributes", body.TDAttributes);
  printField("mrtd", body.MRTD);
  for (std::size_t i = 0; i < body.RTMRs.size(); ++i) {
    printField(("rtmr" + std::to_string(i)).c_str(), body.RTMRs[i]);
  }
  printField("reportdata", body.ReportData);
  std::printf("pck chain      %zu bytes\n", quote.SignatureData.QEReportCertData.PCKCertChain.size());
  return 0;
}
