/*
 * Builds a throwaway PKI with the openssl command line: a root, an impostor root, two CAs and
 * PCK-like leaves carrying an SGX extension. It also exposes that PKI to the emulator and signs
 * quotes with it. makeTestPKI writes an `openssl ca` configuration, generates all six keys, then
 * issues certificates parent before child. testPKI runs it once per process. Every openssl step
 * that fails aborts the test program rather than throwing.
 */
#include "testing/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "emulator/quote_signer.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::testing {
namespace {

constexpr const char* kSubjectTail = "/O=Intel Corporation/L=Santa Clara/ST=CA/C=US";
// GeneralizedTime strings in the YYYYMMDDHHMMSSZ form that `openssl ca -startdate/-enddate`
// accepts.
constexpr const char* kStart = "20250101000000Z";
constexpr const char* kEnd = "20350101000000Z";
constexpr const char* kExpiredEnd = "20280101000000Z";

[[noreturn]] void die(const std::string& what) {
  static_cast<void>(std::fprintf(stderr, "test PKI: %s\n", what.c_str()));
  std::abort();
}

void openssl(const std::vector<std::string>& args) {
  const CommandResult r = runOpenSSL(args);
  // The message names the subcommand and carries openssl's combined output.
  if (r.ExitCode != 0) die("openssl " + args.front() + " failed: " + r.Output);
}

std::string slurp(const std::string& path) {
  std::optional<std::string> text = readFile(path);
  if (!text) die("cannot read " + path);
  return *text;
}

// An entry of the SGX extension as ASN1_generate_nconf reads it: a section
// NAME holding SEQUENCE { OID, VALUE }.
void entry(std::string& c, const std::string& name, const std::string& oid, const std::string& value) {
  // For example, entry(c, "pceid", oid, v) yields "[pceid]\noid = OID:<oid>\nval = <v>\n".
  c.append("[").append(name).append("]\noid = OID:").append(oid).append("\nval = ").append(value).append("\n");
}

// The configuration of `openssl ca` and of the certificates' extensions.
// The SGX extension follows Intel's PCK certificate profile: PPID, TCB (16
// component SVNs, PCESVN, CPUSVN), PCE-ID, FMSPC, SGX type; the Platform CA
// leaf adds a platform instance ID and configuration, and every leaf an
// entry of an arc no profile defines, which a reader must skip.
std::string configuration(const std::string& dir) {
  // unique_subject = no lets the same subject be issued again (the impostor, the reissued
  // processor leaf). copy_extensions = none takes extensions only from the -extensions section.
  // Root pathlen 1 and intermediate pathlen 0 allow exactly one CA below the root.
  std::string c = "[ca]\ndefault_ca = ca_default\n[ca_default]\ndatabase = " + dir +
                  "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
                  "/serial\ndefault_md = sha256\npolicy = policy_any\nunique_subject = no\n"
                  "copy_extensions = none\n[policy_any]\ncommonName = supplied\norganizationName = optional\n"
                  "localityName = optional\nstateOrProvinceName = optional\ncountryName = optional\n"
                  "[req]\ndistinguished_name = dn\n[dn]\n"
                  "[root]\nbasicConstraints = critical,CA:TRUE,pathlen:1\nkeyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n"
                  "[intermediate]\nbasicConstraints = critical,CA:TRUE,pathlen:0\n"
                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid\n"
                  "[leaf_plain]\nbasicConstraints = critical,CA:FALSE\n"
                  "keyUsage = critical,digitalSignature,nonRepudiation\n";
  const std::string sgx = "1.2.840.113741.1.13.1";
  // Writes both leaf sections, leaf_processor (tag q) and leaf_platform (tag p), each pointing at
  // its own SGX entry list.
  for (const bool platform : {false, true}) {
    const std::string tag = platform ? "p" : "q";
    c.append("[leaf_").append(platform ? "platform" : "processor");
    c.append("]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,nonRepudiation\n");
    c.append(sgx).append(" = ASN1:SEQUENCE:sgx_").append(tag).append("\n");
    c.append("[sgx_").append(tag).append("]\nppid = SEQUENCE:ppid\ntcb = SEQUENCE:tcb\npceid = SEQUENCE:pceid\n");
    c.append("fmspc = SEQUENCE:fmspc\nsgxtype = SEQUENCE:sgxtype\nunknown = SEQUENCE:unknown\n");
    if (platform) c.append("instance = SEQUENCE:instance\nconfig = SEQUENCE:config\n");
  }
  entry(c, "ppid", sgx + ".1", "FORMAT:HEX,OCT:00112233445566778899aabbccddeeff");
  entry(c, "tcb", sgx + ".2", "SEQUENCE:tcb_entries");
  c.append("[tcb_entries]\n");
  // Eighteen TCB entries: the 16 component SVNs, then PCESVN as 17 and CPUSVN as 18.
  for (int i = 1; i <= 18; ++i)
    c.append("e").append(std::to_string(i)).append(" = SEQUENCE:tcb").append(std::to_string(i)).append("\n");
  for (int i = 1; i <= 16; ++i) {
    // Component i gets i + 20, so tcb1 is 21 and tcb16 is 36.
    entry(c, "tcb" + std::to_string(i), sgx + ".2." + std::to_string(i), "INTEGER:" + std::to_string(i + 20));
  }
  entry(c, "tcb17", sgx + ".2.17", "INTEGER:" + std::to_string(kTestPCESVN));
  entry(c, "tcb18", sgx + ".2.18", std::string("FORMAT:HEX,OCT:") + kTestCPUSVN);
  entry(c, "pceid", sgx + ".3", std::string("FORMAT:HEX,OCT:") + kTestPCEID);
  entry(c, "fmspc", sgx + ".4", std::string("FORMAT:HEX,OCT:") + kTestFMSPC);
  entry(c, "sgxtype", sgx + ".5", "ENUMERATED:1");
  entry(c, "unknown", sgx + ".99", "UTF8:an entry of no profile");
  entry(c, "instance", sgx + ".6", "FORMAT:HEX,OCT:000102030405060708090a0b0c0d0e0f");
  entry(c, "config", sgx + ".7", "SEQUENCE:config_entries");
  c.append("[config_entries]\ndynamic = SEQUENCE:dynamic\n");
  entry(c, "dynamic", sgx + ".7.1", "BOOLEAN:false");
  return c;
}

struct pkiMaker {
  std::string dir;
  std::string config;

