/*
 * Builds TDX quote byte strings for the emulator and for parser tests. QuoteBuilder holds each
 * part of a quote, first filled with a pattern that depends on the part's offset, and build()
 * serialises it inside out: certification data, the signature data that wraps it, then header,
 * optional body descriptor, body, signature data size and trailing bytes, each size field taking
 * its override when set and the real length otherwise. sampleQuote fills a quote with an emulated
 * TD's identity and given report data. The quote lists pair each quote with the parser message it
 * should produce, empty for one that should parse.
 */
#include "emulator/quote_builder.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "support/byte_writer.h"

namespace tdx::emulator {
namespace {

// A byte that depends on its offset without repeating over the length of a
// quote, so that neighbouring fields never hold the same bytes.
std::uint8_t patternByte(std::size_t offset) {
  // Multiplies the offset by 2654435761 modulo 2^32 and keeps the top eight bits: offset 0 gives
  // 0x00, and offset 1 gives 2654435761 >> 24 = 0x9e.
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(offset) * 2654435761u) >> 24);
}

template <std::size_t N>
void fillPattern(std::array<std::uint8_t, N>& part, std::size_t quoteOffset) {
  // Each byte takes its offset in the whole quote, so the same part placed at another offset gets
  // different bytes.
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
  // Only body type 3 gets the extra body bytes, whose pattern continues that of the version 5
  // body; type 2 keeps the bare body.
  if (type == 3) {
    b.bodyExtra.resize(kTDX15BodyExtraSize);
    for (std::size_t i = 0; i < kTDX15BodyExtraSize; ++i) {
      b.bodyExtra[i] = patternByte(kQuoteV5BodyOffset + kQuoteBodySize + i);
    }
  }
  return b;
}

QuoteBuilder& QuoteBuilder::setBody(std::size_t quoteOffset, std::span<const std::uint8_t> bytes) {
  // Offsets are quote offsets, turned into body offsets by subtracting kQuoteBodyOffset; each test
  // subtracts before comparing so no unsigned sum can wrap, and a span that would start or end
  // past the body throws.
  if (quoteOffset < kQuoteBodyOffset || quoteOffset - kQuoteBodyOffset > body.size() ||
      bytes.size() > body.size() - (quoteOffset - kQuoteBodyOffset)) {
    throw std::out_of_range("setBody: outside the TD quote body");
  }
  std::copy(bytes.begin(), bytes.end(), body.begin() + static_cast<std::ptrdiff_t>(quoteOffset - kQuoteBodyOffset));
  return *this;
}

// Leaves bodyExtra, the QE authentication data and the chain as they were.
QuoteBuilder& QuoteBuilder::fill(std::uint8_t value) {
  headerRest.fill(value);
  body.fill(value);
  signatureAndKey.fill(value);
  qeReportAndSignature.fill(value);
  return *this;
}

std::vector<std::uint8_t> QuoteBuilder::build() const {
  // The nested parts are built innermost first, so that each enclosing size field can default to
  // the length actually written.
  std::vector<std::uint8_t> certData;
  ByteWriter cert(certData);
  cert.bytes(qeReportAndSignature);
  // A size override is written as given even when it disagrees with the bytes that follow, which
  // is how the break lists make their malformed quotes.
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
  // Only a builder with a body type, as version5 gives, writes the type and size descriptor
  // between header and body.
  if (bodyType) {
    w.u16(*bodyType);
    w.u32(bodySize.value_or(static_cast<std::uint32_t>(body.size() + bodyExtra.size())));
  }
  w.bytes(body);
  w.bytes(bodyExtra);
  w.u32(signatureDataSize.value_or(static_cast<std::uint32_t>(signatureData.size())));
  w.bytes(signatureData);
  // The extra bytes follow the signature data and are counted in no size field.
  w.bytes(extraBytes);
  return out;
}

// Applies `change` to a default builder before building it.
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
  // REPORTDATA of bytes 0 to 63, each equal to its index.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  return data;
}

TdMeasurements sampleMeasurements() {
  TdMeasurements m;
  m.tdAttributes[3] = 0x10;
  m.mrtd.fill(0x11);
  // RTMR0 is filled with 0xa0, RTMR1 with 0xa1, and so on.
  for (std::size_t i = 0; i < m.rtmrs.size(); ++i) m.rtmrs[i].fill(static_cast<std::uint8_t>(0xa0 + i));
  return m;
}

