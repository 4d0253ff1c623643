// attest end to end through the emulated configfs TSM report tree: what the
// tool does to the entry, and every outcome of that route.
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "emulated_td.h"
#include "kernel_model/faults.h"
#include "testing/configfs_failures.h"
#include "tool_support/tool_text.h"

namespace tdx::e2e {
namespace {

// The name of the one entry that `run` made; adds a failure when it made
// none, several, or one with a name of the wrong form.
std::string theEntry(const TdRun& run) {
  const std::vector<std::string> names = mkdirNames(run.log);
  EXPECT_EQ(names.size(), 1U) << ::testing::PrintToString(run.log);
  if (names.empty()) return "(no entry)";
  EXPECT_TRUE(isEntryName(names.back())) << names.back();
  return names.back();
}

using ConfigfsRoute = AttestInTd;

// With the device present as well, configfs is the route taken.
TEST_F(ConfigfsRoute, RoundTripsTheReportDataThroughOneEntry) {
  const TdRun run = attest({"--device"});
  expectRoundTrip(run, paddedReportData(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3}));
  const std::string entry = theEntry(run);
  EXPECT_EQ(run.log, withEntry(successLog(), entry));
}

TEST_F(ConfigfsRoute, WritesAll64BytesTrailingZerosIncluded) {
  std::vector<std::uint8_t> bytes(64);
  for (std::size_t i = 0; i < 60; ++i) bytes[i] = static_cast<std::uint8_t>(0xff - i);
  const TdRun run = attest({}, toLowerHex(bytes));
  expectRoundTrip(run, paddedReportData(bytes));
  EXPECT_EQ(run.log, withEntry(successLog(toLowerHex(bytes)), theEntry(run)));
}

// The kernel writes "N\n" from 0; the tool copes with more line feeds and
// another start as well.
TEST_F(ConfigfsRoute, RobustToGenerationWithTrailingLineFeedsFromAnyStart) {
  const TdRun run = attest({"--robustness-generation-start=7", "--robustness-generation-form=trailing-line-feeds"});
  expectRoundTrip(run, paddedReportData(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3}));
  EXPECT_EQ(run.log, withEntry(successLog(kPaddedHex, 7), theEntry(run)));
}

TEST_F(ConfigfsRoute, DrawsNewNamesWhileTheNameIsTaken) {
  const TdRun run = attest({"--eexist=3"});
  expectRoundTrip(run, paddedReportData(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3}));
  const std::vector<std::string> names = mkdirNames(run.log);
  ASSERT_EQ(names.size(), 4U);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4U) << "a taken name was tried again";
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(isEntryName(names[i])) << names[i];
    expected.push_back("mkdir " + names[i] + " 0700 -> EEXIST");
  }
  for (const std::string& line : withEntry(successLog(), names[3])) expected.push_back(line);
  EXPECT_EQ(run.log, expected);
}

// The table of failures that the unit tests of quote retrieval run against
// the fake kernel, here against the real executable: its whole message and
// exit status, and the emulator's log. The device is present too: a failure
// on the configfs route must not lead to it.
class SharedConfigfsFailure : public AttestInTd, public ::testing::WithParamInterface<testing::ConfigfsFailure> {};

TEST_P(SharedConfigfsFailure, ReportsTheStepAndLeavesNoEntryBehind) {
  const testing::ConfigfsFailure& c = GetParam();
  std::vector<std::string> options = {"--device"};
  for (const std::string& word : c.faults) {
    const Result<emulator::Fault> fault = emulator::parseFault(word);
    ASSERT_TRUE(fault.ok()) << fault.error().message();
    options.push_back((emulator::kernelCanFail(fault->step) ? "--fail=" : "--robustness-fail=") + word);
  }
  const TdRun run = attest(options);
  const std::vector<std::string> names = mkdirNames(run.log);
  ASSERT_EQ(names.size(), c.attempts) << ::testing::PrintToString(run.log);
  for (const std::string& name : names) EXPECT_TRUE(isEntryName(name)) << name;
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name was tried again";
  expectQuoteFailure(run, withEntry(c.message, names.back()));
  EXPECT_EQ(run.log, testing::replaced(testing::expectedLog(c, names), "$D", kPaddedHex));
}

