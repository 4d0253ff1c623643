/*
 * Assembles TDX quotes from a QuoteBuilder's parts and declared lengths. The constructor patterns
 * every unruled byte by its quote offset, version5 adds a body type and its extras, setBody and
 * fill overwrite parts, and build serialises the result. The sample functions lay emulatedTd's
 * fields and REPORTDATA into a zero-filled builder.
 */
#include "emulated_platform/quote_builder.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "tool_support/byte_writer.h"

namespace tdx::emulator {
namespace {

// A byte that depends on its offset without repeating over the length of a
// quote, so that neighbouring fields never hold the same bytes.
std::uint8_t patternByte(std::size_t offset) {
  // Multiplies the offset by the constant modulo 2^32 and keeps the top eight bits, so
  // neighbouring offsets give differing bytes.
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(offset) * 2654435761u) >> 24);
}

template <std::size_t N>
void fillPattern(std::array<std::uint8_t, N>& part, std::size_t quoteOffset) {
  // Uses the quote offset rather than the index within the part, so a part read from a shifted
  // place shows other bytes.
  for (std::size_t i = 0; i < N; ++i) part[i] = patternByte(quoteOffset + i);
}

}  // namespace

QuoteBuilder::QuoteBuilder() {
  fillPattern(headerRest, kQuoteHeaderRestOffset);
  fillPattern(body, kQuoteBodyOffset);
  fillPattern(signatureAndKey, kQuoteSignatureDataOffset);
  fillPattern(qeReportAndSignature, kQuoteQEReportOffset);
}

QuoteBuilder QuoteBuilder::version5(std::uint16_t type) {
  QuoteBuilder b;
  b.version = 5;
  b.bodyType = type;
  if (type == 3 || type == 4) {
    b.bodyExtra.resize(type == 3 ? kTDX15BodyExtraSize : kServiceTDBodyExtraSize);
    for (std::size_t i = 0; i < b.bodyExtra.size(); ++i) {
      // The extras take the pattern of where they sit in a version 5 quote, starting at offset 54
      // + 584 = 638. Types other than 3 and 4 get none.
      b.bodyExtra[i] = patternByte(kQuoteV5BodyOffset + kQuoteBodySize + i);
    }
  }
  return b;
}

QuoteBuilder& QuoteBuilder::setBody(std::size_t quoteOffset, std::span<const std::uint8_t> bytes) {
  // The checks run in an order in which no subtraction wraps. Example: setBody(568, 64 bytes)
  // starts at body index 520 and ends exactly at 584, while offset 569 would throw.
  if (quoteOffset < kQuoteBodyOffset || quoteOffset - kQuoteBodyOffset > body.size() ||
      bytes.size() > body.size() - (quoteOffset - kQuoteBodyOffset)) {
    throw std::out_of_range("setBody: outside the TD quote body");
  }
  std::copy(bytes.begin(), bytes.end(), body.begin() + static_cast<std::ptrdiff_t>(quoteOffset - kQuoteBodyOffset));
  return *this;
}

QuoteBuilder& QuoteBuilder::fill(std::uint8_t value) {
  headerRest.fill(value);
  body.fill(value);
  signatureAndKey.fill(value);
  qeReportAndSignature.fill(value);
  return *this;
}

std::vector<std::uint8_t> QuoteBuilder::build() const {
  // Built inside out because each length precedes what it measures. With the sizes unset, the
  // certification data is 448 + 2 + 2 + 4 = 456 bytes and N = 128 + 2 + 4 + 456 = 590, so the
  // default quote ends at 636 + 590 = 1226.
  std::vector<std::uint8_t> certData;
  ByteWriter cert(certData);
  cert.bytes(qeReportAndSignature);
  cert.u16(qeAuthDataSize.value_or(static_cast<std::uint16_t>(qeAuthData.size())));
  cert.bytes(qeAuthData);
  cert.u16(pckCertDataType);
  cert.u32(pckCertChainSize.value_or(static_cast<std::uint32_t>(pckCertChain.size())));
  cert.bytes(pckCertChain);

  std::vector<std::uint8_t> signatureData;
  ByteWriter sig(signatureData);
  sig.bytes(signatureAndKey);
  sig.u16(certDataType);
  sig.u32(certDataSize.value_or(static_cast<std::uint32_t>(certData.size())));
  sig.bytes(certData);

  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  w.u16(version);
  w.u16(attestationKeyType);
  w.u32(teeType);
  w.bytes(headerRest);
  // Only a body type adds the six-byte descriptor, which moves the body from offset 48 to 54.
  // Setting version to 5 alone writes no descriptor.
  if (bodyType) {
    w.u16(*bodyType);
    w.u32(bodySize.value_or(static_cast<std::uint32_t>(body.size() + bodyExtra.size())));
  }
  w.bytes(body);
  w.bytes(bodyExtra);
  w.u32(signatureDataSize.value_or(static_cast<std::uint32_t>(signatureData.size())));
  w.bytes(signatureData);
  w.bytes(extraBytes);
  return out;
}

