/*
 * Drives fetchRawQuote against a FakeKernel that records every call and lets tests script random
 * numbers, files, devices and injected failures. The tests check the route choice, then the
 * configfs route: entry naming and collisions, the generation counter, failures and the entry's
 * removal. They also check the device route: the request records byte for byte, how the reply
 * status and length are read, and failed requests. Most assertions compare whole messages and the
 * recorded call trace, so any change to wording or call order shows up. Two tables of shared
 * failure cases are injected as parsed fault words and also checked against the emulator's logs.
 */
#include "quote_retrieval/quote_retrieval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/text.h>
#include "kernel_model/faults.h"
#include "testing/configfs_failures.h"
#include "testing/device_failures.h"
#include "testing/fake_kernel.h"
#include "tool_support/byte_writer.h"

namespace tdx::quote_retrieval {
namespace {

using testing::Call;
using testing::ConfigfsFailure;
using ::testing::ElementsAre;
using testing::FakeKernel;
using ::testing::IsEmpty;
using testing::Op;
using testing::TsmReportOptions;

// Spelled out literally rather than taken from kTsmReportRoot, so a changed root path fails these
// tests.
const std::string kRoot = "/sys/kernel/config/tsm/report";
// Named 42 because ConfigfsTest scripts 42 as the first random number.
const std::string kEntry = kRoot + "/entry42";
const std::string kNoInterface = "neither TDX device, nor ConfigFs is available to fetch attestation quote";
// Repeated as a literal so that a changed kEmptyQuoteMessage is caught.
const std::string kEmptyQuote = "the kernel returned an empty quote";

// Names a parameterised test after its case.
constexpr auto caseName = [](const auto& testInfo) { return std::string(testInfo.param.name); };

std::string attr(const std::string& name) { return kEntry + "/" + name; }

// Report data with zero bytes at its end, which must reach the kernel too.
reportData sampleData() {
  // Only the first four bytes are set and data[1] is zero, so a copy that stopped at the first
  // zero byte or trimmed trailing zeros would send different bytes.
  reportData data{};
  data[0] = 0xA1;
  data[1] = 0x00;
  data[2] = 0xFF;
  data[3] = 0x3C;
  return data;
}

std::vector<std::uint8_t> bytesOf(const reportData& data) { return {data.begin(), data.end()}; }

// A success becomes "(no error)", so it never equals an expected message and a failed EXPECT_EQ
// shows it plainly.
std::string messageOf(const Result<rawQuote>& result) { return result.ok() ? "(no error)" : result.error().message(); }

// Makes "generation" read `text` when attribute `name` of the entry is read.
void changeGenerationAt(FakeKernel& kernel, const std::string& name, const std::string& text) {
  // The hook sees every recorded call. After a read of `name` it rewrites the generation file, so
  // the generation read that readAttribute does next sees `text`. The lambda captures the kernel
  // by reference, so the kernel must outlive the fetch.
  kernel.onCall([&kernel, name, text](const Call& call) {
    if (call.op == Op::kReadFile && call.path == attr(name)) kernel.addFile(attr("generation"), text);
  });
}

// --- choosing the route ---

struct RouteCase {
  const char* name;
  std::function<void(FakeKernel&)> arrange;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteChoiceTest : public ::testing::TestWithParam<RouteCase> {};

// Wherever the root cannot be seen as a directory the device is tried, and
// without one the operation says that neither interface is there.
TEST_P(RouteChoiceTest, TakesTheDeviceRoute) {
  FakeKernel kernel;
  GetParam().arrange(kernel);
  EXPECT_EQ(messageOf(fetchRawQuote(kernel, sampleData())), kNoInterface);
  // Exactly one isDirectory is expected: the device route never looks at the root again, and no
  // entry is ever made.
  EXPECT_THAT(kernel.trace(), ElementsAre("isDirectory " + kRoot, "openDevice /dev/tdx_guest 0x101002"));
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteChoiceTest,
                         ::testing::Values(RouteCase{"RootMissing", [](FakeKernel&) {}},
                                           RouteCase{"RootIsAFile", [](FakeKernel& k) { k.addFile(kRoot, ""); }},
                                           RouteCase{"RootStatFails",
                                                     [](FakeKernel& k) {
                                                       // The interface is enabled, yet a failed stat still
                                                       // counts as absent, so the device is tried.
                                                       k.enableTsmReport();
                                                       k.fail(Op::kIsDirectory, kRoot, EACCES);
                                                     }},
                                           RouteCase{"DeviceOpenFails",
                                                     [](FakeKernel& k) {
                                                       // The device exists but cannot be opened. The
                                                       // message is still kNoInterface, because
                                                       // fetchFromDevice replaces the open's own error.
                                                       k.addDevice(
                                                           "/dev/tdx_guest",
                                                           [](unsigned long, void*) -> Result<int> { return 0; });
                                                       k.fail(Op::kOpenDevice, "/dev/tdx_guest", EACCES);
                                                     }}),
                         caseName);

// --- the configfs route ---

class ConfigfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.enableTsmReport();
    // Fixes the entry name to entry42 for the tests built on this fixture.
    kernel.scriptRandom({42});
  }

