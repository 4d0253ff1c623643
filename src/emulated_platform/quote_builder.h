// Builds version 4 and 5 TDX quotes for the emulator, the samples and the tests.
//
// The layout is written out here on its own, from Intel's TDX DCAP quote
// format, rather than through the decoder's encoder, so that the tests
// compare the decoder with an independent statement of the format.
#ifndef TDX_EVIDENCE_EMULATED_PLATFORM_QUOTE_BUILDER_H_
#define TDX_EVIDENCE_EMULATED_PLATFORM_QUOTE_BUILDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tdx::emulator {

// Where the parts of a quote stand, as offsets from its first byte.
inline constexpr std::size_t kQuoteHeaderRestOffset = 8;  // PCE SVN, QE SVN, QE vendor ID, user data
inline constexpr std::size_t kQuoteBodyOffset = 48;
inline constexpr std::size_t kQuoteBodySize = 584;
inline constexpr std::size_t kQuoteSignatureDataOffset = 636;
inline constexpr std::size_t kQuoteQEReportOffset = 770;  // 636 + 134
inline constexpr std::size_t kSmallestQuoteSize = 1226;
// Version 5: the body descriptor sits between the header and the body.
inline constexpr std::size_t kQuoteV5BodyOffset = 54;
inline constexpr std::size_t kTDX15BodyExtraSize = 64;       // TEE_TCB_SVN_2, MRSERVICETD
inline constexpr std::size_t kServiceTDBodyExtraSize = 301;  // those, then the 237 bytes of body type 4's fields

// A version 4 TDX quote assembled from its parts. The defaults make the
// smallest well-formed quote (1226 bytes: no QE authentication data, an
// empty PCK certificate chain, no extra bytes) whose unruled bytes follow a
// pattern of their offset in the quote, so that a field taken from the
// wrong place shows. Each declared length, left unset, is the size of what
// it declares; set, it is written as given whatever follows.
struct QuoteBuilder {
  QuoteBuilder();

  std::uint16_t version = 4;
  std::uint16_t attestationKeyType = 2;
  std::uint32_t teeType = 0x81;
  std::array<std::uint8_t, 40> headerRest{};  // PCE SVN, QE SVN, QE vendor ID, user data
  std::array<std::uint8_t, kQuoteBodySize> body{};
  std::array<std::uint8_t, 128> signatureAndKey{};  // ECDSA signature, attestation key
  std::uint16_t certDataType = 6;
  std::array<std::uint8_t, 448> qeReportAndSignature{};  // QE report, QE report signature
  std::vector<std::uint8_t> qeAuthData;
  std::uint16_t pckCertDataType = 5;
  std::vector<std::uint8_t> pckCertChain;
  std::vector<std::uint8_t> extraBytes;

  std::optional<std::uint32_t> signatureDataSize;  // N
  std::optional<std::uint32_t> certDataSize;       // C
  std::optional<std::uint16_t> qeAuthDataSize;     // A
  std::optional<std::uint32_t> pckCertChainSize;   // S

  // Version 5 only: with a body type, the body descriptor (the type and the
  // body size, which unset is 584 plus the size of `bodyExtra`) is written
  // after the header, and `bodyExtra` after the 584 bytes of `body`.
  std::optional<std::uint16_t> bodyType;
  std::optional<std::uint32_t> bodySize;
  std::vector<std::uint8_t> bodyExtra;  // TEE_TCB_SVN_2 and MRSERVICETD of a TDX 1.5 body

  // The smallest version 5 quote with a body of `type`: 2 (TDX 1.0), 3
  // (TDX 1.5, whose 64 added bytes follow the pattern too) or 4 (TDX 1.5
  // with the service TD, whose 301 added bytes do).
  static QuoteBuilder version5(std::uint16_t type);

  // Puts `bytes` into the TD quote body at quote offset `quoteOffset`.
  QuoteBuilder& setBody(std::size_t quoteOffset, std::span<const std::uint8_t> bytes);
  // Sets all the unruled bytes of the header, body and signature data (not
  // the authentication data, chain or extra bytes) to `value`.
  QuoteBuilder& fill(std::uint8_t value);

  [[nodiscard]] std::vector<std::uint8_t> build() const;
};

// The default quote with `change` applied.
std::vector<std::uint8_t> buildQuote(const std::function<void(QuoteBuilder&)>& change);

// The smallest version 5 quote with a body of `bodyType`, `change` applied.
std::vector<std::uint8_t> buildQuoteV5(std::uint16_t bodyType, const std::function<void(QuoteBuilder&)>& change);

// The measurements of a trust domain that a quote's TD quote body reports.
struct TdMeasurements {
  std::array<std::uint8_t, 8> tdAttributes{};
  std::array<std::uint8_t, 48> mrtd{};
  std::array<std::array<std::uint8_t, 48>, 4> rtmrs{};  // RTMR0 to RTMR3
};

// What the TDX module reports of a trust domain, in the TD quote body of its
// quotes and in its TD reports alike (TEE_TCB_INFO and TDINFO of the TD
// report), in the order of the TD quote body.
struct TdIdentity {
  std::array<std::uint8_t, 16> teeTcbSvn{};
  std::array<std::uint8_t, 48> mrSeam{};
  std::array<std::uint8_t, 48> mrSignerSeam{};
  std::array<std::uint8_t, 8> seamAttributes{};
  std::array<std::uint8_t, 8> tdAttributes{};
  std::array<std::uint8_t, 8> xfam{};
  std::array<std::uint8_t, 48> mrtd{};
  std::array<std::uint8_t, 48> mrConfigId{};
  std::array<std::uint8_t, 48> mrOwner{};
  std::array<std::uint8_t, 48> mrOwnerConfig{};
  std::array<std::array<std::uint8_t, 48>, 4> rtmrs{};
};

// The emulated trust domain with `measurements`: made-up values for the
// rest, each easy to spot in a dump (a run of one byte per field: 03 for
// TEE_TCB_SVN, 5e for MRSEAM, c0 to c2 for the configuration IDs; zero
// MRSIGNERSEAM and SEAMATTRIBUTES, as Intel's own TDX module has them), and
// XFAM e7 02 06 00 00 00 00 00.
TdIdentity emulatedTd(const TdMeasurements& measurements);

// The sample's made-up measurements: TDATTRIBUTES with only bit 28 set
// (00 00 00 10 00 00 00 00), MRTD 48 bytes of 11, RTMR0 to RTMR3 48 bytes
// each of a0, a1, a2 and a3.
TdMeasurements sampleMeasurements();

// The builder of sampleQuote, for a signer to sign.
QuoteBuilder sampleQuoteBuilder(std::span<const std::uint8_t, 64> reportData,
                                const TdMeasurements& measurements = sampleMeasurements());

// A well-formed quote (with a short PCK certificate chain) whose REPORTDATA
// holds `reportData` and whose TD quote body reports emulatedTd(measurements).
std::vector<std::uint8_t> sampleQuote(std::span<const std::uint8_t, 64> reportData,
                                      const TdMeasurements& measurements = sampleMeasurements());

// The report data of the committed sample, samples/quote.bin: 00 01 .. 3f.
std::array<std::uint8_t, 64> sampleReportData();

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATED_PLATFORM_QUOTE_BUILDER_H_
