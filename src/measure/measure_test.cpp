/*
 * Tests tdx-evidence-measure's run against FakeKernel, which records calls, fails or interrupts
 * chosen ones, and models files, modes, owners, locks, syncs and the measurement registers; the
 * last test runs the built executable on real files. The Measure fixture boots a fake whose RTMR3
 * holds a given value and offers helpers to run subcommands and read back the log and the
 * register. The tests cover: extend's ordering of lock, sync and register write; finding and
 * repairing a crash between append and extend; show's text and JSON; signals before and after the
 * append; lock contention; each error message; and the evidence document.
 */
#include "measure/measure.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/runtime_log.h>
#include <tdx-evidence/text.h>
#include "measure/log_file.h"
#include "testing/event_log_builder.h"
#include "testing/fake_kernel.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::measure {
namespace {

using testing::FakeKernel;
using testing::Op;

// Same path as kDefaultLog, so runs without --log use this file.
constexpr const char* kLog = "/run/tdx-evidence/runtime.log";
constexpr const char* kRepair = "'tdx-evidence-measure show --repair' marks it";

// One run's result: the error message, empty when the run succeeded, and whatever was appended to
// the output.
struct Outcome {
  std::string error;  // empty on success
  std::string output;
};

// Joins byte vectors in order; used to build the exact log and event-log bytes expected.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lowercase hex of a register value, as the messages and listings print it.
std::string hexOf(const replay::RegisterValue& v) { return toLowerHex(v); }

class Measure : public ::testing::Test {
 protected:
  // Each test starts with RTMR3 all zero. The refusal test shows that zero is also the replay of
  // no records (96 '0' digits).
  Measure() { boot(replay::RegisterValue{}); }

  // The registers of a boot whose RTMR3 holds `rtmr3`.
  void boot(const replay::RegisterValue& rtmr3) {
    // The sample measurements are kept except RTMR3. /run is made so that opening the log for
    // append can create /run/tdx-evidence under it.
    emulator::TdMeasurements m = emulator::sampleMeasurements();
    m.rtmrs[3] = rtmr3;
    k_.enableMeasurementRegisters(m);
    k_.addDirectory("/run", 0755);
  }

  // Prepends the program name, as main passes argv whole, and turns a failed Status into its
  // message.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "tdx-evidence-measure");
    Outcome o;
    const Status s = measure::run(args, k_, o.output);
    if (!s.ok()) o.error = s.error().message();
    return o;
  }
  // Uses domain "agent" and operation "load", so the event text is "agent load CONTENT"; `more`
  // appends extra flags.
  Outcome extend(const std::string& content, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"extend", "--domain", "agent", "--operation", "load", "--content", content};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  // The register's value as the fake's emulated registers hold it, not as read through the tool.
  replay::RegisterValue rtmr3() { return k_.measurementRegisters()->value(emulator::Register::kRtmr3); }
  // A missing log reads as no bytes.
  std::vector<std::uint8_t> logBytes() { return k_.file(kLog).value_or(std::vector<std::uint8_t>{}); }
  // Dereferences the parse result, so this is called only where the log is expected to parse.
  std::vector<runtime_log::Record> records() { return *runtime_log::parseLog(logBytes()); }

  FakeKernel k_;
};

// The hook runs at the moment of each RTMR3 write and records whether the log's lock was held then
// and whether the log's synced content equalled its current content.
TEST_F(Measure, ExtendAppendsAndSyncsUnderTheLockBeforeTheRegisterIsWritten) {
  std::vector<std::string> seen;
  k_.onCall([&](const testing::Call& call) {
    if (call.op == Op::kWriteFile && call.path == kRtmr3File) {
      seen.push_back(std::string(k_.lockOn(kLog) == std::optional<bool>(true) ? "locked" : "unlocked") +
                     (k_.syncedContent(kLog) == k_.file(kLog) ? ", synced" : ", not synced"));
    }
  });
  ASSERT_EQ(extend("image sha256:aa").error, "");
  ASSERT_EQ(extend("key 2").error, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"locked, synced", "locked, synced"}));
  // nullopt: no lock remains on the log after the runs.
  EXPECT_EQ(k_.lockOn(kLog), std::nullopt);  // released
  EXPECT_EQ(logBytes(), concat({runtime_log::logHeader(), runtime_log::eventRecord("agent load image sha256:aa"),
                                runtime_log::eventRecord("agent load key 2")}));
  EXPECT_EQ(rtmr3(), runtime_log::replayRecords(records()));
  // The directory is made 0700 and the log 0600, as LogFile's open requires for append.
  EXPECT_EQ(k_.mode("/run/tdx-evidence"), 0700U);
  EXPECT_EQ(k_.mode(kLog), 0600U);
  // Every descriptor opened during the runs was closed.
  EXPECT_TRUE(k_.openFiles().empty());
}

