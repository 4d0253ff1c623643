/*
 * Tests TdxGuestDriver through a Device fixture that owns the fault list, the log, a scriptable
 * host and a fake caller buffer. It checks the report reply, a full quote round trip through the
 * caller's memory, and a table of refusals and host errors. Device::quote always makes a report
 * request first, so the buffer holds exactly the last issued TD report.
 */
#include "kernel_model/tdx_guest_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tool_support/byte_writer.h"

namespace tdx::emulator {
namespace {

constexpr std::size_t kHeader = 24;
// Matches the driver's largest buffer length, its 24-byte header included.
constexpr std::size_t kBuffer = 16384;

// A host whose quote is "QUOTE" and the report data's first byte.
class TestHost final : public QuoteHost {
 public:
  std::vector<std::uint8_t> quote(const std::optional<ReportDataBlock>& reportData) override {
    // No report data means an empty quote. size pads the six bytes with zeros, or cuts them, to
    // test quotes of any length.
    if (!reportData) return {};
    std::vector<std::uint8_t> q = {'Q', 'U', 'O', 'T', 'E', (*reportData)[0]};
    if (size) q.resize(*size);
    return q;
  }
  std::optional<std::size_t> size;
};

// A caller's memory of one buffer, at address 0x1000, that can be made
// unreadable.
class Buffer final : public TdxGuestDriver::CallerMemory {
 public:
  static constexpr std::uint64_t kAddress = 0x1000;
  int read(std::uint64_t address, std::span<std::uint8_t> into) override {
    // Refuses another address or a copy beyond the kHeader + kBuffer bytes it holds; write does
    // not look at unreadable.
    if (unreadable || address != kAddress || into.size() > bytes.size()) return EFAULT;
    std::memcpy(into.data(), bytes.data(), into.size());
    return 0;
  }
  int write(std::uint64_t address, Bytes from) override {
    if (address != kAddress || from.size() > bytes.size()) return EFAULT;
    std::memcpy(bytes.data(), from.data(), from.size());
    return 0;
  }
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kHeader + kBuffer);
  bool unreadable = false;
};

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // Little-endian read of width bytes, matching how the driver writes status and length.
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

struct Device {
  // driver is declared last, so faults, log, host and memory are built before it takes references
  // to them.
  explicit Device(TdxGuestOptions options = {}) : driver(options, faults, host, log) {}

  // The TD report request with report data starting 0x5A: its reply.
  TdxGuestDriver::Reply report() {
    // 64 bytes of report data followed by 1024 for the TD report.
    std::vector<std::uint8_t> request(1088);
    request[0] = 0x5A;
    return driver.ioctl(kernel_abi::kGetReportRequest, request, request.size(), memory);
  }

  // The quote request of `length` bytes of the buffer, which holds the TD
  // report last issued behind a header of version 1 and input length 1024.
  TdxGuestDriver::Reply quote(std::uint64_t length = kBuffer) {
    // Issues a report first so issued_ is set and the bytes copied below are that report, which
    // the driver logs as issued.
    const TdxGuestDriver::Reply issued = report();
    std::vector<std::uint8_t> header;
    ByteWriter w(header);
    // Header: version 1, status 0, input length 1024, output length 0, in the order the driver
    // reads them.
    w.u64(1);
    w.u64(0);
    w.u32(1024);
    w.u32(0);
    std::copy(header.begin(), header.end(), memory.bytes.begin());
    // The record's TD report starts after the 64 bytes of report data.
    std::copy(issued.record.begin() + 64, issued.record.end(), memory.bytes.begin() + kHeader);
    std::vector<std::uint8_t> args;
    ByteWriter a(args);
    a.u64(Buffer::kAddress);
    a.u64(length);
    return driver.ioctl(kernel_abi::kGetQuoteRequest, args, args.size(), memory);
  }

