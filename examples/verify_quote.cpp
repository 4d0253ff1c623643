// verify_quote QUOTE_FILE [TIME]: verifies a TDX quote offline with
// the installed verification library: its PCK certificate chain to the
// pinned Intel SGX Root CA, the QE report's signature, the binding of the
// attestation key and the quote's signature, at the given time (RFC 3339,
// such as 2026-01-01T00:00:00Z; the current time by default). Prints each step and the PCK leaf's FMSPC;
// exits 0 when the quote is genuine. TCB status and revocation need
// Intel's collateral, which this example does not fetch.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include <tdx-evidence/text.h>
#include <tdx-evidence/verify.h>
#include "read_file.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    static_cast<void>(std::fprintf(stderr, "usage: verify_quote QUOTE_FILE [TIME]\n"));
    return 2;
  }
  std::vector<std::uint8_t> raw;
  if (!examples::readWholeFile(argv[1], raw)) {
    static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[1]));
    return 1;
  }
  tdx::verify::verifyOptions options;
  options.At = static_cast<std::int64_t>(std::time(nullptr));
  if (argc == 3) {
    const tdx::Result<std::int64_t> at = tdx::parseRFC3339(argv[2]);
    if (!at.ok()) {
      static_cast<void>(std::fprintf(stderr, "%s\n", at.error().message().c_str()));
      return 2;
    }
    options.At = *at;
  }
  const tdx::verify::verification result = tdx::verify::verifyQuote(raw, options);
  for (const tdx::verify::stepResult& step : result.Steps) {
    const char* word = step.Outcome == tdx::verify::Verdict::Ok     ? "ok"
                       : step.Outcome == tdx::verify::Verdict::Warn ? "warn"
                                                                    : "FAIL";
    std::printf("%-4s %s: %s\n", word, step.Check.c_str(), step.Saw.c_str());
  }
  if (result.PCK) {
    std::printf("fmspc %s, pce-id %s, pcesvn %u\n", tdx::toLowerHex(result.PCK->FMSPC).c_str(),
                tdx::toLowerHex(result.PCK->PCEID).c_str(), static_cast<unsigned>(result.PCK->PCESVN));
  }
  return result.Genuine ? 0 : 1;
}
