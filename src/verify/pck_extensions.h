// The SGX extensions of a PCK certificate (OID 1.2.840.113741.1.13.1), as
// Intel's PCK certificate profile lays them out: a SEQUENCE of entries,
// each a SEQUENCE of an OBJECT IDENTIFIER below that OID and a value.
#ifndef TDX_EVIDENCE_VERIFY_PCK_EXTENSIONS_H_
#define TDX_EVIDENCE_VERIFY_PCK_EXTENSIONS_H_

#include <openssl/x509.h>

#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>

namespace tdx::verify {

// The fields of `leaf`'s SGX extension: FMSPC, PCE-ID and the TCB (16
// component SVNs, PCESVN, CPUSVN) must be present with their sizes; PPID
// and the SGX type are read when present; every other entry (a Platform CA
// leaf's platform instance ID and configuration, or one unknown here) is
// skipped. Fails naming the entry that is missing or malformed.
Result<pckFields> readPCKExtensions(X509* leaf);

// The same, from the DER encoding of the extension's value (the content of
// its OCTET STRING): the part the fuzz target reaches directly.
Result<pckFields> readPCKExtensionValue(Bytes der);

}  // namespace tdx::verify

#endif  // TDX_EVIDENCE_VERIFY_PCK_EXTENSIONS_H_
