// The collateral of a quote and the two signed documents it carries.
//
// Intel's PCS (or a caching PCCS) serves, for a platform's FMSPC, the TCB
// info and the TD quoting enclave's identity, each a JSON object signed by
// the TCB signing certificate, the chains of the signing certificates and
// the certificate revocation lists of the PCK CA and the root CA. A
// collateral file holds the nine as one JSON object of texts, the way many
// verifiers store them; the signed documents stay the exact text that was
// signed. These readers check shape only: signatures, dates and matching
// are collateral_check's.
#ifndef TDX_EVIDENCE_VERIFY_COLLATERAL_H_
#define TDX_EVIDENCE_VERIFY_COLLATERAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>

namespace tdx::verify {

// The 16 SVNs of a TCB's SGX or TDX components.
using componentSVNs = std::array<std::uint8_t, 16>;

// One level of a TCB info's tcbLevels: the least component SVNs and PCESVN
// a platform needs for its status.
struct platformTcbLevel {
  componentSVNs SGXComponents{};
  std::uint16_t PCESVN = 0;
  componentSVNs TDXComponents{};
  tcbResult Result;  // tcbStatus, advisoryIDs (empty when absent), tcbDate
};

// One level of an enclave's or a TDX module's tcbLevels: the least ISV SVN.
struct isvTcbLevel {
  std::uint16_t ISVSVN = 0;
  tcbResult Result;
};

// A TDX module identity of the TCB info: tdxModule (no levels of its own)
// or one of tdxModuleIdentities ("TDX_03", ...).
struct tdxModuleIdentity {
  std::string ID;                      // empty for tdxModule
  std::vector<std::uint8_t> MRSigner;  // 48 bytes
  std::array<std::uint8_t, 8> Attributes{};
  std::array<std::uint8_t, 8> AttributesMask{};
  std::vector<isvTcbLevel> TcbLevels;
};

// The validity window of a signed document, Unix seconds.
struct issueWindow {
  std::int64_t IssueDate = 0;
  std::int64_t NextUpdate = 0;
};

// The id of a TDX platform's TCB info.
inline constexpr std::string_view kTdxTcbInfoID = "TDX";

// The tcbInfo object of a TDX TCB info (version 3).
struct tcbInfoDocument {
  std::string ID;  // "TDX" for a TDX platform; of any other, the only field read
  std::uint32_t Version = 0;
  issueWindow Window;
  std::array<std::uint8_t, 6> FMSPC{};
  std::array<std::uint8_t, 2> PCEID{};
  std::optional<tdxModuleIdentity> TdxModule;
  std::vector<tdxModuleIdentity> TdxModuleIdentities;
  std::vector<platformTcbLevel> TcbLevels;
};

// The enclaveIdentity object of a quoting enclave's identity.
struct qeIdentityDocument {
  std::string ID;  // "TD_QE" for the TD quoting enclave
  std::uint32_t Version = 0;
  issueWindow Window;
  std::uint32_t MiscSelect = 0;  // the hex read as a number, most significant digit first
  std::uint32_t MiscSelectMask = 0;
  std::array<std::uint8_t, 16> Attributes{};  // in the report's byte order
  std::array<std::uint8_t, 16> AttributesMask{};
  std::array<std::uint8_t, 32> MRSigner{};
  std::uint16_t ISVProdID = 0;
  std::vector<isvTcbLevel> TcbLevels;
};

// Reads the TCB info text (the tcbInfo object alone, as signed). Reads
// an id other than "TDX" (an SGX TCB info's "SGX") and nothing more. Fails
// with "FIELD: WHAT" for a missing field, a field of another type, a hex
// field of the wrong length or an SVN out of range, naming the field's path
// ("tcbLevels[1].tcb.pcesvn"), or with the strict JSON reader's message
// (strict_json/strict_json.h: a syntax error and its place, a key that an
// object has twice).
Result<tcbInfoDocument> parseTcbInfo(std::string_view text);

// Reads the QE identity text (the enclaveIdentity object alone, as
// signed), with parseTcbInfo's errors.
Result<qeIdentityDocument> parseQeIdentity(std::string_view text);

// Whether `text` is a JSON object with the member `key`: the whole body of
// a PCS response ({"tcbInfo":...,"signature":...}) where the text of its
// `key` value, which alone is signed, belongs.
bool isResponseBody(std::string_view text, std::string_view key);

// `text` as hexadecimal bytes, two digits (either case) a byte and nothing
// else; fails with "not hex" on anything else, an empty text included.
Result<std::vector<std::uint8_t>> decodeHexText(std::string_view text);

}  // namespace tdx::verify

#endif  // TDX_EVIDENCE_VERIFY_COLLATERAL_H_
