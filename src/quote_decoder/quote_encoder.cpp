/*
 * Turns decoded quote records back into quote bytes by appending each field, in the layout's
 * order, through one ByteWriter. encodeQuote writes the header, the body and the signed part.
 * encodeAnyQuote writes the same parts, and between them adds the version-5 body descriptor and
 * whichever optional body extensions the record holds. Both encoders share encodeHeader,
 * encodeBody and encodeSignedPart, so reordering fields in one helper changes both outputs. Length
 * fields are copied from the record and never derived from the byte strings beside them.
 */
#include "quote_decoder/quote_encoder.h"

#include "tool_support/byte_writer.h"

namespace tdx::quote_decoder {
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
  // The RTMRs go out in array order with no count before them, so the array's length alone decides
  // how many are written.
  for (const Measurement& rtmr : body.RTMRs) w.bytes(rtmr);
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

void encodeHeader(ByteWriter& w, const quoteHeader& h) {
  w.u16(h.Version);
  w.u16(h.AttestationKeyType);
  w.u32(h.TEEType);
  w.bytes(h.PCESVN);
  w.bytes(h.QESVN);
  w.bytes(h.QEVendorID);
  w.bytes(h.UserData);
}

// N, the signature data and the extra bytes, the length fields as stored.
template <typename Record>
void encodeSignedPart(ByteWriter& w, const Record& quote) {
  const quoteSignatureData& sig = quote.SignatureData;
  const qeReportCertificationData& cert = sig.QEReportCertData;
  // These lengths are copied as stored. If SignatureDataSize, CertDataSize, QEAuthDataSize or
  // PCKCertChainSize disagree with the byte strings, the output keeps that disagreement unchanged.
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
}

// The size of `quote` once encoded, less the body descriptor and body.
template <typename Record>
std::size_t encodedSize(const Record& quote) {
  const qeReportCertificationData& cert = quote.SignatureData.QEReportCertData;
  // Adds the variable-length parts to the fixed smallest size. A record with no auth data, no
  // certificate chain and no extra bytes gives kSmallestQuoteSize itself.
  return kSmallestQuoteSize + cert.QEAuthData.size() + cert.PCKCertChain.size() + quote.ExtraBytes.size();
}

}  // namespace

std::vector<std::uint8_t> encodeQuote(const decodedQuote& quote) {
  std::vector<std::uint8_t> out;
  out.reserve(encodedSize(quote));
  ByteWriter w(out);
  encodeHeader(w, quote.Header);
  encodeBody(w, quote.TDQuoteBody);
  encodeSignedPart(w, quote);
  return out;
}

std::vector<std::uint8_t> encodeAnyQuote(const decodedAnyQuote& quote) {
  std::vector<std::uint8_t> out;
  // The reserve is only a capacity guess that allows for the descriptor and the larger service-TD
  // body. A quote that needs more still grows the vector as it is written.
  out.reserve(encodedSize(quote) + kBodyDescriptorSize + kTDX15ServiceTDBodySize - kTDQuoteBodySize);
  ByteWriter w(out);
  encodeHeader(w, quote.Header);
  // Only version 5 has the body type and size after the header; other versions go straight on to
  // the body.
  if (quote.Header.Version == kQuoteVersion5) {
    w.u16(quote.BodyType);
    w.u32(quote.BodySize);
  }
  encodeBody(w, quote.TDQuoteBody);
  // The TDX 1.5 fields come before the service-TD fields, and each block is written only when its
  // optional is set.
  if (quote.TDX15Fields) {
    w.bytes(quote.TDX15Fields->TEETCBSVN2);
    w.bytes(quote.TDX15Fields->MRServiceTD);
  }
  if (quote.ServiceTDFields) {
    const serviceTDBodyFields& f = *quote.ServiceTDFields;
    w.u8(f.VMID);
    w.bytes(f.TDID);
    w.bytes(f.DevInfo);
    w.bytes(f.InitServTDHash);
    w.bytes(f.InitServTDAttr);
    w.bytes(f.InitCPUSVN);
    w.bytes(f.InitTEETCBSVN);
    w.bytes(f.InitTEEFMSPC);
    w.bytes(f.CurrServTDHash);
    w.bytes(f.CurrServTDAttr);
  }
  encodeSignedPart(w, quote);
  return out;
}

}  // namespace tdx::quote_decoder
