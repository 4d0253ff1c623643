/*
 * Exercises FakeKernel across six areas: in-memory files and directories, pass-through to a real
 * directory, faults injected by call, count and stage, configfs TSM report entries, devices driven
 * by ioctl, and measurement registers. Each test builds a fresh kernel and checks the outcome
 * three ways: error messages, the calls() records, and the trace() lines. Both calls() and trace()
 * list every call in order, including calls that failed. The fault words parsed by
 * emulator::parseFault let a test fail the same step the emulator would fail.
 */
#include "testing/fake_kernel.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "testing/configfs_failures.h"
#include "testing/temp_dir.h"
#include "tool_support/byte_writer.h"
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"

namespace tdx::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Success maps to "(no error)", so one EXPECT_EQ can compare either outcome against a single
// expected string, as CommitsAsConfigfsDoes does for outblob.
std::string messageOf(const Status& s) { return s.ok() ? "(no error)" : s.error().message(); }
template <typename T>
std::string messageOf(const Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().message();
}

TEST(FakeKernelFiles, BehaveAsOrdinaryFiles) {
  FakeKernel kernel;
  kernel.addFile("/sys/firmware/acpi/tables/data/CCEL", "log");
  const Result<std::vector<std::uint8_t>> log = kernel.readFile("/sys/firmware/acpi/tables/data/CCEL", kEventLogLimit);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(std::string(log->begin(), log->end()), "log");

  // The parent /out does not exist yet, so the write fails at its open step with ENOENT's text;
  // addDirectory then lets the same write succeed.
  EXPECT_EQ(messageOf(kernel.writeFile("/out/a.json", asBytes("{}"), 0600)),
            "open /out/a.json: no such file or directory");
  kernel.addDirectory("/out");
  ASSERT_TRUE(kernel.writeFile("/out/a.json", asBytes("{\"long\": 1}"), 0600).ok());
  // This second write is shorter and asks for 0644, but the file ends up holding only "{}" and
  // keeps its first mode, 0600.
  ASSERT_TRUE(kernel.writeFile("/out/a.json", asBytes("{}"), 0644).ok());
  EXPECT_EQ(kernel.fileText("/out/a.json"), "{}") << "a write truncates";
  EXPECT_EQ(kernel.mode("/out/a.json"), 0600u) << "an existing file keeps its mode";

  EXPECT_EQ(messageOf(kernel.readFile("/out", kEventLogLimit)), "read /out: is a directory");
  EXPECT_EQ(messageOf(kernel.readFile("/missing", kEventLogLimit)), "open /missing: no such file or directory");
  EXPECT_EQ(messageOf(kernel.writeFile("/out", asBytes(""), 0644)), "open /out: is a directory");
  EXPECT_EQ(messageOf(kernel.removeDirectory("/out")), "remove /out: directory not empty");
  EXPECT_EQ(messageOf(kernel.isDirectory("/missing")), "stat /missing: no such file or directory");
  EXPECT_EQ(messageOf(kernel.makeDirectory("/out", 0700)), "mkdir /out: file exists");
  // calls() is in call order, so back() is the mkdir that just failed; its errnum is kept
  // alongside the message.
  EXPECT_EQ(kernel.calls().back().errnum, EEXIST);
  // list gives the full paths of a directory's entries, not bare names.
  EXPECT_THAT(kernel.list("/out"), ElementsAre("/out/a.json"));
}

// Under the passThrough prefix, calls go to the real file system: the file is readable with the
// plain readFile helper yet absent from the fake's own tree, and a real ENOENT is still recorded
// in calls().
TEST(FakeKernelFiles, PassThroughReachesTheRealFileSystem) {
  TempDir dir;
  FakeKernel kernel;
  kernel.passThrough(dir.path());
  ASSERT_TRUE(kernel.writeFile(dir.file("x"), asBytes("real"), 0640).ok());
  EXPECT_EQ(readFile(dir.file("x")), "real");
  EXPECT_FALSE(kernel.exists(dir.file("x")));
  EXPECT_EQ(messageOf(kernel.readFile(dir.file("y"), kEventLogLimit)),
            "open " + dir.file("y") + ": no such file or directory");
  EXPECT_EQ(kernel.calls().back().errnum, ENOENT);
}

