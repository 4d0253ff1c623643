// The collateral of a quote, fetched from Intel's PCS or a PCCS (the PCS
// API v4, whose paths a PCCS serves below its own base URL).
//
// For a platform's PCK leaf (verify::readQuotePCK) the fetch asks for four
// documents:
//   TCB info     GET BASE/tdx/certification/v4/tcb?fmspc=HEX
//                body {"tcbInfo":{...},"signature":"HEX"}, the chain in the
//                header TCB-Info-Issuer-Chain (SGX-TCB-Info-Issuer-Chain
//                from some PCCS versions);
//   QE identity  GET BASE/tdx/certification/v4/qe/identity
//                body {"enclaveIdentity":{...},"signature":"HEX"}, the
//                chain in SGX-Enclave-Identity-Issuer-Chain;
//   PCK CRL      GET BASE/sgx/certification/v4/pckcrl?ca=platform|processor
//                &encoding=der, for the CA that issued the leaf, the chain
//                in SGX-PCK-CRL-Issuer-Chain;
//   root CA CRL  GET BASE/sgx/certification/v4/rootcacrl from a PCCS; for
//                Intel's PCS its distribution point kIntelRootCACrlURL.
// The TCB info and QE identity requests carry update=standard|early or
// tcbEvaluationDataNumber=N. The signed texts are kept as the bytes of the
// body that hold them, the chains URL-decoded, the CRLs (DER, PEM or the
// hex of the DER, as servers differ) as the hex of their DER: the nine
// fields of verify::collateral, which verifyQuote then judges. Nothing
// here trusts a document: every one is signed, and the verification checks
// the signatures, chains and dates.
//
// HTTP and TLS are libcurl's. TLS is always verified, against the system's
// CAs or the one PEM bundle given; http:// URLs are allowed, the documents
// being signed. Proxies come from the usual environment variables
// (https_proxy, no_proxy, ...). One time-out bounds the whole fetch, and a
// stop check (a Ctrl-C seen) ends it at once. The library reads and writes
// no files; a cache of the documents is its caller's.
#ifndef TDX_EVIDENCE_COLLATERAL_FETCH_H_
#define TDX_EVIDENCE_COLLATERAL_FETCH_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>

namespace tdx::collateral_fetch {

// The base URL of Intel's PCS.
inline constexpr std::string_view kIntelPCSURL = "https://api.trustedservices.intel.com";
// The CRL distribution point of the Intel SGX Root CA.
inline constexpr std::string_view kIntelRootCACrlURL =
    "https://certificates.trustedservices.intel.com/IntelSGXRootCA.der";
// The most a response body may hold.
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;

enum class document : std::uint8_t { TcbInfo, QeIdentity, PckCrl, RootCaCrl };
inline constexpr std::array<document, 4> kDocuments = {document::TcbInfo, document::QeIdentity, document::PckCrl,
                                                       document::RootCaCrl};

// "TCB info", "QE identity", "PCK CRL", "root CA CRL".
std::string_view documentName(document d);
// "tcb-info", "qe-identity", "pck-crl", "root-ca-crl": a name without spaces.
std::string_view documentKey(document d);

enum class updateType : std::uint8_t { Standard, Early };

struct serverOptions {
  // The PCS's or a PCCS's base URL, http:// or https://; a final "/" is
  // dropped.
  std::string BaseURL;
  // The root CA CRL from kIntelRootCACrlURL rather than BASE's rootcacrl,
  // which Intel's PCS does not serve.
  bool IntelPCS = false;
  updateType Update = updateType::Standard;
  // In place of the update type, when given.
  std::optional<std::uint32_t> TcbEvaluationDataNumber;
  // PEM certificates that TLS trusts in place of the system's CAs.
  std::optional<std::string> CAPem;
  // The whole fetch, all requests and a wait for Retry-After included.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // Asked between steps of a transfer, about ten times a second: an error
  // ends the fetch with that error (for a Ctrl-C: "interrupted by SIGINT").
  std::function<Status()> CheckStop;
};

// One document as fetched.
struct fetchedDocument {
  document Document = document::TcbInfo;
  std::string URL;
  std::string Text;         // the signed text, byte for byte; a CRL: the hex of its DER
  std::string Signature;    // the hex of the signature (TCB info, QE identity)
  std::string IssuerChain;  // PEM (all but the root CA CRL)
};

// The URL at which `options` asks for `d` for the platform of `pck`.
std::string documentURL(const serverOptions& options, document d, const verify::pckFields& pck);

// Fetches documents through one connection cache, under one time-out that
// runs from the client's making.
class pcsClient {
 public:
  explicit pcsClient(serverOptions options);
  ~pcsClient();
  pcsClient(const pcsClient&) = delete;
  pcsClient& operator=(const pcsClient&) = delete;

  // Fetches `d`. Fails with "fetch DOCUMENT from URL: WHAT", URL quoted,
  // WHAT saying what happened and what to do next: the HTTP status (400,
  // 404, 410, 429 with its Retry-After, once waited for when it fits in
  // the time-out, other statuses), a connection refused, a TLS failure, the
  // time-out, a body cut short, over kBodyLimit or not the document's form
  // (strict JSON: a key twice is refused), a missing issuer chain header;
  // or with CheckStop's error.
  Result<fetchedDocument> fetch(document d, const verify::pckFields& pck);

  const serverOptions& options() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Places `doc` in its fields of `c`.
void placeDocument(const fetchedDocument& doc, verify::collateral& c);

// All four documents for the platform of `pck`, fetched in turn.
Result<verify::collateral> fetchCollateral(const verify::pckFields& pck, const serverOptions& options);

// The collateral file that parseCollateral reads: one JSON object of the
// nine texts, then a newline.
std::string collateralFileText(const verify::collateral& c);

}  // namespace tdx::collateral_fetch

#endif  // TDX_EVIDENCE_COLLATERAL_FETCH_H_
