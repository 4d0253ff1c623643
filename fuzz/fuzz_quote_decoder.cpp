// Quote decoding on arbitrary bytes.
//
// Properties: an accepted input carries the type codes the decoder demands
// and length fields that each equal the bytes they declare (N + 636 <= L,
// C = N - 134, 456 + A <= C, A and S the sizes of their byte strings, the
// extra bytes all that follows the signature data); and encodeQuote writes
// the record back out as the input, byte for byte. A rejected input is
// rejected with one of the decoder's messages. The TD quote body with its
// four RTMRs and the fixed widths of the other fields are those of their
// types.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quote_decoder/quote_decoder.h"

namespace {

namespace qd = tdx::quote_decoder;

static_assert(std::tuple_size_v<decltype(qd::tdQuoteBody::MRTD)> == 48);
static_assert(std::tuple_size_v<decltype(qd::tdQuoteBody::TDAttributes)> == 8);
static_assert(std::tuple_size_v<decltype(qd::tdQuoteBody::ReportData)> == 64);
static_assert(std::tuple_size_v<qd::Measurement> == 48);

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

// Whether `m` is one of the decoder's messages: a fixed text, or a text
// with a number between `prefix` and `suffix`.
bool knownMessage(std::string_view m) {
  struct Form {
    std::string_view prefix;
    std::string_view suffix;
    bool fixed;
  };
  static constexpr Form kForms[] = {
      {"unable to determine quote format since bytes length is less than 2 bytes", "", true},
      {"quote format not supported", "", true},
      {"raw quote size is 0x", ", a TDX quote should have size a minimum size of 0x3fc", false},
      {"parsing header failed: attestation key type not supported", "", true},
      {"parsing header failed: TEE type is not TDX", "", true},
      {"size of signed data is 0x", "", false},
      {"size of certificate data is 0x", "", false},
      {"parsing QE report certification data failed: size is 0x", "", false},
      {"parsing PCK certification chain failed: PCK certificate chain data type invalid, got ", ", expected 5", false},
      {"parsing PCK certification chain failed: PCK certificate chain size is ", "", false},
      {"parsing certification data failed: certification data type invalid, got ", ", expected 6", false},
  };
  for (const Form& f : kForms) {
    if (f.fixed ? m == f.prefix
                : m.size() > f.prefix.size() + f.suffix.size() && m.starts_with(f.prefix) && m.ends_with(f.suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tdx::Bytes input(data, size);
  const tdx::Result<qd::decodedQuote> r = qd::decodeQuote(input);
  if (!r.ok()) {
    if (!knownMessage(r.error().message())) fail("unexpected message");
    return 0;
  }
  const qd::decodedQuote& q = *r;
  const qd::quoteSignatureData& sig = q.SignatureData;
  const qd::qeReportCertificationData& cert = sig.QEReportCertData;
  if (q.Header.Version != 4 || q.Header.AttestationKeyType != 2 || q.Header.TEEType != 0x81) fail("header");
  if (sig.CertDataType != 6 || cert.PCKCertDataType != 5) fail("certification data types");

  const std::size_t n = q.SignatureDataSize;
  if (n > size || size - n < 636) fail("N + 636 <= L");
  if (sig.CertDataSize != n - 134) fail("C = N - 134");
  if (456 + std::size_t{cert.QEAuthDataSize} > sig.CertDataSize) fail("456 + A <= C");
  if (cert.QEAuthData.size() != cert.QEAuthDataSize) fail("A");
  if (cert.PCKCertChain.size() != cert.PCKCertChainSize) fail("S");
  if (std::size_t{cert.PCKCertChainSize} != sig.CertDataSize - 456 - cert.QEAuthDataSize) fail("S = C - 456 - A");
  if (q.ExtraBytes.size() != size - 636 - n) fail("extra bytes");

  const std::vector<std::uint8_t> again = qd::encodeQuote(q);
  if (again.size() != size || !std::equal(again.begin(), again.end(), input.begin())) fail("round trip");
  return 0;
}