TEST(FakeKernelFaults, FailTheChosenCallAtTheChosenStage) {
  FakeKernel kernel;
  kernel.addFile("/f", "content");
  // The count picks which matching call fails: here the second read of /f. The first and third
  // reads succeed, so the fault fires once. The stage word leads the message.
  kernel.fail(Op::kReadFile, "/f", EIO, 2, "read");
  kernel.fail(Op::kWriteFile, "/w", EIO, 1, "write");
  kernel.fail(Op::kWriteFile, "/c", ENOSPC, 1, "close");
  // The empty path suits an op that takes no path.
  kernel.fail(Op::kRandomU32, "", ENOSYS, 1);

  EXPECT_TRUE(kernel.readFile("/f", kEventLogLimit).ok());
  EXPECT_EQ(messageOf(kernel.readFile("/f", kEventLogLimit)), "read /f: input/output error");
  EXPECT_TRUE(kernel.readFile("/f", kEventLogLimit).ok());

  EXPECT_EQ(messageOf(kernel.writeFile("/w", asBytes("data"), 0644)), "write /w: input/output error");
  // A fault at the write step leaves the file created by its open but empty; a fault at close
  // (next) leaves the data in place while the call still reports failure.
  EXPECT_EQ(kernel.fileText("/w"), "") << "opened, so created, but nothing written";
  EXPECT_EQ(messageOf(kernel.writeFile("/c", asBytes("data"), 0644)), "close /c: no space left on device");
  EXPECT_EQ(kernel.fileText("/c"), "data");

  EXPECT_EQ(messageOf(kernel.randomU32()), "getrandom: function not implemented");
  // The scripted 7 comes first; after the script is used up, the calls here yield 1 and then 2.
  kernel.scriptRandom({7});
  EXPECT_EQ(*kernel.randomU32(), 7u);
  EXPECT_EQ(*kernel.randomU32(), 1u);
  EXPECT_EQ(*kernel.randomU32(), 2u);
}

// An entry made under kFakeTsmReportRoot starts at initialGeneration, here 4. A 64-byte inblob
// write bumps it to 5 and makes outblob hold defaultTsmQuote of that data; writing provider leaves
// it at 5. Removing the entry clears both tsmEntries() and the listing.
TEST(FakeKernelTsmReport, EntriesCountCommitsAndGoAway) {
  FakeKernel kernel;
  TsmReportOptions options;
  options.initialGeneration = 4;
  kernel.enableTsmReport(options);
  const std::string entry = std::string(kFakeTsmReportRoot) + "/entry1";
  ASSERT_TRUE(kernel.makeDirectory(entry, 0700).ok());
  EXPECT_EQ(kernel.fileText(entry + "/generation"), "4\n");
  EXPECT_EQ(kernel.fileText(entry + "/provider"), "tdx_guest\n");
  EXPECT_EQ(messageOf(kernel.readFile(entry + "/outblob", kEventLogLimit)),
            "read " + entry + "/outblob: invalid argument")
      << "no quote before report data";

  const std::vector<std::uint8_t> inblob(64, 0xA5);
  ASSERT_TRUE(kernel.writeFile(entry + "/inblob", inblob, 0220).ok());
  EXPECT_EQ(kernel.fileText(entry + "/generation"), "5\n");
  EXPECT_EQ(*kernel.readFile(entry + "/outblob", kEventLogLimit), defaultTsmQuote(inblob));
  ASSERT_TRUE(kernel.writeFile(entry + "/provider", asBytes("x"), 0220).ok());
  EXPECT_EQ(kernel.fileText(entry + "/generation"), "5\n") << "only a commit of inblob counts";

  EXPECT_THAT(kernel.tsmEntries(), ElementsAre(entry));
  ASSERT_TRUE(kernel.removeDirectory(entry).ok());
  EXPECT_THAT(kernel.tsmEntries(), IsEmpty());
  EXPECT_THAT(kernel.list(kFakeTsmReportRoot), IsEmpty());
}

