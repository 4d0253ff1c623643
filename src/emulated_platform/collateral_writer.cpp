// The emulated platform's collateral, with nlohmann-json for the documents
// and OpenSSL's libcrypto for their signatures and the CRLs.
#include "emulated_platform/collateral_writer.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "tool_support/output_file.h"
#include "verify/tcb_levels.h"
#include "verify/x509.h"

namespace tdx::emulator {
namespace {

using Json = nlohmann::ordered_json;
using verify::x509::certificate;

// Adapts a C free function into a stateless deleter, so each OpenSSL handle below is released when
// its unique_ptr leaves scope.
template <typename T, void (*Free)(T*)>
struct freeWith {
  void operator()(T* p) const { Free(p); }
};
using privateKey = std::unique_ptr<EVP_PKEY, verify::x509::keyFree>;
using memoryBio = std::unique_ptr<BIO, freeWith<BIO, BIO_free_all>>;
using asn1Time = std::unique_ptr<ASN1_TIME, freeWith<ASN1_TIME, ASN1_TIME_free>>;
using asn1Integer = std::unique_ptr<ASN1_INTEGER, freeWith<ASN1_INTEGER, ASN1_INTEGER_free>>;
using revocationList = verify::x509::revocationList;

// Day length in seconds; the documents' dates are rounded down to whole days of this length.
constexpr std::int64_t kDay = 24LL * 60 * 60;
// How much older than the newest level the platform's is, when a newer one
// stands above it.
constexpr std::int64_t kPlatformLevelAge = 180 * kDay;

// The made-up advisories that the statuses calling for action carry.
constexpr std::string_view kHardeningAdvisory = "EMULATED-SA-00001";
constexpr std::string_view kConfigurationAdvisory = "EMULATED-SA-00002";
constexpr std::string_view kOutOfDateAdvisory = "EMULATED-SA-00003";

// The names are the verifier's.
static_assert(kTcbStatusNames[0].first == verify::kUpToDate && kTcbStatusNames[1].first == verify::kSWHardeningNeeded &&
              kTcbStatusNames[2].first == verify::kConfigurationNeeded &&
              kTcbStatusNames[3].first == verify::kConfigurationAndSWHardeningNeeded &&
              kTcbStatusNames[4].first == verify::kOutOfDate &&
              kTcbStatusNames[5].first == verify::kOutOfDateConfigurationNeeded &&
              kTcbStatusNames[6].first == verify::kRevoked);

// nameOf looks a status up by its place.
static_assert([] {
  // Checks at compile time that entry i holds the enumerator of value i, the rule nameOf relies on
  // when it indexes by the enum's value.
  for (std::size_t i = 0; i != kTcbStatusNames.size(); ++i) {
    if (kTcbStatusNames.at(i).second != static_cast<TcbStatus>(i)) return false;
  }
  return true;
}());

// A combined status carries both of its advisories; UpToDate and Revoked carry none, so level()
// then omits advisoryIDs.
std::vector<std::string_view> advisoriesOf(TcbStatus status) {
  switch (status) {
    case TcbStatus::kSWHardeningNeeded: return {kHardeningAdvisory};
    case TcbStatus::kConfigurationNeeded: return {kConfigurationAdvisory};
    case TcbStatus::kConfigurationAndSWHardeningNeeded: return {kHardeningAdvisory, kConfigurationAdvisory};
    case TcbStatus::kOutOfDate: return {kOutOfDateAdvisory};
    case TcbStatus::kOutOfDateConfigurationNeeded: return {kConfigurationAdvisory, kOutOfDateAdvisory};
    case TcbStatus::kUpToDate:
    case TcbStatus::kRevoked: break;
  }
  return {};
}

// Indexes by the enum's value, which the static_assert above ties to the table order.
std::string_view nameOf(TcbStatus status) { return kTcbStatusNames.at(static_cast<std::size_t>(status)).first; }

// The status of the newer level that a platform of `status` has not
// reached, for the statuses that a newer TCB lifts.
std::optional<TcbStatus> statusAbove(TcbStatus status) {
  // For example, OutOfDateConfigurationNeeded gets a ConfigurationNeeded level above it; the other
  // three statuses that return nothing get no level above, and the platform's level keeps today's
  // date.
  switch (status) {
    case TcbStatus::kOutOfDate:
    case TcbStatus::kRevoked: return TcbStatus::kUpToDate;
    case TcbStatus::kOutOfDateConfigurationNeeded: return TcbStatus::kConfigurationNeeded;
    case TcbStatus::kUpToDate:
    case TcbStatus::kSWHardeningNeeded:
    case TcbStatus::kConfigurationNeeded:
    case TcbStatus::kConfigurationAndSWHardeningNeeded: break;
  }
  return std::nullopt;
}

// Hexadecimal in capitals, as Intel's documents write their fields.
std::string upperHex(std::span<const std::uint8_t> bytes) {
  // toLowerHex gives lowercase digits, so every character is raised afterwards.
  std::string text = toLowerHex(bytes);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A certificate and its key, read from a credential and checked to belong
// together.
struct signer {
  certificate Certificate;
  privateKey Key;
};

// The PEM must hold exactly one certificate, and the key must match it, so that a signature and a
// CRL issuer name always agree.
Result<signer> readSigner(const PkiCredential& credential, std::string_view name) {
  const std::string label(name);
  Result<std::vector<certificate>> certificates = verify::x509::parsePemChain(credential.certificatePem);
  if (!certificates.ok()) return Error::wrap(label + " certificate", certificates.error());
  if (certificates->size() != 1)
    return Error(label + " certificate: " + std::to_string(certificates->size()) + " certificates, expected one");
  const memoryBio bio(
      BIO_new_mem_buf(credential.privateKeyPem.data(), static_cast<int>(credential.privateKeyPem.size())));
  privateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The match is computed before ERR_clear_error, so both failures below are reported only after
  // OpenSSL's error queue has been emptied and nothing stale reaches later calls.
  const bool matches = key && X509_check_private_key(certificates->front().get(), key.get()) == 1;
  ERR_clear_error();
  if (!key) return Error(label + " key: not a PEM private key");
  if (!matches) return Error(label + " key: not the key of its certificate");
  return signer{std::move(certificates->front()), std::move(key)};
}

// The ECDSA-SHA256 signature of `text` by `key`, as the hex of r || s.
Result<std::string> signText(EVP_PKEY* key, std::string_view text) {
  const std::unique_ptr<EVP_MD_CTX, freeWith<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  // A DER ECDSA signature over P-256 takes at most 72 bytes; a key whose signature needs more
  // makes EVP_DigestSign fail for want of room.
  std::array<unsigned char, 80> der{};
  std::size_t size = der.size();
  const bool made = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx.get(), der.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1;
  // d2i_ECDSA_SIG advances p, so the buffer's start is kept in a separate pointer.
  const unsigned char* p = der.data();
  const std::unique_ptr<ECDSA_SIG, freeWith<ECDSA_SIG, ECDSA_SIG_free>> sig(
      made ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)) : nullptr);
  // r and s are each left-padded to 32 bytes; BN_bn2binpad fails on a number wider than 32 bytes,
  // so a key on a larger curve gives the error below.
  std::array<std::uint8_t, 64> rs{};
  const bool split = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) == 32 &&
                     BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) == 32;
  ERR_clear_error();
  if (!split) return Error("cannot make an ECDSA P-256 signature with the TCB signing key");
  return toLowerHex(rs);
}

