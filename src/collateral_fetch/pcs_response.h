// The PCS's answers read: the bodies of the four documents and the issuer
// chain headers, each to the form of its collateral field.
#ifndef TDX_EVIDENCE_COLLATERAL_FETCH_PCS_RESPONSE_H_
#define TDX_EVIDENCE_COLLATERAL_FETCH_PCS_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>

namespace tdx::collateral_fetch {

// The bytes of the value of `key` in the JSON object `body`, exactly as
// they stand there: the signed text of a TCB info or QE identity. `body`
// must be strict JSON (parseStrictJson: no key twice); fails with its
// message, or with "not a JSON object", or "no member \"KEY\"".
Result<Bytes> memberSpan(Bytes body, std::string_view key);

struct signedBody {
  std::string Text;       // the object of `key`, byte for byte
  std::string Signature;  // the hex text of "signature"
};

// {"KEY":{...},"signature":"HEX"}, the PCS's form of a signed document.
// Fails with "not the PCS's form {\"KEY\":{...},\"signature\":\"HEX\"}: WHAT".
Result<signedBody> readSignedBody(Bytes body, std::string_view key);

// A CRL as a server sends it, DER, PEM or the hex text of the DER, as the
// lowercase hex of its DER. Fails with "not a CRL in DER, PEM or hex: WHAT".
Result<std::string> readCrlBody(Bytes body);

// An issuer chain header's value, URL-encoded PEM, decoded and checked to
// hold certificates. Fails with "not URL-encoded PEM certificates: WHAT".
Result<std::string> readIssuerChain(std::string_view value);

// The seconds a Retry-After value asks to wait (a number of seconds or an
// HTTP date, from `now`), or nothing when it is neither.
std::optional<std::int64_t> retryAfterSeconds(std::string_view value, std::int64_t now);

}  // namespace tdx::collateral_fetch

#endif  // TDX_EVIDENCE_COLLATERAL_FETCH_PCS_RESPONSE_H_