TEST(FakeKernelTsmReport, RefusesWhatConfigfsRefuses) {
  // Each row names a path with $E for the entry, chooses rename or remove, and gives the errno
  // expected; the refused path must still exist afterwards.
  for (const ConfigfsRefusal& row : configfsRefusals()) {
    SCOPED_TRACE(row.name);
    FakeKernel kernel;
    kernel.enableTsmReport();
    const std::string entry = std::string(kFakeTsmReportRoot) + "/entry1";
    ASSERT_TRUE(kernel.makeDirectory(entry, 0700).ok());
    const std::string path = std::string(kFakeTsmReportRoot) + "/" + replaced(row.path, "$E", "entry1");
    const Status done =
        row.rename ? kernel.renameAt(kWorkingDirectory, path, path + "x") : kernel.removeAt(kWorkingDirectory, path);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().sysErrno(), row.errnum);
    EXPECT_TRUE(kernel.exists(path));
  }
}

// A commit happens at the close once a write was tried; outblob then holds a
// quote only for 64 bytes of report data.
TEST(FakeKernelTsmReport, CommitsAsConfigfsDoes) {
  const std::string entry = std::string(kFakeTsmReportRoot) + "/entry1";
  const std::string outblob = entry + "/outblob";
  const std::string invalid = "read " + outblob + ": invalid argument";
  const struct {
    const char* fault;  // "" : none
    std::size_t size;
    const char* generation;
    std::string outblob;
  } cases[] = {
      {"", 64, "1\n", ""},
      {"", 63, "1\n", invalid},
      {"inblob-open:EACCES", 64, "0\n", invalid},
      {"inblob-write:EIO", 64, "1\n", invalid},  // an empty commit
      {"inblob-close:EIO", 64, "0\n", invalid},
  };
  // Cases, traced: 63 bytes still commit (generation 1) but yield no quote. An open fault stops
  // before any write, so there is no commit (0). A write fault still commits at close, but the
  // commit is empty (1, no quote). A close fault loses the commit (0).
  for (const auto& c : cases) {
    FakeKernel kernel;
    kernel.enableTsmReport();
    // An empty fault string means the case runs without a fault.
    if (*c.fault != '\0') kernel.fail(*emulator::parseFault(c.fault));
    ASSERT_TRUE(kernel.makeDirectory(entry, 0700).ok());
    const std::vector<std::uint8_t> inblob(c.size, 0xA5);
    // writeFile reports success just when no fault was set, even for the 63-byte case.
    EXPECT_EQ(kernel.writeFile(entry + "/inblob", inblob, 0220).ok(), *c.fault == '\0') << c.fault;
    EXPECT_EQ(kernel.fileText(entry + "/generation"), c.generation) << c.fault;
    const Result<std::vector<std::uint8_t>> quote = kernel.readFile(outblob, kEventLogLimit);
    if (c.outblob.empty()) {
      EXPECT_EQ(messageOf(quote), "(no error)") << c.fault;
    } else {
      EXPECT_EQ(messageOf(quote), c.outblob) << c.fault << " " << c.size;
    }
  }
}