// A CRL issued by `issuer` at `now`, next update kCollateralLifetime
// later, numbered `now`, listing `revoked`; PEM.
Result<std::string> crlPem(const signer& issuer, std::span<X509* const> revoked, std::int64_t now) {
  // Builds a v2 CRL named by the issuer's subject, with lastUpdate now, nextUpdate now +
  // kCollateralLifetime and CRL number now. The chain of && stops at the first failing step.
  const revocationList crl(X509_CRL_new());
  const asn1Time issued(ASN1_TIME_set(nullptr, static_cast<time_t>(now)));
  const asn1Time next(ASN1_TIME_set(nullptr, static_cast<time_t>(now + kCollateralLifetime)));
  const asn1Integer number(ASN1_INTEGER_new());
  bool made = crl && issued && next && number && X509_CRL_set_version(crl.get(), 1) == 1 &&  // v2
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.Certificate.get())) == 1 &&
              X509_CRL_set1_lastUpdate(crl.get(), issued.get()) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1 && ASN1_INTEGER_set_int64(number.get(), now) == 1 &&
              X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1;
  // Each entry takes the listed certificate's serial and the issue time. add0 hands the entry to
  // the CRL, so it is freed here only when a step failed.
  for (X509* listed : revoked) {
    if (!made) break;
    X509_REVOKED* entry = X509_REVOKED_new();
    made = entry != nullptr && X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(listed)) == 1 &&
           X509_REVOKED_set_revocationDate(entry, issued.get()) == 1 && X509_CRL_add0_revoked(crl.get(), entry) == 1;
    if (!made) X509_REVOKED_free(entry);
  }
  // Entries are sorted by serial before signing, since any change after X509_CRL_sign would not be
  // covered by the signature.
  made = made && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), issuer.Key.get(), EVP_sha256()) > 0;
  const memoryBio out(made ? BIO_new(BIO_s_mem()) : nullptr);
  char* data = nullptr;
  // BIO_get_mem_data points into memory owned by out, which is copied into the returned string
  // before out is freed.
  const long size = out && PEM_write_bio_X509_CRL(out.get(), crl.get()) == 1 ? BIO_get_mem_data(out.get(), &data) : 0;
  ERR_clear_error();
  if (size <= 0) return Error("cannot make the CRL of " + verify::x509::commonName(issuer.Certificate.get()));
  return std::string(data, static_cast<std::size_t>(size));
}

