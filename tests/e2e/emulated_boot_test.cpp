// The boot that the emulated trust domain shows holds together: attest
// finds the CCEL where Linux puts it, without --ccel-event-log, and the
// quote's RTMRs are what the log's events replay to, on both routes, for
// root and for a user who is not root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "emulated_td.h"
#include "emulator/ccel.h"
#include "testing/event_log_builder.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tool_support/tool_text.h"

namespace tdx::e2e {
namespace {

// Every value of "key": "value" in a JSON document, in order.
std::vector<std::string> jsonValues(const std::string& json, const std::string& key) {
  // Looks for the exact text `"key": "`, so it depends on the tool's spacing. Each value runs to
  // the next double quote: {"a": "x", "a": "y"} with key a gives {"x", "y"}.
  std::vector<std::string> values;
  const std::string start = "\"" + key + "\": \"";
  for (std::size_t at = json.find(start); at != std::string::npos; at = json.find(start, at)) {
    at += start.size();
    // With no closing quote, find gives npos and substr takes the rest of the document.
    values.push_back(json.substr(at, json.find('"', at) - at));
  }
  return values;
}

// Reads two characters at a time and drops an odd last one: "a1b" gives {0xa1}. A pair that does
// not start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// What parse-quote shows of the quote in the attest document `attest`.
std::string parsedQuoteOf(const std::string& attest, const testing::TempDir& dir) {
  // Anything but exactly one quote that decodes gives an empty string, in which every field later
  // shows "(0 values)".
  const std::vector<std::string> quote = jsonValues(attest, "quoteBase64");
  if (quote.size() != 1) return "";
  const Result<std::vector<std::uint8_t>> bytes = base64Decode(quote[0]);
  if (!bytes.ok()) return "";
  testing::writeFile(dir.file("quote.bin"), *bytes);
  const testing::ProcessResult r =
      testing::runTool({"parse-quote", "--quote-file", dir.file("quote.bin"), "--output", dir.file("quote.json")});
  // When parse-quote fails, its stderr is returned instead, so the field lookups fail and show its
  // message.
  return r.exitCode == 0 ? testing::readFile(dir.file("quote.json")).value_or("") : r.err;
}

// Anything but exactly one match shows as "(N values)", so a missing or repeated field fails the
// comparison and says why.
std::string field(const std::string& json, const std::string& key) {
  const std::vector<std::string> values = jsonValues(json, key);
  return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
}

// A verifier's check: RTMR0 is the replay of the document's eventLog, RTMR1
// to RTMR3 those of the log's other events (RTMR3 where it has events of
// index 4), the rest the given values.
void expectConsistentEvidence(const std::string& attest, Bytes log, const testing::TempDir& dir,
                              const emulator::TdMeasurements& given = emulator::sampleMeasurements()) {
  const std::string parsed = parsedQuoteOf(attest, dir);
  std::vector<std::vector<std::uint8_t>> digests;
  // Every "digest" in document order; only the eventLog entries carry that key.
  for (const std::string& hex : jsonValues(attest, "digest")) digests.push_back(fromHex(hex));
  const std::vector<Bytes> views(digests.begin(), digests.end());
  // RTMR0 is replayed from the document's own eventLog rather than from the log file, so it checks
  // what attest reported.
  const Result<replay::RegisterValue> rtmr0 = replay::replayDigests(views);
  ASSERT_TRUE(rtmr0.ok()) << rtmr0.error().message();
  EXPECT_EQ(field(parsed, "rtmr0"), toLowerHex(*rtmr0)) << parsed;
  const Result<measurement_log::MeasurementLog> events = measurement_log::parseMeasurementLog(log);
  ASSERT_TRUE(events.ok()) << events.error().message();
  // RTMR3 is checked against the replay only when the log has index-4 events; the loop bound
  // becomes 4, otherwise 3.
  const bool rtmr3Logged = std::any_of(events->Events.begin(), events->Events.end(),
                                       [](const measurement_log::LogEvent& e) { return e.Index == 4; });
  for (unsigned rtmr = 1; rtmr < (rtmr3Logged ? 4 : 3); ++rtmr) {
    const Result<replay::RegisterValue> value = replay::replayLogRegister(*events, replay::ccelIndexOfRtmr(rtmr));
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(field(parsed, "rtmr" + std::to_string(rtmr)), toLowerHex(*value));
  }
  // With no index-4 events, the emulator keeps the given RTMR3, which is sampleMeasurements by
  // default.
  if (!rtmr3Logged) {
    EXPECT_EQ(field(parsed, "rtmr3"), toLowerHex(given.rtmrs[3]));
  }
  EXPECT_EQ(field(parsed, "mrtd"), toLowerHex(given.mrtd));
  EXPECT_EQ(field(parsed, "tdattributes"), toLowerHex(given.tdAttributes));
  // Every caller here attests with --report-data 00, and the field must read as 128 hex zeros.
  EXPECT_EQ(field(parsed, "reportData"), std::string(128, '0'));
}

// The real logs of tests/data/eventlogs, and whether the emulator can serve
// each: a log must parse, and every event of index 1 to 3 carry a SHA-384
// digest; the message it refuses the others with.
struct RealLog {
  const char* name;
  // The emulator's refusal message, which must match exactly; an empty one means the log is
  // served.
  const char* refusal;  // "" when it is served
};
// Served logs feed QuotesReplayTheServedLogOnBothRoutes; the others feed
// RefusesALogItCannotReplayInOneLine.
constexpr RealLog kRealLogs[] = {
    {"event-gce-ubuntu-2104-log.bin", ""},
    {"event-uefivar.bin", ""},
    {"event.bin", ""},
    {"event-arch-linux.bin", "RTMR0: event 10 (EV_SEPARATOR) of index 1 carries no SHA-384 digest"},
    {"event-uefi-sha1-log.bin", "RTMR0: event 7 (EV_SEPARATOR) of index 1 carries no SHA-384 digest"},
    {"event-uefiaction.bin", "RTMR3: event 0 (EV_EFI_ACTION) of index 4 carries no SHA-384 digest"},
    {"event-uefiservices.bin", "RTMR1: event 0 (EV_EFI_BOOT_SERVICES_DRIVER) of index 2 carries no SHA-384 digest"},
    {"specid-vendordata.bin", "failed to parse spec ID event: reading vendor info, expected 4 remaining bytes, got 0"},
};

struct Route {
  const char* name;
  std::vector<std::string> options;
};
// The configfs route takes the default root; the device route makes the root absent and adds the
// device.
const Route kRoutes[] = {{"configfs", {}}, {"device", {"--root=absent", "--device"}}};

class EmulatedBoot : public ::testing::Test {
 protected:
  void SetUp() override { TDX_REQUIRE_EMULATED_TD(); }

