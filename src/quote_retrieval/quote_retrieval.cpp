#include "quote_retrieval/quote_retrieval.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/text.h>
#include "kernel_model/kernel_abi.h"
#include "tool_support/byte_writer.h"
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"

namespace tdx::quote_retrieval {
namespace {

// --- configfs TSM report interface (Documentation/ABI/testing/configfs-tsm) ---

constexpr const char* kEntryPrefix = "entry";
constexpr mode_t kEntryMode = 0700;
constexpr mode_t kInblobMode = 0220;
// Attempts at a free entry name; a collision of random names is rare, so
// running out means something else is taking every name.
constexpr int kEntryAttempts = 10000;

// The configfs report route, for one entry.
class ReportEntry {
 public:
  ReportEntry(Kernel& kernel, std::string path) : kernel_(kernel), path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string attribute(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Reads "generation": the entry's write counter, which the kernel raises
  // on every write to one of its attributes.
  Result<std::uint64_t> readGeneration() {
    const std::string generationPath = attribute("generation");
    Result<std::vector<std::uint8_t>> content = kernel_.readFile(generationPath, kQuoteLimit);
    if (!content.ok()) return Error::wrap("could not read " + quote(generationPath), std::move(content).error());
    std::string text(content->begin(), content->end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return parseUnsignedDecimal(text);
  }

  // Reads attribute `name` whole, then checks that no write other than our
  // own changed the entry meanwhile.
  Result<std::vector<std::uint8_t>> readAttribute(std::string_view name) {
    Result<std::vector<std::uint8_t>> content = kernel_.readFile(attribute(name), kQuoteLimit);
    if (!content.ok()) {
      return Error::wrap("could not read report property " + quote(name), std::move(content).error());
    }
    Result<std::uint64_t> generation = readGeneration();
    if (!generation.ok()) return std::move(generation).error();
    if (*generation != expectedGeneration_) {
      return Error("report generation was " + std::to_string(*generation) + " when expecting " +
                   std::to_string(expectedGeneration_) + " while reading property " + quote(name));
    }
    return content;
  }

  // The first generation read: what every later read expects.
  Status start() {
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s;
    Result<std::uint64_t> initial = readGeneration();
    if (!initial.ok()) return std::move(initial).error();
    expectedGeneration_ = *initial;
    return okStatus();
  }

  // Steps from the first generation read to the end of the provider read:
  // the quote, or the first error met. A signal that asked the run to stop
  // ends it before the next step: the call it interrupted has failed with
  // EINTR already, and further steps would only delay the entry's removal.
  // Its error is then "interrupted by SIGNAME", whichever call it cut short.
  Result<rawQuote> obtainQuote(const reportData& data) {
    Result<rawQuote> obtained = obtainQuoteSteps(data);
    if (!obtained.ok()) {
      if (Status s = kernel_.checkInterrupted(); !s.ok()) return s.error();
    }
    return obtained;
  }

 private:
  Result<rawQuote> obtainQuoteSteps(const reportData& data) {
    if (Status s = start(); !s.ok()) return s.error();

    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s.error();
    if (Status s = kernel_.writeFile(attribute("inblob"), data, kInblobMode); !s.ok()) {
      return Error::wrap("could not write report inblob", s.error());
    }
    ++expectedGeneration_;

    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s.error();
    Result<std::vector<std::uint8_t>> outblob = readAttribute("outblob");
    if (!outblob.ok()) return Error::wrap("could not read report outblob", std::move(outblob).error());
    if (outblob->empty()) return Error(kEmptyQuoteMessage);

    // The provider's content is of no use here; reading it makes one more
    // generation check after the quote was read.
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s.error();
    if (Result<std::vector<std::uint8_t>> provider = readAttribute("provider"); !provider.ok()) {
      return std::move(provider).error();
    }
    return std::move(outblob).value();
  }

  Kernel& kernel_;
  std::string path_;
  std::uint64_t expectedGeneration_ = 0;
};

// Creates a report entry of a fresh random name under the root.
Result<std::string> createEntry(Kernel& kernel) {
  Error last("no attempt made");
  for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
    if (Status s = kernel.checkInterrupted(); !s.ok()) return s.error();
    Result<std::uint32_t> number = kernel.randomU32();
    if (!number.ok()) return std::move(number).error();
    std::string path = std::string(kTsmReportRoot) + "/" + kEntryPrefix + std::to_string(*number);
    Status made = kernel.makeDirectory(path, kEntryMode);
    if (made.ok()) return path;
    last = made.error();
    if (last.sysErrno() != EEXIST) break;
  }
  return last;
}

// Runs `use` on a fresh report entry, which is removed again whatever
// `use` gives; a failed removal fails the whole, its message first.
template <typename T, typename Use>
Result<T> withFreshEntry(Kernel& kernel, Use use) {
  Result<bool> isDir = kernel.isDirectory(kTsmReportRoot);
  if (!isDir.ok()) return std::move(isDir).error();
  if (!*isDir) return Error("expected " + std::string(kTsmReportRoot) + " to be a directory");

  Result<std::string> path = createEntry(kernel);
  if (!path.ok()) return Error::wrap("could not create report entry in configfs", std::move(path).error());

  ReportEntry entry(kernel, std::move(path).value());
  Result<T> used = use(entry);
  Status removed = kernel.removeDirectory(entry.path());
  if (removed.ok()) return used;
  if (used.ok()) return removed.error();
  return Error::join(removed.error(), used.error());
}

Result<rawQuote> fetchFromConfigfs(Kernel& kernel, const reportData& data) {
  return withFreshEntry<rawQuote>(kernel, [&](ReportEntry& entry) { return entry.obtainQuote(data); });
}

// --- TDX guest device (Linux include/uapi/linux/tdx-guest.h) ---

constexpr int kDeviceOpenFlags = O_RDWR | O_SYNC;

using kernel_abi::kGetQuoteRequest;
using kernel_abi::kGetReportRequest;
using kernel_abi::kQuoteBufferHeaderSize;
using kernel_abi::kQuoteBufferVersion;
using kernel_abi::kQuoteInLengthOffset;
using kernel_abi::kQuoteOutLengthOffset;
using kernel_abi::kQuoteRequestSize;
using kernel_abi::kQuoteStatusBusy;
using kernel_abi::kQuoteStatusNotSupported;
using kernel_abi::kQuoteStatusOffset;
using kernel_abi::kQuoteStatusSuccess;
using kernel_abi::kTdReportOffset;
using kernel_abi::kTdReportSize;

// The request record of TDX_CMD_GET_REPORT0: the report data, then room
// for the TD report.
constexpr std::size_t kTdReportRequestSize = kernel_abi::kReportRequestSize;

// The quote buffer: its header, and a data area of 16 KiB, the quote
// request's record pointing at it.
constexpr std::size_t kQuoteDataSize = 16384;
constexpr std::size_t kQuoteBufferSize = kQuoteBufferHeaderSize + kQuoteDataSize;
// The length the request gives. The kernels that know the request read it
// as the length of the whole buffer, header included, refuse 0 and anything
// above their 16 KiB shared buffer (EINVAL), and copy exactly that many
// bytes in and back out: the header and the first 16360 bytes of our data
// area. A larger length would be refused, a smaller one leave less room for
// the quote.
constexpr std::size_t kQuoteRequestLength = kernel_abi::kQuoteSharedBufferSize;
static_assert(kQuoteRequestLength <= kQuoteBufferSize);

Error invalidQuoteSize(std::uint32_t length) {
  return Error("invalid Quote size: " + std::to_string(length) +
               ". It must be > 0 and <= : " + std::to_string(kQuoteDataSize));
}

// The device's answer in the quote buffer after a successful request.
Result<rawQuote> decodeQuoteReply(Bytes buffer) {
  FieldReader reply(buffer);  // the buffer is ours, of its full size
  reply.skip(kQuoteStatusOffset);
  const std::uint64_t status = reply.u64();
  reply.skip(kQuoteOutLengthOffset - kQuoteInLengthOffset);
  const std::uint32_t outLength = reply.u32();
  ByteReader area(reply.bytes(kQuoteDataSize));
  assert(reply.ok());

  if (status == kQuoteStatusSuccess) {
    if (outLength == 0) return Error(kEmptyQuoteMessage);
    // A length beyond the data area cannot be a quote the host wrote there.
    const Read<Bytes> quoteBytes = area.bytes(outLength);
    if (!quoteBytes) return invalidQuoteSize(outLength);
    return rawQuote(quoteBytes->begin(), quoteBytes->end());
  }
  if (status == kQuoteStatusBusy) return Error("the device driver return busy");
  if (status == kQuoteStatusNotSupported) return Error("request feature is not supported");
  if (outLength == 0 || outLength > kQuoteDataSize) return invalidQuoteSize(outLength);
  return Error("unexpected error: " + std::to_string(status));
}

using TdReportRequest = std::array<std::uint8_t, kTdReportRequestSize>;

// The TD report request on an open device; the report stands at
// kTdReportOffset of `request` when it succeeds.
Status requestReport(Kernel& kernel, int fd, const reportData& data, TdReportRequest& request) {
  if (Status s = kernel.checkInterrupted(); !s.ok()) return s;
  std::copy(data.begin(), data.end(), request.begin());
  Result<int> got = kernel.ioctl(fd, kGetReportRequest, request.data());
  if (!got.ok()) return std::move(got).error();
  if (*got != 0) return Error("unable to get the report: " + std::to_string(*got));
  return okStatus();
}

// The two requests on an open device.
Result<rawQuote> requestQuote(Kernel& kernel, int fd, const reportData& data) {
  TdReportRequest reportRequest{};
  if (Status s = requestReport(kernel, fd, data, reportRequest); !s.ok()) return s.error();

  FieldReader reply(reportRequest);
  reply.skip(kTdReportOffset);
  const Bytes tdReport = reply.bytes(kTdReportSize);
  assert(reply.ok());

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kQuoteBufferSize);
  ByteWriter bufferWriter(buffer);
  bufferWriter.u64(kQuoteBufferVersion);
  bufferWriter.u64(0);              // status
  bufferWriter.u32(kTdReportSize);  // in length
  bufferWriter.u32(0);              // out length
  bufferWriter.bytes(tdReport);
  bufferWriter.zeros(kQuoteBufferSize - buffer.size());

