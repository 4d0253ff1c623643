/*
 * Tests runAttest against a FakeKernel that offers the TSM report interface, a /work directory and
 * a small CCEL log. The tests check the written document, the order of kernel calls, the message
 * and order of each failure, and how signals are handled. They also check that an earlier output
 * file outlives every failure. Each test starts from SetUpKernel, which the signal cases call
 * again on a fresh kernel.
 */
#include "cli/attest_command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "testing/event_log_builder.h"
#include "testing/fake_kernel.h"

namespace tdx::cli {
namespace {

using testing::AgileEvent;
using testing::FakeKernel;
using testing::Op;

constexpr const char* kLog = "/sys/firmware/acpi/tables/data/CCEL";
constexpr const char* kOut = "/work/out.json";

class RunAttest : public ::testing::Test {
 protected:
  RunAttest() { SetUpKernel(kernel_); }

  static void SetUpKernel(FakeKernel& kernel) {
    kernel.enableTsmReport();
    kernel.addDirectory("/work");
    testing::EventLogBuilder log;
    // Only the two index-1 events reach the expected document, not the index-0 EV_EFI_ACTION. The
    // event with no SHA-384 digest gets an empty digest, and its unnamed type 0x800000E1 is
    // written as EventType(0x800000e1).
    log.specId()
        .event(AgileEvent{.Index = 0, .Type = testing::kEvEfiAction})
        .event(AgileEvent{.Index = 1,
                          .Type = testing::kEvEfiPlatformFirmwareBlob2,
                          .Digests = {{testing::kAlgSha384, std::vector<std::uint8_t>(48, 0xab)}}})
        .event(AgileEvent{.Index = 1, .Type = 0x800000E1})
        .padding(16);
    kernel.addFile(kLog, log.bytes());
  }

  Status attest(std::vector<std::string> args) { return runAttest(args, kernel_); }

  FakeKernel kernel_;
};

TEST_F(RunAttest, WritesQuoteAndRTMR0Events) {
  ASSERT_TRUE(attest({"--report-data", "0xA1b2", "--output", kOut}).ok());
  // The report data "0xA1b2" decodes to a1 b2, so a 0x prefix and mixed case are both accepted.
  std::vector<std::uint8_t> quote = testing::defaultTsmQuote(std::vector<std::uint8_t>{0xa1, 0xb2});
  quote.resize(5 + 64);  // "QUOTE" and all 64 bytes of report data, zeros included
  EXPECT_EQ(kernel_.fileText(kOut),
            "{\n"
            "  \"quoteBase64\": \"" +
                base64Encode(quote) +
                "\",\n"
                "  \"eventLog\": [\n"
                "    {\n"
                "      \"type\": \"EV_EFI_PLATFORM_FIRMWARE_BLOB2\",\n"
                "      \"digest\": \"" +
                toLowerHex(std::vector<std::uint8_t>(48, 0xab)) +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"type\": \"EventType(0x800000e1)\",\n"
                "      \"digest\": \"\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  // A new output file gets the 0644 that the JSON writer asks for.
  EXPECT_EQ(kernel_.mode(kOut), 0644u);
  // A successful run leaves no report entry behind.
  EXPECT_TRUE(kernel_.tsmEntries().empty());
}

TEST_F(RunAttest, QuoteComesBeforeTheLogAndTheOutputLast) {
  ASSERT_TRUE(attest({"--report-data", "00", "--output", kOut}).ok());
  const std::vector<testing::Call>& calls = kernel_.calls();
  // Searching from the end finds the last file read, which must be the CCEL log, so every read for
  // the quote comes before it.
  const auto lastRead = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.op == Op::kReadFile; });
  const auto firstOpen = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == Op::kOpenAt; });
  ASSERT_NE(lastRead, calls.rend());
  ASSERT_NE(firstOpen, calls.end());
  EXPECT_EQ(lastRead->path, kLog);
  // The first open is of a directory that holds the output file, where the new file is made.
  EXPECT_TRUE(std::string(kOut).starts_with(firstOpen->path + "/")) << firstOpen->path;
  // The output's calls come after everything else.
  EXPECT_LT(lastRead.base() - calls.begin(), firstOpen - calls.begin() + 1);
  // The one report entry made for the quote is removed exactly once.
  EXPECT_EQ(kernel_.calls(Op::kRemoveDirectory).size(), 1u);
}

TEST_F(RunAttest, FailuresKeepTheirOrderAndTouchNoOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool kernelTouched;
  };
  // kernelTouched is false for flag and decode failures, which come before any kernel call. The
  // empty --ccel-event-log= case shows that an empty path is passed on as it is, not replaced by
  // the default.
  const std::vector<Case> cases = {
      {{}, "missing required flag --report-data", false},
      {{"--output", kOut}, "missing required flag --report-data", false},
      {{"--report-data", "zz"}, "missing required flag --output", false},
      {{"--report-data", "zz", "--output", kOut},
       "decode report data: invalid hexadecimal character U+007A 'z'",
       false},
      {{"--report-data", "00", "--output", kOut, "--ccel-event-log", "/no/log"},
       "read CCEL event log \"/no/log\": open /no/log: no such file or directory",
       true},
      {{"--report-data", "00", "--output", kOut, "--ccel-event-log="},
       "read CCEL event log \"\": open : no such file or directory",
       true},
      {{"--report-data", "00", "--output", "/no/dir/out.json"},
       "write output file \"/no/dir/out.json\": open /no/dir/out.json: no such file or directory",
       true},
  };
  for (const Case& c : cases) {
    // The kernel's files carry over between cases, so clearing the calls lets each case count only
    // its own calls, and each case must also leave no output.
    kernel_.clearCalls();
    const Status s = attest(c.args);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(!kernel_.calls().empty(), c.kernelTouched) << c.message;
    EXPECT_FALSE(kernel_.exists(kOut)) << c.message;
  }
}

