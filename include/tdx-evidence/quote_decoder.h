// The TDX quote layouts of versions 4 and 5 and their checks.
//
// decodeQuote reads a raw Intel TDX quote of the DCAP quote format, version
// 4, with an ECDSA-256 (P-256) attestation key and QE report certification
// data that ends in a PCK certificate chain, and copies every field into a
// decodedQuote. It tests the version, the type codes and every declared
// length; it verifies no signature, key or certificate, so a quote that
// decodes is well-formed, not trusted.
//
// Version 5, which quote generation on TDX 1.5 hosts can hand out, puts a
// body descriptor (body type and size) between the same header and the TD
// quote body, whose TDX 1.5 form adds two fields, and whose body type 4
// adds to those the TD's identity and its service TD's binding; the
// signature data is that of version 4. decodeQuoteV5 reads it with the same checks, and
// decodeAnyQuote takes a quote of either version into one record.
#ifndef TDX_EVIDENCE_QUOTE_DECODER_H_
#define TDX_EVIDENCE_QUOTE_DECODER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>

namespace tdx::quote_decoder {

// Type codes of the format.
inline constexpr std::uint16_t kQuoteVersion = 4;
inline constexpr std::uint16_t kQuoteVersion5 = 5;
// Body types of the version 5 body descriptor.
inline constexpr std::uint16_t kBodyTypeTDX10 = 2;
inline constexpr std::uint16_t kBodyTypeTDX15 = 3;
inline constexpr std::uint16_t kBodyTypeTDX15ServiceTD = 4;  // the TDX 1.5 body, the TD's identity and service TD
inline constexpr std::uint16_t kAttestationKeyTypeECDSA256P256 = 2;
inline constexpr std::uint32_t kTEETypeTDX = 0x81;
inline constexpr std::uint16_t kCertDataTypeQEReport = 6;
inline constexpr std::uint16_t kCertDataTypePCKCertChain = 5;

// Top level: header, TD quote body, the 32-bit length N of the quote
// signature data, the N bytes of signature data, then any extra bytes.
inline constexpr std::size_t kVersionSize = 2;
inline constexpr std::size_t kQuoteHeaderSize = 48;
inline constexpr std::size_t kTDQuoteBodyOffset = 48;
inline constexpr std::size_t kTDQuoteBodySize = 584;
inline constexpr std::size_t kSignatureDataSizeOffset = 632;
inline constexpr std::size_t kSignatureDataOffset = 636;
// The least input whose header and body are examined at all.
inline constexpr std::size_t kMinQuoteSize = 1020;
// The least input that can decode: N = 590, C = 456, A = 0, S = 0.
inline constexpr std::size_t kSmallestQuoteSize = 1226;

// Version 5: the header, the 16-bit body type and the 32-bit body size,
// the body, then N and the signature data as in version 4.
inline constexpr std::size_t kBodyDescriptorSize = 6;
inline constexpr std::size_t kV5BodyOffset = 54;
inline constexpr std::size_t kTDX15BodySize = 648;           // the TDX 1.0 body, TEE_TCB_SVN_2, MRSERVICETD
inline constexpr std::size_t kTDX15ServiceTDBodySize = 885;  // the TDX 1.5 body and the fields of body type 4
// Fields of body type 4 after the TDX 1.5 body.
inline constexpr std::size_t kTDIDSize = 32;
inline constexpr std::size_t kDevInfoSize = 48;
inline constexpr std::size_t kServTDAttrSize = 8;
inline constexpr std::size_t kInitTEEFMSPCSize = 12;
// The least version 5 input whose header, descriptor and body are
// examined: the version 4 minimum and the descriptor, which covers either
// body and N.
inline constexpr std::size_t kMinQuoteV5Size = 1026;

// Header fields after the version, attestation key type and TEE type.
inline constexpr std::size_t kPCESVNSize = 2;
inline constexpr std::size_t kQESVNSize = 2;
inline constexpr std::size_t kQEVendorIDSize = 16;
inline constexpr std::size_t kUserDataSize = 20;

// TD quote body fields.
inline constexpr std::size_t kTEETCBSVNSize = 16;
inline constexpr std::size_t kMeasurementSize = 48;  // every MR* and RTMR field
inline constexpr std::size_t kAttributesSize = 8;    // SEAMATTRIBUTES, TDATTRIBUTES, XFAM
inline constexpr std::size_t kRTMRCount = 4;
inline constexpr std::size_t kTDReportDataSize = 64;

// Quote signature data: signature, attestation key, certification data
// type and size C, then C bytes of QE report certification data.
inline constexpr std::size_t kECDSASignatureSize = 64;
inline constexpr std::size_t kECDSAKeySize = 64;
inline constexpr std::size_t kSignatureDataFixedSize = 134;

// QE report certification data: QE report, its signature, the 16-bit size
// A of the QE authentication data, A bytes of it, then the PCK
// certification data type, the 32-bit chain size S and S bytes of chain.
inline constexpr std::size_t kQEReportSize = 384;
inline constexpr std::size_t kQEReportSignatureSize = 64;
inline constexpr std::size_t kQEAuthDataOffset = 450;
inline constexpr std::size_t kPCKCertChainHeaderSize = 6;

// QE report (an SGX report body) fields.
inline constexpr std::size_t kCPUSVNSize = 16;
inline constexpr std::size_t kQEReserved1Size = 28;
inline constexpr std::size_t kQEAttributesSize = 16;
inline constexpr std::size_t kMREnclaveSize = 32;
inline constexpr std::size_t kQEReserved2Size = 32;
inline constexpr std::size_t kMRSignerSize = 32;
inline constexpr std::size_t kQEReserved3Size = 96;
inline constexpr std::size_t kQEReserved4Size = 60;
inline constexpr std::size_t kQEReportDataSize = 64;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;
using Measurement = ByteArray<kMeasurementSize>;

struct quoteHeader {
  std::uint16_t Version = 0;
  std::uint16_t AttestationKeyType = 0;
  std::uint32_t TEEType = 0;
  ByteArray<kPCESVNSize> PCESVN{};
  ByteArray<kQESVNSize> QESVN{};
  ByteArray<kQEVendorIDSize> QEVendorID{};
  ByteArray<kUserDataSize> UserData{};
};

// The TD quote body, every field in stored byte order.
struct tdQuoteBody {
  ByteArray<kTEETCBSVNSize> TEETCBSVN{};
  Measurement MRSEAM{};
  Measurement MRSignerSEAM{};
  ByteArray<kAttributesSize> SEAMAttributes{};
  ByteArray<kAttributesSize> TDAttributes{};
  ByteArray<kAttributesSize> XFAM{};
  Measurement MRTD{};
  Measurement MRConfigID{};
  Measurement MROwner{};
  Measurement MROwnerConfig{};
  std::array<Measurement, kRTMRCount> RTMRs{};  // RTMR0 first
  ByteArray<kTDReportDataSize> ReportData{};
};

// The quoting enclave's report.
struct qeReport {
  ByteArray<kCPUSVNSize> CPUSVN{};
  std::uint32_t MiscSelect = 0;
  ByteArray<kQEReserved1Size> Reserved1{};
  ByteArray<kQEAttributesSize> Attributes{};
  ByteArray<kMREnclaveSize> MREnclave{};
  ByteArray<kQEReserved2Size> Reserved2{};
  ByteArray<kMRSignerSize> MRSigner{};
  ByteArray<kQEReserved3Size> Reserved3{};
  std::uint16_t ISVProdID = 0;
  std::uint16_t ISVSVN = 0;
  ByteArray<kQEReserved4Size> Reserved4{};
  ByteArray<kQEReportDataSize> ReportData{};
};

// Certification data of type 6.
struct qeReportCertificationData {
  qeReport QEReport;
  ByteArray<kQEReportSignatureSize> QEReportSignature{};
  std::uint16_t QEAuthDataSize = 0;  // A
  std::vector<std::uint8_t> QEAuthData;
  std::uint16_t PCKCertDataType = 0;
  std::uint32_t PCKCertChainSize = 0;  // S
  std::vector<std::uint8_t> PCKCertChain;
};

struct quoteSignatureData {
  ByteArray<kECDSASignatureSize> Signature{};
  ByteArray<kECDSAKeySize> AttestationKey{};
  std::uint16_t CertDataType = 0;
  std::uint32_t CertDataSize = 0;  // C
  qeReportCertificationData QEReportCertData;
};

// A decoded version 4 TDX quote. It owns copies of all its bytes and refers
// to nothing in the input.
struct decodedQuote {
  quoteHeader Header;
  tdQuoteBody TDQuoteBody;
  std::uint32_t SignatureDataSize = 0;  // N
  quoteSignatureData SignatureData;
  std::vector<std::uint8_t> ExtraBytes;  // what follows the signature data; empty when nothing does
};

// The fields a TDX 1.5 body adds after those of the TDX 1.0 body.
struct tdx15BodyFields {
  ByteArray<kTEETCBSVNSize> TEETCBSVN2{};
  Measurement MRServiceTD{};
};

// The fields that body type 4 adds after those of the TDX 1.5 body, in
// stored byte order.
struct serviceTDBodyFields {
  std::uint8_t VMID = 0;
  ByteArray<kTDIDSize> TDID{};
  ByteArray<kDevInfoSize> DevInfo{};
  Measurement InitServTDHash{};
  ByteArray<kServTDAttrSize> InitServTDAttr{};
  ByteArray<kCPUSVNSize> InitCPUSVN{};
  ByteArray<kTEETCBSVNSize> InitTEETCBSVN{};
  ByteArray<kInitTEEFMSPCSize> InitTEEFMSPC{};
  Measurement CurrServTDHash{};
  ByteArray<kServTDAttrSize> CurrServTDAttr{};
};

// A decoded TDX quote of version 4 or 5, in stored byte order like
// decodedQuote. It owns copies of all its bytes.
struct decodedAnyQuote {
  quoteHeader Header;  // Version 4 or 5
  // The body descriptor of version 5; for version 4, which has none,
  // kBodyTypeTDX10 and kTDQuoteBodySize, the body it carries.
  std::uint16_t BodyType = 0;
  std::uint32_t BodySize = 0;
  tdQuoteBody TDQuoteBody;                             // the TDX 1.0 fields, which both bodies start with
  std::optional<tdx15BodyFields> TDX15Fields;          // present for body types 3 and 4
  std::optional<serviceTDBodyFields> ServiceTDFields;  // present for body type 4 alone
  std::uint32_t SignatureDataSize = 0;                 // N
  quoteSignatureData SignatureData;
  std::vector<std::uint8_t> ExtraBytes;
};

// Decodes `raw`, of any length, as a version 4 TDX quote. Returns a record
// in which every length field matches the bytes it declares, or an error
// whose message names the first check that failed (version, size, header
// types, then N, C, the QE report certification data with A and the PCK
// chain with S, and last the certification data type); any version but 4
// is "quote format not supported". Only reads `raw`, and keeps no
// reference to it.
Result<decodedQuote> decodeQuote(Bytes raw);

// Decodes `raw` as a version 5 TDX quote: the checks of decodeQuote in
// their order, with version 5 in place of 4, a minimum size of
// kMinQuoteV5Size, and after the header the body descriptor's: a body type
// of 2, 3 or 4 and a body size that is that type's (584, 648 or 885). Only reads
// `raw`, and keeps no reference to it.
Result<decodedAnyQuote> decodeQuoteV5(Bytes raw);

// Decodes `raw` as decodeQuote does when its version is 4 and as
// decodeQuoteV5 does when it is 5, with their messages; fails with "quote
// version V not supported, expected 4 or 5" for any other version, or with
// "not a DCAP quote (N bytes, starts with H)", H its first 8 bytes in hex,
// when its TEE type is no DCAP quote's either.
Result<decodedAnyQuote> decodeAnyQuote(Bytes raw);

}  // namespace tdx::quote_decoder

#endif  // TDX_EVIDENCE_QUOTE_DECODER_H_
