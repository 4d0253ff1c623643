// parse-quote seen from outside: quote files in, the JSON file or one error
// line out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "testing/held_fifo.h"
#include "testing/process.h"
#include "testing/quote_corpus.h"
#include "testing/temp_dir.h"

namespace tdx {
namespace {

using emulator::buildQuote;
using testing::ProcessResult;
using testing::runTool;
using testing::TempDir;
using Builder = emulator::QuoteBuilder;
using Input = std::vector<std::uint8_t>;

// The document for the seven texts, in the order of the JSON keys.
std::string document(const std::vector<std::string>& v) {
  const char* keys[] = {"reportData", "tdattributes", "mrtd", "rtmr0", "rtmr1", "rtmr2", "rtmr3"};
  std::string out = "{\n";
  for (std::size_t i = 0; i < 7; ++i) {
    out += std::string("  \"") + keys[i] + "\": \"" + v.at(i) + "\"" + (i < 6 ? ",\n" : "\n");
  }
  return out + "}\n";
}

void expectSuccess(const ProcessResult& r) {
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

void expectFailure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: " + message + "\n");
  EXPECT_EQ(r.out, "");
}

const char* const kSampleDocument =
    "{\n"
    "  \"reportData\": "
    "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\",\n"
    "  \"tdattributes\": \"0000001000000000\",\n"
    "  \"mrtd\": "
    "\"111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111\",\n"
    "  \"rtmr0\": "
    "\"a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0\",\n"
    "  \"rtmr1\": "
    "\"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\",\n"
    "  \"rtmr2\": "
    "\"a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2\",\n"
    "  \"rtmr3\": "
    "\"a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3\"\n"
    "}\n";

Input sample() { return emulator::sampleQuote(emulator::sampleReportData()); }

TEST(ParseQuoteCommand, WritesTheSevenFieldsAsJSON) {
  TempDir dir;
  testing::writeFile(dir.file("quote.bin"), sample());
  // A relative path is taken from the working directory; extra words after
  // the options are ignored.
  expectSuccess(runTool({"parse-quote", "--quote-file", "quote.bin", "--output", "out.json", "extra", "--words"},
                        {.cwd = dir.path()}));
  EXPECT_EQ(testing::readFile(dir.file("out.json")), kSampleDocument);
  EXPECT_EQ(testing::permissions(dir.file("out.json")), 0644u);
}

TEST(ParseQuoteCommand, CommittedSampleIsTheGeneratorsAndParses) {
  const std::string path = std::string(TDX_EVIDENCE_SOURCE_DIR) + "/samples/quote.bin";
  EXPECT_EQ(testing::readBytes(path), sample());
  TempDir dir;
  expectSuccess(runTool({"parse-quote", "--quote-file", path, "--output", dir.file("out.json")}));
  EXPECT_EQ(testing::readFile(dir.file("out.json")), kSampleDocument);
}

TEST(ParseQuoteCommand, RealQuote) {
  const std::string data = testing::sharedTestData();
  TempDir dir;
  expectSuccess(runTool({"parse-quote", "--quote-file", data + "/quotes/tdx_quote_a.bin", "--output", dir.file("o")}));
  EXPECT_EQ(testing::readFile(dir.file("o")),
            document({
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one 64-byte field in two lines
                "9a9d48e7f6799642d3d1b34e1e5e1742d4bb02dd6ddd551862c1211d35c304f9"
                "eca3efdbb481601c163cf52493d6e44aed55d51ec39b7e518fadb92c2b523f20",
                "0000001000000000",
                "91eb2b44d141d4ece09f0c75c2c53d247a3c68edd7fafe8a3520c942a604a407de03ae6dc5f87f27428b2538873118b7",
                "44c0197b39157fdd7a4dcc44767f9d6b0bb3977c7a8e347b8492f827fe9d9e5c48aca29b220b80b6a540cf994b9bc9c0",
                "0084452c01668329d4bc06acdf58a7205c26743304509973949e5619bf81a6a7aea8c323c173019b3093d54e579e9378",
                "d833feef2cd945148aa38ead2c53e9b7f138190aaaebfc551dccd829fc207aa3ba80b70870d7330733642e01d48c3132",
                std::string(96, '0'),
            }));
}

// The expected document of a well-formed quote, from its bytes at the
// places of the seven fields.
std::string documentOf(const Input& input) {
  std::vector<std::string> texts;
  texts.reserve(testing::kShownFields.size());
  for (const testing::QuoteField& f : testing::kShownFields) {
    texts.push_back(toLowerHex(std::span(input).subspan(f.offset, f.size)));
  }
  return document(texts);
}

TEST(ParseQuoteCommand, AcceptsWellFormedQuotes) {
  std::vector<testing::NamedQuote> quotes = testing::wellFormedQuotes();
  quotes.push_back({"zero signatures", buildQuote([](Builder& b) {
                      b.signatureAndKey.fill(0);
                      b.qeReportAndSignature.fill(0);
                    }),
                    ""});
  ASSERT_EQ(quotes[0].bytes.size(), emulator::kSmallestQuoteSize);
  TempDir dir;
  for (const testing::NamedQuote& q : quotes) {
    testing::writeFile(dir.file("q"), q.bytes);
    expectSuccess(runTool({"parse-quote", "--quote-file", dir.file("q"), "--output", dir.file("o")}));
    EXPECT_EQ(testing::readFile(dir.file("o")), documentOf(q.bytes)) << q.name;
  }
}

// A quote the decoder rejects fails the command with the decoder's message
// (its unit tests own the texts, one a check) behind "parse quote: ", exit
// status 1 and no output; an existing output file is left as it was.
TEST(ParseQuoteCommand, ReportsADecoderRejection) {
  const testing::NamedQuote rejected = testing::quotesFailingEachCheck().back();
  TempDir dir;
  const std::string out = dir.file("out.json");
  testing::writeFile(dir.file("q"), rejected.bytes);
  const auto expectRejection = [&](const ProcessResult& r) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("error: parse quote: ")) << r.err;
    EXPECT_GT(r.err.size(), std::string_view("error: parse quote: \n").size()) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, "");
  };
  expectRejection(runTool({"parse-quote", "--quote-file", dir.file("q"), "--output", out}));
  EXPECT_FALSE(testing::exists(out));
  testing::writeFile(out, "before", 0600);
  expectRejection(runTool({"parse-quote", "--quote-file", dir.file("q"), "--output", out}));
  EXPECT_EQ(testing::readFile(out), "before");
  EXPECT_EQ(testing::permissions(out), 0600u);
}