  std::string path(const std::string& name) const { return dir + "/" + name; }

  void key(const std::string& name) const {
    // Each key is an EC P-256 key written to NAME.key.
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(name + ".key")});
  }

  // The certificate NAME.pem for the key NAME.key, issued by ISSUER (its
  // .pem and .key), or self-signed when ISSUER is empty.
  void certificate(const std::string& name, const std::string& commonName, const std::string& issuer,
                   const std::string& extensions, const char* end = kEnd) const {
    // The subject is the common name followed by kSubjectTail. The CSR only carries the key and
    // name; its extensions are not copied.
    openssl({"req", "-new", "-config", config, "-key", path(name + ".key"), "-subj", "/CN=" + commonName + kSubjectTail,
             "-out", path(name + ".csr")});
    std::vector<std::string> args = {"ca",
                                     "-batch",
                                     "-notext",
                                     "-config",
                                     config,
                                     "-in",
                                     path(name + ".csr"),
                                     "-out",
                                     path(name + ".pem"),
                                     "-extensions",
                                     extensions,
                                     "-startdate",
                                     kStart,
                                     "-enddate",
                                     end};
    // -selfsign signs with the certificate's own key instead of an issuer's.
    if (issuer.empty()) {
      args.insert(args.end(), {"-selfsign", "-keyfile", path(name + ".key")});
    } else {
      args.insert(args.end(), {"-cert", path(issuer + ".pem"), "-keyfile", path(issuer + ".key")});
    }
    openssl(args);
  }

  std::string pem(const std::string& name) const { return slurp(path(name + ".pem")); }
};