  // No --ccel-event-log is passed, so the tool must find the CCEL itself, where the emulator
  // serves it.
  TdRun attest(const std::vector<std::string>& options) {
    return runToolInTd(options, {"attest", "--report-data", "00", "--output", dir_.file("attest.json")});
  }

  testing::TempDir dir_;
};

TEST_F(EmulatedBoot, QuotesReplayTheServedLogOnBothRoutes) {
  // An empty path means no --ccel, and the emulator serves its built-in sample, which is compared
  // against samples/ccel.bin.
  std::vector<std::pair<std::string, std::string>> logs = {{"the sample (built in)", ""}};
  for (const RealLog& log : kRealLogs) {
    // Only logs with an empty refusal are served.
    if (*log.refusal == '\0') logs.emplace_back(log.name, testing::sharedTestData() + "/eventlogs/" + log.name);
  }
  const std::vector<std::uint8_t> sample =
      testing::readBytes(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin");
  for (const auto& [name, path] : logs) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(name + " through " + route.name);
      std::vector<std::string> options = route.options;
      if (!path.empty()) options.push_back("--ccel=" + path);
      const TdRun run = attest(options);
      ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
      EXPECT_EQ(run.result.err, "");
      const std::string document = testing::readFile(dir_.file("attest.json")).value_or("");
      expectConsistentEvidence(document, path.empty() ? Bytes(sample) : Bytes(testing::readBytes(path)), dir_);
    }
  }
}

// With all four RTMRs, MRTD and TD attributes given, the quote carries them and neither the replay
// nor the defaults. "0000001000000001" reads as bytes 00 00 00 10 00 00 00 01, and 96 '2's make 48
// bytes of 0x22.
TEST_F(EmulatedBoot, GivenMeasurementsReplaceTheReplayAndTheDefaults) {
  emulator::TdMeasurements given{};
  std::vector<std::string> options{"--td-attributes=0000001000000001", "--mrtd=" + std::string(96, '2')};
  given.tdAttributes = {0, 0, 0, 0x10, 0, 0, 0, 1};
  given.mrtd.fill(0x22);
  for (unsigned i = 0; i < 4; ++i) {
    // RTMR i is 48 bytes of 0x40+i (RTMR0 of 0x40, RTMR3 of 0x43), passed as the same lower hex.
    given.rtmrs[i].fill(static_cast<std::uint8_t>(0x40 + i));
    options.push_back("--rtmr" + std::to_string(i) + "=" + toLowerHex(given.rtmrs[i]));
  }
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    std::vector<std::string> all = options;
    all.insert(all.end(), route.options.begin(), route.options.end());
    const TdRun run = attest(all);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    const std::string parsed = parsedQuoteOf(testing::readFile(dir_.file("attest.json")).value_or(""), dir_);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(field(parsed, "rtmr" + std::to_string(i)), toLowerHex(given.rtmrs[i]));
    EXPECT_EQ(field(parsed, "mrtd"), toLowerHex(given.mrtd));
    EXPECT_EQ(field(parsed, "tdattributes"), toLowerHex(given.tdAttributes));
  }
}

