// The EAT Attestation Result (draft-ietf-rats-ear) of an appraisal, and its
// compact JWS (RFC 7515) made and checked by libjwt, the keys read by
// libcrypto.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/text.h>
#include "strict_json/strict_json.h"
#include "verify/collateral.h"

namespace tdx::appraisal {
namespace {

using json = nlohmann::ordered_json;

// The report data as EAT's eat_nonce: base64url without padding (RFC 4648
// section 5), the form EAT gives binary nonces in JSON.
std::string base64url(Bytes bytes) {
  // base64Encode gives the standard alphabet with '=' padding, so the padding is cut first and '+'
  // and '/' are then mapped to '-' and '_'. For the 64 bytes of report data: 64 = 21×3 + 1, so 88
  // characters end in "==" and 86 are kept.
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return text;
}

// The ordered_json keeps insertion order, so "developer" always comes before "build" in the dumped
// text.
json verifierJson(const verifierID& verifier) {
  return json{{"developer", verifier.Developer}, {"build", verifier.Build}};
}

// The claims with the names of Intel's attestation service where it has
// them; the quoting enclave's, the PCK leaf's and the TCB's others are
// this project's, in the same style.
json claimsJson(const claims& c) {
  // Every value below is set by key on an ordered_json, so the dumped claims appear in exactly
  // this order.
  const quote_decoder::tdQuoteBody& b = c.Body;
  json out;
  out["attester_type"] = "TDX";
  out["tdx_report_data"] = toLowerHex(b.ReportData);
  out["tdx_td_attributes"] = toLowerHex(b.TDAttributes);
  // Each boolean flag below is true only when tdAttributeNames lists that name for the attribute
  // bytes; the raw bytes still go out as hex above.
  const std::vector<std::string_view> set = tdAttributeNames(b.TDAttributes);
  const auto has = [&](std::string_view name) { return std::find(set.begin(), set.end(), name) != set.end(); };
  out["tdx_td_attributes_debug"] = has("DEBUG");
  out["tdx_td_attributes_septve_disable"] = has("SEPT_VE_DISABLE");
  out["tdx_td_attributes_protection_keys"] = has("PKS");
  out["tdx_td_attributes_key_locker"] = has("KL");
  out["tdx_td_attributes_perfmon"] = has("PERFMON");
  // The same DEBUG test again, under a second claim name.
  out["tdx_is_debuggable"] = has("DEBUG");
  out["tdx_xfam"] = toLowerHex(b.XFAM);
  out["tdx_mrtd"] = toLowerHex(b.MRTD);
  out["tdx_mrconfigid"] = toLowerHex(b.MRConfigID);
  out["tdx_mrowner"] = toLowerHex(b.MROwner);
  out["tdx_mrownerconfig"] = toLowerHex(b.MROwnerConfig);
  // One claim per RTMR, numbered from 0 by its index, so the count follows b.RTMRs.size(): four
  // RTMRs give tdx_rtmr0 to tdx_rtmr3.
  for (std::size_t i = 0; i < b.RTMRs.size(); ++i) {
    out["tdx_rtmr" + std::to_string(i)] = toLowerHex(b.RTMRs[i]);
  }
  out["tdx_mrseam"] = toLowerHex(b.MRSEAM);
  out["tdx_mrsignerseam"] = toLowerHex(b.MRSignerSEAM);
  out["tdx_seam_attributes"] = toLowerHex(b.SEAMAttributes);
  out["tdx_tee_tcb_svn"] = toLowerHex(b.TEETCBSVN);
  // The TD 1.5 fields appear only when the body carried them; a TD 1.0 body leaves both claims
  // out.
  if (c.TDX15) {
    out["tdx_tee_tcb_svn_2"] = toLowerHex(c.TDX15->TEETCBSVN2);
    out["tdx_mrservicetd"] = toLowerHex(c.TDX15->MRServiceTD);
  }
  out["tdx_qe_mrenclave"] = toLowerHex(c.QE.MREnclave);
  out["tdx_qe_mrsigner"] = toLowerHex(c.QE.MRSigner);
  out["tdx_qe_isvprodid"] = c.QE.ISVProdID;
  out["tdx_qe_isvsvn"] = c.QE.ISVSVN;
  // The PCK claims appear only when PCK facts were given, and tdx_pck_ca only when its text is
  // non-empty.
  if (c.PCK) {
    out["tdx_pck_fmspc"] = toLowerHex(c.PCK->FMSPC);
    out["tdx_pck_pceid"] = toLowerHex(c.PCK->PCEID);
    if (!c.PCK->CA.empty()) out["tdx_pck_ca"] = c.PCK->CA;
    out["tdx_pck_cpusvn"] = toLowerHex(c.PCK->CPUSVN);
    out["tdx_pck_pcesvn"] = c.PCK->PCESVN;
  }
  // Writes one TCB's claims under a prefix, so "attester" gives attester_tcb_status,
  // attester_tcb_date and so on. The evaluation number is written only when it is present.
  const auto tcb = [&](std::string_view who, const tcbClaims& t) {
    const std::string p(who);
    out[p + "_tcb_status"] = t.Status;
    out[p + "_tcb_date"] = formatRFC3339(t.Date);
    out[p + "_advisory_ids"] = t.AdvisoryIDs;
    if (t.EvaluationDataNumber) out[p + "_tcb_eval_num"] = *t.EvaluationDataNumber;
  };
  // Either TCB may be absent, and then its whole group of claims is left out.
  if (c.TCB) tcb("attester", *c.TCB);
  if (c.QETCB) tcb("tdx_qe", *c.QETCB);
  return out;
}

// The head shared by earDocument and earNotJudged: the profile, the issue time and the verifier,
// in that order.
json earBase(std::int64_t at, const verifierID& verifier) {
  return json{{"eat_profile", kEarProfile}, {"iat", at}, {"ear.verifier-id", verifierJson(verifier)}};
}

// --- keys -------------------------------------------------------------------

struct keyFree {
  // Deleters that let the unique_ptr aliases below release libcrypto, libjwt and malloc'd objects
  // on every return path.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct bioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct jwtFree {
  void operator()(jwt_t* token) const { jwt_free(token); }
};
// Used for the strings jwt_encode_str and jwt_get_grants_json hand back, which are released with
// std::free.
struct mallocFree {
  void operator()(char* text) const { std::free(text); }
};
using ownedKey = std::unique_ptr<EVP_PKEY, keyFree>;
using ownedJwt = std::unique_ptr<jwt_t, jwtFree>;
using ownedText = std::unique_ptr<char, mallocFree>;

// A passphrase callback that asks no one: an encrypted key fails to read
// instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// Picks both which PEM reader runs and the wording of the error messages.
enum class keyPart : std::uint8_t { Private, Public };

// The EC key of `pem` and the JWS algorithm of its curve. libcrypto's error
// queue is left empty.
Result<jwt_alg_t> readKey(std::string_view pem, keyPart part) {
  // The prefix of every error, so a caller can tell a bad signing key from a bad public key.
  const std::string_view what = part == keyPart::Private ? "the signing key" : "the public key";
  const std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A failed BIO yields no key. Because noPassphrase is the callback, an encrypted private key
  // also yields none, rather than prompting.
  ownedKey key(bio ? (part == keyPart::Private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                                               : PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr))
                   : nullptr);
  // The queue is cleared on success and failure alike, so no libcrypto error from a failed read is
  // left for later calls to see.
  ERR_clear_error();
  if (!key) {
    return Error(std::string(what) +
                 (part == keyPart::Private ? ": not an unencrypted PEM private key" : ": not a PEM public key"));
  }
  // Checked before the curve query, which only makes sense for an EC key; an RSA key stops here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return Error(std::string(what) + ": not an EC key (ES256 needs P-256, ES384 P-384)");
  }
  char curve[64] = {};
  std::size_t length = 0;
  // A failure here is reported as an EC key without a named curve, and the queue is cleared again
  // for that path.
  if (EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, &length) != 1) {
    ERR_clear_error();
    return Error(std::string(what) + ": an EC key of no named curve");
  }
  // Each curve is accepted under either of its two names. P-256 maps to ES256, P-384 to ES384, and
  // anything else is refused; a P-521 key reports "secp521r1".
  const std::string_view name(curve, length);
  if (name == "prime256v1" || name == "P-256") return JWT_ALG_ES256;
  if (name == "secp384r1" || name == "P-384") return JWT_ALG_ES384;
  return Error(std::string(what) + ": a key on the curve " + quote(name) + ", not P-256 or P-384");
}

