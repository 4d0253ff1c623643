/*
 * Tests the emulated measurement registers in four ways. It checks the files' starting values and
 * the SHA-384 result of an extension together with its log lines. It checks that every other kind
 * of write is refused and leaves the state unchanged. It also checks that quotes and TD reports
 * made after an extension carry the new RTMR. Each test builds its own in-memory ActivityLog, so
 * that log.lines() can be compared exactly.
 */
#include "kernel_model/measurement_registers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>
#include "kernel_model/quote_host.h"
#include "kernel_model/td_report.h"
#include "kernel_model/tdx_guest_driver.h"

namespace tdx::emulator {
namespace {

std::string hexOf(Register reg, const MeasurementRegisters& registers) { return toLowerHex(registers.value(reg)); }

// The hex of a register filled with one byte; run(0xa2) is "a2" repeated 48 times.
std::string run(std::uint8_t byte) { return toLowerHex(std::vector<std::uint8_t>(kMeasurementSize, byte)); }

const RegisterFile& fileNamed(std::string_view name) {
  const RegisterFile* file = registerFileNamed(name);
  EXPECT_NE(file, nullptr) << name;
  return *file;
}

// The digest 00 01 .. 2f.
std::vector<std::uint8_t> countingDigest() {
  std::vector<std::uint8_t> digest(kMeasurementSize);
  std::iota(digest.begin(), digest.end(), std::uint8_t{0});
  return digest;
}

TEST(MeasurementRegisters, ReadTheBootsValuesAndTheConfigurationIds) {
  ActivityLog log;
  TdMeasurements boot = sampleMeasurements();
  boot.mrtd.fill(0x2d);
  const MeasurementRegisters registers(boot, log);
  const std::pair<std::string_view, std::string> files[] = {
      {"mrtd:sha384", run(0x2d)},  {"rtmr0:sha384", run(0xa0)},  {"rtmr1:sha384", run(0xa1)},
      {"rtmr2:sha384", run(0xa2)}, {"rtmr3:sha384", run(0xa3)},  {"mrconfigid", run(0xc0)},
      {"mrowner", run(0xc1)},      {"mrownerconfig", run(0xc2)},
  };
  // A register added to kRegisterFiles without a matching case below makes this count fail.
  ASSERT_EQ(std::size(files), kRegisterFiles.size());
  for (const auto& [name, value] : files) EXPECT_EQ(hexOf(fileNamed(name).reg, registers), value) << name;
  // Lookup is by exact name, so an unknown register and a name without ":sha384" both give null.
  EXPECT_EQ(registerFileNamed("rtmr4:sha384"), nullptr);
  EXPECT_EQ(registerFileNamed("rtmr0"), nullptr);
}

// The expected values are those of `openssl dgst -sha384` over the old
// value and the digest.
TEST(MeasurementRegisters, AWriteOf48BytesExtendsTheRtmr) {
  ActivityLog log;
  MeasurementRegisters registers(sampleMeasurements(), log);
  const RegisterFile& rtmr3 = fileNamed("rtmr3:sha384");
  ASSERT_EQ(registers.open(rtmr3, true), 0);
  ASSERT_EQ(registers.write(rtmr3, countingDigest(), 0), 0);
  EXPECT_EQ(hexOf(Register::kRtmr3, registers),
            "9529d19c05fa8b336a4741cab73edc4dda26be252d9a89588e4fa97df3a5c54299a8ac266380cafe4eb1934445664972");
  // This extends the result of the first write, not the boot value, so the two hashes chain.
  ASSERT_EQ(registers.write(rtmr3, std::vector<std::uint8_t>(kMeasurementSize, 0xee), 0), 0);
  EXPECT_EQ(hexOf(Register::kRtmr3, registers),
            "93a6702995fae62ddf7744e64972cbe11703d79259815a539774d54efccd1b429d2ef61c4e1630aa87ceafc9f64f0bef");
  EXPECT_EQ(hexOf(Register::kRtmr2, registers), run(0xa2)) << "the others stay";
  EXPECT_EQ(registers.measurements().rtmrs[3], registers.value(Register::kRtmr3));
  // Successful opens are not logged, so the log holds only the two extensions, in the order they
  // were made.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"write measurements/rtmr3:sha384 48@0 extend " + toLowerHex(countingDigest()),
                                      "write measurements/rtmr3:sha384 48@0 extend " + run(0xee)}));
}