// A device fault word fails every request of its type, whatever came
// before it, as the guest driver's model fails it in the emulator, and the
// model's log shows the failure.
TEST(FakeKernelFaults, DeviceFaultWordsFailTheirRequestType) {
  const struct {
    const char* word;
    std::vector<int> errnums;  // of a quote, a report and a quote request
    std::string reportLine;    // the report request's log line ends so
  } cases[] = {
      {"report-ioctl:EIO", {0, EIO, 0}, " -> EIO"},
      {"quote-ioctl:EBUSY", {EBUSY, 0, EBUSY}, ""},
  };
  // Each word is set before the device exists, and every request type is then sent in the order
  // quote, report, quote, so a failure cannot depend on what came earlier.
  for (const auto& c : cases) {
    FakeKernel kernel;
    kernel.fail(*emulator::parseFault(c.word));
    kernel.addTdxGuestDevice(kernel_abi::kTdxGuestDevice, {});
    const Result<int> fd = kernel.openDevice(kernel_abi::kTdxGuestDevice, O_RDWR);
    ASSERT_TRUE(fd.ok());
    // The quote request record is two u64 values: the address of the shared buffer and its length.
    std::vector<std::uint8_t> buffer(kernel_abi::kQuoteSharedBufferSize);
    std::vector<std::uint8_t> quoteRequest;
    ByteWriter w(quoteRequest);
    w.u64(reinterpret_cast<std::uintptr_t>(buffer.data()));
    w.u64(buffer.size());
    std::vector<std::uint8_t> reportRequest(kernel_abi::kReportRequestSize);
    std::vector<int> errnums;
    for (const auto& [request, record] : {std::pair{kernel_abi::kGetQuoteRequest, quoteRequest.data()},
                                          std::pair{kernel_abi::kGetReportRequest, reportRequest.data()},
                                          std::pair{kernel_abi::kGetQuoteRequest, quoteRequest.data()}}) {
      const Result<int> got = kernel.ioctl(*fd, request, record);
      errnums.push_back(got.ok() ? 0 : got.error().sysErrno());
    }
    kernel.closeDevice(*fd);
    EXPECT_EQ(errnums, c.errnums) << c.word;
    const std::vector<std::string> log = kernel.guestDeviceLog(kernel_abi::kTdxGuestDevice);
    // Five lines: open, the three ioctls, and close. log[2] is the report request, which ends in "
    // -> EIO" only when reports are failed.
    ASSERT_EQ(log.size(), 5u) << c.word;
    EXPECT_EQ(log.front(), "open tdx_guest 0x2");
    EXPECT_TRUE(log[2].starts_with("ioctl report ") && log[2].ends_with("tdreport zero" + c.reportLine)) << log[2];
    EXPECT_EQ(log.back(), "close tdx_guest");
  }
}

// Each fault word lands on the call the emulator fails, and on no other
// (of those that could fail with its error number).
TEST(FakeKernelFaults, FaultWordsFailTheirStep) {
  const std::string entry = std::string(kFakeTsmReportRoot) + "/entry1";
  const struct {
    const char* word;
    std::vector<std::string> failed;  // the calls that fail with its errno, as trace() lines
  } cases[] = {
      {"mkdir:EEXIST", {"makeDirectory " + entry + " 0700"}},
      {"generation2:EIO", {"readFile " + entry + "/generation"}},
      {"inblob-open:EACCES", {"writeFile " + entry + "/inblob 0220 64 bytes"}},
      {"outblob:EIO", {"readFile " + entry + "/outblob"}},
      {"provider:EIO", {"readFile " + entry + "/provider"}},
      {"rmdir:EBUSY", {"removeDirectory " + entry}},
      {"output-create:ENOSPC", {"createUnnamed / 0600", "openAt /.x 0xc1"}},
      {"output-write:ENOSPC", {"writeAll /out 1 bytes"}},
      {"output-close:EIO", {"closeFile /out"}},
  };
  // The same fixed sequence of calls runs for every word. Only calls whose errnum equals the
  // word's errno are collected, so the expected list shows that the fault hit its step and no
  // other step able to fail that way.
  for (const auto& c : cases) {
    FakeKernel kernel;
    kernel.enableTsmReport();
    kernel.addFile("/provider", "x");
    const emulator::Fault fault = *emulator::parseFault(c.word);
    kernel.fail(fault);
    (void)kernel.makeDirectory(entry, 0700);
    kernel.addDirectory(entry);
    // The generation file is read twice so that "generation2" has a second read to target.
    for (int i = 0; i < 2; ++i) (void)kernel.readFile(entry + "/generation", kEventLogLimit);
    (void)kernel.writeFile(entry + "/inblob", std::vector<std::uint8_t>(64), 0220);
    (void)kernel.readFile(entry + "/outblob", kEventLogLimit);
    (void)kernel.readFile(entry + "/provider", kEventLogLimit);
    (void)kernel.readFile("/provider", kEventLogLimit);
    (void)kernel.createUnnamed(kWorkingDirectory, 0600);
    (void)kernel.openAt(kWorkingDirectory, ".x", O_WRONLY | O_CREAT | O_EXCL, 0600, 0);
    // This plain open of /out carries no O_EXCL and is not failed by output-create; 0xc1 in the
    // expected trace is the earlier O_WRONLY|O_CREAT|O_EXCL open.
    const Result<int> out = kernel.openAt(kWorkingDirectory, "/out", O_WRONLY | O_CREAT, 0600, 0);
    if (out.ok()) {
      (void)kernel.writeAll(*out, asBytes("x"));
      (void)kernel.closeFile(*out);
    }
    (void)kernel.removeDirectory(entry);
    std::vector<std::string> failed;
    const std::vector<std::string> trace = kernel.trace();
    // trace() and calls() are parallel lists, so one index selects the same call in both.
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (kernel.calls()[i].errnum == fault.errnum) failed.push_back(trace[i]);
    }
    EXPECT_EQ(failed, c.failed) << c.word;
  }
}