  Result<rawQuote> fetch() { return fetchRawQuote(kernel, sampleData()); }

  FakeKernel kernel;
};

TEST_F(ConfigfsTest, ReadsTheQuoteAndRemovesTheEntry) {
  const Result<rawQuote> quote = fetch();
  ASSERT_TRUE(quote.ok()) << quote.error().message();
  EXPECT_EQ(*quote, testing::defaultTsmQuote(sampleData()));
  // The root is checked twice, first by chooseRoute and then by withFreshEntry. A generation read
  // follows each attribute read, and the removal comes last.
  EXPECT_THAT(
      kernel.trace(),
      ElementsAre("isDirectory " + kRoot, "isDirectory " + kRoot, "randomU32", "makeDirectory " + kEntry + " 0700",
                  "readFile " + attr("generation"), "writeFile " + attr("inblob") + " 0220 64 bytes",
                  "readFile " + attr("outblob"), "readFile " + attr("generation"), "readFile " + attr("provider"),
                  "readFile " + attr("generation"), "removeDirectory " + kEntry));
  EXPECT_THAT(kernel.tsmEntries(), IsEmpty());
}

TEST_F(ConfigfsTest, WritesAllSixtyFourBytesOfReportData) {
  ASSERT_TRUE(fetch().ok());
  const std::vector<Call> writes = kernel.calls(Op::kWriteFile);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, attr("inblob"));
  EXPECT_EQ(writes[0].mode, 0220u);
  EXPECT_EQ(writes[0].bytes, bytesOf(sampleData()));
}

TEST(ConfigfsEntryName, IsTheDecimalOfTheRandomNumber) {
  FakeKernel kernel;
  kernel.enableTsmReport();
  // 0 and the largest 32-bit value show that the name is the plain decimal, with no padding or
  // sign.
  kernel.scriptRandom({0, 4294967295u});
  ASSERT_TRUE(fetchRawQuote(kernel, sampleData()).ok());
  ASSERT_TRUE(fetchRawQuote(kernel, sampleData()).ok());
  const std::vector<Call> made = kernel.calls(Op::kMakeDirectory);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].path, kRoot + "/entry0");
  EXPECT_EQ(made[1].path, kRoot + "/entry4294967295");
}

TEST_F(ConfigfsTest, DrawsAgainWhenTheNameIsTaken) {
  // The values queue up behind SetUp's 42. entry42 already exists, so the first two makeDirectory
  // calls fail with EEXIST and the third makes entry7.
  kernel.scriptRandom({42, 7});  // 42 twice in all, then 7
  kernel.addDirectory(kEntry);
  const Result<rawQuote> quote = fetch();
  ASSERT_TRUE(quote.ok()) << quote.error().message();
  const std::vector<Call> made = kernel.calls(Op::kMakeDirectory);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[2].path, kRoot + "/entry7");
  EXPECT_EQ(kernel.calls(Op::kRemoveDirectory)[0].path, kRoot + "/entry7");
  // Only the entry this run made is removed; the colliding one stays.
  EXPECT_TRUE(kernel.exists(kEntry)) << "another process's entry is left alone";
}

// Unscripted random numbers count up from 1; entries 1 to `taken` exist.
class EntryAttemptsTest : public ::testing::Test {
 protected:
  // Makes entry1 to entry`taken`, so the first `taken` draws all collide.
  void take(std::uint32_t taken) {
    kernel.enableTsmReport();
    for (std::uint32_t n = 1; n <= taken; ++n) kernel.addDirectory(kRoot + "/entry" + std::to_string(n));
  }
  FakeKernel kernel;
};

