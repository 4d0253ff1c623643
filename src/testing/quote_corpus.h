// The decoder's test corpus, built with the quote builder: well-formed
// quotes of several shapes, one quote failing each check of the decoder
// with its message, and the fields that parse-quote shows. The fuzz
// targets' seed corpus (tools/make_sample_quote) is made from it.
#ifndef TDX_EVIDENCE_TESTING_QUOTE_CORPUS_H_
#define TDX_EVIDENCE_TESTING_QUOTE_CORPUS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tdx::testing {

// The seven fields that parse-quote shows: offset in the quote and size.
struct QuoteField {
  const char* name;  // the JSON key
  std::size_t offset;
  std::size_t size;
};
inline constexpr std::array<QuoteField, 7> kShownFields = {{
    {"reportData", 568, 64},
    {"tdattributes", 168, 8},
    {"mrtd", 184, 48},
    {"rtmr0", 376, 48},
    {"rtmr1", 424, 48},
    {"rtmr2", 472, 48},
    {"rtmr3", 520, 48},
}};

struct NamedQuote {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string message;  // of decodeQuote for a quote it rejects; else empty
};

// Well-formed quotes of several shapes: the smallest, the sample, one with
// extra bytes, one with QE authentication data and a chain.
std::vector<NamedQuote> wellFormedQuotes();

// One quote for each check of the decoder, in the order of the checks, each
// failing that check alone, with the decoder's message: the seed corpus of
// the quote fuzz targets, whose shapes of message it also gives.
std::vector<NamedQuote> quotesFailingEachCheck();

// Well-formed version 5 quotes: the smallest of each body type, and a TDX
// 1.5 one with QE authentication data, a chain and extra bytes.
std::vector<NamedQuote> wellFormedQuotesV5();

// One version 5 quote for each check that decodeAnyQuote makes of it, in
// the order of the checks, each failing that check alone, with the
// message: seeds of the quote fuzz target's version 5 path.
std::vector<NamedQuote> quotesV5FailingEachCheck();

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_QUOTE_CORPUS_H_
