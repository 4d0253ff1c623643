// The guest checks on the fake kernel: a healthy guest, and each state that
// stops attest or makes its evidence disagree, with the findings it gives
// and no report entry left behind.
#include "check/guest.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "check/live_registers.h"
#include "check/troubleshooting.h"
#include "emulated_platform/quote_builder.h"
#include "kernel_model/faults.h"
#include "testing/configfs_failures.h"
#include "testing/event_log_builder.h"
#include "testing/fake_kernel.h"

namespace tdx::check {
namespace {

using testing::FakeKernel;
using testing::Op;

constexpr std::size_t kTdAttributesOffset = 168;
constexpr std::size_t kReportDataOffset = 568;
constexpr std::size_t kMrtdOffset = 184;
constexpr std::size_t kRtmr0Offset = 376;
constexpr std::size_t kRtmrSize = 48;
// The request number the fake /dev/tdx_guest handler accepts; any other request gets ENOTTY from
// the handler installed in the Guest constructor.
constexpr unsigned long kGetReport = 0xC4405401;
constexpr const char* kCcel = "/ccel";
// A /proc status with every Uid and Gid field 0, so the check sees a root run; kUserStatus swaps
// in 1000 wherever a test needs a run that is not root's.
constexpr const char* kRootStatus = "Name:\tcheck\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n";
// A mount table with sysfs and no configfs line; the default for every Guest, which tests of the
// configfs route replace or remove.
constexpr const char* kSysfsMount = "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n";
constexpr const char* kUserStatus = "Name:\tcheck\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n";

// A deadline that never waits: arm records the limit and expires at once only if expireAtOnce was
// set beforehand, and elapsed reports a fixed 250 ms whatever was armed.
class FakeDeadline final : public Deadline {
 public:
  // Tests read limit_ afterwards, as the healthy test does with its 60 s, to see what the check
  // armed.
  void arm(std::chrono::milliseconds limit) override {
    limit_ = limit;
    // expireAtOnce must be set before checkGuest arms, because its value is copied here, not read
    // later by expired().
    expired_ = expireAtOnce;
  }
  void disarm() override { ++disarms; }
  [[nodiscard]] bool expired() const override { return expired_; }
  [[nodiscard]] std::chrono::milliseconds elapsed() const override { return std::chrono::milliseconds(250); }

  bool expireAtOnce = false;
  int disarms = 0;
  std::chrono::milliseconds limit_{};

 private:
  bool expired_ = false;
};

// The setup of the TDX guest driver's measurement registers: the file
// `file` ("mrtd:sha384", "rtmr0:sha384" ...) of the measurements
// directory, holding `content` (a register's 48 raw bytes, or anything
// else), the RTMRs' writable by root.
void serveRegisterFile(FakeKernel& kernel, const std::string& file, Bytes content) {
  // The RTMR files get mode 0644 and every other register 0444; `content` is copied as is, so a
  // wrong-sized buffer reaches the check unchanged.
  kernel.addFile(std::string(kMeasurementsDirectory) + "/" + file,
                 std::vector<std::uint8_t>(content.begin(), content.end()), file.starts_with("rtmr") ? 0644 : 0444);
}

// A guest: the CPU flag, configfs TSM reports whose quote binds the inblob
// and carries the CCEL's RTMRs, an upstream TDX guest device, measurement
// registers that hold the quote's values and the sample CCEL. Each test
// changes one part.
struct Guest {
  // Every file a healthy run reads is installed here, so a test changes one part after
  // construction and leaves the rest healthy.
  Guest() {
    kernel.addFile(kCpuInfo, "processor\t: 0\nflags\t\t: fpu tsc tdx_guest x2apic\n");
    kernel.addFile(kOsRelease, "6.8.0-test\n");
    kernel.addFile(kProcessStatus, kRootStatus);
    kernel.addFile(kMounts, kSysfsMount);
    options.ccelPath = kCcel;
    // MRTD is 48 bytes of 0x3c; MrtdAndRtmr1Differ rebuilds that value to know what the register
    // file still holds after the quote's copy is changed.
    mrtd.fill(0x3c);
    // useCcel also serves the register files, so it runs after mrtd is filled and before the TSM
    // report is enabled.
    useCcel(testing::sampleCcel());
    testing::TsmReportOptions tsm;
    // The quote is built when the kernel produces it, not now, so changes a test makes to mrtd,
    // rtmrs, tdAttributes or the flags after construction reach the quote but not the register
    // files already served.
    tsm.quote = [this](Bytes inblob) { return quoteFor(inblob); };
    kernel.enableTsmReport(tsm);
    // Accepts only kGetReport and answers 0 without filling the report; tests that need a refusal
    // replace this handler or make the open fail.
    kernel.addDevice("/dev/tdx_guest", [](unsigned long request, void*) -> Result<int> {
      if (request == kGetReport) return 0;
      return Error::fromErrno(ENOTTY);
    });
  }