TEST_F(EntryAttemptsTest, SucceedsAtTheLastAttempt) {
  // With 9999 names taken, draws 1 to 9999 fail with EEXIST and draw 10000 is the last one
  // kEntryAttempts allows. This pins the loop bound at exactly 10000 tries.
  take(9999);
  const Result<rawQuote> quote = fetchRawQuote(kernel, sampleData());
  ASSERT_TRUE(quote.ok()) << quote.error().message();
  EXPECT_EQ(kernel.calls(Op::kMakeDirectory).size(), 10000u);
  EXPECT_EQ(kernel.calls(Op::kRemoveDirectory)[0].path, kRoot + "/entry10000");
}

// The failures of the shared table, injected by their fault words: the
// message, and the calls the emulated trust domain sees for the row.
class SharedConfigfsFailureTest : public ConfigfsTest, public ::testing::WithParamInterface<ConfigfsFailure> {};

TEST_P(SharedConfigfsFailureTest, FailsWithTheWholeMessageAfterTheRowsCalls) {
  const ConfigfsFailure& c = GetParam();
  // Each fault word is parsed as the emulator parses it, so this table and the emulated trust
  // domain inject the same failures.
  for (const std::string& word : c.faults) {
    const Result<emulator::Fault> fault = emulator::parseFault(word);
    ASSERT_TRUE(fault.ok()) << fault.error().message();
    kernel.fail(*fault);
  }
  const Result<rawQuote> quote = fetch();
  std::vector<std::string> names;
  std::vector<std::string> calls;
  for (const Call& call : kernel.calls()) {
    // Collects the entry names in the order they were made; the last one is the $E placeholder in
    // the expected message.
    if (call.op == Op::kMakeDirectory) names.push_back(call.path.substr(kRoot.size() + 1));
    // The route checks and random draws are left out because the shared table's log does not list
    // them.
    if (call.op != Op::kIsDirectory && call.op != Op::kRandomU32) {
      calls.push_back(std::string(testing::opName(call.op)) + " " + call.path);
    }
  }
  ASSERT_EQ(names.size(), c.attempts);
  EXPECT_EQ(messageOf(quote), testing::replaced(c.message, "$E", names.back()));
  EXPECT_EQ(calls, testing::kernelCallsOf(testing::expectedLog(c, names)));
  // The model's log, as the emulated trust domain writes it for the row.
  std::vector<std::string> log = kernel.tsmLog();
  // An entry still present after the fetch is logged as "left NAME", so a row expects it only if
  // the entry really was not removed.
  for (const std::string& entry : kernel.tsmEntries()) log.push_back("left " + entry.substr(kRoot.size() + 1));
  // $D stands for the report data in lowercase hex, as written to inblob.
  EXPECT_EQ(log, testing::replaced(testing::expectedLog(c, names), "$D", toLowerHex(bytesOf(sampleData()))));
}

INSTANTIATE_TEST_SUITE_P(Shared, SharedConfigfsFailureTest, ::testing::ValuesIn(testing::configfsFailures()), caseName);

// Failures that only a fake kernel can bring about. `removes` tells whether
// an entry existed to be removed.
struct ConfigfsFailureCase {
  const char* name;
  std::function<void(FakeKernel&)> arrange;
  std::string message;
  // True when an entry was made before the failure, so exactly one removal is expected.
  bool removes;
};

void PrintTo(const ConfigfsFailureCase& c, std::ostream* os) { *os << c.name; }

class ConfigfsFailureTest : public ConfigfsTest, public ::testing::WithParamInterface<ConfigfsFailureCase> {};

TEST_P(ConfigfsFailureTest, FailsWithTheWholeMessage) {
  GetParam().arrange(kernel);
  const Result<rawQuote> quote = fetch();
  EXPECT_EQ(messageOf(quote), GetParam().message);
  EXPECT_EQ(kernel.calls(Op::kRemoveDirectory).size(), GetParam().removes ? 1u : 0u);
  // However a step fails, the device is never opened.
  EXPECT_THAT(kernel.calls(Op::kOpenDevice), IsEmpty()) << "the configfs route never falls back";
}

