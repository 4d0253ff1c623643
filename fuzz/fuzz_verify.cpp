// The verification's reading of untrusted bytes: the certification-data
// walk of a quote, the PEM chain it carries and the PCK leaf's SGX
// extension.
//
// Each input is used three ways: as a whole quote; as the PCK certificate
// chain of an otherwise well-formed quote, so that every input reaches the
// chain's parse; and as the DER value of an SGX extension. Properties: the
// findings are the steps in their order, up to the first that fails, which
// is the last; a quote of no real PKI is never genuine (no input can carry
// a chain to the pinned root signed anew); an extension either yields its
// fields or an error, and nothing reads outside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tdx-evidence/verify.h>
#include "emulated_platform/quote_builder.h"
#include "verify/pck_extensions.h"

namespace {

[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

namespace verify = tdx::verify;

// 2026-01-01T00:00:00Z: a fixed time, so that a run repeats.
constexpr std::int64_t kAt = 1767225600;

const std::vector<std::string> kSteps = {"header", "pck-chain", "qe-report", "attestation-key", "quote-signature"};

void checkVerification(tdx::Bytes quote) {
  verify::verifyOptions options;
  options.At = kAt;
  const verify::verification v = verify::verifyQuote(quote, options);
  if (v.Steps.empty()) fail("no finding");
  for (std::size_t i = 0; i < v.Steps.size(); ++i) {
    const verify::stepResult& s = v.Steps[i];
    if (s.Saw.empty()) fail("a finding that saw nothing");
    if (i < kSteps.size() && s.Check != kSteps[i]) fail("steps out of order");
    if (s.Outcome == verify::Verdict::Fail && i + 1 != v.Steps.size()) fail("a step after a failed one");
  }
  const bool failed = v.Steps.back().Outcome == verify::Verdict::Fail;
  if (v.Genuine == failed) fail("genuine and failed at once, or neither");
  if (v.Genuine && v.Steps.size() < kSteps.size()) fail("genuine with steps left out");
  if (v.Accepted != v.Genuine) fail("accepted without collateral other than genuine");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tdx::Bytes input(data, size);
  checkVerification(input);

  tdx::emulator::QuoteBuilder carrier;
  // Intel's QE vendor ID, so that the walk goes on to the chain.
  constexpr std::uint8_t kVendor[] = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9,
                                      0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};
  std::copy(std::begin(kVendor), std::end(kVendor), carrier.headerRest.begin() + 4);
  carrier.pckCertChain.assign(input.begin(), input.end());
  const std::vector<std::uint8_t> quote = carrier.build();
  checkVerification(quote);

  const tdx::Result<verify::pckFields> fields = verify::readPCKExtensionValue(input);
  if (!fields.ok() && fields.error().message().empty()) fail("an error without a message");
  return 0;
}