// Measured fields come from `measurements`; the others are fixed fills, and mrSignerSeam and
// seamAttributes keep their default values.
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
std::vector<std::uint8_t> sampleQuote(std::span<const std::uint8_t, 64> reportData,
                                      const TdMeasurements& measurements) {
  QuoteBuilder b;
  // Zeroing first makes every field not set below zero rather than the offset pattern.
  b.fill(0);
  const TdIdentity td = emulatedTd(measurements);
  b.headerRest[0] = 0x0d;  // PCE SVN 13
  b.headerRest[2] = 0x07;  // QE SVN 7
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
  // The four RTMRs sit 48 bytes apart at 376, 424, 472 and 520, ending at 568 where REPORTDATA
  // begins.
  for (std::size_t i = 0; i < td.rtmrs.size(); ++i) b.setBody(376 + 48 * i, td.rtmrs[i]);
  b.setBody(568, reportData);
  b.qeAuthData.assign(32, 0xa5);
  constexpr std::string_view kChain =
      "-----BEGIN CERTIFICATE-----\n"
      "dGR4LWV2aWRlbmNlIHNhbXBsZSBQQ0sgY2hhaW4sIG5vdCBhIGNlcnRpZmljYXRl\n"
      "-----END CERTIFICATE-----\n";
  b.pckCertChain.assign(kChain.begin(), kChain.end());
  return b.build();
}

std::vector<NamedQuote> wellFormedQuotes() {
  // An empty message marks a quote expected to parse; "smallest" is the default builder, with no
  // authentication data and no chain.
  return {
      {"smallest", buildQuote([](QuoteBuilder&) {}), ""},
      {"sample", sampleQuote(sampleReportData()), ""},
      {"extra_bytes", buildQuote([](QuoteBuilder& b) { b.extraBytes.assign(16, 0xee); }), ""},
      {"auth_data_and_chain", buildQuote([](QuoteBuilder& b) {
         b.qeAuthData.assign(32, 0x5a);
         b.pckCertChain.assign(64, 'p');
       }),
       ""},
  };
}

namespace {

// A change to the default quote that fails one check, with its message.
struct CheckBreak {
  const char* name;
  std::function<void(QuoteBuilder&)> change;
  const char* message;
};

// The checks of the header, which both versions make alike.
std::vector<CheckBreak> headerBreaks() {
  return {
      {"key_type_3", [](QuoteBuilder& b) { b.attestationKeyType = 3; },
       "parsing header failed: attestation key type not supported"},
      {"tee_type_sgx", [](QuoteBuilder& b) { b.teeType = 0; }, "parsing header failed: TEE type is not TDX"},
  };
}

// The checks of N and the signature data, which both versions make alike:
// the numbers are those of the smallest quote, N = 590 (0x24e).
std::vector<CheckBreak> signedPartBreaks() {
  return {
      {"n_beyond", [](QuoteBuilder& b) { b.signatureDataSize = 591; },
       "size of signed data is 0x24e. Expected minimum size of 0x24f"},
      {"n_below_fixed", [](QuoteBuilder& b) { b.signatureDataSize = 100; },
       "size of signed data is 0x64. Expected minimum size of 0x86 for its fixed fields"},
      {"c_mismatch", [](QuoteBuilder& b) { b.certDataSize = 457; },
       "size of certificate data is 0x1c8. Expected size 0x1c9"},
      {"c_below_fixed",
       [](QuoteBuilder& b) {
         // N = 534 still covers the 134 (0x86) bytes of fixed signed fields, while C = 400 falls
         // below the 450 (0x1c2) the certification data needs.
         b.signatureDataSize = 134 + 400;
         b.certDataSize = 400;
       },
       "parsing QE report certification data failed: size is 0x190. Expected minimum size of 0x1c2 for its fixed "
       "fields"},
      {"a_beyond", [](QuoteBuilder& b) { b.qeAuthDataSize = 2; },
       "parsing QE report certification data failed: size is 0x1c8. Expected minimum size of 0x1ca for 0x2 bytes of "
       "QE authentication data"},
      {"pck_type_4", [](QuoteBuilder& b) { b.pckCertDataType = 4; },
       "parsing PCK certification chain failed: PCK certificate chain data type invalid, got 4, expected 5"},
      {"s_mismatch",
       [](QuoteBuilder& b) {
         b.pckCertChain.assign(20, '-');
         // The chain holds 20 bytes while its size field claims 19.
         b.pckCertChainSize = 19;
       },
       "parsing PCK certification chain failed: PCK certificate chain size is 20. Expected size 19"},
      {"cert_type_5", [](QuoteBuilder& b) { b.certDataType = 5; },
       "parsing certification data failed: certification data type invalid, got 5, expected 6"},
  };
}

// Appends one quote per break, each `base` with the break's change, named
// with `prefix` in front.
void appendBreaks(std::vector<NamedQuote>& out, const std::string& prefix, const QuoteBuilder& base,
                  const std::vector<CheckBreak>& breaks) {
  for (const CheckBreak& k : breaks) {
    // Each break starts from its own copy of `base`, so a quote fails just the one check.
    QuoteBuilder b = base;
    k.change(b);
    out.push_back({prefix + k.name, b.build(), k.message});
  }
}

}  // namespace

