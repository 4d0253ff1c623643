// The troubleshooting table: how a text finds its entry, and the README's
// section, which must be the table as troubleshootingMarkdown() writes it.
#include "check/troubleshooting.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/findings.h"
#include "testing/configfs_failures.h"
#include "testing/device_failures.h"
#include "testing/temp_dir.h"

namespace tdx::check {
namespace {

// Each case is a symptom, a text and whether they match. "a: ...: b" against "a: b" fails because
// its pieces "a: " and ": b" would have to share the colon, and "xa: x: b" fails because the first
// piece must stand at the start. In the last case the pieces "x ", " y " and " z" must appear in
// that order, so "x 1 z 2 y" does not match.
TEST(Troubleshooting, MatchesByThePiecesBetweenTheGaps) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"exact", "exact", true},
      {"exact", "exact!", false},
      {"a: ...: b", "a: x: y: b", true},
      {"a: ...: b", "a: b", false},  // the gap's pieces may not overlap
      {"a: ...: b", "xa: x: b", false},
      {"...tail", "anything tail", true},
      {"head...", "head and more", true},
      {"x ... y ... z", "x 1 y 2 z", true},
      {"x ... y ... z", "x 1 z 2 y", false},
  };
  for (const auto& [symptom, text, matches] : cases) {
    // Streaming the symptom and the text names the failing case, since one loop runs them all.
    EXPECT_EQ(matchesSymptom(symptom, text), matches) << symptom << " / " << text;
  }
}

// The texts that tdx-evidence and the companion print find the entry meant
// for them, not a more general one before it.
TEST(Troubleshooting, EachKnownTextFindsItsEntry) {
  // The outblob read failure as tdx-evidence prints it for entry1, cut before the error text so
  // each case can add its own ending.
  const std::string outblob =
      "get TDX quote: could not read report outblob: could not read report property "
      "\"outblob\": read /sys/kernel/config/tsm/report/entry1/outblob: ";
  // Each pair is a text and the symptom of the entry it must find. Several texts also match a more
  // general entry, so they check the table's order. outblob plus "connection timed out" must reach
  // its own row, while outblob plus "no such device" falls to the bare "could not read report
  // outblob: ..." row. "OutOfDate (...), not accepted" wins over "OutOfDate (...)...", which still
  // takes the "accepted as asked" text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {outblob + "connection timed out", "get TDX quote: could not read report outblob: ...: connection timed out"},
      {outblob + "no such device", "get TDX quote: could not read report outblob: ..."},
      {"get TDX quote: the kernel returned an empty quote", "get TDX quote: the kernel returned an empty quote"},
      {"get TDX quote: could not read report outblob: report generation was 3 when expecting 2 while reading "
       "property \"outblob\"",
       "get TDX quote: ...report generation was ... when expecting ..."},
      {"get TDX quote: report generation was 3 when expecting 2 while reading property \"provider\"",
       "get TDX quote: ...report generation was ... when expecting ..."},
      {"no quote within 60.00 s; the report entry was removed", "no quote within ... s..."},
      {"RTMR1 cannot be replayed: event 3 (EV_IPL) of index 2 carries no SHA-384 digest", "...no SHA-384 digest..."},
      {"RTMR2 cannot be replayed: event 5 (EV_IPL) of index 3: a SHA-384 digest has 48 bytes, not 20",
       "RTMR... cannot be replayed: ..."},
      {"RTMR0 replayed from the event log is 00, the quote's is 11",
       "...replayed from the event log is ..., the quote's is ..."},
      {"MRTD is 00, the reference value is 11", "...is ..., the reference value is ..."},
      {"qe_identity expired at 2025-08-04T10:16:31Z: issued 2025-06-19T10:32:27Z, next update 2025-07-19T10:32:27Z",
       "...expired at ...: issued ..., next update ..."},
      {"root_ca_crl: not current at 2026-07-04T10:16:31Z: this update 2025-01-01T00:00:00Z, next update "
       "2025-02-01T00:00:00Z",
       "...: not current at ...: this update ..., next update ..."},
      {"root_ca_crl: neither PEM nor the hex of a DER CRL", "root_ca_crl: ..."},
      {"Intel SGX TCB Signing is revoked (root_ca_crl)", "... is revoked (root_ca_crl)"},
      {"the QE report's ISVPRODID is 1, the QE identity's 2", "the QE report's ... is ..., the QE identity's ..."},
      {"the TDX module's SEAMATTRIBUTES are 0100000000000000, not zero",
       "the TDX module's SEAMATTRIBUTES are ..., not zero"},
      {"the TDX module's MRSIGNERSEAM is 00, TDX_01's 01", "the TDX module's ..."},
      {"OutOfDateConfigurationNeeded (tcbDate 2024-03-13T00:00:00Z), not accepted",
       "OutOfDateConfigurationNeeded (...)..."},
      {"OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615), accepted as asked", "OutOfDate (...)..."},
      {"OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615), not accepted",
       "OutOfDate (...), not accepted"},
      {"tcb_info: the whole body of the PCS response ({\"tcbInfo\":...,\"signature\":...}), not the exact text of its "
       "tcbInfo value, which alone Intel signs",
       "tcb_info: the whole body of the PCS response..."},
      {"qe_identity: the whole body of the PCS response ({\"enclaveIdentity\":...,\"signature\":...}), not the exact "
       "text of its enclaveIdentity value, which alone Intel signs",
       "qe_identity: the whole body of the PCS response..."},
      {"TDX_01 SVN 2: OutOfDate (tcbDate 2023-08-09T00:00:00Z)", "TDX_... SVN ...: ..."},
      {outblob + "invalid argument", "get TDX quote: could not read report outblob: ...: invalid argument"},
      // The firmware's table that is not there, and a file given that is not.
      {"read CCEL event log \"/sys/firmware/acpi/tables/data/CCEL\": open /sys/firmware/acpi/tables/data/CCEL: no "
       "such file or directory",
       "read CCEL event log \"/sys/firmware/acpi/tables/data/CCEL\": open ...: no such file or directory"},
      {"read CCEL event log \"/saved/ccel\": open /saved/ccel: no such file or directory",
       "read CCEL event log \"...\": open ...: no such file or directory"},
  };
  // ASSERT_NE returns from the test, so the first text with no entry ends the loop; EXPECT_EQ goes
  // on to the next case.
  for (const auto& [text, symptom] : cases) {
    const Trouble* trouble = findTrouble(text);
    ASSERT_NE(trouble, nullptr) << text;
    EXPECT_EQ(trouble->symptom, symptom) << text;
  }
  // A text that matches no symptom gets null.
  EXPECT_EQ(findTrouble("all is well"), nullptr);
}

