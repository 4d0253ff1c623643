// The collateral's steps, on OpenSSL through verify/x509.h.
#include "verify/collateral_check.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <tdx-evidence/text.h>
#include "verify/collateral.h"
#include "verify/tcb_levels.h"

namespace tdx::verify {
namespace {

// A step that failed: what it saw.
struct stepFault {
  std::string Saw;  // cppcheck-suppress unusedStructMember
};

template <typename T>
using stepOutcome = std::variant<T, stepFault>;

// Shared by the window faults and by the Ok findings of both signed documents, so every place
// prints a window the same way: "issued <RFC 3339>, next update <RFC 3339>".
std::string windowText(const issueWindow& w) {
  return "issued " + formatRFC3339(w.IssueDate) + ", next update " + formatRFC3339(w.NextUpdate);
}

// Whether `w` covers `at`; otherwise why not, naming the document.
std::optional<std::string> windowFault(std::string_view document, const issueWindow& w, std::int64_t at) {
  // Both bounds are inclusive: `at` equal to IssueDate or to NextUpdate passes, and only a moment
  // strictly before or after fails.
  if (at < w.IssueDate) {
    return std::string(document) + " not yet valid at " + formatRFC3339(at) + ": " + windowText(w);
  }
  // This is checked only after the issue date, so a window whose NextUpdate precedes its IssueDate
  // is reported as not yet valid for an early `at`.
  if (at > w.NextUpdate) {
    return std::string(document) + " expired at " + formatRFC3339(at) + ": " + windowText(w);
  }
  // nullopt means the window covers `at`; callers turn any string into a stepFault as it stands,
  // since it already names the document.
  return std::nullopt;
}

// Intel's TCB signing certificate, which alone signs the TCB info and the
// QE identity: its subject's common name, and under Intel's root its whole
// subject, as Intel issues it.
constexpr std::string_view kTcbSigningName = "Intel SGX TCB Signing";
// Compared as text with subjectName's rendering, so the order, spacing and separators of its "key
// = value" parts must match that rendering exactly.
constexpr std::string_view kIntelTcbSigningSubject =
    "CN = Intel SGX TCB Signing, O = Intel Corporation, L = Santa Clara, ST = CA, C = US";

// Why `signer` is not the TCB signing certificate, as far as its own
// fields tell: its subject, basic constraints and key usage.
std::optional<std::string> tcbSignerFault(X509* signer, const x509::trustAnchor& anchor) {
  // Under the pinned root the whole subject must match, so a certificate with the right common
  // name but another organisation fails here. Under any other anchor only the common name is
  // compared, which lets a test PKI issue its own signer.
  if (x509::isIntelRoot(anchor)) {
    const std::string subject = x509::subjectName(signer);
    if (subject != kIntelTcbSigningSubject) {
      return "the signer is " + subject + ", not Intel's TCB signing certificate (" +
             std::string(kIntelTcbSigningSubject) + ")";
    }
  } else if (x509::commonName(signer) != kTcbSigningName) {
    // certificateLabel names the signer in the message; the expected common name follows in
    // parentheses.
    return "the signer is " + x509::certificateLabel(signer) + ", not a TCB signing certificate (CN " +
           std::string(kTcbSigningName) + ")";
  }
  return std::nullopt;
}

// Why the signer, issued by the root, may not sign documents: a CA, or a
// key not for digital signatures.
std::optional<std::string> signingUseFault(X509* signer) {
  // The properties are tested in a fixed order and the first that is missing is reported: no basic
  // constraints, then CA:TRUE, then no key usage, then no digitalSignature bit.
  const x509::certificateUse use = x509::certificateUseOf(signer);
  const std::string who = "the signer " + x509::certificateLabel(signer);
  if (!use.BasicConstraints) return who + " has no basic constraints";
  if (use.CA) return who + " is a CA (basic constraints CA:TRUE)";
  if (!use.KeyUsage) return who + " has no key usage";
  if (!use.DigitalSignature) return who + " has no digitalSignature in its key usage";
  return std::nullopt;
}

// A signed document's issuer chain and its signature: the chain exactly
// the TCB signing certificate and the root, verified to the anchor, and
// the document signed by that certificate's key; the chain on success.
Result<std::vector<x509::certificate>> verifySignedText(std::string_view text, std::string_view signatureHex,
                                                        std::string_view chainPem, std::string_view field,
                                                        const x509::trustAnchor& anchor, std::int64_t at) {
  // Chain errors carry the document's field with a suffix, e.g. "tcb_info" gives
  // "tcb_info_issuer_chain"; signature errors get "_signature" below.
  const std::string chainField = std::string(field) + "_issuer_chain";
  Result<std::vector<x509::certificate>> chain = x509::parsePemChain(chainPem);
  // A chain that does not parse fails here, before its size or any signer is looked at.
  if (!chain) return Error::wrap(chainField, std::move(chain).error());
  // Exactly two certificates: a chain of one or of three fails before any verification. The
  // message lists the labels it held, e.g. "1 certificate (X), expected ...".
  if (chain->size() != 2) {
    std::string held;
    for (const x509::certificate& cert : *chain)
      held += (held.empty() ? "" : ", ") + x509::certificateLabel(cert.get());
    // Chooses the singular only for a count of one, so zero and three both read "certificates".
    return Error(chainField + ": " + std::to_string(chain->size()) +
                 (chain->size() == 1 ? " certificate (" : " certificates (") + held +
                 "), expected the TCB signing certificate and the root");
  }
  // The first certificate is taken as the signer. Its name is checked before the chain, so a
  // wrongly named signer is reported by its name even when the chain would also fail.
  X509* signer = chain->front().get();
  if (std::optional<std::string> fault = tcbSignerFault(signer, anchor)) return Error(chainField + ": " + *fault);
  // The chain is verified to the facts' anchor with `at` passed in. A chain to another root, or a
  // signer with the right name under the wrong root, fails here.
  Status chained = x509::verifyChain(*chain, anchor, at);
  if (!chained) return Error::wrap(chainField, std::move(chained).error());
  // Key use is checked only once the chain verifies, so a chain to the wrong root reports the
  // chain fault rather than this one.
  if (std::optional<std::string> fault = signingUseFault(signer)) return Error(chainField + ": " + *fault);
  // The signature field is hex text. Hex that does not decode fails under "<field>_signature"
  // before the signer's key is used.
  Result<std::vector<std::uint8_t>> signature = decodeHexText(signatureHex);
  const std::string signatureField = std::string(field) + "_signature";
  if (!signature) return Error::wrap(signatureField, std::move(signature).error());
  // The P-256 signature is checked over the document's bytes exactly as given, so any change to
  // the text after signing, even of whitespace, makes it fail.
  Status signedBy = x509::verifyP256Signature(x509::certificateKey(signer), asBytes(text), *signature);
  if (!signedBy) return Error::wrap(signatureField, std::move(signedBy).error());
  // The chain is returned so the caller can name the signer in its finding and later look it up in
  // the root CA CRL.
  return chain;
}

// A signed document that does not verify because it is the PCS response's
// whole body, which Intel does not sign: what to give instead.
std::optional<std::string> wholeResponseFault(std::string_view text, std::string_view field, std::string_view key) {
  // Called only after verification failed. When the text is not the PCS response body, nullopt
  // lets the caller keep the original verification error.
  if (!isResponseBody(text, key)) return std::nullopt;
  const std::string k(key);
  // For key "tcbInfo" the message shows {"tcbInfo":...,"signature":...} and says only the value of
  // tcbInfo is signed.
  return std::string(field) + ": the whole body of the PCS response ({\"" + k +
         "\":...,\"signature\":...}), not the exact text of its " + k + " value, which alone Intel signs";
}

// The signature is checked before the text is parsed, so no field of an unsigned document is read.
// Then the id, the window, the FMSPC and the PCE-ID follow, each failing with its own message.
stepOutcome<std::pair<tcbInfoDocument, std::vector<x509::certificate>>> checkTcbInfo(const collateral& c,
                                                                                     const platformFacts& facts,
                                                                                     const x509::trustAnchor& anchor,
                                                                                     std::int64_t at) {
  Result<std::vector<x509::certificate>> chain =
      verifySignedText(c.TcbInfo, c.TcbInfoSignature, c.TcbInfoIssuerChain, "tcb_info", anchor, at);
  // chain.error's message already carries the "tcb_info_..." prefix, so it is used as it stands;
  // the whole-body explanation replaces it when that is the cause.
  if (!chain) return stepFault{wholeResponseFault(c.TcbInfo, "tcb_info", "tcbInfo").value_or(chain.error().message())};
  Result<tcbInfoDocument> doc = parseTcbInfo(c.TcbInfo);
  if (!doc) return stepFault{"tcb_info: " + doc.error().message()};
  // The id must be exactly "TDX": an SGX TCB info that parses and verifies still fails here,
  // before its window is looked at.
  if (doc->ID != "TDX") return stepFault{"tcb_info: id " + quote(doc->ID) + ", expected \"TDX\""};
  if (std::optional<std::string> late = windowFault("tcb_info", doc->Window, at)) return stepFault{*late};
  // The FMSPC and PCE-ID tie the TCB info to the platform of the PCK leaf. Both are printed in
  // lowercase hex, the document's value first, then the leaf's.
  if (doc->FMSPC != facts.PCK.FMSPC) {
    return stepFault{"tcb_info: FMSPC " + toLowerHex(doc->FMSPC) + ", the PCK certificate's is " +
                     toLowerHex(facts.PCK.FMSPC)};
  }
  if (doc->PCEID != facts.PCK.PCEID) {
    return stepFault{"tcb_info: PCE-ID " + toLowerHex(doc->PCEID) + ", the PCK certificate's is " +
                     toLowerHex(facts.PCK.PCEID)};
  }
  // The document and its chain are moved out together, so the chain stays alive while
  // checkCollateral reads the signer from it.
  return std::pair(std::move(*doc), std::move(*chain));
}

// Same order as checkTcbInfo: signature, parse, id, window. The QE identity carries no FMSPC or
// PCE-ID to compare with the PCK leaf.
stepOutcome<std::pair<qeIdentityDocument, std::vector<x509::certificate>>> checkQeIdentity(
    const collateral& c, const x509::trustAnchor& anchor, std::int64_t at) {
  Result<std::vector<x509::certificate>> chain =
      verifySignedText(c.QeIdentity, c.QeIdentitySignature, c.QeIdentityIssuerChain, "qe_identity", anchor, at);
  // The PCS response wraps this document under the key "enclaveIdentity", so that is the key
  // searched for.
  if (!chain) {
    return stepFault{
        wholeResponseFault(c.QeIdentity, "qe_identity", "enclaveIdentity").value_or(chain.error().message())};
  }
  Result<qeIdentityDocument> doc = parseQeIdentity(c.QeIdentity);
  if (!doc) return stepFault{"qe_identity: " + doc.error().message()};
  // "TD_QE" names the TD quoting enclave; an SGX QE identity with id "QE" fails here even though
  // it is signed.
  if (doc->ID != "TD_QE") {
    return stepFault{"qe_identity: id " + quote(doc->ID) + ", expected \"TD_QE\", the TD quoting enclave's"};
  }
  if (std::optional<std::string> late = windowFault("qe_identity", doc->Window, at)) return stepFault{*late};
  return std::pair(std::move(*doc), std::move(*chain));
}

// A CRL field: PEM, or the hex of its DER.
Result<x509::revocationList> readCrl(std::string_view text) {
  // Text that starts with a PEM header goes to parseCrl as bytes, whatever follows; anything else
  // must be the hex of a DER CRL.
  if (text.starts_with("-----BEGIN")) return x509::parseCrl(asBytes(text));
  Result<std::vector<std::uint8_t>> der = decodeHexText(text);
  // The hex decoder's own error is dropped: text that is neither PEM nor hex gets this one fixed
  // message.
  if (!der) return Error("neither PEM nor the hex of a DER CRL");
  return x509::parseCrl(*der);
}

// Returns the first fault as text, or nullopt. The order is: the CRL chain, the PCK CRL's issuer
// name, its signature, the root CRL and its signature, then the lookups.
std::optional<std::string> checkRevocation(const collateral& c, const platformFacts& facts,
                                           const x509::trustAnchor& anchor, std::int64_t at,
                                           std::span<X509* const> signingCertificates) {
  // This is the PCK CRL's own issuer chain, separate from the quote's PCK chain in facts.Chain.
  Result<std::vector<x509::certificate>> chain = x509::parsePemChain(c.PckCrlIssuerChain);
  if (!chain) return "pck_crl_issuer_chain: " + chain.error().message();
  // At least two certificates are required, and more are allowed. The first is the CRL's issuer
  // and the last the root.
  if (chain->size() < 2) return "pck_crl_issuer_chain: 1 certificate, expected the CA and the root";
  if (Status s = x509::verifyChain(*chain, anchor, at); !s) return "pck_crl_issuer_chain: " + s.error().message();
  X509* crlIssuer = chain->front().get();
  X509* root = chain->back().get();

  Result<x509::revocationList> pckCrl = readCrl(c.PckCrl);
  if (!pckCrl) return "pck_crl: " + pckCrl.error().message();
  // The PCK CRL's issuer name must equal the PCK leaf's issuer name. So a Processor CA CRL given
  // for a Platform CA leaf fails here, even though it verifies against its own chain.
  if (x509::crlIssuerName(pckCrl->get()) != x509::issuerName(facts.Chain[0].get())) {
    return "pck_crl: issued by " + quote(x509::crlIssuerName(pckCrl->get())) + ", the PCK certificate's issuer is " +
           quote(x509::issuerName(facts.Chain[0].get()));
  }
  // The signature is checked with the CRL chain's first certificate, not with the quote's
  // intermediate. The two carry the same name but may be different certificates.
  if (Status s = x509::verifyCrl(pckCrl->get(), crlIssuer, at); !s) return "pck_crl: " + s.error().message();

  Result<x509::revocationList> rootCrl = readCrl(c.RootCaCrl);
  if (!rootCrl) return "root_ca_crl: " + rootCrl.error().message();
  // The root CA CRL is verified with the last certificate of the PCK CRL's chain, which
  // verifyChain has already tied to the anchor.
  if (Status s = x509::verifyCrl(rootCrl->get(), root, at); !s) return "root_ca_crl: " + s.error().message();

  // Only the PCK leaf is looked up in the PCK CRL. The CAs and the TCB signers are looked up in
  // the root CA CRL below.
  if (x509::listsCertificate(pckCrl->get(), facts.Chain[0].get())) return "the PCK certificate is revoked (pck_crl)";
  // The PCK CA of the quote's chain, and that of the CRL's chain, which
  // carries the same name but may be another certificate.
  std::vector<X509*> judged{facts.Chain[1].get(), crlIssuer};
  // The order of `judged` decides which name is reported when several are listed: the quote's
  // intermediate, the CRL chain's CA, then the TCB signers.
  judged.insert(judged.end(), signingCertificates.begin(), signingCertificates.end());
  const auto revoked = std::find_if(judged.begin(), judged.end(), [&](X509* certificate) {
    return x509::listsCertificate(rootCrl->get(), certificate);
  });
  // Reported by common name, e.g. "Intel SGX TCB Signing is revoked (root_ca_crl)".
  if (revoked != judged.end()) return x509::commonName(*revoked) + " is revoked (root_ca_crl)";
  return std::nullopt;
}

// A TCB level's texts as the collateral wrote them, quoted where they are
// not plain names and dates.
std::string levelText(const tcbResult& r) {
  // For example, status UpToDate with a plain date and no advisories gives "UpToDate (tcbDate
  // <date>)". Text with control characters comes out quoted and escaped, as the tests show.
  std::string text = quoteUnlessPlain(r.Status) + " (tcbDate " + quoteUnlessPlain(r.TcbDate);
  if (!r.AdvisoryIDs.empty()) {
    text += ", advisories ";
    // Advisory IDs are joined with a comma and no space, e.g. "advisories A,B".
    for (std::size_t i = 0; i < r.AdvisoryIDs.size(); ++i) {
      if (i > 0) text += ',';
      text += quoteUnlessPlain(r.AdvisoryIDs[i]);
    }
  }
  return text + ")";
}

// Only the exact text UpToDate is Ok, and every other status, even Revoked, is Warn. The final
// tcb-status step alone decides acceptance.
Verdict levelVerdict(const tcbResult& r) { return r.Status == kUpToDate ? Verdict::Ok : Verdict::Warn; }

// True when each byte of `have`, ANDed with the mask byte at the same index, equals the wanted
// byte; it runs over have's length. For example, have 0x15 with mask 0xfb gives 0x11: it passes
// for want 0x11 and fails for want 0x15.
bool masked(std::span<const std::uint8_t> have, std::span<const std::uint8_t> mask,
            std::span<const std::uint8_t> want) {
  for (std::size_t i = 0; i < have.size(); ++i) {
    if ((have[i] & mask[i]) != want[i]) return false;
  }
  return true;
}

// The report is compared with the identity in a fixed order: MRSIGNER, ISVPRODID, MISCSELECT,
// ATTRIBUTES. Only then is the level chosen by ISVSVN, and its result is returned.
stepOutcome<tcbResult> checkQeTcb(const qeIdentityDocument& id, const quote_decoder::qeReport& qe) {
  // Every mismatch shares one message shape: the report's value first, then the identity's.
  const auto differs = [](std::string_view field, const std::string& have, const std::string& want) {
    return stepFault{"the QE report's " + std::string(field) + " is " + have + ", the QE identity's " + want};
  };
  if (qe.MRSigner != id.MRSigner) return differs("MRSIGNER", toLowerHex(qe.MRSigner), toLowerHex(id.MRSigner));
  if (qe.ISVProdID != id.ISVProdID) {
    return differs("ISVPRODID", std::to_string(qe.ISVProdID), std::to_string(id.ISVProdID));
  }
  // The report holds MISCSELECT as a little-endian number, which the
  // identity writes as hex, most significant digit first.
  if ((qe.MiscSelect & id.MiscSelectMask) != id.MiscSelect) {
    // Both are printed as eight hex digits, e.g. 1 gives "00000001". The mask is shown after the
    // identity's value.
    return differs("MISCSELECT", hexNumber(qe.MiscSelect, 8),
                   hexNumber(id.MiscSelect, 8) + " under mask " + hexNumber(id.MiscSelectMask, 8));
  }
  // The ATTRIBUTES bytes are compared under the identity's mask with masked(), printed as
  // lowercase hex.
  if (!masked(qe.Attributes, id.AttributesMask, id.Attributes)) {
    return differs("ATTRIBUTES", toLowerHex(qe.Attributes),
                   toLowerHex(id.Attributes) + " under mask " + toLowerHex(id.AttributesMask));
  }
  // A null level means the identity holds no level for this ISVSVN. That fails the step rather
  // than giving a status.
  const isvTcbLevel* level = matchIsvLevel(id.TcbLevels, qe.ISVSVN);
  if (level == nullptr) return stepFault{"no TCB level of the QE identity for ISVSVN " + std::to_string(qe.ISVSVN)};
  return level->Result;
}

// The TDX module: TEE_TCB_SVN[1] is its major version, [0] its SVN; with a
// major version of 0 the TCB info's tdxModule alone describes it.
stepOutcome<tcbResult> checkTdxModule(const tcbInfoDocument& info, const quote_decoder::tdQuoteBody& body) {
  // The SEAM attributes must be all zero before anything else is compared. A nonzero byte fails
  // here, ahead of the identity's masked check below.
  const auto& seam = body.SEAMAttributes;
  if (std::any_of(seam.begin(), seam.end(), [](std::uint8_t b) { return b != 0; })) {
    return stepFault{"the TDX module's SEAMATTRIBUTES are " + toLowerHex(seam) + ", not zero"};
  }
  // Byte 1 of TEE_TCB_SVN picks the path: 0 uses the single tdxModule, and any other value uses
  // the identity named after it.
  const std::uint8_t version = body.TEETCBSVN[1];
  const tdxModuleIdentity* identity = nullptr;
  std::string name = "tdxModule";
  if (version == 0) {
    // A TCB info without tdxModule cannot judge a version-0 module, so it fails instead of
    // passing.
    if (!info.TdxModule) return stepFault{"no tdxModule in the TCB info"};
    identity = &*info.TdxModule;
  } else {
    // The version becomes two uppercase hex digits: 1 gives "TDX_01", and 0x1a gives "TDX_1A".
    name = "TDX_" + hexNumber(version, 2, LetterCase::kUpper);
    // The first identity whose ID equals the built name is used; any later one with the same ID is
    // never reached.
    const auto it = std::find_if(info.TdxModuleIdentities.begin(), info.TdxModuleIdentities.end(),
                                 [&](const tdxModuleIdentity& m) { return m.ID == name; });
    if (it == info.TdxModuleIdentities.end()) return stepFault{"no TDX module identity " + name + " in the TCB info"};
    identity = &*it;
  }
  // std::equal is given both ranges, so an MRSIGNER of a different length counts as a mismatch.
  if (!std::equal(identity->MRSigner.begin(), identity->MRSigner.end(), body.MRSignerSEAM.begin(),
                  body.MRSignerSEAM.end())) {
    return stepFault{"the TDX module's MRSIGNERSEAM is " + toLowerHex(body.MRSignerSEAM) + ", " + name + "'s " +
                     toLowerHex(identity->MRSigner)};
  }
  // Since the SEAM attributes are zero by now, this passes only when the identity's attributes are
  // zero under its mask.
  if (!masked(seam, identity->AttributesMask, identity->Attributes)) {
    return stepFault{"the TDX module's SEAMATTRIBUTES are " + toLowerHex(seam) + ", " + name + "'s " +
                     toLowerHex(identity->Attributes) + " under mask " + toLowerHex(identity->AttributesMask)};
  }
  // A version-0 module has no levels to match, so it counts as UpToDate with no date and no
  // advisories.
  if (version == 0) return tcbResult{std::string(kUpToDate), {}, {}};
  // Byte 0 of TEE_TCB_SVN is the module's SVN, matched against this identity's own levels.
  const isvTcbLevel* level = matchIsvLevel(identity->TcbLevels, body.TEETCBSVN[0]);
  if (level == nullptr) {
    return stepFault{"no TCB level of " + name + " for TDX module SVN " + std::to_string(body.TEETCBSVN[0])};
  }
  return level->Result;
}

// Appends findings to out.Steps in call order. It holds a reference, so `out` must outlive it.
class collateralStepList {
 public:
  explicit collateralStepList(verification& out) : out_(out) {}
  void add(std::string_view check, Verdict v, std::string saw) {
    out_.Steps.push_back({std::string(check), v, std::move(saw)});
  }
  // Records the fault, if any; true when the step failed.
  template <typename T>
  bool failed(std::string_view check, const stepOutcome<T>& o) {
    // Only a stepFault is recorded, as a Fail. On success nothing is added, and the caller writes
    // its own Ok or Warn finding.
    if (const auto* fault = std::get_if<stepFault>(&o)) {
      add(check, Verdict::Fail, fault->Saw);
      return true;
    }
    return false;
  }

