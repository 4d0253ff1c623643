/*
 * Checks the CCEL helpers and the emulator's option parsing against exact bytes, values and error
 * messages. The table test reads fields little-endian through le. The replay tests build agile
 * event logs with EventLogBuilder and compare each register with replay::replayDigests of the
 * digests expected for it. The option tests pass argument lists to parseEmulatorOptions and check
 * both the parsed fields and the exact wording of each refusal.
 */
#include "emulator/ccel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include <tdx-evidence/replay.h>
#include "emulator/emulator_options.h"
#include "testing/event_log_builder.h"

namespace tdx::emulator {
namespace {

// Reads `size` bytes little-endian by walking from the last byte down, so bytes 38 00 00 00 give
// 0x38 = 56.
std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = v << 8 | bytes[offset + i];
  return v;
}

TEST(CcelTable, IsTheAcpiTableOfATdxGuestWithItsLogArea) {
  const auto table = ccelTable(0x20000, 0x7fbf0000);
  const std::string text(table.begin(), table.end());
  EXPECT_EQ(text.substr(0, 4), "CCEL");
  EXPECT_EQ(le(table, 4, 4), 56U);  // length
  EXPECT_EQ(table[8], 1);           // revision
  // The checksum byte is checked only through this sum.
  EXPECT_EQ(std::accumulate(table.begin(), table.end(), 0U) % 256, 0U);
  EXPECT_EQ(text.substr(10, 6), "TDXEMU");
  EXPECT_EQ(text.substr(16, 8), "EMULATED");
  EXPECT_EQ(le(table, 24, 4), 1U);  // OEM revision
  EXPECT_EQ(text.substr(28, 4), "TDXE");
  EXPECT_EQ(le(table, 32, 4), 1U);  // creator revision
  EXPECT_EQ(table[36], 2);          // CC type: TDX
  EXPECT_EQ(table[37], 0);          // CC subtype
  EXPECT_EQ(le(table, 38, 2), 0U);  // reserved
  EXPECT_EQ(le(table, 40, 8), 0x20000U);
  EXPECT_EQ(le(table, 48, 8), 0x7fbf0000U);
  // Another length changes the checksum, which still makes the sum 0.
  const auto other = ccelTable(0x10000, 0x7fbf0000);
  EXPECT_NE(other[9], table[9]);
  EXPECT_EQ(std::accumulate(other.begin(), other.end(), 0U) % 256, 0U);
}

TEST(LogArea, IsTheLogFilledUpToWhole64KiBBlocks) {
  struct Case {
    std::size_t logSize;
    CcelFill fill;
    std::size_t areaSize;
  };
  // Covers an empty log (still one block), a log that fills exactly one block, and one byte over,
  // which needs a second block, under both fill values.
  const Case cases[] = {
      {0, CcelFill::kOnes, 0x10000},       {100, CcelFill::kOnes, 0x10000},      {100, CcelFill::kZeros, 0x10000},
      {0x10000, CcelFill::kOnes, 0x10000}, {0x10001, CcelFill::kZeros, 0x20000},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> log = testing::madeUpDigest(c.logSize, c.logSize);
    const std::vector<std::uint8_t> area = logArea(log, c.fill);
    ASSERT_EQ(area.size(), c.areaSize) << c.logSize;
    EXPECT_TRUE(std::equal(log.begin(), log.end(), area.begin())) << c.logSize;
    const std::uint8_t fill = c.fill == CcelFill::kOnes ? 0xff : 0x00;
    // Everything after the log must be the fill byte.
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<std::ptrdiff_t>(log.size()), area.end(), [fill](std::uint8_t b) {
      return b == fill;
    })) << c.logSize;
  }
}