// The removal's message comes first, joined to the step's error with "; ".
const std::string kRemoveBusy = "remove " + kEntry + ": device or resource busy";

INSTANTIATE_TEST_SUITE_P(
    Steps, ConfigfsFailureTest,
    ::testing::Values(
        ConfigfsFailureCase{"RootStatFails", [](FakeKernel& k) { k.fail(Op::kIsDirectory, kRoot, EACCES, 2); },
                            "stat " + kRoot + ": permission denied", false},
        ConfigfsFailureCase{"RootTurnsIntoAFile",
                            [](FakeKernel& k) {
                              k.onCall([&k, stats = 0](const Call& call) mutable {
                                // Replaces the root with a file on its second stat, so the
                                // expected message is the one for a non-directory root rather than
                                // a stat error.
                                if (call.op != Op::kIsDirectory || ++stats != 2) return;
                                k.remove(kRoot);
                                k.addFile(kRoot, "");
                              });
                            },
                            "expected " + kRoot + " to be a directory", false},
        ConfigfsFailureCase{"RandomFails", [](FakeKernel& k) { k.fail(Op::kRandomU32, "", ENOSYS); },
                            "could not create report entry in configfs: getrandom: function not implemented", false},
        ConfigfsFailureCase{"EmptyOutblob",
                            [](FakeKernel& k) {
                              TsmReportOptions options;
                              // The provider returns an empty outblob: the entry was made, so it
                              // is removed, and the result is kEmptyQuote.
                              options.quote = [](Bytes) { return std::vector<std::uint8_t>{}; };
                              k.enableTsmReport(options);
                            },
                            kEmptyQuote, true},
        ConfigfsFailureCase{"RemovalFailsAfterEmptyOutblob",
                            [](FakeKernel& k) {
                              TsmReportOptions options;
                              options.quote = [](Bytes) { return std::vector<std::uint8_t>{}; };
                              k.enableTsmReport(options);
                              // The removal fails with EBUSY after an empty outblob, so both
                              // errors appear, the removal's first.
                              k.fail(Op::kRemoveDirectory, kEntry, EBUSY);
                            },
                            kRemoveBusy + "; " + kEmptyQuote, true}),
    caseName);

// "generation" reads 7 (in the form `text` gives it) when the entry is made
// and is raised by the write of inblob; it can be changed at the read of an
// attribute.
struct GenerationCase {
  const char* name;
  std::function<std::string(std::uint64_t)> text;
  // Names the attribute whose read rewrites the generation file to `changedTo`.
  const char* changedAt;  // nullptr: unchanged
  const char* changedTo;
  std::string message;  // empty: the quote is read
};

void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

class GenerationTest : public ConfigfsTest, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(GenerationTest, ChecksTheWriteCounter) {
  const GenerationCase& c = GetParam();
  TsmReportOptions options;
  // Starting at 7, the inblob write raises the counter to 8. Every attribute read after it expects
  // 8.
  options.initialGeneration = 7;
  options.generationText = c.text;
  kernel.enableTsmReport(options);
  if (c.changedAt != nullptr) changeGenerationAt(kernel, c.changedAt, c.changedTo);
  const Result<rawQuote> quote = fetch();
  if (c.message.empty()) {
    ASSERT_TRUE(quote.ok()) << quote.error().message();
    EXPECT_EQ(*quote, testing::defaultTsmQuote(sampleData()));
  } else {
    EXPECT_EQ(messageOf(quote), c.message);
  }
  EXPECT_THAT(kernel.tsmEntries(), IsEmpty());
}

