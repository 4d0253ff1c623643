/*
 * Checks the quote decoders against quotes built by the emulator's builder, the fuzz corpus seeds
 * and one captured quote on disk. decodeQuote reads only version 4. decodeQuoteV5 reads version 5,
 * whose 6-byte body descriptor follows the header. decodeAnyQuote picks between them by the 2-byte
 * little-endian version. Rejection tables compare the whole error message of the first check that
 * fails, so changing the order of checks or the wording of a message breaks them. Acceptance
 * tables require encodeQuote or encodeAnyQuote to write each decoded record back byte for byte,
 * and the field tests tie every decoded field to its offset in the input.
 */
#include <tdx-evidence/quote_decoder.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "quote_decoder/quote_encoder.h"
#include "testing/quote_corpus.h"
#include "testing/temp_dir.h"

namespace tdx::quote_decoder {
namespace {

using emulator::buildQuote;
using Builder = emulator::QuoteBuilder;
using Input = std::vector<std::uint8_t>;

// Takes the quote by value and resizes the copy, so the caller's bytes stay whole; every call here
// passes an n below the built length, which keeps the first n bytes.
Input cut(Input bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

// A quote that must fail, the exact message expected, and a name that labels which row failed.
struct RejectCase {
  std::string name;
  Input input;
  std::string message;
};

// The default quote is the smallest that decodes: L = 1226 (0x4ca), N = 590
// (0x24e), C = 456 (0x1c8), A = 0, S = 0. Each case breaks it once, or
// twice where the order of two checks is the point.
TEST(DecodeQuote, RejectsAtTheFirstFailedCheck) {
  // The first message means fewer than the 2 bytes of the version; the second follows any version
  // 4 quote under 0x3fc = 1020 bytes.
  const std::string kTooShort = "unable to determine quote format since bytes length is less than 2 bytes";
  const std::string kMinSize = ", a TDX quote should have size a minimum size of 0x3fc";
  // The sizes in these messages follow from the layout: N sits at 632 and the signed data starts
  // at 636. A 1020-byte cut leaves 1020 - 636 = 384 (0x180) signed bytes, and a 1225-byte cut
  // leaves 589 (0x24d). The certification data available is N less the 134 fixed bytes (two
  // 64-byte fields, a 2-byte type and the 4-byte C), so 590 - 134 = 456 (0x1c8). Types and PCK
  // chain sizes print in decimal, the other sizes in hex.
  const std::vector<RejectCase> cases = {
      {"empty", {}, kTooShort},
      {"one byte", {0x04}, kTooShort},
      // The version is tested before the size.
      {"version 4 alone", {0x04, 0x00}, "raw quote size is 0x2" + kMinSize},
      {"version 5 alone", {0x05, 0x00}, "quote format not supported"},
      {"version 3 alone", {0x03, 0x00}, "quote format not supported"},
      {"version 0x400 alone", {0x00, 0x04}, "quote format not supported"},
      {"version 3", buildQuote([](Builder& b) { b.version = 3; }), "quote format not supported"},
      {"version 5", buildQuote([](Builder& b) { b.version = 5; }), "quote format not supported"},
      {"version 0x400", buildQuote([](Builder& b) { b.version = 0x400; }), "quote format not supported"},
      {"version 5 short", cut(buildQuote([](Builder& b) { b.version = 5; }), 100), "quote format not supported"},
      {"1019 bytes", cut(buildQuote([](Builder&) {}), 1019), "raw quote size is 0x3fb" + kMinSize},
      // 1020 bytes pass the size test and the header; N is then too large.
      {"1020 bytes", cut(buildQuote([](Builder&) {}), 1020),
       "size of signed data is 0x180. Expected minimum size of 0x24e"},
      {"1020 bytes, key type 0", cut(buildQuote([](Builder& b) { b.attestationKeyType = 0; }), 1020),
       "parsing header failed: attestation key type not supported"},
      {"key type 3", buildQuote([](Builder& b) { b.attestationKeyType = 3; }),
       "parsing header failed: attestation key type not supported"},
      {"key type and TEE type", buildQuote([](Builder& b) {
         // Key type and TEE type are both bad, and the key type message is expected, so the key
         // type is checked first.
         b.attestationKeyType = 3;
         b.teeType = 0;
       }),
       "parsing header failed: attestation key type not supported"},
      {"TEE type SGX", buildQuote([](Builder& b) { b.teeType = 0; }), "parsing header failed: TEE type is not TDX"},
      {"TEE type 0x8100", buildQuote([](Builder& b) { b.teeType = 0x8100; }),
       "parsing header failed: TEE type is not TDX"},
      {"header before N", buildQuote([](Builder& b) {
         // A bad TEE type alongside the largest N still yields the header message, so N is
         // compared only after the header passes.
         b.teeType = 0;
         b.signatureDataSize = 0xffffffff;
       }),
       "parsing header failed: TEE type is not TDX"},
      {"N one beyond", buildQuote([](Builder& b) { b.signatureDataSize = 591; }),
       "size of signed data is 0x24e. Expected minimum size of 0x24f"},
      {"N largest", buildQuote([](Builder& b) { b.signatureDataSize = 0xffffffff; }),
       "size of signed data is 0x24e. Expected minimum size of 0xffffffff"},
      {"cut by one byte", cut(buildQuote([](Builder&) {}), 1225),
       "size of signed data is 0x24d. Expected minimum size of 0x24e"},
      // N below the 134 bytes of the signature data's fixed fields; the
      // bytes after the N become extra bytes.
      {"N zero", buildQuote([](Builder& b) { b.signatureDataSize = 0; }),
       "size of signed data is 0x0. Expected minimum size of 0x86 for its fixed fields"},
      {"N 133", buildQuote([](Builder& b) { b.signatureDataSize = 133; }),
       "size of signed data is 0x85. Expected minimum size of 0x86 for its fixed fields"},
      {"C one more", buildQuote([](Builder& b) { b.certDataSize = 457; }),
       "size of certificate data is 0x1c8. Expected size 0x1c9"},
      {"C one less", buildQuote([](Builder& b) { b.certDataSize = 455; }),
       "size of certificate data is 0x1c8. Expected size 0x1c7"},
      {"C largest", buildQuote([](Builder& b) { b.certDataSize = 0xffffffff; }),
       "size of certificate data is 0x1c8. Expected size 0xffffffff"},
      {"N one less than its bytes", buildQuote([](Builder& b) { b.signatureDataSize = 589; }),
       "size of certificate data is 0x1c7. Expected size 0x1c8"},
      // C below the 450 bytes before A; then below 456 + A.
      {"C zero", buildQuote([](Builder& b) {
         // With N at only its 134 fixed bytes, the available certification data is zero and
         // matches C = 0. This lets the next check run, which needs 450 fixed bytes (a 384-byte QE
         // report, its 64-byte signature and the 2-byte A).
         b.signatureDataSize = 134;
         b.certDataSize = 0;
       }),
       "parsing QE report certification data failed: size is 0x0. Expected minimum size of 0x1c2 for its fixed fields"},
      {"C 449", buildQuote([](Builder& b) {
         // N grows with C, so C still matches the bytes it covers and only the 450-byte minimum
         // fails.
         b.signatureDataSize = 134 + 449;
         b.certDataSize = 449;
       }),
       "parsing QE report certification data failed: size is 0x1c1. Expected minimum size of 0x1c2 for its fixed "
       "fields"},
      {"C 455, no room for the PCK header", buildQuote([](Builder& b) {
         // 455 bytes clear the 450 fixed bytes, but with A = 0 the 2-byte PCK type and 4-byte S
         // after the authentication data need 450 + 0 + 6 = 456 (0x1c8).
         b.signatureDataSize = 134 + 455;
         b.certDataSize = 455;
       }),
       "parsing QE report certification data failed: size is 0x1c7. Expected minimum size of 0x1c8 for 0x0 bytes of "
       "QE authentication data"},
      {"A one beyond", buildQuote([](Builder& b) { b.qeAuthDataSize = 1; }),
       "parsing QE report certification data failed: size is 0x1c8. Expected minimum size of 0x1c9 for 0x1 bytes of "
       "QE authentication data"},
      {"A largest", buildQuote([](Builder& b) { b.qeAuthDataSize = 0xffff; }),
       "parsing QE report certification data failed: size is 0x1c8. Expected minimum size of 0x101c7 for 0xffff "
       "bytes of QE authentication data"},
      {"A over authentication data", buildQuote([](Builder& b) {
         // Ten bytes of authentication data make C 456 + 10 = 466 (0x1d2), while A = 11 asks for
         // 456 + 11 = 467 (0x1d3).
         b.qeAuthData.assign(10, 0xaa);
         b.qeAuthDataSize = 11;
       }),
       "parsing QE report certification data failed: size is 0x1d2. Expected minimum size of 0x1d3 for 0xb bytes of "
       "QE authentication data"},
      {"PCK type 4", buildQuote([](Builder& b) { b.pckCertDataType = 4; }),
       "parsing PCK certification chain failed: PCK certificate chain data type invalid, got 4, expected 5"},
      {"PCK type 6", buildQuote([](Builder& b) { b.pckCertDataType = 6; }),
       "parsing PCK certification chain failed: PCK certificate chain data type invalid, got 6, expected 5"},
      {"PCK type before S", buildQuote([](Builder& b) {
         // Type and S are both wrong and the type message is expected, so the PCK type is read and
         // judged before S is compared.
         b.pckCertDataType = 0xffff;
         b.pckCertChainSize = 1;
       }),
       "parsing PCK certification chain failed: PCK certificate chain data type invalid, got 65535, expected 5"},
      {"S one less", buildQuote([](Builder& b) {
         // Ten chain bytes fill what follows the PCK header, and S must equal that count exactly:
         // 9 fails here and 11 fails in the next case.
         b.pckCertChain.assign(10, 'c');
         b.pckCertChainSize = 9;
       }),
       "parsing PCK certification chain failed: PCK certificate chain size is 10. Expected size 9"},
      {"S one more", buildQuote([](Builder& b) {
         b.pckCertChain.assign(10, 'c');
         b.pckCertChainSize = 11;
       }),
       "parsing PCK certification chain failed: PCK certificate chain size is 10. Expected size 11"},
      {"S largest", buildQuote([](Builder& b) { b.pckCertChainSize = 0xffffffff; }),
       "parsing PCK certification chain failed: PCK certificate chain size is 0. Expected size 4294967295"},
      // The certification data type is judged last.
      {"cert type 5", buildQuote([](Builder& b) { b.certDataType = 5; }),
       "parsing certification data failed: certification data type invalid, got 5, expected 6"},
      {"cert type 0", buildQuote([](Builder& b) { b.certDataType = 0; }),
       "parsing certification data failed: certification data type invalid, got 0, expected 6"},
      {"cert type after C", buildQuote([](Builder& b) {
         // A bad C wins over a bad certification data type, although the type sits two bytes
         // before C at offset 764.
         b.certDataType = 5;
         b.certDataSize = 0;
       }),
       "size of certificate data is 0x1c8. Expected size 0x0"},
      {"cert type after PCK type", buildQuote([](Builder& b) {
         // The PCK type message wins, so the outer type is judged only after the inner chain
         // header.
         b.certDataType = 5;
         b.pckCertDataType = 1;
       }),
       "parsing PCK certification chain failed: PCK certificate chain data type invalid, got 1, expected 5"},
      {"cert type after S", buildQuote([](Builder& b) {
         // With no chain bytes, S = 2 fails before the certification data type is looked at.
         b.certDataType = 5;
         b.pckCertChainSize = 2;
       }),
       "parsing PCK certification chain failed: PCK certificate chain size is 0. Expected size 2"},
  };
  // ASSERT_FALSE returns from the test at the first case that decodes, so the cases after it stay
  // unchecked until that one fails again.
  for (const RejectCase& c : cases) {
    // The whole message is compared, so rewording any check needs the matching row here and in the
    // corpus changed with it.
    const Result<decodedQuote> r = decodeQuote(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The seed quotes of the fuzz corpus, one for each check, each failing that
// check alone with its message.
TEST(DecodeQuote, RejectsEachSeedQuoteAtItsCheck) {
  // Each seed carries its own name and expected message from the corpus helper, so a seed that
  // moves to another check must be updated there.
  for (const testing::NamedQuote& q : testing::quotesFailingEachCheck()) {
    const Result<decodedQuote> r = decodeQuote(q.bytes);
    ASSERT_FALSE(r.ok()) << q.name;
    EXPECT_EQ(r.error().message(), q.message) << q.name;
  }
}

// A quote that must decode; the only expected output is the input itself, written back.
struct AcceptCase {
  std::string name;
  Input input;
};

TEST(DecodeQuote, AcceptsWellFormedQuotesAndWritesThemBackUnchanged) {
  // Four arbitrary trailing bytes, starting with 0x00 and 0xff, that follow the signed data.
  const std::vector<std::uint8_t> extra = {0x00, 0xff, 0x04, 0x00};
  const std::vector<AcceptCase> cases = {
      {"smallest", buildQuote([](Builder&) {})},
      {"extra bytes", buildQuote([&](Builder& b) { b.extraBytes = extra; })},
      {"authentication data and chain", buildQuote([](Builder& b) {
         // Only the contents are set here; as CopiesEveryFieldFromItsPlace shows, the builder then
         // derives A, S, C and N from them.
         b.qeAuthData.assign(32, 0x5a);
         b.pckCertChain.assign(1000, 'p');
       })},
      {"all zero", buildQuote([](Builder& b) { b.fill(0); })},
      {"all ones", buildQuote([](Builder& b) { b.fill(0xff); })},
      {"sample", emulator::sampleQuote(emulator::sampleReportData())},
      // N below its bytes, with C matching it: the rest are extra bytes.
      {"extra bytes by N", buildQuote([](Builder& b) {
         // The signed data really holds 590 + 10 = 600 bytes, but N = 594, C = 594 - 134 = 460 and
         // S = 4. The last 6 chain bytes therefore fall after N and decode as extra bytes, and
         // encoding must still put them back in place.
         b.pckCertChain.assign(10, 'c');
         b.signatureDataSize = 590 + 4;
         b.certDataSize = 456 + 4;
         b.pckCertChainSize = 4;
       })},
  };
  // Every byte, extra bytes included, must land in the record, because encodeQuote is expected to
  // rebuild the input from the record alone.
  for (const AcceptCase& c : cases) {
    const Result<decodedQuote> r = decodeQuote(c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(encodeQuote(*r), c.input) << c.name;
  }
  // The untouched builder output, 1226 bytes, is the smallest quote, and kSmallestQuoteSize must
  // equal it.
  EXPECT_EQ(cases[0].input.size(), kSmallestQuoteSize);
}

// Reads bytes as a little-endian unsigned number by walking from the last byte down. For {0x4e,
// 0x02}, v becomes 0x02 and then 0x02 << 8 | 0x4e = 0x24e. It is used only with 2- and 4-byte
// fields, which fit in 64 bits.
std::uint64_t le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) v = v << 8 | bytes[i - 1];
  return v;
}

// A byte field of the decoded record and its start in the input; decoded only views the record's
// bytes, so these cases must not outlive r.
struct FieldCase {
  std::string name;
  std::span<const std::uint8_t> decoded;
  std::size_t offset;  // in the quote
};

// An integer field of the record with the offset and width of its little-endian bytes.
struct NumberCase {
  std::string name;
  std::uint64_t decoded;
  std::size_t offset;
  std::size_t size;
};

// Offsets from Intel's TDX DCAP quote format, version 4; the builder fills
// every unruled byte with a pattern of its offset, so a field read from the
// wrong place differs.
TEST(DecodeQuote, CopiesEveryFieldFromItsPlace) {
  // Authentication data, chain and extra bytes all of unequal length make A = 5 and S = 7 move the
  // later offsets, so a decoder reading a fixed place for them fails.
  const Input input = buildQuote([](Builder& b) {
    // Distinct bytes 0xa0 to 0xa4, so a shifted or reversed copy differs.
    for (std::uint8_t i = 0; i < 5; ++i) b.qeAuthData.push_back(static_cast<std::uint8_t>(0xa0 + i));
    b.pckCertChain = {'c', 'h', 'a', 'i', 'n', '!', '?'};
    b.extraBytes = {0xe1, 0xe2, 0xe3};
  });
  const Result<decodedQuote> r = decodeQuote(input);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const decodedQuote& q = *r;
  const tdQuoteBody& body = q.TDQuoteBody;
  const quoteSignatureData& sig = q.SignatureData;
  const qeReportCertificationData& cert = sig.QEReportCertData;
  const qeReport& qe = cert.QEReport;

  // Offsets follow the layout: a 48-byte header, a 584-byte body from 48, N at 632 and the
  // signature data from 636, with the QE report at 770 and its signature at 1154. After A at 1218
  // come the 5 authentication bytes at 1220, the PCK type at 1225, S at 1227, the 7-byte chain at
  // 1231 and the extra bytes at 1238.
  const std::vector<FieldCase> fields = {
      {"PCE SVN", q.Header.PCESVN, 8},
      {"QE SVN", q.Header.QESVN, 10},
      {"QE vendor ID", q.Header.QEVendorID, 12},
      {"user data", q.Header.UserData, 28},
      {"TEE_TCB_SVN", body.TEETCBSVN, 48},
      {"MRSEAM", body.MRSEAM, 64},
      {"MRSIGNERSEAM", body.MRSignerSEAM, 112},
      {"SEAMATTRIBUTES", body.SEAMAttributes, 160},
      {"TDATTRIBUTES", body.TDAttributes, 168},
      {"XFAM", body.XFAM, 176},
      {"MRTD", body.MRTD, 184},
      {"MRCONFIGID", body.MRConfigID, 232},
      {"MROWNER", body.MROwner, 280},
      {"MROWNERCONFIG", body.MROwnerConfig, 328},
      {"RTMR0", body.RTMRs[0], 376},
      {"RTMR1", body.RTMRs[1], 424},
      {"RTMR2", body.RTMRs[2], 472},
      {"RTMR3", body.RTMRs[3], 520},
      {"REPORTDATA", body.ReportData, 568},
      {"signature", sig.Signature, 636},
      {"attestation key", sig.AttestationKey, 700},
      {"CPUSVN", qe.CPUSVN, 770},
      {"QE reserved 1", qe.Reserved1, 790},
      {"QE ATTRIBUTES", qe.Attributes, 818},
      {"MRENCLAVE", qe.MREnclave, 834},
      {"QE reserved 2", qe.Reserved2, 866},
      {"MRSIGNER", qe.MRSigner, 898},
      {"QE reserved 3", qe.Reserved3, 930},
      {"QE reserved 4", qe.Reserved4, 1030},
      {"QE REPORTDATA", qe.ReportData, 1090},
      {"QE report signature", cert.QEReportSignature, 1154},
      {"QE authentication data", cert.QEAuthData, 1220},
      {"PCK certificate chain", cert.PCKCertChain, 1231},
      {"extra bytes", q.ExtraBytes, 1238},
  };
  for (const FieldCase& f : fields) {
    // The slice taken is as wide as the decoded field, and comparing hex strings makes a failure
    // print both byte runs.
    EXPECT_EQ(toLowerHex(f.decoded), toLowerHex(std::span(input).subspan(f.offset, f.decoded.size()))) << f.name;
  }
  // Each number must equal the little-endian value of its bytes at that offset, read with le().
  const std::vector<NumberCase> numbers = {
      {"version", q.Header.Version, 0, 2},
      {"attestation key type", q.Header.AttestationKeyType, 2, 2},
      {"TEE type", q.Header.TEEType, 4, 4},
      {"N", q.SignatureDataSize, 632, 4},
      {"certification data type", sig.CertDataType, 764, 2},
      {"C", sig.CertDataSize, 766, 4},
      {"MISCSELECT", qe.MiscSelect, 786, 4},
      {"ISVPRODID", qe.ISVProdID, 1026, 2},
      {"ISVSVN", qe.ISVSVN, 1028, 2},
      {"A", cert.QEAuthDataSize, 1218, 2},
      {"PCK certification data type", cert.PCKCertDataType, 1225, 2},
      {"S", cert.PCKCertChainSize, 1227, 4},
  };
  for (const NumberCase& n : numbers) {
    EXPECT_EQ(n.decoded, le(std::span(input).subspan(n.offset, n.size))) << n.name;
  }
  // The builder counts the new bytes in N: 590 + 5 + 7 = 602.
  EXPECT_EQ(q.SignatureDataSize, 602u);
  EXPECT_EQ(cert.QEAuthDataSize, 5u);
  EXPECT_EQ(cert.PCKCertChainSize, 7u);
  // The three extra bytes end the input at 1238 + 3 = 1241 bytes.
  EXPECT_EQ(q.ExtraBytes.size(), 3u);
}

TEST(DecodeQuote, ExtraBytesChangeNothingElse) {
  const Input plain = emulator::sampleQuote(emulator::sampleReportData());
  Input longer = plain;
  // 5000 bytes of 0x7e after the signed data, far more than any field the decoder sizes.
  longer.insert(longer.end(), 5000, 0x7e);
  Result<decodedQuote> r = decodeQuote(longer);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ExtraBytes, Input(5000, 0x7e));
  // With the extra bytes cleared, the record must encode to the sample itself, so the appended
  // bytes changed no other field.
  r->ExtraBytes.clear();
  EXPECT_EQ(encodeQuote(*r), plain);
}

TEST(DecodeQuote, RealQuote) {
  const std::string dir = testing::sharedTestData();
  // A captured version 4 quote from the shared test data, checked against values known for that
  // file.
  const Input input = testing::readBytes(dir + "/quotes/tdx_quote_a.bin");
  const Result<decodedQuote> r = decodeQuote(input);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const decodedQuote& q = *r;
  const qeReportCertificationData& cert = q.SignatureData.QEReportCertData;
  // 0x81 is the TEE type the header check accepts; the rejection cases show that 0 and 0x8100 fail
  // it.
  EXPECT_EQ(q.Header.TEEType, 0x81u);
  EXPECT_EQ(q.SignatureDataSize, 4300u);
  // C = 4300 - 134 = 4166, and 4166 = 450 + 32 + 6 + 3678, so the 3678-byte chain fills the
  // certification data exactly.
  EXPECT_EQ(q.SignatureData.CertDataSize, 4166u);
  EXPECT_EQ(cert.QEAuthDataSize, 32u);
  EXPECT_EQ(cert.PCKCertChainSize, 3678u);
  // 70 zero bytes follow the signed data and are kept as extra bytes, making the file 636 + 4300 +
  // 70 = 5006 bytes.
  EXPECT_EQ(q.ExtraBytes, Input(70, 0));
  EXPECT_EQ(cert.QEReport.ISVProdID, 2u);
  EXPECT_EQ(cert.QEReport.ISVSVN, 6u);
  EXPECT_EQ(toLowerHex(cert.QEReport.MRSigner), "dc9e2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5");
  EXPECT_EQ(toLowerHex(q.TDQuoteBody.XFAM), "e702060000000000");
  const std::string chain(cert.PCKCertChain.begin(), cert.PCKCertChain.end());
  // The chain bytes are PEM text, so the first certificate header begins them.
  EXPECT_TRUE(chain.starts_with("-----BEGIN CERTIFICATE-----\n")) << chain.substr(0, 40);
  // The real quote must round-trip too, extra bytes included.
  EXPECT_EQ(encodeQuote(q), input);
}

// Version 5. The builder's version 5 quotes hold the same header, body and
// signature bytes as its version 4 ones, with the body descriptor after the
// header and, for a TDX 1.5 body, TEE_TCB_SVN_2 and MRSERVICETD after the
// body: the smallest is 1232 bytes (0x4d0) with a TDX 1.0 body and 1296
// (0x510) with a TDX 1.5 body, N = 590 (0x24e) either way.
Input v5(
    std::uint16_t bodyType, const std::function<void(Builder&)>& change = [](Builder&) {}) {
  // Body types 2, 3 and 4 select the TDX 1.0, TDX 1.5 and service TD bodies. The default change
  // leaves the builder's quote as it is.
  return emulator::buildQuoteV5(bodyType, change);
}

TEST(DecodeQuoteV5, RejectsAtTheFirstFailedCheck) {
  // Version 5's minimum is 0x402 = 1026 bytes, six more than version 4's 1020 for the body
  // descriptor.
  const std::string kMinSize = ", a TDX quote should have size a minimum size of 0x402";
  const std::string kDescriptor = "parsing body descriptor failed: ";
  const std::string kExpectedTypes = ", expected 2 (TDX 1.0), 3 (TDX 1.5) or 4 (TDX 1.5 with the service TD)";
  // The 6-byte descriptor shifts everything after the header. The body starts at 54, so with a
  // 648-byte body N sits at 702 and the signed data starts at 706. A 1026-byte cut then leaves
  // 1026 - 706 = 320 (0x140) signed bytes, and a service TD quote is 1226 + 6 + 301 = 1533 bytes,
  // hence the 1532-byte cut.
  const std::vector<RejectCase> cases = {
      {"empty", {}, "unable to determine quote format since bytes length is less than 2 bytes"},
      {"version 5 alone", {0x05, 0x00}, "raw quote size is 0x2" + kMinSize},
      {"version 4", buildQuote([](Builder&) {}), "quote format not supported"},
      {"version 4 in a version 5 layout", v5(3, [](Builder& b) { b.version = 4; }), "quote format not supported"},
      {"1025 bytes", cut(v5(3), 1025), "raw quote size is 0x401" + kMinSize},
      // 1026 bytes hold the TDX 1.5 body and N; N is then too large.
      {"1026 bytes", cut(v5(3), 1026), "size of signed data is 0x140. Expected minimum size of 0x24e"},
      {"key type and body type",
       v5(3,
          [](Builder& b) {
            // A bad key type with a bad body type still gives the header message, so the header is
            // judged before the descriptor.
            b.attestationKeyType = 3;
            b.bodyType = 4;
          }),
       "parsing header failed: attestation key type not supported"},
      {"TEE type and body size",
       v5(3,
          [](Builder& b) {
            // 0x80 is no accepted TEE type, and the header message wins over a zero body size.
            b.teeType = 0x80;
            b.bodySize = 0;
          }),
       "parsing header failed: TEE type is not TDX"},
      {"body type 0", v5(2, [](Builder& b) { b.bodyType = 0; }),
       kDescriptor + "body type 0 not supported" + kExpectedTypes},
      {"body type 1", v5(2, [](Builder& b) { b.bodyType = 1; }),
       kDescriptor + "body type 1 not supported" + kExpectedTypes},
      {"body type 0x200", v5(2, [](Builder& b) { b.bodyType = 0x200; }),
       kDescriptor + "body type 512 not supported" + kExpectedTypes},
      // The type is judged before the size.
      {"body type 5", v5(4, [](Builder& b) { b.bodyType = 5; }),
       kDescriptor + "body type 5 not supported" + kExpectedTypes},
      {"body type 4, size 648", v5(3, [](Builder& b) { b.bodyType = 4; }),
       kDescriptor + "body size is 648. Expected size 885 for body type 4"},
      {"body type 3, size 885", v5(4, [](Builder& b) { b.bodyType = 3; }),
       kDescriptor + "body size is 885. Expected size 648 for body type 3"},
      {"body type 4, cut by one byte", cut(v5(4), 1532),
       "size of signed data is 0x24d. Expected minimum size of 0x24e"},
      {"TDX 1.0 body of 648 bytes", v5(3, [](Builder& b) { b.bodyType = 2; }),
       kDescriptor + "body size is 648. Expected size 584 for body type 2"},
      {"TDX 1.5 body of 584 bytes", v5(2, [](Builder& b) { b.bodyType = 3; }),
       kDescriptor + "body size is 584. Expected size 648 for body type 3"},
      {"body size one more", v5(2, [](Builder& b) { b.bodySize = 585; }),
       kDescriptor + "body size is 585. Expected size 584 for body type 2"},
      {"body size largest", v5(3, [](Builder& b) { b.bodySize = 0xffffffff; }),
       kDescriptor + "body size is 4294967295. Expected size 648 for body type 3"},
      {"descriptor before N",
       v5(3,
          [](Builder& b) {
            // A zero body size wins over the largest N, so the descriptor is judged before N.
            b.bodySize = 0;
            b.signatureDataSize = 0xffffffff;
          }),
       kDescriptor + "body size is 0. Expected size 648 for body type 3"},
      {"TDX 1.0 body, cut by one byte", cut(v5(2), 1231),
       "size of signed data is 0x24d. Expected minimum size of 0x24e"},
      {"TDX 1.5 body, cut by one byte", cut(v5(3), 1295),
       "size of signed data is 0x24d. Expected minimum size of 0x24e"},
      {"TDX 1.0 body, N largest", v5(2, [](Builder& b) { b.signatureDataSize = 0xffffffff; }),
       "size of signed data is 0x24e. Expected minimum size of 0xffffffff"},
      {"TDX 1.0 body, C one less", v5(2, [](Builder& b) { b.certDataSize = 455; }),
       "size of certificate data is 0x1c8. Expected size 0x1c7"},
      {"TDX 1.0 body, S one more",
       v5(2,
          [](Builder& b) {
            // Past the descriptor the checks and messages are those of version 4, with the offsets
            // moved.
            b.pckCertChain.assign(10, 'c');
            b.pckCertChainSize = 11;
          }),
       "parsing PCK certification chain failed: PCK certificate chain size is 10. Expected size 11"},
      {"TDX 1.0 body, cert type 5", v5(2, [](Builder& b) { b.certDataType = 5; }),
       "parsing certification data failed: certification data type invalid, got 5, expected 6"},
  };
  for (const RejectCase& c : cases) {
    // decodeQuoteV5 returns the version-neutral record that decodeAnyQuote also returns.
    const Result<decodedAnyQuote> r = decodeQuoteV5(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The seeds of both versions' checks, through the decoder of either.
TEST(DecodeAnyQuote, RejectsEachSeedQuoteAtItsCheck) {
  // Version 4 seeds come first, then version 5; each now goes through the version dispatch.
  std::vector<testing::NamedQuote> quotes = testing::quotesFailingEachCheck();
  const std::vector<testing::NamedQuote> v5Quotes = testing::quotesV5FailingEachCheck();
  quotes.insert(quotes.end(), v5Quotes.begin(), v5Quotes.end());
  for (const testing::NamedQuote& q : quotes) {
    const Result<decodedAnyQuote> r = decodeAnyQuote(q.bytes);
    ASSERT_FALSE(r.ok()) << q.name;
    if (q.name == "version_5") {
      // A version 4 layout with version 5 in it: read as version 5, its
      // body descriptor is the version 4 body's first bytes.
      EXPECT_TRUE(r.error().message().starts_with("parsing body descriptor failed: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), q.message) << q.name;
    }
  }
}

// A CBOR Web Token (COSE_Sign1, CBOR tag 18) in an outblob, and other
// blobs whose version and TEE type are both no DCAP quote's, are named as
// no quote by the decoder of either version; a quote with just one of the
// two wrong keeps the message of its check, as the cases above show. The
// version 4 decoder calls each of them another version, as parse-quote
// must.
TEST(DecodeAnyQuote, NamesABlobThatIsNoDcapQuote) {
  // The expected message gives the blob's length and its first eight bytes in lowercase hex.
  const std::vector<std::uint8_t> cwt = {0xd2, 0x84, 0x43, 0xa1, 0x01, 0x26, 0xa0, 0x59, 0x20, 0x00, 0xa5};
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {cwt, "not a DCAP quote (11 bytes, starts with d28443a10126a059)"},
      {buildQuote([](Builder& b) {
         // A full-size 1226-byte quote with both fields wrong; its message shows the version, key
         // type and TEE type bytes as stored.
         b.version = 0x400;
         b.teeType = 0x8100;
       }),
       "not a DCAP quote (1226 bytes, starts with 0004020000810000)"},
  };
  // Each blob goes through both decoders, and only decodeAnyQuote singles it out as no DCAP quote.
  for (const auto& [input, message] : cases) {
    const Result<decodedAnyQuote> any = decodeAnyQuote(input);
    ASSERT_FALSE(any.ok());
    EXPECT_EQ(any.error().message(), message);
    const Result<decodedQuote> v4 = decodeQuote(input);
    ASSERT_FALSE(v4.ok());
    EXPECT_EQ(v4.error().message(), "quote format not supported");
  }
}

// decodeAnyQuote prints an unsupported version in decimal, read little-endian: {0x00, 0x04} is
// 1024. Inputs under 2 bytes, and version 4 inputs, keep the messages of the earlier checks.
TEST(DecodeAnyQuote, RejectsOtherVersionsNamingThem) {
  const std::vector<RejectCase> cases = {
      {"version 3 alone", {0x03, 0x00}, "quote version 3 not supported, expected 4 or 5"},
      {"version 0x400 alone", {0x00, 0x04}, "quote version 1024 not supported, expected 4 or 5"},
      {"version 0", buildQuote([](Builder& b) { b.version = 0; }), "quote version 0 not supported, expected 4 or 5"},
      {"version 6", v5(3, [](Builder& b) { b.version = 6; }), "quote version 6 not supported, expected 4 or 5"},
      {"one byte", {0x05}, "unable to determine quote format since bytes length is less than 2 bytes"},
      {"version 4 alone", {0x04, 0x00}, "raw quote size is 0x2, a TDX quote should have size a minimum size of 0x3fc"},
  };
  for (const RejectCase& c : cases) {
    const Result<decodedAnyQuote> r = decodeAnyQuote(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The version 4 record of `q`'s parts, which encodeQuote writes out.
decodedQuote asVersion4(const decodedAnyQuote& q) {
  // BodyType, BodySize, TDX15Fields and ServiceTDFields are dropped and Version is forced to
  // kQuoteVersion, so encodeQuote writes the version 4 layout of the shared parts.
  decodedQuote out;
  out.Header = q.Header;
  out.Header.Version = kQuoteVersion;
  out.TDQuoteBody = q.TDQuoteBody;
  out.SignatureDataSize = q.SignatureDataSize;
  out.SignatureData = q.SignatureData;
  out.ExtraBytes = q.ExtraBytes;
  return out;
}

TEST(DecodeAnyQuote, AcceptsBothVersionsAndWritesThemBackUnchanged) {
  // Non-empty authentication data, chain and extra bytes, used with each body type.
  const auto extras = [](Builder& b) {
    b.qeAuthData.assign(5, 0xa5);
    b.pckCertChain = {'c', 'h', 'a', 'i', 'n'};
    b.extraBytes = {0xe1, 0xe2, 0xe3};
  };
  const std::vector<AcceptCase> cases = {
      {"version 4", buildQuote([](Builder&) {})},
      {"version 4, sample", emulator::sampleQuote(emulator::sampleReportData())},
      {"TDX 1.0 body", v5(2)},
      {"TDX 1.5 body", v5(3)},
      {"TDX 1.0 body, extras", v5(2, extras)},
      {"TDX 1.5 body, extras", v5(3, extras)},
      {"TDX 1.5 body, all zero", v5(3,
                                    [](Builder& b) {
                                      b.fill(0);
                                      // The TDX 1.5 body adds 648 - 584 = 64 bytes after the TDX
                                      // 1.0 fields, given the same fill value here.
                                      b.bodyExtra.assign(64, 0);
                                    })},
      {"TDX 1.5 body, all ones", v5(3,
                                    [](Builder& b) {
                                      b.fill(0xff);
                                      b.bodyExtra.assign(64, 0xff);
                                    })},
      {"service TD body", v5(4)},
      {"service TD body, extras", v5(4, extras)},
      {"service TD body, all ones", v5(4,
                                       [](Builder& b) {
                                         b.fill(0xff);
                                         // The service TD body adds 885 - 584 = 301 bytes.
                                         b.bodyExtra.assign(301, 0xff);
                                       })},
  };
  for (const AcceptCase& c : cases) {
    const Result<decodedAnyQuote> r = decodeAnyQuote(c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // encodeAnyQuote must write each record in the version and body type it was read in.
    EXPECT_EQ(encodeAnyQuote(*r), c.input) << c.name;
    // Version 5 inputs must also decode through decodeQuoteV5 alone to a record that writes back
    // unchanged.
    if (r->Header.Version == kQuoteVersion5) {
      const Result<decodedAnyQuote> direct = decodeQuoteV5(c.input);
      ASSERT_TRUE(direct.ok()) << c.name;
      EXPECT_EQ(encodeAnyQuote(*direct), c.input) << c.name;
    }
  }
  // Indexes 2, 3 and 8 are the plain TDX 1.0, TDX 1.5 and service TD quotes, so reordering the
  // cases breaks these lines. Their sizes are 1226 + 6 = 1232, 1232 + 64 = 1296 and 1232 + 301 =
  // 1533.
  EXPECT_EQ(cases[2].input.size(), kSmallestQuoteSize + kBodyDescriptorSize);
  EXPECT_EQ(cases[3].input.size(), kSmallestQuoteSize + kBodyDescriptorSize + 64);
  EXPECT_EQ(cases[8].input.size(), kSmallestQuoteSize + kBodyDescriptorSize + 301);
}

// A version 5 quote carries the parts of the version 4 quote built from the
// same builder, whose places CopiesEveryFieldFromItsPlace checks: each part
// decodes the same, and the TDX 1.5 fields come from after the body.
TEST(DecodeAnyQuote, FindsTheVersion4PartsAroundTheBodyDescriptor) {
  const auto extras = [](Builder& b) {
    b.qeAuthData.assign(7, 0x3c);
    b.pckCertChain.assign(9, 'p');
    b.extraBytes = {0x01, 0x02};
  };
  // The version 4 quote built with the same extras, against which each version 5 record's shared
  // parts are compared.
  const Input version4 = buildQuote(extras);
  for (const std::uint16_t bodyType : {kBodyTypeTDX10, kBodyTypeTDX15, kBodyTypeTDX15ServiceTD}) {
    const Input input = v5(bodyType, extras);
    const Result<decodedAnyQuote> r = decodeAnyQuote(input);
    ASSERT_TRUE(r.ok()) << bodyType << ": " << r.error().message();
    EXPECT_EQ(r->Header.Version, kQuoteVersion5);
    EXPECT_EQ(r->BodyType, bodyType);
    // The descriptor's body size is 584, 648 or 885 bytes for body types 2, 3 and 4.
    EXPECT_EQ(r->BodySize, bodyType == kBodyTypeTDX10 ? 584u : bodyType == kBodyTypeTDX15 ? 648u : 885u);
    // With the version 5 parts dropped, the record must encode to exactly the version 4 quote, so
    // the descriptor moved no shared field.
    EXPECT_EQ(encodeQuote(asVersion4(*r)), version4) << bodyType;
    EXPECT_EQ(r->TDX15Fields.has_value(), bodyType != kBodyTypeTDX10);
    EXPECT_EQ(r->ServiceTDFields.has_value(), bodyType == kBodyTypeTDX15ServiceTD);
    if (r->ServiceTDFields) {
      // After the 648 bytes of the TDX 1.5 body, which starts at 54.
      const serviceTDBodyFields& f = *r->ServiceTDFields;
      const std::span<const std::uint8_t> in(input);
      // Widths from 702: VMID 1, TDID 32, DevInfo 48, InitServTDHash 48, InitServTDAttr 8,
      // InitCPUSVN 16, InitTEETCBSVN 16, InitTEEFMSPC 12, CurrServTDHash 48 and CurrServTDAttr 8,
      // which is 237 bytes, or 885 - 648.
      EXPECT_EQ(f.VMID, in[702]);
      EXPECT_EQ(toLowerHex(f.TDID), toLowerHex(in.subspan(703, 32)));
      EXPECT_EQ(toLowerHex(f.DevInfo), toLowerHex(in.subspan(735, 48)));
      EXPECT_EQ(toLowerHex(f.InitServTDHash), toLowerHex(in.subspan(783, 48)));
      EXPECT_EQ(toLowerHex(f.InitServTDAttr), toLowerHex(in.subspan(831, 8)));
      EXPECT_EQ(toLowerHex(f.InitCPUSVN), toLowerHex(in.subspan(839, 16)));
      EXPECT_EQ(toLowerHex(f.InitTEETCBSVN), toLowerHex(in.subspan(855, 16)));
      EXPECT_EQ(toLowerHex(f.InitTEEFMSPC), toLowerHex(in.subspan(871, 12)));
      EXPECT_EQ(toLowerHex(f.CurrServTDHash), toLowerHex(in.subspan(883, 48)));
      EXPECT_EQ(toLowerHex(f.CurrServTDAttr), toLowerHex(in.subspan(931, 8)));
      // The last field ends at 939 = 54 + 885, tying the offsets written here to the decoder's
      // constants.
      EXPECT_EQ(931u + 8u, kV5BodyOffset + kTDX15ServiceTDBodySize);
    }
    if (r->TDX15Fields) {
      // The TDX 1.5 fields follow the 584-byte TDX 1.0 part at 54 + 584 = 638: 16 bytes, then 48
      // bytes of MRServiceTD ending at 702.
      EXPECT_EQ(toLowerHex(r->TDX15Fields->TEETCBSVN2), toLowerHex(std::span(input).subspan(638, 16)));
      EXPECT_EQ(toLowerHex(r->TDX15Fields->MRServiceTD), toLowerHex(std::span(input).subspan(654, 48)));
    }
  }
  // Version 4 through either entry: the same record.
  const Result<decodedAnyQuote> any = decodeAnyQuote(version4);
  ASSERT_TRUE(any.ok()) << any.error().message();
  EXPECT_EQ(any->BodyType, kBodyTypeTDX10);
  EXPECT_EQ(any->BodySize, kTDQuoteBodySize);
  EXPECT_FALSE(any->TDX15Fields.has_value());
  EXPECT_EQ(encodeQuote(asVersion4(*any)), version4);
  // encodeAnyQuote writes a version 4 record in the version 4 layout, with no descriptor.
  EXPECT_EQ(encodeAnyQuote(*any), version4);
}

}  // namespace
}  // namespace tdx::quote_decoder