// Any version but 4 ends the run with the one message for another quote
// format, whatever the length and whatever the TEE type: blobs that are no
// DCAP quote at all (a CBOR Web Token from a DICE-based provider, a TEE
// type of neither SGX nor TDX) are no exception.
TEST(ParseQuoteCommand, EveryOtherVersionIsAnotherFormat) {
  const std::vector<std::uint16_t> versions = {0, 1, 2, 3, 5, 6, 0x400, 0x8000, 0xffff};
  const std::vector<std::size_t> lengths = {2, 7, 8, 11, 1019, 1226, 5000};
  const std::vector<std::uint32_t> teeTypes = {0x81, 0, 0x8100, 0xffffffff};
  std::vector<std::pair<std::string, Input>> cases;
  for (const std::uint16_t version : versions) {
    for (const std::size_t length : lengths) {
      for (const std::uint32_t teeType : teeTypes) {
        Input blob = sample();
        blob.resize(length, 0xa5);
        for (std::size_t i = 0; i < 2; ++i) blob[i] = static_cast<std::uint8_t>(version >> (8 * i));
        for (std::size_t i = 0; i < 4 && 4 + i < length; ++i) {
          blob[4 + i] = static_cast<std::uint8_t>(teeType >> (8 * i));
        }
        cases.emplace_back("version " + std::to_string(version) + ", " + std::to_string(length) + " bytes, TEE type " +
                               std::to_string(teeType),
                           std::move(blob));
        if (length < 8) break;  // no TEE type to vary
      }
    }
  }
  // A CBOR Web Token (COSE_Sign1, CBOR tag 18), as a DICE-based provider's
  // outblob holds it.
  cases.emplace_back("CBOR Web Token", Input{0xd2, 0x84, 0x43, 0xa1, 0x01, 0x26, 0xa0, 0x59, 0x20, 0x00, 0xa5});
  TempDir dir;
  for (const auto& [name, blob] : cases) {
    testing::writeFile(dir.file("q"), blob);
    const ProcessResult r = runTool({"parse-quote", "--quote-file", dir.file("q"), "--output", dir.file("o")});
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_EQ(r.err, "error: parse quote: quote format not supported\n") << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_FALSE(testing::exists(dir.file("o"))) << name;
  }
}

