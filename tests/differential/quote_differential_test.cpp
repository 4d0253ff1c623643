// The quote decoder against the independent oracle: on every input both
// accept or both reject; an accepted quote gives the same fields, a
// rejected one the same check (and the same message wherever its wording
// is fixed).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/text.h>
#include "differential.h"
#include "quote_oracle.h"

namespace tdx::differential {
namespace {

namespace qd = quote_decoder;

// Copies a fixed-size decoder array into a vector so that it compares byte for byte with the
// oracle's slices.
template <std::size_t N>
std::vector<std::uint8_t> bytesOf(const qd::ByteArray<N>& a) {
  return {a.begin(), a.end()};
}

// The decoder's record as the oracle's field list: the same names, in
// layout order, numbers at their stored width.
std::vector<namedField> flatten(const qd::decodedQuote& q) {
  // Names and order must match the oracle's tables exactly, because fieldDifference compares by
  // position: a field added, dropped or moved here is reported on every accepted input. Numbers
  // the decoder holds as integers are re-encoded little-endian at their stored width to match the
  // oracle's raw slices.
  std::vector<namedField> f;
  const qd::quoteHeader& h = q.Header;
  f.push_back({"Version", littleEndian(h.Version, 2)});
  f.push_back({"AttestationKeyType", littleEndian(h.AttestationKeyType, 2)});
  f.push_back({"TEEType", littleEndian(h.TEEType, 4)});
  f.push_back({"PCESVN", bytesOf(h.PCESVN)});
  f.push_back({"QESVN", bytesOf(h.QESVN)});
  f.push_back({"QEVendorID", bytesOf(h.QEVendorID)});
  f.push_back({"UserData", bytesOf(h.UserData)});
  const qd::tdQuoteBody& b = q.TDQuoteBody;
  f.push_back({"TEETCBSVN", bytesOf(b.TEETCBSVN)});
  f.push_back({"MRSEAM", bytesOf(b.MRSEAM)});
  f.push_back({"MRSIGNERSEAM", bytesOf(b.MRSignerSEAM)});
  f.push_back({"SEAMATTRIBUTES", bytesOf(b.SEAMAttributes)});
  f.push_back({"TDATTRIBUTES", bytesOf(b.TDAttributes)});
  f.push_back({"XFAM", bytesOf(b.XFAM)});
  f.push_back({"MRTD", bytesOf(b.MRTD)});
  f.push_back({"MRCONFIGID", bytesOf(b.MRConfigID)});
  f.push_back({"MROWNER", bytesOf(b.MROwner)});
  f.push_back({"MROWNERCONFIG", bytesOf(b.MROwnerConfig)});
  // The oracle lists exactly RTMR0 to RTMR3, so an array of any other length appears as a name or
  // count mismatch.
  for (std::size_t i = 0; i < b.RTMRs.size(); ++i) f.push_back({"RTMR" + std::to_string(i), bytesOf(b.RTMRs[i])});
  f.push_back({"REPORTDATA", bytesOf(b.ReportData)});
  // N goes between the body and the signature data, where the oracle slices it at quote offset
  // 632.
  f.push_back({"N", littleEndian(q.SignatureDataSize, 4)});
  const qd::quoteSignatureData& s = q.SignatureData;
  f.push_back({"Signature", bytesOf(s.Signature)});
  f.push_back({"AttestationKey", bytesOf(s.AttestationKey)});
  f.push_back({"CertDataType", littleEndian(s.CertDataType, 2)});
  f.push_back({"CertDataSize", littleEndian(s.CertDataSize, 4)});
  const qd::qeReportCertificationData& c = s.QEReportCertData;
  const qd::qeReport& r = c.QEReport;
  f.push_back({"CPUSVN", bytesOf(r.CPUSVN)});
  f.push_back({"MISCSELECT", littleEndian(r.MiscSelect, 4)});
  f.push_back({"QEReserved1", bytesOf(r.Reserved1)});
  f.push_back({"ATTRIBUTES", bytesOf(r.Attributes)});
  f.push_back({"MRENCLAVE", bytesOf(r.MREnclave)});
  f.push_back({"QEReserved2", bytesOf(r.Reserved2)});
  f.push_back({"MRSIGNER", bytesOf(r.MRSigner)});
  f.push_back({"QEReserved3", bytesOf(r.Reserved3)});
  f.push_back({"ISVPRODID", littleEndian(r.ISVProdID, 2)});
  f.push_back({"ISVSVN", littleEndian(r.ISVSVN, 2)});
  f.push_back({"QEReserved4", bytesOf(r.Reserved4)});
  f.push_back({"QEREPORTDATA", bytesOf(r.ReportData)});
  f.push_back({"QEReportSignature", bytesOf(c.QEReportSignature)});
  f.push_back({"QEAuthDataSize", littleEndian(c.QEAuthDataSize, 2)});
  // Variable-length parts are compared whole, so a length difference shows up here even when the
  // size fields agree.
  f.push_back({"QEAuthData", c.QEAuthData});
  f.push_back({"PCKCertDataType", littleEndian(c.PCKCertDataType, 2)});
  f.push_back({"PCKCertChainSize", littleEndian(c.PCKCertChainSize, 4)});
  f.push_back({"PCKCertChain", c.PCKCertChain});
  // ExtraBytes must equal the oracle's slice from 636 + N to the end of the quote.
  f.push_back({"ExtraBytes", q.ExtraBytes});
  return f;
}

std::string describe(const namedField& f) {
  // Only the first 32 bytes are printed, with "..." when there are more, but the full length is
  // always shown. Two fields that differ only past byte 32 can therefore print alike apart from
  // their sizes.
  constexpr std::size_t kShown = 32;
  const std::vector<std::uint8_t> head(f.Bytes.begin(),
                                       f.Bytes.begin() + static_cast<std::ptrdiff_t>(std::min(f.Bytes.size(), kShown)));
  return f.Name + " (" + std::to_string(f.Bytes.size()) + " bytes) " + toLowerHex(head) +
         (f.Bytes.size() > kShown ? "..." : "");
}

// The first field in which the two lists differ, or "".
std::string fieldDifference(const std::vector<namedField>& decoder, const std::vector<namedField>& oracle) {
  // Walks to the end of the longer list. A position past one list's end is reported as a missing
  // or extra field, and the first unequal pair (name or bytes) is reported with both sides. An
  // empty result means the lists agree.
  for (std::size_t i = 0; i < std::max(decoder.size(), oracle.size()); ++i) {
    if (i >= decoder.size()) return "decoder lacks " + describe(oracle[i]);
    if (i >= oracle.size()) return "decoder has more: " + describe(decoder[i]);
    if (decoder[i] != oracle[i]) return "decoder " + describe(decoder[i]) + "; oracle " + describe(oracle[i]);
  }
  return "";
}

comparison compareQuote(const std::vector<std::uint8_t>& input) {
  const quoteVerdict oracle = oracleDecodeQuote(input);
  const Result<qd::decodedQuote> decoded = qd::decodeQuote(Bytes(input));
  // The tallied outcome is always the oracle's check name, whatever the decoder did. Disagreement
  // stays empty when the two agree.
  comparison c{checkName(oracle.Check), ""};
  const std::string oracleSays =
      "oracle: " + checkName(oracle.Check) + (oracle.Message.empty() ? "" : " \"" + oracle.Message + "\"");
  // Acceptance differs: the decoder side shows its error message or "accepted", next to the
  // oracle's check and message.
  if (decoded.ok() != (oracle.Check == quoteCheck::kAccepted)) {
    c.Disagreement = "decoder: " + (decoded.ok() ? std::string("accepted") : "\"" + decoded.error().message() + "\"") +
                     "; " + oracleSays;
  } else if (decoded.ok()) {
    // Both accepted: the whole field lists must be equal.
    c.Disagreement = fieldDifference(flatten(*decoded), oracle.Fields);
  } else {
    const std::string message = decoded.error().message();
    // Both rejected: the decoder's message is mapped to a check by its wording, and the whole
    // message is also compared only where the oracle gives one. kSignatureFixed and kQECertFixed
    // carry an empty oracle message. A message classified kUnknown matches no oracle check, so it
    // always disagrees.
    const quoteCheck check = classifyQuoteMessage(message);
    if (check != oracle.Check || (!oracle.Message.empty() && message != oracle.Message)) {
      c.Disagreement = "decoder: " + checkName(check) + " \"" + message + "\"; " + oracleSays;
    }
  }
  return c;
}

// Places come from the oracle's run on the unmutated seed, so they cover only the fields read
// before the seed's own outcome; for an accepted seed that is every length and type field.
std::vector<fieldPlace> quoteNumbers(const std::vector<std::uint8_t>& seed) { return oracleDecodeQuote(seed).Numbers; }

// The seed corpus of both quote fuzz targets.
std::vector<seedFile> corpora() { return corpusFiles("quote"); }

TEST(QuoteDifferential, AgreesOnTheCorpora) {
  const tally t = compareFiles(corpora(), compareQuote);
  report("quote corpora", t);
}

TEST(QuoteDifferential, AgreesOnRealQuotes) {
  const std::vector<seedFile> files = sharedBinFiles("quotes");
  const tally t = compareFiles(files, compareQuote);
  // The tally records the oracle's check, so this requires that the oracle accepted every real
  // quote; agreement alone would pass even if both sides rejected one.
  EXPECT_EQ(t.count("accepted"), files.size()) << t.summary();
  report("real quotes", t);
}

TEST(QuoteDifferential, AgreesOnMutations) {
  std::vector<seedFile> seeds = corpora();
  const std::vector<seedFile> real = sharedBinFiles("quotes");
  // Adding the real quotes lets mutations also start from inputs that pass every check.
  seeds.insert(seeds.end(), real.begin(), real.end());
  const tally t = compareMutations(seeds, quoteNumbers, compareQuote);
  report("quote mutations", t);
  // The mutations reach every check, so each was compared.
  for (quoteCheck check = quoteCheck::kAccepted; check != quoteCheck::kUnknown;
       check = static_cast<quoteCheck>(static_cast<int>(check) + 1)) {
    // The loop steps through the enum by integer value from kAccepted up to, but not including,
    // kUnknown, so it depends on the declaration order there. kUnknown is left out because the
    // oracle never returns it.
    EXPECT_GT(t.count(checkName(check)), 0u) << checkName(check) << " not reached; " << t.summary();
  }
}

}  // namespace
}  // namespace tdx::differential