TEST_F(RunAttest, LogFailureComesAfterTheQuoteWasRequested) {
  // Ten bytes cannot hold the log's first event, so parsing fails after the quote has been
  // fetched.
  kernel_.addFile("/bad.log", std::string_view("0123456789"));
  const Status s = attest({"--report-data", "00", "--output", kOut, "--ccel-event-log", "/bad.log"});
  ASSERT_FALSE(s.ok());
  // The parser's message itself belongs to its own tests.
  EXPECT_TRUE(s.error().message().starts_with("parse CCEL event log \"/bad.log\": parse first event: "))
      << s.error().message();
  // Exactly one report entry was made, which shows that the quote was requested before the log was
  // parsed.
  EXPECT_EQ(kernel_.calls(Op::kMakeDirectory).size(), 1u);
  EXPECT_FALSE(kernel_.exists(kOut));
}

TEST_F(RunAttest, QuoteFailureIsWrapped) {
  // The report entry's mkdir fails with EACCES, so the run stops before any file is read and the
  // log is never opened.
  kernel_.fail(Op::kMakeDirectory, "", EACCES);
  const Status s = attest({"--report-data", "00", "--output", kOut});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "get TDX quote: could not create report entry in configfs: mkdir "
            "/sys/kernel/config/tsm/report/entry1: permission denied");
  EXPECT_TRUE(kernel_.calls(Op::kReadFile).empty());
  EXPECT_FALSE(kernel_.exists(kOut));
}

// SIGINT, SIGTERM or SIGHUP at any moment ends the run on the error path:
// the report entry is removed and no output is written.
TEST_F(RunAttest, ASignalEndsTheRunAndKeepsNothing) {
  struct Case {
    Op op;
    std::string pathEnd;  // of the call during which the signal arrives
    int signal;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Op::kMakeDirectory, "/entry1", SIGINT, "get TDX quote: interrupted by SIGINT"},
      {Op::kWriteFile, "/inblob", SIGTERM, "get TDX quote: interrupted by SIGTERM"},
      {Op::kReadFile, "/outblob", SIGHUP, "get TDX quote: interrupted by SIGHUP"},
      {Op::kReadFile, "/CCEL", SIGINT, std::string("write output file \"") + kOut + "\": interrupted by SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathEnd);
    // Assigning a fresh FakeKernel to kernel_ clears its files, calls and hook; k names that same
    // member, which attest() passes to runAttest.
    FakeKernel& k = kernel_ = FakeKernel();
    RunAttest::SetUpKernel(k);
    // An earlier document at the output path must come through every interruption unchanged.
    k.addFile(kOut, "earlier\n");
    // The hook raises the signal during the matching call, so the cases interrupt making the
    // entry, writing inblob, reading outblob and reading the log. A signal during the log read is
    // reported only at the output step, as a write failure.
    k.onCall([&](const testing::Call& call) {
      if (call.op == c.op && call.path.ends_with(c.pathEnd)) k.interrupt(c.signal);
    });
    const Status s = attest({"--report-data", "00", "--output", kOut});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(k.tsmEntries().empty());
    EXPECT_EQ(k.fileText(kOut), "earlier\n");
  }
}

// The kernel refuses the event log or the output file. Whatever step
// fails, an earlier document at the output path stays as it was.
struct Refusal {
  const char* name;
  Op op;
  const char* path;
  int errnum;
  const char* stage;
  std::string message;
};

// gtest prints a parameter through PrintTo, so failure messages name the row rather than dumping
// its bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RunAttestRefusal : public RunAttest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RunAttestRefusal, ReportsTheFileAndTheSystemText) {
  const Refusal& r = GetParam();
  // The earlier file has mode 0600, so the checks below also show that a failed run keeps its
  // permission bits.
  kernel_.addFile(kOut, "{\"earlier\": 1}\n", 0600);
  // The stage picks which step of the call fails: an empty stage fails the open, "read" fails the
  // read after it, as the expected messages show.
  kernel_.fail(r.op, r.path, r.errnum, 0, r.stage);
  const Status s = attest({"--report-data", "00", "--output", kOut});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), r.message);
  EXPECT_EQ(kernel_.fileText(kOut), "{\"earlier\": 1}\n");
  EXPECT_EQ(kernel_.mode(kOut), 0600u);
  EXPECT_TRUE(kernel_.tsmEntries().empty());
}

// The last argument names each instance after its row, as in
// Files/RunAttestRefusal.ReportsTheFileAndTheSystemText/LogReadFails.
INSTANTIATE_TEST_SUITE_P(
    Files, RunAttestRefusal,
    ::testing::Values(
        Refusal{"LogPermissionDenied", Op::kReadFile, kLog, EACCES, "",
                std::string("read CCEL event log \"") + kLog + "\": open " + kLog + ": permission denied"},
        Refusal{"LogReadFails", Op::kReadFile, kLog, EIO, "read",
                std::string("read CCEL event log \"") + kLog + "\": read " + kLog + ": input/output error"},
        Refusal{"OutputPermissionDenied", Op::kOpenAt, kOut, EACCES, "",
                std::string("write output file \"") + kOut + "\": open " + kOut + ": permission denied"},
        Refusal{"OutputDeviceFull", Op::kWriteAll, "", ENOSPC, "",
                std::string("write output file \"") + kOut + "\": write " + kOut + ": no space left on device"},
        Refusal{"OutputRenameFails", Op::kRenameAt, "", EIO, "",
                std::string("write output file \"") + kOut + "\": rename " + kOut + ": input/output error"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tdx::cli