TEST(ReplayBootRegisters, ExtendsEachRtmrWithItsIndexsSha384DigestsAndRtmr3OnlyWhereLogged) {
  using testing::AgileEvent;
  using testing::kAlgSha256;
  using testing::kAlgSha384;
  using testing::madeUpDigest;
  testing::EventLogBuilder log;
  // The first event carries both a SHA-256 and a SHA-384 digest; only the 48-byte d1 extends
  // RTMR0. The index 0 event reaches no RTMR, index 3 extends RTMR2, and the second index 1 event
  // extends RTMR0 after d1.
  log.specId({.Algorithms = {{kAlgSha256, 32}, {kAlgSha384, 48}}})
      .event(
          AgileEvent{1, testing::kEvEfiAction, {{kAlgSha256, madeUpDigest(9, 32)}, {kAlgSha384, madeUpDigest(1, 48)}}})
      .event(AgileEvent{0, testing::kEvSeparator, {{kAlgSha384, madeUpDigest(8, 48)}}})
      .event(AgileEvent{3, testing::kEvSeparator, {{kAlgSha384, madeUpDigest(2, 48)}}})
      .event(AgileEvent{1, testing::kEvSeparator, {{kAlgSha384, madeUpDigest(3, 48)}}});
  // The copy is taken before the padding is added. withRtmr3 therefore gains two index 4 events
  // and no padding, while the padded log must still replay.
  testing::EventLogBuilder withRtmr3 = log;
  withRtmr3.event(AgileEvent{4, testing::kEvIpl, {{kAlgSha384, madeUpDigest(4, 48)}}})
      .event(AgileEvent{4, testing::kEvIpl, {{kAlgSha384, madeUpDigest(5, 48)}}});
  log.padding(16);
  const Result<std::array<std::optional<replay::RegisterValue>, 4>> rtmrs = replayBootRegisters(log.bytes());
  ASSERT_TRUE(rtmrs.ok()) << rtmrs.error().message();
  const std::vector<std::uint8_t> d1 = madeUpDigest(1, 48);
  const std::vector<std::uint8_t> d2 = madeUpDigest(2, 48);
  const std::vector<std::uint8_t> d3 = madeUpDigest(3, 48);
  const Bytes rtmr0[] = {d1, d3};
  const Bytes rtmr2[] = {d2};
  EXPECT_EQ((*rtmrs)[0], *replay::replayDigests(rtmr0));
  // RTMR1 has no events of index 2, yet it still gets a value: the all-zero register.
  EXPECT_EQ((*rtmrs)[1], replay::RegisterValue{});
  EXPECT_EQ((*rtmrs)[2], *replay::replayDigests(rtmr2));
  // Without index 4 events RTMR3 stays empty, even though withRtmr3 defaults to true.
  EXPECT_EQ((*rtmrs)[3], std::nullopt);
  const Result<std::array<std::optional<replay::RegisterValue>, 4>> all = replayBootRegisters(withRtmr3.bytes());
  ASSERT_TRUE(all.ok()) << all.error().message();
  const std::vector<std::uint8_t> d4 = madeUpDigest(4, 48);
  const std::vector<std::uint8_t> d5 = madeUpDigest(5, 48);
  const Bytes rtmr3[] = {d4, d5};
  EXPECT_EQ((*all)[0], (*rtmrs)[0]);
  EXPECT_EQ((*all)[3], *replay::replayDigests(rtmr3));
  // Even with index 4 events in the log, passing false leaves RTMR3 empty.
  EXPECT_EQ((*replayBootRegisters(withRtmr3.bytes(), false))[3], std::nullopt);

  testing::EventLogBuilder sha256Only;
  // The log fails at RTMR1, the first register with an event, because index 2 carries only
  // SHA-256. The message numbers the separator as event 0.
  sha256Only.specId({.Algorithms = {{kAlgSha256, 32}}})
      .event(AgileEvent{2, testing::kEvSeparator, {{kAlgSha256, madeUpDigest(9, 32)}}});
  const Result<std::array<std::optional<replay::RegisterValue>, 4>> refused = replayBootRegisters(sha256Only.bytes());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "RTMR1: event 0 (EV_SEPARATOR) of index 2 carries no SHA-384 digest");
  // An empty log fails in the parser, before any register is replayed, and its message carries no
  // RTMR prefix.
  EXPECT_EQ(replayBootRegisters({}).error().message(), "parse first event: header deserialization error: EOF");
}

TEST(TdxGuestFlag, IsAddedToEveryFlagsLineThatLacksIt) {
  // Covers a flags line that lacks the flag, a "vmx flags" line that must stay as it is, a blank
  // line, and a flags line with tdx_guest in the middle. The second call has no trailing newline
  // and must not gain one.
  const std::string host =
      "processor\t: 0\nflags\t\t: fpu vme\nvmx flags\t: ept\n\nprocessor\t: 1\nflags\t\t: fpu tdx_guest vme\n";
  EXPECT_EQ(withTdxGuestFlag(host),
            "processor\t: 0\nflags\t\t: fpu vme tdx_guest\nvmx flags\t: ept\n\nprocessor\t: 1\nflags\t\t: fpu "
            "tdx_guest vme\n");
  EXPECT_EQ(withTdxGuestFlag("flags\t\t: fpu"), "flags\t\t: fpu tdx_guest");
}

