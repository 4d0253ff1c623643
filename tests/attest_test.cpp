// attest from outside, for everything reachable without a trust domain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx {
namespace {

using testing::ProcessResult;
using testing::runTool;
using testing::TempDir;

// Each case fails while decoding the report-data text, so the run must exit 1 with exactly one
// error line, print nothing on standard output and create no output file. The third case's message
// names the lowercase 'x', so only the leading "0X" is taken as a prefix. The last case's 130
// digits decode to 65 bytes, one over the limit.
TEST(Attest, ReportDataErrorsComeBeforeAnyKernelContact) {
  struct Case {
    std::string reportDataText;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"abg", "decode report data: invalid hexadecimal character U+0067 'g'"},
      {"abc", "decode report data: odd number of hexadecimal digits"},
      {"0X0x00", "decode report data: invalid hexadecimal character U+0078 'x'"},
      {std::string(130, 'a'), "decode report data: report data is 65 bytes, exceeds 64 bytes"},
  };
  // One output path serves every case and is checked after each run to still be absent.
  TempDir dir;
  const std::string out = dir.file("out.json");
  for (const Case& c : cases) {
    const ProcessResult r = runTool({"attest", "--report-data", c.reportDataText, "--output", out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(testing::exists(out));
  }
}

TEST(Attest, WithoutTdxTheQuoteCannotBeHad) {
  if (testing::exists("/sys/kernel/config/tsm/report") || testing::exists("/dev/tdx_guest")) {
    GTEST_SKIP() << "this machine offers a TDX quote interface";
  }
  TempDir dir;
  const std::string out = dir.file("out.json");
  // The file's earlier content must survive the failed quote fetch.
  testing::writeFile(out, "kept");
  // A blank report-data text passes the presence check and decodes to zeros.
  for (const std::string& data : {std::string("00"), std::string("  ")}) {
    // The trailing "extra" and "words" arguments do not change the error: the run gets as far as
    // fetching the quote.
    const ProcessResult r = runTool({"attest", "--report-data", data, "--output", out, "extra", "words"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "error: get TDX quote: neither TDX device, nor ConfigFs is available to fetch attestation quote\n");
    EXPECT_EQ(testing::readFile(out), "kept");
  }
}

}  // namespace
}  // namespace tdx
