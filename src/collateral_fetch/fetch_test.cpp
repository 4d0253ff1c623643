// The companion's `collateral` and `verify` fetch, against a mock PCS on
// the loopback address (mock_pcs.py, over TLS from a CA made here): the
// documents of the emulated platform (so that a quote of it goes from
// fetched collateral to a verdict) and the real collateral of
// tests/data, re-served in the PCS's form; each fault of the server; the
// cache; both PCK CAs; Ctrl-C; endless inputs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include "emulated_platform/collateral_writer.h"
#include "emulated_platform/emulated_pki.h"
#include "kernel_model/quote_signer.h"
#include "testing/held_fifo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace tdx {
namespace {

using namespace std::chrono_literals;

// The tool under test, whose path the build fixes through TDX_EVIDENCE_CHECK_BIN.
std::string checkBin() { return TDX_EVIDENCE_CHECK_BIN; }

// A file's whole text, or the empty string when it cannot be read, so callers such as the port
// wait and hits() treat a file that is not there yet as empty.
std::string readText(const std::string& path) { return testing::readFile(path).value_or(""); }

// The TLS certificate of the mock, for 127.0.0.1, issued by a CA of its own.
struct MockTls {
  // Paths of three PEM files: the CA's certificate, and the server's certificate and key that the
  // CA signs.
  std::string CA, Cert, Key;
};

// Built once per process by the function-local statics. The TempDir is made with new and not
// deleted, so the files stay for the whole run and outlive every MockPCS.
const MockTls& mockTls() {
  static auto* dir = new testing::TempDir();
  // Runs once. The steps must go in this order: a self-signed CA, then the server's key and
  // certificate request, then the CA signing that request with ext.cnf's extension.
  static const MockTls tls = [] {
    MockTls t{dir->file("ca.pem"), dir->file("server.pem"), dir->file("server.key")};
    testing::writeFile(dir->file("ext.cnf"), std::string("subjectAltName = IP:127.0.0.1\n"));
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir->file("ca.key"), "-out", t.CA, "-subj", "/CN=Mock PCS test CA", "-days", "2"},
        {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", t.Key, "-out",
         dir->file("server.csr"), "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir->file("server.csr"), "-CA", t.CA, "-CAkey", dir->file("ca.key"), "-CAcreateserial",
         "-out", t.Cert, "-days", "2", "-extfile", dir->file("ext.cnf")},
    };
    for (const std::vector<std::string>& step : steps) {
      const testing::CommandResult r = testing::runOpenSSL(step);
      // EXPECT, not ASSERT, because the lambda must return a value. A failed step is recorded, the
      // paths are still returned, and the fetches then fail at TLS.
      EXPECT_EQ(r.ExitCode, 0) << step.front() << ": " << r.Output;
    }
    return t;
  }();
  return tls;
}

// The mock PCS, serving the collateral file `collateral`, for as long as
// the object lives (60 s at most).
class MockPCS {
 public:
  // Starts the mock after its faults are in place, then waits for the port it reports; tests build
  // one per case, so each has fresh hit counts.
  explicit MockPCS(const std::string& collateral, const std::vector<std::string>& faults = {}) {
    std::vector<std::string> argv = {
        "python3",      std::string(TDX_EVIDENCE_SOURCE_DIR) + "/src/collateral_fetch/mock_pcs.py",
        "--collateral", collateral,
        "--cert",       mockTls().Cert,
        "--key",        mockTls().Key,
        "--port-file",  dir_.file("port"),
        "--hits-file",  dir_.file("hits.json"),
        "--fault-file", dir_.file("faults")};
    // Written before the process starts, so even the first request sees the faults.
    setFaults(faults);
    process_ = std::make_unique<testing::RunningProcess>(TDX_PYTHON3, argv, testing::ProcessOptions{});
    // Polls for the port file, at most 200 times 50 ms, that is 10 s.
    for (int i = 0; i < 200 && !testing::exists(dir_.file("port")); ++i) std::this_thread::sleep_for(50ms);
    // Empty when the file never appeared; url() then has no port and the EXPECT below records it.
    port_ = readText(dir_.file("port"));
    EXPECT_FALSE(port_.empty()) << "the mock PCS did not start";
  }