TEST_F(EmulatedBoot, RefusesALogItCannotReplayInOneLine) {
  for (const RealLog& log : kRealLogs) {
    if (*log.refusal == '\0') continue;
    const std::string path = testing::sharedTestData() + "/eventlogs/" + log.name;
    // The emulator is run directly; 125 and a single line of stderr are its refusal.
    const testing::ProcessResult r =
        testing::runProcess(emulatorPath(), {emulatorPath(), "--ccel=" + path, "--", "/bin/true"});
    EXPECT_EQ(r.exitCode, 125) << log.name;
    EXPECT_EQ(r.err, "tdx-emulated-td: cannot replay the event log " + quote(path) + ": " + log.refusal + "\n");
  }
  // RTMR3 given, its events are not replayed.
  const std::string rtmr3Unreplayable = testing::sharedTestData() + "/eventlogs/event-uefiaction.bin";
  // event-uefiaction.bin fails only on its index-4 event; with --rtmr3 given, that event is not
  // replayed, so the emulator runs /bin/true and exits 0.
  const testing::ProcessResult given = testing::runProcess(
      emulatorPath(),
      {emulatorPath(), "--ccel=" + rtmr3Unreplayable, "--rtmr3=" + std::string(96, '0'), "--", "/bin/true"});
  EXPECT_EQ(given.exitCode, 0) << given.err;
}

// Reads a little-endian value, starting from the most significant byte: {0x38, 0, 0, 0} at offset
// 0 with size 4 gives 56. bytes.at throws past the end.
std::uint64_t le(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = v << 8 | bytes.at(offset + i);
  return v;
}