TEST_F(Measure, ACrashBetweenAppendAndExtendIsFoundAndRepaired) {
  ASSERT_EQ(extend("one").error, "");
  // From here the RTMR3 write fails with EIO, after the second record has been appended and
  // synced.
  k_.fail(Op::kWriteFile, kRtmr3File, EIO, 1, "write");
  EXPECT_EQ(extend("two").error, std::string("extend RTMR3: write ") + kRtmr3File +
                                     ": input/output error; the record stays in the log, not extended: " + kRepair);
  const std::string found =
      "the last record of the run-time log \"/run/tdx-evidence/runtime.log\" (record 1, "
      "\"agent load two\") was appended but never extended into RTMR3, a run having stopped "
      "between the two: " +
      std::string(kRepair) + ", and extend goes on after that";
  const std::vector<std::uint8_t> crashed = logBytes();
  // A third extend finds the unextended record, refuses, and leaves the log byte for byte as the
  // crash left it.
  EXPECT_EQ(extend("three").error, found);
  EXPECT_EQ(logBytes(), crashed);  // refused, nothing appended
  const Outcome shown = run({"show"});
  EXPECT_EQ(shown.error, found);
  EXPECT_NE(shown.output.find("record 1: \"agent load two\" sha384:"), std::string::npos) << shown.output;

  const Outcome repaired = run({"show", "--repair"});
  EXPECT_EQ(repaired.error, "");
  // The repaired listing flags record 1 as never extended and follows it with the mark, record 2.
  EXPECT_NE(repaired.output.find(" (never extended)\nrecord 2: EV_NO_ACTION marks record 1 as never extended\n"),
            std::string::npos)
      << repaired.output;
  EXPECT_EQ(run({"show", "--repair"}).output, repaired.output);  // nothing more to mark
  // After the mark, extend goes on: the log holds one, two, the mark and three, and RTMR3 equals
  // their replay, which leaves out the marked record.
  ASSERT_EQ(extend("three").error, "");
  const std::vector<runtime_log::Record> r = records();
  ASSERT_EQ(r.size(), 4U);
  EXPECT_TRUE(r[1].Unextended);
  EXPECT_EQ(rtmr3(), runtime_log::replayRecords(r));
  EXPECT_EQ(run({"show"}).error, "");
}

TEST_F(Measure, ShowListsTheRecordsAndWritesThemAsJson) {
  ASSERT_EQ(extend("a \"quoted\" text").error, "");
  const Outcome shown = run({"show", "--json", "/out.json"});
  ASSERT_EQ(shown.error, "");
  const std::string digest = hexOf(records()[0].Digest);
  const std::string value = hexOf(rtmr3());
  EXPECT_EQ(shown.output,
            "run-time log \"/run/tdx-evidence/runtime.log\": 1 records\nrecord 0: "
            "\"agent load a \\\"quoted\\\" text\" sha384:" +
                digest + "\nreplay: " + value + "\nRTMR3:  " + value + "\n");
  EXPECT_EQ(*k_.fileText("/out.json"),
            "{\n  \"log\": \"/run/tdx-evidence/runtime.log\",\n  \"records\": [\n    {\n"
            "      \"position\": 0,\n      \"type\": \"EV_EVENT_TAG\",\n      \"digest\": \"" +
                digest +
                "\",\n      \"text\": \"agent load a \\\"quoted\\\" text\",\n"
                "      \"extended\": true\n    }\n  ],\n  \"replay\": \"" +
                value + "\",\n  \"rtmr3\": \"" + value + "\",\n  \"agreement\": \"agrees\"\n}\n");
}