TEST(ParseQuoteCommand, PathsInMessagesAreQuoted) {
  TempDir dir;
  const std::string path = dir.file("no \"such\"\nquote\\");
  expectFailure(runTool({"parse-quote", "--quote-file", path, "--output", dir.file("o")}),
                "read quote file \"" + dir.path() + "/no \\\"such\\\"\\nquote\\\\\": open " + path +
                    ": no such file or directory");
  // Bytes that are not UTF-8 are escaped in the quoted path and left as
  // they are in the system's part of the message.
  const std::string notUtf8 = dir.file("q\xff\xc3.bin");
  expectFailure(
      runTool({"parse-quote", "--quote-file", notUtf8, "--output", dir.file("o")}),
      "read quote file \"" + dir.path() + "/q\\xff\\xc3.bin\": open " + notUtf8 + ": no such file or directory");
  EXPECT_FALSE(testing::exists(dir.file("o")));
}

// Modes bind only a user other than root, for whom the test is skipped.
TEST(ParseQuoteCommand, PermissionDeniedForTheQuoteOrTheOutput) {
  if (geteuid() == 0) GTEST_SKIP() << "root is not held back by permission bits";
  TempDir dir;
  const std::string unreadable = dir.file("unreadable.bin");
  testing::writeFile(unreadable, sample(), 0200);
  const std::string out = dir.file("out.json");
  expectFailure(runTool({"parse-quote", "--quote-file", unreadable, "--output", out}),
                "read quote file \"" + unreadable + "\": open " + unreadable + ": permission denied");
  EXPECT_FALSE(testing::exists(out));

  const std::string quote = dir.file("quote.bin");
  testing::writeFile(quote, sample());
  const std::string readOnlyDir = dir.file("ro");
  ASSERT_EQ(mkdir(readOnlyDir.c_str(), 0555), 0);
  const std::string inReadOnlyDir = readOnlyDir + "/out.json";
  expectFailure(runTool({"parse-quote", "--quote-file", quote, "--output", inReadOnlyDir}),
                "write output file \"" + inReadOnlyDir + "\": open " + inReadOnlyDir + ": permission denied");
  EXPECT_FALSE(testing::exists(inReadOnlyDir));

  testing::writeFile(out, "before", 0444);
  expectFailure(runTool({"parse-quote", "--quote-file", quote, "--output", out}),
                "write output file \"" + out + "\": open " + out + ": permission denied");
  EXPECT_EQ(testing::readFile(out), "before");
  EXPECT_EQ(testing::permissions(out), 0444u);
}

TEST(ParseQuoteCommand, SamePathForQuoteAndOutput) {
  TempDir dir;
  const std::string path = dir.file("quote.bin");
  testing::writeFile(path, sample(), 0600);
  expectSuccess(runTool({"parse-quote", "--quote-file", path, "--output", path}));
  EXPECT_EQ(testing::readFile(path), kSampleDocument);
  EXPECT_EQ(testing::permissions(path), 0600u);
}

// A pipe reports size 0; the quote is read to its end all the same, here
// longer than the pipe holds at once.
TEST(ParseQuoteCommand, ReadsAPipeToItsEnd) {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  TempDir dir;
  const std::string fifo = dir.file("quote.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Input input = sample();
  input.insert(input.end(), 200000, 0x42);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  const ProcessResult r = runTool({"parse-quote", "--quote-file", fifo, "--output", dir.file("out.json")});
  // Should the tool not have read the pipe, take the writer's bytes here so
  // that it can finish.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    fcntl(fd, F_SETFL, 0);
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  writer.join();
  expectSuccess(r);
  EXPECT_EQ(testing::readFile(dir.file("out.json")), kSampleDocument);
}

// A quote file beyond the limit, of any kind, is refused in one line
// before it is read whole: /dev/zero ends at once.
TEST(ParseQuoteCommand, RefusesAQuoteBeyondTheLimit) {
  TempDir dir;
  const ProcessResult r = runTool({"parse-quote", "--quote-file", "/dev/zero", "--output", dir.file("out.json")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: read quote file \"/dev/zero\": read /dev/zero: larger than the limit of 16 MiB\n");
  EXPECT_FALSE(testing::readFile(dir.file("out.json")));
}

// A signal ends a run that waits for more of its quote at once, on the
// error path.
TEST(ParseQuoteCommand, ASignalEndsTheReading) {
  TempDir dir;
  testing::HeldFifo fifo(dir.file("quote.fifo"), 100000);
  testing::RunningProcess tool(
      testing::toolPath(), {"tdx-evidence", "parse-quote", "--quote-file", fifo.path(), "--output", dir.file("o")}, {});
  ASSERT_TRUE(fifo.waitUntilWritten(std::chrono::seconds(10)));
  ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
  const auto sent = std::chrono::steady_clock::now();
  const ProcessResult r = tool.finish(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: read quote file \"" + fifo.path() + "\": interrupted by SIGTERM\n");
}

}  // namespace
}  // namespace tdx