  std::vector<Fault> faults;
  ActivityLog log;
  TestHost host;
  Buffer memory;
  TdxGuestDriver driver;
};

TEST(TdxGuestDriver, IssuesATdReportOfTheReportData) {
  Device d;
  const TdxGuestDriver::Reply reply = d.report();
  ASSERT_EQ(reply.errnum, 0);
  ASSERT_EQ(reply.record.size(), 1088u);
  EXPECT_EQ(reply.record[64], 0x81) << "REPORTTYPE TDX";
  EXPECT_EQ(reply.record[64 + 128], 0x5A) << "REPORTDATA";
  // 5a followed by 126 zeros is the 64 bytes of report data in 128 hex digits.
  EXPECT_EQ(d.log.lines().at(0), "ioctl report reportdata 5a" + std::string(126, '0') + " tdreport zero");
}

TEST(TdxGuestDriver, AnswersTheQuoteRequestInTheCallersBuffer) {
  Device d;
  const TdxGuestDriver::Reply reply = d.quote();
  ASSERT_EQ(reply.errnum, 0);
  EXPECT_EQ(reply.record.size(), 16u);
  EXPECT_EQ(le(d.memory.bytes, 8, 8), 0u) << "status";
  // Six bytes: "QUOTE" and the report data's first byte.
  EXPECT_EQ(le(d.memory.bytes, 20, 4), 6u) << "output length";
  // 0x5A traveled from the report request through the issued TD report to the host's quote.
  EXPECT_EQ(std::string(d.memory.bytes.begin() + kHeader, d.memory.bytes.begin() + kHeader + 6), "QUOTE\x5A");
  EXPECT_EQ(d.log.lines().back(),
            "ioctl quote version 1 status 0 inlength 1024 outlength 0 length 16384 tdreport issued rest zero");
}

// The requests the driver refuses, and what the host sets when it cannot
// answer.
TEST(TdxGuestDriver, RefusesOrReportsAsTheDriverAndHostDo) {
  // Each case builds a fresh Device, adjusts it, makes one request, and expects an errno or, with
  // errnum 0, the status and output length in the buffer.
  const struct {
    const char* name;
    std::function<void(Device&)> arrange;
    std::function<TdxGuestDriver::Reply(Device&)> request;
    std::uint64_t status;  // with errnum 0
    std::uint32_t outLength;
    int errnum;
  } cases[] = {
      {"LengthZero", [](Device&) {}, [](Device& d) { return d.quote(0); }, 0, 0, EINVAL},
      {"LengthPastTheBuffer", [](Device&) {}, [](Device& d) { return d.quote(kBuffer + 1); }, 0, 0, EINVAL},
      {"UnreadableBuffer", [](Device& d) { d.memory.unreadable = true; }, [](Device& d) { return d.quote(); }, 0, 0,
       EFAULT},
      {"QuoteFault", [](Device& d) { d.faults = {*parseFault("quote-ioctl:EBUSY")}; },
       [](Device& d) { return d.quote(); }, 0, 0, EBUSY},
      {"UnknownRequest", [](Device&) {},
       [](Device& d) { return d.driver.ioctl(0xC0105403, std::vector<std::uint8_t>(16), 16, d.memory); }, 0, 0, ENOTTY},
      {"QuoteTooLargeForTheBuffer", [](Device& d) { d.host.size = kBuffer - kHeader + 1; },
       [](Device& d) { return d.quote(); }, 0x8000000000000000, kBuffer - kHeader + 1, 0},
  };
  for (const auto& c : cases) {
    Device d;
    // A fresh Device per case keeps faults and the host's size from leaking into later cases.
    c.arrange(d);
    const TdxGuestDriver::Reply reply = c.request(d);
    EXPECT_EQ(reply.errnum, c.errnum) << c.name;
    if (c.errnum == 0) {
      EXPECT_EQ(le(d.memory.bytes, 8, 8), c.status) << c.name;
      EXPECT_EQ(le(d.memory.bytes, 20, 4), c.outLength) << c.name;
    }
  }

  TdxGuestOptions upstream;
  upstream.quoteRequest = false;
  Device d(upstream);
  // quote() still makes a report request first, which succeeds; only the quote command is refused
  // and logged in hex.
  EXPECT_EQ(d.quote().errnum, ENOTTY);
  EXPECT_EQ(d.log.lines().back(), "ioctl 0xc0105402 -> ENOTTY");
}

}  // namespace
}  // namespace tdx::emulator
