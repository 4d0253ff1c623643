// The whole round trip without hardware: an agent attests inside the
// emulated trust domain, whose quotes the emulator signs through its test
// PKI, and a verifier outside checks the evidence against that PKI's root
// and the collateral the emulator wrote, as it would check a real guest's.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulated_td.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {
namespace {

// The report data the agent binds: a verifier's nonce.
const std::string kNonce = "0x5f0e2a19c4d7b3866e01fa2bd95c7e43";

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    TDX_REQUIRE_EMULATED_TD();
    if (checkPath().empty()) GTEST_SKIP() << "tdx-evidence-check was not built";
  }

  // The emulator's command line for attest inside it with `options`.
  [[nodiscard]] std::vector<std::string> attestArgv(const std::vector<std::string>& options) const {
    std::vector<std::string> argv = {emulatorPath(), "--pki-dir", pki(), "--collateral-out", collateral()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", testing::toolPath(), "attest", "--report-data", kNonce, "--output", evidence()});
    return argv;
  }

  // Attests inside the emulated trust domain with the emulator `options`;
  // the run succeeds silently.
  void attest(const std::vector<std::string>& options) const {
    const std::vector<std::string> argv = attestArgv(options);
    const testing::ProcessResult r = testing::runProcess(argv[0], argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }

  // The verifier's findings on the evidence, with `extra` options.
  [[nodiscard]] nlohmann::json verify(const std::vector<std::string>& extra, int exitCode) const {
    std::vector<std::string> args = {checkPath(), "evidence",     "--file",     evidence(), "--report-data",
                                     kNonce,      "--collateral", collateral(), "--json",   dir_.file("findings.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::ProcessResult r = testing::runProcess(args[0], args);
    EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
    return nlohmann::json::parse(testing::readFile(dir_.file("findings.json")).value_or("null"), nullptr, false);
  }

  [[nodiscard]] std::string pki() const { return dir_.file("pki"); }
  [[nodiscard]] std::string collateral() const { return dir_.file("collateral.json"); }
  [[nodiscard]] std::string evidence() const { return dir_.file("evidence.json"); }
  [[nodiscard]] std::string rootCa() const { return pki() + "/root-ca.pem"; }

  testing::TempDir dir_;
};

// The checks whose finding is `verdict`, in order.
std::vector<std::string> checksOf(const nlohmann::json& findings, const std::string& verdict) {
  std::vector<std::string> checks;
  if (!findings.is_object()) return {"(no findings)"};
  for (const nlohmann::json& f : findings["findings"]) {
    if (f["verdict"] == verdict) checks.push_back(f["check"]);
  }
  return checks;
}

struct Trip {
  const char* name;
  std::vector<std::string> options;  // of the emulator
};

void PrintTo(const Trip& trip, std::ostream* out) { *out << trip.name; }

class RoundTripOnEachRoute : public RoundTrip, public ::testing::WithParamInterface<Trip> {};

TEST_P(RoundTripOnEachRoute, HoldsEveryCheckAgainstTheTestRoot) {
  ASSERT_NO_FATAL_FAILURE(attest(GetParam().options));
  const nlohmann::json findings = verify({"--root-ca", rootCa()}, 0);
  EXPECT_EQ(checksOf(findings, "FAIL"), std::vector<std::string>{}) << findings.dump(1);
  EXPECT_EQ(checksOf(findings, "warn"), std::vector<std::string>{}) << findings.dump(1);
  EXPECT_EQ(findings["tcb"]["status"], "UpToDate");
}

INSTANTIATE_TEST_SUITE_P(Routes, RoundTripOnEachRoute,
                         ::testing::Values(Trip{"ConfigfsVersion4", {}},
                                           Trip{"ConfigfsVersion5", {"--quote-version=5"}},
                                           Trip{"DeviceVersion4", {"--root=absent", "--device"}},
                                           Trip{"DeviceVersion5", {"--root=absent", "--device", "--quote-version=5"}}),
                         [](const ::testing::TestParamInfo<Trip>& trip) { return std::string(trip.param.name); });

// A verifier that trusts only Intel's root refuses the test PKI's chain.
TEST_F(RoundTrip, WithoutTheTestRootFailsAtTheChain) {
  ASSERT_NO_FATAL_FAILURE(attest({}));
  EXPECT_EQ(checksOf(verify({}, 1), "FAIL"), std::vector<std::string>{"pck-chain"});
}

// Each emulated TCB status reaches the verifier's findings; a Revoked TCB
// level fails at the final status, a revoked PCK certificate (of any
// level) at the revocation.
TEST_F(RoundTrip, EachTcbStatusReachesTheVerifier) {
  for (const char* status : {"UpToDate", "SWHardeningNeeded", "ConfigurationNeeded",
                             "ConfigurationAndSWHardeningNeeded", "OutOfDate", "OutOfDateConfigurationNeeded"}) {
    SCOPED_TRACE(status);
    ASSERT_NO_FATAL_FAILURE(attest({"--tcb-status", status}));
    const nlohmann::json findings = verify({"--root-ca", rootCa(), "--accept-tcb", status}, 0);
    EXPECT_EQ(checksOf(findings, "FAIL"), std::vector<std::string>{}) << findings.dump(1);
    EXPECT_EQ(findings["tcb"]["status"], status);
  }
  ASSERT_NO_FATAL_FAILURE(attest({"--tcb-status", "Revoked"}));
  const nlohmann::json revokedLevel = verify({"--root-ca", rootCa()}, 1);
  EXPECT_EQ(checksOf(revokedLevel, "FAIL"), std::vector<std::string>{"tcb-status"});
  EXPECT_EQ(revokedLevel["tcb"]["status"], "Revoked");
  for (const char* status : {"UpToDate", "Revoked"}) {
    SCOPED_TRACE(status);
    ASSERT_NO_FATAL_FAILURE(attest({"--tcb-status", status, "--revoke-pck"}));
    EXPECT_EQ(checksOf(verify({"--root-ca", rootCa()}, 1), "FAIL"), std::vector<std::string>{"revocation"});
  }
}

// A user who is not root runs the same trip; the PKI, the collateral and
// the evidence are the user's own.
TEST_F(RoundTrip, RunsForAUserWhoIsNotRoot) {
  ASSERT_EQ(::chown(dir_.path().c_str(), kUnprivileged, kUnprivileged), ::geteuid() == 0 ? 0 : -1);
  const AsUser run = asUnprivilegedUser(attestArgv({}));
  if (!run.why.empty()) GTEST_SKIP() << run.why;
  const testing::ProcessResult r = testing::runProcess(run.argv[0], run.argv, {.cwd = dir_.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const uid_t user = ::geteuid() == 0 ? kUnprivileged : ::geteuid();
  for (const std::string& path : {pki() + "/root-ca.key", collateral(), evidence()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, user) << path;
  }
  const nlohmann::json findings = verify({"--root-ca", rootCa()}, 0);
  EXPECT_EQ(checksOf(findings, "FAIL"), std::vector<std::string>{}) << findings.dump(1);
}

// The exported chain stands on its own: the command-line openssl verifies
// the PCK certificate to the root through the CA.
TEST_F(RoundTrip, OpensslVerifiesTheExportedChain) {
  ASSERT_NO_FATAL_FAILURE(attest({}));
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/openssl is missing";
  const testing::ProcessResult r =
      testing::runProcess("/usr/bin/openssl", {"openssl", "verify", "-CAfile", rootCa(), "-untrusted",
                                               pki() + "/pck-platform-ca.pem", pki() + "/pck-leaf.pem"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, pki() + "/pck-leaf.pem: OK\n");
}

}  // namespace
}  // namespace tdx::e2e