std::vector<std::uint8_t> buildQuote(const std::function<void(QuoteBuilder&)>& change) {
  QuoteBuilder b;
  change(b);
  return b.build();
}

std::vector<std::uint8_t> buildQuoteV5(std::uint16_t bodyType, const std::function<void(QuoteBuilder&)>& change) {
  QuoteBuilder b = QuoteBuilder::version5(bodyType);
  change(b);
  return b.build();
}

std::array<std::uint8_t, 64> sampleReportData() {
  std::array<std::uint8_t, 64> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  return data;
}

TdMeasurements sampleMeasurements() {
  TdMeasurements m;
  m.tdAttributes[3] = 0x10;
  m.mrtd.fill(0x11);
  for (std::size_t i = 0; i < m.rtmrs.size(); ++i) m.rtmrs[i].fill(static_cast<std::uint8_t>(0xa0 + i));
  return m;
}

TdIdentity emulatedTd(const TdMeasurements& measurements) {
  TdIdentity td;
  td.teeTcbSvn.fill(0x03);
  td.mrSeam.fill(0x5e);
  td.tdAttributes = measurements.tdAttributes;
  td.xfam = {0xe7, 0x02, 0x06, 0, 0, 0, 0, 0};
  td.mrtd = measurements.mrtd;
  td.mrConfigId.fill(0xc0);
  td.mrOwner.fill(0xc1);
  td.mrOwnerConfig.fill(0xc2);
  td.rtmrs = measurements.rtmrs;
  return td;
}

// The TD quote body is the identity's fields in order (Intel's TDX DCAP
// quote format), then REPORTDATA; the signatures are zero and the chain a
// short PEM-shaped text that is no certificate at all.
QuoteBuilder sampleQuoteBuilder(std::span<const std::uint8_t, 64> reportData, const TdMeasurements& measurements) {
  QuoteBuilder b;
  // Zeroing first leaves the fields not set below, such as MRSIGNERSEAM and the signatures, zero
  // rather than patterned.
  b.fill(0);
  const TdIdentity td = emulatedTd(measurements);
  b.headerRest[0] = 0x0d;  // PCE SVN 13
  b.headerRest[2] = 0x07;  // QE SVN 7
  // Each offset is the previous one plus its size: MRSEAM sits at 48 + 16 = 64 and RTMR3 at 376 +
  // 3 × 48 = 520. REPORTDATA at 568 ends the body at 632.
  b.setBody(48, td.teeTcbSvn);
  b.setBody(64, td.mrSeam);
  b.setBody(112, td.mrSignerSeam);
  b.setBody(160, td.seamAttributes);
  b.setBody(168, td.tdAttributes);
  b.setBody(176, td.xfam);
  b.setBody(184, td.mrtd);
  b.setBody(232, td.mrConfigId);
  b.setBody(280, td.mrOwner);
  b.setBody(328, td.mrOwnerConfig);
  for (std::size_t i = 0; i < td.rtmrs.size(); ++i) b.setBody(376 + 48 * i, td.rtmrs[i]);
  b.setBody(568, reportData);
  // 32 bytes of QE authentication data set A to 32. Together with the chain, they lengthen the
  // quote past 1226 bytes.
  b.qeAuthData.assign(32, 0xa5);
  constexpr std::string_view kChain =
      "-----BEGIN CERTIFICATE-----\n"
      "dGR4LWV2aWRlbmNlIHNhbXBsZSBQQ0sgY2hhaW4sIG5vdCBhIGNlcnRpZmljYXRl\n"
      "-----END CERTIFICATE-----\n";
  b.pckCertChain.assign(kChain.begin(), kChain.end());
  return b;
}

std::vector<std::uint8_t> sampleQuote(std::span<const std::uint8_t, 64> reportData,
                                      const TdMeasurements& measurements) {
  return sampleQuoteBuilder(reportData, measurements).build();
}

}  // namespace tdx::emulator