// --accept-tcb OutOfDate is advised only where the status was not
// accepted: not for the levels, whose final status decides, nor once it is
// accepted as asked.
TEST(Troubleshooting, AcceptingOutOfDateIsAdvisedOnlyWhereItWasNot) {
  // The advice depends on how the finding ends. It is given for a status ending in "not accepted",
  // and not for one accepted as asked or one with no ending. It is also not given for the "TDX_01
  // SVN" and "QE ISVSVN" level findings, though they carry the same OutOfDate text after their
  // prefix.
  const std::pair<std::string, bool> kCases[] = {
      {"OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories EMULATED-SA-00003), not accepted", true},
      {"OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories EMULATED-SA-00003), accepted as asked", false},
      {"OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories EMULATED-SA-00003)", false},
      {"TDX_01 SVN 2: OutOfDate (tcbDate 2023-08-09T00:00:00Z)", false},
      {"QE ISVSVN 3: OutOfDate (tcbDate 2023-08-09T00:00:00Z)", false},
  };
  for (const auto& [text, advised] : kCases) {
    const Trouble* trouble = findTrouble(text);
    ASSERT_NE(trouble, nullptr) << text;
    // The advice is judged only by whether the flag's name occurs in the action text.
    EXPECT_EQ(trouble->action.find("--accept-tcb") != std::string_view::npos, advised) << text;
  }
}

