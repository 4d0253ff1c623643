/*
 * Exercises the PCS response readers with inline bodies and with the shared test collateral file.
 * memberSpan and readSignedBody are checked on hand-written JSON for exact value bytes and for the
 * message of each refusal. The CRL reader is fed one real CRL in three encodings, which must all
 * give the collateral's own hex. The issuer-chain and Retry-After readers are checked by round
 * trip and by fixed numbers.
 */
#include "collateral_fetch/pcs_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "testing/temp_dir.h"
#include "verify/collateral.h"

namespace tdx::collateral_fetch {
namespace {

// Turns a failure into "error: " plus its message, so each case compares one string whether it
// succeeds or fails.
std::string spanText(std::string_view body, std::string_view key) {
  Result<Bytes> span = memberSpan(asBytes(body), key);
  if (!span.ok()) return "error: " + span.error().message();
  return {span->begin(), span->end()};
}

// The signed text is the value's bytes as they stand, whatever the body's
// spacing, order, escapes and nesting.
TEST(MemberSpanTest, FindsTheValuesExactBytes) {
  const struct {
    const char* body;
    const char* want;
  } kCases[] = {
      {R"({"tcbInfo":{"a":1},"signature":"00"})", R"({"a":1})"},
      {R"({ "signature" : "00" , "tcbInfo" :  {"a" : [1, {"b":"}"}] }  })", R"({"a" : [1, {"b":"}"}] })"},
      {"{\n\t\"tcbInfo\":{\"s\":\"\\\"{[\",\"t\":true}\r\n}", R"({"s":"\"{[","t":true})"},
      {R"({"x":{"tcbInfo":{"no":1}},"tcbInfo":{"yes":2}})", R"({"yes":2})"},
      {R"({"tcb\u0049nfo":{"escaped":true}})", R"({"escaped":true})"},
      {R"({"n":-1.5e3,"tcbInfo":null})", "null"},
  };
  // The body is streamed after a failure so the case that broke can be told apart.
  for (const auto& c : kCases) EXPECT_EQ(spanText(c.body, "tcbInfo"), c.want) << c.body;
}

// Duplicate keys are refused at any depth, and only an object at the top level is searched.
TEST(MemberSpanTest, RefusesWhatIsNotOneObjectWithTheKeyOnce) {
  EXPECT_EQ(spanText(R"({"tcbInfo":{},"tcbInfo":{}})", "tcbInfo"), "error: an object has the key \"tcbInfo\" twice");
  EXPECT_EQ(spanText(R"({"tcbInfo":{"a":1,"a":2}})", "tcbInfo"), "error: an object has the key \"a\" twice");
  EXPECT_EQ(spanText(R"({"other":{}})", "tcbInfo"), "error: no member \"tcbInfo\"");
  EXPECT_EQ(spanText(R"([{"tcbInfo":{}}])", "tcbInfo"), "error: not a JSON object");
  // Only the prefix is compared, because the message goes on to name a position in the body.
  EXPECT_EQ(spanText(R"({"tcbInfo":{})", "tcbInfo").substr(0, 19), "error: not JSON at ");
}

TEST(SignedBodyTest, NamesWhatIsNotThePCSForm) {
  const struct {
    const char* body;
    const char* message;
  } kCases[] = {
      {R"({"tcbInfo":{"a":1}})", "no member \"signature\""},
      {R"({"tcbInfo":{"a":1},"signature":12})", "\"signature\" is not a text"},
      {R"({"tcbInfo":{"a":1},"signature":"xyz"})", "\"signature\": not hex"},
      {R"({"tcbInfo":"text","signature":"00"})", "\"tcbInfo\" is not an object"},
      {R"({"tcbInfo":{"a":1},"signature":"00","signature":"01"})", "an object has the key \"signature\" twice"},
  };
  for (const auto& c : kCases) {
    Result<signedBody> body = readSignedBody(asBytes(c.body), "tcbInfo");
    ASSERT_FALSE(body.ok()) << c.body;
    EXPECT_EQ(body.error().message(),
              std::string("not the PCS's form {\"tcbInfo\":{...},\"signature\":\"HEX\"}: ") + c.message);
  }
  // The signature's letter case is kept as sent, and spacing inside the object survives into Text.
  Result<signedBody> good = readSignedBody(asBytes(R"({"signature":"0aFF", "tcbInfo": {"a" :1}})"), "tcbInfo");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->Text, R"({"a" :1})");
  EXPECT_EQ(good->Signature, "0aFF");
}

