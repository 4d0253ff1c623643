// tdx-evidence-check as a process: its exit statuses, what goes to which
// stream, and the --json documents.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "testing/event_log_builder.h"
#include "testing/held_fifo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace tdx::check {
namespace {

// Puts a program name in front of the arguments and runs the built binary as a child process, so
// the test sees the real exit status and both streams.
testing::ProcessResult runCheck(std::vector<std::string> args) {
  args.insert(args.begin(), "tdx-evidence-check");
  return testing::runProcess(TDX_EVIDENCE_CHECK_BIN, args);
}

// Every case must exit 2, write its message and then the help hint to stderr, and write nothing to
// stdout. The cases reach each layer: the dispatcher, the flag parser, the runners' own checks,
// the hex field sizes, the time parser and the TCB-status list.
TEST(CheckRun, UsageErrorsExitWithTwoAndPointToTheHelp) {
  // The time cases reject a day past the month's end, a date with no time, and a seconds field of
  // 60. The status cases reject Revoked outright and reject the empty item a trailing comma
  // leaves.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "error: no subcommand given\n"},
      {{"attest"}, "error: unknown subcommand \"attest\"\n"},
      {{"evidence"}, "error: missing required flag --file\n"},
      {{"evidence", "--file", "x", "--mrtd", "00"}, "error: --mrtd: 1 bytes, not the field's 48\n"},
      {{"guest", "--timeout", "0"}, "error: --timeout takes a whole number of seconds from 1 to 86400, not \"0\"\n"},
      {{"guest", "--nonsense"}, "error: flag provided but not defined: -nonsense\n"},
      {{"guest", "stray"}, "error: unexpected argument \"stray\"\n"},
      {{"log"}, "error: log needs the path of an event log\n"},
      {{"verify"}, "error: missing required flag --quote-file\n"},
      {{"verify", "--quote-file", "q", "--at", "2026-02-30T00:00:00Z"},
       "error: --at: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2026-02-30T00:00:00Z\"\n"},
      {{"evidence", "--file", "x", "--at", "2026-01-01"},
       "error: --at: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2026-01-01\"\n"},
      {{"verify", "--quote-file", "q", "--at", "2026-01-31T12:00:60Z"},
       "error: --at: not an RFC 3339 time such as 2026-01-31T12:00:00Z: \"2026-01-31T12:00:60Z\"\n"},
      {{"verify", "--quote-file", "q", "--accept-tcb", "OutOfDate,Revoked"},
       "error: --accept-tcb: Revoked is never accepted\n"},
      {{"evidence", "--file", "x", "--accept-tcb", "OutOfDate,"},
       "error: --accept-tcb: \"\" is not a TCB status (UpToDate, SWHardeningNeeded, ConfigurationNeeded, "
       "ConfigurationAndSWHardeningNeeded, OutOfDate, OutOfDateConfigurationNeeded)\n"},
  };
  for (const auto& [args, message] : cases) {
    const testing::ProcessResult r = runCheck(args);
    EXPECT_EQ(r.exitCode, 2) << message;
    // Compares the whole of stderr, so any extra line or a missing help hint fails the case.
    EXPECT_EQ(r.err, message + "see tdx-evidence-check --help\n");
    EXPECT_EQ(r.out, "");
  }
  // Help placed after a subcommand still prints the usage, because run looks for it before
  // dispatching.
  const testing::ProcessResult help = runCheck({"evidence", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tdx-evidence-check guest")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(CheckRun, LogPrintsTheEventsOrTheParsersMessage) {
  testing::TempDir dir;
  // A well-formed CCEL from the test builder, and a file of ten bytes that is too short to hold
  // the first event's header.
  testing::writeFile(dir.file("ccel"), testing::sampleCcel());
  testing::writeFile(dir.file("short"), std::string(10, 'x'));
  // Even with --json, the listing still goes to stdout, starting with the first event's register.
  const testing::ProcessResult good = runCheck({"log", dir.file("ccel"), "--json", dir.file("log.json")});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_TRUE(good.out.starts_with("event 0: RTMR0 ")) << good.out;
  const nlohmann::json json = nlohmann::json::parse(*testing::readFile(dir.file("log.json")));
  // The JSON must hold one entry for each event in the sample log.
  EXPECT_EQ(json["events"].size(), 17U);

  const testing::ProcessResult bad = runCheck({"log", dir.file("short")});
  EXPECT_EQ(bad.exitCode, 1);
  // The parser's message is wrapped once, with the log's path, and goes to stderr alone.
  EXPECT_EQ(bad.err, "error: parse event log \"" + dir.file("short") +
                         "\": parse first event: header deserialization error: unexpected EOF\n");
  // The parse fails at the first event, before anything is printed.
  EXPECT_EQ(bad.out, "");
}

TEST(CheckRun, EvidenceExitsWithOneWhenACheckFails) {
  testing::TempDir dir;
  // A quote from the builder with no changes, inside an attest document whose event log is empty.
  const nlohmann::json document = {{"quoteBase64", base64Encode(emulator::buildQuote([](emulator::QuoteBuilder&) {}))},
                                   {"eventLog", nlohmann::json::array()}};
  testing::writeFile(dir.file("a.json"), document.dump());
  const testing::ProcessResult r = runCheck({"evidence", "--file", dir.file("a.json"), "--json", dir.file("o.json")});
  EXPECT_EQ(r.exitCode, 1) << r.err;  // the built quote's RTMR0 is no replay of an empty log
  EXPECT_NE(r.out.find("FAIL event-log: RTMR0 replayed from the event log is "), std::string::npos) << r.out;
  const nlohmann::json out = nlohmann::json::parse(*testing::readFile(dir.file("o.json")));
  // A failing check is recorded in the JSON as well as in the exit status.
  EXPECT_EQ(out["passed"], false);
  // The built quote is no quote of Intel's QE: its verification fails at once.
  EXPECT_EQ(out["findings"].back()["check"], "header");

  // An unreadable attest document is a run failure: exit 1 with no help hint, and the path appears
  // both in the wrapper and in the open error.
  const testing::ProcessResult missing = runCheck({"evidence", "--file", dir.file("none.json")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "error: read attest document \"" + dir.file("none.json") + "\": open " +
                             quote(dir.file("none.json")) + ": no such file or directory\n");
}

// verify on the real quote of tests/data: genuine at a time inside its
// chain's validity, not after its leaf expired; the --json document with
// the PCK leaf's fields; the files it cannot read.
TEST(CheckRun, VerifyExitsWithZeroForAGenuineQuote) {
  testing::TempDir dir;
  const std::string quote = testing::sharedTestData() + "/quotes/tdx_quote_a.bin";
  const testing::ProcessResult good =
      runCheck({"verify", "--quote-file", quote, "--at", "2026-01-01T01:00:00+01:00", "--json", dir.file("v.json")});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_EQ(good.err, "");
  // Each finding line begins with its verdict padded to four letters and one space, which keeps
  // "ok", "warn" and "FAIL" lines aligned.
  EXPECT_TRUE(good.out.starts_with("ok   header: a version 4 TDX quote of 5006 bytes")) << good.out;
  EXPECT_NE(good.out.find("ok   pck-chain: the PCK leaf, issued by Intel SGX PCK Platform CA, chains to the pinned "
                          "Intel SGX Root CA, all valid at 2026-01-01T00:00:00Z\n"),
            std::string::npos)
      << good.out;
  EXPECT_NE(good.out.find("ok   pck: FMSPC b0c06f000000, PCE-ID 0000, TCB: PCESVN 11, CPUSVN "
                          "03030202040100050000000000000000, components 3 3 2 2 4 1 0 5 0 0 0 0 0 0 0 0\n"),
            std::string::npos)
      << good.out;
  // Without collateral, TCB status and revocation are left unjudged. That is a warning, and the
  // exit status is still 0.
  EXPECT_NE(good.out.find("warn tcb: the TCB status and revocation are not checked"), std::string::npos) << good.out;
  const nlohmann::json out = nlohmann::json::parse(*testing::readFile(dir.file("v.json")));
  EXPECT_EQ(out["passed"], true);
  // The PCK leaf's fields appear under "pck" in the JSON, with the FMSPC, PCE-ID and CPUSVN in hex
  // and the PCESVN as a number.
  EXPECT_EQ(out["pck"]["fmspc"], "b0c06f000000");
  EXPECT_EQ(out["pck"]["pceId"], "0000");
  EXPECT_EQ(out["pck"]["pcesvn"], 11);
  EXPECT_EQ(out["pck"]["cpusvn"], "03030202040100050000000000000000");
  EXPECT_EQ(out["pck"]["components"].size(), 16U);

  // A time past the leaf's end of validity makes pck-chain fail. It is reported as a finding on
  // stdout, with its cause on an indented next line, and gives exit 1.
  const testing::ProcessResult expired = runCheck({"verify", "--quote-file", quote, "--at", "2032-06-04T00:00:00Z"});
  EXPECT_EQ(expired.exitCode, 1);
  EXPECT_NE(expired.out.find("FAIL pck-chain: certificate \"Intel SGX PCK Certificate\": certificate has expired (at "
                             "2032-06-04T00:00:00Z)\n     cause: "),
            std::string::npos)
      << expired.out;

  // A name with a line break in it prints no second line, where the cause
  // names it too.
  const std::string forged = dir.file("none\nFAIL quote: forged");
  // The file name contains a line feed. quote escapes it, so stderr stays one line and no fake
  // FAIL line can appear.
  const testing::ProcessResult noQuote = runCheck({"verify", "--quote-file", forged});
  EXPECT_EQ(noQuote.exitCode, 1);
  EXPECT_EQ(noQuote.err, "error: read quote file " + tdx::quote(forged) + ": open " + tdx::quote(forged) +
                             ": no such file or directory\n");
  // A missing root CA file stops the run with an error on stderr, not a finding.
  const testing::ProcessResult noRoot = runCheck({"verify", "--quote-file", quote, "--root-ca", dir.file("none")});
  EXPECT_EQ(noRoot.exitCode, 1);
  EXPECT_EQ(noRoot.err, "error: read root CA file \"" + dir.file("none") + "\": open " + tdx::quote(dir.file("none")) +
                            ": no such file or directory\n");
}

// verify with --root-ca: a version 5 quote of the test PKI is genuine under
// its root, and not under the pinned one.
TEST(CheckRun, VerifyTrustsTheGivenRootInPlaceOfThePin) {
  testing::TempDir dir;
  const testing::TestPKI& pki = testing::testPKI();
  testing::writeFile(dir.file("root.pem"), pki.RootPem);
  // A version 5 quote signed by the test PKI's processor chain, whose root is not the pinned one.
  testing::writeFile(dir.file("q.bin"), testing::signQuote(emulator::QuoteBuilder::version5(4), pki.ProcessorChainPem,
                                                           pki.ProcessorLeafKeyPem));
  const std::vector<std::string> args = {"verify", "--quote-file", dir.file("q.bin"), "--at", "2030-01-01T00:00:00Z"};
  std::vector<std::string> withRoot = args;
  // The same command as args, plus the test root given as --root-ca.
  withRoot.insert(withRoot.end(), {"--root-ca", dir.file("root.pem")});
  const testing::ProcessResult given = runCheck(withRoot);
  EXPECT_EQ(given.exitCode, 0) << given.out;
  EXPECT_TRUE(given.out.starts_with("ok   header: a version 5 TDX quote of ")) << given.out;
  EXPECT_NE(given.out.find(" bytes, body type 4, "), std::string::npos) << given.out;
  // The pck-chain line says the given root was used and names it by its subject.
  EXPECT_NE(given.out.find("chains to the given root CA (\"Intel SGX Root CA\")"), std::string::npos) << given.out;
  // The same quote without --root-ca is checked against the pinned root, and fails naming the
  // chain root's hash.
  const testing::ProcessResult pinned = runCheck(args);
  EXPECT_EQ(pinned.exitCode, 1);
  EXPECT_NE(pinned.out.find("FAIL pck-chain: the chain's root (\"Intel SGX Root CA\", SHA-256 "), std::string::npos)
      << pinned.out;
}

// An input beyond its limit is refused in one line, unread: sparse files
// one byte past the event log's, the attest document's and the collateral
// file's limits.
TEST(CheckRun, InputsBeyondTheirLimitsAreRefusedUnread) {
  // Each case gives a limit in bytes and a command that reads the file under that limit.
  testing::TempDir dir;
  const std::vector<std::tuple<std::uint64_t, std::vector<std::string>, std::string>> cases = {
      {std::uint64_t{1} << 30,
       {"log", dir.file("big")},
       "read event log \"" + dir.file("big") + "\": read " + quote(dir.file("big")) +
           ": larger than the limit of 1 GiB"},
      {std::uint64_t{256} << 20,
       {"evidence", "--file", dir.file("big")},
       "read attest document \"" + dir.file("big") + "\": read " + quote(dir.file("big")) +
           ": larger than the limit of 256 MiB"},
      {std::uint64_t{16} << 20,
       {"verify", "--quote-file", testing::sharedTestData() + "/quotes/tdx_quote_a.bin", "--collateral",
        dir.file("big")},
       "read collateral file \"" + dir.file("big") + "\": read " + quote(dir.file("big")) +
           ": larger than the limit of 16 MiB"},
  };
  for (const auto& [limit, args, message] : cases) {
    // The file is made again for each case, then extended to one byte past the limit by truncate.
    // It stays sparse, so no data is written.
    testing::writeFile(dir.file("big"), "");
    ASSERT_EQ(::truncate(dir.file("big").c_str(), static_cast<off_t>(limit + 1)), 0);
    const testing::ProcessResult r = runCheck(args);
    EXPECT_EQ(r.exitCode, 1);
    // The refusal names the limit in binary units and comes from the size check, not from reading
    // the file.
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
}

// A signal ends log and evidence at once while they wait for more input.
TEST(CheckRun, ASignalEndsTheReading) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"log", "FIFO"}, "read event log "},
      {{"evidence", "--file", "FIFO"}, "read attest document "},
  };
  for (auto [args, context] : cases) {
    testing::TempDir dir;
    // The checker reads from a FIFO, so its read waits for more input instead of ending.
    testing::HeldFifo fifo(dir.file("fifo"), 100000);
    // Puts the FIFO's real path in place of the placeholder word.
    std::replace(args.begin(), args.end(), std::string("FIFO"), fifo.path());
    // RunningProcess is used directly instead of runCheck, so the program name has to be added
    // here.
    args.insert(args.begin(), "tdx-evidence-check");
    testing::RunningProcess check(TDX_EVIDENCE_CHECK_BIN, args, {});
    // The signal is sent only after data has been written, so the process is already inside its
    // read.
    ASSERT_TRUE(fifo.waitUntilWritten(std::chrono::seconds(10)));
    ASSERT_EQ(::kill(check.pid(), SIGINT), 0);
    const auto sent = std::chrono::steady_clock::now();
    const testing::ProcessResult r = check.finish(std::chrono::seconds(10));
    // The process must exit within half a second of SIGINT, so the read cannot simply wait until
    // the FIFO closes.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
    EXPECT_EQ(r.exitCode, 1);
    // The error wraps the signal's name in the same read context as a file error would use.
    EXPECT_EQ(r.err, "error: " + context + "\"" + fifo.path() + "\": interrupted by SIGINT\n");
  }
}