// A SIGTERM raised when the lock is taken ends the run before the append; the log keeps its
// earlier bytes.
TEST_F(Measure, ASignalStopsTheRunBeforeTheAppendButNotAfterIt) {
  ASSERT_EQ(extend("one").error, "");
  const std::vector<std::uint8_t> before = logBytes();
  k_.onCall([&](const testing::Call& call) {
    if (call.op == Op::kLock) k_.interrupt(SIGTERM);
  });
  EXPECT_EQ(extend("two").error, "interrupted by SIGTERM");
  EXPECT_EQ(logBytes(), before);

  // A fresh kernel, where the log is created with its header.
  k_ = FakeKernel();
  boot(replay::RegisterValue{});
  bool appended = false;
  k_.onCall([&](const testing::Call& call) {
    if (call.op == Op::kSync && appended) k_.interrupt(SIGTERM);
    // The first WriteAll writes the new log's header. Only a write of any other size, the record,
    // sets `appended`, so the SIGTERM comes at the record's sync.
    if (call.op == Op::kWriteAll) appended = call.bytes.size() != runtime_log::logHeader().size();
  });
  // Despite that signal the run completes the extension and succeeds with one record extended.
  EXPECT_EQ(extend("two").error, "");
  EXPECT_EQ(rtmr3(), runtime_log::replayRecords(records()));
  EXPECT_EQ(records().size(), 1U);
}

TEST_F(Measure, AWriterWaitsForTheLockThatAnotherHolds) {
  ASSERT_EQ(extend("one").error, "");
  // A second descriptor takes the exclusive lock, as another run would.
  const Result<int> other = k_.openAt(kWorkingDirectory, kLog, O_RDWR | O_APPEND, 0, 0);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(k_.lock(*other, true).ok());
  // The fake cannot wait: the lock call fails where Linux would block.
  EXPECT_EQ(extend("two").error,
            "run-time log \"/run/tdx-evidence/runtime.log\": lock: resource temporarily unavailable");
  EXPECT_EQ(records().size(), 1U);
  // After the other holder releases its lock, the same extend succeeds.
  k_.release(*other);
  EXPECT_EQ(extend("two").error, "");
}

// One failure scenario: an optional setup on the fresh fake kernel, the arguments, and the exact
// expected message.
struct ErrorCase {
  const char* name;
  std::function<void(FakeKernel&)> setup;
  std::vector<std::string> args;  // after the program name; extend of "c" when empty
  std::string error;
};