INSTANTIATE_TEST_SUITE_P(EachStep, SharedConfigfsFailure, ::testing::ValuesIn(testing::configfsFailures()),
                         [](const ::testing::TestParamInfo<testing::ConfigfsFailure>& row) { return row.param.name; });

// Failures that only the emulator brings about: forms of the tree, and
// another writer. The message has "$E" for the entry's name; the log is the
// emulator's of the run.
struct FailureCase {
  std::string name;
  std::vector<std::string> options;
  std::string message;
  std::vector<std::string> log;
};

std::vector<FailureCase> failureCases() {
  return {
      {"RobustnessGenerationWithLeadingBlank",
       {"--robustness-generation-form=leading-blank"},
       "number \" 0\" is malformed",
       {"mkdir $E 0700", "read $E/generation", "rmdir $E"}},
      // The quote is made of the other writer's report data.
      {"AnotherWriterBeforeOutblob",
       {"--other-writer=outblob"},
       "could not read report outblob: report generation was 2 when expecting 1 while reading property \"outblob\"",
       successUntil(7, {"other-writer $E generation 2", "quote $E/outblob", "read $E/generation", "rmdir $E"})},
      {"AnotherWriterBeforeProvider",
       {"--other-writer=provider"},
       "report generation was 2 when expecting 1 while reading property \"provider\"",
       successUntil(10, {"other-writer $E generation 2", "read $E/generation", "rmdir $E"})},
  };
}

// Names the row in test output.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class ConfigfsFailure : public AttestInTd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConfigfsFailure, ReportsTheStepAndLeavesNoEntryBehind) {
  const FailureCase& c = GetParam();
  std::vector<std::string> options = {"--device"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const TdRun run = attest(options);
  const std::string entry = theEntry(run);
  expectQuoteFailure(run, withEntry(c.message, entry));
  EXPECT_EQ(run.log, withEntry(c.log, entry));
}

INSTANTIATE_TEST_SUITE_P(EachStep, ConfigfsFailure, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

TEST_F(ConfigfsRoute, FailedRunLeavesAnExistingOutputFileUntouched) {
  testing::writeFile(output_, "kept");
  const TdRun run = attest({"--fail=outblob:EIO"});
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_EQ(testing::readFile(output_), "kept");
}

// The log is read after the quote: a log that cannot be read or parsed fails
// the run with its path, after the entry has been removed, and leaves the
// output as it was.
TEST_F(ConfigfsRoute, UnusableLogFailsAfterTheQuoteAndWritesNothing) {
  const std::string missing = dir_.file("missing.bin");
  testing::writeFile(ccel_, std::string("abc"));
  testing::writeFile(output_, "kept");
  // The messages' texts belong to the unit tests of the log's reading; here
  // their start, and the system's words for a failed call.
  const struct {
    std::string log;
    std::string start;
    std::string end;
  } cases[] = {
      {ccel_, "error: parse CCEL event log " + quote(ccel_) + ": ", "\n"},
      {missing, "error: read CCEL event log " + quote(missing) + ": ", ": no such file or directory\n"},
      {dir_.path(), "error: read CCEL event log " + quote(dir_.path()) + ": ", ": is a directory\n"},
  };
  for (const auto& c : cases) {
    const TdRun run =
        runToolInTd({}, {"attest", "--report-data", kReportDataText, "--output", output_, "--ccel-event-log", c.log});
    EXPECT_EQ(run.result.exitCode, 1) << c.log;
    EXPECT_TRUE(run.result.err.starts_with(c.start) && run.result.err.ends_with(c.end)) << run.result.err;
    EXPECT_EQ(run.result.err.find('\n'), run.result.err.size() - 1) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.log, withEntry(successLog(), theEntry(run))) << c.log;
    EXPECT_EQ(testing::readFile(output_), "kept") << c.log;
  }
}

TEST_F(ConfigfsRoute, RootThatIsNoDirectorySendsTheToolToTheMissingDevice) {
  for (const std::string root : {"--root=file", "--root=absent"}) {
    const TdRun run = attest({root});
    expectQuoteFailure(run, "neither TDX device, nor ConfigFs is available to fetch attestation quote");
    EXPECT_EQ(run.log, std::vector<std::string>{}) << root;
  }
}

}  // namespace
}  // namespace tdx::e2e
