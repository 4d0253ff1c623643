#include "emulator/tdx_guest_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/text.h>
#include "emulator/quote_builder.h"
#include "emulator/td_report.h"

namespace tdx::emulator {

namespace {

// Request numbers of the Linux TDX guest driver (include/uapi/linux/tdx-guest.h).
constexpr unsigned kGetReportRequest = 0xC4405401;
constexpr unsigned kGetQuoteRequest = 0xC0105402;

constexpr std::size_t kReportDataSize = 64;
constexpr std::size_t kReportRequestSize = kReportDataSize + kTdReportSize;
constexpr std::size_t kQuoteRequestSize = 16;

// The header of the quote buffer (struct tdx_quote_buf in the driver):
// version, status, input length, output length.
constexpr std::size_t kQuoteBufferHeaderSize = 24;
constexpr std::size_t kStatusOffset = 8;
constexpr std::size_t kOutLengthOffset = 20;
// The out-of-tree drivers share a 16 KiB buffer with the host and take a
// request length of at most that: the whole buffer, header included.
constexpr std::size_t kSharedBufferSize = 16384;
// What the host sets when it cannot answer (GHCI GetQuote status
// GET_QUOTE_ERROR), here for a quote larger than the shared buffer.
constexpr std::uint64_t kQuoteStatusError = 0x8000000000000000;

// The kernel keeps O_LARGEFILE in the flags of every file opened on x86-64;
// the C library defines the constant as 0 there.
constexpr int kKernelLargeFile = 0100000;

std::string hex32(unsigned v) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

bool allZero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void putLe(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

TdxGuestDevice& TdxGuestDevice::of(fuse_req_t req) { return *static_cast<TdxGuestDevice*>(fuse_req_userdata(req)); }

void TdxGuestDevice::open(fuse_req_t req, fuse_file_info* fi) {
  log_.add("open tdx_guest " + hex32(static_cast<unsigned>(fi->flags & ~kKernelLargeFile)));
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fuse_reply_open(req, fi);
}

void TdxGuestDevice::ioctl(fuse_req_t req, unsigned cmd, const void* in, size_t inSize, size_t outSize) {
  if (cmd == kGetReportRequest && outSize == kReportRequestSize) return reportRequest(req, in, inSize);
  if (cmd == kGetQuoteRequest && outSize == kQuoteRequestSize && options_.device == DeviceKind::kGetQuote)
    return quoteRequest(req, in, inSize);
  log_.add("ioctl " + hex32(cmd), ENOTTY);
  fuse_reply_err(req, ENOTTY);
}

void TdxGuestDevice::reportRequest(fuse_req_t req, const void* in, size_t inSize) {
  if (inSize != kReportRequestSize) return (void)fuse_reply_err(req, EINVAL);
  std::vector<std::uint8_t> request(static_cast<const std::uint8_t*>(in),
                                    static_cast<const std::uint8_t*>(in) + kReportRequestSize);
  const Bytes reportData = Bytes(request).first(kReportDataSize);
  log_.add("ioctl report reportdata " + toLowerHex(reportData) + " tdreport " +
               (allZero(Bytes(request).subspan(kReportDataSize)) ? "zero" : "nonzero"),
           options_.faultErrno(FaultStep::kReportIoctl));
  if (options_.faultErrno(FaultStep::kReportIoctl) != 0)
    return (void)fuse_reply_err(req, options_.faultErrno(FaultStep::kReportIoctl));

  // The report of the TD whose quotes the host makes.
  issued_ = tdReport(emulatedTd(options_.measurements), reportData.first<kReportDataSize>());
  std::copy(issued_.begin(), issued_.end(), request.begin() + kReportDataSize);
  fuse_reply_ioctl(req, options_.robustness.reportResult, request.data(), request.size());
}

void TdxGuestDevice::quoteRequest(fuse_req_t req, const void* in, size_t inSize) {
  if (inSize != kQuoteRequestSize) return (void)fuse_reply_err(req, EINVAL);
  FieldReader args(Bytes(static_cast<const std::uint8_t*>(in), inSize));
  const std::uint64_t address = args.u64();
  const std::uint64_t length = args.u64();
  assert(args.ok());
  if (length == 0 || length > kSharedBufferSize) {
    log_.add("ioctl quote length " + std::to_string(length), EINVAL);
    return (void)fuse_reply_err(req, EINVAL);
  }

  // The driver copies `length` bytes, the header included, from the
  // caller's buffer into the buffer it shares with the host, and the same
  // number back when the host is done.
  const pid_t pid = fuse_req_ctx(req)->pid;
  std::vector<std::uint8_t> shared(kSharedBufferSize);
  const auto copied = static_cast<std::size_t>(length);
  const iovec local{shared.data(), copied};
  // The address is one in the caller's memory, never used in ours.
  const iovec remote{reinterpret_cast<void*>(address), copied};  // NOLINT(performance-no-int-to-ptr)
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(copied)) {
    log_.add("ioctl quote unreadable buffer at " + std::to_string(address) + " length " + std::to_string(length) +
                 " (" + errnoText(errno) + ")",
             EFAULT);
    return (void)fuse_reply_err(req, EFAULT);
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
  const bool issued = std::equal(given.begin(), given.end(), issued_.begin(), issued_.end());
  const bool restZero = allZero(data.subspan(given.size()));
  log_.add("ioctl quote version " + std::to_string(version) + " status " + std::to_string(status) + " inlength " +
               std::to_string(inLength) + " outlength " + std::to_string(outLength) + " length " +
               std::to_string(length) + " tdreport " + (issued ? "issued" : "other") + " rest " +
               (restZero ? "zero" : "nonzero"),
           options_.faultErrno(FaultStep::kQuoteIoctl));
  if (options_.faultErrno(FaultStep::kQuoteIoctl) != 0)
    return (void)fuse_reply_err(req, options_.faultErrno(FaultStep::kQuoteIoctl));

  // What the host answers: a quote for the report data of the TD report it
  // was given, or only a status. It writes into the shared buffer, whose
  // data area holds at most kSharedBufferSize - kQuoteBufferHeaderSize bytes.
  std::vector<std::uint8_t> answer;
  if (given.size() == kTdReportSize) {
    std::array<std::uint8_t, kReportDataSize> reportData{};
    std::copy_n(given.begin() + kTdReportDataOffset, kReportDataSize, reportData.begin());
    answer = sampleQuote(options_.quoteReportData.value_or(reportData), options_.measurements);
  }
  if (options_.quoteSize) answer.resize(*options_.quoteSize);
  std::uint64_t replyStatus = options_.quoteStatus;
  // A quote that does not fit is refused, with the length it would need.
  const bool fits = answer.size() <= kSharedBufferSize - kQuoteBufferHeaderSize;
  if (replyStatus == 0 && !fits) replyStatus = kQuoteStatusError;
  const bool success = replyStatus == 0;
  const std::uint32_t replyLength =
      options_.quoteLength.value_or(success || !fits ? static_cast<std::uint32_t>(answer.size()) : 0U);
  putLe(shared, kStatusOffset, replyStatus, 8);
  putLe(shared, kOutLengthOffset, replyLength, 4);
  if (success) std::copy(answer.begin(), answer.end(), shared.begin() + kQuoteBufferHeaderSize);
  if (process_vm_writev(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(copied)) {
    log_.add("ioctl quote unwritable buffer (" + errnoText(errno) + ")", EFAULT);
    return (void)fuse_reply_err(req, EFAULT);
  }
  fuse_reply_ioctl(req, options_.robustness.quoteResult, in, inSize);
}

void TdxGuestDevice::getattr(fuse_req_t req, fuse_ino_t ino) const {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = S_IFREG | 0600;
  st.st_nlink = 1;
  st.st_atim = st.st_mtim = st.st_ctim = made_;
  fuse_reply_attr(req, &st, 0);
}

void TdxGuestDevice::flush(fuse_req_t req) {
  log_.add(std::string("close tdx_guest") + (callerIsExiting(req) ? " at exit" : ""));
  fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops& TdxGuestDevice::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { of(req).getattr(req, ino); };
    o.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { of(req).open(req, fi); };
    o.ioctl = [](fuse_req_t req, fuse_ino_t, unsigned cmd, void*, fuse_file_info*, unsigned, const void* in,
                 size_t inSize, size_t outSize) { of(req).ioctl(req, cmd, in, inSize, outSize); };
    o.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { of(req).flush(req); };
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
