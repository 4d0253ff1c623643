/*
 * Models the guest device's two ioctls. Requests are dispatched by command and argument size. The
 * report request builds a TD report from the configured measurements or live registers and keeps
 * it in issued_. The quote request copies the caller's buffer into a zeroed shared buffer and asks
 * the QuoteHost for a quote of the report data found there. It then writes status, output length
 * and quote into that buffer and copies the requested length back. Each request is logged before
 * its fault word is applied, so a faulted request still leaves a log line carrying that errno.
 */
#include "kernel_model/tdx_guest_driver.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <string>

#include <tdx-evidence/text.h>

namespace tdx::emulator {

namespace {

using kernel_abi::kGetQuoteRequest;
using kernel_abi::kGetReportRequest;
using kernel_abi::kQuoteBufferHeaderSize;
using kernel_abi::kQuoteRequestSize;
using kernel_abi::kReportDataSize;
using kernel_abi::kReportRequestSize;
constexpr std::size_t kStatusOffset = kernel_abi::kQuoteStatusOffset;
constexpr std::size_t kOutLengthOffset = kernel_abi::kQuoteOutLengthOffset;
constexpr std::size_t kSharedBufferSize = kernel_abi::kQuoteSharedBufferSize;
// What the host sets when it cannot answer, here for a quote larger than
// the shared buffer.
constexpr std::uint64_t kQuoteStatusError = kernel_abi::kQuoteStatusError;

// Lower-case hex with a 0x prefix, such as 0xc0105402; 16 chars hold "0x", eight digits and the
// terminator.
std::string hex32(unsigned v) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

bool allZero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Little-endian: value 6 with size 4 writes 06 00 00 00 at offset.
void putLe(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void TdxGuestDriver::open(unsigned flags) { log_.add("open tdx_guest " + hex32(flags)); }

void TdxGuestDriver::close(bool atExit) { log_.add(std::string("close tdx_guest") + (atExit ? " at exit" : "")); }

TdxGuestDriver::Reply TdxGuestDriver::ioctl(unsigned cmd, Bytes in, std::size_t outSize, CallerMemory& memory) {
  // Both the command and the size the kernel copies back must match. A quote request on the
  // upstream driver (options_.quoteRequest false) falls through to ENOTTY.
  if (cmd == kGetReportRequest && outSize == kReportRequestSize) return reportRequest(in);
  if (cmd == kGetQuoteRequest && outSize == kQuoteRequestSize && options_.quoteRequest) return quoteRequest(in, memory);
  log_.add("ioctl " + hex32(cmd), ENOTTY);
  return Reply::failed(ENOTTY);
}

TdxGuestDriver::Reply TdxGuestDriver::reportRequest(Bytes in) {
  // The record is the report data (kReportDataSize bytes) followed by room for the TD report; the
  // test's record is 1088 bytes, with the report from offset 64.
  if (in.size() != kReportRequestSize) return Reply::failed(EINVAL);
  std::vector<std::uint8_t> request(in.begin(), in.end());
  const Bytes reportData = Bytes(request).first(kReportDataSize);
  // Logs whether the caller's report area was already nonzero. The fault errno goes into the log
  // line before the request fails.
  log_.add("ioctl report reportdata " + toLowerHex(reportData) + " tdreport " +
               (allZero(Bytes(request).subspan(kReportDataSize)) ? "zero" : "nonzero"),
           faultErrno(FaultStep::kReportIoctl));
  if (faultErrno(FaultStep::kReportIoctl) != 0) return Reply::failed(faultErrno(FaultStep::kReportIoctl));

  // The report of the TD whose quotes the host makes.
  issued_ = tdReport(emulatedTd(measurementsOf(options_.registers, options_.measurements)),
                     reportData.first<kReportDataSize>());
  // The reply is the caller's own record with the TD report written over its report area. issued_
  // is kept so a later quote request can tell whether it was handed this report.
  std::copy(issued_.begin(), issued_.end(), request.begin() + kReportDataSize);
  Reply reply;
  reply.result = options_.reportResult;
  reply.record = std::move(request);
  return reply;
}

TdxGuestDriver::Reply TdxGuestDriver::quoteRequest(Bytes in, CallerMemory& memory) {
  if (in.size() != kQuoteRequestSize) return Reply::failed(EINVAL);
  FieldReader args(in);
  // The argument record is the buffer's address and then its length, both u64.
  const std::uint64_t address = args.u64();
  const std::uint64_t length = args.u64();
  assert(args.ok());
  // Checked before any copy. The length includes the 24-byte header, so 16384 is the largest
  // accepted.
  if (length == 0 || length > kSharedBufferSize) {
    log_.add("ioctl quote length " + std::to_string(length), EINVAL);
    return Reply::failed(EINVAL);
  }

  // The driver copies `length` bytes, the header included, from the
  // caller's buffer into the buffer it shares with the host, and the same
  // number back when the host is done.
  std::vector<std::uint8_t> shared(kSharedBufferSize);
  const auto copied = static_cast<std::size_t>(length);
  if (const int err = memory.read(address, std::span<std::uint8_t>(shared).first(copied)); err != 0) {
    log_.add("ioctl quote unreadable buffer at " + std::to_string(address) + " length " + std::to_string(length) +
                 " (" + errnoText(err) + ")",
             EFAULT);
    return Reply::failed(EFAULT);
  }
  FieldReader header(Bytes(shared).first(kQuoteBufferHeaderSize));
  const std::uint64_t version = header.u64();
  const std::uint64_t status = header.u64();
  const std::uint32_t inLength = header.u32();
  const std::uint32_t outLength = header.u32();
  assert(header.ok());
  const Bytes data = Bytes(shared).subspan(kQuoteBufferHeaderSize,
                                           copied > kQuoteBufferHeaderSize ? copied - kQuoteBufferHeaderSize : 0);
  const Bytes given = data.first(std::min(kTdReportSize, data.size()));
  // The four-iterator std::equal also compares lengths, so a truncated copy of issued_ is logged
  // as other.
  const bool issued = std::equal(given.begin(), given.end(), issued_.begin(), issued_.end());
  const bool restZero = allZero(data.subspan(given.size()));
  log_.add("ioctl quote version " + std::to_string(version) + " status " + std::to_string(status) + " inlength " +
               std::to_string(inLength) + " outlength " + std::to_string(outLength) + " length " +
               std::to_string(length) + " tdreport " + (issued ? "issued" : "other") + " rest " +
               (restZero ? "zero" : "nonzero"),
           faultErrno(FaultStep::kQuoteIoctl));
  if (faultErrno(FaultStep::kQuoteIoctl) != 0) return Reply::failed(faultErrno(FaultStep::kQuoteIoctl));

  // What the host answers: a quote for the report data of the TD report it
  // was given, or only a status. It writes into the shared buffer, whose
  // data area holds at most kSharedBufferSize - kQuoteBufferHeaderSize bytes.
  std::optional<ReportDataBlock> reportData;
  // Only a full TD report yields report data, taken from the given report at offset 128 and not
  // from issued_; anything shorter asks the host with no report data.
  if (given.size() == kTdReportSize) {
    reportData.emplace();
    std::copy_n(given.begin() + kTdReportDataOffset, kReportDataSize, reportData->begin());
  }
  const std::vector<std::uint8_t> answer = host_.quote(reportData);
  std::uint64_t replyStatus = options_.quoteStatus;
  // A quote that does not fit is refused, with the length it would need.
  const bool fits = answer.size() <= kSharedBufferSize - kQuoteBufferHeaderSize;
  // A configured nonzero status is kept as is. Only a clean status is turned into
  // kQuoteStatusError when the quote exceeds 16360 bytes.
  if (replyStatus == 0 && !fits) replyStatus = kQuoteStatusError;
  const bool success = replyStatus == 0;
  const std::uint32_t replyLength =
      options_.quoteLength.value_or(success || !fits ? static_cast<std::uint32_t>(answer.size()) : 0U);
  putLe(shared, kStatusOffset, replyStatus, 8);
  putLe(shared, kOutLengthOffset, replyLength, 4);
  // On failure the data area keeps what the caller put there.
  if (success) std::copy(answer.begin(), answer.end(), shared.begin() + kQuoteBufferHeaderSize);
  // Only copied bytes go back. For example, a length of 16 returns the version and the status but
  // not the length fields or the quote.
  if (const int err = memory.write(address, Bytes(shared).first(copied)); err != 0) {
    log_.add("ioctl quote unwritable buffer (" + errnoText(err) + ")", EFAULT);
    return Reply::failed(EFAULT);
  }
  Reply reply;
  reply.result = options_.quoteResult;
  // The record returned is the unchanged 16-byte argument record.
  reply.record.assign(in.begin(), in.end());
  return reply;
}

}  // namespace tdx::emulator
