#include <tdx-evidence/quote_decoder.h>

#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include <tdx-evidence/text.h>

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

// Each part's fields are read through a FieldReader over bytes checked
// first to hold them: the minimum quote size covers the header, the body
// and N; N, C and A are each compared with the bytes present before their
// part is read. So no read fails, and each reader's status is checked
// once, after its last read.

// Copies the next `n` bytes.
std::vector<std::uint8_t> copyBytes(FieldReader& r, std::size_t n) {
  const Bytes b = r.bytes(n);
  return {b.begin(), b.end()};
}

Status decodeHeader(FieldReader header, quoteHeader& out) {
  out.Version = header.u16();
  out.AttestationKeyType = header.u16();
  out.TEEType = header.u32();
  header.copyTo(out.PCESVN);
  header.copyTo(out.QESVN);
  header.copyTo(out.QEVendorID);
  header.copyTo(out.UserData);
  assert(header.ok());
  if (out.AttestationKeyType != kAttestationKeyTypeECDSA256P256) return Error("attestation key type not supported");
  if (out.TEEType != kTEETypeTDX) return Error("TEE type is not TDX");
  return okStatus();
}

tdQuoteBody decodeBody(FieldReader body) {
  tdQuoteBody out;
  body.copyTo(out.TEETCBSVN);
  body.copyTo(out.MRSEAM);
  body.copyTo(out.MRSignerSEAM);
  body.copyTo(out.SEAMAttributes);
  body.copyTo(out.TDAttributes);
  body.copyTo(out.XFAM);
  body.copyTo(out.MRTD);
  body.copyTo(out.MRConfigID);
  body.copyTo(out.MROwner);
  body.copyTo(out.MROwnerConfig);
  for (Measurement& rtmr : out.RTMRs) body.copyTo(rtmr);
  body.copyTo(out.ReportData);
  assert(body.ok());
  return out;
}

qeReport decodeQEReport(FieldReader report) {
  qeReport out;
  report.copyTo(out.CPUSVN);
  out.MiscSelect = report.u32();
  report.copyTo(out.Reserved1);
  report.copyTo(out.Attributes);
  report.copyTo(out.MREnclave);
  report.copyTo(out.Reserved2);
  report.copyTo(out.MRSigner);
  report.copyTo(out.Reserved3);
  out.ISVProdID = report.u16();
  out.ISVSVN = report.u16();
  report.copyTo(out.Reserved4);
  report.copyTo(out.ReportData);
  assert(report.ok());
  return out;
}

// The PCK certification data type, S and the chain: the rest of the QE
// report certification data, at least its 6-byte header.
Status decodePCKCertChain(FieldReader rest, qeReportCertificationData& out) {
  out.PCKCertDataType = rest.u16();
  out.PCKCertChainSize = rest.u32();
  if (out.PCKCertDataType != kCertDataTypePCKCertChain) {
    return Error("PCK certificate chain data type invalid, got " + std::to_string(out.PCKCertDataType) + ", expected " +
                 std::to_string(kCertDataTypePCKCertChain));
  }
  if (out.PCKCertChainSize != rest.remaining()) {
    return Error("PCK certificate chain size is " + std::to_string(rest.remaining()) + ". Expected size " +
                 std::to_string(out.PCKCertChainSize));
  }
  out.PCKCertChain = copyBytes(rest, rest.remaining());
  assert(rest.ok());
  return okStatus();
}