  // The registers as the quote reports them.
  void serveRegisters() {
    serveRegisterFile(kernel, "mrtd:sha384", mrtd);
    for (std::size_t i = 0; i < rtmrs.size(); ++i) {
      serveRegisterFile(kernel, "rtmr" + std::to_string(i) + ":sha384", rtmrs[i]);
    }
  }

  // The CCEL, and the RTMRs of the quote and the registers replayed from
  // it.
  void useCcel(const std::vector<std::uint8_t>& ccel) {
    kernel.addFile(kCcel, ccel);
    Result<measurement_log::MeasurementLog> log = measurement_log::parseMeasurementLog(ccel);
    // This ASSERT ends only useCcel, not the test, because a gtest assertion returns from the
    // function that holds it.
    ASSERT_TRUE(log.ok());
    for (unsigned i = 0; i < 4; ++i) rtmrs[i] = *replay::replayLogRegister(*log, replay::ccelIndexOfRtmr(i));
    serveRegisters();
  }

  // Writes each value at its offset in the quote body: MRTD at 184 to 232, and RTMR i at 376 +
  // 48·i, so RTMR3 sits at 520 to 568 and the four end exactly where the report data at 568
  // begins.
  std::vector<std::uint8_t> quoteFor(Bytes inblob) {
    // An empty vector is what the quote checks report as the kernel returning an empty quote.
    if (emptyQuote) return {};
    return emulator::buildQuote([&](emulator::QuoteBuilder& q) {
      q.setBody(kTdAttributesOffset, tdAttributes);
      // With otherReportData the 64 report-data bytes are all 0x77, which the check prints as 128
      // '7' characters; otherwise the inblob is echoed, which binds the quote to the nonce.
      q.setBody(kReportDataOffset, otherReportData ? Bytes(std::vector<std::uint8_t>(64, 0x77)) : inblob);
      q.setBody(kMrtdOffset, mrtd);
      for (std::size_t i = 0; i < rtmrs.size(); ++i) q.setBody(kRtmr0Offset + i * kRtmrSize, rtmrs[i]);
    });
  }

  // "check:verdict" of each finding, in order.
  std::vector<std::string> run() {
    // checkGuest is expected to succeed even when findings fail; only an interrupted run returns
    // an error, which is why the signal test calls it directly instead.
    const Status s = checkGuest(kernel, deadline, options, findings);
    EXPECT_TRUE(s.ok()) << s.error().message();
    std::vector<std::string> out;
    for (const Finding& f : findings.all()) out.push_back(f.check + ":" + std::string(verdictWord(f.verdict)));
    // Every run, healthy or not, must leave no TSM report entry and no open descriptor behind.
    EXPECT_TRUE(kernel.tsmEntries().empty());
    EXPECT_TRUE(kernel.openDescriptors().empty());
    return out;
  }

  // The text of the finding of `check`.
  [[nodiscard]] std::string saw(const std::string& check) const {
    for (const Finding& f : findings.all()) {
      if (f.check == check) return f.saw;
    }
    // A text no expected prefix starts with, so a missing finding fails starts_with and shows in
    // the message.
    return "(no finding)";
  }

  // The finding of `check`, or null.
  [[nodiscard]] const Finding* finding(const std::string& check) const {
    for (const Finding& f : findings.all()) {
      if (f.check == check) return &f;
    }
    return nullptr;
  }

