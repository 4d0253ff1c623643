// Writes the committed sample quote, or the seed corpus of the quote fuzzers.
//
// The sample, samples/quote.bin, is a well-formed version 4 TDX quote with
// made-up values that are easy to spot in its parse-quote output (see
// sampleQuote in src/emulated_platform/quote_builder.cpp); its signatures are zeros and
// its chain is no certificate. From the top of the checkout:
//
//   cmake --build build/debug --target make_sample_quote
//   build/debug/tools/make_sample_quote samples/quote.bin
//
// A seed corpus holds well-formed quotes of several shapes and one quote
// for each check of the decoder, failing that check alone, for version 4
// and (named v5_*) for version 5:
//
//   build/debug/tools/make_sample_quote --corpus fuzz/corpus/quote
//
// The tests check that samples/quote.bin is what this tool writes.
#include <string>
#include <vector>

#include "emulated_platform/quote_builder.h"
#include "sample_tool.h"
#include "testing/quote_corpus.h"
#include "testing/temp_dir.h"

int main(int argc, char** argv) {
  using namespace tdx::testing;
  using namespace tdx::emulator;
  return tdx::tools::runSampleTool(
      "make_sample_quote", argc, argv,
      [](const std::string& output) {
        writeFile(output, sampleQuote(sampleReportData()));
        return true;
      },
      [](const std::string& directory) {
        for (const std::vector<NamedQuote>& list :
             {wellFormedQuotes(), quotesFailingEachCheck(), wellFormedQuotesV5(), quotesV5FailingEachCheck()}) {
          for (const NamedQuote& q : list) writeFile(directory + "/" + q.name, q.bytes);
        }
        return true;
      });
}