// The C bytes of QE report certification data.
Status decodeQEReportCertData(FieldReader data, qeReportCertificationData& out) {
  const std::size_t size = data.remaining();
  if (size < kQEAuthDataOffset) {
    return Error::wrap("parsing QE report certification data failed",
                       Error("size is 0x" + hexNumber(size) + ". Expected minimum size of 0x" +
                             hexNumber(kQEAuthDataOffset) + " for its fixed fields"));
  }
  out.QEReport = decodeQEReport(data.sub(kQEReportSize));
  data.copyTo(out.QEReportSignature);
  out.QEAuthDataSize = data.u16();
  // A is at most 0xffff, so the sum cannot overflow.
  const std::size_t needed = std::size_t{out.QEAuthDataSize} + kPCKCertChainHeaderSize;
  if (data.remaining() < needed) {
    return Error::wrap(
        "parsing QE report certification data failed",
        Error("size is 0x" + hexNumber(size) + ". Expected minimum size of 0x" + hexNumber(kQEAuthDataOffset + needed) +
              " for 0x" + hexNumber(out.QEAuthDataSize) + " bytes of QE authentication data"));
  }
  out.QEAuthData = copyBytes(data, out.QEAuthDataSize);
  assert(data.ok());
  if (Status s = decodePCKCertChain(data, out); !s.ok()) {
    return Error::wrap("parsing PCK certification chain failed", s.error());
  }
  return okStatus();
}

// The N bytes of quote signature data. The certification data type is
// returned in `out` and judged by the caller, after the rest has decoded.
Status decodeSignatureData(FieldReader sig, quoteSignatureData& out) {
  const std::size_t size = sig.remaining();
  if (size < kSignatureDataFixedSize) {
    return Error("size of signed data is 0x" + hexNumber(size) + ". Expected minimum size of 0x" +
                 hexNumber(kSignatureDataFixedSize) + " for its fixed fields");
  }
  sig.copyTo(out.Signature);
  sig.copyTo(out.AttestationKey);
  out.CertDataType = sig.u16();
  out.CertDataSize = sig.u32();
  assert(sig.ok());
  if (out.CertDataSize != sig.remaining()) {
    return Error("size of certificate data is 0x" + hexNumber(sig.remaining()) + ". Expected size 0x" +
                 hexNumber(out.CertDataSize));
  }
  return decodeQEReportCertData(sig, out.QEReportCertData);
}

// The start of a DCAP quote's header: version (2), attestation key type
// (2), TEE type (4).
constexpr std::size_t kTeeTypeOffset = 4;
constexpr std::size_t kHeaderStartSize = kTeeTypeOffset + 4;
constexpr std::uint32_t kTEETypeSGX = 0x00;
constexpr std::uint16_t kQuoteVersion3 = 3;
// How many of its first bytes a blob that is no quote is shown with.
constexpr std::size_t kShownStartSize = 8;

// A blob that cannot be a DCAP quote of any version, such as the CBOR Web
// Token of a DICE-based provider (Linux 7.0 passes outblobs of up to
// 16 MiB): the start of the header is present, and neither its version (3,
// 4 or 5) nor its TEE type (SGX or TDX) is a DCAP quote's. A quote with one
// of the two wrong keeps the message of the check that finds it. Only
// decodeAnyQuote, the companion's decoder, names such a blob so.
std::optional<Error> notDcapQuote(Bytes raw) {
  const Read<ByteReader> start = ByteReader(raw).sub(kHeaderStartSize);
  if (!start) return std::nullopt;
  FieldReader h(*start);
  const std::uint16_t version = h.u16();
  h.skip(kTeeTypeOffset - kVersionSize);
  const std::uint32_t teeType = h.u32();
  assert(h.ok());
  if (version == kQuoteVersion3 || version == kQuoteVersion || version == kQuoteVersion5) return std::nullopt;
  if (teeType == kTEETypeSGX || teeType == kTEETypeTDX) return std::nullopt;
  return Error("not a DCAP quote (" + std::to_string(raw.size()) + " bytes, starts with " +
               toLowerHex(raw.first(kShownStartSize)) + ")");
}

