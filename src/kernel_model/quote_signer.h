// Signs quotes as a TD quoting enclave does, with the test PKI: a fresh
// ECDSA P-256 attestation key signs the quote's header and body, and the
// QE report that binds that key is signed by the PCK leaf's key. A verifier
// given the test PKI's root as its trust anchor accepts what it signs.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_QUOTE_SIGNER_H_
#define TDX_EVIDENCE_KERNEL_MODEL_QUOTE_SIGNER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/error.h>
#include "emulated_platform/emulated_platform.h"
#include "emulated_platform/quote_builder.h"

namespace tdx::emulator {

// The QE report, an SGX report body of 384 bytes, ends in its 64 bytes of
// report data.
inline constexpr std::size_t kQeReportSize = 384;
inline constexpr std::size_t kQeReportDataOffset = 320;

// The test quoting enclave's MRENCLAVE, a made-up value (no enclave was
// measured); the QE identity of collateral does not judge it.
inline constexpr std::array<std::uint8_t, 32> kTestQeMrEnclave = {
    0xe5, 0xc1, 0xa7, 0xe0, 0xe5, 0xc1, 0xa7, 0xe0, 0xe5, 0xc1, 0xa7, 0xe0, 0xe5, 0xc1, 0xa7, 0xe0,
    0xe5, 0xc1, 0xa7, 0xe0, 0xe5, 0xc1, 0xa7, 0xe0, 0xe5, 0xc1, 0xa7, 0xe0, 0xe5, 0xc1, 0xa7, 0xe0};

class QuoteSigner {
 public:
  // Changes the 384 bytes of the QE report before the PCK leaf's key signs
  // them.
  using ReportChange = std::function<void(std::span<std::uint8_t, kQeReportSize>)>;

  // The signer of the platform that `pki` certifies and `tcb` describes,
  // with a fresh attestation key. Fails when the PCK leaf's key is not an
  // ECDSA P-256 key or not the key of the leaf's certificate.
  static Result<QuoteSigner> make(const EmulatedPki& pki, const PlatformTcb& tcb);

  // A signer whose quotes carry `pckChainPem` and whose QE reports
  // `pckLeafKeyPem` signs, whether or not it is the chain's leaf's key,
  // with a fresh attestation key.
  static Result<QuoteSigner> withChain(std::string pckChainPem, std::string_view pckLeafKeyPem,
                                       const PlatformTcb& tcb = {});

  QuoteSigner(QuoteSigner&&) noexcept;
  QuoteSigner& operator=(QuoteSigner&&) noexcept;
  ~QuoteSigner();

  // `quote` as the test TD quoting enclave makes it, of the version and
  // body the builder has: the header names an ECDSA P-256 key, TDX, Intel's
  // QE vendor ID, the platform's PCE SVN and the enclave's SVN; the QE
  // report states the enclave (emulated_platform.h) and the platform's
  // CPUSVN; certification data type 6 holds it, the QE authentication
  // data and the PCK chain (type 5); then as seal().
  [[nodiscard]] Result<std::vector<std::uint8_t>> sign(QuoteBuilder quote) const;

  // `quote` with Intel's QE vendor ID, the PCK chain, the QE
  // authentication data, the attestation key and the QE report's report
  // data binding it (SHA-256 of key and authentication data, then 32 zero
  // bytes), and both signatures made: the QE report's by the PCK leaf's
  // key, after `change`, and the quote's by the attestation key. The rest
  // of the header and of the QE report stays as the builder has it.
  [[nodiscard]] Result<std::vector<std::uint8_t>> seal(QuoteBuilder quote, const ReportChange& change = {}) const;

  // The attestation key, raw x || y.
  [[nodiscard]] const std::array<std::uint8_t, 64>& attestationKey() const;

  // The QE authentication data of every quote signed.
  [[nodiscard]] static std::span<const std::uint8_t> qeAuthData();

 private:
  struct Keys;
  QuoteSigner(std::unique_ptr<Keys> keys, std::string chain, const PlatformTcb& tcb);

  std::unique_ptr<Keys> keys_;
  std::string chain_;
  PlatformTcb tcb_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_QUOTE_SIGNER_H_