  FakeKernel kernel;
  FakeDeadline deadline;
  GuestOptions options;
  Findings findings;
  replay::RegisterValue mrtd{};
  std::array<replay::RegisterValue, 4> rtmrs{};
  // Byte 0 is 0 here; ADebugTd sets it to 0x01, and the eight bytes then print as
  // 0100001000000000.
  std::array<std::uint8_t, 8> tdAttributes{0, 0, 0, 0x10, 0, 0, 0, 0};
  bool emptyQuote = false;
  bool otherReportData = false;
};

// Configfs absent, a device that gives TD reports and no quotes.
const std::vector<std::string> kUpstreamDeviceRoute = {"cpu:ok",       "configfs:warn", "device:ok",      "quote:FAIL",
                                                       "registers:ok", "ccel:ok",       "ccel-digests:ok"};
constexpr const char* kConfigfsMount = "none /sys/kernel/config configfs rw 0 0\n";

// Thirteen findings; td-debug is absent because the default attributes do not set byte 0.
const std::vector<std::string> kHealthy = {
    "cpu:ok",  "configfs:ok",     "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "registers:ok",
    "ccel:ok", "ccel-digests:ok", "rtmr0:ok",    "rtmr1:ok",  "rtmr2:ok", "rtmr3:ok"};
// The configfs route, the device refused.
const std::vector<std::string> kHealthyButTheDevice = {
    "cpu:ok",  "configfs:ok",     "provider:ok", "device:warn", "quote:ok", "quote-body:ok", "registers:ok",
    "ccel:ok", "ccel-digests:ok", "rtmr0:ok",    "rtmr1:ok",    "rtmr2:ok", "rtmr3:ok"};

TEST(Guest, AHealthyGuestIsAllOk) {
  Guest guest;
  EXPECT_EQ(guest.run(), kHealthy);
  EXPECT_EQ(guest.saw("cpu"), "tdx_guest in /proc/cpuinfo; kernel 6.8.0-test");
  // 11 + 5 + 1 gives the 17 events of the sample CCEL, counted per RTMR.
  EXPECT_EQ(guest.saw("ccel"), "17 events in \"/ccel\": RTMR0 11, RTMR1 5, RTMR2 1");
  // The limit the check armed, taken from the fake, not an elapsed time.
  EXPECT_EQ(guest.deadline.limit_, std::chrono::seconds(60));
  // The provider's entry and the quote's: two entries, each removed.
  EXPECT_EQ(guest.kernel.calls(Op::kRemoveDirectory).size(), 2U);
}

// Each state builds a fresh Guest, changes one part, and compares the whole ordered list of
// verdicts, the text of one finding, and words in its cause.
TEST(Guest, EachFaultFailsTheCheckItConcerns) {
  struct State {
    std::string name;
    std::function<void(Guest&)> make;
    std::vector<std::string> verdicts;
    std::string check;  // whose text `saw` is
    std::string saw;
    // Left empty it matches any cause, since find of an empty string returns 0.
    std::string cause{};  // a part of that finding's cause
    // Texts in neither that finding's cause nor its action.
    std::vector<std::string> unlike{};
  };
  // No report root, and this mount table (none where absent).
  const auto noReportRoot = [](const std::optional<std::string>& mounts) {
    return [mounts](Guest& t) {
      t.kernel.remove(testing::kFakeTsmReportRoot);
      if (mounts) {
        t.kernel.addFile(kMounts, *mounts);
      } else {
        t.kernel.remove(kMounts);
      }
    };
  };
  const std::vector<State> states = {
      {"NoInterfaceAtAll",
       [](Guest& t) {
         // With no report root, no device and no measurement registers, the device fails as well
         // and the registers only warn.
         t.kernel.remove(testing::kFakeTsmReportRoot);
         t.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", ENOENT);
         t.kernel.remove(kMeasurementsDirectory);
       },
       {"cpu:ok", "configfs:warn", "device:FAIL", "quote:FAIL", "registers:warn", "ccel:ok", "ccel-digests:ok"},
       "quote",
       "get TDX quote: neither TDX device, nor ConfigFs is available to fetch attestation quote"},
      {"TheUpstreamDeviceAlone", [](Guest& t) { t.kernel.remove(testing::kFakeTsmReportRoot); }, kUpstreamDeviceRoute,
       "quote", "get TDX quote: invalid ioctl! use QuoteProvider to fetch attestation quote"},
      {"NoAnswerWithinTheTimeout",
       [](Guest& t) { t.deadline.expireAtOnce = true; },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "quote",
       "no quote within 60.00 s; the report entry was removed"},
      {"AnEmptyQuote",
       [](Guest& t) { t.emptyQuote = true; },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "quote",
       "get TDX quote: the kernel returned an empty quote"},
      {"AQuoteOfOtherReportData",
       [](Guest& t) { t.otherReportData = true; },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "quote-body",
       "the quote binds report data " + std::string(128, '7') + ", not "},
      {"ACcelThatDoesNotReplay",
       [](Guest& t) {
         // Changes the quote and the registers together, since the quote is built later from
         // rtmrs, so only the replay from the CCEL disagrees.
         t.rtmrs[1][0] ^= 1;
         t.serveRegisters();
       },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "registers:ok", "ccel:ok",
        "ccel-digests:ok", "rtmr0:ok", "rtmr1:FAIL", "rtmr2:ok", "rtmr3:ok"},
       "rtmr1",
       "RTMR1 replayed from the event log is "},
      // The firmware's table, or the file that --ccel-event-log names.
      {"NoCcel",
       [](Guest& t) { t.options.ccelPath = GuestOptions{}.ccelPath; },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "registers:ok", "ccel:FAIL"},
       "ccel",
       "read CCEL event log \"/sys/firmware/acpi/tables/data/CCEL\": open /sys/firmware/acpi/tables/data/CCEL: no "
       "such file or directory",
       "the firmware exposes no CCEL table"},
      {"NoSuchCcelFileGiven",
       [](Guest& t) { t.kernel.remove(kCcel); },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "registers:ok", "ccel:FAIL"},
       "ccel",
       "read CCEL event log \"/ccel\": open /ccel: no such file or directory",
       "the file given with `--ccel-event-log` (named in the message) does not exist",
       {"pass `--ccel-event-log`"}},
      {"ADebugTd",
       [](Guest& t) { t.tdAttributes[0] = 0x01; },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "td-debug:warn",
        "registers:ok", "ccel:ok", "ccel-digests:ok", "rtmr0:ok", "rtmr1:ok", "rtmr2:ok", "rtmr3:ok"},
       "td-debug",
       "the TD's attributes have DEBUG set (0100001000000000): the host can read and change this trust domain's "
       "memory",
       "a debuggable trust domain"},
      {"TheProviderCannotBeRead",
       [](Guest& t) {
         // The user status makes the check report the mkdir refusal as a root-only file, while
         // MkdirRefusedToRoot below gets a security module as its cause.
         t.kernel.addFile(kProcessStatus, kUserStatus);
         // An empty path applies the failure to every mkdir, whatever entry name the check picks.
         t.kernel.fail(Op::kMakeDirectory, "", EACCES);
       },
       {"cpu:ok", "configfs:ok", "provider:FAIL", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "provider",
       "get TDX quote: could not create report entry in configfs: mkdir ",
       "belong to root, and this run is not root's",
       {"`tdx-evidence-check guest` tells"}},
      // As root the refusal is a security module's or a container's.
      {"MkdirRefusedToRoot",
       [](Guest& t) { t.kernel.fail(Op::kMakeDirectory, "", EACCES); },
       {"cpu:ok", "configfs:ok", "provider:FAIL", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "quote",
       "get TDX quote: could not create report entry in configfs: mkdir /sys/kernel/config/tsm/report/entry",
       "a security module"},
      {"AnotherWriterCommitsToTheEntry",
       [](Guest& t) {
         // The hook runs on the outblob read; stripping the 7 characters of "outblob" leaves the
         // entry directory with its slash, where a generation of 9 then appears.
         t.kernel.onCall([&t](const testing::Call& call) {
           if (call.op == Op::kReadFile && call.path.ends_with("/outblob")) {
             t.kernel.addFile(call.path.substr(0, call.path.size() - 7) + "generation", "9\n", 0444);
           }
         });
       },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "quote",
       "get TDX quote: could not read report outblob: report generation was 9 when expecting 1 while reading "
       "property \"outblob\"",
       "another process wrote to the report entry"},
      {"AFileAtTheRoot",
       [](Guest& t) {
         // A regular file where the report root should be: the check must tell it from an absent
         // root and fall back to the device.
         t.kernel.remove(testing::kFakeTsmReportRoot);
         t.kernel.addFile(testing::kFakeTsmReportRoot, "");
         t.kernel.addFile(kMounts, kConfigfsMount);
       },
       kUpstreamDeviceRoute, "configfs",
       "/sys/kernel/config/tsm/report is not a directory; attest takes the TDX guest device", "something other than"},
      // A configfs elsewhere is none at its root.
      {"ConfigfsNotMounted", noReportRoot(std::string(kSysfsMount) + "configfs /mnt/elsewhere configfs rw 0 0\n"),
       kUpstreamDeviceRoute, "configfs",
       "no TSM report root /sys/kernel/config/tsm/report (configfs is not mounted); attest takes the TDX guest device",
       "configfs is not mounted"},
      {"AnotherFileSystemAtTheConfigfsRoot",
       noReportRoot(std::string(kConfigfsMount) + "tmpfs /sys/kernel/config tmpfs rw 0 0\n"), kUpstreamDeviceRoute,
       "configfs",
       "no TSM report root /sys/kernel/config/tsm/report (\"tmpfs\" is mounted at /sys/kernel/config, not "
       "configfs); attest takes the TDX guest device",
       "another file system than configfs"},
      {"NoMountTable", noReportRoot(std::nullopt), kUpstreamDeviceRoute, "configfs",
       "no TSM report root /sys/kernel/config/tsm/report (the mount table /proc/self/mounts cannot be read); attest "
       "takes the TDX guest device",
       "cannot be told"},
      {"ConfigfsWithoutReports", noReportRoot(kConfigfsMount), kUpstreamDeviceRoute, "configfs",
       "no TSM report root /sys/kernel/config/tsm/report (configfs is mounted)", "no configfs TSM reports"},
      // The emulated trust domain's configfs without tsm, a FUSE file system
      // of subtype configfs.
      {"FuseConfigfsWithoutReports",
       noReportRoot("configfs /sys/kernel/config fuse.configfs rw,nosuid,nodev,relatime,user_id=0,group_id=0,"
                    "allow_other 0 0\n"),
       kUpstreamDeviceRoute,
       "configfs",
       "no TSM report root /sys/kernel/config/tsm/report (configfs is mounted)",
       "no configfs TSM reports",
       {"configfs is not mounted"}},
      // The device, which attest does not use here, refuses the TD report:
      // its driver is there, and root asked.
      {"ATdReportThatFailsWithEio",
       [](Guest& t) {
         // Replaces the handler so every request fails with EIO; configfs still gives the quote,
         // so only the device warns.
         t.kernel.addDevice("/dev/tdx_guest",
                            [](unsigned long, void*) -> Result<int> { return Error::fromErrno(EIO); });
       },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:warn", "quote:ok", "quote-body:ok", "registers:ok", "ccel:ok",
        "ccel-digests:ok", "rtmr0:ok", "rtmr1:ok", "rtmr2:ok", "rtmr3:ok"},
       "device",
       "no TD report from /dev/tdx_guest: input/output error (attest does not use the device)",
       "the TDX module refused the TD report",
       {"not loaded", "root", "modprobe"}},
      {"NoDeviceAsRoot",
       [](Guest& t) { t.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", ENOENT); },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:warn", "quote:ok", "quote-body:ok", "registers:ok", "ccel:ok",
        "ccel-digests:ok", "rtmr0:ok", "rtmr1:ok", "rtmr2:ok", "rtmr3:ok"},
       "device",
       "no TD report from /dev/tdx_guest: open /dev/tdx_guest: no such file or directory (attest does not use the "
       "device)",
       "there is no `/dev/tdx_guest`",
       {"root"}},
      {"TheDeviceRefusedToAUser",
       [](Guest& t) {
         t.kernel.addFile(kProcessStatus, kUserStatus);
         t.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", EACCES);
       },
       kHealthyButTheDevice, "device",
       "no TD report from /dev/tdx_guest: open /dev/tdx_guest: permission denied (not as root) (attest does not use "
       "the device)",
       "root's alone"},
      {"TheDeviceRefusedToRoot",
       [](Guest& t) { t.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", EACCES); },
       kHealthyButTheDevice,
       "device",
       "no TD report from /dev/tdx_guest: open /dev/tdx_guest: permission denied (as root) (attest does not use the "
       "device)",
       "a security module",
       {"run as root"}},
      // The kernel's TDX provider takes exactly 64 bytes, which attest and
      // the check always write.
      {"AnOutblobThatFailsWithEinval",
       [](Guest& t) { t.kernel.fail(*emulator::parseFault("outblob:EINVAL")); },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "quote",
       "get TDX quote: could not read report outblob: could not read report property \"outblob\": read "
       "/sys/kernel/config/tsm/report/entry",
       "no report data of exactly 64 bytes",
       {"give at most 64 bytes"}},
      // Azure's TDX virtual machines: the quote behind the vTPM, which the
      // device's failure names.
      {"AVtpmAndNoTdxInterface",
       [](Guest& t) {
         // The same missing interfaces as NoInterfaceAtAll, plus a vTPM node; the device finding
         // then names the vTPM route.
         t.kernel.remove(testing::kFakeTsmReportRoot);
         t.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", ENOENT);
         t.kernel.remove(kMeasurementsDirectory);
         t.kernel.addSpecial("/dev/tpmrm0", 0660);
       },
       {"cpu:ok", "configfs:warn", "device:FAIL", "quote:FAIL", "registers:warn", "ccel:ok", "ccel-digests:ok"},
       "device",
       "no TD report from /dev/tdx_guest: open /dev/tdx_guest: no such file or directory; a vTPM (/dev/tpmrm0) and "
       "no TDX interface: the TD quote sits behind the vTPM, as on Azure's TDX virtual machines",
       "Azure"},
      {"ACcelForRootAlone",
       [](Guest& t) {
         // The read, not the open, is failed, yet the text reports it at the open; as a non-root
         // user the cause is a file readable by root alone.
         t.kernel.addFile(kProcessStatus, kUserStatus);
         t.kernel.fail(Op::kReadFile, kCcel, EACCES);
       },
       {"cpu:ok", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "registers:ok", "ccel:FAIL"},
       "ccel",
       "read CCEL event log \"/ccel\": open /ccel: permission denied",
       "root's alone"},
      // The flag alone is no failure while the quote comes; without a quote
      // it is.
      {"NoCpuFlagButAQuote",
       [](Guest& t) { t.kernel.addFile(kCpuInfo, "flags\t\t: fpu tsc\n"); },
       {"cpu:warn", "configfs:ok", "provider:ok", "device:ok", "quote:ok", "quote-body:ok", "registers:ok", "ccel:ok",
        "ccel-digests:ok", "rtmr0:ok", "rtmr1:ok", "rtmr2:ok", "rtmr3:ok"},
       "cpu",
       "no tdx_guest flag in /proc/cpuinfo; kernel 6.8.0-test"},
      {"NoCpuFlagAndNoQuote",
       [](Guest& t) {
         // Together with an empty quote the missing flag becomes a failure, unlike
         // NoCpuFlagButAQuote above where it only warns.
         t.kernel.addFile(kCpuInfo, "flags\t\t: fpu tsc\n");
         t.emptyQuote = true;
       },
       {"cpu:FAIL", "configfs:ok", "provider:ok", "device:ok", "quote:FAIL", "registers:ok", "ccel:ok",
        "ccel-digests:ok"},
       "cpu",
       "no tdx_guest flag in /proc/cpuinfo"},
  };
  // Each Guest lives for one iteration, so hooks that captured it by reference in make never
  // outlive it.
  for (const State& state : states) {
    Guest guest;
    state.make(guest);
    EXPECT_EQ(guest.run(), state.verdicts) << state.name;
    EXPECT_TRUE(guest.saw(state.check).starts_with(state.saw)) << state.name << ": " << guest.saw(state.check);
    const Finding* concerned = guest.finding(state.check);
    // Without a finding the remaining checks would dereference null, so the state is reported and
    // skipped.
    if (concerned == nullptr) {
      ADD_FAILURE() << state.name << ": no finding of " << state.check;
      continue;
    }
    EXPECT_NE(concerned->cause.find(state.cause), std::string::npos) << state.name << ": " << concerned->cause;
    // Each unlike text must appear in neither the cause nor the action, which keeps a wrong cause
    // from being picked up from another row.
    for (const std::string& text : state.unlike) {
      EXPECT_EQ(concerned->cause.find(text), std::string::npos) << state.name << ": " << concerned->cause;
      EXPECT_EQ(concerned->action.find(text), std::string::npos) << state.name << ": " << concerned->action;
    }
    // The cause and action rule holds for every finding that is not ok, not only the one the state
    // names.
    for (const Finding& f : guest.findings.all()) {
      if (f.verdict != Verdict::kOk) {
        EXPECT_FALSE(f.cause.empty()) << state.name << ": " << f.saw;
        EXPECT_FALSE(f.action.empty()) << state.name << ": " << f.saw;
      }
    }
  }
}

