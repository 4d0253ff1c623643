// Appraisal of a TDX quote against a policy, and the attestation result
// that reports it.
//
// A relying party decides on more than whether a quote is genuine: the
// nonce it sent, the TD's whole identity, the TDX module and the platform's
// TCB. This library reads that decision from a policy file, judges a
// quote's claims by it rule by rule, and writes the outcome as an EAT
// Attestation Result (EAR, draft-ietf-rats-ear), optionally signed as a
// compact JWS.
//
//   policy (parsePolicy)  ──┐
//   claims (claimsOf)     ──┼─ appraise ─ appraisal ─ earDocument ─ signEar
//   appraisalOptions      ──┘                                        │
//                                               verifyEar (the relying party)
//
// The policy file is Intel's appraisal policy form, so that a policy made
// with Intel's tools applies unchanged:
//   {"policy_array": [{"environment": {"class_id": ID, "description": TEXT},
//                      "reference": {KEY: VALUE, ...}}, ...]}
// Each entry applies to one class of evidence (kClassTD10 ... kClassTDQE,
// each at most once). The keys of a reference:
//
//   TD classes (TD 1.0, TD 1.5), hex case-insensitive, a key that is
//   absent is not checked:
//     tdx_attributes, tdx_xfam          8 bytes; with tdx_attributes_mask,
//                                       tdx_xfam_mask (8 bytes) compared
//                                       under the mask
//     tdx_mrtd, tdx_mrconfigid, tdx_mrowner, tdx_mrownerconfig,
//     tdx_rtmr0 ... tdx_rtmr3           48 bytes
//     tdx_mrservicetd                   48 bytes, TD 1.5 only
//   and keys Intel's form does not use (its tools ignore them there):
//     any of the above but the masks may be a list of accepted values;
//     report_data                       64 bytes, exact
//     reject_debug                      true/false, default true: a TD
//                                       with DEBUG set fails
//     require_collateral                true/false, default true when the
//                                       policy has a platform or TD QE entry
//     require_report_data               true/false, default false
//
//   TDX platform classes (1.0, 1.5) and the TD QE class:
//     accepted_tcb_status      a status or a list of them; UpToDate must be
//                              among them, Revoked never is (required)
//     collateral_grace_period  seconds past the collateral's earliest
//                              expiry still accepted
//     platform_grace_period    seconds past the TCB level's date accepted
//                              for an OutOfDate TCB (OutOfDate must be
//                              among the accepted statuses)
//     min_tcb_level_date       "YYYY-MM-DDTHH:MM:SSZ": the TCB level's date
//                              is no earlier
//     min_eval_num             the TCB evaluation data number is at least it
//     accepted_advisory_ids    every advisory of the TCB level is listed
//     rejected_advisory_ids    no advisory of the TCB level is listed
//   Some keys exclude or need others (platform_grace_period and
//   min_eval_num exclude each other, as do the two advisory lists; a mask
//   needs its value); a policy that breaks such a rule is refused with the
//   reason.
//
// The TD entry that applies is the one of the quote's class: TD 1.5 for a
// TDX 1.5 quote body (version 5, body type 3 or 4), TD 1.0 otherwise; the
// platform entry likewise. A policy that has TD (or platform) entries but
// none of the quote's class fails the quote.
//
// The library keeps no global state, reads no files and uses no network;
// its functions may run on several threads at once. Hashes and ECDSA are
// OpenSSL's libcrypto, the JWS is libjwt's.
#ifndef TDX_EVIDENCE_APPRAISAL_H_
#define TDX_EVIDENCE_APPRAISAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/verify.h>