TEST(FakeKernelDevices, RecordArgumentsAndDescriptors) {
  FakeKernel kernel;
  // The open that fails before addDevice is still traced, which is why the trace below starts with
  // openDevice twice.
  EXPECT_EQ(messageOf(kernel.openDevice("/dev/x", 2)), "open /dev/x: no such file or directory");
  // The handler writes 9 into the first byte of its argument and returns 5 as the ioctl result.
  kernel.addDevice("/dev/x", [](unsigned long, void* arg) -> Result<int> {
    static_cast<std::uint8_t*>(arg)[0] = 9;
    return 5;
  });
  const Result<int> fd = kernel.openDevice("/dev/x", 2);
  ASSERT_TRUE(fd.ok());
  std::array<std::uint8_t, 3> arg{1, 2, 3};
  // Size field 3: _IOWR('X', 1, char[3]).
  EXPECT_EQ(*kernel.ioctl(*fd, 0xC0035801, arg.data()), 5);
  EXPECT_EQ(arg[0], 9);
  // The recorded bytes are the argument as passed (1, 2, 3), before the handler overwrote the
  // first byte. Their count comes from the size field of the request number.
  EXPECT_THAT(kernel.calls(Op::kIoctl)[0].bytes, ElementsAre(1, 2, 3));
  EXPECT_THAT(kernel.openDescriptors(), ElementsAre(*fd));
  kernel.closeDevice(*fd);
  EXPECT_THAT(kernel.openDescriptors(), IsEmpty());
  // After closeDevice the descriptor is unknown, so the call fails, and its trace line shows "(fd
  // 3)" in place of a device path.
  EXPECT_EQ(messageOf(kernel.ioctl(*fd, 0xC0035801, arg.data())), "bad file descriptor");
  EXPECT_THAT(kernel.trace(), ElementsAre("openDevice /dev/x 0x2", "openDevice /dev/x 0x2", "ioctl /dev/x 0xc0035801",
                                          "closeDevice /dev/x", "ioctl (fd 3) 0xc0035801"));
}

