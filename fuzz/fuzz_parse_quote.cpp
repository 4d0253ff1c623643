// Field extraction on arbitrary bytes.
//
// Properties: an accepted input yields seven texts of 128, 16, 96, 96, 96,
// 96 and 96 lowercase hexadecimal digits that spell, two digits a byte, the
// input's bytes at the fixed places of REPORTDATA, TDATTRIBUTES, MRTD and
// RTMR0 to RTMR3; a rejected input's message begins with "parse quote: ".
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "cli/quote_fields.h"
#include "emulated_platform/quote_builder.h"
#include "testing/quote_corpus.h"

namespace {

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

using tdx::testing::kShownFields;
using tdx::testing::QuoteField;

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether `text` is the lowercase hex of the input's bytes at `place`.
bool spells(const std::string& text, tdx::Bytes input, const QuoteField& place) {
  if (text.size() != 2 * place.size || input.size() < place.offset + place.size) return false;
  for (std::size_t i = 0; i < place.size; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0 || (hi << 4 | lo) != input[place.offset + i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tdx::Bytes input(data, size);
  const tdx::Result<tdx::cli::parsedQuotePayload> r = tdx::cli::parseQuote(input);
  if (!r.ok()) {
    if (!r.error().message().starts_with("parse quote: ")) fail("prefix");
    return 0;
  }
  const tdx::cli::parsedQuotePayload& p = *r;
  // In the order of kShownFields.
  const std::string* const texts[] = {&p.ReportData, &p.TDAttributes, &p.MRTD, &p.RTMR0, &p.RTMR1, &p.RTMR2, &p.RTMR3};
  static_assert(std::size(texts) == kShownFields.size());
  for (std::size_t i = 0; i < kShownFields.size(); ++i) {
    if (!spells(*texts[i], input, kShownFields[i])) fail(kShownFields[i].name);
  }
  return 0;
}
