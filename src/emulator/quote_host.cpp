#include "emulator/quote_host.h"

#include <utility>

namespace tdx::emulator {

// Without report data the quote is empty; with it, a configured quoteReportData overrides the
// caller's data. A set quoteSize then truncates or zero-pads the result, even an empty quote.
std::vector<std::uint8_t> SampleQuoteHost::quote(const std::optional<ReportDataBlock>& reportData) {
  std::vector<std::uint8_t> made;
  if (reportData)
    made = sampleQuote(options_.quoteReportData.value_or(*reportData),
                       measurementsOf(options_.registers, options_.measurements));
  if (options_.quoteSize) made.resize(*options_.quoteSize);
  return made;
}

std::optional<QuoteHost::Clock::duration> SampleQuoteHost::answerTime() const {
  // neverAnswers outranks answerTime and shows as the largest duration; without either option the
  // result is nullopt.
  if (options_.neverAnswers) return Clock::duration::max();
  if (options_.answerTime) return std::chrono::duration_cast<Clock::duration>(*options_.answerTime);
  return std::nullopt;
}

}  // namespace tdx::emulator