  // The buffer is complete: its address stays as it is from here on.
  std::vector<std::uint8_t> quoteRequest;
  quoteRequest.reserve(kQuoteRequestSize);
  ByteWriter requestWriter(quoteRequest);
  requestWriter.u64(reinterpret_cast<std::uintptr_t>(buffer.data()));
  requestWriter.u64(kQuoteRequestLength);
  if (Status s = kernel.checkInterrupted(); !s.ok()) return s.error();
  Result<int> got = kernel.ioctl(fd, kGetQuoteRequest, quoteRequest.data());
  if (!got.ok()) {
    if (got.error().sysErrno() == ENOTTY) return Error("invalid ioctl! use QuoteProvider to fetch attestation quote");
    return std::move(got).error();
  }
  if (*got != 0) return Error("unable to get the quote");
  return decodeQuoteReply(buffer);
}

Result<rawQuote> fetchFromDevice(Kernel& kernel, const reportData& data) {
  Result<int> fd = kernel.openDevice(kTdxGuestDevice, kDeviceOpenFlags);
  if (!fd.ok()) return Error("neither TDX device, nor ConfigFs is available to fetch attestation quote");
  Result<rawQuote> obtained = requestQuote(kernel, *fd, data);
  kernel.closeDevice(*fd);
  // A request that a signal cut short fails as the signal's.
  if (!obtained.ok()) {
    if (Status s = kernel.checkInterrupted(); !s.ok()) return s.error();
  }
  return obtained;
}

}  // namespace

Route chooseRoute(Kernel& kernel) {
  // Any failure to see the root, whatever its reason, means the interface
  // is absent.
  const Result<bool> hasConfigfs = kernel.isDirectory(kTsmReportRoot);
  return hasConfigfs.ok() && *hasConfigfs ? Route::kConfigfs : Route::kDevice;
}

Result<rawQuote> fetchRawQuote(Kernel& kernel, const reportData& data) {
  if (chooseRoute(kernel) == Route::kConfigfs) return fetchFromConfigfs(kernel, data);
  return fetchFromDevice(kernel, data);
}

Result<std::string> readFreshProvider(Kernel& kernel) {
  return withFreshEntry<std::string>(kernel, [](ReportEntry& entry) -> Result<std::string> {
    if (Status s = entry.start(); !s.ok()) return s.error();
    Result<std::vector<std::uint8_t>> provider = entry.readAttribute("provider");
    if (!provider.ok()) return std::move(provider).error();
    return std::string(provider->begin(), provider->end());
  });
}

Status requestTdReport(Kernel& kernel, const reportData& data) {
  Result<int> fd = kernel.openDevice(kTdxGuestDevice, kDeviceOpenFlags);
  if (!fd.ok()) return std::move(fd).error();
  TdReportRequest request{};
  Status requested = requestReport(kernel, *fd, data, request);
  kernel.closeDevice(*fd);
  return requested;
}

}  // namespace tdx::quote_retrieval