// The version, the minimum size and the header, which versions 4 and 5
// check alike and in this order: the version is judged before the size, so
// that a quote of another version is named as such whatever its length.
// Any other version, whatever else the bytes hold, is "quote format not
// supported": parse-quote's message for it is fixed. Returns a reader over
// the input after the header.
Result<FieldReader> openQuote(Bytes raw, std::uint16_t version, std::size_t minSize, quoteHeader& header) {
  static_assert(kVersionSize == sizeof(std::uint16_t));
  const Read<std::uint16_t> read = ByteReader(raw).u16();
  if (!read) {
    return Error("unable to determine quote format since bytes length is less than " + std::to_string(kVersionSize) +
                 " bytes");
  }
  if (*read != version) return Error("quote format not supported");
  if (raw.size() < minSize) {
    return Error("raw quote size is 0x" + hexNumber(raw.size()) +
                 ", a TDX quote should have size a minimum size of 0x" + hexNumber(minSize));
  }
  FieldReader input(raw);
  if (Status s = decodeHeader(input.sub(kQuoteHeaderSize), header); !s.ok()) {
    return Error::wrap("parsing header failed", s.error());
  }
  return input;
}

// What follows the body in both versions: N, the quote signature data, the
// certification data type and the extra bytes. `input` holds at least N.
template <typename Record>
Status decodeSignedPart(FieldReader& input, Record& out) {
  out.SignatureDataSize = input.u32();
  if (out.SignatureDataSize > input.remaining()) {
    return Error("size of signed data is 0x" + hexNumber(input.remaining()) + ". Expected minimum size of 0x" +
                 hexNumber(out.SignatureDataSize));
  }
  if (Status s = decodeSignatureData(input.sub(out.SignatureDataSize), out.SignatureData); !s.ok()) return s;
  if (out.SignatureData.CertDataType != kCertDataTypeQEReport) {
    return Error::wrap("parsing certification data failed",
                       Error("certification data type invalid, got " + std::to_string(out.SignatureData.CertDataType) +
                             ", expected " + std::to_string(kCertDataTypeQEReport)));
  }
  out.ExtraBytes = copyBytes(input, input.remaining());
  assert(input.ok());
  return okStatus();
}

// The body size that a version 5 body type declares.
Result<std::uint32_t> bodySizeOfType(std::uint16_t type) {
  if (type == kBodyTypeTDX10) return static_cast<std::uint32_t>(kTDQuoteBodySize);
  if (type == kBodyTypeTDX15) return static_cast<std::uint32_t>(kTDX15BodySize);
  if (type == kBodyTypeTDX15ServiceTD) return static_cast<std::uint32_t>(kTDX15ServiceTDBodySize);
  return Error("body type " + std::to_string(type) + " not supported, expected " + std::to_string(kBodyTypeTDX10) +
               " (TDX 1.0), " + std::to_string(kBodyTypeTDX15) + " (TDX 1.5) or " +
               std::to_string(kBodyTypeTDX15ServiceTD) + " (TDX 1.5 with the service TD)");
}

Status decodeBodyDescriptor(FieldReader descriptor, decodedAnyQuote& out) {
  out.BodyType = descriptor.u16();
  out.BodySize = descriptor.u32();
  assert(descriptor.ok());
  const Result<std::uint32_t> size = bodySizeOfType(out.BodyType);
  if (!size) return size.error();
  if (out.BodySize != *size) {
    return Error("body size is " + std::to_string(out.BodySize) + ". Expected size " + std::to_string(*size) +
                 " for body type " + std::to_string(out.BodyType));
  }
  return okStatus();
}

tdx15BodyFields decodeTDX15Fields(FieldReader fields) {
  tdx15BodyFields out;
  fields.copyTo(out.TEETCBSVN2);
  fields.copyTo(out.MRServiceTD);
  assert(fields.ok());
  return out;
}

// Body type 4: vmid (1), td_id, devinfo, init_servtd_hash,
// init_servtd_attr, init_cpu_svn, init_tee_tcb_svn, init_tee_fmspc,
// curr_servtd_hash, curr_servtd_attr.
static_assert(kTDX15ServiceTDBodySize == kTDX15BodySize + 1 + kTDIDSize + kDevInfoSize + 2 * kMeasurementSize +
                                             2 * kServTDAttrSize + kCPUSVNSize + kTEETCBSVNSize + kInitTEEFMSPCSize);

