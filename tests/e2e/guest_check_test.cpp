// tdx-evidence-check guest in the emulated trust domain: a healthy guest is
// all ok, each state that stops attest or makes its evidence disagree fails
// the check it concerns with its cause, and no run leaves a report entry.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulated_td.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {
namespace {

struct GuestState {
  std::string name;
  std::vector<std::string> options;   // of the emulator
  std::vector<std::string> failed;    // the checks that fail, in order
  std::string failure;                // the first failed finding's line begins so
  std::vector<std::string> warned{};  // the checks that warn, in order
  std::vector<std::string> shown{};   // lines that the output holds whole
  std::vector<std::string> check{};   // options of the check, after "guest"
};

void PrintTo(const GuestState& state, std::ostream* out) { *out << state.name; }

// The checks of the finding lines that begin with `verdict` (padded to four
// characters and a blank, as the lines are).
std::vector<std::string> checksOf(const std::string& out, std::string verdict) {
  verdict.resize(5, ' ');
  std::vector<std::string> checks;
  std::size_t at = 0;
  while ((at = out.find(verdict, at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n') checks.push_back(out.substr(at + 5, out.find(':', at) - at - 5));
    ++at;
  }
  return checks;
}

// Every entry made was removed.
void expectNoEntryLeft(const TdRun& run) {
  const std::vector<std::string> made = mkdirNames(run.log);
  EXPECT_FALSE(made.empty());
  for (const std::string& entry : made) {
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "rmdir " + entry), run.log.end()) << entry;
  }
}

class GuestCheckInTd : public ::testing::TestWithParam<GuestState> {
 protected:
  void SetUp() override {
    TDX_REQUIRE_EMULATED_TD();
    if (checkPath().empty()) GTEST_SKIP() << "tdx-evidence-check was not built";
  }
};

TEST_P(GuestCheckInTd, FailsTheCheckItConcerns) {
  const GuestState& state = GetParam();
  std::vector<std::string> command = {checkPath(), "guest", "--timeout", "1"};
  command.insert(command.end(), state.check.begin(), state.check.end());
  const TdRun run = runInTd(state.options, command);
  const std::string& out = run.result.out;
  for (const std::string& line : state.shown) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(checksOf(out, "FAIL"), state.failed) << out;
  EXPECT_EQ(checksOf(out, "warn"), state.warned) << out;
  EXPECT_EQ(run.result.exitCode, state.failed.empty() ? 0 : 1) << out;
  if (!state.failed.empty()) {
    const std::size_t at = out.find("FAIL ");
    EXPECT_EQ(out.substr(at, state.failure.size()), state.failure) << out;
    // Under the failure, its cause and what to do.
    const std::size_t next = out.find('\n', at) + 1;
    EXPECT_EQ(out.substr(next, 12), "     cause: ") << out;
  }
  // Where the report root is there, entries are made.
  const auto noRoot = [](const std::string& o) { return o == "--root=absent" || o == "--root=no-tsm"; };
  if (std::none_of(state.options.begin(), state.options.end(), noRoot)) {
    EXPECT_EQ(mkdirNames(run.log).size(), 2U);  // the provider's entry and the quote's
    expectNoEntryLeft(run);
  }
}

const std::string kNoReplayRtmr0 = std::string(96, '0');

INSTANTIATE_TEST_SUITE_P(
    States, GuestCheckInTd,
    ::testing::Values(
        // All ok; the provider's entry and the quote's, both removed.
        GuestState{"Healthy", {"--device=upstream"}, {}, ""},
        GuestState{"NoInterfaceAtAll",
                   {"--root=absent"},
                   {"device", "quote"},
                   "FAIL device: no TD report from /dev/tdx_guest: open \"/dev/tdx_guest\": no such file or directory",
                   {"configfs"}},
        GuestState{"NoAnswerPastTheTimeout",
                   {"--outblob-hold=signal", "--device=upstream"},
                   {"quote"},
                   "FAIL quote: no quote within 1.00 s; the report entry was removed"},
        GuestState{"AnEmptyQuote",
                   {"--quote-size=0", "--device=upstream"},
                   {"quote"},
                   "FAIL quote: get TDX quote: the kernel returned an empty quote"},
        GuestState{"TheDeviceRoute", {"--root=absent", "--device"}, {}, "", {"configfs"}},
        // A kernel before Linux 6.16: nothing to hold the quote against.
        GuestState{"NoMeasurementRegisters", {"--no-measurements", "--device=upstream"}, {}, "", {"registers"}},
        GuestState{"TheUpstreamDeviceAlone",
                   {"--root=absent", "--device=upstream"},
                   {"quote"},
                   "FAIL quote: get TDX quote: invalid ioctl! use QuoteProvider to fetch attestation quote",
                   {"configfs"}},
        GuestState{"AQuoteOfOtherReportData",
                   {"--quote-report-data=" + std::string(128, '7'), "--device=upstream"},
                   {"quote-body"},
                   "FAIL quote-body: the quote binds report data " + std::string(128, '7') + ", not "},
        GuestState{"ACcelThatDoesNotReplay",
                   {"--rtmr0=" + kNoReplayRtmr0, "--device=upstream"},
                   {"rtmr0"},
                   "FAIL rtmr0: RTMR0 replayed from the event log is "},
        // configfs as before Linux 6.7: mounted, with no tsm.
        GuestState{"ConfigfsWithoutTsm",
                   {"--root=no-tsm", "--device=upstream"},
                   {"quote"},
                   "FAIL quote: get TDX quote: invalid ioctl! use QuoteProvider to fetch attestation quote",
                   {"configfs"},
                   {"warn configfs: no TSM report root /sys/kernel/config/tsm/report (configfs is mounted); attest "
                    "takes the TDX guest device"}},
        // The device's driver is there; the TDX module refuses its report.
        GuestState{
            "ATdReportThatFailsWithEio",
            {"--device=upstream", "--fail=report-ioctl:EIO"},
            {},
            "",
            {"device"},
            {"warn device: no TD report from /dev/tdx_guest: input/output error (attest does not use the device)",
             "     cause: the driver is there and took the request, but the TDX module refused the TD report "
             "(its TDG.MR.REPORT call failed): a fault of the TDX module or of this trust domain, not a missing "
             "driver or privilege"}},
        // Root, and no device: neither root nor its lack is the cause.
        GuestState{"NoDeviceAsRoot",
                   {},
                   {},
                   "",
                   {"device"},
                   {"     cause: there is no `/dev/tdx_guest`: the TDX guest driver (`CONFIG_TDX_GUEST_DRIVER`) is not "
                    "loaded, or this is not a trust domain",
                    "     to do: inside the trust domain, load the driver (`modprobe tdx_guest`), or use a kernel that "
                    "has it"}},
        GuestState{"AnOutblobThatFailsWithEinval",
                   {"--fail=outblob:EINVAL", "--device=upstream"},
                   {"quote"},
                   "FAIL quote: get TDX quote: could not read report outblob: could not read report property "
                   "\"outblob\": read \"/sys/kernel/config/tsm/report/entry",
                   {},
                   {"     to do: run again; if it recurs, find the program that writes to entries under "
                    "`/sys/kernel/config/tsm/report` and look at the kernel's log (`dmesg`)"}},
        GuestState{
            "ADebugTd",
            {"--td-attributes=0100001000000000", "--device=upstream"},
            {},
            "",
            {"td-debug"},
            {"warn td-debug: the TD's attributes have DEBUG set (0100001000000000): the host can read and change "
             "this trust domain's memory"}},
        GuestState{"NoSuchCcelFileGiven",
                   {"--device=upstream"},
                   {"ccel"},
                   "FAIL ccel: read CCEL event log \"/saved/ccel\": open \"/saved/ccel\": no such file or directory",
                   {},
                   {"     cause: the file given with `--ccel-event-log` (named in the message) does not exist",
                    "     to do: check the path given to `--ccel-event-log`; without the option the firmware's table "
                    "(`/sys/firmware/acpi/tables/data/CCEL`) is read"},
                   {"--ccel-event-log", "/saved/ccel"}}),
    [](const ::testing::TestParamInfo<GuestState>& param) { return param.param.name; });

// Run by a user who is not root: the report entries are refused, and what
// to do is to run the check as root, not to ask the check itself.
TEST(GuestCheckAsAUser, SaysToRunItAsRoot) {
  TDX_REQUIRE_EMULATED_TD();
  if (checkPath().empty()) GTEST_SKIP() << "tdx-evidence-check was not built";
  if (::geteuid() != 0) GTEST_SKIP() << "a process drops privileges inside only where the launcher runs as root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing (util-linux)";
  const TdRun run = runInTd({"--device=upstream"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", "--", checkPath(), "guest", "--timeout", "1"});
  const std::string& out = run.result.out;
  EXPECT_EQ(run.result.exitCode, 1) << out;
  EXPECT_EQ(checksOf(out, "FAIL"), (std::vector<std::string>{"provider", "quote", "ccel"})) << out;
  EXPECT_EQ(checksOf(out, "warn"), std::vector<std::string>{"device"}) << out;
  const std::string refused =
      "permission denied (not as root)\n"
      "     cause: the report entries belong to root, and this run is not root's\n"
      "     to do: run `tdx-evidence-check guest` as root; it then tells whether root is refused "
      "too\n";
  const std::size_t provider = out.find("FAIL provider: ");
  ASSERT_NE(provider, std::string::npos) << out;
  EXPECT_NE(out.find(refused, provider), std::string::npos) << out;
  EXPECT_EQ(out.find("(`tdx-evidence-check guest` tells"), std::string::npos) << out;
  EXPECT_NE(
      out.find("warn device: no TD report from /dev/tdx_guest: open \"/dev/tdx_guest\": permission denied (not as "
               "root) (attest does not use the device)\n"
               "     cause: `/dev/tdx_guest` is root's alone (mode 0600)\n"
               "     to do: run as root\n"),
      std::string::npos)
      << out;
}

// RTMR3 extended at run time through its register file: the quote the
// check obtains carries the extension, and the registers agree with it.
TEST(GuestCheckRegisters, AgreeWithTheQuoteAfterAnExtension) {
  TDX_REQUIRE_EMULATED_TD();
  if (checkPath().empty()) GTEST_SKIP() << "tdx-evidence-check was not built";
  const std::string extend =
      "head -c 48 /dev/urandom > /sys/devices/virtual/misc/tdx_guest/measurements/rtmr3:sha384 && exec \"$0\" guest";
  const TdRun run = runInTd({"--device=upstream"}, {"/bin/sh", "-c", extend, checkPath()});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
  EXPECT_EQ(checksOf(run.result.out, "FAIL"), std::vector<std::string>{}) << run.result.out;
  EXPECT_EQ(checksOf(run.result.out, "warn"), std::vector<std::string>{}) << run.result.out;
  EXPECT_NE(run.result.out.find("ok   registers: "), std::string::npos) << run.result.out;
  EXPECT_NE(std::find_if(run.log.begin(), run.log.end(),
                         [](const std::string& line) {
                           return line.starts_with("write measurements/rtmr3:sha384 48@0 extend ");
                         }),
            run.log.end());
}

// Ctrl-C while the kernel waits for the host: the entry is removed and the
// run ends with the signal's name.
TEST(GuestCheckSignals, ASignalLeavesNoEntry) {
  TDX_REQUIRE_EMULATED_TD();
  if (checkPath().empty()) GTEST_SKIP() << "tdx-evidence-check was not built";
  RunningTd td({"--outblob-hold=signal"}, {checkPath(), "guest"});
  ASSERT_TRUE(td.waitForLine("hold "));
  ASSERT_TRUE(td.signalHeldReader(SIGINT));
  const TdRun run = td.finish();
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_EQ(run.result.err, "error: interrupted by SIGINT\n");
  expectNoEntryLeft(run);
}

// evidence on what attest wrote in the emulated trust domain: the document
// holds together, its quote being the emulator's, signed through the run's
// test PKI, which no verifier trusts unless given its root (so verification
// fails at the chain, and there alone); any one of its events changed, or
// another nonce, fails that check too.
TEST(EvidenceOfAttestInTd, HoldsUntilOneEventChanges) {
  TDX_REQUIRE_EMULATED_TD();
  if (checkPath().empty()) GTEST_SKIP() << "tdx-evidence-check was not built";
  testing::TempDir dir;
  const std::string document = dir.file("a.json");
  const TdRun attest = runToolInTd({}, {"attest", "--report-data", kReportDataText, "--output", document});
  ASSERT_EQ(attest.result.exitCode, 0) << attest.result.err;
  const auto evidence = [&](const std::string& file, const std::string& reportData) {
    return testing::runProcess(checkPath(),
                               {"tdx-evidence-check", "evidence", "--file", file, "--report-data", reportData});
  };
  const testing::ProcessResult good = evidence(document, kReportDataText);
  EXPECT_EQ(good.exitCode, 1) << good.out;
  EXPECT_EQ(checksOf(good.out, "FAIL"), std::vector<std::string>{"pck-chain"}) << good.out;
  EXPECT_EQ(checksOf(good.out, "warn"), std::vector<std::string>{}) << good.out;
  const testing::ProcessResult otherNonce = evidence(document, "0xA1b2C4");
  EXPECT_EQ(checksOf(otherNonce.out, "FAIL"), (std::vector<std::string>{"report-data", "pck-chain"})) << otherNonce.out;

  const nlohmann::json written = nlohmann::json::parse(*testing::readFile(document));
  ASSERT_GE(written["eventLog"].size(), 2U);
  std::vector<std::pair<std::string, nlohmann::json>> changed;
  for (std::size_t i = 0; i < written["eventLog"].size(); ++i) {
    nlohmann::json d = written;
    std::string digest = d["eventLog"][i]["digest"];
    digest.back() = digest.back() == '0' ? '1' : '0';
    d["eventLog"][i]["digest"] = digest;
    changed.emplace_back("digest of event " + std::to_string(i), d);
  }
  nlohmann::json missing = written;
  missing["eventLog"].erase(missing["eventLog"].size() - 1);
  changed.emplace_back("last event missing", missing);
  nlohmann::json swapped = written;
  std::swap(swapped["eventLog"][0], swapped["eventLog"][1]);
  changed.emplace_back("first two events swapped", swapped);
  for (const auto& [what, d] : changed) {
    testing::writeFile(dir.file("b.json"), d.dump());
    const testing::ProcessResult r = evidence(dir.file("b.json"), kReportDataText);
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(checksOf(r.out, "FAIL"), (std::vector<std::string>{"event-log", "pck-chain"})) << what << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tdx::e2e