  // The faults of the requests from now on, each DOC=KIND (mock_pcs.py).
  void setFaults(const std::vector<std::string>& faults) const {
    std::string text;
    for (const std::string& f : faults) text += f + "\n";
    testing::writeFile(dir_.file("faults.new"), text);
    EXPECT_EQ(std::rename(dir_.file("faults.new").c_str(), dir_.file("faults").c_str()), 0);
  }

  // The mock's port differs per run; normalised() turns it into PORT.
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + port_; }

  // How many requests had a path and query containing `part`.
  [[nodiscard]] int hits(const std::string& part) const {
    const std::string text = readText(dir_.file("hits.json"));
    // No file yet means no request yet: zero.
    if (text.empty()) return 0;
    int n = 0;
    const nlohmann::json counts = nlohmann::json::parse(text);
    for (const auto& [path, count] : counts.items()) {
      if (path.find(part) != std::string::npos) n += count.get<int>();
    }
    return n;
  }

 private:
  // Holds the port, hits and fault files that the mock reads and writes.
  testing::TempDir dir_;
  // Declared after dir_, so it is destroyed before the directory the mock writes into.
  std::unique_ptr<testing::RunningProcess> process_;
  std::string port_;
};

// argv[0] is the program's name; the run is awaited for at most `limit`, 60 s unless given.
testing::ProcessResult runCheck(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
  std::vector<std::string> argv = {"tdx-evidence-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunningProcess p(checkBin(), argv, {});
  return p.finish(limit);
}

// Document times, curl's own wording and the mock's port, which vary, as
// TIME, (CURL) and PORT.
std::string normalised(std::string text) {
  // Document times in UTC, such as nextUpdate and the fetch time, which change from run to run.
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), "TIME");
  // A double-quoted string in parentheses, escaped quotes included, is the form curl's own message
  // takes in the tool's errors. ("Could not \"x\"") becomes (CURL).
  text = std::regex_replace(text, std::regex(R"(\("(?:[^"\\]|\\.)*"\))"), "(CURL)");
  // The mock's port is picked at each start.
  return std::regex_replace(text, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:PORT");
}

// A collateral file as the fetch writes it, CRLs as the hex of their DER.
nlohmann::json asFetched(const std::string& path) {
  // A missing or empty file reads as {}, so a comparison fails on fields instead of on a parse
  // exception.
  nlohmann::json c = nlohmann::json::parse(readText(path).empty() ? "{}" : readText(path));
  // A CRL may be written as PEM or as the hex of its DER. PEM is turned into that hex, so a CRL
  // served as PEM and written as hex compare equal; any other text is left as it is.
  for (const char* crl : {"pck_crl", "root_ca_crl"}) {
    if (!c.contains(crl)) continue;
    const std::string text = c[crl].get<std::string>();
    if (!text.starts_with("-----BEGIN")) continue;
    std::string body;
    std::size_t at = 0;
    // Joins the base64 lines and skips the "-----BEGIN"/"-----END" lines.
    while (at < text.size()) {
      // On a last line with no newline, find gives npos; min clamps it to the text's end.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      if (!line.starts_with("-----")) body += line;
      at = end + 1;
    }
    Result<std::vector<std::uint8_t>> der = base64Decode(body);
    // Undecodable text becomes a marker that matches nothing, so the field comparison fails.
    c[crl] = der.ok() ? toLowerHex(*der) : std::string("not base64");
  }
  return c;
}

// Whether the collateral file `got` holds the nine fields of `served`.
::testing::AssertionResult sameCollateral(const std::string& got, const std::string& served) {
  // Each field of `served` must be in `got` with the same value, and then the counts must match,
  // so an extra field in `got` also fails. The per-field check comes first to name the field that
  // differs.
  const nlohmann::json a = asFetched(got);
  const nlohmann::json b = asFetched(served);
  for (const auto& [name, value] : b.items()) {
    if (!a.contains(name) || a[name] != value) return ::testing::AssertionFailure() << "field " << name << " differs";
  }
  if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " fields, not " << b.size();
  return ::testing::AssertionSuccess();
}

class CollateralFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the loopback address is ever asked; no proxy stands between.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    setenv("no_proxy", "127.0.0.1", 1);
    // Shared by every test of the suite and deleted in TearDownTestSuite; each test keeps its own
    // cache and output under dir_.
    shared_ = new testing::TempDir();
    // The emulated platform: its PKI, a quote it signs, and its collateral,
    // current from now for 30 days.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const emulator::PlatformTcb platform;
    Result<emulator::EmulatedPki> pki = emulator::obtainPki({"", platform, now});
    // ASSERT in this static function only returns from it; the suite's tests then run with the
    // files missing and fail there.
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    // The emulated root CA, given to `verify` as --root-ca.
    testing::writeFile(shared_->file("root.pem"), pki->root.certificatePem);
    Result<std::string> collateral =
        emulator::collateralFor(*pki, platform, emulator::emulatedTd(emulator::sampleMeasurements()),
                                {.tcbStatus = emulator::TcbStatus::kUpToDate}, now);
    ASSERT_TRUE(collateral.ok()) << collateral.error().message();
    testing::writeFile(shared_->file("emulated.collateral.json"), *collateral);
    Result<emulator::QuoteSigner> signer = emulator::QuoteSigner::make(*pki, platform);
    ASSERT_TRUE(signer.ok()) << signer.error().message();
    // The emulated quote, signed by the emulated platform's PCK key, so the collateral fetched for
    // it verifies it.
    Result<std::vector<std::uint8_t>> quote = signer->sign(emulator::sampleQuoteBuilder(emulator::sampleReportData()));
    ASSERT_TRUE(quote.ok()) << quote.error().message();
    testing::writeFile(shared_->file("emulated.quote"), *quote);
    // A quote whose PCK leaf the Processor CA issued.
    const testing::TestPKI& test = testing::testPKI();
    // Its PCK chain runs through the Processor CA, so the fetch must ask for the processor CRL
    // rather than the platform one.
    testing::writeFile(shared_->file("processor.quote"),
                       testing::signQuote(emulator::QuoteBuilder{}, test.ProcessorChainPem, test.ProcessorLeafKeyPem));
  }
  static void TearDownTestSuite() { delete shared_; }

  static std::string emulatedCollateral() { return shared_->file("emulated.collateral.json"); }
  static std::string emulatedQuote() { return shared_->file("emulated.quote"); }
  // This collateral's documents are past their next update, so a cached copy of them is never
  // current.
  static std::string realCollateral() { return testing::sharedTestData() + "/collateral/tdx_quote_a.collateral.json"; }
  static std::string realQuote() { return testing::sharedTestData() + "/quotes/tdx_quote_a.bin"; }

  // `collateral` for `quote` from `mock`, with the test CA and `extra`.
  testing::ProcessResult fetch(const MockPCS& mock, const std::string& quote, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"collateral", "--quote-file", quote,   "--pccs-url", mock.url(), "--ca-file",
                                     mockTls().CA, "--cache-dir",  cache(), "--output",   output()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runCheck(args);
  }

  // Not made here: the tool makes it, with mode 0700.
  std::string cache() const { return dir_.file("cache"); }
  std::string output() const { return dir_.file("collateral.json"); }

  testing::TempDir dir_;
  static testing::TempDir* shared_;
};