// The plain form the kernel writes: the decimal number and one line feed.
std::string lines(std::uint64_t g) { return std::to_string(g) + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Counter, GenerationTest,
    ::testing::Values(
        GenerationCase{"OneLineFeed", lines, nullptr, nullptr, ""},
        GenerationCase{"SeveralLineFeeds", [](std::uint64_t g) { return std::to_string(g) + "\n\n\n"; }, nullptr,
                       nullptr, ""},
        GenerationCase{"NoLineFeed", [](std::uint64_t g) { return std::to_string(g); }, nullptr, nullptr, ""},
        GenerationCase{"LeadingBlank", [](std::uint64_t g) { return " " + lines(g); }, nullptr, nullptr,
                       "number \" 7\" is malformed"},
        GenerationCase{"BlankBeforeLineFeed", [](std::uint64_t g) { return std::to_string(g) + " \n"; }, nullptr,
                       nullptr, "number \"7 \" is malformed"},
        GenerationCase{"CarriageReturn", [](std::uint64_t g) { return std::to_string(g) + "\r\n"; }, nullptr, nullptr,
                       "number \"7\\r\" is malformed"},
        GenerationCase{"LineFeedFirst", [](std::uint64_t g) { return "\n" + lines(g); }, nullptr, nullptr,
                       "number \"\\n7\" is malformed"},
        GenerationCase{"OnlyLineFeeds", [](std::uint64_t) { return std::string("\n\n"); }, nullptr, nullptr,
                       "number \"\" is malformed"},
        GenerationCase{"OutOfRange", [](std::uint64_t) { return std::string("18446744073709551616\n"); }, nullptr,
                       nullptr, "number \"18446744073709551616\" is out of range"},
        GenerationCase{"NineAtOutblob", lines, "outblob", "9\n",
                       "could not read report outblob: report generation was 9 when expecting 8 while reading "
                       "property \"outblob\""},
        GenerationCase{"WriteNotCountedAtOutblob", lines, "outblob", "7\n",
                       "could not read report outblob: report generation was 7 when expecting 8 while reading "
                       "property \"outblob\""},
        GenerationCase{"MalformedAtOutblob", lines, "outblob", "x\n",
                       "could not read report outblob: number \"x\" is malformed"},
        GenerationCase{"NineAtProvider", lines, "provider", "9\n",
                       "report generation was 9 when expecting 8 while reading property \"provider\""},
        GenerationCase{"MalformedAtProvider", lines, "provider", "-8\n", "number \"-8\" is malformed"}),
    caseName);

// --- the device route ---

constexpr unsigned long kGetReport = 0xC4405401;
// These are the two request codes the fake device tells apart; it answers any other with ENOTTY.
constexpr unsigned long kGetQuote = 0xC0105402;
// The size of the quote buffer's data area, and also the request length the code is expected to
// send.
constexpr std::size_t kDataArea = 16384;
// The quote buffer header is the version and status (8 bytes each) plus the in and out lengths (4
// bytes each): 8 + 8 + 4 + 4 = 24.
constexpr std::size_t kHeader = 24;

void storeLE(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): `at` points into the caller's quote buffer
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Byte i is (i * 7 + seed) mod 256. Seed 3, for example, gives 3, 10, 17, so different seeds keep
// the TD report and the data area apart.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

// What the driver and host answer.
struct GuestReply {
  Result<int> report = 0;  // the report request's return value or error
  Result<int> quote = 0;   // the quote request's
  std::uint64_t status = 0;
  // The defaults are two successful requests and a 100-byte quote with status 0.
  std::uint32_t outLength = 100;
};

