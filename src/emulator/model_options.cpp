/*
 * Turns the parsed EmulatorOptions into the option sets of the report tree, the sample host and
 * the tdx_guest device, and stores the quote signer in the options. The converters copy fields;
 * hostOptionsOf carries a signer only if signQuotesWith has already run on the same options.
 */
#include "emulator/model_options.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace tdx::emulator {

TsmReportOptions tsmReportOptionsOf(const EmulatorOptions& options) {
  TsmReportOptions o;
  o.initialGeneration = options.robustness.initialGeneration;
  // kPlain keeps the default generationText. For generation 7 the other forms give "7\n\n\n" and "
  // 7\n".
  switch (options.robustness.generationForm) {
    case GenerationForm::kPlain: break;
    case GenerationForm::kTrailingLineFeeds:
      o.generationText = [](std::uint64_t g) { return std::to_string(g) + "\n\n\n"; };
      break;
    case GenerationForm::kLeadingBlank:
      o.generationText = [](std::uint64_t g) { return " " + std::to_string(g) + "\n"; };
      break;
  }
  o.eexistAttempts = options.eexistAttempts;
  o.otherWriterAt = options.otherWriterAt;
  return o;
}

Status signQuotesWith(EmulatorOptions& options, const EmulatedPki& pki, const PlatformTcb& tcb) {
  Result<QuoteSigner> signer = QuoteSigner::make(pki, tcb);
  if (!signer.ok()) return Error::wrap("the quote signer", std::move(signer).error());
  // A shared pointer to a const signer, so that every copy of the options uses one signer.
  options.quoteSigner = std::make_shared<const QuoteSigner>(std::move(signer).value());
  return okStatus();
}

SampleHostOptions hostOptionsOf(const EmulatorOptions& options, const MeasurementRegisters& registers) {
  SampleHostOptions o;
  o.measurements = options.measurements;
  o.registers = &registers;
  o.quoteVersion = options.quoteVersion;
  // Without --mr-service-td value the field is 48 zero bytes.
  o.mrServiceTd = options.mrServiceTd.value_or(std::array<std::uint8_t, 48>{});
  o.signer = options.quoteSigner;
  o.quoteReportData = options.quoteReportData;
  o.quoteSize = options.quoteSize;
  o.answerTime = options.outblobHold;
  o.neverAnswers = options.holdUntilSignalled;
  return o;
}

TdxGuestOptions tdxGuestOptionsOf(const EmulatorOptions& options, const MeasurementRegisters& registers) {
  TdxGuestOptions o;
  // The quote request is enabled only for the kGetQuote device kind; other kinds leave it off.
  o.quoteRequest = options.device == DeviceKind::kGetQuote;
  o.measurements = options.measurements;
  o.registers = &registers;
  o.quoteStatus = options.quoteStatus;
  o.quoteLength = options.quoteLength;
  o.reportResult = options.robustness.reportResult;
  o.quoteResult = options.robustness.quoteResult;
  return o;
}

}  // namespace tdx::emulator
