// The host side of a TDX guest's quote requests: the quote generation
// service that signs a TD report into a quote, as the emulator plays it.
// Both the configfs TSM report provider and the guest device ask it; it
// needs no FUSE and no kernel.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_QUOTE_HOST_H_
#define TDX_EVIDENCE_KERNEL_MODEL_QUOTE_HOST_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "emulated_platform/quote_builder.h"
#include "kernel_model/measurement_registers.h"
#include "kernel_model/quote_signer.h"

namespace tdx::emulator {

// The report data of a TD report, as a guest hands it over.
using ReportDataBlock = std::array<std::uint8_t, 64>;

class QuoteHost {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~QuoteHost() = default;

  // The host's answer to a request for a quote of `reportData`; none when
  // the request carried no whole TD report (the answer is then what the
  // host writes without one). Called once per request.
  virtual std::vector<std::uint8_t> quote(const std::optional<ReportDataBlock>& reportData) = 0;

  // How long the host takes to answer a request of the configfs route:
  // none for at once, Clock::duration::max() for never (until the waiting
  // caller is interrupted).
  [[nodiscard]] virtual std::optional<Clock::duration> answerTime() const { return std::nullopt; }
};

// The emulator's host: well-formed quotes of the sample's form
// (sampleQuoteBuilder), signed when it has a signer.
struct SampleHostOptions {
  TdMeasurements measurements = sampleMeasurements();
  // Read at every quote in place of `measurements` where set.
  const MeasurementRegisters* registers = nullptr;
  // Version 4, or 5 with a TDX 1.5 body (type 3), whose TEE_TCB_SVN_2 is
  // the TD's TEE_TCB_SVN (no TDX module update has happened since the TD
  // was built) and whose MRSERVICETD is `mrServiceTd`.
  std::uint16_t quoteVersion = 4;
  std::array<std::uint8_t, 48> mrServiceTd{};
  // Signs every quote as a TD quoting enclave does; none: the signature
  // data holds zeros and a chain that is no certificate. Shared by the
  // hosts of both routes, so that one attestation key signs all. A quote
  // it fails to sign (libcrypto failing) is answered as empty.
  std::shared_ptr<const QuoteSigner> signer;
  // Bound in place of the report data asked for, as a host that hands out
  // a stale or cached quote does; none: the asked one.
  std::optional<ReportDataBlock> quoteReportData;
  // The quote, signed or not, cut or padded with zero bytes to this length.
  std::optional<std::size_t> quoteSize;
  // How long the configfs route's requests take (none: at once), or
  // whether they are never answered.
  std::optional<std::chrono::milliseconds> answerTime;
  bool neverAnswers = false;
};

class SampleQuoteHost final : public QuoteHost {
 public:
  explicit SampleQuoteHost(SampleHostOptions options) : options_(std::move(options)) {}
  std::vector<std::uint8_t> quote(const std::optional<ReportDataBlock>& reportData) override;
  [[nodiscard]] std::optional<Clock::duration> answerTime() const override;

 private:
  SampleHostOptions options_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_QUOTE_HOST_H_