// On a machine that is no trust domain (no CPU flag, and no quote) every
// later finding that is not ok follows from the cpu finding and says so, in
// place of a cause of its own; where the quote comes in spite of the
// missing flag, each keeps its own.
TEST(Guest, OnAMachineThatIsNoTrustDomainTheFindingsFollowTheCpus) {
  // Every route is removed and the CCEL too, so six findings are left, each failing or warning.
  Guest none;
  none.kernel.addFile(kCpuInfo, "flags\t\t: fpu tsc\n");
  none.kernel.remove(testing::kFakeTsmReportRoot);
  none.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", ENOENT);
  none.kernel.remove(kMeasurementsDirectory);
  none.kernel.addSpecial("/dev/tpmrm0", 0660);  // a vTPM, as many virtual machines have
  none.kernel.remove(kCcel);
  EXPECT_EQ(none.run(), (std::vector<std::string>{"cpu:FAIL", "configfs:warn", "device:FAIL", "quote:FAIL",
                                                  "registers:warn", "ccel:FAIL"}));
  const Trouble* cpuRow = findTrouble(none.saw("cpu"));
  ASSERT_NE(cpuRow, nullptr);
  // Only the cpu finding keeps the troubleshooting row matched by its own text; findings 1 to 5
  // take the shared followsFromCpu texts.
  EXPECT_EQ(none.findings.all()[0].cause, cpuRow->cause);
  for (std::size_t i = 1; i < none.findings.all().size(); ++i) {
    const Finding& f = none.findings.all()[i];
    EXPECT_EQ(f.cause, followsFromCpu().cause) << f.check;
    EXPECT_EQ(f.action, followsFromCpu().action) << f.check;
  }
  EXPECT_EQ(followsFromCpu().action, "see the `cpu` finding");

  // Here the flag is missing but configfs still gives a quote, so the device warning keeps the
  // cause looked up from its own text.
  Guest quoted;
  quoted.kernel.addFile(kCpuInfo, "flags\t\t: fpu tsc\n");
  quoted.kernel.fail(Op::kOpenDevice, "/dev/tdx_guest", ENOENT);
  quoted.run();
  const Finding* device = quoted.finding("device");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->verdict, Verdict::kWarn);
  EXPECT_EQ(device->cause, findTrouble(device->saw)->cause);
}

