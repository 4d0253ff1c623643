// The emulated trust domain itself, driven by shell commands: what it shows
// must be what the kernel shows, or the end-to-end tests of the tool would
// pass against a kinder kernel than the real one.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/text.h>
#include "emulated_td.h"
#include "testing/configfs_failures.h"

namespace tdx::e2e {
namespace {

struct Fidelity {
  std::string name;
  std::vector<std::string> options;
  std::string script;  // for /bin/sh -c, with $R the report root
  // SIGTERM goes to the reader once the emulator holds an outblob read.
  bool signalWhenHeld = false;
  std::string out;  // what the script prints
};

// Prints what a read of outblob of entry $e fails with, or nothing.
const std::string kReadError = "r() { cat $e/outblob 2>&1 >/dev/null | sed 's/.*: //'; }; ";

std::vector<Fidelity> fidelityCases() {
  // A signed quote's size varies with the run's PKI: this one is fixed.
  const std::string quoteSize = "5000";
  // An ioctl of the quote request with a 16408-byte buffer whose last 24
  // bytes are marked, for lengths 0, 16385 and 16384.
  const std::string quoteRequests =
      "python3 -c '\n"
      "import ctypes, fcntl, os, struct\n"
      "fd = os.open(\"/dev/tdx_guest\", os.O_RDWR)\n"
      "buf = ctypes.create_string_buffer(16408)\n"
      "for n in (0, 16385, 16384):\n"
      "    ctypes.memset(ctypes.addressof(buf) + 16384, 0xaa, 24)\n"
      "    try:\n"
      "        fcntl.ioctl(fd, 0xC0105402, struct.pack(\"<QQ\", ctypes.addressof(buf), n))\n"
      "        print(n, \"ok\", \"tail kept\" if buf.raw[16384:] == b\"\\xaa\" * 24 else \"tail written\")\n"
      "    except OSError as e:\n"
      "        print(n, os.strerror(e.errno))\n"
      "'";
  // The TD report for report data 00 01 .. 3f, then a quote of it; which of
  // the report's TDINFO fields (and its REPORTDATA) the quote's body shows.
  const std::string reportAndQuote =
      "python3 -c '\n"
      "import ctypes, fcntl, os, struct\n"
      "fd = os.open(\"/dev/tdx_guest\", os.O_RDWR)\n"
      "req = bytearray(bytes(range(64)) + bytes(1024))\n"
      "fcntl.ioctl(fd, 0xC4405401, req)\n"
      "report = bytes(req[64:])\n"
      "buf = ctypes.create_string_buffer(struct.pack(\"<QQII\", 1, 0, 1024, 0) + report, 16408)\n"
      "fcntl.ioctl(fd, 0xC0105402, struct.pack(\"<QQ\", ctypes.addressof(buf), 16384))\n"
      "quote = buf.raw[24:24 + struct.unpack_from(\"<I\", buf.raw, 20)[0]]\n"
      "for name, r, q, n in ((\"attributes\", 512, 168, 8), (\"xfam\", 520, 176, 8), (\"mrtd\", 528, 184, 48),\n"
      "                      (\"rtmrs\", 720, 376, 192), (\"reportdata\", 128, 568, 64)):\n"
      "    print(name, \"same\" if report[r:r + n] == quote[q:q + n] else \"differs\")\n"
      "print(\"asked\" if report[128:192] == bytes(range(64)) else \"other\")\n"
      "'";
  return {
      {"EntryIsRootsWithTheFourTdxAttributes",
       {},
       "mkdir -m 0700 $R/e && stat -c '%a %u %g %n' $R/e $R/e/*",
       false,
       "755 0 0 /sys/kernel/config/tsm/report/e\n"
       "444 0 0 /sys/kernel/config/tsm/report/e/generation\n"
       "200 0 0 /sys/kernel/config/tsm/report/e/inblob\n"
       "444 0 0 /sys/kernel/config/tsm/report/e/outblob\n"
       "444 0 0 /sys/kernel/config/tsm/report/e/provider\n"},
      // configfs in the mount table and by statfs as far as FUSE lets it
      // (the type shows as fuse.configfs), the CCEL sysfs's (no write, even
      // for root), and every file of the time the trust domain was made.
      {"FileSystemsSayWhatTheyAre",
       {"--device"},
       "e() { sed 's/.*: //'; }; C=/sys/firmware/acpi/tables; grep \" $R \" /proc/mounts | cut -d' ' -f1,3;"
       " stat -f -c '%s %l' $R; mkdir $R/e;"
       " (echo x >$C/data/CCEL) 2>&1 | e; (echo x >$C/CCEL) 2>&1 | e; now=$(date +%s);"
       " for f in $R $R/e $R/e/inblob /dev/tdx_guest $C/CCEL $C/data/CCEL; do t=$(stat -c %Y $f);"
       " if [ $t -le $now ] && [ $((now - t)) -lt 600 ]; then echo made; else echo $f $t; fi; done",
       false,
       "configfs fuse.configfs\n4096 255\nPermission denied\nPermission denied\nmade\nmade\nmade\nmade\nmade\nmade\n"},
      // A kernel before Linux 6.7 with configfs mounted.
      {"ConfigfsWithoutTsmReports",
       {"--root=no-tsm"},
       "grep ' /sys/kernel/config ' /proc/mounts | cut -d' ' -f1,3; ls -A /sys/kernel/config | wc -l;"
       " mkdir /sys/kernel/config/tsm 2>&1 | sed 's/.*: //'; test -e $R || echo absent",
       false,
       "configfs fuse.configfs\n0\nOperation not permitted\nabsent\n"},
      {"GenerationCountsClosesNotWritesOrReads",
       {},
       "e=$R/e; mkdir $e; cat $e/generation; dd if=/dev/zero bs=32 count=2 of=$e/inblob 2>/dev/null;"
       " cat $e/generation; cat $e/outblob >/dev/null; cat $e/provider; cat $e/generation",
       false,
       "0\n1\ntdx_guest\n1\n"},
      {"OutblobNeedsExactly64BytesOfInblob",
       {"--quote-size=" + quoteSize},
       kReadError + "e=$R/e; mkdir $e; r; head -c 63 /dev/zero >$e/inblob; r;"
                    " head -c 65 /dev/zero 2>&1 >$e/inblob | sed 's/.*: //'; r; head -c 64 /dev/zero >$e/inblob;"
                    " cat $e/outblob | wc -c",
       false,
       "Invalid argument\nInvalid argument\nFile too large\nInvalid argument\n" + quoteSize + "\n"},
      // The interrupted request stays the host's: every entry gets EBUSY.
      {"InterruptedRequestStaysInFlight",
       {"--outblob-hold=signal"},
       kReadError + "e=$R/e; mkdir $e $R/f; head -c 64 /dev/zero >$e/inblob; head -c 64 /dev/zero >$R/f/inblob;"
                    " cat $e/outblob >/dev/null 2>&1 & wait $!; echo $?; r; e=$R/f; r",
       true,
       "143\nDevice or resource busy\nDevice or resource busy\n"},
      {"QuoteRequestTakesTheWholeBufferUpTo16KiB",
       {"--root=absent", "--device"},
       quoteRequests,
       false,
       "0 Invalid argument\n16385 Invalid argument\n16384 ok tail kept\n"},
      {"TdReportIsThatOfTheQuotedTd",
       {"--root=absent", "--device", "--mrtd=" + std::string(96, '7'), "--rtmr3=" + std::string(96, 'e')},
       reportAndQuote,
       false,
       "attributes same\nxfam same\nmrtd same\nrtmrs same\nreportdata same\nasked\n"},
      {"UpstreamDeviceKnowsNoQuoteRequest",
       {"--root=absent", "--device=upstream"},
       quoteRequests,
       false,
       "0 Inappropriate ioctl for device\n16385 Inappropriate ioctl for device\n16384 Inappropriate ioctl for "
       "device\n"},
  };
}

// Names the row in test output.
void PrintTo(const Fidelity& row, std::ostream* out) { *out << row.name; }

class EmulatorFidelity : public ::testing::TestWithParam<Fidelity> {
 protected:
  void SetUp() override { TDX_REQUIRE_EMULATED_TD(); }
};

TEST_P(EmulatorFidelity, ShowsWhatTheKernelShows) {
  const Fidelity& c = GetParam();
  if (c.script.starts_with("python3") && ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  RunningTd td(c.options, {"/bin/sh", "-c", "R=/sys/kernel/config/tsm/report; " + c.script});
  if (c.signalWhenHeld) {
    ASSERT_TRUE(td.waitForLine("hold ")) << "no read was held";
    ASSERT_TRUE(td.signalHeldReader(SIGTERM));
  }
  const TdRun run = td.finish();
  EXPECT_EQ(run.result.out, c.out) << run.result.err << ::testing::PrintToString(run.log);
}

// What configfs refuses, as the fake kernel refuses it too.
class ConfigfsRefusalInTd : public ::testing::TestWithParam<testing::ConfigfsRefusal> {
 protected:
  void SetUp() override { TDX_REQUIRE_EMULATED_TD(); }
};

TEST_P(ConfigfsRefusalInTd, FailsWithTheKernelsErrorNumber) {
  const testing::ConfigfsRefusal& row = GetParam();
  const std::string path = kReportRoot + "/" + withEntry(row.path, "e");
  const std::string step = row.rename ? "mv " + path + " " + path + "x" : "rm " + path;
  const TdRun run = runInTd({}, {"/bin/sh", "-c", "mkdir " + kReportRoot + "/e && " + step + " 2>&1 | sed 's/.*: //'"});
  EXPECT_EQ(run.result.out, std::string(std::strerror(row.errnum)) + "\n") << run.result.err;
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, ConfigfsRefusalInTd, ::testing::ValuesIn(testing::configfsRefusals()),
                         [](const ::testing::TestParamInfo<testing::ConfigfsRefusal>& row) { return row.param.name; });

// --quote-version=5 gives a version 5 quote with a TDX 1.5 body on both
// routes: the same TD, TEE_TCB_SVN_2 its TEE_TCB_SVN, MRSERVICETD as given.
TEST_F(AttestInTd, Version5QuotesCarryTheTdx15BodyOnBothRoutes) {
  quote_decoder::Measurement serviceTd{};
  serviceTd.fill(0x5d);
  const std::vector<std::string> version5 = {"--quote-version=5", "--mrservicetd=" + toLowerHex(serviceTd)};
  for (const std::vector<std::string>& route : {std::vector<std::string>{}, {"--root=absent", "--device"}}) {
    std::vector<std::string> options = version5;
    options.insert(options.end(), route.begin(), route.end());
    SCOPED_TRACE(::testing::PrintToString(options));
    const TdRun run = attest(options, "00");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    const std::optional<std::vector<std::uint8_t>> quote = writtenQuote();
    ASSERT_TRUE(quote.has_value());
    const Result<quote_decoder::decodedAnyQuote> decoded = quote_decoder::decodeAnyQuote(*quote);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->Header.Version, 5);
    EXPECT_EQ(decoded->BodyType, 3);
    ASSERT_TRUE(decoded->TDX15Fields.has_value());
    EXPECT_EQ(decoded->TDX15Fields->MRServiceTD, serviceTd);
    EXPECT_EQ(decoded->TDX15Fields->TEETCBSVN2, decoded->TDQuoteBody.TEETCBSVN);
    EXPECT_EQ(decoded->TDQuoteBody.ReportData, paddedReportData(std::vector<std::uint8_t>{0x00}));
  }
}

INSTANTIATE_TEST_SUITE_P(EachRule, EmulatorFidelity, ::testing::ValuesIn(fidelityCases()),
                         [](const ::testing::TestParamInfo<Fidelity>& row) { return row.param.name; });

}  // namespace
}  // namespace tdx::e2e