// Reads the shared collateral fixture; a missing file fails the test but still parses "{}", so the
// callers fail on their own lookups rather than crashing.
nlohmann::json realCollateral() {
  const std::optional<std::string> text =
      testing::readFile(testing::sharedTestData() + "/collateral/tdx_quote_a.collateral.json");
  EXPECT_TRUE(text.has_value());
  // nlohmann::json::parse throws on bad text, which gtest reports as a failure of the calling
  // test.
  return nlohmann::json::parse(text.value_or("{}"));
}

// A PCCS may answer in DER, PEM or the hex of the DER: all give the hex of
// the DER, as the collateral file holds it.
TEST(CrlBodyTest, TakesDerPemAndHexAlike) {
  // The fixture's pck_crl is lowercase hex of DER, the form that readCrlBody must give back for
  // every encoding.
  const std::string hex = realCollateral()["pck_crl"].get<std::string>();
  Result<std::vector<std::uint8_t>> der = verify::decodeHexText(hex);
  ASSERT_TRUE(der.ok());
  Result<std::string> asDer = readCrlBody(*der);
  ASSERT_TRUE(asDer.ok()) << asDer.error().message();
  EXPECT_EQ(*asDer, hex);
  // Surrounding whitespace on hex text is accepted.
  Result<std::string> asHex = readCrlBody(asBytes(" " + hex + "\n"));
  ASSERT_TRUE(asHex.ok()) << asHex.error().message();
  EXPECT_EQ(*asHex, hex);
  // The PEM is built here from the same DER, so all three inputs carry identical bytes.
  std::string pem = "-----BEGIN X509 CRL-----\n" + base64Encode(*der) + "\n-----END X509 CRL-----\n";
  Result<std::string> asPem = readCrlBody(asBytes(pem));
  ASSERT_TRUE(asPem.ok()) << asPem.error().message();
  EXPECT_EQ(*asPem, hex);

  // An empty body, JSON, and 40 hex digits cut from a real CRL must each fail with the common
  // prefix.
  for (const std::string& bad : {std::string(), std::string("{\"not\":\"a CRL\"}"), hex.substr(0, 40)}) {
    Result<std::string> crl = readCrlBody(asBytes(bad));
    ASSERT_FALSE(crl.ok()) << bad;
    EXPECT_EQ(crl.error().message().substr(0, 29), "not a CRL in DER, PEM or hex:") << bad;
  }
}

TEST(IssuerChainTest, DecodesTheURLEncodedPem) {
  const std::string pem = realCollateral()["tcb_info_issuer_chain"].get<std::string>();
  std::string encoded;
  // Percent-encodes every byte except letters and digits, including the newlines and dashes of the
  // PEM, so that the decoder meets the widest encoding.
  for (const char c : pem) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      encoded += c;
    } else {
      constexpr const char* kHex = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[static_cast<unsigned char>(c) >> 4];
      encoded += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  Result<std::string> decoded = readIssuerChain(encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, pem);
  // Decodes to plain text with no PEM block in it, so the certificate check fails.
  Result<std::string> bad = readIssuerChain("not%20a%20chain");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().substr(0, 33), "not URL-encoded PEM certificates:");
}

TEST(RetryAfterTest, ReadsSecondsAndDates) {
  EXPECT_EQ(retryAfterSeconds("120", 0), 120);
  // The date is 100 seconds after the epoch and now is 40, so 100 - 40 = 60 seconds remain.
  EXPECT_EQ(retryAfterSeconds("Thu, 01 Jan 1970 00:01:40 GMT", 40), 60);
  // A date already past gives 0, not a negative wait.
  EXPECT_EQ(retryAfterSeconds("Thu, 01 Jan 1970 00:01:40 GMT", 400), 0);
  EXPECT_EQ(retryAfterSeconds("soon", 0), std::nullopt);
  EXPECT_EQ(retryAfterSeconds("", 0), std::nullopt);
}

}  // namespace
}  // namespace tdx::collateral_fetch