 private:
  verification& out_;
};

}  // namespace

// Every Fail returns at once, so later steps add no finding. On such a return out.TCB and
// out.Accepted are left as they were.
void checkCollateral(const collateral& c, const platformFacts& facts, std::int64_t at,
                     std::span<const std::string> accepted, verification& out) {
  collateralStepList steps(out);
  // The same anchor judges the two signed documents and the PCK CRL's chain.
  const x509::trustAnchor& anchor = facts.Anchor;

  auto tcbInfo = checkTcbInfo(c, facts, anchor, at);
  if (steps.failed(kStepTcbInfo, tcbInfo)) return;
  // These bindings refer into the variant, so they stay valid only while tcbInfo lives, which is
  // to the end of the function.
  auto& [info, tcbChain] = std::get<0>(tcbInfo);
  steps.add(kStepTcbInfo, Verdict::Ok,
            "TDX TCB info for FMSPC " + toLowerHex(info.FMSPC) + ", " + windowText(info.Window) + ", signed by " +
                x509::commonName(tcbChain.front().get()));

  // The QE identity is checked only after the TCB info passed, so a bad TCB info hides any fault
  // in the QE identity.
  auto qeIdentity = checkQeIdentity(c, anchor, at);
  if (steps.failed(kStepQeIdentity, qeIdentity)) return;
  auto& [identity, qeChain] = std::get<0>(qeIdentity);
  steps.add(
      kStepQeIdentity, Verdict::Ok,
      "TD_QE identity, " + windowText(identity.Window) + ", signed by " + x509::commonName(qeChain.front().get()));

  // Both documents' signers are judged against the root CA CRL. They may be the same certificate,
  // which is then simply looked up twice.
  X509* const signers[] = {tcbChain.front().get(), qeChain.front().get()};
  if (std::optional<std::string> revoked = checkRevocation(c, facts, anchor, at, signers)) {
    steps.add(kStepRevocation, Verdict::Fail, *revoked);
    return;
  }
  steps.add(kStepRevocation, Verdict::Ok,
            "none of the PCK certificate, " + x509::commonName(facts.Chain[1].get()) +
                " and the TCB signing certificates is revoked; both CRLs current");

  // The QE report comes from the quote's certification data, not from the collateral.
  const stepOutcome<tcbResult> qe = checkQeTcb(identity, facts.Quote.SignatureData.QEReportCertData.QEReport);
  if (steps.failed(kStepQeTcb, qe)) return;
  const tcbResult& qeLevel = std::get<0>(qe);
  steps.add(kStepQeTcb, levelVerdict(qeLevel),
            "QE ISVSVN " + std::to_string(facts.Quote.SignatureData.QEReportCertData.QEReport.ISVSVN) + ": " +
                levelText(qeLevel));

  // The platform's TCB joins the PCK leaf's SGX components and PCESVN with the quote's
  // TEE_TCB_SVN, and is matched against the TCB info's levels.
  platformTcb platform;
  std::copy(facts.PCK.Components.begin(), facts.PCK.Components.end(), platform.SGXComponents.begin());
  platform.PCESVN = facts.PCK.PCESVN;
  std::copy(facts.Quote.TDQuoteBody.TEETCBSVN.begin(), facts.Quote.TDQuoteBody.TEETCBSVN.end(),
            platform.TEETCBSVN.begin());
  // A null level means no level fits these values; it is reported as "TCB not supported", with all
  // three values in hex.
  const platformTcbLevel* level = matchPlatformLevel(info.TcbLevels, platform);
  if (level == nullptr) {
    steps.add(kStepPlatformTcb, Verdict::Fail,
              "TCB not supported: no TCB level for the components " + toLowerHex(platform.SGXComponents) + ", PCESVN " +
                  std::to_string(platform.PCESVN) + " and TEE_TCB_SVN " + toLowerHex(platform.TEETCBSVN));
    return;
  }
  steps.add(kStepPlatformTcb, levelVerdict(level->Result), levelText(level->Result));

  // The module is checked after the platform's level, so a platform with no matching level never
  // reaches it.
  const stepOutcome<tcbResult> module = checkTdxModule(info, facts.Quote.TDQuoteBody);
  if (steps.failed(kStepTdxModule, module)) return;
  const tcbResult& moduleLevel = std::get<0>(module);
  // For a version-0 module the finding only says it matches; otherwise it names TDX_<version>, its
  // SVN and its level.
  steps.add(kStepTdxModule, levelVerdict(moduleLevel),
            facts.Quote.TDQuoteBody.TEETCBSVN[1] == 0
                ? std::string("tdxModule matches")
                : "TDX_" + hexNumber(facts.Quote.TDQuoteBody.TEETCBSVN[1], 2, LetterCase::kUpper) + " SVN " +
                      std::to_string(facts.Quote.TDQuoteBody.TEETCBSVN[0]) + ": " + levelText(moduleLevel));

  // The final result keeps the platform level's date and advisories; only its status is replaced
  // by the combination of the three.
  tcbResult final = level->Result;
  final.Status = combineTcbStatus(level->Result.Status, moduleLevel.Status, qeLevel.Status);
  // out.TCB is set before the verdict, so it is present even when tcb-status fails, e.g. with the
  // status Revoked.
  out.TCB = final;
  const bool listed = std::find(accepted.begin(), accepted.end(), final.Status) != accepted.end();
  Verdict verdict = Verdict::Fail;
  std::string saw = levelText(final);
  // The checks run in order: UpToDate is Ok; Revoked is never accepted, even when listed; a status
  // accepted by default is Warn; a status in `accepted` is Warn and says so; anything else fails.
  if (final.Status == kUpToDate) {
    verdict = Verdict::Ok;
  } else if (final.Status != kRevoked && acceptedByDefault(final.Status)) {
    verdict = Verdict::Warn;
  } else if (final.Status != kRevoked && listed) {
    verdict = Verdict::Warn;
    saw += ", accepted as asked";
  } else {
    saw += final.Status == kRevoked ? ", never accepted" : ", not accepted";
  }
  steps.add(kStepTcbStatus, verdict, saw);
  // Acceptance also needs out.Genuine, which this function reads but never sets.
  out.Accepted = out.Genuine && verdict != Verdict::Fail;
}

}  // namespace tdx::verify