// verify with the real quote's real collateral: at a time inside the
// collateral's window every step holds (its trailing zeros a warning) and --json carries the TCB status;
// after its next update the TCB info fails; a collateral file of another
// form fails naming the field.
TEST(CheckRun, VerifyWithCollateralJudgesTheTcb) {
  testing::TempDir dir;
  const std::string quote = testing::sharedTestData() + "/quotes/tdx_quote_a.bin";
  const std::string collateral = testing::sharedTestData() + "/collateral/tdx_quote_a.collateral.json";
  // The --at time falls inside the collateral's window, so TCB info and status can both hold.
  const testing::ProcessResult good = runCheck({"verify", "--quote-file", quote, "--collateral", collateral, "--at",
                                                "2025-07-04T10:16:31Z", "--json", dir.file("v.json")});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("ok   tcb-info: TDX TCB info for FMSPC b0c06f000000, issued 2025-06-19T10:16:03Z, next "
                          "update 2025-07-19T10:16:03Z, signed by Intel SGX TCB Signing\n"),
            std::string::npos)
      << good.out;
  EXPECT_NE(good.out.find("ok   tcb-status: UpToDate (tcbDate 2024-03-13T00:00:00Z)\n"), std::string::npos) << good.out;
  // The one warning: the real quote's padding, which no signature covers.
  const std::string padding =
      "warn trailing-bytes: 70 bytes after the signature data, which no signature covers (0 "
      "not zero)\n";
  EXPECT_NE(good.out.find(padding), std::string::npos) << good.out;
  // Searches from just past the padding line's own "warn", so any later warning fails the test.
  EXPECT_EQ(good.out.find("warn", good.out.find(padding) + 4), std::string::npos) << good.out;
  const nlohmann::json out = nlohmann::json::parse(*testing::readFile(dir.file("v.json")));
  EXPECT_EQ(out["passed"], true);
  // The JSON's tcb object must match exactly: the status, an empty advisory list and the TCB date.
  EXPECT_EQ(out["tcb"],
            nlohmann::json::parse(R"({"status":"UpToDate","advisoryIds":[],"tcbDate":"2024-03-13T00:00:00Z"})"));

  // A time after the TCB info's next update fails tcb-info, giving the issue and next-update times
  // and a cause line.
  const testing::ProcessResult late =
      runCheck({"verify", "--quote-file", quote, "--collateral", collateral, "--at", "2025-07-20T00:00:00Z"});
  EXPECT_EQ(late.exitCode, 1);
  EXPECT_NE(late.out.find("FAIL tcb-info: tcb_info expired at 2025-07-20T00:00:00Z: issued 2025-06-19T10:16:03Z, "
                          "next update 2025-07-19T10:16:03Z\n     cause: "),
            std::string::npos)
      << late.out;

  // A collateral file of another form: the quote's own proof is still
  // made and shown, then the collateral's finding fails naming the field.
  nlohmann::json missing = nlohmann::json::parse(*testing::readFile(collateral));
  // A copy of the real collateral with one required field removed.
  missing.erase("pck_crl");
  // Three faults: a field of the wrong type, a missing field, and JSON cut off after a key.
  const std::pair<std::string, std::string> kForms[] = {
      {R"({"tcb_info": 1})", "tcb_info: not a text"},
      {missing.dump(), "pck_crl: missing"},
      {"{\"tcb_info\"",
       "not JSON at line 1, column 12: syntax error while parsing object separator - unexpected "
       "end of input; expected ':'"},
  };
  for (const auto& [text, fault] : kForms) {
    testing::writeFile(dir.file("c.json"), text);
    // Both commands read the collateral file the same way, so each fault is checked through each.
    for (const char* command : {"verify", "evidence"}) {
      std::vector<std::string> args = {command, "--collateral", dir.file("c.json"), "--at", "2025-07-04T10:16:31Z"};
      if (std::string(command) == "verify") {
        args.insert(args.end(), {"--quote-file", quote});
      } else {
        const nlohmann::json document = {{"quoteBase64", base64Encode(testing::readBytes(quote))},
                                         {"eventLog", nlohmann::json::array()}};
        testing::writeFile(dir.file("a.json"), document.dump());
        args.insert(args.end(), {"--file", dir.file("a.json")});
      }
      const testing::ProcessResult bad = runCheck(args);
      EXPECT_EQ(bad.exitCode, 1) << fault;
      // A malformed collateral file is a finding, not an error, so stderr stays empty while the
      // exit status is 1.
      EXPECT_EQ(bad.err, "") << fault;
      // The quote's own signature check still runs and prints before the collateral fails.
      EXPECT_NE(bad.out.find("ok   quote-signature: "), std::string::npos) << bad.out;
      EXPECT_NE(bad.out.find("\nFAIL collateral: collateral file \"" + dir.file("c.json") + "\": " + fault +
                             "\n     cause: the collateral file is not one JSON object"),
                std::string::npos)
          << bad.out;
      // The warning that TCB is unchecked does not appear, because collateral was given, even
      // though it was bad.
      EXPECT_EQ(bad.out.find("tcb: the TCB status and revocation are not checked"), std::string::npos) << bad.out;
    }
  }
}

}  // namespace
}  // namespace tdx::check