// Set in SetUpTestSuite before any test runs.
testing::TempDir* CollateralFetch::shared_ = nullptr;

// Emulated guest's quote to fetched collateral to verdict: the documents
// fetched are the ones served, and the quote verifies with them to its
// TCB status.
TEST_F(CollateralFetch, EmulatedPlatformFromFetchToVerdict) {
  MockPCS mock(emulatedCollateral());
  const testing::ProcessResult r = fetch(mock, emulatedQuote());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sameCollateral(output(), emulatedCollateral()));
  // FMSPC 00806f050000 and ca=platform come from the emulated quote's PCK certificate. All four
  // documents were fetched, the cache being empty.
  EXPECT_EQ(normalised(r.out),
            "ok   tcb-info-source: fetched from \"https://127.0.0.1:PORT/tdx/certification/v4/tcb?fmspc=00806f050000&"
            "update=standard\" at TIME, next update TIME\n"
            "ok   qe-identity-source: fetched from \"https://127.0.0.1:PORT/tdx/certification/v4/qe/identity?"
            "update=standard\" at TIME, next update TIME\n"
            "ok   pck-crl-source: fetched from \"https://127.0.0.1:PORT/sgx/certification/v4/pckcrl?ca=platform&"
            "encoding=der\" at TIME, next update TIME\n"
            "ok   root-ca-crl-source: fetched from \"https://127.0.0.1:PORT/sgx/certification/v4/rootcacrl\" at TIME, "
            "next update TIME\n"
            "ok   collateral: wrote the nine fields to \"" +
                output() + "\"\n");

  // Same cache directory: the documents the first run cached are current, so `verify` reads them
  // from the cache.
  const testing::ProcessResult verified =
      runCheck({"verify", "--quote-file", emulatedQuote(), "--root-ca", shared_->file("root.pem"), "--pccs-url",
                mock.url(), "--ca-file", mockTls().CA, "--cache-dir", cache()});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("tcb-info-source: from the cache"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("ok   tcb-status: UpToDate"), std::string::npos) << verified.out;
  // Still a single TCB info request: the second run asked the server for nothing.
  EXPECT_EQ(mock.hits("/tcb?"), 1);  // the second run's documents came from the cache
}