// Every failure the kernel can give reaches the user with its own row: the
// shared failure tables of both routes, and the kernel's answers that only
// a real kernel gives. A failure added to a table without a row here fails.
TEST(Troubleshooting, EveryKernelFailureHasItsOwnRow) {
  // Symptoms shared by several failure rows: every removal failure reaches `remove`, and every
  // failed read of the generation reaches `generation`.
  const std::string remove = "get TDX quote: remove ...";
  const std::string generation = "get TDX quote: ...could not read \"...\": ...";
  // Keyed by the row names of testing::configfsFailures(). Each value is the symptom that row's
  // message must find.
  const std::map<std::string, std::string> configfs = {
      {"MkdirFails", "get TDX quote: could not create report entry in configfs: mkdir ...: permission denied"},
      {"EveryNameTaken", "get TDX quote: could not create report entry in configfs: mkdir ...: file exists"},
      {"FirstGenerationReadFails", generation},
      {"FirstGenerationReadAndRemovalFail", remove},
      {"InblobOpenFails", "get TDX quote: could not write report inblob: ..."},
      {"InblobWriteFails", "get TDX quote: could not write report inblob: ..."},
      {"RobustnessInblobCloseFails", "get TDX quote: could not write report inblob: ..."},
      {"OutblobReadFails", "get TDX quote: could not read report outblob: ...: input/output error"},
      {"GenerationReadAfterOutblobFails", generation},
      {"ProviderReadFails", "get TDX quote: could not read report property \"provider\": ..."},
      {"GenerationReadAfterProviderFails", generation},
      {"RemovalFailsAfterTheQuoteWasRead", remove},
      {"OutblobReadAndRemovalFail", remove},
  };
  // One symptom serves every device row whose quote length is zero under another status, or beyond
  // the data area. A success with length zero has its own row instead.
  const std::string sizeRule = "get TDX quote: invalid Quote size: ...";
  const std::map<std::string, std::string> device = {
      {"ReportRequestFails", "get TDX quote: input/output error"},
      {"RobustnessReportRequestReturnsPositive", "get TDX quote: unable to get the ..."},
      {"QuoteRequestBusy", "get TDX quote: device or resource busy"},
      {"RobustnessQuoteRequestReturnsPositive", "get TDX quote: unable to get the ..."},
      {"StatusBusy", "get TDX quote: the device driver return busy"},
      {"StatusNotSupported", "get TDX quote: request feature is not supported"},
      {"OtherStatusWithALength", "get TDX quote: unexpected error: ..."},
      {"OtherStatusWithLengthZero", sizeRule},
      {"OtherStatusWithLengthBeyondTheDataArea", sizeRule},
      {"SuccessWithLengthZero", "get TDX quote: the kernel returned an empty quote"},
      {"SuccessWithLengthBeyondTheDataArea", sizeRule},
  };
  // An ASSERT inside the lambda returns only from the lambda, so a text with no entry is reported
  // and the loops go on.
  const auto expectRow = [](const std::string& text, const std::string& symptom) {
    const Trouble* trouble = findTrouble(text);
    ASSERT_NE(trouble, nullptr) << text;
    EXPECT_EQ(trouble->symptom, symptom) << text;
  };
  // A row name missing from the map stops the test, so a failure added to the shared table needs a
  // symptom here. "$E" in the message becomes the entry name, and the "get TDX quote: " prefix is
  // added as tdx-evidence prints it.
  for (const testing::ConfigfsFailure& row : testing::configfsFailures()) {
    const auto it = configfs.find(row.name);
    ASSERT_NE(it, configfs.end()) << row.name << " has no row";
    expectRow("get TDX quote: " + testing::replaced(row.message, "$E", "entry7"), it->second);
  }
  // Device messages carry no entry name, so they are only prefixed.
  for (const testing::DeviceFailure& row : testing::deviceFailures()) {
    const auto it = device.find(row.name);
    ASSERT_NE(it, device.end()) << row.name << " has no row";
    expectRow("get TDX quote: " + row.message, it->second);
  }
  // The same entry7 path as the configfs rows get, so these texts read like the kernel's.
  const std::string entry = "/sys/kernel/config/tsm/report/entry7";
  const std::string outblobRead =
      "get TDX quote: could not read report outblob: could not read report property \"outblob\": read " + entry +
      "/outblob: ";
  const std::string mkdir = "get TDX quote: could not create report entry in configfs: mkdir " + entry + ": ";
  // Texts only a real kernel gives. "read-only file system" has no row of its own and falls to the
  // general mkdir row. "interrupted system call" reaches one row both with the outblob prefix and
  // bare, because that symptom's piece has no space before it.
  const std::vector<std::pair<std::string, std::string>> kernelOnly = {
      {mkdir + "cannot allocate memory",
       "get TDX quote: could not create report entry in configfs: mkdir ...: cannot allocate memory"},
      {mkdir + "read-only file system", "get TDX quote: could not create report entry in configfs: ..."},
      {outblobRead + "device or resource busy",
       "get TDX quote: could not read report outblob: ...: device or resource busy"},
      {outblobRead + "interrupted system call", "get TDX quote: ...interrupted system call"},
      {"get TDX quote: interrupted system call", "get TDX quote: ...interrupted system call"},
      {outblobRead + "connection timed out", "get TDX quote: could not read report outblob: ...: connection timed out"},
      {"get TDX quote: could not read report outblob: number \"x\" is malformed",
       "get TDX quote: ...number \"...\" is ..."},
      {"get TDX quote: inappropriate ioctl for device", "get TDX quote: inappropriate ioctl for device"},
      {"read CCEL event log \"/sys/firmware/acpi/tables/data/CCEL\": open /sys/firmware/acpi/tables/data/CCEL: "
       "permission denied",
       "read CCEL event log \"...\": open ...: permission denied"},
      {"read CCEL event log \"/c\": read /c: input/output error", "read CCEL event log \"...\": ..."},
  };
  // Each pair is checked like the table rows: the text must find exactly that symptom.
  for (const auto& [text, symptom] : kernelOnly) expectRow(text, symptom);
}

