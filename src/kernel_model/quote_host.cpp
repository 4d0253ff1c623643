/*
 * Answers the emulated host's quote requests from a SampleHostOptions. quoteOf builds the sample
 * quote over the chosen measurements and turns it into a version 5 TDX 1.5 quote when asked.
 * quote() then signs it through the shared signer if one is set. answerTime() maps the delay
 * options onto the QuoteHost contract.
 */
#include "kernel_model/quote_host.h"

#include <utility>

#include "tool_support/byte_writer.h"

namespace tdx::emulator {

namespace {

constexpr std::uint16_t kTdx15BodyType = 3;

// The builder of the quote that binds `reportData`, of the version asked.
QuoteBuilder quoteOf(const SampleHostOptions& options, const ReportDataBlock& reportData) {
  const TdMeasurements measurements = measurementsOf(options.registers, options.measurements);
  QuoteBuilder b = sampleQuoteBuilder(reportData, measurements);
  if (options.quoteVersion == 5) {
    b.version = 5;
    b.bodyType = kTdx15BodyType;
    // Cleared so the extra holds only the two fields written next, TEE_TCB_SVN_2 and then
    // MRSERVICETD.
    b.bodyExtra.clear();
    ByteWriter extra(b.bodyExtra);
    extra.bytes(emulatedTd(measurements).teeTcbSvn);  // TEE_TCB_SVN_2
    extra.bytes(options.mrServiceTd);
  }
  return b;
}

}  // namespace

std::vector<std::uint8_t> SampleQuoteHost::quote(const std::optional<ReportDataBlock>& reportData) {
  std::vector<std::uint8_t> made;
  if (reportData) {
    // A set quoteReportData replaces the asked report data, so the asked value is bound only when
    // none is configured.
    const QuoteBuilder b = quoteOf(options_, options_.quoteReportData.value_or(*reportData));
    if (!options_.signer) {
      made = b.build();
    } else if (Result<std::vector<std::uint8_t>> signedQuote = options_.signer->sign(b); signedQuote.ok()) {
      made = std::move(signedQuote).value();
    }
  }
  // Also runs when no report data came or signing failed, so those answers become quoteSize zero
  // bytes.
  if (options_.quoteSize) made.resize(*options_.quoteSize);
  return made;
}

std::optional<QuoteHost::Clock::duration> SampleQuoteHost::answerTime() const {
  // neverAnswers is checked first, so it outranks any answerTime.
  if (options_.neverAnswers) return Clock::duration::max();
  if (options_.answerTime) return std::chrono::duration_cast<Clock::duration>(*options_.answerTime);
  return std::nullopt;
}

}  // namespace tdx::emulator