// The real collateral of tests/data, re-served: every field comes back
// byte for byte, whichever form the server gives the CRLs and the chain.
TEST_F(CollateralFetch, RealCollateralComesBackByteForByte) {
  // Three rounds, each with its own mock serving the CRLs, and for the TCB info the issuer-chain
  // header, in another form. Every round must write the same bytes.
  for (const std::vector<std::string>& faults : std::vector<std::vector<std::string>>{
           {}, {"pckcrl=pem", "rootcacrl=hex", "tcb=old-header"}, {"pckcrl=hex", "rootcacrl=pem"}}) {
    MockPCS mock(realCollateral(), faults);
    // --refresh makes each round ask its own mock instead of using the entries the earlier round
    // cached.
    const testing::ProcessResult r = fetch(mock, realQuote(), {"--refresh"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(sameCollateral(output(), realCollateral()));
    // Exactly one request per round, since each round's mock counts from zero.
    EXPECT_EQ(mock.hits("/tcb?fmspc=b0c06f000000&update=standard"), 1);
    EXPECT_EQ(mock.hits("pckcrl?ca=platform&encoding=der"), 1);
  }
}

TEST_F(CollateralFetch, AsksForTheCRLOfTheLeafsCAAndTheUpdateAskedFor) {
  MockPCS mock(realCollateral());
  // With --update early, both the TCB info and the QE identity requests carry update=early.
  ASSERT_EQ(fetch(mock, shared_->file("processor.quote"), {"--update", "early"}).exitCode, 0);
  EXPECT_EQ(mock.hits("pckcrl?ca=processor&encoding=der"), 1);
  EXPECT_EQ(mock.hits("/tcb?fmspc=00906ed50000&update=early"), 1);
  EXPECT_EQ(mock.hits("/qe/identity?update=early"), 1);
  // --tcb-evaluation-data-number replaces update= in the TCB info query. The platform CRL was not
  // asked for before, so its count is one here too.
  ASSERT_EQ(fetch(mock, realQuote(), {"--tcb-evaluation-data-number", "17"}).exitCode, 0);
  EXPECT_EQ(mock.hits("pckcrl?ca=platform&encoding=der"), 1);
  EXPECT_EQ(mock.hits("/tcb?fmspc=b0c06f000000&tcbEvaluationDataNumber=17"), 1);
}

// Each answer of the server that is no document, with its message.
TEST_F(CollateralFetch, EachFaultOfTheServerHasItsMessage) {
  const std::string tcb = "fetch TCB info from \"https://127.0.0.1:PORT/tdx/certification/v4/tcb?fmspc=b0c06f000000&";
  const struct {
    std::vector<std::string> faults;
    std::vector<std::string> extra;
    std::string message;
  } kCases[] = {
      {{"tcb=status:400"},
       {},
       tcb + "update=standard\": HTTP 400 Bad Request: the server refused the request's "
             "parameters (FMSPC b0c06f000000): check them, and that the server serves the PCS API v4"},
      {{"tcb=status:404"},
       {},
       tcb + "update=standard\": HTTP 404 Not Found: the server has no TCB info for FMSPC "
             "b0c06f000000: Intel's PCS does not know this platform (is it a TDX platform?), "
             "or a PCCS has not cached it and cannot reach the PCS"},
      {{"tcb=status:410"},
       {"--tcb-evaluation-data-number", "3"},
       tcb + "tcbEvaluationDataNumber=3\": HTTP 410 Gone: TCB evaluation data number 3 is no longer served: ask for "
             "a later one, or for the standard update"},
      {{"tcb=retry-always:3600"},
       {},
       tcb + "update=standard\": HTTP 429 Too Many Requests: the server asks to retry "
             "after 3600 seconds (at TIME), longer than the time-out leaves"},
      {{"tcb=status:503"},
       {},
       tcb + "update=standard\": HTTP 503 Service Unavailable: the server failed: try again "
             "later, or ask its operator"},
      {{"tcb=status:418"}, {}, tcb + "update=standard\": HTTP 418: the server refused the request"},
      {{"tcb=truncate"},
       {},
       tcb + "update=standard\": the response broke off after 1544 bytes of body (CURL): try again"},
      {{"tcb=no-header"},
       {},
       tcb + "update=standard\": the response has no tcb-info-issuer-chain or "
             "sgx-tcb-info-issuer-chain header: is the URL that of the PCS or a PCCS serving "
             "the PCS API v4?"},
      {{"tcb=huge"},
       {},
       tcb + "update=standard\": the body is over 1 MiB, more than any document: is the URL that of "
             "the PCS or a PCCS?"},
      {{"tcb=dup-key"},
       {},
       tcb + "update=standard\": the body: not the PCS's form {\"tcbInfo\":{...},\"signature\":"
             "\"HEX\"}: an object has the key \"tcbInfo\" twice"},
      {{"tcb=not-json"},
       {},
       tcb + "update=standard\": the body: not the PCS's form {\"tcbInfo\":{...},\"signature\":"
             "\"HEX\"}: not JSON at line 1, column 1: syntax error while parsing value - invalid "
             "literal; last read: \"<\""},
      {{"qe=status:404"},
       {},
       "fetch QE identity from \"https://127.0.0.1:PORT/tdx/certification/v4/qe/identity?update="
       "standard\": HTTP 404 Not Found: the server does not serve this document: is the URL "
       "that of the PCS or a PCCS serving the PCS API v4?"},
      {{"pckcrl=not-json"},
       {},
       "fetch PCK CRL from \"https://127.0.0.1:PORT/sgx/certification/v4/pckcrl?ca=platform&"
       "encoding=der\": the body: not a CRL in DER, PEM or hex: not a DER CRL: nested asn1 error"},
      {{"tcb=trickle"},
       {"--timeout", "2"},
       tcb + "update=standard\": the fetch's time-out of 2 seconds passed: is the "
             "server slow or stalled? allow more time, or try again later"},
  };
  // A new mock for each case; --refresh is appended so every case reaches the server even when the
  // cache holds a copy.
  for (const auto& c : kCases) {
    MockPCS mock(realCollateral(), c.faults);
    std::vector<std::string> extra = c.extra;
    extra.emplace_back("--refresh");
    const testing::ProcessResult r = fetch(mock, realQuote(), extra);
    EXPECT_EQ(r.exitCode, 1) << c.faults.front();
    // The whole message must match after normalising. The same output path is checked each time,
    // so a case that wrote it fails here and in every case after.
    EXPECT_EQ(normalised(r.err), "error: fetch the collateral: " + c.message + "\n") << c.faults.front();
    EXPECT_FALSE(testing::exists(output()));
  }
}

TEST_F(CollateralFetch, WaitsOnceForARetryAfterThatFits) {
  MockPCS mock(realCollateral(), {"tcb=retry:1"});
  const testing::ProcessResult r = fetch(mock, realQuote());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Two TCB info requests: the one answered with a retry, and the one after the wait.
  EXPECT_EQ(mock.hits("/tcb?"), 2);
}

TEST_F(CollateralFetch, ConnectionAndTLSFailures) {
  MockPCS mock(realCollateral());
  // No --ca-file: the system's CAs do not know the mock's.
  testing::ProcessResult r = runCheck({"collateral", "--quote-file", realQuote(), "--pccs-url", mock.url(),
                                       "--cache-dir", cache(), "--output", output()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(normalised(r.err),
            "error: fetch the collateral: fetch TCB info from \"https://127.0.0.1:PORT/tdx/certification/v4/tcb?"
            "fmspc=b0c06f000000&update=standard\": TLS failed (CURL): the server's certificate must verify against "
            "the system's CAs, or against the CA file given for a PCCS with a CA of its own\n");
  // A port that nothing listens on.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(s);
  r = runCheck({"collateral", "--quote-file", realQuote(), "--pccs-url",
                "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "--cache-dir", cache(), "--output",
                output()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(normalised(r.err),
            "error: fetch the collateral: fetch TCB info from \"https://127.0.0.1:PORT/tdx/certification/v4/tcb?"
            "fmspc=b0c06f000000&update=standard\": cannot connect (CURL): is the server running at that address and "
            "port?\n");
}

// A current entry is used without a request; --refresh fetches; a failed
// fetch falls back on a current entry; a corrupt entry is refetched.
TEST_F(CollateralFetch, CacheServesCurrentEntriesAndRefetchesTheRest) {
  MockPCS mock(emulatedCollateral());
  {
    // Two runs with an empty cache: the first fetches four documents, the second takes all four
    // from the cache, so the server sees four requests in all.
    ASSERT_EQ(fetch(mock, emulatedQuote()).exitCode, 0);
    ASSERT_EQ(fetch(mock, emulatedQuote()).exitCode, 0);
    EXPECT_EQ(mock.hits("/"), 4);
    EXPECT_EQ(testing::permissions(cache()), 0700u);
    // --refresh fetches all four again, current or not: eight requests.
    ASSERT_EQ(fetch(mock, emulatedQuote(), {"--refresh"}).exitCode, 0);
    EXPECT_EQ(mock.hits("/"), 8);
    // A corrupt entry (a byte of the TCB info's text changed) is refetched.
    for (const std::string& name : testing::namesIn(cache())) {
      if (!name.starts_with("tcb-info-")) continue;
      std::string entry = readText(cache() + "/" + name);
      // The document's text is stored in the entry as a JSON string, so its quotes appear escaped.
      const std::size_t at = entry.find("\\\"TDX\\\"");
      ASSERT_NE(at, std::string::npos);
      // Offset 3 is the 'D' of \"TDX\", which becomes \"TXX\". The signed body has changed, so the
      // signature check must reject the entry.
      entry[at + 3] = 'X';
      testing::writeFile(cache() + "/" + name, entry);
    }
    const testing::ProcessResult r = fetch(mock, emulatedQuote());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the corrupt TCB info entry was refetched: three TCB info requests against two QE
    // identity requests.
    EXPECT_EQ(mock.hits("/tcb?"), 3);
    EXPECT_EQ(mock.hits("/qe/identity"), 2);
    EXPECT_TRUE(sameCollateral(output(), emulatedCollateral()));
  }
  // The server fails, a current copy is cached: it is used, and said so.
  mock.setFaults({"tcb=status:503"});
  // --refresh forces a fetch. It gets a 503, and the current cached copy stands in with a warn
  // line.
  const testing::ProcessResult r = fetch(mock, emulatedQuote(), {"--refresh"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(normalised(r.out).find("warn tcb-info-source: from the cache \"" + cache() +
                                   "\", fetched from "
                                   "\"https://127.0.0.1:PORT/tdx/certification/v4/tcb?fmspc=00806f050000&update="
                                   "standard\" at TIME, next update TIME, used because the fetch failed: fetch TCB "
                                   "info from"),
            std::string::npos)
      << r.out;
}

// The real collateral's documents are past their next update: a cached
// copy is refetched, and when the fetch fails the run names both.
TEST_F(CollateralFetch, StaleEntryIsRefetchedAndNamedWhenTheFetchFails) {
  MockPCS mock(realCollateral());
  ASSERT_EQ(fetch(mock, realQuote()).exitCode, 0);
  ASSERT_EQ(fetch(mock, realQuote()).exitCode, 0);
  // Both runs asked for the TCB info, because the cached copy of real collateral is stale on
  // arrival.
  EXPECT_EQ(mock.hits("/tcb?"), 2);
  mock.setFaults({"tcb=status:503"});
  const testing::ProcessResult r = fetch(mock, realQuote());
  // A failed fetch with only a stale copy is an error, unlike the current-copy case above.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(normalised(r.err),
            "error: fetch the collateral: fetch TCB info from \"https://127.0.0.1:PORT/tdx/certification/v4/tcb?"
            "fmspc=b0c06f000000&update=standard\": HTTP 503 Service Unavailable: the server failed: try again later, "
            "or ask its operator; the cached copy's next update was TIME\n");
  // TIME hid the date in the comparison above, so the raw message is checked for the real
  // collateral's own next update.
  EXPECT_NE(r.err.find("2025-07-19T"), std::string::npos) << r.err;
}

// Two fetchers sharing a cache at once each read whole entries.
TEST_F(CollateralFetch, TwoFetchersShareTheCache) {
  MockPCS mock(emulatedCollateral());
  // Three rounds of two runs at once, both with --refresh, so both write the same entries
  // together.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<testing::RunningProcess>> runs;
    runs.reserve(2);
    for (int i = 0; i < 2; ++i) {
      runs.push_back(std::make_unique<testing::RunningProcess>(
          checkBin(),
          std::vector<std::string>{"tdx-evidence-check", "collateral", "--quote-file", emulatedQuote(), "--pccs-url",
                                   mock.url(), "--ca-file", mockTls().CA, "--cache-dir", cache(), "--refresh",
                                   "--output", dir_.file("out" + std::to_string(i))},
          testing::ProcessOptions{}));
    }
    for (auto& run : runs) {
      const testing::ProcessResult r = run->finish(60s);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    // A plain run after each round must find every entry whole and current: nothing is refetched
    // with a warning, and no warn line appears.
    const testing::ProcessResult r = fetch(mock, emulatedQuote());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("warn"), std::string::npos) << r.out;
  }
  // No name begins with a dot, which this check takes as the form of a write's temporary file, so
  // none is left behind.
  for (const std::string& name : testing::namesIn(cache())) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(CollateralFetch, CtrlCEndsAFetchAtOnce) {
  MockPCS mock(realCollateral(), {"tcb=trickle"});
  testing::RunningProcess run(checkBin(),
                              {"tdx-evidence-check", "collateral", "--quote-file", realQuote(), "--pccs-url",
                               mock.url(), "--ca-file", mockTls().CA, "--cache-dir", cache(), "--output", output()},
                              {});
  // Waits up to 10 s until the mock has seen the TCB info request, which the trickle fault keeps
  // open.
  for (int i = 0; i < 200 && mock.hits("/tcb?") == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(mock.hits("/tcb?"), 1);
  // Lets the fetch settle into reading the slow body before the signal.
  std::this_thread::sleep_for(300ms);
  const auto sent = std::chrono::steady_clock::now();
  kill(run.pid(), SIGINT);
  const testing::ProcessResult r = run.finish(10s);
  // The run must end within 2 s of SIGINT, well short of the time-out, and write no output.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: fetch the collateral: interrupted by SIGINT\n");
  EXPECT_FALSE(testing::exists(output()));
}

// --ca-file of an endless device is refused at its limit; a FIFO whose
// writer holds it open is read until Ctrl-C ends the run.
TEST_F(CollateralFetch, EndlessCAFiles) {
  MockPCS mock(realCollateral());
  const std::vector<std::string> head = {"tdx-evidence-check", "collateral", "--quote-file", realQuote(),
                                         "--pccs-url",         mock.url(),   "--cache-dir",  cache(),
                                         "--output",           output(),     "--ca-file"};
  std::vector<std::string> args = head;
  args.emplace_back("/dev/zero");
  testing::RunningProcess zero(checkBin(), args, {});
  // /dev/zero never ends; the read stops at its 1 MiB limit instead of running on.
  testing::ProcessResult r = zero.finish(30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err,
      "error: fetch the collateral: read CA file \"/dev/zero\": read \"/dev/zero\": larger than the limit of 1 MiB\n");

  testing::HeldFifo fifo(dir_.file("fifo"), 1000);
  args = head;
  args.push_back(fifo.path());
  testing::RunningProcess held(checkBin(), args, {});
  // The tool has opened the FIFO and is reading; the writer keeps it open, so the read never
  // reaches an end.
  ASSERT_TRUE(fifo.waitUntilWritten(10s));
  kill(held.pid(), SIGINT);
  r = held.finish(10s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: fetch the collateral: read CA file \"" + fifo.path() + "\": interrupted by SIGINT\n");
  // No request was made: the CA file is read before any fetch.
  EXPECT_EQ(mock.hits("/"), 0);
}

TEST_F(CollateralFetch, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"collateral", "--quote-file", "q", "--output", "o"}, "the fetch needs --pccs-url URL or --pcs"},
      {{"collateral", "--quote-file", "q", "--output", "o", "--pcs", "--pccs-url", "https://x"},
       "--pcs and --pccs-url exclude each other"},
      {{"collateral", "--quote-file", "q", "--output", "o", "--pcs", "--update", "early",
        "--tcb-evaluation-data-number", "3"},
       "--update and --tcb-evaluation-data-number exclude each other"},
      {{"collateral", "--quote-file", "q", "--output", "o", "--pcs", "--update", "late"},
       "--update takes early or standard, not \"late\""},
      {{"collateral", "--quote-file", "q", "--output", "o", "--pccs-url", "ftp://x"},
       "--pccs-url: \"ftp://x\" is not an http:// or https:// URL"},
      {{"collateral", "--quote-file", "q", "--output", "o", "--pcs", "--timeout", "0"},
       "--timeout takes a whole number of seconds from 1 to 86400, not \"0\""},
      {{"verify", "--quote-file", "q", "--collateral", "c", "--pcs"},
       "--collateral and a fetch of it exclude each other"},
      {{"verify", "--quote-file", "q", "--refresh"}, "--refresh needs --pccs-url URL or --pcs"},
  };
  for (const auto& c : kCases) {
    // Usage errors exit with 2, not the 1 of a failed fetch.
    const testing::ProcessResult r = runCheck(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    // Only the first line of stderr is compared. Without a newline, find gives npos, npos + 1
    // wraps to 0, and the empty substring fails the check.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "error: " + c.message + "\n");
  }
}

}  // namespace
}  // namespace tdx
