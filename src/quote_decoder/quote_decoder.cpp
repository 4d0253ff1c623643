#include "quote_decoder/quote_decoder.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "support/byte_writer.h"
#include "support/text.h"

namespace tdx::quote_decoder {
namespace {

// The layout of Intel's TDX DCAP quote format, version 4: each part is the
// sum of its fields.
static_assert(kTDQuoteBodyOffset == kQuoteHeaderSize);
static_assert(kSignatureDataSizeOffset == kTDQuoteBodyOffset + kTDQuoteBodySize);
static_assert(kSignatureDataOffset == kSignatureDataSizeOffset + 4);
static_assert(kQuoteHeaderSize == 2 + 2 + 4 + kPCESVNSize + kQESVNSize + kQEVendorIDSize + kUserDataSize);
static_assert(kTDQuoteBodySize == kTEETCBSVNSize + 2 * kMeasurementSize + 3 * kAttributesSize +
                                      (4 + kRTMRCount) * kMeasurementSize + kTDReportDataSize);
static_assert(kSignatureDataFixedSize == kECDSASignatureSize + kECDSAKeySize + 2 + 4);
static_assert(kQEReportSize == kCPUSVNSize + 4 + kQEReserved1Size + kQEAttributesSize + kMREnclaveSize +
                                   kQEReserved2Size + kMRSignerSize + kQEReserved3Size + 2 + 2 + kQEReserved4Size +
                                   kQEReportDataSize);
static_assert(kQEAuthDataOffset == kQEReportSize + kQEReportSignatureSize + 2);
static_assert(kSmallestQuoteSize ==
              kSignatureDataOffset + kSignatureDataFixedSize + kQEAuthDataOffset + kPCKCertChainHeaderSize);

// The take* helpers read fields from a reader that its caller has checked
// to hold them (a sub-reader of exactly the part's size, or one whose
// remaining count was compared first), so a failed read is a fault of this
// file, not of the input. Should one fail all the same, the field stays
// zero and nothing outside the input is read.
template <std::size_t N>
void take(ByteReader& r, byteArray<N>& out) {
  const Read<Bytes> b = r.bytes(N);
  assert(b.ok());
  if (b.ok()) std::copy(b->begin(), b->end(), out.begin());
}

std::uint16_t take16(ByteReader& r) {
  const Read<std::uint16_t> v = r.u16();
  assert(v.ok());
  return v.value();
}

std::uint32_t take32(ByteReader& r) {
  const Read<std::uint32_t> v = r.u32();
  assert(v.ok());
  return v.value();
}

std::vector<std::uint8_t> takeBytes(ByteReader& r, std::size_t n) {
  const Read<Bytes> b = r.bytes(n);
  assert(b.ok());
  return {b->begin(), b->end()};
}

ByteReader takeReader(ByteReader& r, std::size_t n) {
  const Read<ByteReader> sub = r.sub(n);
  assert(sub.ok());
  return sub.value();
}

Status decodeHeader(ByteReader header, quoteHeader& out) {
  out.Version = take16(header);
  out.AttestationKeyType = take16(header);
  out.TEEType = take32(header);
  take(header, out.PCESVN);
  take(header, out.QESVN);
  take(header, out.QEVendorID);
  take(header, out.UserData);
  if (out.AttestationKeyType != kAttestationKeyTypeECDSA256P256) return Error("attestation key type not supported");
  if (out.TEEType != kTEETypeTDX) return Error("TEE type is not TDX");
  return okStatus();
}

tdQuoteBody decodeBody(ByteReader body) {
  tdQuoteBody out;
  take(body, out.TEETCBSVN);
  take(body, out.MRSEAM);
  take(body, out.MRSignerSEAM);
  take(body, out.SEAMAttributes);
  take(body, out.TDAttributes);
  take(body, out.XFAM);
  take(body, out.MRTD);
  take(body, out.MRConfigID);
  take(body, out.MROwner);
  take(body, out.MROwnerConfig);
  for (measurement& rtmr : out.RTMRs) take(body, rtmr);
  take(body, out.ReportData);
  return out;
}

qeReport decodeQEReport(ByteReader report) {
  qeReport out;
  take(report, out.CPUSVN);
  out.MiscSelect = take32(report);
  take(report, out.Reserved1);
  take(report, out.Attributes);
  take(report, out.MREnclave);
  take(report, out.Reserved2);
  take(report, out.MRSigner);
  take(report, out.Reserved3);
  out.ISVProdID = take16(report);
  out.ISVSVN = take16(report);
  take(report, out.Reserved4);
  take(report, out.ReportData);
  return out;
}

// The PCK certification data type, S and the chain: the rest of the QE
// report certification data, at least its 6-byte header.
Status decodePCKCertChain(ByteReader rest, qeReportCertificationData& out) {
  out.PCKCertDataType = take16(rest);
  out.PCKCertChainSize = take32(rest);
  if (out.PCKCertDataType != kCertDataTypePCKCertChain) {
    return Error("PCK certificate chain data type invalid, got " + std::to_string(out.PCKCertDataType) + ", expected " +
                 std::to_string(kCertDataTypePCKCertChain));
  }
  if (out.PCKCertChainSize != rest.remaining()) {
    return Error("PCK certificate chain size is " + std::to_string(rest.remaining()) + ". Expected size " +
                 std::to_string(out.PCKCertChainSize));
  }
  out.PCKCertChain = takeBytes(rest, rest.remaining());
  return okStatus();
}

// The C bytes of QE report certification data.
Status decodeQEReportCertData(ByteReader data, qeReportCertificationData& out) {
  const std::size_t size = data.remaining();
  if (size < kQEAuthDataOffset) {
    return Error::wrap("parsing QE report certification data failed",
                       Error("size is 0x" + hexNumber(size) + ". Expected minimum size of 0x" +
                             hexNumber(kQEAuthDataOffset) + " for its fixed fields"));
  }
  out.QEReport = decodeQEReport(takeReader(data, kQEReportSize));
  take(data, out.QEReportSignature);
  out.QEAuthDataSize = take16(data);
  // A is at most 0xffff, so the sum cannot overflow.
  const std::size_t needed = std::size_t{out.QEAuthDataSize} + kPCKCertChainHeaderSize;
  if (data.remaining() < needed) {
    return Error::wrap(
        "parsing QE report certification data failed",
        Error("size is 0x" + hexNumber(size) + ". Expected minimum size of 0x" + hexNumber(kQEAuthDataOffset + needed) +
              " for 0x" + hexNumber(out.QEAuthDataSize) + " bytes of QE authentication data"));
  }
  out.QEAuthData = takeBytes(data, out.QEAuthDataSize);
  if (Status s = decodePCKCertChain(data, out); !s.ok()) {
    return Error::wrap("parsing PCK certification chain failed", s.error());
  }
  return okStatus();
}

// The N bytes of quote signature data. The certification data type is
// returned in `out` and judged by the caller, after the rest has decoded.
Status decodeSignatureData(ByteReader sig, quoteSignatureData& out) {
  const std::size_t size = sig.remaining();
  if (size < kSignatureDataFixedSize) {
    return Error("size of signed data is 0x" + hexNumber(size) + ". Expected minimum size of 0x" +
                 hexNumber(kSignatureDataFixedSize) + " for its fixed fields");
  }
  take(sig, out.Signature);
  take(sig, out.AttestationKey);
  out.CertDataType = take16(sig);
  out.CertDataSize = take32(sig);
  if (out.CertDataSize != sig.remaining()) {
    return Error("size of certificate data is 0x" + hexNumber(sig.remaining()) + ". Expected size 0x" +
                 hexNumber(out.CertDataSize));
  }
  return decodeQEReportCertData(takeReader(sig, out.CertDataSize), out.QEReportCertData);
}

}  // namespace

Result<decodedQuote> decodeQuote(Bytes raw) {
  ByteReader quote(raw);
  if (quote.remaining() < kVersionSize) {
    return Error("unable to determine quote format since bytes length is less than " + std::to_string(kVersionSize) +
                 " bytes");
  }
  // The version is judged before the size, so that a quote of another
  // version is named as such whatever its length.
  ByteReader peek = quote;
  if (take16(peek) != kQuoteVersion) return Error("quote format not supported");
  if (quote.remaining() < kMinQuoteSize) {
    return Error("raw quote size is 0x" + hexNumber(quote.remaining()) +
                 ", a TDX quote should have size a minimum size of 0x" + hexNumber(kMinQuoteSize));
  }

  decodedQuote out;
  if (Status s = decodeHeader(takeReader(quote, kQuoteHeaderSize), out.Header); !s.ok()) {
    return Error::wrap("parsing header failed", s.error());
  }
  out.TDQuoteBody = decodeBody(takeReader(quote, kTDQuoteBodySize));

  out.SignatureDataSize = take32(quote);
  if (out.SignatureDataSize > quote.remaining()) {
    return Error("size of signed data is 0x" + hexNumber(quote.remaining()) + ". Expected minimum size of 0x" +
                 hexNumber(out.SignatureDataSize));
  }
  if (Status s = decodeSignatureData(takeReader(quote, out.SignatureDataSize), out.SignatureData); !s.ok()) {
    return s.error();
  }
  if (out.SignatureData.CertDataType != kCertDataTypeQEReport) {
    return Error::wrap("parsing certification data failed",
                       Error("certification data type invalid, got " + std::to_string(out.SignatureData.CertDataType) +
                             ", expected " + std::to_string(kCertDataTypeQEReport)));
  }
  out.ExtraBytes = takeBytes(quote, quote.remaining());
  return out;
}

namespace {

// The body's fields are byte arrays, so the record has the layout's size
// exactly when it has the layout's fields.
static_assert(sizeof(tdQuoteBody) == kTDQuoteBodySize);

void encodeBody(ByteWriter& w, const tdQuoteBody& body) {
  w.bytes(body.TEETCBSVN);
  w.bytes(body.MRSEAM);
  w.bytes(body.MRSignerSEAM);
  w.bytes(body.SEAMAttributes);
  w.bytes(body.TDAttributes);
  w.bytes(body.XFAM);
  w.bytes(body.MRTD);
  w.bytes(body.MRConfigID);
  w.bytes(body.MROwner);
  w.bytes(body.MROwnerConfig);
  for (const measurement& rtmr : body.RTMRs) w.bytes(rtmr);
  w.bytes(body.ReportData);
}

void encodeQEReport(ByteWriter& w, const qeReport& r) {
  w.bytes(r.CPUSVN);
  w.u32(r.MiscSelect);
  w.bytes(r.Reserved1);
  w.bytes(r.Attributes);
  w.bytes(r.MREnclave);
  w.bytes(r.Reserved2);
  w.bytes(r.MRSigner);
  w.bytes(r.Reserved3);
  w.u16(r.ISVProdID);
  w.u16(r.ISVSVN);
  w.bytes(r.Reserved4);
  w.bytes(r.ReportData);
}

}  // namespace

std::vector<std::uint8_t> encodeQuote(const decodedQuote& quote) {
  const quoteSignatureData& sig = quote.SignatureData;
  const qeReportCertificationData& cert = sig.QEReportCertData;
  std::vector<std::uint8_t> out;
  out.reserve(kSmallestQuoteSize + cert.QEAuthData.size() + cert.PCKCertChain.size() + quote.ExtraBytes.size());
  ByteWriter w(out);

  const quoteHeader& h = quote.Header;
  w.u16(h.Version);
  w.u16(h.AttestationKeyType);
  w.u32(h.TEEType);
  w.bytes(h.PCESVN);
  w.bytes(h.QESVN);
  w.bytes(h.QEVendorID);
  w.bytes(h.UserData);

  encodeBody(w, quote.TDQuoteBody);

  w.u32(quote.SignatureDataSize);
  w.bytes(sig.Signature);
  w.bytes(sig.AttestationKey);
  w.u16(sig.CertDataType);
  w.u32(sig.CertDataSize);
  encodeQEReport(w, cert.QEReport);
  w.bytes(cert.QEReportSignature);
  w.u16(cert.QEAuthDataSize);
  w.bytes(cert.QEAuthData);
  w.u16(cert.PCKCertDataType);
  w.u32(cert.PCKCertChainSize);
  w.bytes(cert.PCKCertChain);
  w.bytes(quote.ExtraBytes);
  return out;
}

}  // namespace tdx::quote_decoder
