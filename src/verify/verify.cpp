#include <tdx-evidence/verify.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <tdx-evidence/text.h>
#include "verify/collateral_check.h"
#include "verify/pck_extensions.h"
#include "verify/platform_facts.h"
#include "verify/x509.h"

namespace tdx::verify {
namespace {

namespace qd = quote_decoder;

// Intel's PCK certificate profile: the two CAs that issue PCK leaves.
constexpr std::string_view kPlatformCA = "Intel SGX PCK Platform CA";
constexpr std::string_view kProcessorCA = "Intel SGX PCK Processor CA";
constexpr std::size_t kPCKChainLength = 3;  // leaf, intermediate, root
// TDATTRIBUTES bit 0: the TD is debuggable.
constexpr std::uint8_t kTDAttributeDebug = 0x01;
// The half of the QE report's report data that the binding fills.
constexpr std::size_t kBindingSize = 32;

// The steps of one verification, each made once, in order.
class stepList {
 public:
  explicit stepList(verification& out) : out_(out) {}
  void ok(std::string_view check, std::string saw) { add(check, Verdict::Ok, std::move(saw)); }
  void warn(std::string_view check, std::string saw) { add(check, Verdict::Warn, std::move(saw)); }
  // Records the failure; returns false, for `return steps.fail(...)`.
  bool fail(std::string_view check, std::string saw) {
    add(check, Verdict::Fail, std::move(saw));
    return false;
  }