// The "alg" of a compact JWS's protected header (RFC 7515 section 7.1:
// three base64url parts joined by dots, the first a JSON object).
Result<std::string> headerAlgorithm(std::string_view token) {
  // A compact JWS needs exactly two dots. "abc" has none and "a.b.c.d" has three, so both are
  // refused here.
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error("not a compact JWS");
  }
  // The header part is turned from base64url back to the standard alphabet and re-padded to a
  // multiple of 4; for example, a 22-character header gets "==".
  std::string header(token.substr(0, first));
  for (char& ch : header) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (header.size() % 4 != 0) header += '=';
  auto bytes = base64Decode(header);
  if (!bytes) return Error("not a compact JWS");
  // The header is parsed with the strict parser, as the payload is later, so a header it refuses
  // is refused here, not by libjwt.
  auto document = parseStrictJson(*bytes);
  if (!document) return Error::wrap("not a compact JWS: its header", std::move(document).error());
  // An alg that is missing or is not a string is refused, since verifyEar compares it as text.
  const std::optional<jsonValue> alg = document->root().find("alg");
  if (!alg || !alg->isString()) return Error("not a compact JWS: its header has no alg");
  return std::string(alg->text());
}

}  // namespace

std::string earDocument(const appraisal& a, const claims& c, const verifierID& verifier) {
  json ear = earBase(a.At, verifier);
  // The nonce appears only when the appraisal checked the report data; an appraisal without one
  // leaves eat_nonce out.
  if (a.ReportDataChecked) ear["eat_nonce"] = base64url(c.Body.ReportData);
  // Starts as an empty object, so the vector dumps as {} even when every component is 0. Zero
  // components are omitted, so a vector with configuration 2, executables 0 and hardware 2 has two
  // keys.
  json vector = json::object();
  if (a.Vector.Configuration != 0) vector["configuration"] = a.Vector.Configuration;
  if (a.Vector.Executables != 0) vector["executables"] = a.Vector.Executables;
  if (a.Vector.Hardware != 0) vector["hardware"] = a.Vector.Hardware;
  json tdx{{"ear.status", statusName(a.Status)},
           {"ear.appraisal-policy-id", a.PolicyID},
           {"ear.trustworthiness-vector", vector},
           {"tdx", claimsJson(c)}};
  // The result has exactly one submodule, "tdx".
  ear["submods"] = json{{"tdx", tdx}};
  // dump() with no indent gives compact text, and that text is the JWS payload in signEar.
  return ear.dump();
}

