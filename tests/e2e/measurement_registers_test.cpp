// The measurement registers of the emulated trust domain through the
// documented interface alone, as a shell client uses it: cat, printf, dd
// and od on the files below /sys/devices/virtual/misc/tdx_guest/measurements.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "emulated_td.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {
namespace {

const std::string kMeasurementsDir = "/sys/devices/virtual/misc/tdx_guest/measurements";
const std::string kRtmr3 = kMeasurementsDir + "/rtmr3:sha384";
constexpr std::size_t kQuoteRtmr3Offset = 376 + std::size_t{3} * 48;  // in a version 4 quote

// The digest 00 01 .. 2f, and printf's format that writes it.
std::vector<std::uint8_t> digest() {
  std::vector<std::uint8_t> d(48);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

std::string printfFormat(const std::vector<std::uint8_t>& bytes) {
  std::string format;
  for (const std::uint8_t b : bytes) {
    char octal[8];
    (void)std::snprintf(octal, sizeof octal, "\\%03o", b);
    format += octal;
  }
  return format;
}

// RTMR3 as the boot of the default log, samples/ccel.bin, leaves it.
std::array<std::uint8_t, 48> sampleRtmr3() {
  const std::vector<std::uint8_t> sample =
      testing::readBytes(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/ccel.bin");
  return bootMeasurements(sample).rtmrs[3];
}

class MeasurementRegistersInTd : public AttestInTd {};

// On both routes: the register reads as the boot left it, 48 raw bytes, at
// both paths; a printf of 48 bytes extends it; the next quote carries
// SHA-384(old || bytes).
TEST_F(MeasurementRegistersInTd, AShellExtendsRtmr3AndTheNextQuoteCarriesIt) {
  const std::string script = "M=" + kMeasurementsDir +
                             "; wc -c < $M/rtmr3:sha384; od -An -v -tx1 $M/rtmr3:sha384 | tr -d ' \\n'; echo; "
                             "printf '" +
                             printfFormat(digest()) +
                             "' > $M/rtmr3:sha384 || exit 9; readlink /sys/class/misc/tdx_guest; "
                             "cmp $M/rtmr3:sha384 /sys/class/misc/tdx_guest/measurements/rtmr3:sha384 && echo same; "
                             "exec \"$0\" attest --report-data 00 --output \"$1\"";
  const std::array<std::uint8_t, 48> boot = sampleRtmr3();
  const std::string old = toLowerHex(boot);
  std::vector<std::uint8_t> joined(boot.begin(), boot.end());
  const std::vector<std::uint8_t> added = digest();
  joined.insert(joined.end(), added.begin(), added.end());
  const std::string extended = toLowerHex(replay::sha384(joined));
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--root=absent", "--device"}}) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const TdRun run = runInTd(options, {"/bin/sh", "-c", script, testing::toolPath(), output_});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "48\n" + old + "\n../../devices/virtual/misc/tdx_guest\nsame\n");
    const std::optional<std::vector<std::uint8_t>> quote = writtenQuote();
    ASSERT_TRUE(quote.has_value());
    EXPECT_EQ(toLowerHex(Bytes(*quote).subspan(kQuoteRtmr3Offset, 48)), extended);
    EXPECT_EQ(
        std::count(run.log.begin(), run.log.end(), "write measurements/rtmr3:sha384 48@0 extend " + toLowerHex(added)),
        1);
  }
}

// What the kernel refuses: a write of 47 bytes (the driver: EINVAL), a
// write to MRTD (kernfs: no write operation), and, where the launcher is
// root so that a process inside can drop it, a write by another user
// (the file's mode), who still reads the register.
TEST_F(MeasurementRegistersInTd, RefusesWhatTheKernelRefuses) {
  const std::string errorOnly = " 2>&1 >/dev/null | head -n 1 | sed 's/.*: //'";
  const std::string root = "head -c 47 /dev/zero | dd of=" + kRtmr3 + " bs=47 count=1" + errorOnly +
                           "; head -c 48 /dev/zero | dd of=" + kMeasurementsDir + "/mrtd:sha384 bs=48" + errorOnly;
  TdRun run = runInTd({}, {"/bin/sh", "-c", root});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "Invalid argument\nPermission denied\n");
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "write measurements/rtmr3:sha384 47@0 -> EINVAL"), 1);
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "open measurements/mrtd:sha384 write -> EACCES"), 1);

  if (::geteuid() != 0) GTEST_SKIP() << "a process drops privileges inside only where the launcher runs as root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing (util-linux)";
  const std::string user = "head -c 48 /dev/zero | dd of=" + kRtmr3 + " bs=48" + errorOnly + "; od -An -v -tx1 " +
                           kRtmr3 + " | tr -d ' \\n'";
  run = runInTd({},
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c", user});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "Permission denied\n" + toLowerHex(sampleRtmr3()));
}

TEST_F(MeasurementRegistersInTd, NoMeasurementsLeavesTheDirectoryOut) {
  const TdRun run = runInTd({"--no-measurements"},
                            {"/bin/sh", "-c", "ls -A /sys/devices/virtual/misc/tdx_guest /sys/class/misc/tdx_guest/"});
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "/sys/class/misc/tdx_guest/:\n\n/sys/devices/virtual/misc/tdx_guest:\n");
}

}  // namespace
}  // namespace tdx::e2e
