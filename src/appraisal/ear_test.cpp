// The attestation result: its structure, and its JWS checked both ways
// against the command-line openssl as an independent oracle (keys made by
// it, a signature of ours verified by `openssl dgst -verify`, one of its
// verified by verifyEar).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/text.h>
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::appraisal {
namespace {

using json = nlohmann::json;
using testing::readFile;
using testing::runProcess;
using testing::writeFile;

// Used both as the appraisal time and as the expected iat.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// The developer and build strings the tests expect back in ear.verifier-id.
const verifierID kVerifier{"tdx-evidence", "tdx-evidence-check 0.1.0"};

claims sampleClaims() {
  claims c;
  c.Proof = quoteProof::Genuine;
  c.QuoteVersion = 4;
  c.BodyType = 2;
  // Byte 3 is 0x10, which the first test expects to dump as "0000001000000000" with septve_disable
  // true and debug false.
  c.Body.TDAttributes = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
  // Filled byte values make the expected hex claims easy to write, such as 48 × "ab" for tdx_mrtd.
  c.Body.MRTD.fill(0xab);
  c.Body.RTMRs[2].fill(0x02);
  c.Body.ReportData.fill(0xfe);
  c.QE.ISVSVN = 8;
  // The status, the date, one advisory ID and the evaluation number 17, which the first test
  // expects back under the attester_ prefix.
  c.TCB = tcbClaims{"UpToDate", 1731542400, {"INTEL-SA-00837"}, 17, std::nullopt};
  return c;
}

// Builds expected strings, such as 48 copies of "ab" for a 48-byte measurement.
std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Appraises at kNow, with the nonce passed through, and parses the EAR back so tests compare JSON
// values. A nullopt nonce means the report data is not checked.
json earOf(const policy& p, const claims& c, std::optional<ByteArray<64>> nonce) {
  return json::parse(earDocument(appraise(p, c, {kNow, nonce}), c, kVerifier));
}

TEST(EarTest, TheDocumentOfAnAffirmedAppraisal) {
  const claims c = sampleClaims();
  policy p = defaultPolicy();
  p.ID = "sha256:0123";
  // The nonce equals the report data, so it is checked: the result is affirming and carries
  // eat_nonce.
  const json ear = earOf(p, c, c.Body.ReportData);
  EXPECT_EQ(ear["eat_profile"], "tag:github.com,2023:veraison/ear");
  EXPECT_EQ(ear["iat"], kNow);
  EXPECT_EQ(ear["ear.verifier-id"], (json{{"developer", "tdx-evidence"}, {"build", "tdx-evidence-check 0.1.0"}}));
  // 86 characters: 21 groups of 3 bytes give 84, and the last byte gives 2 more.
  EXPECT_EQ(ear["eat_nonce"], repeated("_v7-", 21) + "_g");  // 64 bytes 0xfe, base64url without padding
  ASSERT_EQ(ear["submods"].size(), 1U);
  const json& tdx = ear["submods"]["tdx"];
  EXPECT_EQ(tdx["ear.status"], "affirming");
  EXPECT_EQ(tdx["ear.appraisal-policy-id"], "sha256:0123");
  // Executables is 0 and so is omitted from the vector.
  EXPECT_EQ(tdx["ear.trustworthiness-vector"], (json{{"configuration", 2}, {"hardware", 2}}));
  const json& claimsJson = tdx["tdx"];
  EXPECT_EQ(claimsJson["tdx_mrtd"], repeated("ab", 48));
  EXPECT_EQ(claimsJson["tdx_rtmr2"], repeated("02", 48));
  EXPECT_EQ(claimsJson["tdx_report_data"], repeated("fe", 64));
  EXPECT_EQ(claimsJson["tdx_td_attributes"], "0000001000000000");
  EXPECT_EQ(claimsJson["tdx_td_attributes_septve_disable"], true);
  EXPECT_EQ(claimsJson["tdx_td_attributes_debug"], false);
  EXPECT_EQ(claimsJson["tdx_qe_isvsvn"], 8);
  EXPECT_EQ(claimsJson["attester_tcb_status"], "UpToDate");
  EXPECT_EQ(claimsJson["attester_tcb_date"], "2024-11-14T00:00:00Z");
  EXPECT_EQ(claimsJson["attester_advisory_ids"], json::array({"INTEL-SA-00837"}));
  EXPECT_EQ(claimsJson["attester_tcb_eval_num"], 17);
  EXPECT_FALSE(claimsJson.contains("tdx_mrservicetd"));  // a TDX 1.0 body
  EXPECT_FALSE(claimsJson.contains("tdx_pck_fmspc"));    // no PCK facts given
}

TEST(EarTest, NonceOnlyWhenCheckedAndTheStatusOfEachOutcome) {
  claims c = sampleClaims();
  // With no nonce, eat_nonce is absent and the status drops to warning.
  json ear = earOf(defaultPolicy(), c, std::nullopt);
  EXPECT_FALSE(ear.contains("eat_nonce"));
  EXPECT_EQ(ear["submods"]["tdx"]["ear.status"], "warning");  // the report data not checked
  EXPECT_EQ(ear["submods"]["tdx"]["ear.appraisal-policy-id"], "default");
  // A failed quote signature makes the result contraindicated, with 99 in the hardware component.
  c.Proof = quoteProof::SignatureFailed;
  ear = earOf(defaultPolicy(), c, c.Body.ReportData);
  EXPECT_EQ(ear["submods"]["tdx"]["ear.status"], "contraindicated");
  EXPECT_EQ(ear["submods"]["tdx"]["ear.trustworthiness-vector"]["hardware"], 99);

  // The whole not-judged document is compared, so no extra key may appear in it.
  ear = json::parse(earNotJudged("sha256:ff", kNow, kVerifier));
  EXPECT_EQ(ear, (json{{"eat_profile", "tag:github.com,2023:veraison/ear"},
                       {"iat", kNow},
                       {"ear.verifier-id", {{"developer", "tdx-evidence"}, {"build", "tdx-evidence-check 0.1.0"}}},
                       {"submods", {{"tdx", {{"ear.status", "none"}, {"ear.appraisal-policy-id", "sha256:ff"}}}}}}));
}

// --- the JWS, against openssl -------------------------------------------------

std::string openssl(const std::vector<std::string>& args) {
  // argv[0] is "openssl", and the binary comes from TDX_OPENSSL_BIN.
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProcessResult r = runProcess(TDX_OPENSSL_BIN, argv);
  // A nonzero exit is recorded as a non-fatal failure showing stderr, and stdout is still
  // returned.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The PEM texts of the private and public key.
struct keyPair {
  std::string Private;
  std::string Public;
};

// A fresh EC key on `curve` ("P-256", "P-384", ...) and its public key.
keyPair makeKey(const testing::TempDir& dir, const std::string& curve) {
  // The files are named by curve, so a second P-256 key in the same directory overwrites the first
  // one's files, though texts already read stay unchanged.
  const std::string key = dir.path() + "/" + curve + ".pem";
  const std::string pub = dir.path() + "/" + curve + ".pub.pem";
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", key});
  openssl({"pkey", "-in", key, "-pubout", "-out", pub});
  // Reads back the two PEM files openssl just wrote.
  return {*readFile(key), *readFile(pub)};
}

// Splits at every dot, so "abc" gives one part, and a trailing dot, as in the "none" token, gives
// an empty last part.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot = token.find('.'); dot != std::string::npos; dot = token.find('.', start)) {
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(token.substr(start));
  return parts;
}

// The inverse of toBase64url: the standard alphabet is restored and padding re-added before
// decoding.
std::vector<std::uint8_t> fromBase64url(std::string text) {
  for (char& ch : text) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  auto bytes = base64Decode(text);
  // A decode failure is recorded, and an empty vector lets the test go on.
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

// The same transform as base64url in ear.cpp, rebuilt here so the test does not rely on it.
std::string toBase64url(std::span<const std::uint8_t> bytes) {
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return text;
}

// Whether openssl verifies the JWS signature (r || s) of `signingInput`
// with `publicPem`: the signature made DER by `openssl asn1parse -genconf`.
bool opensslVerifies(const testing::TempDir& dir, const std::string& signingInput, std::span<const std::uint8_t> rs,
                     const std::string& publicPem, const std::string& digest) {
  // An ES signature is r then s, each half the length: 64 bytes give two 32-byte integers, and 96
  // bytes give two of 48.
  const std::size_t half = rs.size() / 2;
  // An asn1parse -genconf file for SEQUENCE { INTEGER r, INTEGER s }, the DER form dgst -verify
  // expects. Leading zero bytes in the hex are allowed.
  writeFile(dir.path() + "/sig.conf", "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + toLowerHex(rs.first(half)) +
                                          "\ns=INTEGER:0x" + toLowerHex(rs.subspan(half)) + "\n");
  openssl({"asn1parse", "-genconf", dir.path() + "/sig.conf", "-out", dir.path() + "/sig.der", "-noout"});
  writeFile(dir.path() + "/input", signingInput);
  writeFile(dir.path() + "/pub.pem", publicPem);
  std::vector<std::string> argv = {"openssl",
                                   "dgst",
                                   "-" + digest,
                                   "-verify",
                                   dir.path() + "/pub.pem",
                                   "-signature",
                                   dir.path() + "/sig.der",
                                   dir.path() + "/input"};
  const testing::ProcessResult r = runProcess(TDX_OPENSSL_BIN, argv);
  // Both a zero exit and the exact "Verified OK" line are required.
  return r.exitCode == 0 && r.out == "Verified OK\n";
}

TEST(EarJwsTest, OpensslVerifiesOurSignatureWithEitherCurve) {
  const testing::TempDir dir;
  const claims c = sampleClaims();
  const std::string ear = earDocument(appraise(defaultPolicy(), c, {kNow, c.Body.ReportData}), c, kVerifier);
  for (const auto& [curve, alg, digest, size] :
       {std::tuple{"P-256", "ES256", "sha256", 64U}, std::tuple{"P-384", "ES384", "sha384", 96U}}) {
    const keyPair key = makeKey(dir, curve);
    const auto token = signEar(ear, key.Private);
    ASSERT_TRUE(token.ok()) << token.error().message();
    const std::vector<std::string> parts = split(*token);
    ASSERT_EQ(parts.size(), 3U);
    // The header must name the algorithm of the key's curve.
    const json header = json::parse(fromBase64url(parts[0]));
    EXPECT_EQ(header["alg"], alg);
    // The payload is compared as JSON, so the test does not depend on libjwt's key order or
    // spacing.
    EXPECT_EQ(json::parse(fromBase64url(parts[1])), json::parse(ear));
    const std::vector<std::uint8_t> rs = fromBase64url(parts[2]);
    ASSERT_EQ(rs.size(), size);
    // The JWS signing input is the header and payload parts joined by a dot.
    EXPECT_TRUE(opensslVerifies(dir, parts[0] + "." + parts[1], rs, key.Public, digest)) << curve;
    // The oracle tells a wrong input from a right one.
    EXPECT_FALSE(opensslVerifies(dir, parts[0] + "." + parts[1] + "x", rs, key.Public, digest)) << curve;

    // Our own verifier must accept the same token and return the same payload.
    const auto payload = verifyEar(*token, key.Public);
    ASSERT_TRUE(payload.ok()) << payload.error().message();
    EXPECT_EQ(json::parse(*payload), json::parse(ear));
  }
}

TEST(EarJwsTest, VerifyEarTakesASignatureThatOpensslMade) {
  const testing::TempDir dir;
  const keyPair key = makeKey(dir, "P-256");
  writeFile(dir.path() + "/key.pem", key.Private);
  // A header naming ES256, matching the P-256 key made above.
  const std::string input = toBase64url(asBytes(R"({"alg":"ES256","typ":"JWT"})")) + "." +
                            toBase64url(asBytes(earNotJudged("default", kNow, kVerifier)));
  writeFile(dir.path() + "/input", input);
  // dgst -sign writes the ECDSA signature as DER, not the raw r||s that a JWS carries.
  openssl(
      {"dgst", "-sha256", "-sign", dir.path() + "/key.pem", "-out", dir.path() + "/sig.der", dir.path() + "/input"});
  // r and s from the DER, each as 32 bytes.
  const std::string parsed = openssl({"asn1parse", "-inform", "DER", "-in", dir.path() + "/sig.der"});
  std::vector<std::uint8_t> rs;
  // Reads the hex after ':' on each INTEGER line of the asn1parse output; for a signature there
  // are exactly two, r and s.
  for (std::size_t at = parsed.find("INTEGER"); at != std::string::npos; at = parsed.find("INTEGER", at + 1)) {
    std::string hex = parsed.substr(parsed.find(':', at) + 1, parsed.find('\n', at) - parsed.find(':', at) - 1);
    // An odd-length hex string gets a leading '0' so it splits into whole bytes.
    if (hex.size() % 2 != 0) hex.insert(0, "0");
    // Left-pads short values with zeros, and the last 32 bytes are then kept. 62 hex digits (31
    // bytes) get one zero byte; 66 digits (33 bytes, with a leading 00) drop their first byte.
    std::vector<std::uint8_t> n(32 - std::min<std::size_t>(32, hex.size() / 2), 0);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      n.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    rs.insert(rs.end(), n.end() - 32, n.end());
  }
  // Two 32-byte integers, as ES256 needs.
  ASSERT_EQ(rs.size(), 64U) << parsed;
  const auto payload = verifyEar(input + "." + toBase64url(rs), key.Public);
  ASSERT_TRUE(payload.ok()) << payload.error().message();
  EXPECT_EQ(json::parse(*payload)["submods"]["tdx"]["ear.status"], "none");
}

TEST(EarJwsTest, RefusedTokensAndKeys) {
  const testing::TempDir dir;
  const keyPair p256 = makeKey(dir, "P-256");
  const keyPair p384 = makeKey(dir, "P-384");
  // A P-521 key tests the refusal of an unsupported curve on both sides.
  const keyPair p521 = makeKey(dir, "P-521");
  const std::string ear = earNotJudged("default", kNow, kVerifier);
  const std::string token = *signEar(ear, p256.Private);
  const std::vector<std::string> parts = split(token);

  struct row {
    const char* Name;
    std::string Token;
    std::string Key;
    const char* Message;
  };
  // Flipping one character between 'A' and 'B' keeps the part valid base64url but changes the
  // signed payload.
  std::string tampered = parts[1];
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  // alg "none" with an empty signature still has two dots, so it reaches the algorithm check.
  const std::string none = toBase64url(asBytes(R"({"alg":"none"})")) + "." + parts[1] + ".";
  // An HMAC keyed with the public key's PEM, the classic confusion.
  writeFile(dir.path() + "/hs.input", toBase64url(asBytes(R"({"alg":"HS256","typ":"JWT"})")) + "." + parts[1]);
  // -binary gives the raw MAC bytes, which are encoded below as the third part.
  const std::string mac = openssl({"dgst", "-sha256", "-binary", "-hmac", p256.Public, dir.path() + "/hs.input"});
  const std::string hs256 = *readFile(dir.path() + "/hs.input") + "." + toBase64url(asBytes(mac));
  // Each row is a token, a key and the exact message verifyEar must return. The P-384, none and
  // HS256 rows are refused by the header check before any signature is checked.
  const row rows[] = {
      {"tampered payload", parts[0] + "." + tampered + "." + parts[2], p256.Public,
       "the signature does not verify with the public key"},
      {"another key", token, makeKey(dir, "P-256").Public, "the signature does not verify with the public key"},
      {"a P-384 key", token, p384.Public, "the JWS is signed with \"ES256\", expected ES384"},
      {"alg none", none, p256.Public, "the JWS is signed with \"none\", expected ES256"},
      {"HS256 keyed with the public key", hs256, p256.Public, "the JWS is signed with \"HS256\", expected ES256"},
      {"not a JWS", "abc", p256.Public, "not a compact JWS"},
      {"a P-521 key", token, p521.Public, "the public key: a key on the curve \"secp521r1\", not P-256 or P-384"},
      {"a private key given", token, "garbage", "the public key: not a PEM public key"},
  };
  // ASSERT_FALSE stops at the first row that verifies, so error() is never read from a success.
  for (const row& r : rows) {
    const auto result = verifyEar(r.Token, r.Key);
    ASSERT_FALSE(result.ok()) << r.Name;
    EXPECT_EQ(result.error().message(), r.Message) << r.Name;
  }

  EXPECT_EQ(signEar(ear, p521.Private).error().message(),
            "the signing key: a key on the curve \"secp521r1\", not P-256 or P-384");
  // A public key fails the private-key read.
  EXPECT_EQ(signEar(ear, p256.Public).error().message(), "the signing key: not an unencrypted PEM private key");
  const std::string rsa = dir.path() + "/rsa.pem";
  // An RSA key is read but fails the EC check.
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa});
  EXPECT_EQ(signEar(ear, *readFile(rsa)).error().message(),
            "the signing key: not an EC key (ES256 needs P-256, ES384 P-384)");
  const std::string encrypted = dir.path() + "/encrypted.pem";
  writeFile(dir.path() + "/plain.pem", p256.Private);
  // The passphrase makes the PEM encrypted, and noPassphrase then makes the read fail.
  openssl({"pkey", "-in", dir.path() + "/plain.pem", "-aes256", "-passout", "pass:x", "-out", encrypted});
  EXPECT_EQ(signEar(ear, *readFile(encrypted)).error().message(),
            "the signing key: not an unencrypted PEM private key");
}

}  // namespace
}  // namespace tdx::appraisal