// A TDX guest driver and host: answers the report request with a TD report
// and the quote request with `status`, `outLength` and a data area full of
// quote bytes, keeping the quote buffer as it came in.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.addDevice("/dev/tdx_guest", [this](unsigned long request, void* arg) { return answer(request, arg); });
  }

  Result<int> answer(unsigned long request, void* arg) {
    auto* record = static_cast<std::uint8_t*>(arg);
    if (request == kGetReport) {
      const std::vector<std::uint8_t> report = tdReport();
      // The TD report goes right after the 64 bytes of report data in the report request record.
      std::copy(report.begin(), report.end(), record + 64);
      return reply.report;
    }
    if (request != kGetQuote) return Error::fromErrno(ENOTTY);
    // The quote request record is 16 bytes: the buffer's address, then the requested length.
    FieldReader fields(Bytes(record, 16));
    const std::uint64_t address = fields.u64();
    quoteRequestLength = fields.u64();
    EXPECT_TRUE(fields.ok());
    // The request carries the buffer's address as a number, as the driver sees it.
    auto* buffer = reinterpret_cast<std::uint8_t*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(address));
    // Copies the buffer before the reply overwrites it, so the test can compare what the code
    // sent.
    quoteBufferOnEntry.assign(buffer, buffer + kHeader + kDataArea);
    // Status is written at offset 8 and the out length at offset 20, after the version, status and
    // in length.
    storeLE(buffer + 8, reply.status, 8);
    storeLE(buffer + 20, reply.outLength, 4);
    const std::vector<std::uint8_t> area = dataArea();
    // Fills the whole data area, so a quote longer than outLength would show extra pattern bytes.
    std::copy(area.begin(), area.end(), buffer + kHeader);
    return reply.quote;
  }

  static std::vector<std::uint8_t> tdReport() { return pattern(1024, 1); }
  static std::vector<std::uint8_t> dataArea() { return pattern(kDataArea, 3); }

  Result<rawQuote> fetch() { return fetchRawQuote(kernel, sampleData()); }

  void expectClosed() {
    const std::vector<Call> opened = kernel.calls(Op::kOpenDevice);
    ASSERT_EQ(opened.size(), 1u);
    const std::vector<Call> closed = kernel.calls(Op::kCloseDevice);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].fd, opened[0].fd);
    EXPECT_THAT(kernel.openDescriptors(), IsEmpty());
    // The close must be the last call, so nothing runs on the device after it.
    EXPECT_EQ(kernel.calls().back().op, Op::kCloseDevice);
  }

  FakeKernel kernel;
  GuestReply reply;
  std::vector<std::uint8_t> quoteBufferOnEntry;
  std::uint64_t quoteRequestLength = 0;
};

TEST_F(DeviceTest, SendsTheRecordsByteForByte) {
  const Result<rawQuote> quote = fetch();
  ASSERT_TRUE(quote.ok()) << quote.error().message();
  // The root is checked once, then the device is opened, sent the report request and then the
  // quote request, and closed.
  EXPECT_THAT(kernel.trace(), ElementsAre("isDirectory " + kRoot, "openDevice /dev/tdx_guest 0x101002",
                                          "ioctl /dev/tdx_guest 0xc4405401", "ioctl /dev/tdx_guest 0xc0105402",
                                          "closeDevice /dev/tdx_guest"));
  const std::vector<Call> ioctls = kernel.calls(Op::kIoctl);

  std::vector<std::uint8_t> reportRequest = bytesOf(sampleData());
  // The report request is 1088 bytes: the 64 bytes of report data, then zeros where the TD report
  // will go.
  reportRequest.resize(1088, 0);
  EXPECT_EQ(ioctls[0].bytes, reportRequest);

  ASSERT_EQ(ioctls[1].bytes.size(), 16u);
  // The length sent is 16384, the size of the kernel's shared buffer, not the header plus data
  // area.
  EXPECT_EQ(quoteRequestLength, kDataArea);
  std::vector<std::uint8_t> buffer;
  ByteWriter w(buffer);
  w.u64(1);     // version
  w.u64(0);     // status
  w.u32(1024);  // input length
  w.u32(0);     // output length
  const std::vector<std::uint8_t> report = tdReport();
  buffer.insert(buffer.end(), report.begin(), report.end());
  // After the header and the 1024-byte TD report, the rest of the 24 + 16384 bytes is zero.
  buffer.resize(kHeader + kDataArea, 0);
  EXPECT_EQ(quoteBufferOnEntry, buffer);
  expectClosed();
}

struct StatusCase {
  const char* name;
  std::uint64_t status;
  std::uint32_t outLength;
  std::string message;  // empty: the quote is the first outLength bytes
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DeviceStatusTest : public DeviceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DeviceStatusTest, ReadsTheReply) {
  const StatusCase& c = GetParam();
  reply.status = c.status;
  reply.outLength = c.outLength;
  const Result<rawQuote> quote = fetch();
  if (c.message.empty()) {
    ASSERT_TRUE(quote.ok()) << quote.error().message();
    const std::vector<std::uint8_t> area = dataArea();
    EXPECT_EQ(*quote, std::vector<std::uint8_t>(area.begin(), area.begin() + c.outLength));
  } else {
    EXPECT_EQ(messageOf(quote), c.message);
  }
  expectClosed();
}

const std::string kSizeMessage = ". It must be > 0 and <= : 16384";