// ordered_json keeps insertion order, so each level is written tcb, tcbDate, tcbStatus, then
// advisoryIDs when there are any.
Json level(Json tcb, std::string_view status, const std::vector<std::string_view>& advisories, std::int64_t date) {
  Json out;
  out["tcb"] = std::move(tcb);
  out["tcbDate"] = formatRFC3339(date);
  out["tcbStatus"] = status;
  if (!advisories.empty()) {
    out["advisoryIDs"] = Json::array();
    for (std::string_view id : advisories) out["advisoryIDs"].push_back(id);
  }
  return out;
}

// The levels of an enclave or a TDX module at ISV SVN `svn`: that one
// UpToDate, one below it OutOfDate.
Json isvLevels(std::uint16_t svn, std::int64_t date, std::int64_t olderDate) {
  // For svn 3 this gives isvsvn 3 UpToDate dated `date` and isvsvn 2 OutOfDate dated `olderDate`;
  // svn 0 gives the single UpToDate level.
  Json levels = Json::array();
  levels.push_back(level({{"isvsvn", svn}}, verify::kUpToDate, {}, date));
  if (svn > 0) {
    levels.push_back(level({{"isvsvn", svn - 1}}, verify::kOutOfDate, {kOutOfDateAdvisory}, olderDate));
  }
  return levels;
}

// Writes one {"svn": n} object per byte, in the order given.
Json componentList(std::span<const std::uint8_t, 16> svns) {
  Json list = Json::array();
  std::transform(svns.begin(), svns.end(), std::back_inserter(list), [](std::uint8_t svn) {
    return Json{{"svn", svn}};
  });
  return list;
}

// A platform level's "tcb": its 16 SGX and 16 TDX components and PCESVN,
// each SVN lowered by `lower` (not below zero).
Json levelTcb(const PlatformTcb& platform, const TdIdentity& td, unsigned lower) {
  // Saturates at zero: with lower 1, an SVN of 5 becomes 4 and an SVN of 0 stays 0.
  const auto lowered = [&](std::span<const std::uint8_t, 16> svns) {
    std::array<std::uint8_t, 16> out{};
    std::transform(svns.begin(), svns.end(), out.begin(),
                   [&](std::uint8_t svn) { return static_cast<std::uint8_t>(svn > lower ? svn - lower : 0); });
    return out;
  };
  return {{"sgxtcbcomponents", componentList(lowered(platform.sgxTcbSvns))},
          {"pcesvn", platform.pceSvn > lower ? platform.pceSvn - lower : 0},
          {"tdxtcbcomponents", componentList(lowered(td.teeTcbSvn))}};
}