namespace tdx::appraisal {

template <std::size_t N>
using ByteArray = quote_decoder::ByteArray<N>;
using verify::Verdict;

// The class IDs of Intel's appraisal policy form.
inline constexpr std::string_view kClassTD10 = "a1e4ee9c-a12e-48ac-bed0-e3f89297f687";
inline constexpr std::string_view kClassTD15 = "45b734fc-aa4e-4c3d-ad28-e43d08880e68";
inline constexpr std::string_view kClassPlatform10 = "9eec018b-7481-4b1c-8e1a-9f7c0c8c777f";
inline constexpr std::string_view kClassPlatform15 = "f708b97f-0fb2-4e6b-8b03-8a5bcd1221d3";
inline constexpr std::string_view kClassTDQE = "3769258c-75e6-4bc7-8d72-d2b0e224cad2";

enum class policyClass : std::uint8_t { TD10, TD15, Platform10, Platform15, TDQE };

// "TD 1.0", "TD 1.5", "TDX platform 1.0", "TDX platform 1.5", "TD QE".
std::string_view className(policyClass c);

// --- the policy -------------------------------------------------------------

// One TD reference: the policy key ("tdx_mrtd"), the values it accepts
// (one or more, each of the key's size) and, for tdx_attributes and
// tdx_xfam, the mask under which they are compared (empty: whole).
struct valueReference {
  std::string Key;
  std::vector<std::vector<std::uint8_t>> Accepted;
  std::vector<std::uint8_t> Mask;
};

// The reference of a TD class. The three switches are unset where the
// policy does not give them (the policy's defaults apply).
struct tdReference {
  policyClass Class = policyClass::TD10;
  std::string Description;
  std::vector<valueReference> Values;  // in the order of the key table above
  std::optional<ByteArray<64>> ReportData;
  std::optional<bool> RejectDebug;
  std::optional<bool> RequireCollateral;
  std::optional<bool> RequireReportData;
};

// The reference of a TDX platform class or of the TD QE class. Times and
// periods are seconds.
struct tcbReference {
  policyClass Class = policyClass::Platform10;
  std::string Description;
  std::vector<std::string> AcceptedTcbStatus;
  std::optional<std::int64_t> CollateralGracePeriod;
  std::optional<std::int64_t> PlatformGracePeriod;
  std::optional<std::int64_t> MinTcbLevelDate;  // Unix seconds
  std::optional<std::uint64_t> MinEvalNum;
  std::optional<std::vector<std::string>> AcceptedAdvisoryIDs;
  std::optional<std::vector<std::string>> RejectedAdvisoryIDs;
};

// A policy: what parsePolicy read, or defaultPolicy(). A caller may add
// references of its own (values given on a command line) before appraising.
struct policy {
  std::string ID = "default";  // "sha256:HEX", HEX the SHA-256 of the policy file
  std::vector<tdReference> TD;
  std::vector<tcbReference> Platform;
  std::optional<tcbReference> QE;
  // The defaults of the TD reference's switches.
  bool RejectDebug = false;
  bool RequireCollateral = false;
  bool RequireReportData = false;
};

// The policy of a run without a policy file: no references, DEBUG and a
// missing collateral or report data each a Warn, the TCB statuses that the
// verification accepts by default accepted with a Warn. ID "default".
policy defaultPolicy();

// Reads a policy file (the whole of `json`). The defaults of a policy read
// are reject_debug true, require_collateral true when it has a platform or
// TD QE entry, require_report_data false. ID is the file's SHA-256. Fails
// with the strict JSON reader's message (a syntax error and its place, a
// key that an object has twice), or with "PATH: WHAT", PATH the place of
// the fault ("policy_array[1].reference.tdx_mrtd[0]"), for:
//   an unknown key ("unknown key \"K\""), a key of another class than its
//   entry's ("not a key of the TD 1.0 class"), a missing one ("no K"), a
//   value of the wrong type ("expected ..."), a hex value of the wrong size
//   ("47 bytes, expected 48") or not hex ("not hex"), an empty list, an
//   unknown class ID or TCB status, a class given twice, and a broken rule
//   between keys ("K1 and K2 exclude each other: REASON").
// What a message shows of the input is quoted.
Result<policy> parsePolicy(Bytes json);

// --- the claims -------------------------------------------------------------

// What proved, or failed to prove, the quote genuine.
enum class quoteProof : std::uint8_t {
  Genuine,
  Unrecognized,     // its form, chain or trust anchor is not what it should be
  SignatureFailed,  // a signature or the attestation key's binding does not hold
};

// A TCB level's facts from the collateral.
struct tcbClaims {
  std::string Status;     // the TCB status, "UpToDate", ...
  std::int64_t Date = 0;  // the level's tcbDate, Unix seconds
  std::vector<std::string> AdvisoryIDs;
  std::optional<std::uint64_t> EvaluationDataNumber;
  std::optional<std::int64_t> CollateralExpiry;  // the earliest nextUpdate of the collateral, Unix seconds
};

// The quoting enclave's report.
struct qeClaims {
  ByteArray<32> MREnclave{};
  ByteArray<32> MRSigner{};
  std::uint16_t ISVProdID = 0;
  std::uint16_t ISVSVN = 0;
};

// The PCK leaf's facts.
struct pckClaims {
  ByteArray<6> FMSPC{};
  ByteArray<2> PCEID{};
  std::string CA;  // "platform" or "processor"; empty when not known
  ByteArray<16> CPUSVN{};
  std::uint16_t PCESVN = 0;
};

// Every claim of a quote and of its verification, in stored byte order.
struct claims {
  quoteProof Proof = quoteProof::Unrecognized;
  std::string ProofFailure;  // when not genuine: the failed step, "STEP: WHAT"
  std::uint16_t QuoteVersion = 0;
  std::uint16_t BodyType = 0;
  quote_decoder::tdQuoteBody Body;
  std::optional<quote_decoder::tdx15BodyFields> TDX15;  // a TDX 1.5 body
  qeClaims QE;
  std::optional<pckClaims> PCK;
  std::optional<tcbClaims> TCB;    // the platform's, with collateral
  std::optional<tcbClaims> QETCB;  // the quoting enclave's, with collateral
};

// The claims of a decoded quote and its verification: the body, the QE
// report, the PCK leaf's and the TCB's facts as `v` has them (it knows no
// PCK CA, evaluation data number, collateral expiry or QE TCB level: those
// stay unset for the caller to fill), and the proof from its steps.
claims claimsOf(const quote_decoder::decodedAnyQuote& quote, const verify::verification& v);

// The named bits of TDATTRIBUTES that are set, low bit first: "DEBUG" (0),
// "SEPT_VE_DISABLE" (28), "PKS" (30), "KL" (31), "PERFMON" (63).
std::vector<std::string_view> tdAttributeNames(const ByteArray<8>& attributes);

// --- the appraisal ----------------------------------------------------------

// The outcome of one rule: its name, what the policy expected and what the
// claims showed. Names: "quote", "td_class", the TD keys ("tdx_mrtd", ...,
// "report_data"), "debug", "collateral", "platform_class", and the TCB
// keys of the platform and the TD QE as "platform.KEY" and "qe.KEY".
struct finding {
  std::string Rule;
  Verdict Outcome = Verdict::Ok;
  std::string Expected;
  std::string Seen;
};

enum class earStatus : std::uint8_t { None, Affirming, Warning, Contraindicated };

// "none", "affirming", "warning", "contraindicated".
std::string_view statusName(earStatus s);

// AR4SI trustworthiness claims (0 no claim; affirming 2-31, warning 32-95,
// contraindicated 96-127):
//   Hardware       2 genuine and UpToDate; 32 genuine with another accepted
//                  status or its TCB not judged; 96 a TCB rule failed;
//                  97 not genuine; 99 a signature failed
//   Configuration  2 the configuration's rules held (attributes, XFAM,
//                  MRCONFIGID, MROWNER, MROWNERCONFIG, DEBUG); 32 DEBUG
//                  accepted; 96 one failed
//   Executables    2 every measurement rule held (MRTD, RTMRs,
//                  MRSERVICETD); 33 one is not in the policy; 0 none checked
struct trustworthinessVector {
  int Hardware = 0;
  int Configuration = 0;
  int Executables = 0;
};

struct appraisalOptions {
  std::int64_t At = 0;  // the appraisal time, Unix seconds
  // The report data the caller expects (the nonce it sent), checked in
  // place of the policy's report_data.
  std::optional<ByteArray<64>> ReportData;
};

struct appraisal {
  std::vector<finding> Findings;  // in the order of the rules
  Verdict Outcome = Verdict::Ok;  // the worst finding's
  earStatus Status = earStatus::None;
  trustworthinessVector Vector;
  bool ReportDataChecked = false;
  std::string PolicyID;
  std::int64_t At = 0;
};

// Judges `c` by `p`, every rule that applies one finding, in this order:
// "quote" (genuine), "td_class", the TD entry's values in the order of its
// references, "report_data", "debug", "collateral", then with collateral
// "platform_class" and the platform's and the TD QE's TCB rules. Status:
// contraindicated when a finding failed, warning when one warned or a
// vector claim is in the warning tier, affirming otherwise. Never fails.
appraisal appraise(const policy& p, const claims& c, const appraisalOptions& options);

// --- the attestation result ---------------------------------------------------

inline constexpr std::string_view kEarProfile = "tag:github.com,2023:veraison/ear";

// Who made the result: ear.verifier-id.
struct verifierID {
  std::string Developer;
  std::string Build;  // the program and its version
};

// The EAR of an appraisal as one JSON object:
//   eat_profile, iat (a.At), ear.verifier-id, eat_nonce (the report data
//   as base64url without padding, when it was checked), and
//   submods.tdx: ear.status, ear.appraisal-policy-id,
//   ear.trustworthiness-vector (its claims that are not 0), and "tdx": the
//   claims with the names of Intel's attestation service (tdx_mrtd,
//   tdx_rtmr0, ..., tdx_td_attributes, tdx_xfam, tdx_mrseam,
//   tdx_tee_tcb_svn, tdx_report_data, attester_tcb_status, ...), hex in
//   lowercase.
std::string earDocument(const appraisal& a, const claims& c, const verifierID& verifier);

// The EAR of a quote that could not be appraised: ear.status "none" and
// no claims.
std::string earNotJudged(std::string_view policyID, std::int64_t at, const verifierID& verifier);

// `ear` (a JSON object) signed as a compact JWS with the private key
// `privateKeyPem` (PEM, PKCS#8 or SEC 1): ES256 for a P-256 key, ES384 for
// a P-384 key. Fails with "the signing key: WHAT" for a key that is no
// PEM private key or of another kind or curve, or with the signer's error.
Result<std::string> signEar(std::string_view ear, std::string_view privateKeyPem);

// Checks the compact JWS `token` with the public key `publicKeyPem` (PEM,
// SubjectPublicKeyInfo, P-256 or P-384) and returns its payload, the EAR
// as a JSON object. Only ES256 with a P-256 key and ES384 with a P-384 key
// are accepted. Fails with "the public key: WHAT", "not a compact JWS",
// "the JWS is signed with ALG, expected ES256", "the signature does not
// verify with the public key", or "not an EAR: WHAT" for a payload without
// this profile.
Result<std::string> verifyEar(std::string_view token, std::string_view publicKeyPem);

}  // namespace tdx::appraisal

#endif  // TDX_EVIDENCE_APPRAISAL_H_
