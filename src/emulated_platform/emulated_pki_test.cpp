// The emulated platform's test PKI: the chain it makes verifies with the
// command-line openssl and with the verification library, the leaf states
// the platform asked for, and a PKI directory is made safely, kept across
// runs and renewed where the options or the time ask it.
#include "emulated_platform/emulated_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <tdx-evidence/text.h>
#include <tdx-evidence/verify.h>
#include "emulated_platform/quote_builder.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "verify/pck_extensions.h"
#include "verify/x509.h"

namespace tdx::emulator {
namespace {

using testing::TempDir;

// Every test issues at this fixed time rather than the wall clock, so the validity windows and the
// messages checked below come out the same on every run.
constexpr std::int64_t kNow = testing::kTestPKITime;
constexpr std::int64_t kDay = 86400;

// A platform whose fields all differ from the defaults. A field the leaf drops, or puts in the
// wrong place, then shows up as a mismatch in LeafStatesThePlatform.
PlatformTcb customPlatform() {
  PlatformTcb p;
  p.fmspc = {0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00};
  p.pceId = {0x01, 0x02};
  p.pceSvn = 65535;
  p.sgxTcbSvns = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
  p.ppid = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  return p;
}

// Records a failed obtainPki as a test failure but does not abort. It returns an empty
// EmulatedPki, so the later checks fail instead of calling value() on an error.
EmulatedPki obtain(const PkiOptions& options) {
  Result<EmulatedPki> pki = obtainPki(options);
  EXPECT_TRUE(pki.ok()) << pki.error().message();
  return pki.ok() ? std::move(pki).value() : EmulatedPki{};
}

// Expects the PEM to hold exactly one certificate. If parsing fails or finds none, it returns an
// empty certificate so the caller's checks fail rather than crash. If there are more, it keeps the
// first.
verify::x509::certificate certificateOf(const std::string& pem) {
  Result<std::vector<verify::x509::certificate>> certs = verify::x509::parsePemChain(pem);
  EXPECT_TRUE(certs.ok() && certs->size() == 1);
  return certs.ok() && !certs->empty() ? std::move(certs->front()) : verify::x509::certificate();
}

TEST(EmulatedPkiTest, ChainVerifiesWithOpenSslAndTheVerifier) {
  // With an empty dir, obtainPki makes a fresh PKI in memory at kNow and writes nothing to disk.
  const EmulatedPki pki = obtain({"", {}, kNow});
  const TempDir tmp;
  // The order here must match the names array below, because both are read by the same index i.
  const std::array<std::pair<const char*, const PkiCredential*>, 4> files = {{
      {"root.pem", &pki.root},
      {"ca.pem", &pki.pckCa},
      {"leaf.pem", &pki.pckLeaf},
      {"tcb.pem", &pki.tcbSigning},
  }};
  for (const auto& [name, credential] : files) testing::writeFile(tmp.file(name), credential->certificatePem);
  const std::string at = std::to_string(kNow);
  const std::string root = tmp.file("root.pem");
  // Both end-entity certificates are checked against the same -untrusted file. The TCB signing
  // certificate is issued by the root, so openssl simply does not use the Platform CA for it.
  for (const std::string leaf : {"leaf.pem", "tcb.pem"}) {
    // -attime pins the check to kNow, so the result does not depend on the machine's clock.
    const testing::CommandResult r = testing::runOpenSSL(
        {"verify", "-attime", at, "-CAfile", root, "-untrusted", tmp.file("ca.pem"), tmp.file(leaf)});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // Comparing the exact output also fails the test on any warning openssl prints besides OK.
    EXPECT_EQ(r.Output, tmp.file(leaf) + ": OK\n");
  }

  // Each key is its certificate's; the names are Intel's but for the
  // organisation.
  const std::array<const char*, 4> names = {"Intel SGX Root CA", "Intel SGX PCK Platform CA",
                                            "Intel SGX PCK Certificate", "Intel SGX TCB Signing"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const verify::x509::certificate cert = certificateOf(files.at(i).second->certificatePem);
    EXPECT_EQ(verify::x509::subjectName(cert.get()),
              std::string("CN = ") + names.at(i) + ", O = tdx-emulated-td test PKI, L = Santa Clara, ST = CA, C = US");
    const std::string& keyText = files.at(i).second->privateKeyPem;
    // BIO_new_mem_buf takes an int length, hence the cast; the key PEMs are far below INT_MAX.
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), &BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // ASSERT rather than EXPECT: without a parsed key, X509_check_private_key would be given a
    // null pointer.
    ASSERT_TRUE(key);
    // X509_check_private_key returns 1 only when the key matches the certificate's public key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << names.at(i);
  }