TEST_F(EmulatedBoot, ShowsTheCcelTableAndLogAreaAndTheTdxGuestFlagAsLinuxDoes) {
  testing::EventLogBuilder small;
  small.specId().event(
      testing::AgileEvent{1, testing::kEvSeparator, {{testing::kAlgSha384, testing::madeUpDigest(1, 48)}}});
  const std::string log = dir_.file("boot.bin");
  testing::writeFile(log, small.bytes());
  // Only stat writes to stdout, one "mode uid" line per file, plus "writable" if the write
  // succeeds. So stdout of "400 0\n400 0\n" also shows that the write was refused.
  const std::string script =
      "cd \"$1\" && cat /sys/firmware/acpi/tables/CCEL >table && cat /sys/firmware/acpi/tables/data/CCEL >area && "
      "stat -c '%a %u' /sys/firmware/acpi/tables/CCEL /sys/firmware/acpi/tables/data/CCEL && "
      "grep -c '^flags.*: .* tdx_guest' /proc/cpuinfo >flagged && grep -c '^flags' /proc/cpuinfo >flags && "
      "if echo x 2>/dev/null >/sys/firmware/acpi/tables/data/CCEL; then echo writable; fi";
  // The log, then the fill up to the 64 KiB of one block; by default the
  // sample, whole.
  std::vector<std::uint8_t> ones = small.bytes();
  std::vector<std::uint8_t> zeros = small.bytes();
  // By default, the area after the log is filled with 0xff up to 65536 bytes; --ccel-fill=zero
  // fills it with zeros.
  ones.resize(65536, 0xff);
  zeros.resize(65536, 0x00);
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::uint8_t>>> cases = {
      {{"--ccel=" + log}, ones},
      {{"--ccel=" + log, "--ccel-fill=zero"}, zeros},
      {{}, testing::readBytes(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin")},
  };
  for (const auto& [options, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const TdRun run = runInTd(options, {"/bin/sh", "-c", script, "sh", dir_.path()});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "400 0\n400 0\n");
    const std::vector<std::uint8_t> table = testing::readBytes(dir_.file("table"));
    const std::vector<std::uint8_t> area = testing::readBytes(dir_.file("area"));
    ASSERT_EQ(table.size(), 56U);
    EXPECT_EQ(std::string(table.begin(), table.begin() + 4), "CCEL");
    EXPECT_EQ(le(table, 4, 4), 56U);
    // The ACPI rule that all of a table's bytes sum to 0 modulo 256.
    EXPECT_EQ(std::accumulate(table.begin(), table.end(), 0U) % 256, 0U);
    EXPECT_EQ(table[36], 2);  // TDX
    // The table's length field must equal the area's size, and its address field must be
    // kLogAreaStart.
    EXPECT_EQ(le(table, 40, 8), area.size());
    EXPECT_EQ(le(table, 48, 8), emulator::kLogAreaStart);
    EXPECT_EQ(area, expected);
    // Every flags line must have tdx_guest. The count must not be zero, or the comparison would
    // pass on 0 against 0.
    EXPECT_EQ(testing::readFile(dir_.file("flagged")), testing::readFile(dir_.file("flags")));
    EXPECT_NE(testing::readFile(dir_.file("flags")), "0\n");
  }
}

TEST_F(EmulatedBoot, RunsForAUserWhoIsNotRoot) {
  // As root, the directory is given to kUnprivileged so that the dropped user can write in it. Not
  // as root, chown to another uid is expected to fail with -1.
  ASSERT_EQ(::chown(dir_.path().c_str(), kUnprivileged, kUnprivileged), ::geteuid() == 0 ? 0 : -1);
  const std::string output = dir_.file("attest.json");
  const AsUser run = asUnprivilegedUser(
      {emulatorPath(), "--", testing::toolPath(), "attest", "--report-data", "00", "--output", output});
  if (!run.why.empty()) GTEST_SKIP() << run.why;
  const testing::ProcessResult r = testing::runProcess(run.argv[0], run.argv, {.cwd = dir_.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // The document belongs to the user who ran the tool: kUnprivileged when the launcher is root,
  // otherwise the caller.
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? kUnprivileged : ::geteuid()) << "the document is the user's own";
  const std::vector<std::uint8_t> sample =
      testing::readBytes(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin");
  expectConsistentEvidence(testing::readFile(output).value_or(""), sample, dir_);
}

// An agent that drops root inside the trust domain sees what it would see in
// a guest: the report root (0755) and the device (0600), both root's; the
// kernel refuses it what needs root: the entry's mkdir, the device's open,
// the CCEL's read, and so attest.
TEST_F(EmulatedBoot, AProcessThatIsNotRootIsRefusedOnlyWhereTheKernelRefusesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process drops privileges inside only where the launcher runs as root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing (util-linux)";
  const std::string user = std::to_string(kUnprivileged);
  // Each sed keeps only what follows the last ": " of an error, and entry numbers become E, so the
  // output does not vary between runs.
  const std::string script =
      "R=/sys/kernel/config/tsm/report; stat -c '%a %u %g %F' $R /dev/tdx_guest 2>&1 | sed 's/.*: //'; "
      "mkdir $R/e 2>&1 | sed 's/.*: //'; cat /dev/tdx_guest 2>&1 | sed 's/.*: //'; "
      "cat /sys/firmware/acpi/tables/data/CCEL 2>&1 >/dev/null | sed 's/.*: //'; "
      "\"$0\" attest --report-data 00 --output /dev/null --ccel-event-log /dev/null 2>&1 | sed 's/entry[0-9][0-9]*/E/'";
  // The device is a regular empty file, mode 600, owned by root.
  const std::string device = "600 0 0 regular empty file\n";
  const std::string refusals = "Permission denied\nPermission denied\n";
  // With the default root, stat shows a 755 directory and mkdir is refused. With --root=absent,
  // both report a missing file, and the tool reports that neither route is available.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--device"},
       "755 0 0 directory\n" + device + "Permission denied\n" + refusals +
           "error: get TDX quote: could not create report entry in configfs: mkdir " + kReportRoot +
           "/E: permission denied\n"},
      {{"--root=absent", "--device"},
       "No such file or directory\n" + device + "No such file or directory\n" + refusals +
           "error: get TDX quote: neither TDX device, nor ConfigFs is available to fetch attestation quote\n"},
  };
  for (const auto& [options, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const TdRun run = runInTd(options, {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                        "--", "/bin/sh", "-c", script, testing::toolPath()});
    // The last pipeline is sed, so the script exits 0 even though attest failed; the failure shows
    // only in the output.
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(run.result.out, out);
  }
}

TEST_F(EmulatedBoot, SaysInOneLineWhyAUserCannotRunIt) {
  // The node is made with mode 0600, so the dropped user cannot open /dev/fuse, and the emulator
  // must say so in one line and exit 125.
  const AsUser run = asUnprivilegedUser({emulatorPath(), "--", "/bin/true"}, "0600");
  if (!run.why.empty()) GTEST_SKIP() << run.why;
  const testing::ProcessResult r = testing::runProcess(run.argv[0], run.argv);
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_EQ(r.err, "tdx-emulated-td: not root, and /dev/fuse is not readable and writable by uid " +
                       std::to_string(::geteuid() == 0 ? kUnprivileged : ::geteuid()) +
                       " (permission denied): FUSE without root needs it mode 0666, as Debian's udev rules make "
                       "it; or run as root\n");
}

}  // namespace
}  // namespace tdx::e2e