TEST(MeasurementRegisters, RefusesEveryOtherWriteAndChangesNothing) {
  struct Case {
    std::string_view file;
    std::size_t size;
    std::uint64_t offset;
    int errnum;
  };
  const Case cases[] = {
      {"rtmr0:sha384", 47, 0, EINVAL}, {"rtmr1:sha384", 49, 0, EINVAL},  {"rtmr2:sha384", 48, 1, EINVAL},
      {"rtmr3:sha384", 1, 48, EINVAL}, {"mrtd:sha384", 48, 0, EACCES},   {"mrconfigid", 48, 0, EACCES},
      {"mrowner", 48, 0, EACCES},      {"mrownerconfig", 48, 0, EACCES},
  };
  ActivityLog log;
  MeasurementRegisters registers(sampleMeasurements(), log);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size) + "@" + std::to_string(c.offset));
    const RegisterFile& file = fileNamed(c.file);
    EXPECT_EQ(registers.open(file, false), 0) << "every register is readable";
    // Opening for writing fails only for read-only registers; the RTMR cases open and then fail in
    // write on their size or offset.
    EXPECT_EQ(registers.open(file, true), c.errnum == EACCES ? EACCES : 0);
    EXPECT_EQ(registers.write(file, std::vector<std::uint8_t>(c.size, 0x77), c.offset), c.errnum);
    // A read-only register logs two lines, the refused open and the refused write; an RTMR case
    // logs only the write's EINVAL.
    if (c.errnum == EACCES) expected.push_back("open measurements/" + std::string(c.file) + " write -> EACCES");
    expected.push_back("write measurements/" + std::string(c.file) + " " + std::to_string(c.size) + "@" +
                       std::to_string(c.offset) + (c.errnum == EACCES ? " -> EACCES" : " -> EINVAL"));
  }
  const TdMeasurements now = registers.measurements();
  const TdMeasurements boot = sampleMeasurements();
  // After eight refused writes nothing has changed, because write returns before taking the lock
  // in each refused case.
  EXPECT_EQ(now.rtmrs, boot.rtmrs);
  EXPECT_EQ(now.mrtd, boot.mrtd);
  EXPECT_EQ(hexOf(Register::kMrConfigId, registers), run(0xc0));
  EXPECT_EQ(log.lines(), expected);
}

// The caller's memory of the driver's quote request, which these tests do
// not make.
class NoMemory final : public TdxGuestDriver::CallerMemory {
 public:
  // Every access fails with EFAULT; the report request below still expects success, with its
  // record passed in `request`.
  int read(std::uint64_t, std::span<std::uint8_t>) override { return EFAULT; }
  int write(std::uint64_t, Bytes) override { return EFAULT; }
};

TEST(MeasurementRegisters, QuotesAndTdReportsMadeAfterAnExtensionCarryIt) {
  ActivityLog log;
  MeasurementRegisters registers(sampleMeasurements(), log);
  SampleHostOptions hostOptions;
  // Host and driver share these registers, so both see the current values rather than fixed boot
  // ones.
  hostOptions.registers = &registers;
  SampleQuoteHost host(hostOptions);
  TdxGuestOptions driverOptions;
  driverOptions.registers = &registers;
  const std::vector<Fault> faults;
  TdxGuestDriver driver(driverOptions, faults, host, log);
  // The extension comes after host and driver are built, so they pick it up at request time, not
  // at construction.
  ASSERT_EQ(registers.write(fileNamed("rtmr1:sha384"), countingDigest(), 0), 0);
  const TdMeasurements extended = registers.measurements();
  ASSERT_NE(extended.rtmrs[1], sampleMeasurements().rtmrs[1]);

  const ReportDataBlock data{};
  EXPECT_EQ(host.quote(data), sampleQuote(data, extended)) << "the quote's TD quote body";
  // The record holds 64 bytes of report data followed by the 1024-byte TD report, which is
  // compared from offset 64.
  std::vector<std::uint8_t> request(64 + kTdReportSize);
  NoMemory memory;
  const TdxGuestDriver::Reply reply = driver.ioctl(kernel_abi::kGetReportRequest, request, request.size(), memory);
  ASSERT_EQ(reply.errnum, 0);
  // This is built from the extended measurements, so it matches only if the driver's report
  // carries the new RTMR1.
  const std::array<std::uint8_t, kTdReportSize> expected = tdReport(emulatedTd(extended), data);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.record.begin() + 64, reply.record.end()),
            std::vector<std::uint8_t>(expected.begin(), expected.end()))
      << "the TD report's TDINFO";
}

}  // namespace
}  // namespace tdx::emulator
