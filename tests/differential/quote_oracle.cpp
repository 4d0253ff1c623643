/*
 * Decodes a version 4 TDX quote by running its checks in a fixed order on raw offsets. Each
 * failing check returns a verdict holding the check, the message and the number places read so
 * far. An accepted quote is cut into named slices in layout order. The fixed fields come from
 * offset tables, and the variable parts follow from the sizes N, C, A and S, each checked against
 * the part that encloses it. checkName() gives the outcome strings the tests tally, and
 * classifyQuoteMessage() maps a decoder message onto the same checks.
 */
#include "quote_oracle.h"

#include <span>
#include <string_view>
#include <utility>

namespace tdx::differential {
namespace {

// A row of a layout table: a field's name, its offset from the start of
// its part, and its size.
struct row {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

// Intel TDX DCAP quote, version 4. Offsets from the start of the quote.
constexpr row kHeaderRows[] = {
    {"Version", 0, 2}, {"AttestationKeyType", 2, 2}, {"TEEType", 4, 4},    {"PCESVN", 8, 2},
    {"QESVN", 10, 2},  {"QEVendorID", 12, 16},       {"UserData", 28, 20},
};
constexpr row kBodyRows[] = {
    {"TEETCBSVN", 48, 16},    {"MRSEAM", 64, 48},         {"MRSIGNERSEAM", 112, 48}, {"SEAMATTRIBUTES", 160, 8},
    {"TDATTRIBUTES", 168, 8}, {"XFAM", 176, 8},           {"MRTD", 184, 48},         {"MRCONFIGID", 232, 48},
    {"MROWNER", 280, 48},     {"MROWNERCONFIG", 328, 48}, {"RTMR0", 376, 48},        {"RTMR1", 424, 48},
    {"RTMR2", 472, 48},       {"RTMR3", 520, 48},         {"REPORTDATA", 568, 64},
};
// N follows the 632 bytes of header and body, and the signature data begins 4 bytes after it, at
// 636.
constexpr std::size_t kNOffset = 632;
constexpr std::size_t kSigStart = 636;

// Quote signature data, offsets from its start (quote offset 636).
constexpr row kSignatureRows[] = {
    {"Signature", 0, 64}, {"AttestationKey", 64, 64}, {"CertDataType", 128, 2}, {"CertDataSize", 130, 4}};
// Signature-data offsets of the certification data type, of C, and of the data that C measures:
// 134 = 64 + 64 + 2 + 4.
constexpr std::size_t kCertTypeAt = 128;
constexpr std::size_t kCAt = 130;
constexpr std::size_t kCertStart = 134;

// QE report certification data, offsets from its start (signature data
// offset 134): the 384-byte SGX report body of the quoting enclave, its
// signature and the QE authentication data size A.
constexpr row kQECertRows[] = {
    {"CPUSVN", 0, 16},
    {"MISCSELECT", 16, 4},
    {"QEReserved1", 20, 28},
    {"ATTRIBUTES", 48, 16},
    {"MRENCLAVE", 64, 32},
    {"QEReserved2", 96, 32},
    {"MRSIGNER", 128, 32},
    {"QEReserved3", 160, 96},
    {"ISVPRODID", 256, 2},
    {"ISVSVN", 258, 2},
    {"QEReserved4", 260, 60},
    {"QEREPORTDATA", 320, 64},
    {"QEReportSignature", 384, 64},
    {"QEAuthDataSize", 448, 2},
};
// Offsets of A and of the authentication data within the QE report certification data: 450 = 448 +
// 2. The 6-byte PCK header (type, then S) follows the A bytes.
constexpr std::size_t kAAt = 448;
constexpr std::size_t kAuthStart = 450;

void split(const std::vector<std::uint8_t>& q, std::size_t base, std::span<const row> rows,
           std::vector<namedField>& out) {
  // slice() throws for a row past the input, so this is called only after the checks have shown
  // that every row fits.
  for (const row& r : rows) out.push_back({r.name, slice(q, base + r.offset, r.size)});
}

quoteVerdict reject(quoteCheck check, std::string message, std::vector<fieldPlace> numbers) {
  // A rejection carries no fields, only the number places read up to the failing check.
  return {check, std::move(message), {}, std::move(numbers)};
}

}  // namespace

// These strings are the tally's outcome names, and the mutation test looks up each one, so no two
// checks may share a name.
std::string checkName(quoteCheck check) {
  switch (check) {
    case quoteCheck::kAccepted: return "accepted";
    case quoteCheck::kVersionRoom: return "version room";
    case quoteCheck::kVersion: return "version";
    case quoteCheck::kMinSize: return "minimum size";
    case quoteCheck::kHeader: return "header types";
    case quoteCheck::kSignatureSize: return "N";
    case quoteCheck::kSignatureFixed: return "N below fixed part";
    case quoteCheck::kCertDataSize: return "C";
    case quoteCheck::kQECertFixed: return "C below fixed part";
    case quoteCheck::kPCKType: return "PCK type";
    case quoteCheck::kPCKSize: return "S";
    case quoteCheck::kCertType: return "certification data type";
    case quoteCheck::kUnknown: break;
  }
  return "unknown";
}

quoteCheck classifyQuoteMessage(const std::string& message) {
  const std::string_view m = message;
  if (m.starts_with("unable to determine quote format since bytes length is less than ")) {
    return quoteCheck::kVersionRoom;
  }
  if (m == "quote format not supported") return quoteCheck::kVersion;
  if (m.starts_with("raw quote size is ")) return quoteCheck::kMinSize;
  if (m.starts_with("parsing header failed: ")) return quoteCheck::kHeader;
  if (m.starts_with("size of signed data is ")) {
    // Both the N check and the check of the signature data's fixed part
    // begin so; only the latter names the fixed fields.
    return m.ends_with(" for its fixed fields") ? quoteCheck::kSignatureFixed : quoteCheck::kSignatureSize;
  }
  if (m.starts_with("size of certificate data is ")) return quoteCheck::kCertDataSize;
  if (m.starts_with("parsing QE report certification data failed: ")) return quoteCheck::kQECertFixed;
  if (m.starts_with("parsing PCK certification chain failed: PCK certificate chain data type invalid, got ")) {
    return quoteCheck::kPCKType;
  }
  if (m.starts_with("parsing PCK certification chain failed: PCK certificate chain size is ")) {
    return quoteCheck::kPCKSize;
  }
  if (m.starts_with("parsing certification data failed: ")) return quoteCheck::kCertType;
  // Any other wording, including a changed one, gives kUnknown.
  return quoteCheck::kUnknown;
}

quoteVerdict oracleDecodeQuote(const std::vector<std::uint8_t>& q) {
  const std::size_t size = q.size();
  std::vector<fieldPlace> numbers;

  // Fewer than 2 bytes means the version cannot even be read, so this rejection carries no number
  // places.
  if (size < 2) {
    return reject(quoteCheck::kVersionRoom, "unable to determine quote format since bytes length is less than 2 bytes",
                  numbers);
  }
  // Each place is recorded before its field is tested, so a rejection's list always includes the
  // field that caused it, and the mutator can tweak that field.
  numbers.push_back({0, 2});
  // Every other version, whatever follows it (a blob that is no DCAP quote
  // at all included), is another format.
  if (readLE(q, 0, 2) != 4) {
    return reject(quoteCheck::kVersion, "quote format not supported", numbers);
  }
  // The message gives the size in hex without leading zeros, so 1000 bytes print as 0x3e8, against
  // the fixed minimum 0x3fc = 1020.
  if (size < 1020) {
    return reject(quoteCheck::kMinSize,
                  "raw quote size is 0x" + hexNumber(size) + ", a TDX quote should have size a minimum size of 0x3fc",
                  numbers);
  }

  // Recorded only now, because at least 1020 bytes make both header fields readable.
  numbers.push_back({2, 2});
  numbers.push_back({4, 4});
  if (readLE(q, 2, 2) != 2) {
    return reject(quoteCheck::kHeader, "parsing header failed: attestation key type not supported", numbers);
  }
  if (readLE(q, 4, 4) != 0x81)
    return reject(quoteCheck::kHeader, "parsing header failed: TEE type is not TDX", numbers);

  numbers.push_back({kNOffset, 4});
  const std::uint64_t n = readLE(q, kNOffset, 4);
  // At least 1020 - 636 = 384 bytes follow N, so this subtraction cannot underflow.
  const std::size_t afterN = size - kSigStart;  // size >= 1020 here
  // N may claim at most the bytes after it, and any remainder becomes ExtraBytes. For example,
  // size 1100 gives afterN 464, and N = 500 yields "size of signed data is 0x1d0. Expected minimum
  // size of 0x1f4".
  if (n > afterN) {
    return reject(quoteCheck::kSignatureSize,
                  "size of signed data is 0x" + hexNumber(afterN) + ". Expected minimum size of 0x" + hexNumber(n),
                  numbers);
  }
  // The message is empty because only the check is compared for this rejection.
  if (n < kCertStart) return reject(quoteCheck::kSignatureFixed, "", numbers);

  numbers.push_back({kSigStart + kCertTypeAt, 2});
  numbers.push_back({kSigStart + kCAt, 4});
  const std::uint64_t certType = readLE(q, kSigStart + kCertTypeAt, 2);
  // The certification data type is read here but tested last, after the PCK checks, so a quote
  // with faults in both is rejected for the PCK fault.
  const std::uint64_t c = readLE(q, kSigStart + kCAt, 4);
  // C must fill the signature data exactly from offset 134. With size 1020, N is at most 384, so C
  // is at most 250 and the next test rejects. Acceptance needs C of at least 456, so N of at least
  // 590 and a quote of at least 1226 bytes.
  if (c != n - kCertStart) {
    return reject(quoteCheck::kCertDataSize,
                  "size of certificate data is 0x" + hexNumber(n - kCertStart) + ". Expected size 0x" + hexNumber(c),
                  numbers);
  }

  const std::size_t cert = kSigStart + kCertStart;
  // The first test keeps the read of A inside C. The second makes room for the A bytes plus the
  // 6-byte PCK header; for example, A = 10 needs C of at least 466.
  if (c < kAuthStart) return reject(quoteCheck::kQECertFixed, "", numbers);
  numbers.push_back({cert + kAAt, 2});
  const std::uint64_t a = readLE(q, cert + kAAt, 2);
  if (c < kAuthStart + a + 6) return reject(quoteCheck::kQECertFixed, "", numbers);

  const std::size_t pck = kAuthStart + a;  // P
  numbers.push_back({cert + pck, 2});
  numbers.push_back({cert + pck + 2, 4});
  const std::uint64_t pckType = readLE(q, cert + pck, 2);
  const std::uint64_t s = readLE(q, cert + pck + 2, 4);
  if (pckType != 5) {
    return reject(quoteCheck::kPCKType,
                  "parsing PCK certification chain failed: PCK certificate chain data type invalid, got " +
                      std::to_string(pckType) + ", expected 5",
                  numbers);
  }
  // This cannot underflow, because C of at least P + 6 was checked above. For example, C = 1000
  // and A = 0 give P = 450 and a chain of 544 bytes, which S must equal.
  const std::uint64_t chain = c - pck - 6;
  if (s != chain) {
    return reject(quoteCheck::kPCKSize,
                  "parsing PCK certification chain failed: PCK certificate chain size is " + std::to_string(chain) +
                      ". Expected size " + std::to_string(s),
                  numbers);
  }
  if (certType != 6) {
    return reject(quoteCheck::kCertType,
                  "parsing certification data failed: certification data type invalid, got " +
                      std::to_string(certType) + ", expected 6",
                  numbers);
  }

  // Every check passed, so every slice below lies inside the input.
  quoteVerdict v{quoteCheck::kAccepted, "", {}, numbers};
  split(q, 0, kHeaderRows, v.Fields);
  split(q, 0, kBodyRows, v.Fields);
  v.Fields.push_back({"N", slice(q, kNOffset, 4)});
  split(q, kSigStart, kSignatureRows, v.Fields);
  split(q, cert, kQECertRows, v.Fields);
  v.Fields.push_back({"QEAuthData", slice(q, cert + kAuthStart, a)});
  v.Fields.push_back({"PCKCertDataType", slice(q, cert + pck, 2)});
  v.Fields.push_back({"PCKCertChainSize", slice(q, cert + pck + 2, 4)});
  v.Fields.push_back({"PCKCertChain", slice(q, cert + pck + 6, chain)});
  // The bytes after the N bytes of signature data, from 636 + N to the end; afterN - N may be
  // zero.
  v.Fields.push_back({"ExtraBytes", slice(q, kSigStart + n, afterN - n)});
  return v;
}

}  // namespace tdx::differential