// Each case gets a fresh kernel booted with RTMR3 zero before its setup, so no case sees another's
// files or hooks.
TEST_F(Measure, EveryErrorSaysItsCause) {
  const std::string log = "run-time log \"/run/tdx-evidence/runtime.log\": ";
  replay::RegisterValue other{};
  other.fill(0xa3);
  const std::vector<ErrorCase> cases = {
      {"not root",
       [](FakeKernel& k) { k.setIdentity(1000, 1000); },
       {},
       "extend needs root: RTMR3's file and the run-time log are root's (this is user 1000)"},
      {"no registers",
       [](FakeKernel& k) { k.remove(testing::kFakeMeasurements); },
       {},
       "no measurement registers at /sys/devices/virtual/misc/tdx_guest/measurements: Linux 6.16 and later show "
       "them there with the TDX guest driver; an older kernel has no upstream way to extend RTMR3"},
      {"a link",
       [](FakeKernel& k) {
         // The real target file exists, so only the link itself is the reason for the refusal.
         k.addFile("/elsewhere", runtime_log::logHeader(), 0600);
         k.addDirectory("/run/tdx-evidence", 0700);
         k.addMagicLink(kLog, "/elsewhere");
       },
       {},
       log + "is a symbolic link, not a regular file"},
      {"a FIFO", [](FakeKernel& k) { k.addSpecial(kLog, 0600); }, {}, log + "is a FIFO, not a regular file"},
      {"another's log",
       [](FakeKernel& k) {
         // A 0600 log with a header whose only fault is its owner.
         k.addFile(kLog, runtime_log::logHeader(), 0600);
         k.setOwner(kLog, 1000, 1000);
       },
       {},
       log + "it is owned by user 1000, not by user 0 who runs this"},
      {"a log others write",
       [](FakeKernel& k) { k.addFile(kLog, runtime_log::logHeader(), 0666); },
       {},
       log + "it may be written by its group or others (mode 0666)"},
      {"another's directory",
       [](FakeKernel& k) {
         // An existing 0700 directory whose owner is not the user running the tool.
         k.addDirectory("/run/tdx-evidence", 0700);
         k.setOwner("/run/tdx-evidence", 1000, 1000);
       },
       {},
       log + "its directory is owned by user 1000, not by user 0 who runs this"},
      {"beyond the bound",
       nullptr,
       {"extend", "--domain", "d", "--operation", "o", "--content", "c", "--max-log-size", "100"},
       log + "would grow to 144 bytes, beyond its limit of 100 bytes (--max-log-size): nothing was appended"},
      {"a log beyond the bound",
       [](FakeKernel& k) { k.addFile(kLog, std::vector<std::uint8_t>(200, 1), 0600); },
       {"extend", "--domain", "d", "--operation", "o", "--content", "c", "--max-log-size", "100"},
       log + "read /run/tdx-evidence/runtime.log: larger than the limit of 100 bytes"},
      {"a log of garbage",
       [](FakeKernel& k) { k.addFile(kLog, std::vector<std::uint8_t>(40, 1), 0600); },
       {},
       log + "parse: the log does not start with a Spec ID event"},
      {"EINVAL",
       [](FakeKernel& k) { k.fail(Op::kWriteFile, kRtmr3File, EINVAL, 0, "write"); },
       {},
       std::string("extend RTMR3: write ") + kRtmr3File +
           ": invalid argument (the kernel refused the digest); the "
           "record stays in the log, not extended: " +
           kRepair},
      {"extended meanwhile",
       [](FakeKernel& k) {
         // `wrote` is the mutable lambda's own copy. After the RTMR3 write, the next read of RTMR3
         // first extends it with 48 bytes of 7, so the value read back is not the expected replay.
         bool wrote = false;
         k.onCall([&k, wrote](const testing::Call& call) mutable {
           if (call.op == Op::kWriteFile && call.path == kRtmr3File) wrote = true;
           if (call.op == Op::kReadFile && call.path == kRtmr3File && wrote) {
             static_cast<void>(k.measurementRegisters()->write(*emulator::registerFileNamed("rtmr3:sha384"),
                                                               std::vector<std::uint8_t>(48, 7), 0));
             wrote = false;
           }
         });
       },
       {},
       "RTMR3 did not change as expected: it holds "},
      {"bad size",
       nullptr,
       {"show", "--max-log-size", "12x"},
       "invalid value \"12x\" for --max-log-size: expected a number of bytes"},
      {"too big a bound",
       nullptr,
       {"show", "--max-log-size", "0x40000001"},
       "--max-log-size 0x40000001 is beyond the most it may be, 1 GiB"},
      {"a space",
       nullptr,
       {"extend", "--domain", "a b", "--operation", "o", "--content", "c"},
       "the domain \"a b\" holds a space"},
      {"missing", nullptr, {"extend", "--domain", "d", "--content", "c"}, "missing required flag --operation"},
      {"left over", nullptr, {"show", "extra"}, "unexpected argument \"extra\""},
      {"help", nullptr, {"show", "--help"}, "help requested: see 'man tdx-evidence-measure'"},
      {"repair as a user",
       [](FakeKernel& k) { k.setIdentity(1000, 1000); },
       {"show", "--repair"},
       "show --repair needs root: RTMR3's file and the run-time log are root's (this is user 1000)"},
  };
  // An empty args list means extend with content "c".
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    k_ = FakeKernel();
    boot(replay::RegisterValue{});
    if (c.setup) c.setup(k_);
    const Outcome o = c.args.empty() ? extend("c") : run(c.args);
    // The message of "extended meanwhile" ends in register values, so only its fixed beginning is
    // compared.
    if (std::string(c.name) == "extended meanwhile") {
      EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(o.error, c.error);
    }
  }
}