// Each failure of the configfs route, injected by its fault words at every
// report entry: each finding that is not ok carries its cause and what to
// do, and the quote's names the failure.
TEST(Guest, EachConfigfsFailureGetsItsCause) {
  // checkGuest is called directly, not through run, so entries and descriptors left by an injected
  // fault are not asserted on; the status must still be ok and at least one finding must fail.
  for (const testing::ConfigfsFailure& row : testing::configfsFailures()) {
    Guest guest;
    for (const std::string& word : row.faults) {
      // Each fault word must parse; one that does not ends the test through ASSERT.
      const Result<emulator::Fault> fault = emulator::parseFault(word);
      ASSERT_TRUE(fault.ok()) << fault.error().message();
      guest.kernel.fail(*fault);
    }
    ASSERT_TRUE(checkGuest(guest.kernel, guest.deadline, guest.options, guest.findings).ok());
    bool failed = false;
    for (const Finding& f : guest.findings.all()) {
      if (f.verdict == Verdict::kOk) continue;
      failed = failed || f.verdict == Verdict::kFail;
      EXPECT_FALSE(f.cause.empty()) << row.name << ": " << f.saw;
      EXPECT_FALSE(f.action.empty()) << row.name << ": " << f.saw;
    }
    EXPECT_TRUE(failed) << row.name;
  }
}