// The "tcb" of a level above the platform's, as a microcode or BIOS update
// brings one: each SGX component SVN and the PCESVN one higher where below
// its largest, the TDX components the TD's; fails when none can rise.
Result<Json> levelTcbAbove(const PlatformTcb& platform, const TdIdentity& td) {
  // Each SGX SVN below 255 rises by one and one at 255 stays, so {255, 4, ...} becomes {255, 5,
  // ...}. The level counts as raised if any SGX SVN or the PCESVN rose.
  std::array<std::uint8_t, 16> sgx = platform.sgxTcbSvns;
  bool raised = false;
  for (std::uint8_t& svn : sgx) {
    if (svn < std::numeric_limits<std::uint8_t>::max()) {
      ++svn;
      raised = true;
    }
  }
  std::uint16_t pceSvn = platform.pceSvn;
  if (pceSvn < std::numeric_limits<std::uint16_t>::max()) {
    ++pceSvn;
    raised = true;
  }
  if (!raised) {
    return Error("no TCB level can stand above the platform's: its SGX TCB SVNs and PCESVN are all at their largest");
  }
  return Json{
      {"sgxtcbcomponents", componentList(sgx)}, {"pcesvn", pceSvn}, {"tdxtcbcomponents", componentList(td.teeTcbSvn)}};
}

// The module's attributes are matched under a mask of all ones: 8 bytes, 16 hex digits.
Json moduleFields(const TdIdentity& td) {
  return {{"mrsigner", upperHex(td.mrSignerSeam)},
          {"attributes", upperHex(td.seamAttributes)},
          {"attributesMask", "FFFFFFFFFFFFFFFF"}};
}

// The tcbInfo object: the platform's levels and the TDX module's.
Result<Json> tcbInfo(const PlatformTcb& platform, const TdIdentity& td, TcbStatus status, std::int64_t now) {
  // Rounds down to midnight UTC: now = 100000 gives 100000 - 13600 = 86400. The older levels are
  // dated 365 days before that.
  const std::int64_t date = now - now % kDay;
  const std::int64_t olderDate = date - 365 * kDay;
  Json info = {{"id", "TDX"},
               {"version", 3},
               {"issueDate", formatRFC3339(now)},
               {"nextUpdate", formatRFC3339(now + kCollateralLifetime)},
               {"fmspc", upperHex(platform.fmspc)},
               {"pceId", upperHex(platform.pceId)},
               {"tcbType", 0},
               {"tcbEvaluationDataNumber", 1},
               {"tdxModule", moduleFields(td)}};
  // TEE_TCB_SVN[1] is the module's major version, [0] its SVN.
  if (td.teeTcbSvn[1] != 0) {
    Json module = {{"id", "TDX_" + hexNumber(td.teeTcbSvn[1], 2, LetterCase::kUpper)}};
    module.update(moduleFields(td));
    module["tcbLevels"] = isvLevels(td.teeTcbSvn[0], date, olderDate);
    info["tdxModuleIdentities"] = Json::array({module});
  }
  // Levels go newest first: the level above (when the status has one), dated today; the platform's
  // own level, dated 180 days earlier when a level stands above it; then a level one SVN lower,
  // OutOfDate.
  Json levels = Json::array();
  std::int64_t platformDate = date;
  if (const std::optional<TcbStatus> above = statusAbove(status)) {
    Result<Json> tcb = levelTcbAbove(platform, td);
    if (!tcb.ok()) return Error::wrap(std::string(nameOf(status)), tcb.error());
    levels.push_back(level(std::move(tcb).value(), nameOf(*above), advisoriesOf(*above), date));
    platformDate = date - kPlatformLevelAge;
  }
  levels.push_back(level(levelTcb(platform, td, 0), nameOf(status), advisoriesOf(status), platformDate));
  levels.push_back(level(levelTcb(platform, td, 1), verify::kOutOfDate, {kOutOfDateAdvisory}, olderDate));
  info["tcbLevels"] = std::move(levels);
  return info;
}

