// Field extraction on arbitrary bytes.
//
// Properties: an accepted input yields seven texts of 128, 16, 96, 96, 96,
// 96 and 96 lowercase hexadecimal digits that spell, two digits a byte, the
// input's bytes at the fixed places of REPORTDATA, TDATTRIBUTES, MRTD and
// RTMR0 to RTMR3; a rejected input's message begins with "parse quote: ".
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/quote_fields.h"

namespace {

// Stops the run so that libFuzzer records the input; `what` names the
// broken property for whoever reads the stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) { __builtin_trap(); }

// Offsets in the quote, from Intel's TDX DCAP quote format, version 4.
struct Place {
  std::size_t offset;
  std::size_t size;
};
constexpr Place kReportData{568, 64};
constexpr Place kTDAttributes{168, 8};
constexpr Place kMRTD{184, 48};
constexpr Place kRTMR0{376, 48};
constexpr Place kRTMR1{424, 48};
constexpr Place kRTMR2{472, 48};
constexpr Place kRTMR3{520, 48};

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether `text` is the lowercase hex of the input's bytes at `place`.
bool spells(const std::string& text, tdx::Bytes input, Place place) {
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
  if (!spells(p.ReportData, input, kReportData)) fail("reportData");
  if (!spells(p.TDAttributes, input, kTDAttributes)) fail("tdattributes");
  if (!spells(p.MRTD, input, kMRTD)) fail("mrtd");
  if (!spells(p.RTMR0, input, kRTMR0)) fail("rtmr0");
  if (!spells(p.RTMR1, input, kRTMR1)) fail("rtmr1");
  if (!spells(p.RTMR2, input, kRTMR2)) fail("rtmr2");
  if (!spells(p.RTMR3, input, kRTMR3)) fail("rtmr3");
  return 0;
}
