/*
 * Tests parseQuote on quotes made by the emulator's builder. The checks cover the sample quote's
 * known values and that each of the seven texts is the lowercase hex of the bytes kShownFields
 * locates. They also check that each text depends only on its own bytes, that nothing else in the
 * quote shows, and that decoder errors come back under one prefix. parsedTexts flattens a result
 * to the seven texts, or to a single "error: " line, so a failed decode shows up in a size
 * assertion instead of an out-of-range index.
 */
#include "cli/quote_fields.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "testing/quote_corpus.h"

namespace tdx::cli {
namespace {

using emulator::buildQuote;
using testing::kShownFields;
using Builder = emulator::QuoteBuilder;
using Input = std::vector<std::uint8_t>;

// The seven texts in the order of kShownFields.
std::vector<std::string> texts(const parsedQuotePayload& p) {
  return {p.ReportData, p.TDAttributes, p.MRTD, p.RTMR0, p.RTMR1, p.RTMR2, p.RTMR3};
}

std::vector<std::string> parsedTexts(const Input& input) {
  const Result<parsedQuotePayload> r = parseQuote(input);
  // A failure gives a one-element list, and callers print it through got[0] when their size check
  // fails.
  if (!r.ok()) return {"error: " + r.error().message()};
  return texts(*r);
}

TEST(ParseQuote, ShowsTheSampleQuotesFields) {
  const Result<parsedQuotePayload> r = parseQuote(emulator::sampleQuote(emulator::sampleReportData()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ReportData,
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  // TDATTRIBUTES is 8 bytes and so 16 hex digits; this sample's only nonzero byte is byte 3, which
  // is 0x10.
  EXPECT_EQ(r->TDAttributes, "0000001000000000");
  // MRTD is 48 bytes, and each of them is 0x11, giving 96 '1' digits.
  EXPECT_EQ(r->MRTD, std::string(96, '1'));
  const std::vector<std::string> rtmrs = {r->RTMR0, r->RTMR1, r->RTMR2, r->RTMR3};
  for (std::size_t i = 0; i < rtmrs.size(); ++i) {
    std::string want;
    // RTMRn is 48 bytes of 0xan; for example, RTMR2 is "a2" repeated 48 times, 96 digits in all.
    for (int j = 0; j < 48; ++j) want += "a" + std::to_string(i);
    EXPECT_EQ(rtmrs[i], want) << "rtmr" << i;
  }
}

// Each text is the lowercase hex of its bytes in stored order, whatever
// they hold.
TEST(ParseQuote, EachTextIsTheHexOfItsBytes) {
  // The inputs are the default build, a build filled with 0xab and a build filled with zero, so
  // the hex rule is checked on more than one byte pattern.
  for (const Input& input : {buildQuote([](Builder&) {}), buildQuote([](Builder& b) { b.fill(0xab); }),
                             buildQuote([](Builder& b) { b.fill(0); })}) {
    const std::vector<std::string> got = parsedTexts(input);
    ASSERT_EQ(got.size(), kShownFields.size()) << got[0];
    for (std::size_t i = 0; i < kShownFields.size(); ++i) {
      const testing::QuoteField& f = kShownFields[i];
      // Two digits per byte, so an 8-byte field gives 16 characters.
      EXPECT_EQ(got[i].size(), 2 * f.size) << f.name;
      EXPECT_EQ(got[i].find_first_not_of("0123456789abcdef"), std::string::npos) << f.name;
      // The offsets in kShownFields index the whole quote input, not the body.
      EXPECT_EQ(got[i], toLowerHex(std::span(input).subspan(f.offset, f.size))) << f.name;
    }
  }
  const Input attributes = buildQuote([](Builder& b) {
    // A single 0x01 written at body offset 168 must lead text 1 as "01…". This shows that bytes
    // keep their stored order and are not read as a little-endian number.
    b.setBody(168, std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0});
  });
  EXPECT_EQ(parsedTexts(attributes)[1], "0100000000000000");
}

// A change to one field's bytes shows in that text alone.
TEST(ParseQuote, EachTextDependsOnItsOwnBytesOnly) {
  const Input base = buildQuote([](Builder&) {});
  const std::vector<std::string> want = parsedTexts(base);
  for (std::size_t i = 0; i < kShownFields.size(); ++i) {
    const testing::QuoteField& f = kShownFields[i];
    Input changed = base;
    // Flipping every bit changes each byte of the field, so that field's text must change while
    // all the others stay equal.
    for (std::size_t j = 0; j < f.size; ++j) changed[f.offset + j] ^= 0xff;
    std::vector<std::string> expected = want;
    expected[i] = toLowerHex(std::span(changed).subspan(f.offset, f.size));
    // Guards the comparison below against a change that would not show.
    ASSERT_NE(expected[i], want[i]);
    EXPECT_EQ(parsedTexts(changed), expected) << f.name;
  }
}

struct UnchangedCase {
  std::string name;
  std::function<void(Builder&)> change;
};

// Nothing outside the seven fields shows: not the other body fields, not
// forged signatures, QE report or chain, not extra bytes.
TEST(ParseQuote, IgnoresEverythingElse) {
  const std::vector<std::string> want = parsedTexts(buildQuote([](Builder&) {}));
  const std::vector<UnchangedCase> cases = {
      {"header fields", [](Builder& b) { b.headerRest.fill(0x11); }},
      {"other body fields",
       [](Builder& b) {
         b.setBody(48, std::vector<std::uint8_t>(120, 0x22));   // TEE_TCB_SVN to SEAMATTRIBUTES
         b.setBody(176, std::vector<std::uint8_t>(8, 0x22));    // XFAM
         b.setBody(232, std::vector<std::uint8_t>(144, 0x22));  // MRCONFIGID to MROWNERCONFIG
       }},
      {"signature and key", [](Builder& b) { b.signatureAndKey.fill(0); }},
      {"QE report and signature", [](Builder& b) { b.qeReportAndSignature.fill(0x33); }},
      {"QE authentication data", [](Builder& b) { b.qeAuthData.assign(64, 0x44); }},
      {"chain", [](Builder& b) { b.pckCertChain.assign(2000, 'x'); }},
      {"extra bytes", [](Builder& b) { b.extraBytes.assign(100, 0x55); }},
  };
  // Each case changes only its own region of a default build, and the texts must equal those of
  // the untouched build.
  for (const UnchangedCase& c : cases) EXPECT_EQ(parsedTexts(buildQuote(c.change)), want) << c.name;
}

// The decoder's message (its own tests own the texts) under one prefix.
TEST(ParseQuote, DecoderErrorsAreWrappedOnce) {
  // Each of these inputs fails in the decoder. The expected text is taken from the decoder itself,
  // so this test fixes only the wrapping.
  const std::vector<Input> inputs = {
      {},
      buildQuote([](Builder& b) { b.version = 5; }),
      buildQuote([](Builder& b) { b.certDataType = 5; }),
  };
  for (const Input& input : inputs) {
    const auto decoded = quote_decoder::decodeQuote(input);
    ASSERT_FALSE(decoded.ok());
    const std::string cause = decoded.error().message();
    const Result<parsedQuotePayload> r = parseQuote(input);
    ASSERT_FALSE(r.ok()) << cause;
    EXPECT_EQ(r.error().message(), "parse quote: " + cause);
    // The decoder's error must also survive as a separate cause, not just as flattened text.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), cause);
  }
}

}  // namespace
}  // namespace tdx::cli