// With those of the shared device table.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DeviceStatusTest,
    ::testing::Values(StatusCase{"Success", 0, 100, ""}, StatusCase{"SuccessOneByte", 0, 1, ""},
                      StatusCase{"SuccessFullArea", 0, 16384, ""},
                      StatusCase{"SuccessLargestLength", 0, 4294967295u,
                                 "invalid Quote size: 4294967295" + kSizeMessage},
                      StatusCase{"BusyWithALength", 0xFFFFFFFFFFFFFFFF, 100, "the device driver return busy"},
                      StatusCase{"OtherWithFullArea", 2, 16384, "unexpected error: 2"},
                      StatusCase{"OtherLarge", 0xFFFFFFFFFFFFFFFE, 1, "unexpected error: 18446744073709551614"}),
    caseName);

struct RequestFailure {
  const char* name;
  std::function<void(GuestReply&, FakeKernel&)> arrange;
  std::string message;
  std::size_t ioctls;  // requests issued
};

void PrintTo(const RequestFailure& c, std::ostream* os) { *os << c.name; }

class DeviceRequestTest : public DeviceTest, public ::testing::WithParamInterface<RequestFailure> {};

TEST_P(DeviceRequestTest, FailsAndCloses) {
  GetParam().arrange(reply, kernel);
  EXPECT_EQ(messageOf(fetch()), GetParam().message);
  // Each failure stops the route; the request count shows that nothing after the failure was sent.
  EXPECT_EQ(kernel.calls(Op::kIoctl).size(), GetParam().ioctls) << "nothing is retried";
  expectClosed();
}

// The request of the scripted device that comes `nth` (the report
// request 1, the quote request 2) fails with `errnum`.
void failRequest(FakeKernel& k, int nth, int errnum) { k.fail(Op::kIoctl, "", errnum, nth); }

constexpr int kReport = 1;
constexpr int kQuote = 2;

INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceRequestTest,
    ::testing::Values(RequestFailure{"ReportNotTty",
                                     [](GuestReply&, FakeKernel& k) { failRequest(k, kReport, ENOTTY); },
                                     "inappropriate ioctl for device", 1},
                      RequestFailure{"ReportReturnsNonZero", [](GuestReply& r, FakeKernel&) { r.report = -3; },
                                     "unable to get the report: -3", 1},
                      RequestFailure{"QuoteNotTty", [](GuestReply&, FakeKernel& k) { failRequest(k, kQuote, ENOTTY); },
                                     "invalid ioctl! use QuoteProvider to fetch attestation quote", 2},
                      RequestFailure{"QuoteInterrupted",
                                     [](GuestReply&, FakeKernel& k) { failRequest(k, kQuote, EINTR); },
                                     "interrupted system call", 2}),
    caseName);

// The failures of the shared device table, against the emulator's model of
// the guest driver that the emulated trust domain serves too: the message,
// the requests made, and the device closed.
class SharedDeviceFailureTest : public DeviceTest, public ::testing::WithParamInterface<testing::DeviceFailure> {};

TEST_P(SharedDeviceFailureTest, FailsAndCloses) {
  const testing::DeviceFailure& c = GetParam();
  for (const std::string& word : c.faults) {
    const Result<emulator::Fault> fault = emulator::parseFault(word);
    ASSERT_TRUE(fault.ok()) << fault.error().message();
    kernel.fail(*fault);
  }
  emulator::TdxGuestOptions driver;
  driver.reportResult = c.reportResult;
  driver.quoteResult = c.quoteResult;
  driver.quoteStatus = c.status;
  driver.quoteLength = c.outLength;
  // The emulator's driver model replaces the scripted answer from SetUp for these cases.
  kernel.addTdxGuestDevice("/dev/tdx_guest", driver);
  EXPECT_EQ(messageOf(fetch()), c.message);
  // The quote request is expected only in rows whose report request succeeded.
  EXPECT_EQ(kernel.calls(Op::kIoctl).size(), c.quoteRequested ? 2u : 1u);
  // The driver model's log is compared with $D replaced by the report data in lowercase hex.
  EXPECT_EQ(kernel.guestDeviceLog("/dev/tdx_guest"), testing::replaced(c.log, "$D", toLowerHex(sampleData())));
  expectClosed();
}

INSTANTIATE_TEST_SUITE_P(Shared, SharedDeviceFailureTest, ::testing::ValuesIn(testing::deviceFailures()), caseName);

}  // namespace
}  // namespace tdx::quote_retrieval