TEST(MeasurementOptions, TakeExactlyTheirBytesInHexadecimal) {
  // 96 upper-case A digits make 48 bytes of 0xaa, so hex digits are accepted in either case.
  const std::string rtmr(96, 'A');
  const Result<EmulatorOptions> o =
      parseEmulatorOptions({"--rtmr1=" + rtmr, "--td-attributes=00000010000000ff", "--ccel-fill=zero", "--", "x"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  // Only the register given is marked, and MRTD keeps the sample's value because it is not given.
  EXPECT_EQ(o->rtmrGiven, (std::array<bool, 4>{false, true, false, false}));
  replay::RegisterValue aa{};
  aa.fill(0xaa);
  EXPECT_EQ(o->measurements.rtmrs[1], aa);
  EXPECT_EQ(o->measurements.tdAttributes, (std::array<std::uint8_t, 8>{0, 0, 0, 0x10, 0, 0, 0, 0xff}));
  EXPECT_EQ(o->measurements.mrtd, sampleMeasurements().mrtd);
  EXPECT_EQ(o->ccelFill, CcelFill::kZeros);

  // Too few digits draws the length message. The right length with a bad digit, or with a 0x
  // prefix, draws the generic invalid-value message.
  const std::pair<std::string, std::string> refused[] = {
      {"--mrtd=" + std::string(94, '0'),
       "--mrtd takes 48 bytes in hexadecimal (96 digits), not \"" + std::string(94, '0') + "\""},
      {"--rtmr3=" + std::string(95, '0') + "g", "invalid value \"" + std::string(95, '0') + "g\" for --rtmr3"},
      {"--td-attributes=0x00000000000000", "invalid value \"0x00000000000000\" for --td-attributes"},
      {"--ccel-fill=0", "invalid value \"0\" for --ccel-fill"},
  };
  for (const auto& [arg, message] : refused) {
    const Result<EmulatorOptions> r = parseEmulatorOptions({arg, "--", "x"});
    ASSERT_FALSE(r.ok()) << arg;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(CollateralOptions, TakeAFileOneOfTheStatusesAndTheRevokedPck) {
  const Result<EmulatorOptions> o =
      parseEmulatorOptions({"--collateral-out", "c.json", "--tcb-status=OutOfDateConfigurationNeeded", "--", "x"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->collateralOut, "c.json");
  EXPECT_EQ(o->tcbStatus, TcbStatus::kOutOfDateConfigurationNeeded);
  EXPECT_EQ(parseEmulatorOptions({"--", "x"})->tcbStatus, TcbStatus::kUpToDate);
  EXPECT_FALSE(o->revokePck);
  EXPECT_TRUE(parseEmulatorOptions({"--revoke-pck", "--tcb-status", "Revoked", "--", "x"})->revokePck);
  EXPECT_EQ(parseEmulatorOptions({"--revoke-pck=yes", "--", "x"}).error().message(), "--revoke-pck takes no value");

  // Status names are matched case-sensitively, and the refusal lists the seven accepted names.
  const Result<EmulatorOptions> refused = parseEmulatorOptions({"--tcb-status=uptodate", "--", "x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid value \"uptodate\" for --tcb-status (one of UpToDate, SWHardeningNeeded, ConfigurationNeeded, "
            "ConfigurationAndSWHardeningNeeded, OutOfDate, OutOfDateConfigurationNeeded, Revoked)");
}

TEST(PlatformOptions, SetWhatThePckCertificateStates) {
  const Result<EmulatorOptions> o =
      parseEmulatorOptions({"--pki-dir=ci/pki", "--fmspc", "00906ED50000", "--pce-svn=0x10",
                            "--tcb-svns=" + std::string(30, '0') + "ff", "--probe"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->pkiDir, "ci/pki");
  EXPECT_EQ(o->platform.fmspc, (std::array<std::uint8_t, 6>{0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00}));
  EXPECT_EQ(o->platform.pceSvn, 16);
  std::array<std::uint8_t, 16> svns{};
  svns.back() = 0xff;
  EXPECT_EQ(o->platform.sgxTcbSvns, svns);
  const PlatformTcb defaults;
  // Fields without an option keep PlatformTcb's defaults.
  EXPECT_EQ(o->platform.pceId, defaults.pceId);
  EXPECT_EQ(o->platform.ppid, defaults.ppid);
  const Result<EmulatorOptions> none = parseEmulatorOptions({"--probe"});
  ASSERT_TRUE(none.ok());
  // Without --pki-dir the directory is empty, yet an explicit empty value is refused below.
  EXPECT_EQ(none->pkiDir, "");
  EXPECT_EQ(none->platform.fmspc, defaults.fmspc);

  // --pce-svn is refused at one past the 16-bit maximum and below zero. --tcb-svns of the right
  // length with a non-hex last character draws the generic message.
  const std::pair<std::string, std::string> refused[] = {
      {"--pki-dir=", "invalid value \"\" for --pki-dir"},
      {"--fmspc=00906ed500", "--fmspc takes 6 bytes in hexadecimal (12 digits), not \"00906ed500\""},
      {"--pce-svn=65536", "invalid value \"65536\" for --pce-svn"},
      {"--pce-svn=-1", "invalid value \"-1\" for --pce-svn"},
      {"--tcb-svns=" + std::string(31, '0') + "x", "invalid value \"" + std::string(31, '0') + "x\" for --tcb-svns"},
  };
  for (const auto& [arg, message] : refused) {
    const Result<EmulatorOptions> r = parseEmulatorOptions({arg, "--probe"});
    ASSERT_FALSE(r.ok()) << arg;
    EXPECT_EQ(r.error().message(), message);
  }
}

}  // namespace
}  // namespace tdx::emulator