// RTMR3 is judged where the CCEL has events of index 4, as the others are,
// and shown where it has none, without claiming more.
TEST(Guest, JudgesRtmr3WhereTheCcelHasItsEvents) {
  testing::EventLogBuilder ccel = testing::sampleCcelEvents();
  // Two SHA-384 events of index 4 with distinct made-up 48-byte digests, so RTMR3 replays to
  // something other than its value with no events.
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    ccel.event({.Index = 4,
                .Type = testing::kEvEfiAction,
                .Digests = {{testing::kAlgSha384, testing::madeUpDigest(seed, 48)}}});
  }
  Guest guest;
  // useCcel replays again after the events are added, so all four registers and the quote agree
  // with the longer CCEL: 17 + 2 = 19 events.
  guest.useCcel(ccel.bytes());
  EXPECT_EQ(guest.run(), kHealthy);
  EXPECT_EQ(guest.saw("rtmr3"), "RTMR3 replays from the 2 CCEL events of index 4");
  EXPECT_EQ(guest.saw("ccel"), "19 events in \"/ccel\": RTMR0 11, RTMR1 5, RTMR2 1, RTMR3 2");

  Guest other;
  other.useCcel(ccel.bytes());
  // Flipped after the replay, in both the quote and the registers, so RTMR3 is the one finding
  // that fails and, as the last finding, ends the list.
  other.rtmrs[3][0] ^= 1;
  other.serveRegisters();
  const std::vector<std::string> verdicts = other.run();
  EXPECT_EQ(verdicts.back(), "rtmr3:FAIL");
  EXPECT_TRUE(other.saw("rtmr3").starts_with("RTMR3 replayed from the event log is ")) << other.saw("rtmr3");

  Guest none;
  // 0x5a in byte 0 prints as "5a" followed by 94 more hex digits, 96 in all for 48 bytes; with no
  // index-4 events the value is shown and not judged, so the verdicts stay those of a healthy run.
  none.rtmrs[3][0] = 0x5a;  // extended at run time, with no CCEL entry
  none.serveRegisters();
  EXPECT_EQ(none.run(), kHealthy);
  EXPECT_EQ(none.saw("rtmr3"),
            "RTMR3 is 5a" + std::string(94, '0') + " (not judged: the CCEL has no events of index 4)");
}

