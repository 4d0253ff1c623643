// An independent reader of version 4 TDX quotes, for differential tests of
// the quote decoder.
//
// It is written as a second implementation should be: straight from the
// layout tables of Intel's TDX DCAP quote format (version 4, ECDSA-256,
// QE report certification data), as plain offset arithmetic on a byte
// vector with a bounds check before every read, and with none of the
// decoder's structure (no reader, no sub-readers, no record types). A quote
// becomes a flat list of named fields in layout order, which the tests
// compare with the decoder's record flattened the same way.
#ifndef TDX_EVIDENCE_TESTS_DIFFERENTIAL_QUOTE_ORACLE_H_
#define TDX_EVIDENCE_TESTS_DIFFERENTIAL_QUOTE_ORACLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oracle_common.h"

namespace tdx::differential {

// The checks of the quote layout, in the order they run, and acceptance.
enum class quoteCheck : std::uint8_t {
  kAccepted,
  kVersionRoom,     // fewer than 2 bytes
  kVersion,         // version not 4
  kMinSize,         // fewer than 1020 bytes
  kHeader,          // attestation key type or TEE type
  kSignatureSize,   // N greater than the bytes after it
  kSignatureFixed,  // N below the 134 bytes of the signature data's fixed part
  kCertDataSize,    // C not N - 134
  kQECertFixed,     // C below 450, or below 456 + A
  kPCKType,         // PCK certification data type not 5
  kPCKSize,         // S not what follows the PCK header
  kCertType,        // certification data type not 6
  kUnknown,         // a message no check gives (production side only)
};

std::string checkName(quoteCheck check);

// The check that a decoder message reports, by its wording.
quoteCheck classifyQuoteMessage(const std::string& message);

struct quoteVerdict {
  quoteCheck Check = quoteCheck::kUnknown;
  // The whole message where the format fixes its wording; empty for the
  // checks whose wording is the decoder's own (kSignatureFixed,
  // kQECertFixed), where only the check is compared.
  std::string Message;
  std::vector<namedField> Fields;  // of an accepted quote, in layout order
  // The length and type-code fields that were read, for mutating.
  std::vector<fieldPlace> Numbers;
};

quoteVerdict oracleDecodeQuote(const std::vector<std::uint8_t>& quote);

}  // namespace tdx::differential

#endif  // TDX_EVIDENCE_TESTS_DIFFERENTIAL_QUOTE_ORACLE_H_
