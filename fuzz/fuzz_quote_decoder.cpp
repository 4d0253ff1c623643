// Quote decoding on arbitrary bytes, as a version 4 quote (decodeQuote)
// and as a quote of either version (decodeAnyQuote).
//
// Properties: an accepted input carries the type codes the decoder demands
// and length fields that each equal the bytes they declare (N + 636 <= L,
// C = N - 134, 456 + A <= C, A and S the sizes of their byte strings, the
// extra bytes all that follows the signature data); and encodeQuote writes
// the record back out as the input, byte for byte. A rejected input is
// rejected with a message of the shape of one of the decoder's
// messages (numbers aside); by decodeQuote, any version but 4 with "quote
// format not supported" alone. decodeAnyQuote accepts a version 4 input
// exactly when decodeQuote does, with the same parts; an input it accepts
// has the properties above, a body descriptor whose size is its type's and
// the TDX 1.5 fields exactly for that type, and encodeAnyQuote writes it
// back out as the input. The TD quote body with its
// four RTMRs and the fixed widths of the other fields are those of their
// types.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tdx-evidence/quote_decoder.h>
#include "emulated_platform/quote_builder.h"
#include "quote_decoder/quote_encoder.h"
#include "testing/quote_corpus.h"

namespace {

namespace qd = tdx::quote_decoder;

static_assert(std::tuple_size_v<decltype(qd::tdQuoteBody::MRTD)> == 48);
static_assert(std::tuple_size_v<decltype(qd::tdQuoteBody::TDAttributes)> == 8);
static_assert(std::tuple_size_v<decltype(qd::tdQuoteBody::ReportData)> == 64);
static_assert(std::tuple_size_v<qd::Measurement> == 48);

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

// `m` with each number, decimal or hexadecimal after "0x", as "#".
std::string shapeOf(std::string_view m) {
  std::string shape;
  for (std::size_t i = 0; i < m.size();) {
    const bool hex = m.substr(i).starts_with("0x");
    const std::size_t start = hex ? i + 2 : i;
    std::size_t end = start;
    const auto digit = [&](char c) { return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'); };
    while (end < m.size() && digit(m[end])) ++end;
    if (end == start) {
      shape += m[i++];
    } else {
      shape += '#';
      i = end;
    }
  }
  return shape;
}

// Whether `m` is the refusal of a blob that is no DCAP quote at all:
// "not a DCAP quote (N bytes, starts with H)", H its first 8 bytes in hex.
bool isNotDcapMessage(std::string_view m) {
  constexpr std::string_view kStart = "not a DCAP quote (";
  constexpr std::string_view kMiddle = " bytes, starts with ";
  if (!m.starts_with(kStart) || !m.ends_with(")")) return false;
  const std::string_view inner = m.substr(kStart.size(), m.size() - kStart.size() - 1);
  const std::size_t middle = inner.find(kMiddle);
  if (middle == std::string_view::npos || middle == 0) return false;
  const std::string_view count = inner.substr(0, middle);
  const std::string_view hex = inner.substr(middle + kMiddle.size());
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  return std::all_of(count.begin(), count.end(), isDigit) && hex.size() == 16 &&
         std::all_of(hex.begin(), hex.end(), isHex);
}

// Whether `m` has the shape of one of the decoder's messages, as the seed
// quotes give them, one for each check.
bool knownMessage(std::string_view m) {
  static const std::set<std::string> kShapes = [] {
    std::set<std::string> shapes;
    for (const tdx::testing::NamedQuote& q : tdx::testing::quotesFailingEachCheck()) shapes.insert(shapeOf(q.message));
    for (const tdx::testing::NamedQuote& q : tdx::testing::quotesV5FailingEachCheck()) {
      shapes.insert(shapeOf(q.message));
    }
    return shapes;
  }();
  return kShapes.contains(shapeOf(m)) || isNotDcapMessage(m);
}

// The properties of the parts that follow the body, which both versions
// share; `bodyEnd` is the offset of N.
template <typename Record>
void checkSignedPart(const Record& q, std::size_t size, std::size_t bodyEnd) {
  const qd::quoteSignatureData& sig = q.SignatureData;
  const qd::qeReportCertificationData& cert = sig.QEReportCertData;
  if (q.Header.AttestationKeyType != 2 || q.Header.TEEType != 0x81) fail("header");
  if (sig.CertDataType != 6 || cert.PCKCertDataType != 5) fail("certification data types");

  const std::size_t n = q.SignatureDataSize;
  const std::size_t start = bodyEnd + 4;
  if (n > size || size - n < start) fail("N + start <= L");
  if (sig.CertDataSize != n - 134) fail("C = N - 134");
  if (456 + std::size_t{cert.QEAuthDataSize} > sig.CertDataSize) fail("456 + A <= C");
  if (cert.QEAuthData.size() != cert.QEAuthDataSize) fail("A");
  if (cert.PCKCertChain.size() != cert.PCKCertChainSize) fail("S");
  if (std::size_t{cert.PCKCertChainSize} != sig.CertDataSize - 456 - cert.QEAuthDataSize) fail("S = C - 456 - A");
  if (q.ExtraBytes.size() != size - start - n) fail("extra bytes");
}

bool sameBytes(const std::vector<std::uint8_t>& a, tdx::Bytes b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// decodeAnyQuote on the input, against decodeQuote's verdict `v4`.
void checkAnyQuote(tdx::Bytes input, const tdx::Result<qd::decodedQuote>& v4) {
  const tdx::Result<qd::decodedAnyQuote> r = qd::decodeAnyQuote(input);
  const tdx::Read<std::uint16_t> version = tdx::ByteReader(input).u16();
  const bool version4 = version && *version == 4;
  if (version4 && r.ok() != v4.ok()) fail("version 4 verdicts");
  if (!r.ok()) {
    if (version4 && r.error().message() != v4.error().message()) fail("version 4 messages");
    if (!knownMessage(r.error().message())) fail("unexpected message");
    return;
  }
  const qd::decodedAnyQuote& q = *r;
  if (version4) {
    if (q.BodyType != 2 || q.BodySize != 584 || q.TDX15Fields || q.ServiceTDFields) fail("version 4 body");
    if (!sameBytes(qd::encodeQuote(*v4), input)) fail("version 4 round trip");
  } else {
    if (q.Header.Version != 5) fail("version");
    const bool tdx15 = q.BodyType == 3;
    const bool serviceTD = q.BodyType == 4;
    if ((!tdx15 && !serviceTD && q.BodyType != 2) || q.BodySize != (serviceTD ? 885u : tdx15 ? 648u : 584u)) {
      fail("body descriptor");
    }
    if (q.TDX15Fields.has_value() != (tdx15 || serviceTD)) fail("TDX 1.5 fields");
    if (q.ServiceTDFields.has_value() != serviceTD) fail("service TD fields");
  }
  checkSignedPart(q, input.size(), version4 ? 632 : 54 + std::size_t{q.BodySize});
  if (!sameBytes(qd::encodeAnyQuote(q), input)) fail("round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tdx::Bytes input(data, size);
  const tdx::Result<qd::decodedQuote> r = qd::decodeQuote(input);
  checkAnyQuote(input, r);
  if (!r.ok()) {
    const std::string& m = r.error().message();
    // Any version but 4 has the one message, whatever the bytes hold.
    const tdx::Read<std::uint16_t> version = tdx::ByteReader(input).u16();
    if (version && *version != 4 && m != "quote format not supported") fail("another version's message");
    if (isNotDcapMessage(m) || !knownMessage(m)) fail("unexpected message");
    return 0;
  }
  const qd::decodedQuote& q = *r;
  if (q.Header.Version != 4) fail("version");
  checkSignedPart(q, size, 632);
  if (!sameBytes(qd::encodeQuote(q), input)) fail("round trip");
  return 0;
}