// The register after one extension by 48 bytes of `byte`.
replay::RegisterValue extended(const replay::RegisterValue& value, std::uint8_t byte) {
  std::vector<std::uint8_t> input(value.begin(), value.end());
  input.resize(2 * replay::kRegisterSize, byte);
  return replay::sha384(input);
}

// The measurement registers, read before and after the quote, against the
// quote's MRTD and RTMRs: each finding of check "registers", as "VERDICT
// SAW", with the cause and what to do under each that is not ok.
TEST(Guest, HoldsTheMeasurementRegistersAgainstTheQuote) {
  // Each case compares the ordered "verdict saw" lines of the registers findings only, built
  // against the Guest after its run.
  const std::string dir = kMeasurementsDirectory;
  const auto hex = [](const replay::RegisterValue& value) { return toLowerHex(value); };
  struct Case {
    std::string name;
    std::function<void(Guest&)> make;
    std::function<std::vector<std::string>(const Guest&)> expected;
  };
  const std::vector<Case> cases = {
      {"TheyAgree", [](Guest&) {},
       [&](const Guest&) {
         return std::vector<std::string>{"ok MRTD, RTMR0, RTMR1, RTMR2, RTMR3 in " + dir + " equal the quote's"};
       }},
      {"Rtmr3Differs", [](Guest& g) { serveRegisterFile(g.kernel, "rtmr3:sha384", extended(g.rtmrs[3], 0xa5)); },
       [&](const Guest& g) {
         return std::vector<std::string>{"ok MRTD, RTMR0, RTMR1, RTMR2 in " + dir + " equal the quote's",
                                         "FAIL the measurement registers disagree with the quote: RTMR3 reads " +
                                             hex(extended(g.rtmrs[3], 0xa5)) + ", the quote's is " + hex(g.rtmrs[3])};
       }},
      // The quote's MRTD and RTMR1 other than the registers'.
      {"MrtdAndRtmr1Differ",
       [](Guest& g) {
         // The fields change without serveRegisters, so the files still hold the values from
         // construction, which the expected text rebuilds as servedMrtd and servedRtmr1.
         g.mrtd[47] = 0x01;
         g.rtmrs[1][0] ^= 1;
       },
       [&](const Guest& g) {
         replay::RegisterValue servedMrtd{};
         servedMrtd.fill(0x3c);
         replay::RegisterValue servedRtmr1 = g.rtmrs[1];
         servedRtmr1[0] ^= 1;
         return std::vector<std::string>{"ok RTMR0, RTMR2, RTMR3 in " + dir + " equal the quote's",
                                         "FAIL the measurement registers disagree with the quote: MRTD reads " +
                                             hex(servedMrtd) + ", the quote's is " + hex(g.mrtd) + "; RTMR1 reads " +
                                             hex(servedRtmr1) + ", the quote's is " + hex(g.rtmrs[1])};
       }},
      // A program extends RTMR3 while the host makes the quote, which holds
      // the value before.
      {"ExtendedWhileTheQuoteIsMade",
       [](Guest& g) {
         // The file is replaced when outblob is read, so the read before the quote matches the
         // quote and the read after does not, which gives a warning, not a failure.
         g.kernel.onCall([&g](const testing::Call& call) {
           if (call.op == Op::kReadFile && call.path.ends_with("/outblob")) {
             serveRegisterFile(g.kernel, "rtmr3:sha384", extended(g.rtmrs[3], 0x11));
           }
         });
       },
       [&](const Guest& g) {
         return std::vector<std::string>{
             "ok MRTD, RTMR0, RTMR1, RTMR2 in " + dir + " equal the quote's",
             "warn the measurement registers changed while the quote was made: RTMR3 read " + hex(g.rtmrs[3]) +
                 " before the quote and " + hex(extended(g.rtmrs[3], 0x11)) + " after, the quote's is " +
                 hex(g.rtmrs[3])};
       }},
      {"AKernelBeforeThem", [](Guest& g) { g.kernel.remove(kMeasurementsDirectory); },
       [&](const Guest&) {
         return std::vector<std::string>{"warn no measurement registers in " + dir +
                                         " (Linux 6.16 and later have them); the quote is not compared with them"};
       }},
      {"FilesOfTheWrongSize",
       [](Guest& g) {
         // One byte too many and one too few; both are named and left out of the comparison, while
         // the other three registers still agree.
         serveRegisterFile(g.kernel, "mrtd:sha384", std::vector<std::uint8_t>(49, 0x3c));
         serveRegisterFile(g.kernel, "rtmr2:sha384", std::vector<std::uint8_t>(47, 0));
       },
       [&](const Guest&) {
         return std::vector<std::string>{"ok RTMR0, RTMR1, RTMR3 in " + dir + " equal the quote's",
                                         "warn unreadable measurement registers: read " + dir +
                                             "/mrtd:sha384: 49 bytes, not the 48 of a SHA-384 register; read " + dir +
                                             "/rtmr2:sha384: 47 bytes, not the 48 of a SHA-384 register"};
       }},
      // Without a quote, what was read, and nothing compared.
      {"NoQuote", [](Guest& g) { g.emptyQuote = true; },
       [&](const Guest& g) {
         return std::vector<std::string>{"ok read from " + dir + ": MRTD " + hex(g.mrtd) + ", RTMR0 " +
                                         hex(g.rtmrs[0]) + ", RTMR1 " + hex(g.rtmrs[1]) + ", RTMR2 " + hex(g.rtmrs[2]) +
                                         ", RTMR3 " + hex(g.rtmrs[3]) +
                                         "; no quote that binds the nonce to compare them with"};
       }},
  };
  for (const Case& c : cases) {
    Guest guest;
    c.make(guest);
    guest.run();
    std::vector<std::string> seen;
    for (const Finding& f : guest.findings.all()) {
      if (f.check != "registers") continue;
      seen.push_back(std::string(verdictWord(f.verdict)) + " " + f.saw);
      // A registers finding has a cause and an action exactly when it is not ok.
      EXPECT_EQ(f.cause.empty(), f.verdict == Verdict::kOk) << c.name << ": " << f.saw;
      EXPECT_EQ(f.action.empty(), f.verdict == Verdict::kOk) << c.name << ": " << f.saw;
    }
    EXPECT_EQ(seen, c.expected(guest)) << c.name;
  }
}

// A signal while the kernel waits for the host ends the checks there: the
// entry is removed and the run fails with the signal's name.
TEST(Guest, ASignalStopsTheChecksAfterTheEntryIsRemoved) {
  Guest guest;
  // The interrupt is raised while the quote is read, that is, while the kernel waits for the host.
  guest.kernel.onCall([&guest](const testing::Call& call) {
    if (call.op == Op::kReadFile && call.path.ends_with("/outblob")) guest.kernel.interrupt(SIGINT);
  });
  const Status s = checkGuest(guest.kernel, guest.deadline, guest.options, guest.findings);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "interrupted by SIGINT");
  // The entry is removed before the error returns, and the quote finding is the last one recorded,
  // so no later check ran.
  EXPECT_TRUE(guest.kernel.tsmEntries().empty());
  EXPECT_EQ(guest.findings.all().back().check, "quote");
}

}  // namespace
}  // namespace tdx::check