serviceTDBodyFields decodeServiceTDFields(FieldReader fields) {
  serviceTDBodyFields out;
  out.VMID = fields.u8();
  fields.copyTo(out.TDID);
  fields.copyTo(out.DevInfo);
  fields.copyTo(out.InitServTDHash);
  fields.copyTo(out.InitServTDAttr);
  fields.copyTo(out.InitCPUSVN);
  fields.copyTo(out.InitTEETCBSVN);
  fields.copyTo(out.InitTEEFMSPC);
  fields.copyTo(out.CurrServTDHash);
  fields.copyTo(out.CurrServTDAttr);
  assert(fields.ok());
  return out;
}

}  // namespace

Result<decodedQuote> decodeQuote(Bytes raw) {
  decodedQuote out;
  // The minimum size holds the header, the body and N.
  static_assert(kSignatureDataOffset <= kMinQuoteSize);
  Result<FieldReader> input = openQuote(raw, kQuoteVersion, kMinQuoteSize, out.Header);
  if (!input) return input.error();
  out.TDQuoteBody = decodeBody(input->sub(kTDQuoteBodySize));
  if (Status s = decodeSignedPart(*input, out); !s.ok()) return s.error();
  return out;
}

Result<decodedAnyQuote> decodeQuoteV5(Bytes raw) {
  decodedAnyQuote out;
  // The minimum size holds the header, the descriptor, the larger body and N.
  static_assert(kV5BodyOffset == kQuoteHeaderSize + kBodyDescriptorSize);
  static_assert(kTDX15BodySize == kTDQuoteBodySize + kTEETCBSVNSize + kMeasurementSize);
  static_assert(kV5BodyOffset + kTDX15BodySize + 4 <= kMinQuoteV5Size);
  static_assert(kV5BodyOffset + kTDX15ServiceTDBodySize + 4 <= kMinQuoteV5Size);
  Result<FieldReader> input = openQuote(raw, kQuoteVersion5, kMinQuoteV5Size, out.Header);
  if (!input) return input.error();
  if (Status s = decodeBodyDescriptor(input->sub(kBodyDescriptorSize), out); !s.ok()) {
    return Error::wrap("parsing body descriptor failed", s.error());
  }
  FieldReader body = input->sub(out.BodySize);
  out.TDQuoteBody = decodeBody(body.sub(kTDQuoteBodySize));
  if (out.BodyType != kBodyTypeTDX10) {
    out.TDX15Fields = decodeTDX15Fields(body.sub(kTDX15BodySize - kTDQuoteBodySize));
  }
  if (out.BodyType == kBodyTypeTDX15ServiceTD) out.ServiceTDFields = decodeServiceTDFields(body);
  assert(body.ok() && body.remaining() == 0);
  if (Status s = decodeSignedPart(*input, out); !s.ok()) return s.error();
  return out;
}

Result<decodedAnyQuote> decodeAnyQuote(Bytes raw) {
  const Read<std::uint16_t> version = ByteReader(raw).u16();
  if (version && *version == kQuoteVersion5) return decodeQuoteV5(raw);
  if (version && *version != kQuoteVersion) {
    if (std::optional<Error> notQuote = notDcapQuote(raw)) return std::move(*notQuote);
    return Error("quote version " + std::to_string(*version) + " not supported, expected " +
                 std::to_string(kQuoteVersion) + " or " + std::to_string(kQuoteVersion5));
  }
  // Version 4, or too short to tell, which decodeQuote reports.
  Result<decodedQuote> v4 = decodeQuote(raw);
  if (!v4) return std::move(v4).error();
  decodedQuote& q = *v4;
  decodedAnyQuote out;
  out.Header = q.Header;
  out.BodyType = kBodyTypeTDX10;
  out.BodySize = kTDQuoteBodySize;
  out.TDQuoteBody = q.TDQuoteBody;
  out.SignatureDataSize = q.SignatureDataSize;
  out.SignatureData = std::move(q.SignatureData);
  out.ExtraBytes = std::move(q.ExtraBytes);
  return out;
}

}  // namespace tdx::quote_decoder