// A companion's view of the registers: read at both paths, extended by
// root, refused as the kernel refuses; the TD report of a guest device
// given the model carries the extension.
TEST(FakeKernelMeasurements, ServeTheRegistersAsTheKernelDoes) {
  FakeKernel kernel;
  kernel.enableMeasurementRegisters();
  const std::string rtmr3 = std::string(kFakeMeasurements) + "/rtmr3:sha384";
  const std::string classRtmr3 = std::string(kFakeClassMeasurements) + "/rtmr3:sha384";
  // The class directory holds one file per entry of emulator::kRegisterFiles.
  EXPECT_EQ(kernel.list(kFakeClassMeasurements).size(), emulator::kRegisterFiles.size());
  // Runtime registers such as rtmr3 are writable (0644), while mrtd is read-only (0444).
  EXPECT_EQ(kernel.mode(rtmr3), 0644U);
  EXPECT_EQ(kernel.mode(std::string(kFakeMeasurements) + "/mrtd:sha384"), 0444U);
  // rtmr3 starts as 48 bytes of 0xa3.
  EXPECT_EQ(toLowerHex(*kernel.readFile(rtmr3, kSystemTextLimit)), toLowerHex(std::vector<std::uint8_t>(48, 0xa3)));

  const std::vector<std::uint8_t> digest(48, 0x5d);
  // A 48-byte write extends the register: its new value is SHA-384 of the old value followed by
  // the digest, computed in the next lines. The result is seen at both paths.
  ASSERT_TRUE(kernel.writeFile(classRtmr3, digest, 0644).ok());
  std::vector<std::uint8_t> joined(48, 0xa3);
  joined.insert(joined.end(), digest.begin(), digest.end());
  const std::string extended = toLowerHex(replay::sha384(joined));
  EXPECT_EQ(toLowerHex(*kernel.readFile(rtmr3, kSystemTextLimit)), extended);
  EXPECT_EQ(toLowerHex(*kernel.file(classRtmr3)), extended);

  // A 47-byte write to rtmr3 fails at the write with EINVAL, while mrtd is refused already at open
  // with EACCES.
  const std::pair<std::string, std::string> refused[] = {
      {"rtmr3:sha384", "write " + rtmr3 + ": invalid argument"},
      {"mrtd:sha384", "open " + std::string(kFakeMeasurements) + "/mrtd:sha384: permission denied"},
  };
  for (const auto& [name, message] : refused) {
    EXPECT_EQ(
        messageOf(kernel.writeFile(std::string(kFakeMeasurements) + "/" + name, std::vector<std::uint8_t>(47), 0644)),
        message);
  }
  // Under uid and gid 1000, opening rtmr3 for writing is refused but reads still succeed.
  kernel.setIdentity(1000, 1000);
  EXPECT_EQ(messageOf(kernel.writeFile(rtmr3, digest, 0644)), "open " + rtmr3 + ": permission denied");
  EXPECT_EQ(toLowerHex(*kernel.readFile(rtmr3, kSystemTextLimit)), extended) << "readable by any user";
  // Exactly three lines appear, so the refused open under uid 1000 adds nothing to the log.
  EXPECT_THAT(kernel.measurementLog(), ElementsAre("write measurements/rtmr3:sha384 48@0 extend " + toLowerHex(digest),
                                                   "write measurements/rtmr3:sha384 47@0 -> EINVAL",
                                                   "open measurements/mrtd:sha384 write -> EACCES"));

  emulator::TdxGuestOptions options;
  // The device gets the registers themselves, so its TD report shows the extended rtmr3.
  options.registers = kernel.measurementRegisters();
  kernel.addTdxGuestDevice("/dev/tdx_guest", options);
  const Result<int> fd = kernel.openDevice("/dev/tdx_guest", O_RDWR);
  ASSERT_TRUE(fd.ok());
  std::vector<std::uint8_t> request(64 + emulator::kTdReportSize);
  ASSERT_TRUE(kernel.ioctl(*fd, kernel_abi::kGetReportRequest, request.data()).ok());
  // This skips the 64 bytes of report data, then kTdInfoOffset and 208 bytes into the report, then
  // three 48-byte registers to reach rtmr3.
  constexpr std::size_t kRtmr3InReport = 64 + emulator::kTdInfoOffset + 208 + std::size_t{3} * 48;
  EXPECT_EQ(toLowerHex(Bytes(request).subspan(kRtmr3InReport, 48)), extended);
}

}  // namespace
}  // namespace tdx::testing