 private:
  void add(std::string_view check, Verdict outcome, std::string saw) {
    out_.Steps.push_back({std::string(check), outcome, std::move(saw)});
  }
  verification& out_;
};

// Bytes [offset, offset + size) of the quote, whose decoding showed them
// present.
Bytes quoteBytes(Bytes quote, std::size_t offset, std::size_t size) {
  ByteReader reader(quote);
  if (reader.skip(offset) != ReadStatus::kOk) return {};
  const Read<Bytes> bytes = reader.bytes(size);
  return bytes ? *bytes : Bytes{};
}

// The bytes the attestation key signs: the header and body of version 4;
// of version 5 the header, the body descriptor and the body.
std::size_t signedSize(const qd::decodedAnyQuote& quote) {
  if (quote.Header.Version == qd::kQuoteVersion) return qd::kSignatureDataSizeOffset;
  return qd::kV5BodyOffset + quote.BodySize;
}

// Step 1.
bool checkHeader(Bytes raw, stepList& steps, qd::decodedAnyQuote& quote) {
  Result<qd::decodedAnyQuote> decoded = qd::decodeAnyQuote(raw);
  if (!decoded.ok()) return steps.fail(kStepHeader, "the quote does not decode: " + decoded.error().message());
  quote = std::move(decoded).value();
  // The decoder has checked the attestation key type and the TEE type.
  if (quote.Header.QEVendorID != kIntelQEVendorID) {
    return steps.fail(kStepHeader, "QE vendor ID " + toLowerHex(quote.Header.QEVendorID) + ", not Intel's " +
                                       toLowerHex(kIntelQEVendorID));
  }
  std::string body = quote.Header.Version == qd::kQuoteVersion ? "" : ", body type " + std::to_string(quote.BodyType);
  steps.ok(kStepHeader, "a version " + std::to_string(quote.Header.Version) + " TDX quote of " +
                            std::to_string(raw.size()) + " bytes" + body +
                            ", an ECDSA P-256 attestation key and Intel's QE vendor ID");
  return true;
}

// What a chain that yields no certificate holds, for the message.
std::string describeChainBytes(Bytes chain) {
  if (chain.empty()) return "an empty PCK certificate chain";
  const std::size_t shown = std::min<std::size_t>(chain.size(), 8);
  return "a PCK certificate chain of " + std::to_string(chain.size()) + " bytes starting " +
         toLowerHex(chain.first(shown));
}

// Step 2.
bool checkChain(const qd::decodedAnyQuote& quote, const verifyOptions& options, stepList& steps, platformFacts& facts) {
  Result<x509::trustAnchor> anchor = x509::trustAnchorFor(options.RootCAPem);
  if (!anchor.ok()) return steps.fail(kStepPCKChain, anchor.error().message());
  facts.Anchor = std::move(anchor).value();
  const std::vector<std::uint8_t>& bytes = quote.SignatureData.QEReportCertData.PCKCertChain;
  const std::string_view pem(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // No signature covers the chain: anything in it but the certificates
  // would be bytes a verifier passes on unjudged.
  Result<std::vector<x509::certificate>> chain = x509::parsePemChain(pem, x509::OtherText::kRefused);
  if (!chain.ok()) {
    return steps.fail(kStepPCKChain, describeChainBytes(bytes) + ": " + chain.error().message());
  }
  if (chain->size() != kPCKChainLength) {
    return steps.fail(kStepPCKChain, "the PCK certificate chain holds " + std::to_string(chain->size()) +
                                         " certificates, expected 3 (leaf, intermediate, root)");
  }
  X509* leaf = (*chain)[0].get();
  X509* intermediate = (*chain)[1].get();
  const std::string issuerCA = x509::commonName(intermediate);
  if (issuerCA != kPlatformCA && issuerCA != kProcessorCA) {
    return steps.fail(kStepPCKChain, "the intermediate certificate is " + tdx::quote(issuerCA) + ", not " +
                                         std::string(kPlatformCA) + " or " + std::string(kProcessorCA));
  }
  if (Status s = x509::verifyChain(*chain, facts.Anchor, *options.At); !s.ok()) {
    return steps.fail(kStepPCKChain, s.error().message() + " (at " + formatRFC3339(*options.At) + ")");
  }
  Result<pckFields> fields = readPCKExtensions(leaf);
  if (!fields.ok()) return steps.fail(kStepPCKChain, "the PCK leaf: " + fields.error().message());
  facts.PCK = *fields;
  facts.Chain = std::move(chain).value();
  steps.ok(kStepPCKChain, "the PCK leaf, issued by " + issuerCA + ", chains to " + facts.Anchor.Description +
                              ", all valid at " + formatRFC3339(*options.At));
  return true;
}

// An enclave as a QE report names it, for messages.
std::string enclaveText(Bytes mrSigner, std::uint16_t isvProdID) {
  return "MRSIGNER " + toLowerHex(mrSigner) + ", ISVPRODID " + std::to_string(isvProdID);
}

// Step 3.
bool checkQEReport(Bytes raw, const verifyOptions& options, const platformFacts& facts, stepList& steps) {
  const qd::qeReport& qe = facts.Quote.SignatureData.QEReportCertData.QEReport;
  const bool intel = x509::isIntelRoot(facts.Anchor);
  const std::string enclave = enclaveText(qe.MRSigner, qe.ISVProdID);
  // Under Intel's root only Intel's TD quoting enclave makes quotes: a
  // report of another enclave fails for that, whatever its signature.
  if (intel && (qe.MRSigner != kIntelTDQEMRSigner || qe.ISVProdID != kIntelTDQEISVProdID)) {
    return steps.fail(kStepQEReport, "the QE report is of the enclave of " + enclave +
                                         ", not Intel's TD quoting enclave (" +
                                         enclaveText(kIntelTDQEMRSigner, kIntelTDQEISVProdID) + ")");
  }
  const std::size_t offset = signedSize(facts.Quote) + 4 + qd::kSignatureDataFixedSize;
  const Bytes report = quoteBytes(raw, offset, qd::kQEReportSize);
  const qd::qeReportCertificationData& cert = facts.Quote.SignatureData.QEReportCertData;
  if (Status s = x509::verifyP256Signature(x509::certificateKey(facts.Chain[0].get()), report, cert.QEReportSignature);
      !s.ok()) {
    return steps.fail(kStepQEReport, "the QE report's signature by the PCK leaf's key: " + s.error().message());
  }
  if (intel) {
    steps.ok(kStepQEReport,
             "the QE report is signed by the PCK leaf's key, of Intel's TD quoting enclave (" + enclave + ")");
  } else if (options.Collateral) {
    steps.ok(kStepQEReport,
             "the QE report is signed by the PCK leaf's key; the collateral's QE identity judges its "
             "enclave (" +
                 enclave + ")");
  } else {
    steps.warn(kStepQEReport, "the QE report is signed by the PCK leaf's key, but its enclave (" + enclave +
                                  ") is not judged: under a given root CA only the collateral's QE identity judges it");
  }
  return true;
}

// Step 4. The zero half is checked too: every quoting enclave writes it.
bool checkAttestationKey(const platformFacts& facts, stepList& steps) {
  const qd::quoteSignatureData& sig = facts.Quote.SignatureData;
  const std::array<Bytes, 2> parts = {Bytes(sig.AttestationKey), Bytes(sig.QEReportCertData.QEAuthData)};
  const Result<ByteArray<32>> digest = x509::sha256(parts);
  if (!digest.ok()) return steps.fail(kStepAttestationKey, digest.error().message());
  const Bytes reportData(sig.QEReportCertData.QEReport.ReportData);
  if (!std::equal(digest->begin(), digest->end(), reportData.begin())) {
    return steps.fail(kStepAttestationKey,
                      "the QE report's report data starts " + toLowerHex(reportData.first(kBindingSize)) +
                          ", not SHA-256 of the attestation key and QE authentication data " + toLowerHex(*digest));
  }
  const Bytes rest = reportData.subspan(kBindingSize);
  if (!std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) {
    return steps.fail(kStepAttestationKey,
                      "the second half of the QE report's report data is " + toLowerHex(rest) + ", not zero");
  }
  steps.ok(kStepAttestationKey, "the QE report binds the attestation key and " +
                                    std::to_string(sig.QEReportCertData.QEAuthData.size()) +
                                    " bytes of QE authentication data");
  return true;
}

// Step 5.
bool checkQuoteSignature(Bytes raw, const platformFacts& facts, stepList& steps) {
  const qd::quoteSignatureData& sig = facts.Quote.SignatureData;
  Result<x509::publicKey> key = x509::p256KeyFromRaw(sig.AttestationKey);
  if (!key.ok()) return steps.fail(kStepQuoteSignature, "the attestation key: " + key.error().message());
  const std::size_t size = signedSize(facts.Quote);
  if (Status s = x509::verifyP256Signature(key->get(), quoteBytes(raw, 0, size), sig.Signature); !s.ok()) {
    return steps.fail(kStepQuoteSignature, "the quote's signature by the attestation key: " + s.error().message());
  }
  steps.ok(kStepQuoteSignature,
           "the quote's " + std::to_string(size) + " signed bytes are signed by the attestation key");
  return true;
}

// Steps 1 to 5, up to the first that fails; true when all held.
bool proveQuote(Bytes quote, const verifyOptions& options, stepList& steps, platformFacts& facts, verification& out) {
  if (!checkHeader(quote, steps, facts.Quote) || !checkChain(facts.Quote, options, steps, facts)) return false;
  out.PCK = facts.PCK;
  return checkQEReport(quote, options, facts, steps) && checkAttestationKey(facts, steps) &&
         checkQuoteSignature(quote, facts, steps);
}

}  // namespace

Result<ByteArray<32>> hashSignedPart(Bytes quote) {
  Result<qd::decodedAnyQuote> decoded = qd::decodeAnyQuote(quote);
  if (!decoded.ok()) return std::move(decoded).error();
  const std::array<Bytes, 1> parts = {quoteBytes(quote, 0, signedSize(*decoded))};
  return x509::sha256(parts);
}

verification verifyQuote(Bytes quote, const verifyOptions& options) {
  verification out;
  stepList steps(out);
  platformFacts facts;
  if (!options.At) {
    steps.fail(kStepVerification, "no verification time: verifyOptions::At is not set");
    return out;
  }
  const Result<bool> proved =
      catchOutOfMemory([&]() -> Result<bool> { return proveQuote(quote, options, steps, facts, out); });
  if (!proved.ok()) {
    steps.fail(kStepVerification, proved.error().message());
    return out;
  }
  out.Genuine = *proved;
  const std::vector<std::uint8_t>& extra = facts.Quote.ExtraBytes;
  if (out.Genuine && !extra.empty()) {
    const auto nonZero = std::count_if(extra.begin(), extra.end(), [](std::uint8_t b) { return b != 0; });
    steps.warn(kStepTrailingBytes, std::to_string(extra.size()) + (extra.size() == 1 ? " byte" : " bytes") +
                                       " after the signature data, which no signature covers (" +
                                       std::to_string(nonZero) + " not zero)");
  }
  if (out.Genuine && (facts.Quote.TDQuoteBody.TDAttributes[0] & kTDAttributeDebug) != 0) {
    steps.warn(kStepTDDebug,
               "the TD's attributes have DEBUG set: the quote is genuine, but the host can read and change the TD");
  }
  if (!out.Genuine || !options.Collateral) {
    out.Accepted = out.Genuine;
    return out;
  }
  const Result<bool> judged = catchOutOfMemory([&]() -> Result<bool> {
    checkCollateral(*options.Collateral, facts, *options.At, options.AcceptedTcbStatuses, out);
    return true;
  });
  if (!judged.ok()) {
    out.Accepted = false;
    steps.fail(kStepVerification, judged.error().message());
  }
  return out;
}

}  // namespace tdx::verify