// RTMR3 starts at 0xa3 in each byte while the log is new. No prefix of the empty log replays to
// that value, so extend refuses and appends nothing.
TEST_F(Measure, ARegisterThatTheLogDoesNotExplainIsRefused) {
  replay::RegisterValue other{};
  other.fill(0xa3);
  k_ = FakeKernel();
  boot(other);
  const std::string zero(96, '0');
  EXPECT_EQ(extend("one").error,
            "RTMR3 does not hold the replay of the run-time log \"/run/tdx-evidence/runtime.log\": RTMR3 is " +
                hexOf(other) + ", the replay " + zero +
                "; no part of the log replays to it: RTMR3 was extended without this log (by another program, or the "
                "log is not this boot's); nothing was changed");
  EXPECT_EQ(records().size(), 0U);
}

// Two extends add records; evidence must hold the sample CCEL's events followed by exactly the
// log's record bytes, and a quote over the report data.
TEST_F(Measure, EvidenceIsTheCcelFollowedByTheRecordsAndTheQuote) {
  k_.enableTsmReport();
  k_.addFile("/sys/firmware/acpi/tables/data/CCEL", testing::sampleCcel(), 0400);
  ASSERT_EQ(extend("one").error, "");
  ASSERT_EQ(extend("two").error, "");
  ASSERT_EQ(run({"evidence", "--report-data", "0x0102", "--output", "/evidence.json"}).error, "");
  const nlohmann::json doc = nlohmann::json::parse(*k_.fileText("/evidence.json"));
  const std::vector<std::uint8_t> eventLog = *base64Decode(doc["cc_eventlog"].get<std::string>());
  const std::vector<std::uint8_t> log = logBytes();
  const std::vector<std::uint8_t> records(log.begin() + static_cast<std::ptrdiff_t>(runtime_log::logHeader().size()),
                                          log.end());
  EXPECT_EQ(eventLog, concat({testing::sampleCcelEvents().bytes(), records}));
  // The report data "0x0102" decodes to the bytes 1 and 2, followed by 62 zero bytes to fill 64.
  std::vector<std::uint8_t> reportData(64);
  reportData[0] = 1;
  reportData[1] = 2;
  EXPECT_EQ(*base64Decode(doc["quote"].get<std::string>()), testing::defaultTsmQuote(reportData));
  // The combined log parses, and its index-4 events are the records.
  const Result<measurement_log::MeasurementLog> parsed = measurement_log::parseMeasurementLog(eventLog);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Result<std::vector<runtime_log::Record>> found = runtime_log::recordsOf(parsed->Events);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(runtime_log::replayRecords(*found), rtmr3());
}

// --- the executable ---

testing::ProcessResult measureTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tdx-evidence-measure"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(TDX_EVIDENCE_MEASURE_BIN, argv);
}

// Runs the built executable against real files: a symbolic link, a FIFO and /dev/zero are each
// refused with exit code 1, nothing on standard output, and one error line.
TEST(MeasureTool, RefusesLinksFifosAndDevicesAsTheLog) {
  const testing::TempDir dir;
  testing::writeFile(dir.file("real.log"), runtime_log::logHeader(), 0600);
  ASSERT_EQ(::symlink("real.log", dir.file("link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("link.log"), "is a symbolic link, not a regular file"},
      {dir.file("fifo.log"), "is a FIFO, not a regular file"},
      {"/dev/zero", "is a character device, not a regular file"},
  };
  for (const auto& [path, cause] : cases) {
    const testing::ProcessResult r = measureTool({"show", "--log", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: run-time log " + quote(path) + ": " + cause + "\n");
    EXPECT_EQ(r.out, "");
  }
  // With no arguments at all, the first line of stderr is the missing-subcommand error; the usage
  // lines follow it.
  const testing::ProcessResult none = measureTool({});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err.substr(0, none.err.find('\n')),
            "error: missing subcommand: expected 'extend', 'show' or 'evidence'");
}

}  // namespace
}  // namespace tdx::measure