// The enclaveIdentity object of the test TD quoting enclave.
Json qeIdentity(std::int64_t now) {
  // The first 8 attribute bytes are matched and the last 8 are masked off. The attributes are
  // ANDed with the mask so that the ignored half is written as zeros.
  const std::int64_t date = now - now % kDay;
  // The flags are compared, the XFRM half is not.
  std::array<std::uint8_t, 16> mask{};
  std::fill(mask.begin(), mask.begin() + 8, 0xff);
  std::array<std::uint8_t, 16> attributes{};
  std::transform(kTestQeAttributes.begin(), kTestQeAttributes.end(), mask.begin(), attributes.begin(),
                 [](std::uint8_t a, std::uint8_t m) { return static_cast<std::uint8_t>(a & m); });
  return {{"id", "TD_QE"},
          {"version", 2},
          {"issueDate", formatRFC3339(now)},
          {"nextUpdate", formatRFC3339(now + kCollateralLifetime)},
          {"tcbEvaluationDataNumber", 1},
          {"miscselect", hexNumber(kTestQeMiscSelect, 8, LetterCase::kUpper)},
          {"miscselectMask", "FFFFFFFF"},
          {"attributes", upperHex(attributes)},
          {"attributesMask", upperHex(mask)},
          {"mrsigner", upperHex(kTestQeMrSigner)},
          {"isvprodid", kTestQeIsvProdId},
          {"tcbLevels", isvLevels(kTestQeIsvSvn, date, date - 365 * kDay)}};
}

}  // namespace

Result<std::string> collateralFor(const EmulatedPki& pki, const PlatformTcb& platform, const TdIdentity& td,
                                  const CollateralChoices& choices, std::int64_t now) {
  // All three signers are read and checked before anything is built. The PCK leaf is only parsed,
  // since only its serial is needed, for the CRL.
  Result<signer> root = readSigner(pki.root, "the root CA");
  if (!root.ok()) return root.error();
  Result<signer> pckCa = readSigner(pki.pckCa, "the PCK Platform CA");
  if (!pckCa.ok()) return pckCa.error();
  Result<signer> tcbSigning = readSigner(pki.tcbSigning, "the TCB signing");
  if (!tcbSigning.ok()) return tcbSigning.error();
  Result<std::vector<certificate>> leaf = verify::x509::parsePemChain(pki.pckLeaf.certificatePem);
  if (!leaf.ok()) return Error::wrap("the PCK certificate", leaf.error());

  Result<Json> infoJson = tcbInfo(platform, td, choices.tcbStatus, now);
  if (!infoJson.ok()) return infoJson.error();
  // Compact dumps are signed, and those same strings are stored as texts in the collateral, so the
  // bytes a verifier checks are the bytes that were signed.
  const std::string info = infoJson->dump();
  const std::string identity = qeIdentity(now).dump();
  Result<std::string> infoSignature = signText(tcbSigning->Key.get(), info);
  if (!infoSignature.ok()) return infoSignature.error();
  Result<std::string> identitySignature = signText(tcbSigning->Key.get(), identity);
  if (!identitySignature.ok()) return identitySignature.error();
  std::vector<X509*> revoked;
  // The raw pointer is owned by leaf, which outlives the crlPem call that reads its serial.
  if (choices.revokePck) revoked.push_back(leaf->front().get());
  Result<std::string> pckCrl = crlPem(*pckCa, revoked, now);
  if (!pckCrl.ok()) return pckCrl.error();
  // The root CA's CRL lists nothing.
  Result<std::string> rootCrl = crlPem(*root, {}, now);
  if (!rootCrl.ok()) return rootCrl.error();

  // Both documents share one chain: the TCB signing certificate, then the root, as concatenated
  // PEM.
  const std::string signingChain = pki.tcbSigning.certificatePem + pki.root.certificatePem;
  const Json collateral = {{"tcb_info", info},
                           {"tcb_info_signature", *infoSignature},
                           {"tcb_info_issuer_chain", signingChain},
                           {"qe_identity", identity},
                           {"qe_identity_signature", *identitySignature},
                           {"qe_identity_issuer_chain", signingChain},
                           {"pck_crl", *pckCrl},
                           {"pck_crl_issuer_chain", pki.pckCa.certificatePem + pki.root.certificatePem},
                           {"root_ca_crl", *rootCrl}};
  // Indented two spaces, with a final newline.
  return collateral.dump(2) + "\n";
}

Status writeCollateral(Kernel& kernel, const std::string& path, const EmulatedPki& pki, const PlatformTcb& platform,
                       const TdIdentity& td, const CollateralChoices& choices, std::int64_t now) {
  Result<std::string> document = collateralFor(pki, platform, td, choices, now);
  if (!document.ok()) return document.error();
  // A view over document's bytes, which stays alive through the write.
  const Bytes bytes(reinterpret_cast<const std::uint8_t*>(document->data()), document->size());
  return writeOutputFile(kernel, path, bytes, 0644);
}

}  // namespace tdx::emulator