  // The verifier's whole proof holds for a quote signed with the leaf's key
  // and carrying the chain.
  const verify::verification v = verify::verifyQuote(
      testing::signQuote(QuoteBuilder(), pki.pckChainPem(), pki.pckLeaf.privateKeyPem),
      {.RootCAPem = pki.root.certificatePem, .Collateral = std::nullopt, .At = kNow, .AcceptedTcbStatuses = {}});
  EXPECT_TRUE(v.Genuine) << (v.Steps.empty() ? "" : v.Steps.back().Check + ": " + v.Steps.back().Saw);

  // The verification library's chain check, at the ends of the leaf's
  // validity: from an hour before `now`, for a year, both ends included
  // (RFC 5280).
  Result<std::vector<verify::x509::certificate>> chain = verify::x509::parsePemChain(pki.pckChainPem());
  ASSERT_TRUE(chain.ok());
  const Result<verify::x509::trustAnchor> anchor = verify::x509::trustAnchorFor(pki.root.certificatePem);
  ASSERT_TRUE(anchor.ok());
  // The leaf runs from kNow - 3600 to from + 365 * 86400 = from + 31,536,000 seconds. Both ends
  // are valid and one second beyond either end is not. The CAs last ten years, so the leaf's
  // window bounds the chain.
  const std::int64_t from = kNow - 3600;
  const std::int64_t until = from + 365 * kDay;
  for (const auto& [time, valid] :
       {std::pair{from, true}, std::pair{until, true}, std::pair{from - 1, false}, std::pair{until + 1, false}}) {
    const Status s = verify::x509::verifyChain(*chain, *anchor, time);
    EXPECT_EQ(s.ok(), valid) << time << ": " << (s.ok() ? "" : s.error().message());
  }
}

TEST(EmulatedPkiTest, LeafStatesThePlatform) {
  // Covers the default platform and the custom one. Each gets a fresh in-memory PKI, so one leaf
  // cannot satisfy both.
  for (const PlatformTcb& platform : {PlatformTcb{}, customPlatform()}) {
    const EmulatedPki pki = obtain({"", platform, kNow});
    const verify::x509::certificate leaf = certificateOf(pki.pckLeaf.certificatePem);
    const Result<verify::pckFields> fields = verify::readPCKExtensions(leaf.get());
    ASSERT_TRUE(fields.ok()) << fields.error().message();
    EXPECT_EQ(fields->FMSPC, platform.fmspc);
    EXPECT_EQ(fields->PCEID, platform.pceId);
    EXPECT_EQ(fields->PCESVN, platform.pceSvn);
    EXPECT_EQ(fields->Components, platform.sgxTcbSvns);
    // The leaf is expected to state the same sixteen component SVNs both as the components and as
    // CPUSVN.
    EXPECT_EQ(fields->CPUSVN, platform.sgxTcbSvns);
    EXPECT_EQ(fields->PPID, std::vector<std::uint8_t>(platform.ppid.begin(), platform.ppid.end()));
    // The SGX type is 1 for either platform; it does not follow from the PlatformTcb.
    EXPECT_EQ(fields->SGXType, 1);
  }
}

// Kept in alphabetical order and compared with namesIn for equality. The directory must hold
// exactly these eight files, with nothing temporary left over.
const std::vector<std::string> kPkiFiles = {
    "pck-leaf.key", "pck-leaf.pem", "pck-platform-ca.key", "pck-platform-ca.pem",
    "root-ca.key",  "root-ca.pem",  "tcb-signing.key",     "tcb-signing.pem",
};

// umask 022 leaves 0700, 0644 and 0600 untouched. A stricter umask inherited from the environment,
// such as 077, would turn 0644 into 0600 and fail the mode check.
TEST(EmulatedPkiTest, FirstRunMakesAPrivateDirectory) {
  const TempDir tmp;
  ::umask(022);
  // A directory that does not exist, and one that exists but is empty.
  ASSERT_EQ(::mkdir(tmp.file("empty").c_str(), 0700), 0);
  // Covers a directory obtainPki must create and one that exists but is empty; both must end up
  // filled as a new PKI.
  for (const std::string& dir : {tmp.file("new"), tmp.file("empty")}) {
    const EmulatedPki pki = obtain({dir, {}, kNow});
    EXPECT_EQ(testing::permissions(dir), 0700U);
    EXPECT_EQ(testing::namesIn(dir), kPkiFiles);
    for (const std::string& name : kPkiFiles) {
      std::string path = dir;
      path.append("/").append(name);
      EXPECT_EQ(testing::permissions(path), name.ends_with(".key") ? 0600U : 0644U) << name;
    }
    // The stored files are byte for byte what the call returned.
    EXPECT_EQ(testing::readFile(dir + "/root-ca.pem"), pki.root.certificatePem);
    EXPECT_EQ(testing::readFile(dir + "/pck-leaf.key"), pki.pckLeaf.privateKeyPem);
  }
}

// A second run over the directory of a first: which certificates are new.
struct ReuseCase {
  const char* name;
  std::function<void(PkiOptions&)> change;
  // For each case, which of the three non-root certificates the second run is expected to issue
  // anew.
  bool newPckCa, newLeaf, newTcbSigning;
};

TEST(EmulatedPkiTest, SecondRunKeepsTheRootAndRenewsWhatChanged) {
  const std::vector<ReuseCase> cases = {
      {"the same options", [](PkiOptions&) {}, false, false, false},
      {"another FMSPC", [](PkiOptions& o) { o.platform.fmspc.at(5) = 1; }, false, true, false},
      {"another PCESVN", [](PkiOptions& o) { o.platform.pceSvn = 2; }, false, true, false},
      {"another component SVN", [](PkiOptions& o) { o.platform.sgxTcbSvns.at(15) = 9; }, false, true, false},
      // The leaf and the TCB signing certificate would expire within the
      // renewal margin; the CAs stay.
      {"340 days on", [](PkiOptions& o) { o.now += 340 * kDay; }, false, true, true},
      {"ten years on", [](PkiOptions& o) { o.now += 3652 * kDay - 3600 - kRenewalMargin + 1; }, true, true, true},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    // A fresh directory per case, so no case sees the files of another.
    PkiOptions options{tmp.file("pki"), {}, kNow};
    const EmulatedPki first = obtain(options);
    // The options are changed only after the first run, so the second run finds the first run's
    // files.
    c.change(options);
    const EmulatedPki second = obtain(options);
    EXPECT_EQ(second.root.certificatePem, first.root.certificatePem);
    const std::array<std::tuple<const PkiCredential*, const PkiCredential*, bool>, 3> members = {{
        {&first.pckCa, &second.pckCa, c.newPckCa},
        {&first.pckLeaf, &second.pckLeaf, c.newLeaf},
        {&first.tcbSigning, &second.tcbSigning, c.newTcbSigning},
    }};
    for (const auto& [before, after, renewed] : members) {
      // A certificate counts as renewed exactly when its PEM changed; a change that should not
      // renew fails here too.
      EXPECT_EQ(after->certificatePem != before->certificatePem, renewed);
      EXPECT_EQ(after->privateKeyPem, before->privateKeyPem);  // a renewal keeps the key
    }
    // What the second run issued is stored, verifies under the same root
    // and states the new values.
    EXPECT_EQ(testing::readFile(options.dir + "/pck-leaf.pem"), second.pckLeaf.certificatePem);
    EXPECT_EQ(testing::namesIn(options.dir), kPkiFiles);
    Result<std::vector<verify::x509::certificate>> chain = verify::x509::parsePemChain(second.pckChainPem());
    ASSERT_TRUE(chain.ok());
    const Result<verify::x509::trustAnchor> anchor = verify::x509::trustAnchorFor(first.root.certificatePem);
    ASSERT_TRUE(anchor.ok());
    // Checked at the possibly advanced time, so a renewed certificate must be valid then under the
    // original root.
    const Status verified = verify::x509::verifyChain(*chain, *anchor, options.now);
    EXPECT_TRUE(verified.ok()) << verified.error().message();
    const Result<verify::pckFields> fields = verify::readPCKExtensions(chain->front().get());
    ASSERT_TRUE(fields.ok());
    EXPECT_EQ(fields->FMSPC, options.platform.fmspc);
    EXPECT_EQ(fields->PCESVN, options.platform.pceSvn);
    EXPECT_EQ(fields->Components, options.platform.sgxTcbSvns);
    // A third run with unchanged options returns the second run's leaf: a renewal is stored and is
    // not repeated.
    EXPECT_EQ(obtain(options).pckLeaf.certificatePem, second.pckLeaf.certificatePem);
  }
}

// A directory made by a first run, then changed; what the next run says.
struct RefusalCase {
  const char* name;
  std::function<void(const std::string& dir)> change;
  // replaceAll substitutes the real path for DIR before the comparison.
  std::string message;  // DIR stands for the directory
  // Only the root-expiry case overrides this, to judge the directory at a later time.
  std::int64_t at = kNow;
};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // replaced again and cannot loop.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

TEST(EmulatedPkiTest, UnsafeOrInconsistentDirectoryIsRefused) {
  // Builds a change that chmods dir + name; the empty name makes it act on the directory itself.
  const auto chmodOf = [](const char* name, mode_t mode) {
    return [name, mode](const std::string& dir) { ASSERT_EQ(::chmod((dir + name).c_str(), mode), 0); };
  };
  const std::vector<RefusalCase> cases = {
      {"directory writable by group", chmodOf("", 0770), "\"DIR\": mode 0770 lets group or others write it"},
      {"key readable by others", chmodOf("/root-ca.key", 0604),
       "\"DIR/root-ca.key\": mode 0604 lets group or others read or write it"},
      {"certificate writable by others", chmodOf("/pck-leaf.pem", 0646),
       "\"DIR/pck-leaf.pem\": mode 0646 lets group or others write it"},
      {"key a symbolic link",
       [](const std::string& dir) {
         ASSERT_EQ(::unlink((dir + "/pck-leaf.key").c_str()), 0);
         ASSERT_EQ(::symlink("tcb-signing.key", (dir + "/pck-leaf.key").c_str()), 0);
       },
       "\"DIR/pck-leaf.key\": a symbolic link, not a file"},
      {"certificate gone", [](const std::string& dir) { ASSERT_EQ(::unlink((dir + "/pck-leaf.pem").c_str()), 0); },
       "\"DIR/pck-leaf.key\": its certificate \"DIR/pck-leaf.pem\" is missing"},
      {"another certificate's key",
       [](const std::string& dir) {
         testing::writeFile(dir + "/pck-leaf.key", *testing::readFile(dir + "/tcb-signing.key"), 0600);
       },
       "\"DIR/pck-leaf.key\": not the key of \"DIR/pck-leaf.pem\""},
      {"root gone",
       [](const std::string& dir) {
         ASSERT_EQ(::unlink((dir + "/root-ca.pem").c_str()), 0);
         ASSERT_EQ(::unlink((dir + "/root-ca.key").c_str()), 0);
       },
       "\"DIR/pck-platform-ca.pem\": its issuer \"DIR/root-ca.pem\" is missing"},
      {"certificate of another CA",
       [](const std::string& dir) {
         const EmulatedPki other = obtain({"", {}, kNow});
         testing::writeFile(dir + "/pck-platform-ca.pem", other.pckCa.certificatePem, 0644);
         testing::writeFile(dir + "/pck-platform-ca.key", other.pckCa.privateKeyPem, 0600);
       },
       "\"DIR/pck-platform-ca.pem\": not signed by the key of \"DIR/root-ca.pem\""},
      {"root expired", [](const std::string&) {},
       "\"DIR/root-ca.pem\": not valid at 2040-01-01T00:00:00Z (valid from 2029-12-31T23:00:00Z to 2039-12-31T"
       "23:00:00Z); remove the directory for a new test PKI",
       kNow + 3652 * kDay},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    const std::string dir = tmp.file("pki");
    // The first run only lays down the files; its result is not needed.
    static_cast<void>(obtain({dir, {}, kNow}));
    c.change(dir);
    // obtainPki is called directly because failure is expected here and obtain would record it as
    // a test failure.
    const Result<EmulatedPki> pki = obtainPki({dir, {}, c.at});
    std::string expected = c.message;
    replaceAll(expected, "DIR", dir);
    ASSERT_FALSE(pki.ok());
    EXPECT_EQ(pki.error().message(), expected);
  }
}

TEST(EmulatedPkiTest, DirectoryNeedsItsParentAndItsOwner) {
  const TempDir tmp;
  const std::string orphan = tmp.file("none/pki");
  const Result<EmulatedPki> noParent = obtainPki({orphan, {}, kNow});
  ASSERT_FALSE(noParent.ok());
  // Only the directory itself is made, not its parents, so a missing parent fails at mkdir and the
  // message names the quoted path.
  EXPECT_EQ(noParent.error().message(), "mkdir " + quote(orphan) + ": no such file or directory");
  // Another user's directory: only root can make one to try.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string dir = tmp.file("other");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const Result<EmulatedPki> other = obtainPki({dir, {}, kNow});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), quote(dir) + ": owned by uid 65534, not by this user (uid 0)");
}

}  // namespace
}  // namespace tdx::emulator
