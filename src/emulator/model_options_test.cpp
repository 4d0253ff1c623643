/*
 * Checks that parsed command lines reach the quote host's options: the quote version, the MR
 * service TD digest, the refusal of bad combinations, and the single quote signer that
 * signQuotesWith puts into the options. Every host is built through hostOf. The registers it
 * passes must outlive the options, because the host keeps a pointer to them.
 */
#include "emulator/model_options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kernel_model/activity_log.h"
#include "kernel_model/measurement_registers.h"
#include "testing/test_pki.h"

namespace tdx::emulator {
namespace {

// The host options of `o`, over registers that live as long as the test
// program (these tests look at no measurement).
SampleHostOptions hostOf(const EmulatorOptions& o) {
  // Static, so the log and the registers outlive every options value returned, each of which keeps
  // a pointer to the registers.
  static ActivityLog log;
  static const MeasurementRegisters registers(sampleMeasurements(), log);
  return hostOptionsOf(o, registers);
}

TEST(QuoteOptions, ChooseTheVersionAndMrServiceTd) {
  // 96 'd' digits read as hexadecimal give 48 bytes of 0xdd, the digest expected below.
  const std::string serviceTd(96, 'd');
  const Result<EmulatorOptions> o =
      parseEmulatorOptions({"--quote-version", "5", "--mrservicetd=" + serviceTd, "--", "x"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  const SampleHostOptions host = hostOf(*o);
  EXPECT_EQ(host.quoteVersion, 5);
  std::array<std::uint8_t, 48> dd{};
  dd.fill(0xdd);
  EXPECT_EQ(host.mrServiceTd, dd);
  // Version 5 without --mrservicetd leaves the digest as a value-initialised array, and with no
  // option at all the version is 4.
  EXPECT_EQ(hostOf(*parseEmulatorOptions({"--quote-version=5", "--", "x"})).mrServiceTd,
            (std::array<std::uint8_t, 48>{}));
  EXPECT_EQ(hostOf(*parseEmulatorOptions({"--", "x"})).quoteVersion, 4);

  // Each entry pairs the arguments with the exact message of the refusal; the loop appends "--",
  // "x" as the command.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--quote-version=3"}, "invalid value \"3\" for --quote-version"},
      {{"--mrservicetd=" + serviceTd}, "--mrservicetd needs --quote-version=5"},
      {{"--quote-version=4", "--mrservicetd=" + serviceTd}, "--mrservicetd needs --quote-version=5"},
      {{"--quote-version=5", "--mrservicetd=00"},
       "--mrservicetd takes 48 bytes in hexadecimal (96 digits), not \"00\""},
  };
  for (const auto& [args, message] : refused) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--", "x"});
    const Result<EmulatorOptions> r = parseEmulatorOptions(all);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

// Both routes' hosts sign with the one signer that the launcher puts in.
TEST(QuoteOptions, OneSignerServesBothRoutes) {
  Result<EmulatorOptions> o = parseEmulatorOptions({"--", "x"});
  ASSERT_TRUE(o.ok());
  // Before signQuotesWith runs, the options hold no signer, so the host's is null.
  EXPECT_EQ(hostOf(*o).signer, nullptr);
  ASSERT_TRUE(signQuotesWith(*o, testing::platformPki(), testing::platformTcb()).ok());
  ASSERT_NE(o->quoteSigner, nullptr);
  EXPECT_EQ(hostOf(*o).signer, o->quoteSigner);

  // The PCK leaf's private key is swapped for another leaf's key, so the key does not match its
  // certificate and signQuotesWith must refuse.
  EmulatedPki wrongKey = testing::platformPki();
  wrongKey.pckLeaf.privateKeyPem = testing::testPKI().ProcessorLeafKeyPem;
  const Status s = signQuotesWith(*o, wrongKey, testing::platformTcb());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "the quote signer: the PCK leaf's private key is not the key of its certificate");
}

}  // namespace
}  // namespace tdx::emulator