std::string earNotJudged(std::string_view policyID, std::int64_t at, const verifierID& verifier) {
  json ear = earBase(at, verifier);
  // A result with only the status None and the policy ID: no nonce, no vector and no claims.
  ear["submods"] =
      json{{"tdx", json{{"ear.status", statusName(earStatus::None)}, {"ear.appraisal-policy-id", policyID}}}};
  return ear.dump();
}

Result<std::string> signEar(std::string_view ear, std::string_view privateKeyPem) {
  // The key is checked and its curve fixes ES256 or ES384 before libjwt sees it, so an RSA or
  // P-521 key fails with readKey's message.
  auto alg = readKey(privateKeyPem, keyPart::Private);
  if (!alg) return std::move(alg).error();
  jwt_t* made = nullptr;
  // jwt_new reports an errno-style code, which is turned into the Error here.
  if (const int e = jwt_new(&made); e != 0) return Error::fromErrno(e);
  const ownedJwt token(made);
  // Copied so that libjwt gets a NUL-terminated string.
  const std::string payload(ear);
  // Per its error message, libjwt refuses a payload that is not a JSON object.
  if (jwt_add_grants_json(token.get(), payload.c_str()) != 0) {
    return Error("the attestation result is not a JSON object");
  }
  // libjwt takes the PEM text itself as the key, with its length.
  const std::string key(privateKeyPem);
  if (const int e = jwt_set_alg(token.get(), *alg, reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<int>(key.size()));
      e != 0) {
    return Error::wrap("the signing key", Error::fromErrno(e));
  }
  const ownedText text(jwt_encode_str(token.get()));
  // Cleared as in readKey, so libcrypto errors from signing are not left queued.
  ERR_clear_error();
  // errno may be 0 here, so EINVAL stands in and the Error never carries a success code.
  if (!text) return Error::wrap("signing the attestation result", Error::fromErrno(errno != 0 ? errno : EINVAL));
  return std::string(text.get());
}

Result<std::string> verifyEar(std::string_view token, std::string_view publicKeyPem) {
  // The key's curve fixes the only algorithm the token may name.
  auto alg = readKey(publicKeyPem, keyPart::Public);
  if (!alg) return std::move(alg).error();
  const std::string text(token);
  // c_str() would cut the token at an embedded NUL, so jwt_decode would check different text from
  // what headerAlgorithm read.
  if (text.find('\0') != std::string::npos) return Error("not a compact JWS");
  // The header's algorithm first: libjwt would check the signature by
  // whatever algorithm the token names (an HMAC keyed with the public
  // key's PEM, for one).
  auto named = headerAlgorithm(text);
  if (!named) return std::move(named).error();
  // A P-256 token checked with a P-384 key fails here: "signed with "ES256", expected ES384". The
  // same check stops "none" and "HS256" tokens.
  if (*named != jwt_alg_str(*alg)) {
    return Error("the JWS is signed with " + quote(*named) + ", expected " + jwt_alg_str(*alg));
  }
  jwt_t* checked = nullptr;
  const std::string key(publicKeyPem);
  const int e = jwt_decode(&checked, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                           static_cast<int>(key.size()));
  ERR_clear_error();
  // Every nonzero code gets the same message.
  if (e != 0) return Error("the signature does not verify with the public key");
  const ownedJwt verified(checked);
  const ownedText payload(jwt_get_grants_json(verified.get(), nullptr));
  if (!payload) return Error("not an EAR: the payload is not a JSON object");
  const std::string_view payloadText(payload.get());
  // libjwt's rendering of the claims is parsed again with the strict parser before the profile is
  // checked.
  auto ear = parseStrictJson(asBytes(payloadText));
  if (!ear) return Error::wrap("not an EAR", std::move(ear).error());
  const std::optional<jsonValue> profile = ear->root().find("eat_profile");
  // Only a string equal to kEarProfile is accepted as an EAR.
  if (!profile || !profile->isString() || profile->text() != kEarProfile) {
    return Error("not an EAR: its eat_profile is not " + quote(kEarProfile));
  }
  // Returns libjwt's text of the claims rather than the payload bytes as signed, so the tests
  // compare it only after parsing.
  return std::string(payload.get());
}

}  // namespace tdx::appraisal