// No row hides behind an earlier one: a text made of a row's own pieces
// finds that row.
TEST(Troubleshooting, EveryRowIsReached) {
  // Each "..." becomes "x", e.g. "TDX_... SVN ...: ..." becomes "TDX_x SVN x: x". If an earlier,
  // more general row matched that text first, the found symptom would differ and the test fails.
  for (const Trouble& trouble : troubles()) {
    std::string text(trouble.symptom);
    // The search resumes at the "x" just written, which cannot start "...", so no replacement is
    // found again.
    for (std::size_t at = text.find("..."); at != std::string::npos; at = text.find("...", at)) {
      text.replace(at, 3, "x");
    }
    const Trouble* found = findTrouble(text);
    ASSERT_NE(found, nullptr) << text;
    EXPECT_EQ(found->symptom, trouble.symptom) << text;
  }
}

// A failure shows its cause and what to do under it; an ok finding never
// carries them.
TEST(Troubleshooting, FindingsCarryTheirEntry) {
  // The same text is recorded as a failure and then as ok; all() keeps them in that order, at
  // index 0 and 1.
  Findings findings;
  findings.fail("quote", "get TDX quote: the kernel returned an empty quote");
  findings.ok("quote", "get TDX quote: the kernel returned an empty quote");
  const Trouble* trouble = findTrouble("get TDX quote: the kernel returned an empty quote");
  // The "FAIL " and "ok   " labels are both five characters, and the cause and "to do" lines are
  // indented by five spaces to line up under the check name. Only the failure gets them.
  EXPECT_EQ(formatFinding(findings.all()[0]),
            "FAIL quote: get TDX quote: the kernel returned an empty quote\n"
            "     cause: " +
                std::string(trouble->cause) +
                "\n"
                "     to do: " +
                std::string(trouble->action) + "\n");
  EXPECT_EQ(formatFinding(findings.all()[1]), "ok   quote: get TDX quote: the kernel returned an empty quote\n");
  // One failure is enough for failed(), even though an ok finding follows it.
  EXPECT_TRUE(findings.failed());
}

// README.md holds the table between its two markers, as written here; when
// an entry changes, paste the text this test prints there.
TEST(Troubleshooting, TheReadmeStatesTheSameTexts) {
  // Both markers include their newline, so the compared section starts on the line after the first
  // marker and ends just before the second.
  const std::string begin = "<!-- troubleshooting table: src/check/troubleshooting.cpp -->\n";
  const std::string end = "<!-- end of the troubleshooting table -->\n";
  // readFile gives no value when the file cannot be read, and the ASSERT stops the test there.
  const std::optional<std::string> readme = testing::readFile(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  const std::size_t from = readme->find(begin);
  const std::size_t to = readme->find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // On a mismatch the message prints the whole expected section, ready to paste between the
  // markers.
  EXPECT_EQ(readme->substr(from + begin.size(), to - from - begin.size()), troubleshootingMarkdown())
      << "README.md's section should read:\n"
      << troubleshootingMarkdown();
}

// tdx-evidence(1) lists some of the same messages; where it does, its
// answer is the table's: the host's quote service, which is the status
// "not supported" reports, and not the driver's lack of a quote request.
TEST(Troubleshooting, TheManualGivesTheSameAnswerForAnUnavailableQuoteService) {
  const std::optional<std::string> manual =
      testing::readFile(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/man/tdx-evidence.1.in");
  ASSERT_TRUE(manual.has_value());
  // The manual gives each message as a bold troff line, and the text after it explains that
  // message.
  const std::string entry = ".B \"get TDX quote: request feature is not supported\"\n";
  const std::size_t at = manual->find(entry);
  ASSERT_NE(at, std::string::npos);
  // Its own entry, with no other message's text for it.
  EXPECT_EQ(manual->substr(at - 4, 4), ".TP\n");
  const std::size_t end = manual->find("\n.TP\n", at);
  // The text runs from after the bold line to the next paragraph's "\n.TP\n".
  const std::string text = manual->substr(at + entry.size(), end - at - entry.size());
  const Trouble* row = findTrouble("get TDX quote: request feature is not supported");
  ASSERT_NE(row, nullptr);
  // The table's cause and the manual's text must both name the host's quote service, not the
  // driver.
  EXPECT_NE(std::string(row->cause).find("the host reports its quote service as unavailable"), std::string::npos);
  EXPECT_EQ(text,
            "The host reports its quote service as unavailable to this trust domain (no\n"
            "quote generation connected to its VMM): have the host's operator start the\n"
            "quote generation service (QGS) or connect it to the guest, then run again.");
}

}  // namespace
}  // namespace tdx::check