TestPKI makeTestPKI(const std::string& dir) {
  pkiMaker m{dir, dir + "/openssl.cnf"};
  writeFile(m.config, configuration(dir));
  // An empty database, and serials counted from hex 1000. Both files must exist before the first
  // `openssl ca` call.
  writeFile(m.path("index.txt"), std::string());
  writeFile(m.path("serial"), std::string("1000\n"));
  // All keys come first, because each certificate needs its own key and, except the roots, its
  // issuer's.
  for (const char* name : {"root", "impostor", "platform_ca", "processor_ca", "platform_leaf", "processor_leaf"}) {
    m.key(name);
  }
  m.certificate("root", "Intel SGX Root CA", "", "root");
  // The same name and extensions as the root, but its own key, so only a signature check can tell
  // the two apart.
  m.certificate("impostor", "Intel SGX Root CA", "", "root");
  m.certificate("platform_ca", "Intel SGX PCK Platform CA", "root", "intermediate");
  m.certificate("processor_ca", "Intel SGX PCK Processor CA", "root", "intermediate");
  m.certificate("platform_leaf", "Intel SGX PCK Certificate", "platform_ca", "leaf_platform");
  m.certificate("processor_leaf", "Intel SGX PCK Certificate", "processor_ca", "leaf_processor");
  // Read now, because the next two certificate() calls overwrite processor_leaf.pem.
  const std::string processorLeaf = m.pem("processor_leaf");
  // The same key again, in a leaf that ended before kTestPKITime, and in
  // one without the SGX extension.
  m.certificate("processor_leaf", "Intel SGX PCK Certificate", "processor_ca", "leaf_processor", kExpiredEnd);
  const std::string expiredLeaf = m.pem("processor_leaf");
  m.certificate("processor_leaf", "Intel SGX PCK Certificate", "processor_ca", "leaf_plain");
  const std::string plainLeaf = m.pem("processor_leaf");

  TestPKI pki;
  pki.Dir = dir;
  pki.RootPem = m.pem("root");
  pki.ImpostorRootPem = m.pem("impostor");
  // Each chain is in leaf, CA, root order.
  pki.PlatformChainPem = m.pem("platform_leaf") + m.pem("platform_ca") + pki.RootPem;
  pki.ProcessorChainPem = processorLeaf + m.pem("processor_ca") + pki.RootPem;
  pki.ExpiredChainPem = expiredLeaf + m.pem("processor_ca") + pki.RootPem;
  pki.NoExtensionChainPem = plainLeaf + m.pem("processor_ca") + pki.RootPem;
  pki.PlatformLeafKeyPem = slurp(m.path("platform_leaf.key"));
  pki.ProcessorLeafKeyPem = slurp(m.path("processor_leaf.key"));
  return pki;
}

}  // namespace

const TestPKI& testPKI() {
  // Constructed before `pki`, so at exit it is destroyed after it, taking the files with it.
  // Function-local statics make the build happen once, on first call.
  static const TempDir dir;
  static const TestPKI pki = makeTestPKI(dir.path());
  return pki;
}

CommandResult runOpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard output comes first, then standard error, appended rather than interleaved.
  const ProcessResult r = runProcess(TDX_OPENSSL_BIN, argv);
  return {r.exitCode, r.out + r.err};
}

emulator::EmulatedPki platformPki() {
  const TestPKI& t = testPKI();
  std::vector<std::string> certificates;
  constexpr std::string_view kEndLine = "-----END CERTIFICATE-----\n";
  // Each piece runs from the previous end line up to and including the next one, so text after the
  // last end line is dropped.
  for (std::size_t from = 0, end = 0; (end = t.PlatformChainPem.find(kEndLine, from)) != std::string::npos;
       from = end + kEndLine.size()) {
    certificates.push_back(t.PlatformChainPem.substr(from, end + kEndLine.size() - from));
  }
  if (certificates.size() != 3) die("the Platform CA chain does not hold three certificates");
  emulator::EmulatedPki pki;
  // Only the leaf keeps a key; the CA and root are held by certificate alone.
  pki.pckLeaf = {certificates[0], t.PlatformLeafKeyPem};
  pki.pckCa.certificatePem = certificates[1];
  pki.root.certificatePem = certificates[2];
  return pki;
}

emulator::PlatformTcb platformTcb() {
  emulator::PlatformTcb tcb;
  tcb.fmspc = {0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00};  // kTestFMSPC
  tcb.pceSvn = kTestPCESVN;
  // Entry i is i + 1, so the SVNs run 1, 2, 3 and on.
  for (std::size_t i = 0; i < tcb.sgxTcbSvns.size(); ++i) tcb.sgxTcbSvns[i] = static_cast<std::uint8_t>(i + 1);
  return tcb;
}

std::vector<std::uint8_t> signQuote(emulator::QuoteBuilder quote, const std::string& chainPem,
                                    const std::string& leafKeyPem,
                                    const std::function<void(std::span<std::uint8_t, 384>)>& changeReport) {
  Result<emulator::QuoteSigner> signer = emulator::QuoteSigner::withChain(chainPem, leafKeyPem);
  if (!signer.ok()) die(signer.error().message());
  // `quote` is taken by value and moved into the signer; any failure aborts through die().
  Result<std::vector<std::uint8_t>> made = signer->seal(std::move(quote), changeReport);
  if (!made.ok()) die(made.error().message());
  return std::move(made).value();
}

}  // namespace tdx::testing