std::vector<NamedQuote> quotesFailingEachCheck() {
  std::vector<std::uint8_t> cut = buildQuote([](QuoteBuilder&) {});
  // One byte short of the 1020 (0x3fc) that the message names as the least size of a quote.
  cut.resize(1019);
  std::vector<NamedQuote> out = {
      {"empty", {}, "unable to determine quote format since bytes length is less than 2 bytes"},
      {"version_only", {0x04, 0x00}, "raw quote size is 0x2, a TDX quote should have size a minimum size of 0x3fc"},
      {"version_5", buildQuote([](QuoteBuilder& b) { b.version = 5; }), "quote format not supported"},
      {"short", cut, "raw quote size is 0x3fb, a TDX quote should have size a minimum size of 0x3fc"},
  };
  appendBreaks(out, "", QuoteBuilder(), headerBreaks());
  appendBreaks(out, "", QuoteBuilder(), signedPartBreaks());
  return out;
}

std::vector<NamedQuote> wellFormedQuotesV5() {
  return {
      {"v5_tdx10", buildQuoteV5(2, [](QuoteBuilder&) {}), ""},
      {"v5_tdx15", buildQuoteV5(3, [](QuoteBuilder&) {}), ""},
      {"v5_tdx15_auth_data_chain_extra",
       buildQuoteV5(3,
                    [](QuoteBuilder& b) {
                      b.qeAuthData.assign(32, 0x5a);
                      b.pckCertChain.assign(64, 'p');
                      b.extraBytes.assign(16, 0xee);
                    }),
       ""},
  };
}

// The quotes have a TDX 1.5 body, whose descriptor is the one broken.
std::vector<NamedQuote> quotesV5FailingEachCheck() {
  std::vector<std::uint8_t> cut = buildQuoteV5(2, [](QuoteBuilder&) {});
  // One byte short of the 1026 (0x402) named for version 5.
  cut.resize(1025);
  std::vector<NamedQuote> out = {
      {"v5_version_only", {0x05, 0x00}, "raw quote size is 0x2, a TDX quote should have size a minimum size of 0x402"},
      {"v5_version_6", buildQuoteV5(3, [](QuoteBuilder& b) { b.version = 6; }),
       "quote version 6 not supported, expected 4 or 5"},
      {"v5_short", cut, "raw quote size is 0x401, a TDX quote should have size a minimum size of 0x402"},
  };
  const QuoteBuilder base = QuoteBuilder::version5(3);
  appendBreaks(out, "v5_", base, headerBreaks());
  appendBreaks(out, "v5_", base,
               {
                   {"body_type_4", [](QuoteBuilder& b) { b.bodyType = 4; },
                    "parsing body descriptor failed: body type 4 not supported, expected 2 (TDX 1.0) or 3 (TDX 1.5)"},
                   {"body_size_mismatch", [](QuoteBuilder& b) { b.bodySize = 584; },
                    "parsing body descriptor failed: body size is 584. Expected size 648 for body type 3"},
               });
  appendBreaks(out, "v5_", base, signedPartBreaks());
  return out;
}

}  // namespace tdx::emulator
